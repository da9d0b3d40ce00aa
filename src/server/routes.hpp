#pragma once
// The one route table both listeners share, and the bearer-token checks every
// authorised endpoint uses.
#include <string>

#include "receiver/receiver.hpp"
#include "server/http.hpp"

namespace calvenor {

// Pairing bodies are a PIN; a little room keeps a malformed one answerable.
inline constexpr std::size_t kPinBodyLimit = 64;

// How many body bytes the route of `path` reads; `fallback` for routes that take
// none of their own. The server stops reading past it, and the handler refuses.
std::size_t bodyLimit(std::string_view path, std::size_t fallback);

// Writes exactly one reply for any path and method.
void handler(Receiver& rcv, const Request& req, Response& w);

// The Authorization value with one leading "Bearer " (exactly this case) removed.
std::string_view bearerToken(const Request& req);

// hash of the bearer token ("Bearer " removed once if present); never fails.
std::string tokenHash(const Request& req);

// Came over TLS and carries the 64-character token of a paired tablet.
bool authorized(Receiver& rcv, const Request& req);

// Pairing endpoints.
void pair(Receiver& rcv, const Request& req, Response& w);
void ownerPair(Receiver& rcv, const Request& req, Response& w);

// The peer has a private, link-local or loopback address.
bool ownerLAN(const Request& req);

}  // namespace calvenor
