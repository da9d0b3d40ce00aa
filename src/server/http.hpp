#pragma once
// What a handler sees of a request and what it fills in as the reply.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvenor {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII letter case.
bool headerNameEquals(std::string_view a, std::string_view b);

struct Request {
    std::string method;
    std::string target;      // as sent: path and query
    std::string path;        // percent-decoded, without the query
    Headers headers;
    std::string body;
    bool bodyComplete = true;  // false when the body was too large or did not arrive in time
    bool tls = false;
    std::string remoteAddr;  // "ip:port"

    // First value of the named header, or empty.
    std::string_view header(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    void set(std::string_view name, std::string_view value);  // replaces every earlier value
    void remove(std::string_view name);
    std::string_view get(std::string_view name) const;
};

struct ServerSettings {
    // A connection's first request is timed from the accept, so a TLS handshake
    // counts against these too.
    std::chrono::milliseconds readTimeout{8000};        // whole request, headers and body
    std::chrono::milliseconds readHeaderTimeout{5000};
    std::chrono::milliseconds writeTimeout{8000};
    std::chrono::milliseconds idleTimeout{8000};        // between keep-alive requests
    std::size_t maxHeaderBytes = 16384;
    // Every body the receiver accepts is a PIN, a SOAP envelope or an event line;
    // anything larger is refused rather than buffered. Routes that read a body say
    // how much through `bodyLimit` (given the decoded path); the rest get this.
    std::size_t maxBodyBytes = 64 * 1024;
    std::function<std::size_t(std::string_view path)> bodyLimit;
    // Open connections per listener; a few tablets need a handful each. When every
    // slot is taken, a newcomer takes the slot of the connection idle the longest.
    std::size_t maxConnections = 256;
    // Open connections one client address may hold on each listener, well below
    // maxConnections: a tablet needs a handful, and one host must never hold every
    // slot and lock the others out.
    std::size_t maxConnectionsPerAddress = 16;
};

}  // namespace calvenor
