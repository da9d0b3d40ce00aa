#pragma once
// The UPnP device description, the three service descriptions and the SOAP reply
// envelope, byte for byte as tablets expect them (no white space anywhere).
#include <span>
#include <string>
#include <string_view>

#include "receiver/receiver.hpp"
#include "server/http.hpp"

namespace calvenor {

inline constexpr std::string_view kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr std::string_view kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The only media the receiver plays: stereo L16 at 44.1 or 48 kHz, pulled over HTTP.
inline constexpr std::string_view kSinkProtocols =
    "http-get:*:audio/L16;rate=44100;channels=2:*,http-get:*:audio/L16;rate=48000;channels=2:*";

inline constexpr std::string_view kTextXml = "text/xml";

// The action names listed in a service's description, in their listed order; empty
// for a type that is not one of the three.
std::span<const std::string_view> actions(std::string_view typ);

// The service type behind a key ("av", "rc", "cm"); empty for any other key.
std::string_view serviceType(std::string_view key);

// The device description; takes mu while it reads the name.
std::string description(Receiver& rcv);

// One <service> element of the device description.
std::string service(std::string_view typ, std::string_view path);

// The service description: the action names, no arguments, an empty state table.
std::string scpd(std::string_view typ);

// A SOAP reply: 200, text/xml in UTF-8, the action's response element in the
// service's namespace around `body`.
void response(Response& w, std::string_view typ, std::string_view act, std::string_view body);

}  // namespace calvenor
