// The wave output on Linux: a PulseAudio playback stream (PipeWire serves the same
// protocol). PulseAudio's threaded main loop is the device thread: whenever the
// server asks for data it takes the queued buffers in order, and a buffer counts as
// done once the server has taken all of it. The server's own buffer is kept to a
// few of the engine's blocks instead of its 2 s default, and a reset flushes it,
// so stopping goes quiet within the engine's ring of 240 ms.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_map>

#include "platform/posix/pulse_library.hpp"
#include "platform/wave_out.hpp"

namespace calvenor::platform {
namespace {

// The server's buffer, in microseconds. It asks for a whole block at a time (minreq),
// so its thread and ours each wake about once per block rather than twice. With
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
        loop_ = lib_->pa_threaded_mainloop_new();
        if (loop_ == nullptr) return PA_ERR_INTERNAL;
        api_ = lib_->pa_threaded_mainloop_get_api(loop_);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) return fault(PA_ERR_INTERNAL);
        wakeEvent_ = api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, &PulseOutput::onWake, this);
        if (wakeEvent_ == nullptr) return fault(PA_ERR_INTERNAL);
        context_ = lib_->pa_context_new(api_, "Calvenor Receiver");
        if (context_ == nullptr) return fault(PA_ERR_INTERNAL);
        lib_->pa_context_set_state_callback(context_, &PulseOutput::contextChanged, this);
        // No autospawn: a receiver without a sound server fails here with a code
        // instead of starting a daemon behind the user's back.
        if (lib_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fault(lib_->pa_context_errno(context_));
        }
        if (lib_->pa_threaded_mainloop_start(loop_) < 0) return fault(PA_ERR_INTERNAL);

        Lock lock(lib_, loop_);
        for (;;) {
            pa_context_state_t st = lib_->pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return fault(lock, lib_->pa_context_errno(context_));
            lib_->pa_threaded_mainloop_wait(loop_);
        }
        pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, format.Rate, static_cast<std::uint8_t>(format.Channels)};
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
            if (!PA_STREAM_IS_GOOD(st)) return fault(lock, lib_->pa_context_errno(context_));
            lib_->pa_threaded_mainloop_wait(loop_);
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

    // Queues the buffer for the main loop's thread, which hands it over whenever the
    // server asks for data. Only when the server is already waiting is that thread
    // woken, and then through an event of our own after the lock is released: writing
    // to the stream from here would wake it while we hold the lock, costing it a
    // second sleep on the lock and us a system call to release it, 25 times a second.
    int write(waveHeader* h) override {
        if (loop_ == nullptr || stream_ == nullptr) return PA_ERR_BADSTATE;
        bool serverWaiting = false;
        {
            Lock lock(lib_, loop_);
            if (lib_->pa_stream_get_state(stream_) != PA_STREAM_READY) {
                int code = lib_->pa_context_errno(context_);
                return code != 0 ? code : PA_ERR_BADSTATE;
            }
            clearWaveDone(*h);
            queue_.push_back(Pending{h, 0});
            std::size_t room = lib_->pa_stream_writable_size(stream_);
            serverWaiting = room > 0 && room != static_cast<std::size_t>(-1);
        }
        if (serverWaiting) ::eventfd_write(wakeFd_, 1);
        return 0;
    }

    void reset() override {
        if (loop_ == nullptr) return;
        Lock lock(lib_, loop_);
        for (Pending& p : queue_) setWaveDone(*p.h);
        queue_.clear();
        if (stream_ == nullptr || lib_->pa_stream_get_state(stream_) != PA_STREAM_READY) return;
        // Wait for the flush to reach the server, so the close that follows cannot
        // race it; a dying connection cancels the operation and ends the wait too.
        pa_operation* op = lib_->pa_stream_flush(stream_, &PulseOutput::onDone, this);
        if (op == nullptr) return;
        while (lib_->pa_operation_get_state(op) == PA_OPERATION_RUNNING) lib_->pa_threaded_mainloop_wait(loop_);
        lib_->pa_operation_unref(op);
    }

    void unprepare(waveHeader*) override {}

    void close() override {
        if (loop_ == nullptr) return;
        {
            Lock lock(lib_, loop_);
            queue_.clear();
            if (stream_ != nullptr) {
                lib_->pa_stream_set_write_callback(stream_, nullptr, nullptr);
                lib_->pa_stream_set_state_callback(stream_, nullptr, nullptr);
                lib_->pa_stream_disconnect(stream_);
                lib_->pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (context_ != nullptr) {
                lib_->pa_context_set_state_callback(context_, nullptr, nullptr);
                lib_->pa_context_disconnect(context_);
                lib_->pa_context_unref(context_);
                context_ = nullptr;
            }
            if (wakeEvent_ != nullptr) {
                api_->io_free(wakeEvent_);
                wakeEvent_ = nullptr;
            }
        }
        lib_->pa_threaded_mainloop_stop(loop_);
        lib_->pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        api_ = nullptr;
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
            wakeFd_ = -1;
        }
    }

private:
    struct Pending {
        waveHeader* h;
        std::size_t offset;  // bytes already handed to the server
    };

    // The main loop's lock, held by every call from the engine's thread.
    class Lock {
    public:
        Lock(const PulseLibrary* lib, pa_threaded_mainloop* loop) : lib_(lib), loop_(loop) {
            lib_->pa_threaded_mainloop_lock(loop_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (loop_ != nullptr) lib_->pa_threaded_mainloop_unlock(loop_);
        }
        void release() {
            lib_->pa_threaded_mainloop_unlock(loop_);
            loop_ = nullptr;
        }

    private:
        const PulseLibrary* lib_;
        pa_threaded_mainloop* loop_;
    };

    // Gives the server as much of the queue as it asks for, in order. Runs on the
    // main loop's own thread, with its lock held.
    void pump() {
        // A stream that is no longer ready reports (size_t)-1 here.
        std::size_t room = lib_->pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) return;
        while (!queue_.empty() && room > 0) {
            Pending& p = queue_.front();
            std::size_t n = std::min<std::size_t>(room, p.h->Length - p.offset);
            if (lib_->pa_stream_write(stream_, p.h->Data + p.offset, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            p.offset += n;
            room -= n;
            if (p.offset == p.h->Length) {
                setWaveDone(*p.h);
                queue_.pop_front();
            }
        }
    }

    int fault(int code) {
        close();
        return code != 0 ? code : PA_ERR_UNKNOWN;
    }
    int fault(Lock& lock, int code) {
        lock.release();
        return fault(code);
    }

    // State changes and finished operations wake whoever waits in open() or reset().
    static void wake(void* self) {
        auto* out = static_cast<PulseOutput*>(self);
        out->lib_->pa_threaded_mainloop_signal(out->loop_, 0);
    }
    static void contextChanged(pa_context*, void* self) { wake(self); }
    static void streamChanged(pa_stream*, void* self) { wake(self); }
    static void onDone(pa_stream*, int, void* self) { wake(self); }
    static void onWritable(pa_stream*, std::size_t, void* self) { static_cast<PulseOutput*>(self)->pump(); }
    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
        eventfd_t count;
        ::eventfd_read(fd, &count);
        static_cast<PulseOutput*>(self)->pump();
    }

    const PulseLibrary* lib_ = nullptr;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    int wakeFd_ = -1;  // the engine's "the server may take this now"
    pa_io_event* wakeEvent_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::deque<Pending> queue_;
    std::unordered_map<void*, std::size_t> blocks_;
};

}  // namespace

std::unique_ptr<WaveOutput> makeWaveOutput() { return std::make_unique<PulseOutput>(); }

}  // namespace calvenor::platform
