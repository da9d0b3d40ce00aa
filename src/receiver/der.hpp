#pragma once
// Just enough DER to write our certificate and to read and write SEC 1 private keys.
// Both crypto providers hand us raw numbers and points; the structures around them
// are built here once, so Linux and Windows produce the same bytes.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace calvenor::der {

using Bytes = std::vector<std::uint8_t>;

namespace tag {
inline constexpr std::uint8_t boolean = 0x01;
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t bitString = 0x03;
inline constexpr std::uint8_t octetString = 0x04;
inline constexpr std::uint8_t oid = 0x06;
inline constexpr std::uint8_t utf8String = 0x0c;
inline constexpr std::uint8_t utcTime = 0x17;
inline constexpr std::uint8_t generalizedTime = 0x18;
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t set = 0x31;

// [n] with constructed content, the form of every EXPLICIT tag.
constexpr std::uint8_t context(unsigned n) { return static_cast<std::uint8_t>(0xa0 | (n & 0x1f)); }
}  // namespace tag

// ---- writing ----

Bytes tlv(std::uint8_t t, std::span<const std::uint8_t> content);
Bytes sequence(std::initializer_list<Bytes> items);
Bytes set(std::initializer_list<Bytes> items);
Bytes explicitTag(unsigned n, const Bytes& inner);

// A non-negative INTEGER from big-endian magnitude bytes of any length: leading zeros
// are dropped and a 0x00 is put back when the top bit would read as a sign.
Bytes unsignedInteger(std::span<const std::uint8_t> magnitude);
Bytes smallInteger(std::uint32_t value);

// Dotted arcs, e.g. {1, 2, 840, 10045, 2, 1}. The first two arcs must follow X.660
// (first 0..2, second below 40 unless the first is 2).
Bytes oid(std::initializer_list<std::uint32_t> arcs);

Bytes boolean(bool value);
Bytes bitString(std::span<const std::uint8_t> bytes, std::uint8_t unusedBits = 0);
Bytes octetString(std::span<const std::uint8_t> bytes);
Bytes utf8String(std::string_view text);

// ---- reading ----

struct Element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
};

// Reads consecutive elements from a buffer without copying. Only definite, minimal
// lengths and low tag numbers are accepted: everything we read was written by a DER
// encoder, and accepting BER's freedoms would only widen what a tampered file can do.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : rest_(data) {}

    bool atEnd() const { return rest_.empty(); }
    std::optional<std::uint8_t> peekTag() const;

    Result<Element> next();
    Result<Element> next(std::uint8_t expectedTag);

private:
    std::span<const std::uint8_t> rest_;
};

// The whole buffer must be exactly one element with the given tag.
Result<Element> single(std::span<const std::uint8_t> data, std::uint8_t expectedTag);

}  // namespace calvenor::der
