// The receiver's identity against the real crypto provider (OpenSSL, natively and
// under Wine). The certificate is read back with our own DER reader so the same
// checks run on both targets; tests/linux adds the openssl tool's own opinion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "receiver/der.hpp"
#include "receiver/identity.hpp"

namespace calvenor {
namespace {

namespace chr = std::chrono;
using der::Bytes;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytesOf(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }
std::string textOf(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr std::array<std::uint8_t, 32> p256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// True when the big-endian number is in 1..n-1 of P-256.
bool inScalarRange(std::span<const std::uint8_t> v) {
    EXPECT_EQ(v.size(), 32u);
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && std::lexicographical_compare(v.begin(), v.end(), p256Order.begin(), p256Order.end());
}

// Strips a DER INTEGER down to its magnitude after checking it is positive and minimal.
::testing::AssertionResult minimalPositiveInteger(std::span<const std::uint8_t> content) {
    if (content.empty()) return ::testing::AssertionFailure() << "empty INTEGER";
    if (content[0] & 0x80) return ::testing::AssertionFailure() << "negative INTEGER";
    if (content.size() > 1 && content[0] == 0 && !(content[1] & 0x80)) {
        return ::testing::AssertionFailure() << "redundant leading zero";
    }
    return ::testing::AssertionSuccess();
}

std::size_t magnitudeLength(std::span<const std::uint8_t> content) {
    return content[0] == 0 && content.size() > 1 ? content.size() - 1 : content.size();
}

WallTime at(chr::sys_days day, chr::seconds timeOfDay) { return WallTime(day + timeOfDay); }

// ---- hex, hash, PIN ----

TEST(ToHex, LowercaseHighNibbleFirst) {
    EXPECT_EQ(toHex({}), "");
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
    EXPECT_EQ(toHex(bytes), "000fa5f0ff");
}

TEST(RandomHex, LengthAndAlphabet) {
    for (std::size_t n : {0u, 1u, 16u, 32u}) {
        const std::string s = randomHex(n);
        EXPECT_EQ(s.size(), 2 * n) << n;
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    }
}

TEST(RandomHex, DrawsFreshBytesEachCall) {
    // 128 random bits: a repeat means the source is not random at all.
    EXPECT_NE(randomHex(16), randomHex(16));
}

TEST(Hash, KnownSha256Vectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Bytes after a NUL still count.
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const Case& c : cases) EXPECT_EQ(hash(c.input), c.digest) << c.input.substr(0, 16);
}

TEST(ValidPin, FourAsciiDigitsOnly) {
    struct Case {
        std::string pin;
        bool valid;
    };
    const Case cases[] = {
        {"0000", true},
        {"9999", true},
        {"0420", true},
        {"", false},
        {"123", false},
        {"12345", false},
        {"12a4", false},
        {" 123", false},
        {"123 ", false},
        {"/:/:", false},                 // the neighbours of '0' and '9'
        {"12\xc3\xa9", false},           // four bytes holding a two-byte character
        {"\xef\xbc\x91" "2", false},     // a fullwidth digit is not an ASCII digit
        {std::string("12\0" "4", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(validPIN(c.pin), c.valid) << '"' << c.pin << '"';
}

// ---- DER ----

TEST(DerWriter, LengthUsesShortFormBelow128AndMinimalLongForm) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7f}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xff}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xff, 0xff}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        const Bytes content(c.length, 0x5a);
        const Bytes encoded = der::octetString(content);
        ASSERT_EQ(encoded.size(), c.header.size() + c.length) << c.length;
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), encoded.begin())) << c.length;

        auto back = der::single(encoded, der::tag::octetString);
        ASSERT_TRUE(back) << back.error().sentence;
        EXPECT_EQ(back->content.size(), c.length);
    }
}

TEST(DerWriter, UnsignedIntegerIsMinimalAndNeverNegative) {
    struct Case {
        Bytes magnitude;
        Bytes encoded;
    };
    const Case cases[] = {
        {{}, {0x02, 0x01, 0x00}},
        {{0x00}, {0x02, 0x01, 0x00}},
        {{0x00, 0x00, 0x00}, {0x02, 0x01, 0x00}},
        {{0x01}, {0x02, 0x01, 0x01}},
        {{0x00, 0x00, 0x01}, {0x02, 0x01, 0x01}},
        {{0x7f}, {0x02, 0x01, 0x7f}},
        {{0x80}, {0x02, 0x02, 0x00, 0x80}},
        {{0x00, 0x80}, {0x02, 0x02, 0x00, 0x80}},
        {{0x00, 0x7f, 0xff}, {0x02, 0x02, 0x7f, 0xff}},
        {{0xff, 0xff}, {0x02, 0x03, 0x00, 0xff, 0xff}},
    };
    for (const Case& c : cases) EXPECT_EQ(der::unsignedInteger(c.magnitude), c.encoded) << toHex(c.magnitude);
    EXPECT_EQ(der::smallInteger(0), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(der::smallInteger(2), (Bytes{0x02, 0x01, 0x02}));
    EXPECT_EQ(der::smallInteger(0x8000), (Bytes{0x02, 0x03, 0x00, 0x80, 0x00}));
}

TEST(DerWriter, ObjectIdentifiers) {
    EXPECT_EQ(der::oid({1, 2, 840, 10045, 3, 1, 7}), (Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
    EXPECT_EQ(der::oid({2, 5, 29, 15}), (Bytes{0x06, 0x03, 0x55, 0x1d, 0x0f}));
    EXPECT_EQ(der::oid({1, 3, 6, 1, 5, 5, 7, 3, 1}),
              (Bytes{0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}));
    // X.690's own example: the first two arcs combine to 1079, which needs two bytes.
    EXPECT_EQ(der::oid({2, 999, 3}), (Bytes{0x06, 0x03, 0x88, 0x37, 0x03}));
}

TEST(DerWriter, BooleanAndBitString) {
    EXPECT_EQ(der::boolean(true), (Bytes{0x01, 0x01, 0xff}));
    EXPECT_EQ(der::boolean(false), (Bytes{0x01, 0x01, 0x00}));
    const std::uint8_t bits[] = {0x80};
    EXPECT_EQ(der::bitString(bits, 7), (Bytes{0x03, 0x02, 0x07, 0x80}));
    EXPECT_EQ(der::bitString({}), (Bytes{0x03, 0x01, 0x00}));
}

TEST(DerReader, RefusesWhatDerForbidsOrTheBufferLacks) {
    struct Case {
        const char* name;
        Bytes input;
        const char* sentence;
    };
    const Case cases[] = {
        {"empty", {}, "truncated element"},
        {"tag only", {0x30}, "truncated element"},
        {"content shorter than length", {0x04, 0x03, 0x01, 0x02}, "truncated element"},
        {"long length cut off", {0x04, 0x82, 0x01}, "truncated length"},
        {"long length beyond buffer", {0x04, 0x82, 0x01, 0x00, 0x00}, "truncated element"},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, "indefinite length"},
        {"long form for a short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, "non-minimal length"},
        {"length with leading zero byte", {0x04, 0x82, 0x00, 0x80}, "non-minimal length"},
        {"five length bytes", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, "length too large"},
        {"high tag number form", {0x1f, 0x81, 0x00, 0x00}, "unsupported tag"},
        {"wrong tag", {0x02, 0x01, 0x00}, "found tag 0x02 where 0x30 belongs"},
        {"trailing bytes", {0x30, 0x00, 0x00}, "trailing bytes"},
    };
    for (const Case& c : cases) {
        auto e = der::single(c.input, der::tag::sequence);
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(e.error().code, Code::Parse) << c.name;
        EXPECT_NE(e.error().sentence.find(c.sentence), std::string::npos) << c.name << ": " << e.error().sentence;
    }
}

TEST(DerReader, WalksNestedElementsWithoutCopying) {
    const Bytes encoded = der::sequence({der::smallInteger(1), der::explicitTag(0, der::utf8String("hi"))});
    der::Reader outer(encoded);
    auto seq = outer.next(der::tag::sequence);
    ASSERT_TRUE(seq);
    EXPECT_TRUE(outer.atEnd());

    der::Reader inner(seq->content);
    EXPECT_EQ(inner.peekTag(), der::tag::integer);
    auto version = inner.next(der::tag::integer);
    ASSERT_TRUE(version);
    EXPECT_EQ(bytesOf(version->content), Bytes{0x01});
    auto wrapped = inner.next(der::tag::context(0));
    ASSERT_TRUE(wrapped);
    auto text = der::single(wrapped->content, der::tag::utf8String);
    ASSERT_TRUE(text);
    EXPECT_EQ(textOf(text->content), "hi");
    EXPECT_TRUE(inner.atEnd());
    EXPECT_FALSE(inner.peekTag());
    EXPECT_GE(text->content.data(), encoded.data());
    EXPECT_LT(text->content.data(), encoded.data() + encoded.size());
}

// ---- the crypto seam ----

platform::P256Key freshKey() {
    auto key = platform::generateP256();
    EXPECT_TRUE(key) << key.error().sentence;
    return key.value_or(platform::P256Key{});
}

TEST(P256, GeneratedKeysAreValidAndDistinct) {
    const platform::P256Key a = freshKey();
    const platform::P256Key b = freshKey();
    EXPECT_TRUE(inScalarRange(a.d));
    EXPECT_EQ(a.publicPoint[0], 0x04);
    EXPECT_NE(a.d, b.d);
    EXPECT_NE(a.publicPoint, b.publicPoint);
}

TEST(P256, PublicFromPrivate) {
    // d = 1 gives the generator itself (SEC 2, section 2.4.2).
    std::array<std::uint8_t, 32> one{};
    one[31] = 1;
    auto g = platform::p256PublicFromPrivate(one);
    ASSERT_TRUE(g) << g.error().sentence;
    EXPECT_EQ(toHex(*g),
              "04"
              "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

    const platform::P256Key key = freshKey();
    auto derived = platform::p256PublicFromPrivate(key.d);
    ASSERT_TRUE(derived) << derived.error().sentence;
    EXPECT_EQ(*derived, key.publicPoint);

    std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(platform::p256PublicFromPrivate(zero));
    EXPECT_FALSE(platform::p256PublicFromPrivate(p256Order));
}

TEST(P256, SignatureIsTwoScalarsInRange) {
    const platform::P256Key key = freshKey();
    for (std::string_view message : {std::string_view(""), std::string_view("abc")}) {
        const Bytes m = bytesOf(message);
        auto rs = platform::signP256Sha256(key, m);
        ASSERT_TRUE(rs) << rs.error().sentence;
        const std::span<const std::uint8_t> all(*rs);
        EXPECT_TRUE(inScalarRange(all.first(32))) << toHex(all);
        EXPECT_TRUE(inScalarRange(all.last(32))) << toHex(all);
    }
}

// ---- SEC 1 private keys ----

Bytes sec1(const Bytes& version, const Bytes& scalar, const Bytes& params, const Bytes& pub,
           const Bytes& extra = {}) {
    Bytes content = concat({version, scalar, params, pub, extra});
    return der::tlv(der::tag::sequence, content);
}

Bytes prime256v1() { return der::oid({1, 2, 840, 10045, 3, 1, 7}); }

TEST(Sec1, EncodingMatchesOpenSslLayout) {
    const platform::P256Key key = freshKey();
    const Bytes expected = concat({
        {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20},
        bytesOf(key.d),
        {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07},
        {0xa1, 0x44, 0x03, 0x42, 0x00},
        bytesOf(key.publicPoint),
    });
    EXPECT_EQ(encodeSec1PrivateKey(key), expected);
}

TEST(Sec1, RoundTripKeepsScalarAndPoint) {
    const platform::P256Key key = freshKey();
    auto back = parseSec1PrivateKey(encodeSec1PrivateKey(key));
    ASSERT_TRUE(back) << back.error().sentence;
    EXPECT_EQ(back->d, key.d);
    EXPECT_EQ(back->publicPoint, key.publicPoint);
}

TEST(Sec1, KeepsLeadingZeroBytesOfScalar) {
    platform::P256Key key;
    key.d[31] = 1;
    key.publicPoint[0] = 0x04;
    const Bytes encoded = encodeSec1PrivateKey(key);
    EXPECT_EQ(encoded.size(), 121u);
    auto back = parseSec1PrivateKey(encoded);
    ASSERT_TRUE(back) << back.error().sentence;
    EXPECT_EQ(back->d, key.d);
}

TEST(Sec1, DerivesPublicPointWhenAbsent) {
    const platform::P256Key key = freshKey();
    const Bytes withoutPoint =
        sec1(der::smallInteger(1), der::octetString(key.d), der::explicitTag(0, prime256v1()), {});
    auto back = parseSec1PrivateKey(withoutPoint);
    ASSERT_TRUE(back) << back.error().sentence;
    EXPECT_EQ(back->publicPoint, key.publicPoint);
}

TEST(Sec1, RefusesMalformedKeys) {
    const platform::P256Key key = freshKey();
    const Bytes version = der::smallInteger(1);
    const Bytes scalar = der::octetString(key.d);
    const Bytes params = der::explicitTag(0, prime256v1());
    const Bytes pub = der::explicitTag(1, der::bitString(key.publicPoint));
    const Bytes valid = sec1(version, scalar, params, pub);

    auto withScalar = [&](std::array<std::uint8_t, 32> d) { return sec1(version, der::octetString(d), params, pub); };
    std::array<std::uint8_t, 32> allOnes;
    allOnes.fill(0xff);
    const std::span<const std::uint8_t> point(key.publicPoint);
    Bytes compressed = bytesOf(point.first(33));
    compressed[0] = 0x02;
    Bytes padded = bytesOf(point);
    padded.insert(padded.begin(), 0x01);  // claims one unused bit

    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"text", bytesOf("-----BEGIN EC PRIVATE KEY-----")},
        {"bare octet string", scalar},
        {"truncated", Bytes(valid.begin(), valid.end() - 1)},
        {"trailing byte", concat({valid, {0x00}})},
        {"version 0", sec1(der::smallInteger(0), scalar, params, pub)},
        {"version 2", sec1(der::smallInteger(2), scalar, params, pub)},
        {"scalar of 31 bytes", sec1(version, der::octetString(std::span(key.d).first(31)), params, pub)},
        {"scalar of 33 bytes", sec1(version, der::octetString(concat({{0x00}, bytesOf(key.d)})), params, pub)},
        {"scalar as INTEGER", sec1(version, der::unsignedInteger(key.d), params, pub)},
        {"zero scalar", withScalar({})},
        {"scalar equal to the order", withScalar(p256Order)},
        {"scalar above the order", withScalar(allOnes)},
        {"P-384 curve", sec1(version, scalar, der::explicitTag(0, der::oid({1, 3, 132, 0, 34})), pub)},
        {"secp256k1 curve", sec1(version, scalar, der::explicitTag(0, der::oid({1, 3, 132, 0, 10})), pub)},
        {"no curve", sec1(version, scalar, {}, pub)},
        {"curve not wrapped", sec1(version, scalar, prime256v1(), pub)},
        {"public point of 64 bytes", sec1(version, scalar, params, der::explicitTag(1, der::bitString(point.last(64))))},
        {"compressed public point", sec1(version, scalar, params, der::explicitTag(1, der::bitString(compressed)))},
        {"public point with unused bits",
         sec1(version, scalar, params, der::explicitTag(1, der::tlv(der::tag::bitString, padded)))},
        {"public point not wrapped", sec1(version, scalar, params, der::bitString(key.publicPoint))},
        {"element after public point", sec1(version, scalar, params, pub, der::explicitTag(2, der::smallInteger(0)))},
    };
    for (const Case& c : cases) {
        auto parsed = parseSec1PrivateKey(c.input);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_TRUE(parsed.error().code == Code::Parse || parsed.error().code == Code::Crypto) << c.name;
        EXPECT_EQ(parsed.error().sentence.rfind("parse private key: ", 0), 0u) << c.name << ": "
                                                                               << parsed.error().sentence;
    }
}

// ---- the certificate ----

struct Extension {
    Bytes oid;
    bool critical = false;
    Bytes value;
};

struct ParsedCertificate {
    Bytes version;
    Bytes serial;
    Bytes tbsSignatureAlgorithm;
    Bytes issuer;
    der::Element notBefore;
    der::Element notAfter;
    Bytes subject;
    Bytes publicKeyAlgorithm;
    Bytes publicKey;  // BIT STRING content, unused-bits byte first
    std::vector<Extension> extensions;
    Bytes signatureAlgorithm;
    Bytes signature;
};

// Reads the certificate field by field in X.509 order. The first error ends the walk.
Result<ParsedCertificate> parseCertificate(std::span<const std::uint8_t> cert) {
    ParsedCertificate out;
    auto top = der::single(cert, der::tag::sequence);
    if (!top) return std::unexpected(top.error());
    der::Reader certFields(top->content);
    auto tbs = certFields.next(der::tag::sequence);
    auto sigAlg = certFields.next(der::tag::sequence);
    auto sig = certFields.next(der::tag::bitString);
    if (!tbs || !sigAlg || !sig) return fail(Code::Parse, "certificate fields");
    if (!certFields.atEnd()) return fail(Code::Parse, "element after the signature");
    out.signatureAlgorithm = bytesOf(sigAlg->content);
    out.signature = bytesOf(sig->content);

    der::Reader r(tbs->content);
    auto versionWrapper = r.next(der::tag::context(0));
    if (!versionWrapper) return std::unexpected(versionWrapper.error());
    auto version = der::single(versionWrapper->content, der::tag::integer);
    auto serial = r.next(der::tag::integer);
    auto tbsAlg = r.next(der::tag::sequence);
    auto issuer = r.next(der::tag::sequence);
    auto validity = r.next(der::tag::sequence);
    auto subject = r.next(der::tag::sequence);
    auto spki = r.next(der::tag::sequence);
    if (!version || !serial || !tbsAlg || !issuer || !validity || !subject || !spki) {
        return fail(Code::Parse, "tbsCertificate fields");
    }
    out.version = bytesOf(version->content);
    out.serial = bytesOf(serial->content);
    out.tbsSignatureAlgorithm = bytesOf(tbsAlg->content);
    out.issuer = bytesOf(issuer->content);
    out.subject = bytesOf(subject->content);

    der::Reader times(validity->content);
    auto notBefore = times.next();
    auto notAfter = times.next();
    if (!notBefore || !notAfter || !times.atEnd()) return fail(Code::Parse, "validity");
    out.notBefore = *notBefore;
    out.notAfter = *notAfter;

    der::Reader keyInfo(spki->content);
    auto keyAlg = keyInfo.next(der::tag::sequence);
    auto keyBits = keyInfo.next(der::tag::bitString);
    if (!keyAlg || !keyBits || !keyInfo.atEnd()) return fail(Code::Parse, "subjectPublicKeyInfo");
    out.publicKeyAlgorithm = bytesOf(keyAlg->content);
    out.publicKey = bytesOf(keyBits->content);

    if (!r.atEnd()) {
        auto extWrapper = r.next(der::tag::context(3));
        if (!extWrapper) return std::unexpected(extWrapper.error());
        auto list = der::single(extWrapper->content, der::tag::sequence);
        if (!list) return std::unexpected(list.error());
        for (der::Reader exts(list->content); !exts.atEnd();) {
            auto ext = exts.next(der::tag::sequence);
            if (!ext) return std::unexpected(ext.error());
            der::Reader fields(ext->content);
            Extension e;
            auto oid = fields.next(der::tag::oid);
            if (!oid) return std::unexpected(oid.error());
            e.oid = bytesOf(oid->content);
            if (fields.peekTag() == der::tag::boolean) {
                auto critical = fields.next();
                // DER leaves out a DEFAULT FALSE, so a present flag must be TRUE.
                if (critical->content.size() != 1 || critical->content[0] != 0xff) {
                    return fail(Code::Parse, "critical flag");
                }
                e.critical = true;
            }
            auto value = fields.next(der::tag::octetString);
            if (!value || !fields.atEnd()) return fail(Code::Parse, "extension value");
            e.value = bytesOf(value->content);
            out.extensions.push_back(std::move(e));
        }
    }
    if (!r.atEnd()) return fail(Code::Parse, "element after the extensions");
    return out;
}

Bytes oidContent(std::initializer_list<std::uint32_t> arcs) {
    const Bytes encoded = der::oid(arcs);
    return Bytes(encoded.begin() + 2, encoded.end());
}

struct Made {
    Identity id;
    ParsedCertificate cert;
};

Made make(WallTime now) {
    Made m;
    auto id = createIdentity(now);
    EXPECT_TRUE(id) << id.error().sentence;
    if (!id) return m;
    m.id = std::move(*id);
    auto cert = parseCertificate(m.id.certDer);
    EXPECT_TRUE(cert) << cert.error().sentence;
    if (cert) m.cert = std::move(*cert);
    return m;
}

const WallTime someNow = at(chr::sys_days{chr::year{2024} / 5 / 6}, chr::hours{7} + chr::minutes{8} + chr::seconds{9});

TEST(Certificate, IsSelfSignedV3WithCommonNameOnly) {
    const Made m = make(someNow);
    const ParsedCertificate& c = m.cert;
    EXPECT_EQ(c.version, Bytes{0x02});

    const Bytes ecdsaWithSha256 = der::sequence({der::oid({1, 2, 840, 10045, 4, 3, 2})});
    const Bytes algorithm(ecdsaWithSha256.begin() + 2, ecdsaWithSha256.end());
    EXPECT_EQ(c.tbsSignatureAlgorithm, algorithm) << "no NULL parameters after an ECDSA OID";
    EXPECT_EQ(c.signatureAlgorithm, algorithm);

    EXPECT_EQ(c.issuer, c.subject);
    auto rdn = der::single(c.subject, der::tag::set);
    ASSERT_TRUE(rdn) << "one relative distinguished name";
    auto attribute = der::single(rdn->content, der::tag::sequence);
    ASSERT_TRUE(attribute) << "one attribute";
    der::Reader fields(attribute->content);
    auto type = fields.next(der::tag::oid);
    ASSERT_TRUE(type);
    EXPECT_EQ(bytesOf(type->content), oidContent({2, 5, 4, 3}));
    auto value = fields.next(der::tag::utf8String);
    ASSERT_TRUE(value);
    EXPECT_EQ(textOf(value->content), "Calvenor Receiver");
}

TEST(Certificate, CarriesThePublicPointOfItsKey) {
    const Made m = make(someNow);
    EXPECT_EQ(m.cert.publicKeyAlgorithm,
              concat({der::oid({1, 2, 840, 10045, 2, 1}), der::oid({1, 2, 840, 10045, 3, 1, 7})}));
    auto key = parseSec1PrivateKey(m.id.keyDer);
    ASSERT_TRUE(key) << key.error().sentence;
    EXPECT_EQ(m.cert.publicKey, concat({{0x00}, bytesOf(key->publicPoint)}));
}

TEST(Certificate, HasKeyUsageAndServerAuthOnly) {
    const Made m = make(someNow);
    ASSERT_EQ(m.cert.extensions.size(), 2u);
    const Extension& keyUsage = m.cert.extensions[0];
    EXPECT_EQ(keyUsage.oid, oidContent({2, 5, 29, 15}));
    EXPECT_TRUE(keyUsage.critical);
    EXPECT_EQ(keyUsage.value, (Bytes{0x03, 0x02, 0x07, 0x80})) << "digitalSignature alone";

    const Extension& extKeyUsage = m.cert.extensions[1];
    EXPECT_EQ(extKeyUsage.oid, oidContent({2, 5, 29, 37}));
    EXPECT_FALSE(extKeyUsage.critical);
    EXPECT_EQ(extKeyUsage.value, der::sequence({der::oid({1, 3, 6, 1, 5, 5, 7, 3, 1})}));
}

TEST(Certificate, SignatureIsEcdsaSigValue) {
    const Made m = make(someNow);
    ASSERT_FALSE(m.cert.signature.empty());
    EXPECT_EQ(m.cert.signature[0], 0x00) << "no unused bits";
    auto sigValue = der::single(std::span(m.cert.signature).subspan(1), der::tag::sequence);
    ASSERT_TRUE(sigValue) << sigValue.error().sentence;
    der::Reader r(sigValue->content);
    for (const char* part : {"r", "s"}) {
        auto n = r.next(der::tag::integer);
        ASSERT_TRUE(n) << part;
        EXPECT_TRUE(minimalPositiveInteger(n->content)) << part;
        EXPECT_LE(magnitudeLength(n->content), 32u) << part;
    }
    EXPECT_TRUE(r.atEnd());
}

TEST(Certificate, SerialIsRandomPositiveAndAtMost128Bits) {
    std::set<Bytes> seen;
    for (int i = 0; i < 6; ++i) {
        const Made m = make(someNow);
        EXPECT_TRUE(minimalPositiveInteger(m.cert.serial)) << toHex(m.cert.serial);
        EXPECT_LE(magnitudeLength(m.cert.serial), 16u) << toHex(m.cert.serial);
        seen.insert(m.cert.serial);
    }
    EXPECT_EQ(seen.size(), 6u);
}

TEST(Certificate, ValidityFromAnHourAgoToTwentyCalendarYears) {
    using chr::hours, chr::minutes, chr::seconds, chr::milliseconds;
    struct Case {
        const char* name;
        WallTime now;
        std::uint8_t notBeforeTag;
        const char* notBefore;
        std::uint8_t notAfterTag;
        const char* notAfter;
    };
    const std::uint8_t utc = der::tag::utcTime;
    const std::uint8_t gen = der::tag::generalizedTime;
    auto day = [](int y, int m, int d) { return chr::sys_days{chr::year{y} / m / d}; };
    const Case cases[] = {
        {"ordinary day", someNow, utc, "240506060809Z", utc, "440506070809Z"},
        {"fraction of a second dropped", someNow + milliseconds{999}, utc, "240506060809Z", utc, "440506070809Z"},
        {"hour before crosses midnight", at(day(2024, 3, 1), minutes{30}), utc, "240229233000Z", utc, "440301003000Z"},
        {"leap day onto a leap year", at(day(2028, 2, 29), hours{12}), utc, "280229110000Z", utc, "480229120000Z"},
        {"last UTCTime year", at(day(2029, 12, 31), hours{23}), utc, "291231220000Z", utc, "491231230000Z"},
        {"notAfter reaches 2050", at(day(2030, 1, 1), minutes{30}), utc, "291231233000Z", gen, "20500101003000Z"},
        {"now in 2031", at(day(2031, 6, 15), hours{10}), utc, "310615090000Z", gen, "20510615100000Z"},
        {"both in GeneralizedTime", at(day(2050, 1, 1), hours{1} + seconds{5}), gen, "20500101000005Z", gen,
         "20700101010005Z"},
        {"leap day onto 2100, a common year", at(day(2080, 2, 29), hours{6}), gen, "20800229050000Z", gen,
         "21000301060000Z"},
    };
    for (const Case& c : cases) {
        const Made m = make(c.now);
        EXPECT_EQ(m.cert.notBefore.tag, c.notBeforeTag) << c.name;
        EXPECT_EQ(textOf(m.cert.notBefore.content), c.notBefore) << c.name;
        EXPECT_EQ(m.cert.notAfter.tag, c.notAfterTag) << c.name;
        EXPECT_EQ(textOf(m.cert.notAfter.content), c.notAfter) << c.name;
    }
}

TEST(Certificate, KeyParsesAndEachIdentityIsNew) {
    const Made a = make(someNow);
    const Made b = make(someNow);
    auto ka = parseSec1PrivateKey(a.id.keyDer);
    auto kb = parseSec1PrivateKey(b.id.keyDer);
    ASSERT_TRUE(ka) << ka.error().sentence;
    ASSERT_TRUE(kb) << kb.error().sentence;
    EXPECT_NE(ka->d, kb->d);
    EXPECT_NE(hash(textOf(a.id.certDer)), hash(textOf(b.id.certDer)));
}

}  // namespace
}  // namespace calvenor
