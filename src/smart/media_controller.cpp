// The local media controller and the reader thread of its helper.
//
// step() and close() run only under the receiver's media lock, so the fields need
// no lock of their own. The one thing shared with another thread is a helper's
// Answers record, which its reader fills: it offers each line without waiting
// (a one-entry slot; a line that finds the slot taken is dropped), so a reader can
// never block on a controller that has stopped listening. After close() the
// controller drops its references and the old reader runs on alone until the
// killed helper's output ends.
#include "smart/media_controller.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "smart/media_script.hpp"

namespace calvenor {

using namespace std::chrono_literals;

struct windowsMedia::Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> line;
    bool closed = false;    // the helper's output has ended; no more lines
    bool finished = false;  // the helper has been reaped; the reader is returning

    void offer(std::string text) {
        std::lock_guard lock(mu);
        if (!line && !closed) {
            line = std::move(text);
            cv.notify_all();
        }
    }

    void close() {
        std::lock_guard lock(mu);
        closed = true;
        cv.notify_all();
    }

    void finish() {
        std::lock_guard lock(mu);
        finished = true;
        cv.notify_all();
    }

    // A line, or nullopt when the output ended or `timeout` passed first. A line
    // that arrived before the end is still handed out.
    std::optional<std::string> take(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, timeout, [this] { return line.has_value() || closed; });
        return std::exchange(line, std::nullopt);
    }

    bool waitFinished(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [this] { return finished; });
    }
};

namespace {

// How long the destructor waits for a killed helper's reader; the OS closes the
// pipe as it tears the process down, so this is normally a few milliseconds.
constexpr auto kReaderGrace = 5s;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

windowsMedia::windowsMedia(const Clock& clock, Setup setup) : clock_(clock), setup_(std::move(setup)) {}

windowsMedia::~windowsMedia() {
    close();
    for (auto& r : readers_) {
        // A reader still blocked after the grace period has a helper whose pipe
        // something else keeps open; it holds only its own shared records, so it
        // may run on detached rather than hang the caller.
        if (r.answers->waitFinished(kReaderGrace)) {
            r.thread.join();
        } else {
            r.thread.detach();
        }
    }
}

windowsMedia::Launch windowsMedia::launchFor(std::string_view systemRoot) {
    std::string program(systemRoot);
    if (!program.empty() && program.back() != '\\' && program.back() != '/') {
        program += '\\';
    }
    program += "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    // The script is a constant of ours, ASCII by construction.
    std::string encoded = encodedCommand(localMediaScript).value_or(std::string());
    return {std::move(program), {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", std::move(encoded)}};
}

bool windowsMedia::start() {
    const TimePoint now = clock_.now();
    if (now < retry_) {
        return false;
    }
    // Set before trying, so a helper that cannot start is tried at most once per
    // gate instead of at every half-second tick.
    retry_ = now + kRestartGate;
    const std::string root = setup_.systemRoot ? setup_.systemRoot() : std::string();
    if (root.empty() || !setup_.spawn) {
        return false;
    }
    joinFinishedReaders();
    Launch launch = launchFor(root);
    auto started = setup_.spawn(launch.program, launch.args);
    if (!started) {
        return false;
    }
    std::shared_ptr<platform::ChildProcess> process = std::move(*started);
    auto answers = std::make_shared<Answers>();
    try {
        readers_.push_back(Reader{std::thread(&windowsMedia::readAnswers, process, answers), answers});
    } catch (const std::system_error&) {
        // No reader, no answers: end the helper now (its destructor reaps it).
        process->closeInput();
        process->kill();
        return false;
    }
    cmd_ = std::move(process);
    lines_ = std::move(answers);
    return true;
}

void windowsMedia::joinFinishedReaders() {
    std::erase_if(readers_, [](Reader& r) {
        if (!r.answers->waitFinished(0ms)) {
            return false;
        }
        r.thread.join();
        return true;
    });
}

bool windowsMedia::step(std::string_view action) {
    if (!cmd_ && !start()) {
        return false;
    }
    std::string line(action);
    line += '\n';
    if (!cmd_->write(line)) {
        close();
        return false;
    }
    const std::optional<std::string> answer = lines_->take(setup_.answerTimeout);
    if (!answer) {
        close();
        return false;
    }
    return *answer == "LOCAL_PLAYBACK";
}

void windowsMedia::close() {
    if (cmd_) {
        cmd_->closeInput();
        cmd_->kill();  // the reader reaps it once its output ends
    }
    cmd_.reset();
    lines_.reset();
    // retry_ stays: a restart still waits for the gate.
}

void windowsMedia::readAnswers(std::shared_ptr<platform::ChildProcess> process, std::shared_ptr<Answers> answers) {
    std::string pending;
    char chunk[4096];
    bool tooLong = false;
    for (;;) {
        auto got = process->read(chunk);
        if (!got || *got == 0) {
            // A last line without its line feed still counts.
            if (got && !pending.empty()) {
                answers->offer(trimmed(pending));
            }
            break;
        }
        pending.append(chunk, *got);
        std::size_t from = 0;
        for (std::size_t lf; (lf = pending.find('\n', from)) != std::string::npos; from = lf + 1) {
            if (lf - from > kMaxLine) {
                tooLong = true;
                break;
            }
            answers->offer(trimmed(std::string_view(pending).substr(from, lf - from)));
        }
        if (tooLong) {
            break;
        }
        pending.erase(0, from);
        if (pending.size() > kMaxLine) {
            break;  // a line already longer than allowed, its end not yet in sight
        }
    }
    answers->close();
    process->wait();
    answers->finish();
}

}  // namespace calvenor
