#include "app/windows/seams.hpp"

#include <memory>

#include "app/windows/wide.hpp"
#include "app/windows/win.hpp"
#include "platform/process.hpp"
#include "platform/wave_out.hpp"
#include "playback/stream.hpp"
#include "smart/media_controller.hpp"

namespace calvenor::shell {

namespace {

// "SystemRoot", or empty when it is unset or unreadable; the controller then starts
// no helper.
std::string systemRoot() {
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

}  // namespace

void wireSeams(Receiver& rcv) {
    // The PowerShell helper from SystemRoot, started on demand by the controller.
    rcv.seams.platformMedia = [&rcv]() -> std::unique_ptr<localMedia> {
        return std::make_unique<windowsMedia>(
            rcv.clock, windowsMedia::Setup{.systemRoot = systemRoot, .spawn = platform::startProcess});
    };
    // Each attempt fetches the stream and plays it through waveOut. Retry timers
    // keep the receiver's own task group (seams.after unset).
    rcv.seams.stream = [](CancelToken& ctx, const std::string& uri, const GainFn& gain, const BeforeFn& before,
                          const StartedFn& started) {
        auto out = platform::makeWaveOutput();
        return stream(ctx, uri, gain, before, started, *out);
    };
}

}  // namespace calvenor::shell
