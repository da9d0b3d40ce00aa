#pragma once
// Owning pointers for OpenSSL objects, so that no adapter needs a cleanup ladder of
// *_free calls on its error paths. Shared by both targets: OpenSSL is the TLS and
// crypto provider on Linux and on Windows alike.
namespace calvenor::platform {

// unique_ptr deleter for C libraries' free functions (OpenSSL's *_free).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

}  // namespace calvenor::platform
