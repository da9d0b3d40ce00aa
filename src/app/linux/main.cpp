// calvenor-receiver: the receiver as a Linux daemon. It prints what the Windows
// window would show: the first-run PIN, the PC's addresses and each new status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <cerrno>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/interfaces.hpp"
#include "receiver/receiver.hpp"
#include "receiver/status_line.hpp"
#include "server/serve.hpp"

namespace {

constexpr const char* kUsage =
    "usage: calvenor-receiver [--data-dir DIR]\n"
    "Receives audio from the CALVENOR tablet app. Data folder by default:\n"
    "$XDG_DATA_HOME/Calvenor Receiver, else ~/.local/share/Calvenor Receiver\n";

std::string defaultDataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/Calvenor Receiver";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/Calvenor Receiver";
}

// Wakes the main thread on a signal or a state change; the notify hook must return
// at once and never touch the receiver's locks, so printing happens here instead.
struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;
    bool stop = false;
};
Wakeup wakeup;

int signalPipe[2] = {-1, -1};

// This OS has no local media controller yet. Linux players publish their sessions
// over MPRIS on the D-Bus session bus, which a system daemon usually cannot even
// reach, and the Windows helper has no counterpart here. Without a controller the
// Smart Audio Switch still toggles and tablet playback is unaffected; local
// players are just not paused.
std::unique_ptr<calvenor::localMedia> platformMedia() { return nullptr; }

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = defaultDataDir();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    calvenor::SystemClock clock;
    bool firstRun = false;
    auto rcv = calvenor::load(dir, clock, &firstRun);
    if (!rcv) {
        std::fprintf(stderr, "%s\n", rcv.error().sentence.c_str());
        return 1;
    }
    (*rcv)->seams.platformMedia = platformMedia;
    auto service = calvenor::serve(**rcv);
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().sentence.c_str());
        return 1;
    }

    auto addresses = calvenor::platform::listInterfaceAddresses();
    std::string ips = calvenor::privateIPv4Text(addresses ? *addresses : decltype(addresses)::value_type{});
    if (firstRun) std::printf("Your pairing PIN: %s\n", (*rcv)->pin().c_str());
    std::printf("IP: %s\n", ips.c_str());
    std::printf("%s listening on ports %u and %u (TLS)\n", (*rcv)->displayName().c_str(),
                static_cast<unsigned>((*service)->plainPort()), static_cast<unsigned>((*service)->tlsPort()));

    (*rcv)->setNotify([] {
        std::lock_guard lock(wakeup.mu);
        wakeup.changed = true;
        wakeup.cv.notify_one();
    });

    if (pipe(signalPipe) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread signalWaiter([] {
        char c;
        while (read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(wakeup.mu);
        wakeup.stop = true;
        wakeup.cv.notify_one();
    });

    std::string shown;
    for (;;) {
        std::string line = calvenor::statusLine(**rcv);
        if (line != shown) {
            std::printf("Status: %s\n", line.c_str());
            shown = line;
        }
        std::unique_lock lock(wakeup.mu);
        wakeup.cv.wait(lock, [] { return wakeup.changed || wakeup.stop; });
        if (wakeup.stop) break;
        wakeup.changed = false;
    }
    signalWaiter.join();
    (*rcv)->setNotify(nullptr);
    service->reset();  // closes the listeners and waits for open connections
    {
        auto& r = **rcv;
        std::lock_guard lock(r.mu);
        r.stopLocked(calvenor::kStopped);
    }
    std::printf("Stopped\n");
    return 0;
}
