#pragma once
// The three reply forms every endpoint uses.
#include <string_view>

#include "server/http.hpp"

namespace calvenor {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Plain-text error: the message and one line feed.
void errorReply(Response& w, int status, std::string_view message);

// 200 with exactly the word as body, no line end.
void textReply(Response& w, std::string_view word);

// 423 "RECEIVER BUSY", not cached, retry in 5 seconds.
void busy(Response& w);

}  // namespace calvenor
