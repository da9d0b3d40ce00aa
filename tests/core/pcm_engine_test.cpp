// The PCM engine against the software sink: sample conversion, the ring, the gate and
// notice callbacks, cancellation, and the device clean-up on every way out.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "playback/pcm_engine.hpp"
#include "playback/gain_kernel.hpp"
#include "playback/pcm_gain.hpp"
#include "support/software_sink.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using test::SoftwareSink;

// At 48000 Hz a frame of two 16-bit channels is 4 bytes, so 7680 bytes is 1920 frames, or 40 ms;
// the 44100 case's 7056 bytes is also 40 ms.
constexpr std::size_t kBlock48 = 7680;

// Serves `total` bytes (or endlessly) made by `byteAt`, at most `chunk` per read, then
// ends, or fails with `error` when one is set.
class PatternSource final : public ByteSource {
public:
    // total is the number of bytes the source holds, with nullopt meaning it never ends; chunk
    // caps each read, and error replaces the clean end once all bytes are served.
    PatternSource(std::function<std::uint8_t(std::size_t)> byteAt, std::optional<std::size_t> total,
                  std::size_t chunk = 1000, std::optional<Error> error = std::nullopt)
        : byteAt_(std::move(byteAt)), total_(total), chunk_(chunk), error_(std::move(error)) {}

    // With total 7000 and chunk 1000, seven reads of 1000 bytes come first, then a read of 0, or
    // the stored error when there is one.
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min(buf.size(), chunk_);
        // pos_ only grows by n, which never exceeds what is left, so this subtraction cannot
        // underflow.
        if (total_) n = std::min(n, *total_ - pos_);
        if (n == 0) {
            if (error_) return std::unexpected(*error_);
            return std::size_t{0};
        }
        for (std::size_t i = 0; i < n; ++i) buf[i] = byteAt_(pos_ + i);
        pos_ += n;
        return n;
    }
    // Tests read this to see how far the engine had read at a given moment.
    std::size_t consumed() const { return pos_; }

private:
    std::function<std::uint8_t(std::size_t)> byteAt_;
    std::optional<std::size_t> total_;
    std::size_t chunk_;
    std::optional<Error> error_;
    std::size_t pos_ = 0;
};

// i*7 alone repeats every 256 bytes, and the i/251 term makes byte i differ from byte i+256, so a
// block landing at the wrong offset shows up; for example, counting(0) is 0 and counting(256) is
// 1.
std::uint8_t counting(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

// Big-endian bytes of `samples`, repeated to fill `bytes`.
std::function<std::uint8_t(std::size_t)> repeating(std::vector<std::int16_t> samples) {
    // Byte i belongs to sample i/2, taken cyclically; the even byte is the high half, so the
    // samples {0x1234} give 12 34 12 34 and so on.
    return [samples](std::size_t i) {
        auto w = static_cast<std::uint16_t>(samples[(i / 2) % samples.size()]);
        return static_cast<std::uint8_t>(i % 2 == 0 ? w >> 8 : w & 0xff);
    };
}

// Reads the device side, which the engine writes as little-endian.
std::int16_t littleEndianAt(const std::vector<std::uint8_t>& b, std::size_t sample) {
    return static_cast<std::int16_t>(b[2 * sample] | (b[2 * sample + 1] << 8));
}

// err starts as a placeholder that play always overwrites with audioPCM's result.
struct Outcome {
    Error err{Code::Io, ""};
    int beforeCalls = 0;
    int startedCalls = 0;
    std::chrono::steady_clock::duration took{};
};

struct Callbacks {
    // 100 is full volume, so by default the samples are only byte-swapped.
    GainFn gain = [] { return std::int64_t{100}; };
    // By default the before hook lets playback go ahead.
    std::function<bool(int writesSoFar)> before = [](int) { return true; };
};

// When no token is passed, a private one is used, so such a run ends only through the source, the
// hook or the device.
Outcome play(SoftwareSink& sink, ByteSource& src, int rate = 48000, Callbacks cb = {}, CancelToken* token = nullptr) {
    auto own = CancelToken::make();
    CancelToken& ctx = token ? *token : *own;
    Outcome run;
    auto start = std::chrono::steady_clock::now();
    run.err = audioPCM(
        ctx, src, rate, cb.gain,
        [&] {
            ++run.beforeCalls;
            // The hook gets the sink's write count at that moment, so tests can tell whether
            // anything reached the device before it ran.
            return cb.before(sink.inspect([](const SoftwareSink& s) { return s.writes(); }));
        },
        [&] { ++run.startedCalls; }, sink);
    run.took = std::chrono::steady_clock::now() - start;
    return run;
}

// The expected teardown order is a reset, then an unprepare and a free for each block in ascending
// order, then close.
std::vector<std::string> cleanUp(int prepared) {
    std::vector<std::string> log{"reset"};
    for (int i = 0; i < prepared; ++i) {
        log.push_back("unprepare" + std::to_string(i));
        log.push_back("free" + std::to_string(i));
    }
    log.push_back("close");
    return log;
}

// The expected setup order is open, then an alloc and a prepare for each block.
std::vector<std::string> setUp(int blocks) {
    std::vector<std::string> log{"open"};
    for (int i = 0; i < blocks; ++i) {
        log.push_back("alloc" + std::to_string(i));
        log.push_back("prepare" + std::to_string(i));
    }
    return log;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every possible big-endian sample at every gain from 0 to 100 is checked against (s*g)/100, which
// in C++ truncates toward zero; for example, -3 at gain 50 gives -150/100 = -1.
TEST(PcmGain, MatchesThe64BitFormulaForEverySampleAndGain) {
    std::vector<std::uint8_t> in(65536 * 2), out(in.size());
    for (std::size_t i = 0; i < 65536; ++i) {
        in[2 * i] = static_cast<std::uint8_t>(i >> 8);
        in[2 * i + 1] = static_cast<std::uint8_t>(i);
    }
    for (std::int64_t g = 0; g <= 100; ++g) {
        applyGain(in.data(), out.data(), in.size(), g);
        for (std::size_t i = 0; i < 65536; ++i) {
            // i is read back as a signed 16-bit value, so i = 65535 is the sample -1.
            std::int64_t s = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
            auto want = static_cast<std::int16_t>(static_cast<std::uint16_t>((s * g) / 100));
            ASSERT_EQ(littleEndianAt(out, i), want) << "sample " << s << " gain " << g;
        }
    }
}

// Each instruction-set variant on its own, since applyGain runs only the widest one
// this CPU has; odd lengths and an odd start reach the loops' scalar and narrow tails.
TEST(PcmGain, EveryVariantTheCpuOffersIsExact) {
    // Two spare bytes let every sample start one byte in, at a misaligned address.
    std::vector<std::uint8_t> in(65536 * 2 + 2), out(in.size());
    for (std::size_t i = 0; i < 65536; ++i) {
        in[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        in[2 * i + 2] = static_cast<std::uint8_t>(i);
    }
    for (const gain::Variant& v : gain::variants()) {
        for (std::uint16_t g = 1; g <= 100; ++g) {
            for (std::size_t n : {std::size_t{65536}, std::size_t{1}, std::size_t{7}, std::size_t{37}}) {
                // Samples from the odd byte offset 1, written to offset 1 of `out`.
                v.run(in.data() + 1, out.data() + 1, n, g, gain::multiplierFor(g));
                for (std::size_t i = 0; i < n; ++i) {
                    std::int64_t s = static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
                    auto want = static_cast<std::uint16_t>((s * g) / 100);
                    // Reads the output at the same odd offset as little-endian.
                    auto got = static_cast<std::uint16_t>(out[2 * i + 1] | out[2 * i + 2] << 8);
                    ASSERT_EQ(got, want) << v.name << " sample " << s << " gain " << g << " length " << n;
                }
            }
        }
    }
}

TEST(PcmGain, ClampsGainsOutsideZeroToHundred) {
    // The samples are 0x8000 (-32768), 0x7fff (32767), 0xfffd (-3) and 0x1234.
    const std::vector<std::uint8_t> in{0x80, 0x00, 0x7f, 0xff, 0xff, 0xfd, 0x12, 0x34};
    std::vector<std::uint8_t> out(in.size()), full(in.size());
    applyGain(in.data(), full.data(), in.size(), 100);
    // Any gain above 100 must give exactly the full-volume output, even 2^40.
    for (std::int64_t g : std::vector<std::int64_t>{101, 150, 1000, std::int64_t{1} << 40}) {
        applyGain(in.data(), out.data(), in.size(), g);
        EXPECT_EQ(out, full) << g;
    }
    // Any negative gain must silence every byte.
    for (std::int64_t g : std::vector<std::int64_t>{-1, -100, -(std::int64_t{1} << 40)}) {
        applyGain(in.data(), out.data(), in.size(), g);
        EXPECT_EQ(out, std::vector<std::uint8_t>(in.size(), 0)) << g;
    }
}

// What the device receives from one buffer of repeated samples at a given gain.
struct GainCase {
    const char* name;
    std::int64_t gain;
    std::vector<std::int16_t> in, want;
};

class EngineGain : public ::testing::TestWithParam<GainCase> {};

// One full block followed by the end of the source gives EndOfStream, and exactly that one block
// reaches the device; the expected samples are compared cyclically.
TEST_P(EngineGain, DeviceGetsScaledLittleEndianSamples) {
    const GainCase& c = GetParam();
    SoftwareSink sink;
    PatternSource src(repeating(c.in), kBlock48);
    Outcome run = play(sink, src, 48000, {.gain = [&] { return c.gain; }});
    EXPECT_EQ(run.err.code, Code::EndOfStream) << run.err.sentence;
    auto got = sink.written();
    ASSERT_EQ(got.size(), kBlock48);
    for (std::size_t i = 0; i < kBlock48 / 2; ++i) {
        ASSERT_EQ(littleEndianAt(got, i), c.want[i % c.want.size()]) << "sample " << i;
    }
}

// At gain 50, -3 becomes -150/100 = -1 and 32767 becomes 16383, both truncated toward zero, while
// 1 and -1 both become 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineGain,
    ::testing::Values(
        GainCase{"FullVolumeOnlySwapsBytes", 100, {-32768, 32767, 1, -1, 0x1234, -2}, {-32768, 32767, 1, -1, 0x1234, -2}},
        GainCase{"ZeroIsSilence", 0, {-32768, 32767, 1, -1, 0x1234, -2}, {0, 0, 0, 0, 0, 0}},
        GainCase{"HalfTruncatesTowardZero", 50, {-3, 3, -32768, 32767, 1, -1}, {-1, 1, -16384, 16383, 0, 0}},
        GainCase{"AboveHundredIsClamped", 150, {-32768, 32767, 300}, {-32768, 32767, 300}},
        GainCase{"BelowZeroIsClamped", -20, {-32768, 32767, 300}, {0, 0, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

// Each block of 3840 samples gets one gain reading: 100 gives 1000, then 50 gives 500, then 7
// gives 70, so sample kBlock48/2 is the first sample of the second block.
TEST(Engine, ReadsTheGainOnceForEveryBuffer) {
    SoftwareSink sink;
    PatternSource src(repeating({1000}), 3 * kBlock48);
    std::vector<std::int64_t> gains{100, 50, 7};
    std::size_t calls = 0;
    Outcome run = play(sink, src, 48000, {.gain = [&] { return gains[calls++ % gains.size()]; }});
    EXPECT_EQ(run.err.code, Code::EndOfStream);
    EXPECT_EQ(calls, 3u);
    auto got = sink.written();
    ASSERT_EQ(got.size(), 3 * kBlock48);
    EXPECT_EQ(littleEndianAt(got, 0), 1000);
    EXPECT_EQ(littleEndianAt(got, kBlock48 / 2 - 1), 1000);
    EXPECT_EQ(littleEndianAt(got, kBlock48 / 2), 500);
    EXPECT_EQ(littleEndianAt(got, kBlock48 - 1), 500);
    EXPECT_EQ(littleEndianAt(got, kBlock48), 70);
}

struct RateCase {
    int rate;
    std::size_t block;
};

class EngineRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(EngineRate, TwentyBuffersQueuedThenEndOfStream) {
    const auto [rate, block] = GetParam();
    SoftwareSink sink(1ms);  // slow enough that the ring fills and blocks are reused
    // A chunk of 997 does not divide the block size, so the engine must gather several reads into
    // each block.
    PatternSource src(counting, 20 * block, 997);
    Outcome run = play(sink, src, rate);
    EXPECT_EQ(run.err.code, Code::EndOfStream);
    // Across all 20 buffers, before and started each run exactly once.
    EXPECT_EQ(run.beforeCalls, 1);
    EXPECT_EQ(run.startedCalls, 1);
    EXPECT_EQ(sink.writes(), 20);
    EXPECT_FALSE(sink.badHeader()) << "Data not at block + 48, or a block queued twice";
    // Each device block is a 48-byte header followed by the sample data.
    EXPECT_EQ(sink.blockBytes(), 48 + block);
    EXPECT_EQ(sink.format().Rate, static_cast<std::uint32_t>(rate));
    // The average byte rate is rate times 4, for two 16-bit channels.
    EXPECT_EQ(sink.format().Avg, static_cast<std::uint32_t>(rate) * 4);
    EXPECT_EQ(sink.format().Channels, 2);
    EXPECT_EQ(sink.format().Bits, 16);
    EXPECT_EQ(sink.format().Align, 4);
    // Every byte arrives once, in order, only byte-swapped at full volume.
    auto got = sink.written();
    ASSERT_EQ(got.size(), 20 * block);
    // Output byte i equals input byte i^1, so each pair is swapped from big- to little-endian; for
    // example, got[0] is counting(1), which is 7.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], counting(i ^ 1)) << i;
    // All six blocks are set up and torn down, however many of the 20 buffers went through them.
    EXPECT_EQ(sink.log(), concat(setUp(6), cleanUp(6)));
    EXPECT_EQ(sink.liveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineRate, ::testing::Values(RateCase{48000, 7680}, RateCase{44100, 7056}),
                         [](const auto& row) { return std::to_string(row.param.rate); });

// Endings other than a device failure, with what must (not) have happened.
struct EndCase {
    const char* name;
    std::optional<std::size_t> total;  // bytes the source has; nullopt: endless
    std::optional<Error> sourceError;
    // The value the before hook returns.
    bool beforeAnswer;
    // Cancels the token before audioPCM is called.
    bool cancelFirst;
    Code code;
    std::string sentence;  // empty: not checked
    // The expected counts of before calls, started calls and device writes.
    int beforeCalls, startedCalls, writes;
};

class EngineEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(EngineEnd, EndsWithTheRightErrorAndCleansUp) {
    const EndCase& c = GetParam();
    SoftwareSink sink;
    PatternSource src(counting, c.total, 1000, c.sourceError);
    auto token = CancelToken::make();
    if (c.cancelFirst) token->cancel();
    Outcome run = play(sink, src, 48000, {.before = [&](int) { return c.beforeAnswer; }}, token.get());
    EXPECT_EQ(run.err.code, c.code);
    if (!c.sentence.empty()) {
        EXPECT_EQ(run.err.sentence, c.sentence);
    }
    EXPECT_EQ(run.beforeCalls, c.beforeCalls);
    EXPECT_EQ(run.startedCalls, c.startedCalls);
    EXPECT_EQ(sink.writes(), c.writes);
    // Even a run that is cancelled before any read opens the device and prepares all six blocks,
    // and each ending frees them again.
    EXPECT_EQ(sink.log(), concat(setUp(6), cleanUp(6)));
    EXPECT_EQ(sink.liveBlocks(), 0u);
}

// 7000 bytes falls short of one block, so nothing plays; 7690 bytes plays one block and drops the
// last 10; an error after 3 blocks and 5 bytes passes through unchanged after 3 writes; a before
// hook that says no gives Cancelled with nothing written.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineEnd,
    ::testing::Values(
        EndCase{"PartialFirstBufferIsUnexpectedEnd", 7000, {}, true, false, Code::UnexpectedEnd, "", 0, 0, 0},
        EndCase{"PartialLaterBufferIsDropped", kBlock48 + 10, {}, true, false, Code::UnexpectedEnd, "", 1, 1, 1},
        EndCase{"EmptySourceIsEndOfStream", 0, {}, true, false, Code::EndOfStream, "", 0, 0, 0},
        EndCase{"SourceErrorPassesThrough", 3 * kBlock48 + 5, Error{Code::Network, "Stream read: connection reset"},
                true, false, Code::Network, "Stream read: connection reset", 1, 1, 3},
        EndCase{"BeforeSaysNo", std::nullopt, {}, false, false, Code::Cancelled, "context canceled", 1, 0, 0},
        EndCase{"CancelledBeforeTheFirstRead", std::nullopt, {}, true, true, Code::Cancelled, "context canceled", 0, 0,
                0}),
    [](const auto& row) { return std::string(row.param.name); });

// before runs only once the first full block has been read, and while the device has still
// received nothing.
TEST(Engine, BeforeRunsAfterTheFirstReadAndBeforeAnyWrite) {
    SoftwareSink sink;
    PatternSource src(counting, 2 * kBlock48);
    int writesAtBefore = -1;
    std::size_t readAtBefore = 0;
    Outcome run = play(sink, src, 48000, {.before = [&](int writes) {
                                         writesAtBefore = writes;
                                         readAtBefore = src.consumed();
                                         return true;
                                     }});
    EXPECT_EQ(run.err.code, Code::EndOfStream);
    EXPECT_EQ(writesAtBefore, 0);
    EXPECT_EQ(readAtBefore, kBlock48);
}

TEST(Engine, CancelWhileTheWholeRingIsQueuedEndsWithoutWaiting) {
    SoftwareSink sink(std::nullopt);  // plays nothing: no block ever comes back
    PatternSource src(counting, std::nullopt);
    auto token = CancelToken::make();
    Outcome run;
    std::thread engine([&] { run = play(sink, src, 48000, {}, token.get()); });
    // Six writes means the whole ring is queued; with a sink that never returns blocks, the engine
    // can go no further.
    ASSERT_TRUE(sink.waitFor([](const SoftwareSink& s) { return s.writes() == 6; }));
    // The engine now polls block 0; give it no way out but the cancellation.
    EXPECT_FALSE(sink.waitFor([](const SoftwareSink& s) { return s.writes() > 6; }, 50ms));
    auto cancelledAt = std::chrono::steady_clock::now();
    token->cancel();
    engine.join();
    // The engine must notice the cancellation promptly, not wait for a block that never comes
    // back.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
    EXPECT_EQ(run.err.code, Code::Cancelled);
    EXPECT_EQ(run.err.sentence, "context canceled");
    EXPECT_EQ(run.startedCalls, 1);
    EXPECT_EQ(sink.writes(), 6);
    EXPECT_EQ(src.consumed(), 6 * kBlock48) << "read ahead of a free block";
    EXPECT_EQ(sink.log(), concat(setUp(6), cleanUp(6)));
}

// Device failures: the sentence, and exactly the clean-up that the step calls for.
struct FailCase {
    const char* name;
    SoftwareSink::Failures fail;
    std::string sentence;
    std::vector<std::string> log;
    int startedCalls;
};

class EngineDeviceFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(EngineDeviceFailure, ReportsAndCleansUpInOrder) {
    const FailCase& c = GetParam();
    // The 0 ms sink plays at once, so only the injected failure ends these endless runs.
    SoftwareSink sink(0ms, c.fail);
    PatternSource src(counting, std::nullopt);
    Outcome run = play(sink, src, 48000);
    EXPECT_EQ(run.err.code, Code::Audio);
    EXPECT_EQ(run.err.sentence, c.sentence);
    EXPECT_EQ(run.startedCalls, c.startedCalls);
    EXPECT_EQ(sink.log(), c.log);
    EXPECT_EQ(sink.liveBlocks(), 0u);
}

// A failed open logs nothing more, not even close; a failed alloc of block 3 tears down only
// blocks 0 to 2; when block 2 fails to prepare, it is freed without an unprepare before blocks 0
// and 1 are torn down; startedCalls is 0 when the first write fails and 1 when the eighth does.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDeviceFailure,
    ::testing::Values(
        FailCase{"Open", {.openCode = 2}, "Audio output unavailable: 2", {"open"}, 0},
        FailCase{"AllocOfTheFourthBlock",
                 {.allocAt = 3},
                 "Audio buffer allocation failed",
                 concat(concat(setUp(3), {"alloc-failed"}), cleanUp(3)),
                 0},
        FailCase{"PrepareOfTheThirdBlock",
                 {.prepareAt = 2, .prepareCode = 11},
                 "Audio prepare: 11",
                 concat(concat(concat(setUp(2), {"alloc2", "prepare2", "free2"}), {}), cleanUp(2)),
                 0},
        FailCase{"FirstWrite", {.writeAt = 0, .writeCode = 5}, "Audio write: 5", concat(setUp(6), cleanUp(6)), 0},
        FailCase{"EighthWrite", {.writeAt = 7, .writeCode = 1}, "Audio write: 1", concat(setUp(6), cleanUp(6)), 1}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace calvenor
