/*
 * Copies the running executable into the data folder, starts that copy, and adds or removes its
 * start-with-logon value by running the system reg.exe. installAndRelaunch reads the running exe,
 * writes it to the installed path, calls startup(true), releases the single-instance mutex and
 * only then starts the copy. startup builds reg.exe's arguments from state.installed through
 * startupArgs and waits for reg.exe to end so it can check the exit status. The path helpers let
 * start-up tell whether the running exe is already the installed one.
 */
#include "app/windows/install.hpp"

#include <vector>

#include "app/windows/command_line.hpp"
#include "app/windows/layout.hpp"
#include "app/windows/state.hpp"
#include "app/windows/wide.hpp"
#include "app/windows/window.hpp"
#include "platform/fs.hpp"

namespace calvenor::shell {

namespace {

// Holds both handles that CreateProcessW returns; startup keeps the process handle to wait on it.
struct Process {
    platform::UniqueHandle process;
    platform::UniqueHandle thread;
};

Result<Process> startProcess(const std::wstring& program, const std::wstring& cmdLine, DWORD flags) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = cmdLine;  // CreateProcessW may write into it
    // The program is named explicitly, so it is not searched for, while the command line still
    // begins with its quoted path as argv[0].
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
        return fail(Code::Unavailable, "start " + narrow(program), systemErrorText(GetLastError()));
    return Process{platform::UniqueHandle(info.hProcess), platform::UniqueHandle(info.hThread)};
}

// By its full system path: a reg.exe beside the program must not be the one run.
std::wstring regExePath() {
    wchar_t dir[MAX_PATH] = {};
    // Zero means failure and a value of MAX_PATH or more means the buffer was too small; both fall
    // back to the fixed folder.
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    std::wstring path = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : L"C:\\Windows\\System32";
    return path + L"\\reg.exe";
}

}  // namespace

std::string runningExePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut off, so the buffer doubles from
        // 260 to 520 to 1040 until the path fits.
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::string fullPath(const std::string& path) {
    std::wstring w = wide(path);
    // The first call returns the needed size including the terminator, and the second returns the
    // length without it. Any failure or size change returns the input unchanged.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0 || n >= out.size()) return path;
    out.resize(n);
    return narrow(out);
}

// The comparison ignores case and does no normalisation, so "a\..\b" differs from "b". That is why
// the data folder first goes through fullPath.
bool samePath(const std::string& a, const std::string& b) {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

void installAndRelaunch(const std::string& installed, platform::UniqueHandle& mutex) {
    auto bytes = platform::readWholeFile(runningExePath());
    if (!bytes) {
        message(kTitle, bytes.error().sentence);
        return;
    }
    if (auto st = platform::writePrivateFileDurably(installed, *bytes); !st) {
        message(kTitle, st.error().sentence);
        return;
    }
    // A fresh install always turns start with Windows (back) on.
    if (auto st = startup(true); !st) message("Startup", st.error().sentence);
    // Without this, the copy's CreateMutexW would report ERROR_ALREADY_EXISTS and the copy would
    // leave silently.
    mutex.reset();  // the installed copy takes it over
    std::wstring program = wide(installed);
    // Only the path is passed, with no --background, so the copy shows its window.
    if (auto p = startProcess(program, wide(quoteArgument(installed)), 0); !p) message("Receiver", p.error().sentence);
}

Status startup(bool on) {
    std::wstring reg = regExePath();
    std::vector<std::string> args = startupArgs(on, state.installed);
    // CREATE_NO_WINDOW keeps the console program from opening a window.
    auto p = startProcess(reg, wide(commandLine(narrow(reg), args)), CREATE_NO_WINDOW);
    if (!p) return std::unexpected(p.error());
    WaitForSingleObject(p->process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(p->process.get(), &code)) return fail(Code::Io, "reg.exe", systemErrorText(GetLastError()));
    if (code != 0) return fail(Code::Io, "reg.exe ended with exit status " + std::to_string(code));
    return {};
}

}  // namespace calvenor::shell
