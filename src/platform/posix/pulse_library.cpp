#include "platform/posix/pulse_library.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace calvenor::platform {

const PulseLibrary* openPulseLibrary(const char* soname, std::string* why) {
    // One attempt per name for the life of the process: a missing library stays
    // missing, and the handle is never closed because streams may outlive a caller.
    struct Loaded {
        std::unique_ptr<PulseLibrary> library;
        std::string why;
    };
    static std::mutex mu;
    static std::map<std::string, Loaded> loaded;
    std::lock_guard lock(mu);
    auto [it, fresh] = loaded.try_emplace(soname);
    Loaded& entry = it->second;
    if (fresh) {
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            entry.why = error != nullptr ? error : soname;
        } else {
            auto library = std::make_unique<PulseLibrary>();
            bool complete = true;
#define CALVENOR_PULSE_RESOLVE(name)                                                             \
    if (complete) {                                                                              \
        library->name = reinterpret_cast<decltype(library->name)>(::dlsym(handle, #name));      \
        if (library->name == nullptr) {                                                          \
            entry.why = std::string(soname) + " has no " #name;                                  \
            complete = false;                                                                    \
        }                                                                                        \
    }
            CALVENOR_PULSE_FUNCTIONS(CALVENOR_PULSE_RESOLVE)
#undef CALVENOR_PULSE_RESOLVE
            if (complete) {
                entry.library = std::move(library);
            } else {
                ::dlclose(handle);
            }
        }
    }
    if (entry.library == nullptr && why != nullptr) *why = entry.why;
    return entry.library.get();
}

const PulseLibrary* pulseLibrary(std::string* why) { return openPulseLibrary("libpulse.so.0", why); }

}  // namespace calvenor::platform
