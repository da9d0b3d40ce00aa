// UTF-8 <-> UTF-16 through the system's converters, strict in both directions.
#include "platform/windows/utf16.hpp"

#include "platform/windows/handles.hpp"  // <windows.h> in the project's order

#include <climits>

namespace calvenor::platform {

std::optional<std::wstring> toUtf16(std::string_view text) {
    // The converter treats a zero length as a failure, so empty input is answered here instead of
    // becoming nullopt.
    if (text.empty()) {
        return std::wstring();
    }
    // Both calls take an int count; a longer view would not fit it, so it is refused rather than
    // cut short.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int len = static_cast<int>(text.size());
    // The first pass has no buffer and only measures; with an explicit length no terminator is
    // counted, so wlen is exactly the result's size.
    const int wlen = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
    if (wlen <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wlen), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, wide.data(), wlen) != wlen) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> toUtf8(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int len = static_cast<int>(text.size());
    // The same two passes as toUtf16; with CP_UTF8 the default-character arguments must stay null.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), len, out.data(), n, nullptr, nullptr) != n) {
        return std::nullopt;
    }
    return out;
}

}  // namespace calvenor::platform
