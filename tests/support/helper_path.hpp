#pragma once
// Where the test tools lie: next to the running test binary, on both systems (the
// build puts every test executable into one folder). Windows paths come back as
// the system gives them, so under Wine they are drive paths CreateProcess accepts.
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace calvenor::test {

inline std::string testBinaryDir() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    std::wstring path(buf, n);
    path.erase(path.find_last_of(L"\\/"));
    const int len = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), len, nullptr, nullptr);
    return out;
#else
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
#endif
}

// A test tool built next to the tests, by its name without any ".exe".
inline std::string testToolPath(const std::string& name) {
#ifdef _WIN32
    return testBinaryDir() + "\\" + name + ".exe";
#else
    return testBinaryDir() + "/" + name;
#endif
}

}  // namespace calvenor::test
