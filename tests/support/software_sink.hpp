#pragma once
// A wave output without a sound card: a thread of its own consumes queued buffers
// at a chosen pace (or holds them until reset), sets their done bits like a real
// device, records every byte handed to it and every call in order, and fails any
// step on request with a chosen code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wave_out.hpp"

namespace calvenor::test {

class SoftwareSink final : public platform::WaveOutput {
public:
    using Clock = std::chrono::steady_clock;

    // Fail the n-th call (0-based; -1: none) of a kind with a code; alloc fails by
    // returning null.
    struct Failures {
        int openCode = 0;
        int allocAt = -1;
        int prepareAt = -1;
        int prepareCode = 0;
        int writeAt = -1;
        int writeCode = 0;
    };

    // `pace`: how long one buffer takes to play; nullopt holds every buffer until reset.
    explicit SoftwareSink(std::optional<Clock::duration> pace, Failures f) : pace_(pace), fail_(f), player_([this] { play(); }) {}
    explicit SoftwareSink(std::optional<Clock::duration> pace = std::chrono::milliseconds(0)) : SoftwareSink(pace, Failures{}) {}

    ~SoftwareSink() override {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        player_.join();
        for (auto& [block, bytes] : blocks_) std::free(block);
    }

    int open(const platform::waveFormat& format) override {
        std::lock_guard lock(mu_);
        log_.push_back("open");
        format_ = format;
        return fail_.openCode;
    }

    void* allocBlock(std::size_t bytes) override {
        std::lock_guard lock(mu_);
        const int n = allocs_++;
        if (fail_.allocAt == n) {
            log_.push_back("alloc-failed");
            return nullptr;
        }
        void* block = std::calloc(1, bytes);
        blocks_[block] = bytes;
        ids_[block] = n;
        blockBytes_ = bytes;
        log_.push_back("alloc" + std::to_string(n));
        return block;
    }

    void freeBlock(void* block) override {
        std::lock_guard lock(mu_);
        log_.push_back("free" + std::to_string(ids_.at(block)));
        blocks_.erase(block);
        std::free(block);
    }

    int prepare(platform::waveHeader* h) override {
        std::lock_guard lock(mu_);
        const int n = prepares_++;
        log_.push_back("prepare" + std::to_string(ids_.at(h)));
        if (h->Data != reinterpret_cast<std::uint8_t*>(h) + platform::kWaveHeaderSize) badHeader_ = true;
        if (fail_.prepareAt == n) return fail_.prepareCode;
        return 0;
    }

    int write(platform::waveHeader* h) override {
        {
            std::lock_guard lock(mu_);
            const int n = writes_++;
            if (fail_.writeAt == n) return fail_.writeCode;
            if (!firstWrite_) firstWrite_ = Clock::now();
            if (std::find(queue_.begin(), queue_.end(), h) != queue_.end()) badHeader_ = true;  // still queued
            platform::clearWaveDone(*h);
            written_.insert(written_.end(), h->Data, h->Data + h->Length);
            queue_.push_back(h);
        }
        cv_.notify_all();
        return 0;
    }

    void reset() override {
        {
            std::lock_guard lock(mu_);
            log_.push_back("reset");
            for (auto* h : queue_) platform::setWaveDone(*h);
            queue_.clear();
        }
        cv_.notify_all();
    }

    void unprepare(platform::waveHeader* h) override {
        std::lock_guard lock(mu_);
        log_.push_back("unprepare" + std::to_string(ids_.at(h)));
    }

    void close() override {
        std::lock_guard lock(mu_);
        log_.push_back("close");
    }

    // Blocks until `pred` holds for the sink's state, or the deadline passes.
    template <class Pred>
    bool waitFor(Pred pred, Clock::duration limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(*this); });
    }

    // Reads the sink's state under its lock, e.g. from a callback while the engine runs.
    template <class F>
    auto inspect(F f) {
        std::lock_guard lock(mu_);
        return f(std::as_const(*this));
    }

    // Accessors; call them from waitFor's predicate or once the engine has returned.
    int writes() const { return writes_; }
    int queued() const { return static_cast<int>(queue_.size()); }
    std::vector<std::uint8_t> written() const { return written_; }
    std::vector<std::uint8_t> played() const { return played_; }
    std::vector<std::string> log() const { return log_; }
    platform::waveFormat format() const { return format_; }
    std::size_t blockBytes() const { return blockBytes_; }
    std::size_t liveBlocks() const { return blocks_.size(); }
    bool badHeader() const { return badHeader_; }
    std::optional<Clock::time_point> firstWrite() const { return firstWrite_; }

private:
    void play() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || (!queue_.empty() && pace_); });
            if (quit_) return;
            platform::waveHeader* h = queue_.front();
            // The buffer plays for `pace`; a reset in the meantime takes it away.
            cv_.wait_until(lock, Clock::now() + *pace_, [&] { return quit_ || queue_.empty() || queue_.front() != h; });
            if (quit_) return;
            if (queue_.empty() || queue_.front() != h) continue;
            played_.insert(played_.end(), h->Data, h->Data + h->Length);
            queue_.pop_front();
            platform::setWaveDone(*h);
            cv_.notify_all();
        }
    }

    std::optional<Clock::duration> pace_;
    Failures fail_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::deque<platform::waveHeader*> queue_;
    std::map<void*, std::size_t> blocks_;
    std::map<void*, int> ids_;
    std::vector<std::string> log_;
    std::vector<std::uint8_t> written_, played_;
    platform::waveFormat format_;
    std::size_t blockBytes_ = 0;
    int allocs_ = 0, prepares_ = 0, writes_ = 0;
    bool badHeader_ = false;
    std::optional<Clock::time_point> firstWrite_;
    std::thread player_;  // last: starts once everything above exists
};

}  // namespace calvenor::test
