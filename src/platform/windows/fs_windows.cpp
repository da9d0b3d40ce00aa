// Files and folders for the configuration (Windows): owner-only rights, and
// writes that reach the disk before the rename that publishes them.
//
// Paths arrive as UTF-8 and go to the wide (UTF-16) API: the narrow one would
// read them in the user's ANSI code page and mangle any non-ASCII user name in
// C:\Users\<name>\AppData. Access rights are inherited from the folder; under
// the user's profile that is the user (plus SYSTEM and Administrators), the
// nearest Windows has to Linux's 0700/0600.
#include "platform/windows/handles.hpp"  // first: <winsock2.h> before <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/windows/utf16.hpp"

namespace calvenor::platform {
namespace {

// The one place where a Win32 error becomes an Error: "<step> <path>: <reason>",
// with the reason worded as Linux's strerror() words it, so that a sentence
// reads the same on both systems.
std::unexpected<Error> toError(std::string_view step, const std::string& path, DWORD native) {
    std::string what(step);
    what += ' ';
    what += path;
    switch (native) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:  // a missing parent folder; ENOENT on Linux too
        return fail(Code::NotFound, what, "No such file or directory");
    case ERROR_ACCESS_DENIED:
        return fail(Code::Io, what, "Permission denied");
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return fail(Code::Io, what, "File is in use by another program");
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return fail(Code::Io, what, "No space left on device");
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return fail(Code::Io, what, "File exists");
    case ERROR_DIRECTORY:
        return fail(Code::Io, what, "Not a directory");
    case ERROR_WRITE_PROTECT:
        return fail(Code::Io, what, "Read-only file system");
    case ERROR_FILENAME_EXCED_RANGE:
        return fail(Code::Io, what, "File name too long");
    case ERROR_INVALID_NAME:
        return fail(Code::Io, what, "Invalid file name");
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return fail(Code::Io, what, "Cannot allocate memory");
    case ERROR_NO_UNICODE_TRANSLATION:
        return fail(Code::Io, what, "Path is not valid UTF-8");
    default:
        return fail(Code::Io, what, "Windows error " + std::to_string(native));
    }
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// How many bytes of `path` name its root ("C:\", "\\server\", "\"): it exists or
// cannot be created, so the walk down starts after it. The split is the one of
// std::filesystem's root_path(), written out: that library would bring all of the
// C++ locale machinery into the statically linked exe (half a megabyte) for this.
std::size_t rootLength(std::string_view path) {
    std::size_t at = 0;
    if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) {
        at = 2;  // a drive
    } else if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        at = 2;  // a network name
        while (at < path.size() && !isSeparator(path[at])) {
            ++at;
        }
    }
    if (at < path.size() && isSeparator(path[at])) {
        ++at;  // the root folder
    }
    return at;
}

}  // namespace

Status createPrivateDirs(const std::string& path) {
    const auto wide = toUtf16(path);
    if (!wide) {
        return toError("create folder", path, ERROR_NO_UNICODE_TRANSLATION);
    }
    // One folder at a time from the top, each missing one created with the
    // rights it inherits. Each step works on a prefix of the caller's own
    // string, so an error names the folder as the caller spelled it (forward
    // slashes included).
    const auto next = [&](std::size_t from) {
        while (from < path.size() && isSeparator(path[from])) {
            ++from;
        }
        return from;
    };
    for (std::size_t at = next(rootLength(path)); at < path.size(); at = next(at)) {
        while (at < path.size() && !isSeparator(path[at])) {
            ++at;
        }
        const std::string folder = path.substr(0, at);
        // A prefix cut at an ASCII separator of valid UTF-8 is valid UTF-8.
        const std::wstring wideFolder = toUtf16(folder).value_or(std::wstring());
        if (::CreateDirectoryW(wideFolder.c_str(), nullptr)) {
            continue;
        }
        const DWORD native = ::GetLastError();
        // Whatever CreateDirectoryW() says about an existing folder (usually
        // ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED for some), a folder that is
        // there is all we need.
        const DWORD attributes = ::GetFileAttributesW(wideFolder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                continue;
            }
            return toError("create folder", folder, ERROR_DIRECTORY);
        }
        return toError("create folder", folder, native);
    }
    return {};
}

Result<std::string> readWholeFile(const std::string& path) {
    const auto wide = toUtf16(path);
    if (!wide) {
        return toError("read", path, ERROR_NO_UNICODE_TRANSLATION);
    }
    // FILE_SHARE_DELETE lets replaceFile() rename over a file that another of
    // our threads is reading; without it MoveFileExW fails with access denied.
    UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return toError("read", path, ::GetLastError());
    }
    std::string bytes;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char chunk[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            return toError("read", path, ::GetLastError());
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(chunk, got);
    }
}

Status writePrivateFileDurably(const std::string& path, std::string_view bytes) {
    const auto wide = toUtf16(path);
    if (!wide) {
        return toError("write", path, ERROR_NO_UNICODE_TRANSLATION);
    }
    // CREATE_ALWAYS truncates a file that is there. No sharing: nobody reads a
    // half-written file.
    UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) {
        return toError("write", path, ::GetLastError());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a DWORD count; 1 GiB pieces stay well inside it.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
        DWORD wrote = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, piece, &wrote, nullptr)) {
            return toError("write", path, ::GetLastError());
        }
        done += wrote;
    }
    if (!::FlushFileBuffers(file.get())) {
        return toError("sync", path, ::GetLastError());
    }
    if (!file.close()) {
        return toError("write", path, ::GetLastError());
    }
    return {};
}

Status replaceFile(const std::string& from, const std::string& to) {
    const std::string step = "rename " + from + " to";
    const auto wideFrom = toUtf16(from);
    const auto wideTo = toUtf16(to);
    if (!wideFrom || !wideTo) {
        return toError(step, to, ERROR_NO_UNICODE_TRANSLATION);
    }
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk: the
    // counterpart of syncing the folder on Linux.
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return toError(step, to, ::GetLastError());
    }
    return {};
}

}  // namespace calvenor::platform
