#pragma once
// Reads HTTP/1.1 requests off one connection with llhttp, one at a time, enforcing
// the header size limit and the per-request deadlines.
#include <functional>
#include <memory>
#include <string>

#include "platform/net.hpp"
#include "server/http.hpp"

namespace calvenor {

class HttpParser;

class RequestReader {
public:
    enum class Outcome {
        Request,         // a request (maybe with an incomplete body) is ready
        Closed,          // the peer went away or stayed idle; close quietly
        BadRequest,      // malformed: answer 400 and close
        HeaderTooLarge,  // answer 431 and close
    };

    // The first request's deadlines run from `connectedAt`, the moment the connection
    // was accepted: whatever came before it (a TLS handshake) spends the same budget.
    RequestReader(platform::ByteStream& stream, const ServerSettings& settings,
                  platform::Deadline connectedAt = platform::Deadline::clock::now());
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // The next request; `first` says whether it is the connection's first, which
    // does not wait out an idle period before its deadlines start.
    Outcome next(Request& out, bool first);

    // Whether the connection may carry another request after this one.
    bool keepAlive() const { return keepAlive_; }

    // Called when the reader starts waiting for a further request with nothing of
    // it received yet: from then on the connection is idle.
    void setIdleHook(std::function<void()> hook) { idleHook_ = std::move(hook); }

private:
    platform::ByteStream& stream_;
    const ServerSettings& settings_;
    std::unique_ptr<HttpParser> parser_;
    std::string pending_;  // bytes read but not yet parsed (pipelined requests)
    bool keepAlive_ = true;
    platform::Deadline connectedAt_;
    std::function<void()> idleHook_;
};

// Percent-decodes a request target's path (the query dropped); false when the target
// is not a path or holds a malformed escape.
bool decodeTargetPath(std::string_view target, std::string& path);

}  // namespace calvenor
