// Stream URLs into what the request needs, and socket addresses into text.
#include <gtest/gtest.h>

#include <vector>

#include "base/address.hpp"
#include "playback/http_url.hpp"

namespace calvenor {
namespace {

TEST(HttpUrl, SplitsHostPortAndTarget) {
    struct Row {
        const char* uri;
        const char* host;
        std::uint16_t port;
        const char* authority;
        const char* target;
    };
    const Row rows[] = {
        {"http://192.168.1.20:8080/master/a/live", "192.168.1.20", 8080, "192.168.1.20:8080", "/master/a/live"},
        {"HTTP://tablet.local/x?y=1#frag", "tablet.local", 80, "tablet.local", "/x?y=1"},
        {"http://[fe80::1]:9000/master/live", "fe80::1", 9000, "[fe80::1]:9000", "/master/live"},
        {"http://[::1]", "::1", 80, "[::1]", "/"},
        {"http://10.0.0.2:5000?q", "10.0.0.2", 5000, "10.0.0.2:5000", "/?q"},
        {"http://10.0.0.2:/a", "10.0.0.2", 80, "10.0.0.2", "/a"},
        // A request line cannot carry a blank or raw UTF-8; escapes already there stay.
        {"http://h:1/a b/\xC3\xA9/%2F", "h", 1, "h:1", "/a%20b/%C3%A9/%2F"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        auto url = parseHttpUrl(row.uri);
        ASSERT_TRUE(url) << url.error().sentence;
        EXPECT_EQ(url->host, row.host);
        EXPECT_EQ(url->port, row.port);
        EXPECT_EQ(url->authority, row.authority);
        EXPECT_EQ(url->target, row.target);
    }
}

TEST(HttpUrl, RefusesWhatCannotBeRequested) {
    for (const char* uri : {"https://h:1/x", "ftp://h/x", "h:1/x", "http://", "http:///x", "http://u:p@h:1/x",
                            "http://@h:1/x", "http://[::1/x", "http://[1.2.3.4]/x", "http://[::1]x/", "http://h:x/",
                            "http://h:0/", "http://h:65536/", "http://a b/", "http://h:1/a\r\nX: y", "http://1::2/"}) {
        auto url = parseHttpUrl(uri);
        ASSERT_FALSE(url) << uri;
        EXPECT_EQ(url.error().code, Code::Invalid) << uri;
    }
}

TEST(AddressText, FormatsBothFamiliesTheSameOnEveryOs) {
    struct Row {
        std::vector<std::uint8_t> ip;
        const char* text;
    };
    const Row rows[] = {
        {{127, 0, 0, 1}, "127.0.0.1:80"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[::1]:80"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0, 0, 0, 0, 0, 0x05}, "[fe80::21a:0:0:5]:80"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "[2001:db8:0:1:1:1:1:1]:80"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "[2001:db8::1:0:0:1]:80"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, "[::ffff:192.168.1.2]:80"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "[::]:80"},
    };
    for (const auto& row : rows) EXPECT_EQ(formatHostPort(row.ip, 80), row.text);
}

}  // namespace
}  // namespace calvenor
