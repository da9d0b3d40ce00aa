// The identity as OpenSSL sees it: what a TLS client and the openssl tool make of our
// certificate and key, and whether keys move both ways between OpenSSL and our SEC 1
// code. Linux only; the portable checks live in tests/core/identity_test.cpp.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "receiver/der.hpp"
#include "receiver/identity.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

namespace chr = std::chrono;
using Bytes = std::vector<std::uint8_t>;

// Each alias below gets a stateless deleter that calls the OpenSSL free function given as the
// template argument, so the unique_ptr adds no per-pointer state.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using UniqueX509 = std::unique_ptr<X509, Deleter<X509_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using UniqueBn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using UniqueSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using UniqueStore = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using UniqueStoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// Parses DER and insists that every byte was used.
UniqueX509 parseCert(const Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509 moves p past the bytes it consumed, which is how the check below finds anything
    // left after the certificate.
    UniqueX509 x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(x) << "d2i_X509";
    if (x) {
        // If p stops short, the DER carries bytes after the certificate's outer structure that a
        // lenient parser would quietly ignore.
        EXPECT_EQ(p, der.data() + der.size()) << "bytes after the certificate";
    }
    return x;
}

// Applies the same whole-buffer rule as parseCert to an EC private key. It reads the encoding that
// i2d_PrivateKey writes, so a round trip through i2dKey can be compared byte for byte.
UniquePkey parseKey(const Bytes& der) {
    const unsigned char* p = der.data();
    UniquePkey k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(k) << "d2i_PrivateKey";
    if (k) {
        EXPECT_EQ(p, der.data() + der.size()) << "bytes after the key";
    }
    return k;
}

Bytes i2dKey(EVP_PKEY* k) {
    // With out null, i2d_PrivateKey allocates the buffer and returns its length. The bytes are
    // copied and the buffer released; a failure gives an empty vector, which any equality check
    // then reports as a mismatch.
    unsigned char* out = nullptr;
    const int n = i2d_PrivateKey(k, &out);
    if (n <= 0) return {};
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

std::time_t asTimeT(const ASN1_TIME* t) {
    // ASN1_TIME_to_tm yields broken-down UTC, and timegm rather than mktime keeps the local time
    // zone out. Results therefore compare directly with the sys_seconds overload.
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return timegm(&tm);
}

std::time_t asTimeT(chr::sys_seconds t) { return static_cast<std::time_t>(t.time_since_epoch().count()); }

std::string commonNameOf(const X509_NAME* name) {
    // A name without a commonName leaves the zero-filled buffer, giving an empty string. A longer
    // name is cut to 127 characters.
    char text[128] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

bool opensslVerifies(EVP_PKEY* pub, const std::array<std::uint8_t, 64>& rs, const Bytes& message) {
    // OpenSSL takes ECDSA-Sig-Value DER; the seam gives r || s.
    UniqueSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) return false;
    unsigned char* der = nullptr;
    // der is allocated by OpenSSL and freed below whatever the verdict.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    UniqueMdCtx md(EVP_MD_CTX_new());
    const bool ok = derLength > 0 && md &&
                    EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pub, nullptr) == 1 &&
                    EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), message.data(),
                                     message.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// What a TLS client that trusts exactly this certificate does with it at time t.
int chainVerdict(X509* cert, std::time_t t) {
    // The store holds only this certificate, so it is both leaf and trust anchor. The result is an
    // X509_V_* code, X509_V_OK on success, or -1 if the store or context cannot be set up; the
    // return of X509_verify_cert is ignored because the error code carries the verdict.
    UniqueStore store(X509_STORE_new());
    UniqueStoreCtx ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), cert) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
        return -1;
    }
    // The server purpose makes extended key usage count, so a certificate without serverAuth would
    // fail.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    // A trusted self-signed certificate's signature is skipped unless asked for.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_X509_STRICT);
    // Validity is judged at t instead of the real clock, so a certificate made at the fixed
    // instant can be probed at chosen moments.
    X509_STORE_CTX_set_time(ctx.get(), 0, t);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

// A fixed creation instant makes the validity bounds exact: the tests expect notBefore one hour
// earlier and notAfter twenty years later at the same time of day.
const chr::sys_seconds fixedNow = chr::sys_days{chr::year{2024} / 5 / 6} + chr::hours{7} + chr::minutes{8} + chr::seconds{9};

Identity makeIdentity(WallTime now) {
    // value_or avoids throwing when creation fails; the caller's later assertions then fail on the
    // empty DER.
    auto id = createIdentity(now);
    EXPECT_TRUE(id) << id.error().sentence;
    return id.value_or(Identity{});
}

TEST(IdentityOpenSsl, CertificateFieldsAsOpenSslReadsThem) {
    const Identity id = makeIdentity(WallTime(fixedNow));
    UniqueX509 x = parseCert(id.certDer);
    ASSERT_TRUE(x);

    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

    // The serial is checked as a BIGNUM for sign and length: it must be non-negative and at most
    // 128 bits, within the 20 octets RFC 5280 allows.
    UniqueBn serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 128);

    // A self-signed certificate names itself as issuer, so both names must be the single common
    // name.
    for (const X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())}) {
        EXPECT_EQ(X509_NAME_entry_count(name), 1);
        EXPECT_EQ(commonNameOf(name), "Calvenor Receiver");
    }

    EXPECT_EQ(asTimeT(X509_get0_notBefore(x.get())), asTimeT(fixedNow - chr::hours{1}));
    EXPECT_EQ(asTimeT(X509_get0_notAfter(x.get())),
              asTimeT(chr::sys_days{chr::year{2044} / 5 / 6} + chr::hours{7} + chr::minutes{8} + chr::seconds{9}));

    // get0 returns a pointer owned by the certificate, not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[32] = {};
    // The group comes back as a string parameter; SN_X9_62_prime256v1 is OpenSSL's short name for
    // P-256.
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, SN_X9_62_prime256v1);
}

TEST(IdentityOpenSsl, ExtensionsAreKeyUsageAndServerAuthOnly) {
    const Identity id = makeIdentity(WallTime(fixedNow));
    UniqueX509 x = parseCert(id.certDer);
    ASSERT_TRUE(x);

    // EXFLAG_INVALID would mean an extension failed to parse. A missing EXFLAG_BCONS means no
    // basic constraints are present.
    const std::uint32_t flags = X509_get_extension_flags(x.get());
    EXPECT_TRUE(flags & EXFLAG_KUSAGE);
    EXPECT_TRUE(flags & EXFLAG_XKUSAGE);
    EXPECT_FALSE(flags & EXFLAG_BCONS);
    EXPECT_FALSE(flags & EXFLAG_INVALID);
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));

    // With exactly two extensions and both found below, nothing else can be present.
    EXPECT_EQ(X509_get_ext_count(x.get()), 2);
    const int keyUsage = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
    const int extKeyUsage = X509_get_ext_by_NID(x.get(), NID_ext_key_usage, -1);
    ASSERT_GE(keyUsage, 0);
    ASSERT_GE(extKeyUsage, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), keyUsage)), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), extKeyUsage)), 0);
}

TEST(IdentityOpenSsl, SelfSignatureVerifiesAndCoversTheFields) {
    const Identity id = makeIdentity(WallTime(fixedNow));
    UniqueX509 x = parseCert(id.certDer);
    ASSERT_TRUE(x);
    // The certificate's own public key checks its self-signature; X509_verify returns 1 on
    // success.
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);

    // One changed letter in the subject must break the signature.
    Bytes tampered = id.certDer;
    // Overwriting one byte of the first occurrence keeps every length intact, so the certificate
    // still parses and only the signature can notice.
    const std::string cn = "Calvenor Receiver";
    auto at = std::search(tampered.begin(), tampered.end(), cn.begin(), cn.end());
    ASSERT_NE(at, tampered.end());
    *at = 'K';
    UniqueX509 bad = parseCert(tampered);
    ASSERT_TRUE(bad);
    EXPECT_NE(X509_verify(bad.get(), X509_get0_pubkey(x.get())), 1);
}

TEST(IdentityOpenSsl, TrustedAsItselfByATlsClientWithinItsValidity) {
    const Identity id = makeIdentity(WallTime(fixedNow));
    UniqueX509 x = parseCert(id.certDer);
    ASSERT_TRUE(x);
    struct Case {
        const char* name;
        chr::sys_seconds at;
        int verdict;
    };
    // notBefore is fixedNow minus 60 minutes, so minus 59 is inside and minus 61 outside. Nineteen
    // 365-day years, even with leap days, stay short of the twenty-year notAfter, and the day
    // after notAfter is expired.
    const Case cases[] = {
        {"now", fixedNow, X509_V_OK},
        {"just after notBefore", fixedNow - chr::minutes{59}, X509_V_OK},
        {"before notBefore", fixedNow - chr::minutes{61}, X509_V_ERR_CERT_NOT_YET_VALID},
        {"nineteen years on", fixedNow + chr::days{19 * 365}, X509_V_OK},
        {"past notAfter", chr::sys_days{chr::year{2044} / 5 / 7}, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const Case& c : cases) {
        const int verdict = chainVerdict(x.get(), asTimeT(c.at));
        EXPECT_EQ(verdict, c.verdict) << c.name << ": " << X509_verify_cert_error_string(verdict);
    }
}

TEST(IdentityOpenSsl, KeyIsOpenSslsOwnEncodingAndMatchesCertificate) {
    // The key must match the certificate's public key, and re-encoding it must reproduce keyDer
    // exactly.
    const Identity id = makeIdentity(WallTime(fixedNow));
    UniqueX509 x = parseCert(id.certDer);
    UniquePkey key = parseKey(id.keyDer);
    ASSERT_TRUE(x && key);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
    EXPECT_EQ(i2dKey(key.get()), id.keyDer) << "OpenSSL would write the key differently";
}

TEST(IdentityOpenSsl, SeamSignaturesVerifyWithOpenSsl) {
    auto key = platform::generateP256();
    ASSERT_TRUE(key) << key.error().sentence;
    // The parsed private key doubles as the verifying key; OpenSSL verifies with its public part.
    UniquePkey pub = parseKey(encodeSec1PrivateKey(*key));
    ASSERT_TRUE(pub);
    // Checks an empty, a short and a large message, each filled with i*7 truncated to a byte.
    // Appending one zero byte must break verification, showing the signature covers the exact
    // length.
    for (std::size_t size : {0u, 3u, 100000u}) {
        Bytes message(size);
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
        auto rs = platform::signP256Sha256(*key, message);
        ASSERT_TRUE(rs) << rs.error().sentence;
        EXPECT_TRUE(opensslVerifies(pub.get(), *rs, message)) << size;
        message.push_back(0);
        EXPECT_FALSE(opensslVerifies(pub.get(), *rs, message)) << size;
    }
}

TEST(IdentityOpenSsl, OpenSslKeysParseWithOrWithoutPublicPoint) {
    UniquePkey made(EVP_EC_gen(SN_X9_62_prime256v1));
    ASSERT_TRUE(made);
    BIGNUM* rawD = nullptr;
    // The scalar d is padded to 32 bytes and the public point read as 65 bytes, the uncompressed
    // form. These are the reference values the SEC 1 parser must recover.
    ASSERT_EQ(EVP_PKEY_get_bn_param(made.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD), 1);
    UniqueBn d(rawD);
    std::array<std::uint8_t, 32> expectedD{};
    ASSERT_EQ(BN_bn2binpad(d.get(), expectedD.data(), 32), 32);
    std::array<std::uint8_t, 65> expectedPoint{};
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(made.get(), OSSL_PKEY_PARAM_PUB_KEY, expectedPoint.data(),
                                              expectedPoint.size(), nullptr),
              1);

    const Bytes full = i2dKey(made.get());
    // Turning off EC_INCLUDE_PUBLIC makes i2d omit the optional public key, so bare is shorter.
    // For that input the parser must derive the point from d, which the expectedPoint check
    // confirms.
    ASSERT_EQ(EVP_PKEY_set_int_param(made.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0), 1);
    const Bytes bare = i2dKey(made.get());
    ASSERT_LT(bare.size(), full.size());

    for (const Bytes* der : {&full, &bare}) {
        auto key = parseSec1PrivateKey(*der);
        ASSERT_TRUE(key) << key.error().sentence;
        EXPECT_EQ(key->d, expectedD);
        EXPECT_EQ(key->publicPoint, expectedPoint);
        const Bytes message = {'h', 'i'};
        auto rs = platform::signP256Sha256(*key, message);
        ASSERT_TRUE(rs) << rs.error().sentence;
        EXPECT_TRUE(opensslVerifies(made.get(), *rs, message));
    }
}

// ---- the openssl command-line tool ----

// Output and exit status of a shell command, stderr included.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    // Appending 2>&1 merges stderr into the captured text. A process killed by a signal reports -1
    // rather than an exit code.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {"popen failed", -1};
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Skips when the tool is absent. Otherwise it writes the certificate into the temporary directory
// twice, as raw DER and as PEM, for the command-line tests.
class OpensslTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("openssl version").second != 0) GTEST_SKIP() << "no openssl tool on PATH";
        // The real clock: the tool checks validity against the time it runs.
        id = makeIdentity(chr::system_clock::now());
        der = dir.file("c.der");
        pem = dir.file("c.pem");
        FILE* f = std::fopen(der.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(id.certDer.data(), 1, id.certDer.size(), f);
        std::fclose(f);
        UniqueX509 x = parseCert(id.certDer);
        ASSERT_TRUE(x);
        // The PEM copy is re-encoded from the parsed certificate; openssl verify reads it through
        // -CAfile.
        f = std::fopen(pem.c_str(), "w");
        ASSERT_TRUE(f);
        EXPECT_EQ(PEM_write_X509(f, x.get()), 1);
        std::fclose(f);
    }

    test::TempDir dir;
    Identity id;
    std::string der;
    std::string pem;
};

TEST_F(OpensslTool, TextDumpShowsOurFields) {
    auto [out, status] = run("openssl x509 -inform DER -in " + der + " -noout -text");
    ASSERT_EQ(status, 0) << out;
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                                 "Issuer: CN = Calvenor Receiver", "Subject: CN = Calvenor Receiver",
                                 "ASN1 OID: prime256v1", "X509v3 Key Usage: critical", "Digital Signature",
                                 "X509v3 Extended Key Usage", "TLS Web Server Authentication"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    // These absences match the two-extension check: no basic constraints, subject alternative name
    // or key identifiers.
    for (const char* absent : {"Basic Constraints", "Alternative Name", "Key Identifier"}) {
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
    }
}

TEST_F(OpensslTool, VerifyAcceptsItAsItsOwnTrustAnchor) {
    // Key usage lacks keyCertSign; OpenSSL 3 still accepts the certificate as its own
    // trust anchor. Plain verify skips the signature of a trusted self-signed
    // certificate, so -check_ss_sig is what actually checks ours.
    for (const char* flags : {"", "-check_ss_sig -x509_strict -purpose sslserver"}) {
        // The same PEM file serves as trust store and as the certificate to check. Exact equality
        // with the OK line also rules out any warning text.
        auto [out, status] = run(std::string("openssl verify ") + flags + " -CAfile " + pem + " " + pem);
        EXPECT_EQ(status, 0) << flags << "\n" << out;
        EXPECT_EQ(out, pem + ": OK\n") << flags;
    }
}

}  // namespace
}  // namespace calvenor
