#pragma once
// The parts of a stream URL that one HTTP GET needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace calvenor {

struct HttpUrl {
    std::string host;       // a name, an IPv4 literal or an IPv6 literal without brackets
    std::uint16_t port = 80;
    std::string authority;  // the Host header: host (IPv6 in brackets) and the port as written
    std::string target;     // path and query for the request line; "/" when the URL has none
};

// Only plain "http" URLs with a host; no user information. The fragment is dropped,
// and bytes a request line cannot carry as they are (blanks, non-ASCII) are
// percent-encoded. Fails with Code::Invalid and the reason.
Result<HttpUrl> parseHttpUrl(std::string_view uri);

}  // namespace calvenor
