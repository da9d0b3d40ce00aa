#pragma once
// The crypto seam: the few primitives the core cannot do itself. Everything built
// from them (certificate DER, SEC 1 key encoding, hex) lives in the core, which keeps
// this seam small. One declaration, one definition for both targets:
// openssl/crypto_openssl.cpp.
#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace calvenor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

struct P256Key {
    std::array<std::uint8_t, 32> d{};            // private scalar, big-endian
    std::array<std::uint8_t, 65> publicPoint{};  // uncompressed: 0x04 || X || Y
};

// Fills `out` from the system's cryptographic random source.
Status randomBytes(std::span<std::uint8_t> out);

Sha256Digest sha256(std::span<const std::uint8_t> data);

// A fresh key pair on NIST P-256.
Result<P256Key> generateP256();

// The public point of a private scalar; fails when d is not a valid P-256 scalar.
Result<std::array<std::uint8_t, 65>> p256PublicFromPrivate(const std::array<std::uint8_t, 32>& d);

// ECDSA over SHA-256(message); the signature as r || s, each 32 bytes big-endian.
Result<std::array<std::uint8_t, 64>> signP256Sha256(const P256Key& key,
                                                    std::span<const std::uint8_t> message);

}  // namespace calvenor::platform
