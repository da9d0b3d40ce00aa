// The stream URL a tablet hands over in SetAVTransportURI, judged against the address
// the request came from, and then parsed again by the stream client that fetches it.
#include <cstdlib>

#include "playback/http_url.hpp"
#include "receiver/ip.hpp"
#include "server/allowed_url.hpp"

using namespace calvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)parseUrl(raw);
    for (std::string_view remote : {"192.168.1.20:50000", "[fe80::1]:50000", "8.8.8.8:50000"}) {
        if (!allowedURL(raw, remote)) continue;
        // A public requester never gets a URL through.
        if (remote.starts_with("8.")) std::abort();
        // The two URL readers must agree on the host: the stream client may refuse a
        // URL the rules let through, but never fetch from anyone but the requester.
        auto url = parseHttpUrl(raw);
        if (!url) continue;
        auto host = parseIp(url->host);
        auto peer = parseIp(*splitHost(remote));
        if (!host || host->bytes != peer->bytes) std::abort();
    }
    return 0;
}
