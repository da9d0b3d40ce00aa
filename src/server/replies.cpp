/*
 * Fills a Response in place with the shared reply forms; errorReply drops any Content-Length
 * already set, and busy adds its caching and retry headers before errorReply sets the 423.
 */
#include "server/replies.hpp"

#include <string>

namespace calvenor {

void errorReply(Response& w, int status, std::string_view message) {
    w.remove("Content-Length");
    w.set("Content-Type", kTextPlain);
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body = std::string(message) + "\n";
}

void textReply(Response& w, std::string_view word) {
    w.set("Content-Type", kTextPlain);
    w.status = 200;
    w.body = word;
}

void busy(Response& w) {
    w.set("Cache-Control", "no-store");
    w.set("Retry-After", "5");
    errorReply(w, 423, "RECEIVER BUSY");
}

}  // namespace calvenor
