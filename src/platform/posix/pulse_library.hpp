#pragma once
// PulseAudio's client library, opened on the first playback rather than linked. Linked,
// libpulse and the two dozen libraries it pulls in (X11, D-Bus, libsndfile and its
// codecs, systemd) are mapped and relocated at every start, about 2.5 MiB of a
// receiver that may sit idle for days; opened on demand they cost nothing until the
// tablet first plays.
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

namespace calvenor::platform {

// The functions the wave output calls, under their own names.
struct PulseLibrary {
#define CALVENOR_PULSE_FUNCTIONS(X)                                                         \
    X(pa_mainloop_new) X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_iterate)    \
    X(pa_mainloop_wakeup) X(pa_mainloop_set_poll_func) X(pa_context_new)                    \
    X(pa_context_connect) X(pa_context_disconnect) X(pa_context_unref) X(pa_context_errno)  \
    X(pa_context_get_state) X(pa_context_is_pending)                                         \
    X(pa_stream_new) X(pa_stream_connect_playback) X(pa_stream_disconnect)                  \
    X(pa_stream_unref) X(pa_stream_get_state) X(pa_stream_set_state_callback)               \
    X(pa_stream_set_write_callback) X(pa_stream_writable_size) X(pa_stream_write)           \
    X(pa_stream_flush) X(pa_operation_get_state) X(pa_operation_unref)                      \
    X(pa_sample_spec_valid) X(pa_usec_to_bytes)
#define CALVENOR_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    CALVENOR_PULSE_FUNCTIONS(CALVENOR_PULSE_POINTER)
#undef CALVENOR_PULSE_POINTER
};

// The library behind `soname`, opened and kept open; nullptr when it or one of its
// functions is missing, with the reason in `*why`.
std::unique_ptr<PulseLibrary> openPulseLibrary(const char* soname, std::string* why);

// The system's libpulse (libpulse.so.0), opened on the first call and shared after.
const PulseLibrary* pulseLibrary(std::string* why);

}  // namespace calvenor::platform
