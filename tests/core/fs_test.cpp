// The file adapter of the OS the tests run on, in a fresh temporary folder:
// what the configuration store relies on when it saves receiver.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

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

fs::path fromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

class FsTest : public ::testing::Test {
protected:
    // A UTF-8 path inside the test's folder, spelled with '/' on every OS as
    // the configuration code spells its paths.
    std::string path(std::string_view rel) const { return dir_.str() + "/" + std::string(rel); }

    // The same spelled with the OS's own separator ('\\' on Windows).
    std::string nativePath(std::string_view rel) const {
        const std::u8string s = fromUtf8(path(rel)).make_preferred().u8string();
        return std::string(s.begin(), s.end());
    }

    static bool exists(const std::string& p) { return fs::exists(fromUtf8(p)); }

private:
    test::TempDir dir_;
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
    for (const std::string& p : {path("a/b/c"), path("a/b/c/d/"), nativePath("n/o/p"), path("Zoë/配置/receiver")}) {
        SCOPED_TRACE(p);
        for (int round = 0; round < 2; ++round) {
            const auto made = createPrivateDirs(p);
            ASSERT_TRUE(made) << made.error().sentence;
        }
        EXPECT_TRUE(fs::is_directory(fromUtf8(p)));
        const std::string file = p + (p.ends_with('/') ? "" : "/") + "receiver.json";  // '/' is fine on Windows too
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
