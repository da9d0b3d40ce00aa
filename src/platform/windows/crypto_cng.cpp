// The crypto seam on CNG (bcrypt). NCrypt would be the usual home of ECDSA keys, but
// Wine 8 refuses NCrypt ECDSA (NTE_NOT_SUPPORTED) and our tests run there, so keys
// live only as BCRYPT_ECCPRIVATE_BLOBs that we export and import ourselves.
#include "platform/crypto.hpp"

// windows.h and ntstatus.h both define the STATUS_* values; this is the documented
// way to take them from ntstatus.h alone.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/windows/bcrypt_handles.hpp"

namespace calvenor::platform {
namespace {

using windows::UniqueAlgorithm;
using windows::UniqueKey;

constexpr std::size_t maxUlong = std::numeric_limits<ULONG>::max();

// An ECCPRIVATE blob for P-256: the header, then X, Y and d, each 32 bytes big-endian.
constexpr ULONG coordinateSize = 32;
struct PrivateBlob {
    BCRYPT_ECCKEY_BLOB header;
    std::uint8_t x[coordinateSize];
    std::uint8_t y[coordinateSize];
    std::uint8_t d[coordinateSize];
};
static_assert(sizeof(PrivateBlob) == sizeof(BCRYPT_ECCKEY_BLOB) + 3 * coordinateSize);

// Wipes the private scalar however the function that filled the blob returns.
struct BlobWiper {
    PrivateBlob& blob;
    ~BlobWiper() { SecureZeroMemory(&blob, sizeof blob); }
};

// The one place an NTSTATUS becomes an Error. CNG has no message table of its own, so
// the statuses we can meet get words and the rest keep their number.
Error toError(std::string_view step, NTSTATUS status) {
    Code code = Code::Crypto;
    std::string reason;
    switch (status) {
    case STATUS_INVALID_PARAMETER: reason = "invalid parameter"; break;
    case STATUS_INVALID_HANDLE: reason = "invalid handle"; break;
    case STATUS_NO_MEMORY: reason = "out of memory"; break;
    case STATUS_BUFFER_TOO_SMALL: reason = "buffer too small"; break;
    case STATUS_INVALID_BUFFER_SIZE: reason = "invalid buffer size"; break;
    case STATUS_NOT_FOUND: reason = "algorithm not found"; break;
    case STATUS_NOT_SUPPORTED:
        code = Code::Unavailable;
        reason = "not supported";
        break;
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
        reason = text;
    }
    }
    std::string sentence(step);
    sentence += ": ";
    sentence += reason;
    return Error{code, std::move(sentence)};
}

Result<UniqueAlgorithm> openAlgorithm(std::string_view step, LPCWSTR name) {
    UniqueAlgorithm alg;
    if (NTSTATUS s = BCryptOpenAlgorithmProvider(alg.put(), name, nullptr, 0); !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError(step, s));
    }
    return alg;
}

// A CNG key from our raw parts, for signing.
Result<UniqueKey> keyFromParts(BCRYPT_ALG_HANDLE alg, const P256Key& key) {
    PrivateBlob blob{};
    BlobWiper wipe{blob};
    blob.header.dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    blob.header.cbKey = coordinateSize;
    std::memcpy(blob.x, key.publicPoint.data() + 1, coordinateSize);
    std::memcpy(blob.y, key.publicPoint.data() + 1 + coordinateSize, coordinateSize);
    std::memcpy(blob.d, key.d.data(), coordinateSize);
    UniqueKey handle;
    if (NTSTATUS s = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, handle.put(),
                                         reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0);
        !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError("load P-256 key", s));
    }
    return handle;
}

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
    // BCryptGenRandom takes a ULONG count; tokens are tiny, but the seam accepts any size.
    while (!out.empty()) {
        const std::size_t n = std::min<std::size_t>(out.size(), maxUlong);
        if (NTSTATUS s = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
            !BCRYPT_SUCCESS(s)) {
            return std::unexpected(toError("read random bytes", s));
        }
        out = out.subspan(n);
    }
    return {};
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    // Algorithm handles may be shared between threads; opening one per call would
    // cost more than hashing a token. The handle lives until the process ends.
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (NTSTATUS s = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0); !BCRYPT_SUCCESS(s)) {
            std::fprintf(stderr, "calvenor: %s\n", toError("SHA-256", s).sentence.c_str());
            std::abort();
        }
        return h;
    }();
    // Hashing memory has no failure mode short of a broken system (or a 4 GiB input,
    // which we never hash), and the seam has no way to report one: stop loudly instead.
    if (data.size() > maxUlong) {
        std::fprintf(stderr, "calvenor: SHA-256: input larger than 4 GiB\n");
        std::abort();
    }
    Sha256Digest digest{};
    // BCryptHash reads through a non-const pointer but does not write to the input.
    auto* input = const_cast<PUCHAR>(data.data());
    if (NTSTATUS s = BCryptHash(alg, nullptr, 0, input, static_cast<ULONG>(data.size()), digest.data(),
                                static_cast<ULONG>(digest.size()));
        !BCRYPT_SUCCESS(s)) {
        std::fprintf(stderr, "calvenor: %s\n", toError("SHA-256", s).sentence.c_str());
        std::abort();
    }
    return digest;
}

Result<P256Key> generateP256() {
    constexpr std::string_view step = "generate P-256 key";
    auto alg = openAlgorithm(step, BCRYPT_ECDSA_P256_ALGORITHM);
    if (!alg) return std::unexpected(alg.error());
    UniqueKey handle;
    if (NTSTATUS s = BCryptGenerateKeyPair(alg->get(), handle.put(), 256, 0); !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError(step, s));
    }
    if (NTSTATUS s = BCryptFinalizeKeyPair(handle.get(), 0); !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError(step, s));
    }

    PrivateBlob blob{};
    BlobWiper wipe{blob};
    ULONG length = 0;
    if (NTSTATUS s = BCryptExportKey(handle.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(&blob),
                                     sizeof blob, &length, 0);
        !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError(step, s));
    }
    if (length != sizeof blob || blob.header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC ||
        blob.header.cbKey != coordinateSize) {
        return fail(Code::Crypto, step, "unexpected key blob");
    }
    P256Key key;
    key.publicPoint[0] = 0x04;
    std::memcpy(key.publicPoint.data() + 1, blob.x, coordinateSize);
    std::memcpy(key.publicPoint.data() + 1 + coordinateSize, blob.y, coordinateSize);
    std::memcpy(key.d.data(), blob.d, coordinateSize);
    return key;
}

Result<std::array<std::uint8_t, 65>> p256PublicFromPrivate(const std::array<std::uint8_t, 32>&) {
    // CNG imports an ECC private key only together with its public point and offers no
    // scalar multiplication. Keys we write always carry the point, so only a key from
    // elsewhere that omits it ends up here.
    return fail(Code::Unavailable, "derive P-256 public key", "not supported by CNG");
}

Result<std::array<std::uint8_t, 64>> signP256Sha256(const P256Key& key, std::span<const std::uint8_t> message) {
    constexpr std::string_view step = "sign with P-256 key";
    auto alg = openAlgorithm(step, BCRYPT_ECDSA_P256_ALGORITHM);
    if (!alg) return std::unexpected(alg.error());
    auto handle = keyFromParts(alg->get(), key);
    if (!handle) return std::unexpected(handle.error());

    // CNG signs a digest and already returns r || s, each padded to 32 bytes.
    Sha256Digest digest = sha256(message);
    std::array<std::uint8_t, 64> rs{};
    ULONG length = 0;
    if (NTSTATUS s = BCryptSignHash(handle->get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()), rs.data(),
                                    static_cast<ULONG>(rs.size()), &length, 0);
        !BCRYPT_SUCCESS(s)) {
        return std::unexpected(toError(step, s));
    }
    if (length != rs.size()) return fail(Code::Crypto, step, "unexpected signature length");
    return rs;
}

}  // namespace calvenor::platform
