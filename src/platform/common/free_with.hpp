#pragma once
// unique_ptr deleter for a C library's free function (OpenSSL's *_free,
// freeaddrinfo), so adapters hold C objects without a cleanup ladder.
namespace calvenor::platform {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

}  // namespace calvenor::platform
