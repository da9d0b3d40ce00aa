// The wave output on Linux: a PulseAudio playback stream (PipeWire serves the same
// protocol). A buffer counts as done once the server has taken all of it; the
// server's own buffer is kept to a few of the engine's blocks instead of its 2 s
// default, and a reset flushes it, so stopping goes quiet within the engine's ring
// of 240 ms.
//
// PulseAudio's main loop is run by whoever has something for it, not by a thread of
// its own. With a live source the engine writes a block every 40 ms and the server
// asks for about as much in the same time, so write() itself reads what the server
// said meanwhile, hands the block over and sends it: one wake-up per block, the
// engine's own. A loop thread would add two more (the server's request, our data),
// which is most of the receiver's CPU while playing. Only when the server cannot
// take everything yet (a source running ahead, the start of a stream) does a helper
// thread run the loop until the queue is gone, then it sleeps again.
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/posix/pulse_library.hpp"
#include "platform/wave_out.hpp"

namespace calvenor::platform {
namespace {

// The server's buffer, in microseconds. It asks for a whole block at a time (minreq),
// as often as the engine brings one, rather than half a block twice. With
// ADJUST_LATENCY the sink keeps (tlength - 2 * minreq) / 2 = 20 ms of it in the
// device, enough against underruns on real hardware; the rest is queue. Playback
// starts at two blocks, and a live source keeps the level there, which is the
// latency the tablet hears.
constexpr pa_usec_t kServerLength = 120'000;
constexpr pa_usec_t kServerRequest = 40'000;
constexpr pa_usec_t kServerStart = 80'000;

class PulseOutput final : public WaveOutput {
public:
    PulseOutput() = default;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;
    ~PulseOutput() override {
        close();
        for (auto& [block, bytes] : blocks_) ::munmap(block, bytes);
    }

    int open(const waveFormat& format) override {
        close();
        std::string why;
        lib_ = pulseLibrary(&why);
        if (lib_ == nullptr) {
            std::fprintf(stderr, "calvenor: PulseAudio's client library could not be loaded (%s); "
                                 "install the libpulse0 package\n", why.c_str());
            return PA_ERR_NOTSUPPORTED;
        }
        loop_ = lib_->pa_mainloop_new();
        if (loop_ == nullptr) return PA_ERR_INTERNAL;
        lib_->pa_mainloop_set_poll_func(loop_, &PulseOutput::pollLoop, this);
        try {
            std::lock_guard lock(mu_);
            helper_ = std::thread(&PulseOutput::serve, this);
            helperId_ = helper_.get_id();
        } catch (const std::system_error&) {
            return fault(PA_ERR_INTERNAL);
        }

        std::unique_lock lock(mu_);
        context_ = lib_->pa_context_new(lib_->pa_mainloop_get_api(loop_), "Calvenor Receiver");
        if (context_ == nullptr) return fault(lock, PA_ERR_INTERNAL);
        // No autospawn: a receiver without a sound server fails here with a code
        // instead of starting a daemon behind the user's back.
        if (lib_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fault(lock, lib_->pa_context_errno(context_));
        }
        for (;;) {
            pa_context_state_t st = lib_->pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st) || !turn(true)) return fault(lock, lib_->pa_context_errno(context_));
        }
        pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, format.Rate, static_cast<std::uint8_t>(format.Channels)};
        frameBytes_ = std::size_t{2} * format.Channels;
        if (format.Bits != 16 || !lib_->pa_sample_spec_valid(&sampleSpec)) return fault(lock, PA_ERR_NOTSUPPORTED);
        stream_ = lib_->pa_stream_new(context_, "Tablet audio", &sampleSpec, nullptr);
        if (stream_ == nullptr) return fault(lock, lib_->pa_context_errno(context_));
        lib_->pa_stream_set_state_callback(stream_, &PulseOutput::streamChanged, this);
        lib_->pa_stream_set_write_callback(stream_, &PulseOutput::onWritable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(lib_->pa_usec_to_bytes(kServerLength, &sampleSpec));
        attr.prebuf = static_cast<std::uint32_t>(lib_->pa_usec_to_bytes(kServerStart, &sampleSpec));
        attr.minreq = static_cast<std::uint32_t>(lib_->pa_usec_to_bytes(kServerRequest, &sampleSpec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // ADJUST_LATENCY makes tlength the whole latency, the sink's own buffer included.
        if (lib_->pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
            return fault(lock, lib_->pa_context_errno(context_));
        }
        for (;;) {
            pa_stream_state_t st = lib_->pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st) || !turn(true)) return fault(lock, lib_->pa_context_errno(context_));
        }
        return 0;
    }

    // Anonymous pages come zero-filled, like VirtualAlloc's.
    void* allocBlock(std::size_t bytes) override {
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
        blocks_[block] = bytes;
        return block;
    }

    void freeBlock(void* block) override {
        auto it = blocks_.find(block);
        if (it == blocks_.end()) return;
        ::munmap(it->first, it->second);
        blocks_.erase(it);
    }

    // PulseAudio copies what it is given; there is nothing to lock in memory.
    int prepare(waveHeader*) override { return 0; }

    // Queues the buffer and gives the server what it has asked for. While the helper
    // sleeps the loop is ours: first take in what the server said since the last
    // block (its requests), then send what we wrote. Anything the server cannot
    // take yet wakes the helper, which stays on it until the queue is gone.
    int write(waveHeader* h) override {
        std::unique_lock lock(mu_);
        if (stream_ == nullptr) return PA_ERR_BADSTATE;
        if (failure_ != 0) return failure_;
        const bool ours = !helperWanted_ && !helperBusy_;
        if (ours && !turn(false)) return PA_ERR_CONNECTIONTERMINATED;
        if (lib_->pa_stream_get_state(stream_) != PA_STREAM_READY) {
            int code = lib_->pa_context_errno(context_);
            return code != 0 ? code : PA_ERR_BADSTATE;
        }
        clearWaveDone(*h);
        queue_.push_back(Pending{h, 0});
        pump();  // with the helper in the loop, pulse wakes it to send this
        if (!ours) return 0;
        for (int i = 0; i < kSendTurns && sending(); ++i) {
            if (!turn(false)) return PA_ERR_CONNECTIONTERMINATED;
        }
        if (!queue_.empty() || sending()) {
            helperWanted_ = true;
            cv_.notify_all();
        }
        return 0;
    }

    void reset() override {
        if (loop_ == nullptr) return;
        std::unique_lock lock(mu_);
        release();
        parkHelper(lock);
        if (stream_ == nullptr || lib_->pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        // Wait for the flush to reach the server, so the close that follows cannot
        // race it; a dying connection cancels the operation and ends the wait too.
        pa_operation* op = lib_->pa_stream_flush(stream_, nullptr, nullptr);
        if (op == nullptr) return;
        while (lib_->pa_operation_get_state(op) == PA_OPERATION_RUNNING && turn(true)) {
        }
        lib_->pa_operation_unref(op);
    }

    void unprepare(waveHeader*) override {}

    void close() override {
        if (loop_ == nullptr) return;
        {
            std::unique_lock lock(mu_);
            queue_.clear();
            parkHelper(lock);
            quit_ = true;
            cv_.notify_all();
        }
        if (helper_.joinable()) helper_.join();
        // Only this thread is left to touch the loop.
        if (stream_ != nullptr) {
            lib_->pa_stream_set_write_callback(stream_, nullptr, nullptr);
            lib_->pa_stream_set_state_callback(stream_, nullptr, nullptr);
            lib_->pa_stream_disconnect(stream_);
            lib_->pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_ != nullptr) {
            lib_->pa_context_disconnect(context_);
            lib_->pa_context_unref(context_);
            context_ = nullptr;
        }
        lib_->pa_mainloop_free(loop_);
        loop_ = nullptr;
        quit_ = false;
        failure_ = 0;
        helperId_ = {};
    }

private:
    struct Pending {
        waveHeader* h;
        std::size_t offset;  // bytes already handed to the server
    };

    // Sending a block is one message; a block split over two requests is two.
    static constexpr int kSendTurns = 3;

    // One pass of the loop on the calling thread, which holds mu_: wait for an event
    // (or only look, when `block` is false) and dispatch it. False when the loop
    // cannot go on.
    bool turn(bool block) { return lib_->pa_mainloop_iterate(loop_, block ? 1 : 0, nullptr) >= 0; }

    // Messages to the server still waiting to be sent (or replies to be read).
    // Asked only of a live connection: on a dead one the library would replace the
    // reason it died with "bad state".
    bool sending() {
        return context_ != nullptr && PA_CONTEXT_IS_GOOD(lib_->pa_context_get_state(context_)) &&
               lib_->pa_context_is_pending(context_) > 0;
    }

    // The helper: asleep until write() leaves it something, then runs the loop until
    // the queue is handed over and sent, or it is called off.
    void serve() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return helperWanted_ || quit_; });
            if (quit_) return;
            helperBusy_ = true;
            while (helperWanted_) {
                pump();
                if (queue_.empty() && !sending()) break;
                if (!turn(true)) {  // mu_ is released while it waits (pollLoop)
                    giveUp(PA_ERR_INTERNAL);
                    break;
                }
            }
            helperWanted_ = false;
            helperBusy_ = false;
            cv_.notify_all();
        }
    }

    // Calls the helper off and waits until it is out of the loop.
    void parkHelper(std::unique_lock<std::mutex>& lock) {
        if (!helperWanted_ && !helperBusy_) return;
        helperWanted_ = false;
        lib_->pa_mainloop_wakeup(loop_);
        cv_.wait(lock, [this] { return !helperBusy_; });
    }

    // The helper waits for events without the lock, so that write() can queue more
    // meanwhile; the engine's thread never waits inside the loop while the helper
    // runs, so it keeps the lock.
    static int pollLoop(pollfd* fds, unsigned long count, int timeout, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        if (timeout == 0 || std::this_thread::get_id() != out->helperId_) return ::poll(fds, count, timeout);
        out->mu_.unlock();
        int r = ::poll(fds, count, timeout);
        out->mu_.lock();
        return r;
    }

    // Gives the server as much of the queue as it asks for, in order, with mu_ held.
    void pump() {
        // A stream that is no longer ready reports (size_t)-1 here.
        std::size_t room = lib_->pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) return;
        room -= room % frameBytes_;  // the library refuses part of a frame
        while (!queue_.empty() && room > 0) {
            Pending& p = queue_.front();
            std::size_t n = std::min<std::size_t>(room, p.h->Length - p.offset);
            if (lib_->pa_stream_write(stream_, p.h->Data + p.offset, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                giveUp(lib_->pa_context_errno(context_));
                return;
            }
            p.offset += n;
            room -= n;
            if (p.offset == p.h->Length) {
                setWaveDone(*p.h);
                queue_.pop_front();
            }
        }
    }

    // Hands every queued buffer back as done, unplayed.
    void release() {
        for (Pending& p : queue_) setWaveDone(*p.h);
        queue_.clear();
    }

    // The queue can no longer reach the server: hand it back, and let the engine's
    // next write() report why instead of waiting on buffers nobody will take.
    void giveUp(int code) {
        release();
        if (failure_ == 0) failure_ = code != 0 ? code : PA_ERR_UNKNOWN;
    }

    int fault(int code) {
        close();
        return code != 0 ? code : PA_ERR_UNKNOWN;
    }
    int fault(std::unique_lock<std::mutex>& lock, int code) {
        lock.unlock();
        return fault(code);
    }

    // A stream that fails will never take its queue: free the engine's buffers so
    // that its next write() meets the failure instead of waiting on them.
    static void streamChanged(pa_stream* stream, void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        if (!PA_STREAM_IS_GOOD(out->lib_->pa_stream_get_state(stream))) out->release();
    }
    static void onWritable(pa_stream*, std::size_t, void* self) { static_cast<PulseOutput*>(self)->pump(); }

    const PulseLibrary* lib_ = nullptr;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::mutex mu_;  // guards the loop and everything below
    std::condition_variable cv_;
    std::thread helper_;
    std::thread::id helperId_;
    bool helperWanted_ = false;  // write() left the helper a queue to hand over
    bool helperBusy_ = false;    // the helper is in the loop
    bool quit_ = false;
    int failure_ = 0;             // why the queue was given up, for the next write()
    std::size_t frameBytes_ = 4;
    std::deque<Pending> queue_;
    std::unordered_map<void*, std::size_t> blocks_;
};

}  // namespace

std::unique_ptr<WaveOutput> makeWaveOutput() { return std::make_unique<PulseOutput>(); }

}  // namespace calvenor::platform
