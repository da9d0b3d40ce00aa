// The helper script's text and its -EncodedCommand form. PowerShell itself does
// not run here (Wine has none), so the encoding is checked against known vectors
// and by decoding it back.
#include <gtest/gtest.h>

#include <string>

#include "receiver/base64.hpp"
#include "smart/media_controller.hpp"
#include "smart/media_script.hpp"

namespace calvenor {
namespace {

// encodedCommand turns UTF-8 text into UTF-16LE bytes and then Base64, so "dir" becomes 64 00 69
// 00 72 00 and then "ZABpAHIA", and "A" is the two bytes 41 00, which leave one "=" of padding;
// the euro sign U+20AC is one unit, AC 20, giving "rCA=", while the emoji needs a surrogate pair,
// four bytes in all.
TEST(EncodedCommand, KnownVectors) {
    struct Case {
        const char* name;
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii, as PowerShell's own help shows it", "dir", "ZABpAHIA"},
        {"one unit, one padding pair", "A", "QQA="},
        {"two-byte UTF-8", "\xC3\xA9", "6QA="},
        {"three-byte UTF-8, high byte set", "\xE2\x82\xAC", "rCA="},
        {"beyond the basic plane: a surrogate pair", "\xF0\x9F\x98\x80", "PdgA3g=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodedCommand(c.text), c.encoded) << c.name;
    }
}

// Each input breaks UTF-8 in a different way, including overlong forms, an encoded surrogate (ED
// A0 80) and a value above U+10FFFF, and every one must give back no value rather than a partial
// encoding.
TEST(EncodedCommand, RefusesMalformedUtf8) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"stray continuation byte", "a\x80"},
        {"truncated sequence", "\xC3"},
        {"continuation missing mid-sequence", "\xE2\x28\xA1"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"invalid lead byte", "\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(encodedCommand(c.text).has_value()) << c.name;
    }
}

// The script must be printable ASCII plus line feeds only, so that each byte becomes exactly one
// UTF-16 unit with a zero high byte, which EncodesToUtf16LeAndBack relies on.
TEST(LocalMediaScript, IsAsciiWithLineFeeds) {
    for (char c : localMediaScript) {
        const auto u = static_cast<unsigned char>(c);
        ASSERT_TRUE(u == '\n' || (u >= 0x20 && u < 0x7F)) << "byte " << static_cast<int>(u);
    }
    EXPECT_EQ(localMediaScript.back(), '\n');
}

// Only checks that these substrings are present in the script text; whether PowerShell accepts
// them is not tested here.
TEST(LocalMediaScript, SpeaksTheProtocol) {
    const std::string words[] = {
        "'HOLD'", "'RESTORE'", "'RESET'", "LOCAL_PLAYBACK`n", "\"OK`n\"",
        "'EMPTY'", "'RESUMED'", "'PAUSED'", "'ABANDONED'",
        "function Await-WinRT", "$task.Wait(550)", "'Media session operation timed out'",
        "function Identity", "function Media-Key", "function State", "function Wait-State",
        "-lt 10", "Start-Sleep -Milliseconds 35", "function Watch",
        "GlobalSystemMediaTransportControlsSessionManager", "'IAsyncOperation`1'",
        "[Console]::In.ReadLine()",
    };
    for (const auto& w : words) {
        EXPECT_NE(localMediaScript.find(w), std::string_view::npos) << w;
    }
}

TEST(LocalMediaScript, EncodesToUtf16LeAndBack) {
    const auto encoded = encodedCommand(localMediaScript);
    ASSERT_TRUE(encoded.has_value());
    const auto bytes = base64Decode(*encoded);
    ASSERT_TRUE(bytes.has_value());
    // Because the script is pure ASCII, every character becomes two bytes, so the decoded length
    // is exactly twice the script's length.
    ASSERT_EQ(bytes->size(), localMediaScript.size() * 2);
    for (std::size_t i = 0; i < localMediaScript.size(); ++i) {
        ASSERT_EQ((*bytes)[2 * i], static_cast<unsigned char>(localMediaScript[i])) << "at " << i;
        ASSERT_EQ((*bytes)[2 * i + 1], 0) << "at " << i;
    }
}

TEST(LocalMediaScript, FitsOnOneCommandLine) {
    // CreateProcess refuses command lines over 32767 UTF-16 units.
    const auto launch = windowsMedia::launchFor("C:\\Windows");
    // The length is counted in chars: the program plus two more, then each argument plus one
    // separator.
    std::size_t length = launch.program.size() + 2;
    for (const auto& a : launch.args) {
        length += a.size() + 1;
    }
    EXPECT_LT(length, 32767u);
}

}  // namespace
}  // namespace calvenor
