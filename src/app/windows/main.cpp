// CalvenorReceiver.exe entry. For now it loads the configuration and starts the
// servers; the tray window, installation and start-with-logon come with the
// desktop shell.
#include <windows.h>

#include <string>

#include "platform/process.hpp"
#include "platform/wave_out.hpp"
#include "playback/stream.hpp"
#include "platform/windows/utf16.hpp"
#include "receiver/receiver.hpp"
#include "server/serve.hpp"
#include "smart/media_controller.hpp"

namespace {

// Shows `text` in a message box; a sentence that is not valid UTF-8 (it could only
// come from a broken caller) is replaced rather than shown mangled.
void message(const std::string& title, const std::string& text) {
    const std::wstring wideText = calvenor::platform::toUtf16(text).value_or(L"(unreadable message)");
    const std::wstring wideTitle = calvenor::platform::toUtf16(title).value_or(L"Calvenor receiver");
    MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), MB_OK | MB_ICONINFORMATION);
}

// "SystemRoot" as UTF-8, or empty when it is unset or unreadable; the controller
// then starts no helper.
std::string systemRoot() {
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return calvenor::platform::toUtf8(value).value_or(std::string());
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

// The local media controller of this OS: PowerShell from SystemRoot, started on
// demand by the controller itself.
std::unique_ptr<calvenor::localMedia> platformMedia(const calvenor::Clock& clock) {
    return std::make_unique<calvenor::windowsMedia>(
        clock, calvenor::windowsMedia::Setup{.systemRoot = systemRoot, .spawn = calvenor::platform::startProcess});
}

// The one place where this OS's parts are handed to the receiver: waveOut for the
// audio output, the PowerShell helper for local media.
void wireSeams(calvenor::Receiver& rcv, const calvenor::Clock& clock) {
    rcv.seams.stream = [](calvenor::CancelToken& ctx, const std::string& uri, const calvenor::GainFn& gain,
                          const calvenor::BeforeFn& before, const calvenor::StartedFn& started) {
        auto out = calvenor::platform::makeWaveOutput();
        return calvenor::stream(ctx, uri, gain, before, started, *out);
    };
    rcv.seams.platformMedia = [&clock] { return platformMedia(clock); };
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* appData = _wgetenv(L"LOCALAPPDATA");
    if (!appData || !*appData) {
        message("Calvenor receiver", "LOCALAPPDATA is not set");
        return 1;
    }
    const auto appDataUtf8 = calvenor::platform::toUtf8(appData);
    if (!appDataUtf8) {
        message("Calvenor receiver", "LOCALAPPDATA is not a valid folder name");
        return 1;
    }
    std::string dir = *appDataUtf8 + "\\Calvenor Receiver";
    calvenor::SystemClock clock;
    auto rcv = calvenor::load(dir, clock);
    if (!rcv) {
        message("Calvenor receiver", rcv.error().sentence);
        return 1;
    }
    wireSeams(**rcv, clock);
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
