#pragma once
// The audio output seam: the few operations the PCM engine needs, shaped like the
// Windows waveform output so that the Windows adapter is a thin pass-through and the
// other adapters (PulseAudio, the software sink of the tests) mimic its behaviour.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace calvenor::platform {

// PCM format record, laid out like the platform's PCM wave format.
struct waveFormat {
    std::uint16_t Format = 1;  // PCM
    std::uint16_t Channels = 2;
    std::uint32_t Rate = 0;
    std::uint32_t Avg = 0;     // bytes per second
    std::uint16_t Align = 4;   // bytes per frame
    std::uint16_t Bits = 16;
    std::uint16_t Extra = 0;
};

// Buffer header, laid out like the 64-bit Windows wave header (48 bytes). The device
// sets bit 0 of Flags (kWaveDone) when it has finished with the buffer; the engine
// polls it.
struct waveHeader {
    std::uint8_t* Data = nullptr;
    std::uint32_t Length = 0;
    std::uint32_t Recorded = 0;
    void* User = nullptr;
    std::uint32_t Flags = 0;
    std::uint32_t Loops = 0;
    void* Next = nullptr;
    void* Reserved = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(waveHeader) == 48, "waveHeader must match the 64-bit wave header");

inline constexpr std::uint32_t kWaveDone = 1;
inline constexpr std::size_t kWaveHeaderSize = 48;

// The done bit is written by the device's own thread while the engine reads it.
inline bool waveDone(waveHeader& h) {
    return (std::atomic_ref<std::uint32_t>(h.Flags).load(std::memory_order_acquire) & kWaveDone) != 0;
}
inline void setWaveDone(waveHeader& h) {
    std::atomic_ref<std::uint32_t>(h.Flags).fetch_or(kWaveDone, std::memory_order_release);
}
// Queuing a buffer takes it back from the device, as waveOutWrite does.
inline void clearWaveDone(waveHeader& h) {
    std::atomic_ref<std::uint32_t>(h.Flags).fetch_and(~kWaveDone, std::memory_order_relaxed);
}

// One output device for one playback attempt. Results are 0 on success or a
// device error code, as the Windows functions report them.
class WaveOutput {
public:
    virtual ~WaveOutput() = default;
    // Opens the default output for `format` (no callbacks: the engine polls).
    virtual int open(const waveFormat& format) = 0;
    // A zero-filled block from the page allocator, or nullptr; released with freeBlock.
    virtual void* allocBlock(std::size_t bytes) = 0;
    virtual void freeBlock(void* block) = 0;
    virtual int prepare(waveHeader* h) = 0;
    // Queues the buffer; the device plays queued buffers in order and sets the
    // done bit on each when it has finished with it.
    virtual int write(waveHeader* h) = 0;
    // Stops output at once and marks every queued buffer done.
    virtual void reset() = 0;
    virtual void unprepare(waveHeader* h) = 0;
    virtual void close() = 0;
};

// The default output of this OS: winmm's waveOut on Windows, PulseAudio on Linux.
std::unique_ptr<WaveOutput> makeWaveOutput();

}  // namespace calvenor::platform
