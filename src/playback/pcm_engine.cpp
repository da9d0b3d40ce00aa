// The PCM engine: a ring of six 40 ms blocks cycled through the wave output. The
// wait for a free block comes before the read, so at most 240 ms are ever queued and
// the stream is read only as fast as the device plays it.
#include "playback/pcm_engine.hpp"

#include <chrono>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "playback/pcm_gain.hpp"

namespace calvenor {
namespace {

using platform::waveHeader;

constexpr std::size_t kRing = 6;
// The device is never asked for notifications; the done bit is polled this often.
constexpr auto kPoll = std::chrono::milliseconds(3);

Error audioError(std::string sentence) { return Error{Code::Audio, std::move(sentence)}; }

// The open device and the blocks prepared on it. Whatever way the engine leaves,
// the device is reset first (cutting off what is still queued), then every prepared
// block is unprepared and freed in creation order, then the device is closed.
class OpenDevice {
public:
    explicit OpenDevice(platform::WaveOutput& out) : out_(out) { ptrs_.reserve(kRing); }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    ~OpenDevice() {
        out_.reset();
        for (waveHeader* h : ptrs_) {
            out_.unprepare(h);
            out_.freeBlock(h);
        }
        out_.close();
    }

    // One block: the header at offset 0, `size` sample bytes right after it.
    std::optional<Error> addBlock(std::size_t size) {
        void* block = out_.allocBlock(platform::kWaveHeaderSize + size);
        if (block == nullptr) return audioError("Audio buffer allocation failed");
        // The page allocator hands out zeroed memory: every other header field stays 0.
        auto* h = new (block) waveHeader;
        h->Data = static_cast<std::uint8_t*>(block) + platform::kWaveHeaderSize;
        h->Length = static_cast<std::uint32_t>(size);
        if (int r = out_.prepare(h); r != 0) {
            out_.freeBlock(block);  // not in the ring yet, so the clean-up would miss it
            return audioError("Audio prepare: " + std::to_string(r));
        }
        ptrs_.push_back(h);
        return std::nullopt;
    }

    waveHeader& block(std::uint64_t idx) { return *ptrs_[idx % kRing]; }

private:
    platform::WaveOutput& out_;
    std::vector<waveHeader*> ptrs_;
};

// Fills `buf` completely, or says why it could not.
std::optional<Error> readFull(ByteSource& rd, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = rd.read(buf.subspan(got));
        if (!n) return n.error();
        if (*n == 0) {
            if (got == 0) return Error{Code::EndOfStream, "Audio stream ended"};
            return Error{Code::UnexpectedEnd, "Audio stream ended inside a buffer"};
        }
        got += *n;
    }
    return std::nullopt;
}

// True once the block is free again, false when `ctx` was cancelled first.
bool waitDone(CancelToken& ctx, waveHeader& h) {
    while (!platform::waveDone(h)) {
        if (ctx.waitUntil(std::chrono::steady_clock::now() + kPoll)) return false;
    }
    return true;
}

}  // namespace

Error audioPCM(CancelToken& ctx, ByteSource& rd, int rate, const GainFn& gain, const BeforeFn& before,
               const StartedFn& started, platform::WaveOutput& out) {
    // Every wave call is made from this thread, which is the playback task's own
    // operating-system thread for its whole life: there is nothing to pin.
    platform::waveFormat format;
    format.Rate = static_cast<std::uint32_t>(rate);
    format.Avg = format.Rate * 4;
    if (int r = out.open(format); r != 0) return audioError("Audio output unavailable: " + std::to_string(r));
    OpenDevice device(out);

    const std::size_t size = static_cast<std::size_t>(rate) * 4 / 25;  // 40 ms of stereo 16-bit
    for (std::size_t i = 0; i < kRing; ++i) {
        if (auto err = device.addBlock(size)) return *err;
    }
    std::vector<std::uint8_t> buf(size);

    for (std::uint64_t idx = 0;; ++idx) {
        if (ctx.cancelled()) return cancelledError();
        waveHeader& h = device.block(idx);
        // The first six blocks have never been queued; later ones wait for the device.
        if (idx >= kRing && !waitDone(ctx, h)) return cancelledError();
        if (auto err = readFull(rd, buf)) return *err;
        if (idx == 0 && !before()) return cancelledError();
        if (ctx.cancelled()) return cancelledError();
        applyGain(buf.data(), h.Data, size, gain());
        if (int r = out.write(&h); r != 0) return audioError("Audio write: " + std::to_string(r));
        if (idx == 0) started();
    }
}

}  // namespace calvenor
