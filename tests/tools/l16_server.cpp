// A stand-in for the tablet's live stream: serves a sine tone as stereo 16-bit
// big-endian PCM over HTTP, paced in real time like a live source.
//
//   l16_server --port N [--rate 48000] [--freq 440] [--level 0.5]
//              [--type "audio/L16;rate=48000;channels=2"] [--chunked] [--seconds S]
//
// Prints "listening <port>" once ready. Every GET gets its own endless (or S second)
// stream; the path is not checked. Ends on SIGTERM/SIGINT or when killed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace {

using namespace calvenor;
using Steady = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int rate = 48000;
    double freq = 440;
    double level = 0.5;
    std::string type;
    bool chunked = false;
    double seconds = 0;  // 0: endless
};

platform::Deadline soon() { return Steady::now() + std::chrono::seconds(5); }

bool send(platform::ByteStream& s, const std::string& text) {
    return s.writeAll({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, soon()).has_value();
}

void serveOne(std::unique_ptr<platform::ByteStream> s, Options o) {
    // Read the request head; its content does not matter here.
    std::string head;
    std::uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = s->readSome(buf, soon());
        if (!n || *n == 0) return;
        head.append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + o.type + "\r\nCache-Control: no-store\r\n";
    reply += o.chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    reply += "\r\n";
    if (!send(*s, reply)) return;

    const int frames = o.rate / 25;  // 40 ms per write, like the receiver's buffers
    std::string block(static_cast<std::size_t>(frames) * 4, '\0');
    long long t = 0;
    const long long total = o.seconds > 0 ? static_cast<long long>(o.seconds * o.rate) : -1;
    auto next = Steady::now();
    while (total < 0 || t < total) {
        for (int i = 0; i < frames; ++i, ++t) {
            double v = std::sin(2 * std::numbers::pi * o.freq * static_cast<double>(t) / o.rate) * o.level * 32767.0;
            auto sample = static_cast<std::int16_t>(std::lround(v));
            auto u = static_cast<std::uint16_t>(sample);
            for (int ch = 0; ch < 2; ++ch) {
                block[static_cast<std::size_t>(i) * 4 + ch * 2] = static_cast<char>(u >> 8);
                block[static_cast<std::size_t>(i) * 4 + ch * 2 + 1] = static_cast<char>(u & 0xFF);
            }
        }
        std::string out = block;
        if (o.chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", block.size());
            out = size + block + "\r\n";
        }
        if (!send(*s, out)) return;
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);  // pacing of a live source, not test synchronisation
    }
    if (o.chunked) send(*s, "0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") o.port = std::atoi(value().c_str());
        else if (a == "--rate") o.rate = std::atoi(value().c_str());
        else if (a == "--freq") o.freq = std::atof(value().c_str());
        else if (a == "--level") o.level = std::atof(value().c_str());
        else if (a == "--type") o.type = value();
        else if (a == "--chunked") o.chunked = true;
        else if (a == "--seconds") o.seconds = std::atof(value().c_str());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (o.type.empty()) o.type = "audio/L16;rate=" + std::to_string(o.rate) + ";channels=2";
    auto listener = platform::listenTcp4(static_cast<std::uint16_t>(o.port));
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().sentence.c_str());
        return 1;
    }
    std::printf("listening %u\n", static_cast<unsigned>((*listener)->port()));
    std::fflush(stdout);
    for (;;) {
        auto s = (*listener)->accept();
        if (!s) return 1;
        std::thread(serveOne, std::move(*s), o).detach();
    }
}
