// The crypto seam on OpenSSL 3. Only the 3.0 provider-era API is used (EVP_PKEY with
// OSSL_PARAM, EC_POINT arithmetic); the EC_KEY family is deprecated and the build
// treats deprecation warnings as errors.
#include "platform/crypto.hpp"
#include "platform/openssl/handles.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace calvenor::platform {
namespace {

template <auto Free>
using Deleter = FreeWith<Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using UniqueSecretBn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using UniqueBnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using UniqueGroup = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using UniquePoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using UniqueParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using UniqueParams = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using UniqueSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The one place OpenSSL's error queue becomes an Error. The oldest entry is the
// cause; later ones are callers reporting it again, so the rest of the queue is
// dropped rather than left to confuse the next failure.
Error toError(std::string_view step) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string sentence(step);
    sentence += ": ";
    if (code == 0) {
        sentence += "unknown OpenSSL error";
    } else {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        sentence += reason;
    }
    return Error{Code::Crypto, std::move(sentence)};
}

UniqueSecretBn scalarToBn(const std::array<std::uint8_t, 32>& d) {
    UniqueSecretBn bn(BN_secure_new());
    if (bn && BN_bin2bn(d.data(), static_cast<int>(d.size()), bn.get()) == nullptr) bn.reset();
    if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// An EVP_PKEY from our raw parts, for signing.
Result<UniquePkey> keyFromParts(const P256Key& key) {
    constexpr std::string_view step = "load P-256 key";
    UniqueSecretBn d = scalarToBn(key.d);
    UniqueParamBld bld(OSSL_PARAM_BLD_new());
    if (!d || !bld) return std::unexpected(toError(step));
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.publicPoint.data(),
                                         key.publicPoint.size()) != 1) {
        return std::unexpected(toError(step));
    }
    UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::unexpected(toError(step));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return std::unexpected(toError(step));
    }
    return UniquePkey(raw);
}

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; tokens are tiny, but the seam accepts any size.
    while (!out.empty()) {
        const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return std::unexpected(toError("read random bytes"));
        out = out.subspan(n);
    }
    return {};
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest{};
#if !defined(OPENSSL_NO_DEPRECATED_3_0)
    // Where the library still has the plain SHA-256 routine, it is used: EVP would
    // set up the default provider (1.9 MiB of pages and heap) for the certificate's
    // fingerprint at start-up, long before the first TLS handshake needs it. This
    // one routine cannot fail and has no replacement outside EVP, so its warning is
    // silenced here alone. The Windows build has no deprecated API and uses EVP.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
#pragma GCC diagnostic pop
    return digest;
#else
    unsigned int length = 0;
    // Hashing memory with the default provider has no failure mode short of a broken
    // installation, which the seam has no way to report: stop loudly instead.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        std::fprintf(stderr, "calvenor: %s\n", toError("SHA-256").sentence.c_str());
        std::abort();
    }
    return digest;
#endif
}

Result<P256Key> generateP256() {
    constexpr std::string_view step = "generate P-256 key";
    UniquePkey pkey(EVP_EC_gen(SN_X9_62_prime256v1));
    if (!pkey) return std::unexpected(toError(step));

    P256Key key;
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) {
        return std::unexpected(toError(step));
    }
    UniqueSecretBn d(rawD);
    if (BN_bn2binpad(d.get(), key.d.data(), static_cast<int>(key.d.size())) != static_cast<int>(key.d.size())) {
        return std::unexpected(toError(step));
    }
    // Generated keys use the uncompressed point form unless asked otherwise.
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.publicPoint.data(),
                                        key.publicPoint.size(), &length) != 1) {
        return std::unexpected(toError(step));
    }
    if (length != key.publicPoint.size() || key.publicPoint[0] != 0x04) {
        return fail(Code::Crypto, step, "public key is not an uncompressed point");
    }
    return key;
}

Result<std::array<std::uint8_t, 65>> p256PublicFromPrivate(const std::array<std::uint8_t, 32>& d) {
    constexpr std::string_view step = "derive P-256 public key";
    UniqueGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    UniqueSecretBn scalar = scalarToBn(d);
    UniqueBnCtx bnCtx(BN_CTX_secure_new());
    if (!group || !scalar || !bnCtx) return std::unexpected(toError(step));
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        return fail(Code::Crypto, step, "private key out of range");
    }
    UniquePoint point(EC_POINT_new(group.get()));
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnCtx.get()) != 1) {
        return std::unexpected(toError(step));
    }
    std::array<std::uint8_t, 65> out{};
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           bnCtx.get()) != out.size()) {
        return std::unexpected(toError(step));
    }
    return out;
}

Result<std::array<std::uint8_t, 64>> signP256Sha256(const P256Key& key, std::span<const std::uint8_t> message) {
    constexpr std::string_view step = "sign with P-256 key";
    auto pkey = keyFromParts(key);
    if (!pkey) return std::unexpected(pkey.error());

    UniqueMdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey->get(), nullptr) != 1) {
        return std::unexpected(toError(step));
    }
    // OpenSSL returns ECDSA-Sig-Value DER: at most 72 bytes for P-256.
    unsigned char der[80];
    std::size_t derLength = sizeof der;
    if (EVP_DigestSign(md.get(), der, &derLength, message.data(), message.size()) != 1) {
        return std::unexpected(toError(step));
    }
    const unsigned char* p = der;
    UniqueSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
    if (!sig) return std::unexpected(toError(step));

    std::array<std::uint8_t, 64> rs{};
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32) {
        return std::unexpected(toError(step));
    }
    return rs;
}

}  // namespace calvenor::platform
