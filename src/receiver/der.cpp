/*
 * Builds and reads DER elements. Each writer returns one complete tag-length-content element, and
 * callers nest them by passing results into sequence, set or explicitTag. Reader walks a span and
 * returns views into it without copying. Bad writer arguments stop the process through invariant,
 * while malformed input to the reader comes back as a Parse error.
 */
#include "receiver/der.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace calvenor::der {
namespace {

// The writer only ever sees constants and buffers we built ourselves, so a bad
// argument is a programming error, not a runtime condition to report upwards.
void invariant(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "calvenor: DER writer: %s\n", what);
        std::abort();
    }
}

// Short form below 128. Otherwise 0x80 | byte count, then the length big-endian, e.g. 300 becomes
// 0x82 0x01 0x2C.
void appendLength(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::uint8_t bytes[sizeof(std::size_t)];
    std::size_t count = 0;
    // Bytes are collected least significant first and written back in reverse.
    for (std::size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(bytes[--count]);
}

// Base-128 digits, most significant first, with the high bit set on every digit but the last, e.g.
// 840 becomes 0x86 0x48.
void appendBase128(Bytes& out, std::uint32_t v) {
    std::uint8_t groups[5];
    std::size_t count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(v & 0x7f);
        v >>= 7;
    } while (v != 0);
    while (count > 1) out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

// The encoded items are joined in order as the content of one element.
Bytes concatenated(std::uint8_t t, std::initializer_list<Bytes> items) {
    Bytes content;
    for (const Bytes& item : items) content.insert(content.end(), item.begin(), item.end());
    return tlv(t, content);
}

// Formats a tag for error messages as "0x" plus two lowercase hex digits.
std::string hexByte(std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    return {'0', 'x', digits[b >> 4], digits[b & 0x0f]};
}

}  // namespace

Bytes tlv(std::uint8_t t, std::span<const std::uint8_t> content) {
    Bytes out;
    // The extra room covers the tag and a length of up to five bytes.
    out.reserve(content.size() + 6);
    out.push_back(t);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> items) { return concatenated(tag::sequence, items); }

Bytes set(std::initializer_list<Bytes> items) { return concatenated(tag::set, items); }

Bytes explicitTag(unsigned n, const Bytes& inner) {
    invariant(n < 31, "context tag number out of range");
    return tlv(tag::context(n), inner);
}

// Example: {0x00, 0x00, 0x80} skips two zeros, and the top bit of 0x80 brings one zero back, so
// the content is 00 80. Empty or all-zero input encodes as the single byte 00.
Bytes unsignedInteger(std::span<const std::uint8_t> magnitude) {
    std::size_t first = 0;
    while (first < magnitude.size() && magnitude[first] == 0) ++first;
    Bytes content;
    if (first == magnitude.size() || (magnitude[first] & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(first), magnitude.end());
    return tlv(tag::integer, content);
}

// smallInteger(5) passes 00 00 00 05 to unsignedInteger, which gives 02 01 05.
Bytes smallInteger(std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return unsignedInteger(bytes);
}

Bytes oid(std::initializer_list<std::uint32_t> arcs) {
    invariant(arcs.size() >= 2, "an object identifier needs two arcs");
    const std::uint32_t* arc = arcs.begin();
    // The first two arcs share one number, arc0 * 40 + arc1, e.g. {1, 2, ...} gives 42 (0x2A).
    invariant(arc[0] <= 2 && (arc[0] == 2 || arc[1] < 40), "first arcs of an object identifier");
    // Keeps arc0 * 40 + arc1 within 32 bits, since arc0 * 40 is at most 80.
    invariant(arc[1] <= 0xffffffffu - 80, "second arc of an object identifier");
    Bytes content;
    appendBase128(content, arc[0] * 40 + arc[1]);
    for (arc += 2; arc != arcs.end(); ++arc) appendBase128(content, *arc);
    return tlv(tag::oid, content);
}

Bytes boolean(bool value) {
    // DER requires 0xff for TRUE, not just any non-zero byte.
    const std::uint8_t content[1] = {static_cast<std::uint8_t>(value ? 0xff : 0x00)};
    return tlv(tag::boolean, content);
}

Bytes bitString(std::span<const std::uint8_t> bytes, std::uint8_t unusedBits) {
    invariant(unusedBits < 8 && (unusedBits == 0 || !bytes.empty()), "bit string padding");
    invariant((bytes.empty() || (bytes.back() & ((1u << unusedBits) - 1)) == 0),
              "bit string padding bits must be zero");
    Bytes content;
    content.reserve(bytes.size() + 1);
    // The first content byte counts the unused low bits of the last byte. Those bits must be zero,
    // so the same bits always give the same bytes.
    content.push_back(unusedBits);
    content.insert(content.end(), bytes.begin(), bytes.end());
    return tlv(tag::bitString, content);
}

Bytes octetString(std::span<const std::uint8_t> bytes) { return tlv(tag::octetString, bytes); }

// The text's bytes are copied as they are, with no UTF-8 check.
Bytes utf8String(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return tlv(tag::utf8String, std::span(p, text.size()));
}

std::optional<std::uint8_t> Reader::peekTag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
}

Result<Element> Reader::next() {
    // A tag byte and at least one length byte must be present.
    if (rest_.size() < 2) return fail(Code::Parse, "truncated element");
    const std::uint8_t t = rest_[0];
    // All five low bits set marks the multi-byte tag-number form, which is not read.
    if ((t & 0x1f) == 0x1f) return fail(Code::Parse, "unsupported tag " + hexByte(t));
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // 0x80 alone is BER's indefinite length, which DER forbids.
    if (length == 0x80) return fail(Code::Parse, "indefinite length");
    if (length > 0x80) {
        const std::size_t count = length & 0x7f;
        // Four length bytes already mean 4 GiB, far past anything we store.
        if (count > 4) return fail(Code::Parse, "length too large");
        if (rest_.size() < 2 + count) return fail(Code::Parse, "truncated length");
        // A leading zero length byte, or a long form used for a value below 128, could have been
        // written shorter, so both are refused.
        if (rest_[2] == 0) return fail(Code::Parse, "non-minimal length");
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
        if (length < 0x80) return fail(Code::Parse, "non-minimal length");
        header += count;
    }
    // header is at most the remaining size here, so the subtraction cannot wrap.
    if (rest_.size() - header < length) return fail(Code::Parse, "truncated element");
    // The content is a view into the caller's buffer, which must outlive the Element.
    Element e{t, rest_.subspan(header, length)};
    // The reader advances only on success, so after an error rest_ still points at the failing
    // element.
    rest_ = rest_.subspan(header + length);
    return e;
}

Result<Element> Reader::next(std::uint8_t expectedTag) {
    auto e = next();
    if (!e) return e;
    // On a tag mismatch the element has already been consumed by next().
    if (e->tag != expectedTag) {
        return fail(Code::Parse, "found tag " + hexByte(e->tag) + " where " + hexByte(expectedTag) +
                                     " belongs");
    }
    return e;
}

Result<Element> single(std::span<const std::uint8_t> data, std::uint8_t expectedTag) {
    Reader r(data);
    auto e = r.next(expectedTag);
    // The element must cover the whole buffer: one element followed by anything is refused.
    if (e && !r.atEnd()) return fail(Code::Parse, "trailing bytes");
    return e;
}

}  // namespace calvenor::der
