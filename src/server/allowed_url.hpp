#pragma once
// Which stream URLs a tablet may hand the receiver. The receiver fetches whatever
// URL it accepts, so without these rules a paired tablet could make it request
// any host inside the LAN (or outside it) on its behalf.
#include <optional>
#include <string>
#include <string_view>

namespace calvenor {

// The parts of an absolute URL that the stream rules look at.
struct UrlParts {
    std::string scheme;  // folded to lower case
    bool hasUserInfo = false;
    std::string host;    // without brackets
    bool bracketed = false;
    bool hasPort = false;  // a colon after the host
    std::string port;
    std::string path;      // percent-decoded
    std::string query;
    std::string fragment;  // percent-decoded
};

// Splits `raw` as an RFC 3986 URL with an authority ("scheme://..."); nothing when it
// holds a control character, a malformed escape, or a malformed scheme or port.
std::optional<UrlParts> parseUrl(std::string_view raw);

// True only for "http" with no user information, no non-empty fragment, an explicit
// port, a decoded path from "/master/" to "/live", and a host that is an IP literal
// equal to the requester's own address (`remote`, "ip:port"), which must be private,
// link-local or loopback.
bool allowedURL(std::string_view raw, std::string_view remote);

}  // namespace calvenor
