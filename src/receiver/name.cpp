/*
 * Validates display names by decoding UTF-8 into code points that remember their byte ranges.
 * White space is trimmed and the remaining code points are counted and screened for control
 * characters. The result is the original bytes of the kept span.
 */
#include "receiver/name.hpp"

#include <cstdint>
#include <vector>

namespace calvenor {
namespace {

// begin and end are byte offsets into the input, so a trimmed span can be cut from the original
// text.
struct CodePoint {
    char32_t value;
    std::size_t begin;
    std::size_t end;
};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; each byte of a malformed sequence counts as one U+FFFD, so a
// damaged name is measured the way it will be shown.
std::vector<CodePoint> decode(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<std::uint8_t>(s[i]);
        // The length comes from the lead byte. A stray continuation byte, or a byte of 0xF8 and
        // above, gives 0 and fails.
        std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<std::uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, values past U+10FFFF and surrogates are refused. For example, C0 80
        // decodes to 0, which is below the 2-byte minimum 0x80, so it becomes two U+FFFD.
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back({kReplacement, i, i + 1});
            ++i;
            continue;
        }
        out.push_back({cp, i, i + len});
        i += len;
    }
    return out;
}

bool isSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> validDisplayName(std::string_view value) {
    auto cps = decode(value);
    std::size_t first = 0;
    std::size_t last = cps.size();
    while (first < last && isSpace(cps[first].value)) ++first;
    while (last > first && isSpace(cps[last - 1].value)) --last;
    if (first == last || last - first > kMaxNameCodePoints) return std::nullopt;
    for (std::size_t i = first; i < last; ++i) {
        if (isControl(cps[i].value)) return std::nullopt;
    }
    // Malformed bytes inside the kept span are returned as they were, not replaced by U+FFFD.
    return std::string(value.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

}  // namespace calvenor
