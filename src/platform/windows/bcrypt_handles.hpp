#pragma once
// Move-only owners for CNG handles, so no adapter calls a raw close function.
// Kept apart from handles.hpp so that only files using CNG pull in bcrypt.h.
#include <windows.h>
#include <bcrypt.h>

#include <utility>

namespace calvenor::platform::windows {

template <class Handle, void (*Close)(Handle)>
class UniqueBcrypt {
public:
    UniqueBcrypt() = default;
    explicit UniqueBcrypt(Handle h) : h_(h) {}
    UniqueBcrypt(UniqueBcrypt&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    UniqueBcrypt& operator=(UniqueBcrypt&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    UniqueBcrypt(const UniqueBcrypt&) = delete;
    UniqueBcrypt& operator=(const UniqueBcrypt&) = delete;
    ~UniqueBcrypt() { reset(); }

    Handle get() const { return h_; }
    // For the out-parameter of BCryptOpenAlgorithmProvider and friends.
    Handle* put() {
        reset();
        return &h_;
    }
    explicit operator bool() const { return h_ != nullptr; }

    void reset() {
        if (h_ != nullptr) Close(std::exchange(h_, nullptr));
    }

private:
    Handle h_ = nullptr;
};

namespace detail {
inline void closeAlgorithm(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }
inline void destroyKey(BCRYPT_KEY_HANDLE h) { BCryptDestroyKey(h); }
}  // namespace detail

using UniqueAlgorithm = UniqueBcrypt<BCRYPT_ALG_HANDLE, detail::closeAlgorithm>;
using UniqueKey = UniqueBcrypt<BCRYPT_KEY_HANDLE, detail::destroyKey>;

}  // namespace calvenor::platform::windows
