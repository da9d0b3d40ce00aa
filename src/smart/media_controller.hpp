#pragma once
// The local media controller: pauses and resumes media players on the PC through a
// helper process (Windows PowerShell running localMediaScript) that answers one
// line per command.
//
// The controller is OS-free: the OS's app hands it the way to read "SystemRoot"
// and to start a process, and tests hand it a fake helper program instead.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "receiver/receiver.hpp"

namespace calvenor {

class windowsMedia final : public localMedia {
public:
    using Spawn = std::function<Result<std::unique_ptr<platform::ChildProcess>>(const std::string& program,
                                                                                const std::vector<std::string>& args)>;

    struct Setup {
        std::function<std::string()> systemRoot;  // the "SystemRoot" variable, empty when unset
        Spawn spawn;
        // How long one command waits for its answer before the helper is killed.
        std::chrono::milliseconds answerTimeout{2400};
    };

    // A new controller, not yet started; its first step starts the helper.
    windowsMedia(const Clock& clock, Setup setup);
    windowsMedia(const windowsMedia&) = delete;
    windowsMedia& operator=(const windowsMedia&) = delete;
    // Closes, then waits briefly for the readers of killed helpers to finish.
    ~windowsMedia() override;

    // Ends the helper, if any: its input is closed and it is killed without waiting.
    void close() override;
    // Sends one command; true only when the helper answers "LOCAL_PLAYBACK". Every
    // failure (no helper, a write error, no answer in time, the helper ended) is false.
    bool step(std::string_view action) override;

    // How often a helper may be started, whether the previous start worked or not.
    static constexpr auto kRestartGate = std::chrono::seconds(10);
    // The longest answer line; a longer one counts as a broken helper.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // The program and arguments that run the helper script, for a given SystemRoot.
    struct Launch {
        std::string program;
        std::vector<std::string> args;
    };
    static Launch launchFor(std::string_view systemRoot);

private:
    struct Answers;  // one helper's answer queue, shared with its reader thread
    struct Reader {
        std::thread thread;
        std::shared_ptr<Answers> answers;
    };

    bool start();
    void joinFinishedReaders();
    static void readAnswers(std::shared_ptr<platform::ChildProcess> process, std::shared_ptr<Answers> answers);

    const Clock& clock_;
    Setup setup_;
    // Both shared with the current helper's reader thread, which may outlive this
    // controller's interest in them (and the controller itself) by a moment.
    std::shared_ptr<platform::ChildProcess> cmd_;
    std::shared_ptr<Answers> lines_;
    TimePoint retry_{};
    std::vector<Reader> readers_;  // every reader not yet joined, current one included
};

}  // namespace calvenor
