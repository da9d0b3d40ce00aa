// The one UTF-8 <-> UTF-16 converter of the Windows adapters: strict both ways.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/utf16.hpp"

namespace calvenor::platform {
namespace {

// Each case is converted both ways and must match exactly, so the two converters agree with each
// other, including on the empty string and an embedded NUL that a C-string length would cut off.
TEST(Utf16, RoundTrips) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"empty", "", L""},
        {"ascii path", "C:\\Users\\x", L"C:\\Users\\x"},
        {"two-byte", "J\xC3\xB6rg", L"J\x00F6rg"},
        {"three-byte", "\xE2\x82\xAC", L"\x20AC"},
        {"surrogate pair", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"embedded NUL kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        // The case name is streamed into the failure message to show which case broke.
        EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(toUtf8(c.utf16), c.utf8) << c.name;
    }
}

TEST(Utf16, RefusesMalformedInput) {
    // Each string breaks a different UTF-8 rule, and every one must be refused rather than partly
    // converted.
    const std::string badUtf8[] = {"a\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
    for (const auto& s : badUtf8) {
        EXPECT_FALSE(toUtf16(s).has_value()) << testing::PrintToString(s);
    }
    // An unpaired surrogate half, alone or between ordinary characters, must be refused.
    const std::wstring badUtf16[] = {std::wstring{wchar_t(0xD83D)}, std::wstring{L'a', wchar_t(0xDE00), L'b'}};
    for (const auto& s : badUtf16) {
        EXPECT_FALSE(toUtf8(s).has_value());
    }
}

}  // namespace
}  // namespace calvenor::platform
