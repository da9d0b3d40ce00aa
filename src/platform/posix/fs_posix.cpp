// Files and folders for the configuration (Linux): owner-only rights, and writes
// that reach the disk before the rename that publishes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/posix/handles.hpp"

namespace calvenor::platform {
namespace {

// The one place where errno becomes an Error: "<step> <path>: <reason>", the
// reason in the system's own words ("No space left on device").
std::unexpected<Error> toError(std::string_view step, const std::string& path, int native) {
    const Code code = native == ENOENT ? Code::NotFound : Code::Io;
    std::string what(step);
    what += ' ';
    what += path;
    return fail(code, what, std::generic_category().message(native));
}

}  // namespace

Status createPrivateDirs(const std::string& path) {
    // One folder at a time from the top, so that every folder we create gets
    // 0700 (as `mkdir -p` does not: it gives the parents the umask's rights).
    // Folders that exist already keep the rights their owner gave them. Each
    // step works on a prefix of the caller's own string, so an error names the
    // folder as the caller spelled it.
    const auto next = [&](std::size_t from) {
        while (from < path.size() && path[from] == '/') {
            ++from;
        }
        return from;
    };
    for (std::size_t at = next(0); at < path.size(); at = next(at)) {
        while (at < path.size() && path[at] != '/') {
            ++at;
        }
        const std::string folder = path.substr(0, at);
        if (::mkdir(folder.c_str(), 0700) == 0) {
            continue;
        }
        const int native = errno;
        // Whatever mkdir() says about an existing folder (EEXIST, or EACCES or
        // EROFS on some systems), a folder that is there is all we need.
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                continue;
            }
            return toError("create folder", folder, ENOTDIR);
        }
        return toError("create folder", folder, native);
    }
    return {};
}

Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return toError("read", path, errno);
    }
    std::string bytes;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return toError("read", path, errno);
        }
    }
}

Status writePrivateFileDurably(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        return toError("write", path, errno);
    }
    // open()'s mode applies only to a file it creates; one left behind with
    // wider rights (by an older run or by hand) is narrowed before the secret
    // bytes go in. The truncation above already dropped its old content.
    if (::fchmod(fd.get(), 0600) != 0) {
        return toError("restrict access to", path, errno);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            return toError("write", path, errno);
        }
    }
    if (::fsync(fd.get()) != 0) {
        return toError("sync", path, errno);
    }
    if (fd.close() != 0) {
        return toError("write", path, errno);
    }
    return {};
}

Status replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return toError("rename " + from + " to", to, errno);
    }
    // The rename lives in the folder's entries: until the folder is synced, a
    // power cut may bring back the old file (or none) despite the synced data.
    const std::size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return toError("sync folder", folder, errno);
    }
    // Some file systems (several FUSE and network ones) cannot sync a folder and
    // say EINVAL; the rename has happened, and there is nothing more to do.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) {
        return toError("sync folder", folder, errno);
    }
    return {};
}

}  // namespace calvenor::platform
