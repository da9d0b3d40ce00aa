#pragma once
// The receiver's identity helpers: random hex, SHA-256 hex, PIN shape, and the
// self-signed certificate with its SEC 1 private key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "base/error.hpp"

namespace calvenor {

// Lowercase hexadecimal, high nibble first.
std::string toHex(std::span<const std::uint8_t> bytes);

// n random bytes as 2n lowercase hex characters. A failing random source leaves the
// receiver unable to make tokens or epochs safely, so this terminates the process.
std::string randomHex(std::size_t n);

// Lowercase hex SHA-256 of the bytes of s.
std::string hash(std::string_view s);

// Exactly four bytes, each an ASCII digit.
bool validPIN(std::string_view s);

struct Identity {
    std::vector<std::uint8_t> certDer;  // self-signed X.509, DER
    std::vector<std::uint8_t> keyDer;   // P-256 private key, SEC 1 (RFC 5915) DER
};

// A new P-256 key and its self-signed certificate: random 128-bit serial, subject and
// issuer CN "Calvenor Receiver", valid from now - 1 h to now + 20 calendar years,
// key usage digitalSignature, extended key usage serverAuth, no other extension.
Result<Identity> createIdentity(WallTime now);

std::vector<std::uint8_t> encodeSec1PrivateKey(const platform::P256Key& key);

// Parses an ECPrivateKey (RFC 5915) on P-256. The public point is taken from the
// structure when present, else derived from the scalar.
Result<platform::P256Key> parseSec1PrivateKey(std::span<const std::uint8_t> der);

}  // namespace calvenor
