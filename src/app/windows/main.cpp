// CalvenorReceiver.exe entry. For now it loads the configuration and starts the
// servers; the tray window, installation and start-with-logon come with the
// desktop shell.
#include <windows.h>

#include <string>

#include "receiver/receiver.hpp"
#include "server/serve.hpp"

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void message(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* appData = _wgetenv(L"LOCALAPPDATA");
    if (!appData || !*appData) {
        message("Calvenor receiver", "LOCALAPPDATA is not set");
        return 1;
    }
    std::string dir = narrow(appData) + "\\Calvenor Receiver";
    calvenor::SystemClock clock;
    auto rcv = calvenor::load(dir, clock);
    if (!rcv) {
        message("Calvenor receiver", rcv.error().sentence);
        return 1;
    }
    auto service = calvenor::serve(**rcv);
    if (!service) {
        message("Calvenor receiver", service.error().sentence);
        return 1;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
