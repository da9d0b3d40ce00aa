#pragma once
// Owning wrappers for the Linux handles the adapters hold, so that no adapter
// needs a cleanup ladder or a raw close() on its error paths.
#include <unistd.h>

#include <utility>

namespace calvenor::platform {

// A file descriptor (file, folder, socket) closed when the owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    // For writers that must know the file reached the disk: on some file
    // systems (NFS among them) close() is where a deferred write error shows.
    // Returns 0 or -1 with errno set, like close().
    int close() {
        if (fd_ < 0) {
            return 0;
        }
        return ::close(release());
    }

private:
    int fd_ = -1;
};

}  // namespace calvenor::platform
