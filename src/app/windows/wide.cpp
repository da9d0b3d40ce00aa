/*
 * Converts text between UTF-8 and UTF-16 for the shell's Windows calls. Each direction tries the
 * strict platform converter first and falls back to the Windows API's lenient conversion only when
 * that converter refuses the input. A third function turns a Windows error code into a one-line
 * sentence.
 */
#include "app/windows/wide.hpp"

#include "app/windows/win.hpp"
#include "platform/windows/utf16.hpp"

namespace calvenor::shell {

std::wstring wide(std::string_view s) {
    if (auto w = platform::toUtf16(s)) return *std::move(w);
    // Lenient fallback for display only.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (auto u = platform::toUtf8(s)) return *std::move(u);
    // An unpaired surrogate, e.g. an edit field cut in the middle of a pair.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, so LocalFree below releases
    // it. When no text exists, n is 0 and the code is spelled out, e.g. "Windows error 5".
    std::string text = n ? narrow(std::wstring_view(buf, n)) : "Windows error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace calvenor::shell
