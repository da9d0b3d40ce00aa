#pragma once
// The owner's numbered audio-session events: call state on "/receiver/audio",
// transport wishes on "/receiver/transport".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "receiver/receiver.hpp"
#include "server/http.hpp"

namespace calvenor {

// An event line is "<sequence> <word>"; the longest word with 18 digits fits easily.
inline constexpr std::size_t kEventBodyLimit = 64;

// Serves one event request; `manual` is true for "/receiver/transport". The caller
// calls update afterwards, whatever the reply.
void audioControl(Receiver& rcv, const Request& req, Response& w, bool manual);

// A sequence number: 1 to 18 ASCII digits, no sign, no leading zero, at least 1.
std::optional<std::uint64_t> parseSequence(std::string_view s);

}  // namespace calvenor
