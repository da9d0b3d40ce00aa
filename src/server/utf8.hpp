#pragma once
// Strict UTF-8 decoding shared by the XML writer and reader: both must treat the
// same bytes as broken, or a name could be escaped one way and read back another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace calvenor {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
    char32_t value;      // kReplacementChar when `valid` is false
    std::size_t length;  // bytes consumed; 1 for a broken byte
    bool valid;
};

// The code point starting at s[i] (i < s.size()). Overlong forms, surrogates,
// values past U+10FFFF and truncated sequences are broken, one byte at a time.
DecodedChar decodeUtf8(std::string_view s, std::size_t i);

// The XML 1.0 Char production: tab, line feed, carriage return, U+0020-U+D7FF,
// U+E000-U+FFFD and U+10000-U+10FFFF.
bool isXmlChar(char32_t c);

void appendUtf8(std::string& out, char32_t c);

}  // namespace calvenor
