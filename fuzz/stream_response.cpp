// What the tablet's stream server answers to the receiver's GET: the response head
// (status, interim replies, redirects, the size limit), the L16 content-type check
// and the whole body, chunked or not, as the PCM engine would read it.
#include <array>
#include <cstdlib>

#include "playback/http_client.hpp"
#include "playback/l16_stream.hpp"
#include "replay_stream.hpp"

using namespace calvenor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CancelToken ctx;
    auto conn = std::make_unique<fuzz::ReplayStream>(data, size);
    auto response = httpGetOn(ctx, std::move(conn), "http://192.168.1.20:8080/master/s1/live");
    if (!response) return 0;
    if (!response->body) std::abort();
    // The body is read whether or not the type passes, so both the framing and the
    // check see every response.
    (void)l16Rate(response->status, response->header("Content-Type"));
    std::array<std::uint8_t, 7680> buf;  // one 40 ms block at 48 kHz
    for (;;) {
        auto n = response->body->read(buf);
        if (!n || *n == 0) break;
        if (*n > buf.size()) std::abort();
    }
    return 0;
}
