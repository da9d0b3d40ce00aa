// Child processes (Linux): posix_spawn with two pipes.
//
// Every pipe end we keep is close-on-exec, and the child additionally closes
// every descriptor above 2 before it runs, so that descriptors opened elsewhere
// without O_CLOEXEC (listening sockets, the daemon's signal pipe) never leak
// into a helper.
//
// Writing to a child that has gone raises SIGPIPE, whose default action ends
// our whole process. Pipes have no MSG_NOSIGNAL, and changing the process-wide
// disposition would be a surprise for the program embedding us, so the write
// blocks SIGPIPE in the calling thread only and swallows a SIGPIPE it caused.
//
// The pid is reaped by wait() on the reader's thread while kill() may come from
// the controller's thread. Signalling a pid after it was reaped could hit an
// unrelated process that got the pid next, so wait() first waits without reaping
// (WNOWAIT), then reaps under the same lock that kill() takes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/posix/handles.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace calvenor::platform {
namespace {

// The one place where errno becomes an Error.
std::unexpected<Error> toError(std::string_view step, int native) {
    Code code = Code::Io;
    if (native == ENOENT) {
        code = Code::NotFound;
    } else if (native == EPIPE) {
        code = Code::Closed;
    }
    return fail(code, step, std::generic_category().message(native));
}

// Blocks SIGPIPE in this thread for the lifetime of the guard; a SIGPIPE that the
// guarded writes raised is taken off the thread's pending set before unblocking.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (raised_ && !wasPending_) {
            const timespec none{};
            while (sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void noteBrokenPipe() { raised_ = true; }

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool raised_ = false;
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, UniqueFd input, UniqueFd output)
        : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

    ~PosixChild() override {
        std::lock_guard lock(mu_);
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    Status write(std::string_view bytes) override {
        if (!input_) {
            return fail(Code::Closed, "write to helper", "input already closed");
        }
        SigpipeGuard guard;
        while (!bytes.empty()) {
            const ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int native = errno;
                if (native == EPIPE) {
                    guard.noteBrokenPipe();
                }
                return toError("write to helper", native);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void closeInput() override { input_.reset(); }

    Result<std::size_t> read(std::span<char> into) override {
        for (;;) {
            const ssize_t n = ::read(output_.get(), into.data(), into.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return toError("read from helper", errno);
            }
        }
    }

    void kill() override {
        std::lock_guard lock(mu_);
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
    }

    void wait() override {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mu_);
        if (!reaped_) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }

private:
    const pid_t pid_;
    UniqueFd input_;   // ours: the write end of the child's standard input
    UniqueFd output_;  // ours: the read end of the child's standard output
    std::mutex mu_;    // orders kill() against reaping
    bool reaped_ = false;
};

// Owns a posix_spawn_file_actions_t.
class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return toError("create the helper's input pipe", errno);
    }
    UniqueFd inRead(in[0]);
    UniqueFd inWrite(in[1]);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return toError("create the helper's output pipe", errno);
    }
    UniqueFd outRead(out[0]);
    UniqueFd outWrite(out[1]);

    FileActions actions;
    // dup2 clears close-on-exec on the copy (also when the numbers coincide), and
    // closefrom(3) then drops everything else the child would have inherited.
    if (!actions.ok() || posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
        return toError("prepare to start " + program, ENOMEM);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) {
        return toError("start " + program, rc);
    }
    // The child holds its own copies now; ours must go, or the child would never
    // see the end of its input and we would never see the end of its output.
    inRead.reset();
    outWrite.reset();
    return std::make_unique<PosixChild>(pid, std::move(inWrite), std::move(outRead));
}

}  // namespace calvenor::platform
