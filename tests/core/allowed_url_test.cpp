// Which stream URLs a tablet may hand over: every rule, both ways.
#include <gtest/gtest.h>

#include "server/allowed_url.hpp"

namespace calvenor {
namespace {

TEST(AllowedUrl, Table) {
    const std::string me = "192.168.1.20:50123";
    struct Case {
        const char* what;
        std::string url, remote;
        bool ok;
    } cases[] = {
        {"the usual", "http://192.168.1.20:8080/master/abc/live", me, true},
        {"shared slash", "http://192.168.1.20:8080/master/live", me, true},
        {"query ignored", "http://192.168.1.20:8080/master/x/live?token=1&b=2", me, true},
        {"empty fragment", "http://192.168.1.20:8080/master/x/live#", me, true},
        {"scheme folded", "HTTP://192.168.1.20:8080/master/x/live", me, true},
        {"escaped path decoded", "http://192.168.1.20:8080/%6Daster%2Fx%2Flive", me, true},
        // scheme
        {"https", "https://192.168.1.20:8080/master/x/live", me, false},
        {"ftp", "ftp://192.168.1.20:8080/master/x/live", me, false},
        {"no scheme", "//192.168.1.20:8080/master/x/live", me, false},
        {"no authority", "http:192.168.1.20:8080/master/x/live", me, false},
        {"not a URL", "", me, false},
        // user information and fragment
        {"user info", "http://u:p@192.168.1.20:8080/master/x/live", me, false},
        {"empty user info", "http://@192.168.1.20:8080/master/x/live", me, false},
        {"user info naming the peer", "http://192.168.1.20:8080@10.0.0.1:80/master/x/live", me, false},
        {"fragment", "http://192.168.1.20:8080/master/x/live#f", me, false},
        // port
        {"no port", "http://192.168.1.20/master/x/live", me, false},
        {"empty port", "http://192.168.1.20:/master/x/live", me, false},
        {"port with letters", "http://192.168.1.20:80a/master/x/live", me, false},
        // path
        {"no path", "http://192.168.1.20:8080", me, false},
        {"wrong start", "http://192.168.1.20:8080/masters/x/live", me, false},
        {"wrong end", "http://192.168.1.20:8080/master/x/lives", me, false},
        {"end only in the query", "http://192.168.1.20:8080/master/x?/live", me, false},
        {"path only in the query", "http://192.168.1.20:8080?/master/x/live", me, false},
        {"case matters", "http://192.168.1.20:8080/Master/x/live", me, false},
        {"just /master/", "http://192.168.1.20:8080/master/", me, false},
        {"bad escape", "http://192.168.1.20:8080/master/%zz/live", me, false},
        // host
        {"host name", "http://tablet.local:8080/master/x/live", me, false},
        {"localhost", "http://localhost:8080/master/x/live", "127.0.0.1:1", false},
        {"another address", "http://192.168.1.21:8080/master/x/live", me, false},
        {"address in another notation", "http://192.168.001.020:8080/master/x/live", me, false},
        {"integer address", "http://3232235796:8080/master/x/live", me, false},
        {"percent in host", "http://192.168.1.%32%30:8080/master/x/live", me, false},
        {"control character", "http://192.168.1.20:8080/master/x\n/live", me, false},
        {"backslash trick", "http://192.168.1.20:8080\\@10.0.0.1/master/x/live", me, false},
        {"IPv4 in brackets", "http://[192.168.1.20]:8080/master/x/live", me, false},
        // remote and address classes
        {"mapped URL, IPv4 peer", "http://[::ffff:192.168.1.20]:8080/master/x/live", me, true},
        {"IPv4 URL, mapped peer", "http://192.168.1.20:8080/master/x/live", "[::ffff:192.168.1.20]:5", true},
        {"10/8", "http://10.1.2.3:1/master/x/live", "10.1.2.3:9", true},
        {"172.16/12", "http://172.31.255.1:1/master/x/live", "172.31.255.1:9", true},
        {"172.32 is public", "http://172.32.0.1:1/master/x/live", "172.32.0.1:9", false},
        {"link-local", "http://169.254.7.7:1/master/x/live", "169.254.7.7:9", true},
        {"loopback", "http://127.0.0.1:1/master/x/live", "127.0.0.1:9", true},
        {"public IPv4", "http://8.8.8.8:1/master/x/live", "8.8.8.8:9", false},
        {"ULA IPv6", "http://[fd00::5]:1/master/x/live", "[fd00::5]:9", true},
        {"link-local IPv6", "http://[fe80::1]:1/master/x/live", "[fe80::1]:9", true},
        {"loopback IPv6", "http://[::1]:1/master/x/live", "[::1]:9", true},
        {"public IPv6", "http://[2001:db8::1]:1/master/x/live", "[2001:db8::1]:9", false},
        {"unspecified", "http://0.0.0.0:1/master/x/live", "0.0.0.0:9", false},
        {"zone in URL", "http://[fe80::1%25eth0]:1/master/x/live", "[fe80::1]:9", false},
        {"remote without port", "http://192.168.1.20:8080/master/x/live", "192.168.1.20", false},
        {"remote not an address", "http://192.168.1.20:8080/master/x/live", "tablet:5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowedURL(c.url, c.remote), c.ok) << c.what << ": " << c.url;
}

}  // namespace
}  // namespace calvenor
