// The file adapter of the OS the tests run on, in a fresh temporary folder:
// what the configuration store relies on when it saves receiver.json.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs.hpp"

namespace calvenor::platform {
namespace {

namespace fs = std::filesystem;

// Windows has no owner/group/other modes; std::filesystem reports made-up ones
// there, so the rights are checked on Linux only.
constexpr bool kHasPosixModes =
#ifdef _WIN32
    false;
#else
    true;
#endif

std::string toUtf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root_ = fs::temp_directory_path() / ("calvenor-fs-" + std::string(info->name()) + "-" + std::to_string(stamp));
        fs::create_directories(root_);
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A UTF-8 path inside the test's folder; `rel` uses '/' on every OS.
    std::string path(std::string_view rel) const { return toUtf8(root_ / fromUtf8(rel)); }

    static bool exists(const std::string& p) { return fs::exists(fromUtf8(p)); }

    fs::path root_;
};

TEST_F(FsTest, ReadingAMissingFileIsNotFound) {
    for (const char* rel : {"receiver.json", "no/such/folder/receiver.json"}) {
        SCOPED_TRACE(rel);
        const std::string p = path(rel);
        const auto got = readWholeFile(p);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, Code::NotFound) << got.error().sentence;
        EXPECT_EQ(got.error().sentence, "read " + p + ": No such file or directory");
    }
}

TEST_F(FsTest, WrittenFileReplacesTheTargetWithIdenticalBytes) {
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7 % 253);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        // Line ends and NULs must survive untouched: no text-mode translation.
        {"binary", std::string("{\"a\":1}\r\n\0\n\x1a\xff", 13)},
        {"larger than one write", large},
    };
    const std::string target = path("receiver.json");
    const std::string temp = path("receiver.json.tmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wrote = writePrivateFileDurably(temp, c.bytes);
        ASSERT_TRUE(wrote) << wrote.error().sentence;
        const auto replaced = replaceFile(temp, target);  // over the previous case's file
        ASSERT_TRUE(replaced) << replaced.error().sentence;
        EXPECT_FALSE(exists(temp));
        const auto read = readWholeFile(target);
        ASSERT_TRUE(read) << read.error().sentence;
        EXPECT_TRUE(*read == c.bytes) << "read " << read->size() << " of " << c.bytes.size() << " bytes";
    }
}

TEST_F(FsTest, WritingOverALongerFileLeavesOnlyTheNewBytes) {
    const std::string p = path("receiver.json");
    ASSERT_TRUE(writePrivateFileDurably(p, std::string(1000, 'x')));
    ASSERT_TRUE(writePrivateFileDurably(p, "short"));
    EXPECT_EQ(readWholeFile(p).value_or("<failed>"), "short");
}

TEST_F(FsTest, CreatePrivateDirsCreatesEveryMissingLevelAndAcceptsExistingOnes) {
    // Non-ASCII names check the UTF-8 to UTF-16 path conversion on Windows:
    // std::filesystem must find the folder under exactly this name.
    for (const char* rel : {"a/b/c", "a/b/c/d/", "Zoë/配置/receiver"}) {
        SCOPED_TRACE(rel);
        const std::string p = path(rel);
        for (int round = 0; round < 2; ++round) {
            const auto made = createPrivateDirs(p);
            ASSERT_TRUE(made) << made.error().sentence;
        }
        EXPECT_TRUE(fs::is_directory(fromUtf8(p)));
        const std::string file = toUtf8(fromUtf8(p) / "receiver.json");
        ASSERT_TRUE(writePrivateFileDurably(file, "{}"));
        EXPECT_EQ(readWholeFile(file).value_or("<failed>"), "{}");
    }
}

TEST_F(FsTest, FailuresNameTheStepThePathAndTheReason) {
    ASSERT_TRUE(writePrivateFileDurably(path("plain-file"), "x"));
    const std::string missingFolder = path("missing/receiver.json.tmp");
    const std::string blockedFolder = path("plain-file/sub");
    const std::string missingSource = path("gone.tmp");
    const std::string target = path("receiver.json");
    struct Case {
        const char* name;
        Status result;
        Code code;
        std::string sentence;
    };
    const Case cases[] = {
        {"write into a missing folder", writePrivateFileDurably(missingFolder, "x"), Code::NotFound,
         "write " + missingFolder + ": No such file or directory"},
        {"rename a missing file", replaceFile(missingSource, target), Code::NotFound,
         "rename " + missingSource + " to " + target + ": No such file or directory"},
        {"a file where a folder belongs", createPrivateDirs(blockedFolder), Code::Io,
         "create folder " + path("plain-file") + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().code, c.code);
        EXPECT_EQ(c.result.error().sentence, c.sentence);
    }
}

TEST_F(FsTest, OnlyTheOwnerMayReadWhatIsCreated) {
    if (!kHasPosixModes) {
        GTEST_SKIP() << "Windows files take their rights from the folder";
    }
    const std::string top = path("config");
    const std::string nested = path("config/calvenor/receiver");
    ASSERT_TRUE(createPrivateDirs(nested));
    for (const std::string& dir : {top, path("config/calvenor"), nested}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    }

    // Also a file that was there before with wider rights.
    const std::string file = nested + "/receiver.json";
    ASSERT_TRUE(writePrivateFileDurably(file, "old"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    ASSERT_TRUE(writePrivateFileDurably(file, "new"));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string fresh = nested + "/fresh.json";
    ASSERT_TRUE(writePrivateFileDurably(fresh, "x"));
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace calvenor::platform
