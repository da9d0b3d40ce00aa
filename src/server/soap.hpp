#pragma once
// SOAP control of the three services: validation, authorisation, dispatch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "receiver/receiver.hpp"
#include "server/http.hpp"

namespace calvenor {

// Largest SOAP request body read; a larger one is refused unread.
inline constexpr std::size_t kSoapBodyLimit = 512 * 1024;

// Serves a POST to a control URL; `typ` is the service type behind that URL.
void soapControl(Receiver& rcv, std::string_view typ, const Request& req, Response& w);

// An optional sign and one or more ASCII digits, nothing else (no white space);
// nothing when malformed or out of the 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view s);

}  // namespace calvenor
