#pragma once
// Owning wrappers for the Windows handles the adapters hold, so that no adapter
// needs a cleanup ladder or a raw CloseHandle()/closesocket() on its error paths.
#ifndef NOMINMAX
#define NOMINMAX  // keep std::min/std::max usable after <windows.h>
#endif
// <winsock2.h> must come before <windows.h>, which otherwise pulls in the old
// <winsock.h> and the two clash.
#include <winsock2.h>
#include <windows.h>

#include <utility>

namespace calvenor::platform {

namespace detail {

// Traits: `Native`, `empty()` (the value meaning "no handle") and `close(h)`.
template <class Traits>
class UniqueResource {
public:
    using Native = typename Traits::Native;

    UniqueResource() = default;
    explicit UniqueResource(Native h) : h_(h) {}
    UniqueResource(UniqueResource&& other) noexcept : h_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { reset(); }

    Native get() const { return h_; }
    explicit operator bool() const { return Traits::valid(h_); }

    Native release() { return std::exchange(h_, Traits::empty()); }

    void reset(Native h = Traits::empty()) {
        if (Traits::valid(h_)) {
            Traits::close(h_);
        }
        h_ = h;
    }

    // For writers that must know the data reached the disk: the close result
    // is the last place a deferred failure can show. Returns true on success;
    // on failure the caller reads GetLastError()/WSAGetLastError().
    bool close() {
        if (!Traits::valid(h_)) {
            return true;
        }
        return Traits::close(release());
    }

private:
    Native h_ = Traits::empty();
};

struct SocketTraits {
    using Native = SOCKET;
    static Native empty() { return INVALID_SOCKET; }
    static bool valid(Native s) { return s != INVALID_SOCKET; }
    static bool close(Native s) { return ::closesocket(s) == 0; }
};

// CreateFileW reports failure as INVALID_HANDLE_VALUE, CreateEventW and most
// others as NULL; both mean "no handle" here.
struct HandleTraits {
    using Native = HANDLE;
    static Native empty() { return nullptr; }
    static bool valid(Native h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(Native h) { return ::CloseHandle(h) != 0; }
};

}  // namespace detail

using UniqueSocket = detail::UniqueResource<detail::SocketTraits>;
using UniqueHandle = detail::UniqueResource<detail::HandleTraits>;

}  // namespace calvenor::platform
