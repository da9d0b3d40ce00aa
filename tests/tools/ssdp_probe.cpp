// A minimal SSDP searcher for the end-to-end test and the latency benchmark.
//   ssdp_probe search BIND_ADDR TARGET_ADDR ST [TIMEOUT_MS]
//       one search from BIND_ADDR to TARGET_ADDR:1900 (multicast or unicast);
//       prints the first reply (and its sender on stderr) and exits 0, or exits 1
//       when none comes in time
//   ssdp_probe latency BIND_ADDR TARGET_ADDR PORT COUNT
//       COUNT searches (PORT 1900) or echo round trips (another port), one at a
//       time; prints the median, 99th percentile and worst time in microseconds
//   ssdp_probe echo PORT
//       echoes every datagram back to its sender, for the reference round trip
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string kSearchHead = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ";

int openBound(const char* bindAddr, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, bindAddr, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(2);
    }
    // Multicast leaves through the interface of the bound address.
    in_addr itf = a.sin_addr;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
    return fd;
}

sockaddr_in target(const char* addr, int port) {
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, addr, &t.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", addr);
        std::exit(2);
    }
    return t;
}

// Waits up to `ms` for one datagram; empty when none came.
std::string receive(int fd, int ms, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[9000];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (from != nullptr) *from = peer;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int search(int argc, char** argv) {
    if (argc < 5) return 2;
    int fd = openBound(argv[2], 0);
    sockaddr_in t = target(argv[3], 1900);
    std::string msg = kSearchHead + argv[4] + "\r\n\r\n";
    int timeout = argc > 5 ? std::atoi(argv[5]) : 1000;
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&t), sizeof t);
    sockaddr_in from{};
    std::string reply = receive(fd, timeout, &from);
    if (reply.empty()) return 1;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::fprintf(stderr, "from %s:%u\n", text, static_cast<unsigned>(ntohs(from.sin_port)));
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return 0;
}

int latency(int argc, char** argv) {
    if (argc < 6) return 2;
    int fd = openBound(argv[2], 0);
    int port = std::atoi(argv[4]);
    int count = std::atoi(argv[5]);
    sockaddr_in t = target(argv[3], port);
    std::string msg = kSearchHead + "ssdp:all\r\n\r\n";
    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&t), sizeof t);
        if (receive(fd, 1000).empty()) {
            ++lost;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (us.empty()) return 1;
    std::sort(us.begin(), us.end());
    std::printf("median_us=%.1f p99_us=%.1f max_us=%.1f replies=%zu lost=%d\n", us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back(), us.size(), lost);
    return 0;
}

int echo(int argc, char** argv) {
    if (argc < 3) return 2;
    int fd = openBound("0.0.0.0", std::atoi(argv[2]));
    char buf[9000];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return 1;
        ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "search") return search(argc, argv);
    if (mode == "latency") return latency(argc, argv);
    if (mode == "echo") return echo(argc, argv);
    std::fputs("usage: ssdp_probe search BIND TARGET ST [MS] | latency BIND TARGET PORT COUNT | echo PORT\n", stderr);
    return 2;
}
