/*
 * Loads libpulse at run time and fills a PulseLibrary table of function pointers by symbol name.
 * openPulseLibrary resolves each entry named in CALVENOR_PULSE_FUNCTIONS and closes the handle if
 * any is absent, while pulseLibrary keeps the outcome of a single attempt in function-local
 * statics.
 */
#include "platform/posix/pulse_library.hpp"

#include <dlfcn.h>

#include <type_traits>

namespace calvenor::platform {

std::unique_ptr<PulseLibrary> openPulseLibrary(const char* soname, std::string* why) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        // When dlerror gives no text, the soname itself is reported.
        if (why != nullptr) *why = error != nullptr ? error : soname;
        return nullptr;
    }
    auto library = std::make_unique<PulseLibrary>();
    const char* missing = nullptr;
    auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        // Only the first unresolved name is kept, though every entry is still looked up.
        if (function == nullptr && missing == nullptr) missing = name;
    };
#define CALVENOR_PULSE_RESOLVE(name) resolve(library->name, #name);
    CALVENOR_PULSE_FUNCTIONS(CALVENOR_PULSE_RESOLVE)
#undef CALVENOR_PULSE_RESOLVE
    if (missing != nullptr) {
        if (why != nullptr) *why = std::string(soname) + " has no " + missing;
        ::dlclose(handle);
        return nullptr;
    }
    // The handle stays open for the life of the process: the table points into it.
    return library;
}

const PulseLibrary* pulseLibrary(std::string* why) {
    // One attempt per process: a missing library stays missing.
    static std::string failure;
    // C++ runs this initialisation once, even with concurrent callers; `failure` keeps the reason
    // for later calls.
    static const std::unique_ptr<PulseLibrary> system = openPulseLibrary("libpulse.so.0", &failure);
    if (system == nullptr && why != nullptr) *why = failure;
    return system.get();
}

}  // namespace calvenor::platform
