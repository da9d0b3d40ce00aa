// Bytes a client sends to either listener, up to the point where a request reaches the
// route table: llhttp, the request reader's limits and path decoding, keep-alive and
// pipelining, 100-continue, and the reply written back.
#include <cstdlib>

#include "replay_stream.hpp"
#include "server/http_server.hpp"
#include "server/replies.hpp"
#include "server/request_reader.hpp"
#include "server/routes.hpp"

using namespace calvenor;

namespace {

ServerSettings settings() {
    ServerSettings s;
    s.bodyLimit = [fallback = s.maxBodyBytes](std::string_view path) { return bodyLimit(path, fallback); };
    return s;
}

// What every handler relies on about a request it is given.
void check(const Request& req, const ServerSettings& s) {
    if (req.method.empty() || req.path.empty() || req.path.front() != '/') std::abort();
    if (req.body.size() > s.bodyLimit(req.path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerSettings s = settings();
    static const SystemClock clock;
    fuzz::ReplayStream stream(data, size);
    RequestReader reader(stream, s);
    for (bool first = true;; first = false) {
        Request req;
        req.remoteAddr = stream.remoteAddress();
        const auto outcome = reader.next(req, first);
        if (outcome == RequestReader::Outcome::Closed) break;
        Response res;
        bool close = !reader.keepAlive();
        if (outcome == RequestReader::Outcome::Request) {
            check(req, s);
            textReply(res, req.path);  // the decoded path goes back out, as text
        } else {
            errorReply(res, 400, "400 Bad Request");
            close = true;
        }
        stream.written += formatResponse(res, clock.wallNow(), req.method == "HEAD", close);
        if (close) break;
    }
    return 0;
}
