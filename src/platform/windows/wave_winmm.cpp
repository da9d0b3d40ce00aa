// The wave output on Windows: winmm's waveOut, called as it is. The engine's header
// and format records have the exact layout of WAVEHDR and WAVEFORMATEX (checked
// below), so they are handed over as they are and the done bit the engine polls is
// the one winmm sets. Blocks come from VirtualAlloc: zero-filled, page-aligned and
// outside the heap.
#include <windows.h>
#include <mmsystem.h>

#include <cstddef>

#include "platform/wave_out.hpp"

namespace calvenor::platform {
namespace {

static_assert(sizeof(waveHeader) == sizeof(WAVEHDR));
static_assert(offsetof(waveHeader, Data) == offsetof(WAVEHDR, lpData));
static_assert(offsetof(waveHeader, Length) == offsetof(WAVEHDR, dwBufferLength));
static_assert(offsetof(waveHeader, Recorded) == offsetof(WAVEHDR, dwBytesRecorded));
static_assert(offsetof(waveHeader, User) == offsetof(WAVEHDR, dwUser));
static_assert(offsetof(waveHeader, Flags) == offsetof(WAVEHDR, dwFlags));
static_assert(offsetof(waveHeader, Loops) == offsetof(WAVEHDR, dwLoops));
static_assert(offsetof(waveHeader, Next) == offsetof(WAVEHDR, lpNext));
static_assert(offsetof(waveHeader, Reserved) == offsetof(WAVEHDR, reserved));
static_assert(kWaveDone == WHDR_DONE);
static_assert(kWaveHeaderSize == sizeof(WAVEHDR));
// WAVEFORMATEX is packed to 18 bytes; ours is padded after Extra, which winmm never
// reads for PCM (Extra, cbSize, is 0).
static_assert(offsetof(waveFormat, Format) == offsetof(WAVEFORMATEX, wFormatTag));
static_assert(offsetof(waveFormat, Channels) == offsetof(WAVEFORMATEX, nChannels));
static_assert(offsetof(waveFormat, Rate) == offsetof(WAVEFORMATEX, nSamplesPerSec));
static_assert(offsetof(waveFormat, Avg) == offsetof(WAVEFORMATEX, nAvgBytesPerSec));
static_assert(offsetof(waveFormat, Align) == offsetof(WAVEFORMATEX, nBlockAlign));
static_assert(offsetof(waveFormat, Bits) == offsetof(WAVEFORMATEX, wBitsPerSample));
static_assert(offsetof(waveFormat, Extra) == offsetof(WAVEFORMATEX, cbSize));

WAVEHDR* native(waveHeader* h) { return reinterpret_cast<WAVEHDR*>(h); }

class WinmmOutput final : public WaveOutput {
public:
    WinmmOutput() = default;
    WinmmOutput(const WinmmOutput&) = delete;
    WinmmOutput& operator=(const WinmmOutput&) = delete;
    ~WinmmOutput() override { close(); }

    int open(const waveFormat& format) override {
        close();
        // No callback: the engine polls each header's done bit.
        MMRESULT r = waveOutOpen(&handle_, WAVE_MAPPER, reinterpret_cast<const WAVEFORMATEX*>(&format), 0, 0,
                                 CALLBACK_NULL);
        if (r != MMSYSERR_NOERROR) handle_ = nullptr;
        return static_cast<int>(r);
    }

    void* allocBlock(std::size_t bytes) override {
        return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }

    void freeBlock(void* block) override { VirtualFree(block, 0, MEM_RELEASE); }

    int prepare(waveHeader* h) override {
        return static_cast<int>(waveOutPrepareHeader(handle_, native(h), sizeof(WAVEHDR)));
    }

    int write(waveHeader* h) override {
        return static_cast<int>(waveOutWrite(handle_, native(h), sizeof(WAVEHDR)));
    }

    void reset() override {
        if (handle_ != nullptr) waveOutReset(handle_);
    }

    void unprepare(waveHeader* h) override {
        if (handle_ != nullptr) waveOutUnprepareHeader(handle_, native(h), sizeof(WAVEHDR));
    }

    void close() override {
        if (handle_ != nullptr) waveOutClose(handle_);
        handle_ = nullptr;
    }

private:
    HWAVEOUT handle_ = nullptr;
};

}  // namespace

std::unique_ptr<WaveOutput> makeWaveOutput() { return std::make_unique<WinmmOutput>(); }

}  // namespace calvenor::platform
