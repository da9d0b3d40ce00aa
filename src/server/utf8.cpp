/*
 * Decodes, checks and encodes single code points for the XML escaper and reader.
 */
#include "server/utf8.hpp"

namespace calvenor {

DecodedChar decodeUtf8(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // A broken result consumes one byte, so the caller resumes at the next byte and each bad byte
    // is reported on its own.
    const DecodedChar broken{kReplacementChar, 1, false};
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len;
    char32_t c;
    // The allowed range of the second byte excludes overlong forms, surrogates and
    // values past U+10FFFF (the well-formed table of the Unicode standard).
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 fall to the broken case: they only start overlong two-byte forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        // E0 needs a second byte of A0 or more, since E0 9F BF would be an overlong U+07FF; ED
        // stops at 9F because ED A0 to ED BF encode surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        // F4 8F BF BF is U+10FFFF, the highest value allowed.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return broken;
    }
    if (i + len > s.size()) return broken;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return broken;
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len, true};
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Picks the shortest form by magnitude: U+FFFD gives EF BF BD.
void appendUtf8(std::string& out, char32_t c) {
    auto put = [&](unsigned v) { out += static_cast<char>(static_cast<unsigned char>(v)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

}  // namespace calvenor
