// The local media controller against the fake helper program: the real process
// adapter of each OS, a fake clock for the restart gate, short answer time-outs
// where a test waits for one to pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "smart/media_controller.hpp"
#include "smart/media_script.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/helper_path.hpp"

namespace calvenor {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Passes everything through and counts reaped helpers: a helper is reaped only
// after its output ended, so this shows that it was really killed.
class WatchedProcess final : public platform::ChildProcess {
public:
    WatchedProcess(std::unique_ptr<platform::ChildProcess> inner, std::shared_ptr<std::atomic<int>> reaped)
        : inner_(std::move(inner)), reaped_(std::move(reaped)) {}
    Status write(std::string_view bytes) override { return inner_->write(bytes); }
    void closeInput() override { inner_->closeInput(); }
    Result<std::size_t> read(std::span<char> into) override { return inner_->read(into); }
    void kill() override { inner_->kill(); }
    void wait() override {
        inner_->wait();
        ++*reaped_;
    }

private:
    std::unique_ptr<platform::ChildProcess> inner_;
    std::shared_ptr<std::atomic<int>> reaped_;
};

class MediaController : public ::testing::Test {
protected:
    // A controller whose helper is the fake helper in `helperArgs` mode; it
    // records what PowerShell would have been started with.
    std::unique_ptr<windowsMedia> controller(std::vector<std::string> helperArgs,
                                             std::chrono::milliseconds answerTimeout = 30s) {
        windowsMedia::Setup setup;
        setup.systemRoot = [this] { return systemRoot; };
        setup.spawn = [this, helperArgs](const std::string& program, const std::vector<std::string>& args)
            -> Result<std::unique_ptr<platform::ChildProcess>> {
            ++spawns;
            program_ = program;
            args_ = args;
            auto child = platform::startProcess(helperProgram, helperArgs);
            if (!child) {
                return std::unexpected(child.error());
            }
            return std::make_unique<WatchedProcess>(std::move(*child), reaped);
        };
        setup.answerTimeout = answerTimeout;
        return std::make_unique<windowsMedia>(clock, std::move(setup));
    }

    // Waits for `n` helpers to have been reaped, or for the deadline.
    bool reapedWithin(int n, std::chrono::milliseconds limit = 30s) {
        return test::eventually([&] { return *reaped >= n; }, limit);
    }

    test::FakeClock clock;
    std::string systemRoot = "C:\\Windows";
    std::string helperProgram = test::testToolPath("fake_media_helper");
    int spawns = 0;
    std::string program_;
    std::vector<std::string> args_;
    std::shared_ptr<std::atomic<int>> reaped = std::make_shared<std::atomic<int>>(0);
};

TEST_F(MediaController, StartsPowerShellFromSystemRootWithTheEncodedScript) {
    auto media = controller({"model"});
    EXPECT_FALSE(media->step("HOLD"));
    ASSERT_EQ(spawns, 1);
    EXPECT_EQ(program_, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const std::vector<std::string> expected = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                               *encodedCommand(localMediaScript)};
    EXPECT_EQ(args_, expected);
    EXPECT_EQ(windowsMedia::launchFor("D:\\WINNT\\").program, "D:\\WINNT\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST_F(MediaController, AnswersTrueOnlyForLocalPlayback) {
    for (const char* mode : {"model", "crlf"}) {
        SCOPED_TRACE(mode);
        spawns = 0;
        auto media = controller({mode});
        EXPECT_FALSE(media->step("HOLD"));     // paused it: "OK"
        EXPECT_TRUE(media->step("RESTORE"));   // played it again
        EXPECT_TRUE(media->step("CHECK"));
        EXPECT_TRUE(media->step("whatever"));  // acts as CHECK
        EXPECT_FALSE(media->step("RESET"));
        EXPECT_FALSE(media->step("CHECK"));
        EXPECT_EQ(spawns, 1);  // one helper for all of them
    }
}

TEST_F(MediaController, KeepsAHelperThatAnswersNonsense) {
    auto media = controller({"garbage"});
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(media->step("CHECK"));
    }
    EXPECT_EQ(spawns, 1);
    EXPECT_EQ(*reaped, 0);
}

TEST_F(MediaController, AcceptsAnAnswerOfTheLongestLength) {
    auto media = controller({"long", std::to_string(windowsMedia::kMaxLine)});
    EXPECT_TRUE(media->step("CHECK"));
    EXPECT_TRUE(media->step("CHECK"));
    EXPECT_EQ(spawns, 1);
}

// Each broken helper costs one false answer, is killed and reaped, and the next
// one starts only when the gate opens ten seconds after the last start.
TEST_F(MediaController, EndsABrokenHelperAndRestartsAfterTheGate) {
    struct Case {
        const char* name;
        std::vector<std::string> helperArgs;
        std::chrono::milliseconds answerTimeout;
    };
    const Case cases[] = {
        {"answers too late", {"slow", "20000"}, 300ms},
        {"never answers", {"silent"}, 300ms},
        // With a long time-out: the end of the helper must not wait it out.
        {"exits at once", {"exit"}, 60s},
        {"answer line too long", {"long", std::to_string(windowsMedia::kMaxLine + 1)}, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spawns = 0;
        *reaped = 0;
        auto media = controller(c.helperArgs, c.answerTimeout);
        const auto before = Steady::now();
        EXPECT_FALSE(media->step("HOLD"));
        EXPECT_LT(Steady::now() - before, 30s);
        EXPECT_EQ(spawns, 1);
        EXPECT_TRUE(reapedWithin(1));

        clock.advance(9999ms);
        EXPECT_FALSE(media->step("HOLD"));
        EXPECT_EQ(spawns, 1);
        clock.advance(1ms);
        EXPECT_FALSE(media->step("HOLD"));
        EXPECT_EQ(spawns, 2);
        EXPECT_TRUE(reapedWithin(2));
        clock.advance(10s);
    }
}

TEST_F(MediaController, CloseKillsTheHelperAndKeepsTheGate) {
    auto media = controller({"model"});
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_TRUE(media->step("RESTORE"));
    media->close();
    EXPECT_TRUE(reapedWithin(1));
    media->close();  // twice is harmless

    clock.advance(9s);
    EXPECT_FALSE(media->step("RESTORE"));
    EXPECT_EQ(spawns, 1);
    clock.advance(1s);
    // A new helper knows nothing of what the old one paused.
    EXPECT_FALSE(media->step("RESTORE"));
    EXPECT_EQ(spawns, 2);
}

TEST_F(MediaController, HelperThatCannotStartIsTriedOncePerGate) {
    helperProgram += "-missing";
    auto media = controller({"model"});
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_FALSE(media->step("RESTORE"));
    EXPECT_EQ(spawns, 1);
    clock.advance(10s);
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_EQ(spawns, 2);
}

TEST_F(MediaController, NoSystemRootStartsNothingAndStillClosesTheGate) {
    systemRoot.clear();
    auto media = controller({"model"});
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_EQ(spawns, 0);
    systemRoot = "C:\\Windows";
    clock.advance(5s);
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_EQ(spawns, 0);
    clock.advance(5s);
    EXPECT_FALSE(media->step("HOLD"));
    EXPECT_EQ(spawns, 1);
}

TEST_F(MediaController, DestroyingEndsTheHelperAndJoinsItsReader) {
    auto media = controller({"model"});
    EXPECT_FALSE(media->step("HOLD"));  // the helper runs on; its reader waits on its output
    media.reset();
    // The reader reaps the killed helper before it ends, and the destructor joined it.
    EXPECT_EQ(*reaped, 1);
}

}  // namespace
}  // namespace calvenor
