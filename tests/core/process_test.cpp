// The child-process adapter of the OS the tests run on, against the fake helper:
// pipes both ways, end of output, arguments as the child sees them, kill from
// another thread, writing to a dead child, and what the child inherits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/helper_path.hpp"

namespace calvenor::platform {
namespace {

using namespace std::chrono_literals;

std::string helper() { return test::testToolPath("fake_media_helper"); }

// Everything up to the end of the child's output.
std::string readAll(ChildProcess& p) {
    std::string out;
    char buf[1024];
    for (;;) {
        auto got = p.read(buf);
        if (!got || *got == 0) {
            return out;
        }
        out.append(buf, *got);
    }
}

TEST(ChildProcess, PipesBothWaysAndEndsWithItsInput) {
    auto child = startProcess(helper(), {"cat"});
    ASSERT_TRUE(child.has_value()) << child.error().sentence;
    // Far more than a pipe buffer holds, so our write and the child's output
    // only finish if the reading side keeps up meanwhile.
    std::string sent;
    for (int i = 0; i < 20000; ++i) {
        sent += "line " + std::to_string(i) + "\n";
    }
    auto reader = std::async(std::launch::async, [&] { return readAll(**child); });
    ASSERT_TRUE((*child)->write(sent).has_value());
    (*child)->closeInput();
    // The child floods its standard error after its output; reaching the end of
    // the output and the exit shows that nobody has to read it.
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), sent);
    (*child)->wait();
}

TEST(ChildProcess, PassesArgumentsOneForOne) {
    const std::vector<std::string> args = {
        "echo-args", "plain", "two words", "", "say \"hi\"", "back\\slash", "trailing\\",
        "trailing space\\ ", "\\\"", "\"", "tab\there", "C:\\Program Files\\x\\",
    };
    auto child = startProcess(helper(), args);
    ASSERT_TRUE(child.has_value()) << child.error().sentence;
    (*child)->closeInput();
    std::string expected;
    for (std::size_t i = 1; i < args.size(); ++i) {
        expected += args[i] + "\n";
    }
    EXPECT_EQ(readAll(**child), expected);
    (*child)->wait();
}

TEST(ChildProcess, MissingProgramIsNotFound) {
    auto child = startProcess(helper() + "-missing", {"model"});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, Code::NotFound) << child.error().sentence;
}

TEST(ChildProcess, KillEndsABlockedReadAndWritesThenFail) {
    auto child = startProcess(helper(), {"silent"});
    ASSERT_TRUE(child.has_value()) << child.error().sentence;
    ChildProcess& p = **child;
    ASSERT_TRUE(p.write("HOLD\n").has_value());
    auto reader = std::async(std::launch::async, [&] {
        std::string out = readAll(p);
        p.wait();
        return out;
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // the silent child keeps it blocked
    p.kill();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), "");
    // The child is gone: writing fails as an error value. On Linux this would end
    // the test binary through SIGPIPE if the adapter let the signal through.
    auto wrote = p.write("CHECK\n");
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().code, Code::Closed) << wrote.error().sentence;
    p.kill();  // after reaping: harmless
}

TEST(ChildProcess, InheritsOnlyItsStandardHandles) {
    // fopen leaves the descriptor inheritable (no "e" flag), like code elsewhere
    // in a program might. The fake helper lists what it got on Linux; on Windows
    // it prints nothing and the case holds trivially.
    std::FILE* stray = std::fopen(helper().c_str(), "rb");
    ASSERT_NE(stray, nullptr);
    auto child = startProcess(helper(), {"fds"});
    ASSERT_TRUE(child.has_value()) << child.error().sentence;
    (*child)->closeInput();
    EXPECT_EQ(readAll(**child), "");
    (*child)->wait();
    std::fclose(stray);
}

TEST(ChildProcess, DestroyingKillsARunningChild) {
    auto child = startProcess(helper(), {"silent"});
    ASSERT_TRUE(child.has_value()) << child.error().sentence;
    const auto before = std::chrono::steady_clock::now();
    child->reset();  // must not wait for the child's own 60 seconds
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

}  // namespace
}  // namespace calvenor::platform
