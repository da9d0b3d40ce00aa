#include "server/http_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/address.hpp"
#include "server/replies.hpp"
#include "server/request_reader.hpp"

namespace calvenor {
namespace {

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 415: return "Unsupported Media Type";
        case 423: return "Locked";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// After refusing a body that was cut short, reads and drops what the peer still
// sends, for a moment, before the connection closes. Closing with unread bytes makes
// the kernel answer with a reset, and a reset can destroy the refusal in the
// peer's receive buffer before the peer has read it.
void drainBriefly(platform::ByteStream& stream) {
    constexpr auto kLinger = std::chrono::milliseconds(500);
    constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
    const auto deadline = platform::Deadline::clock::now() + kLinger;
    std::array<std::uint8_t, 16384> buf;
    for (std::size_t total = 0; total < kMaxDrain;) {
        auto n = stream.readSome(buf, deadline);
        if (!n || *n == 0) return;
        total += *n;
    }
}

}  // namespace

std::string httpDate(WallTime t) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    hh_mm_ss hms{floor<seconds>(t - days)};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(days).c_encoding()],
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return out;
}

std::string formatResponse(const Response& r, WallTime now, bool headOnly, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reasonPhrase(r.status)) + "\r\n";
    for (const auto& [k, v] : r.headers) {
        if (headerNameEquals(k, "Content-Length") || headerNameEquals(k, "Connection")) continue;
        out += k + ": " + v + "\r\n";
    }
    out += "Date: " + httpDate(now) + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly) out += r.body;
    return out;
}

HttpServer::HttpServer(std::unique_ptr<platform::Listener> listener, std::shared_ptr<platform::TlsServer> tls,
                       ServerSettings settings, Handler handler, const Clock& clock)
    : listener_(std::move(listener)),
      tls_(std::move(tls)),
      settings_(settings),
      handler_(std::move(handler)),
      clock_(clock),
      port_(listener_->port()) {}

HttpServer::~HttpServer() { stop(); }

// The accepted stream as the connection sees it: passes everything through and
// tells the server when bytes arrive on a connection it counts as idle. It sits
// under TLS, so a handshake in progress already counts as activity.
class HttpServer::Watched final : public platform::ByteStream {
public:
    Watched(HttpServer& server, Slot& slot, platform::ByteStream& raw) : server_(server), slot_(slot), raw_(raw) {}

    Result<std::size_t> readSome(std::span<std::uint8_t> buf, platform::Deadline deadline) override {
        auto n = raw_.readSome(buf, deadline);
        if (n && *n > 0 && idle_) setIdle(false);
        return n;
    }
    Status writeAll(std::span<const std::uint8_t> data, platform::Deadline deadline) override {
        return raw_.writeAll(data, deadline);
    }
    void shutdown() override { raw_.shutdown(); }
    std::string remoteAddress() const override { return raw_.remoteAddress(); }

    // The reply is out and nothing of the next request has arrived.
    void markIdle() { setIdle(true); }

private:
    // Only this connection's thread changes a slot's `idle`, so a copy of it here
    // tells without the lock whether a read has anything to change.
    void setIdle(bool idle) {
        std::lock_guard lock(server_.connMu_);
        slot_.idle = idle;
        if (idle) slot_.idleSince = platform::Deadline::clock::now();
        idle_ = idle;
    }

    HttpServer& server_;
    Slot& slot_;
    platform::ByteStream& raw_;
    bool idle_ = true;
};

Status HttpServer::start() {
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        return fail(Code::Unavailable, "start the server thread", e.what());
    }
    return {};
}

void HttpServer::stop() {
    {
        std::lock_guard lock(connMu_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& slot : slots_) slot.raw->shutdown();
    }
    listener_->close();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::unique_lock lock(connMu_);
    connDone_.wait(lock, [this] { return slots_.empty(); });
}

std::size_t HttpServer::openConnections() const {
    std::lock_guard lock(connMu_);
    return slots_.size();
}

std::size_t HttpServer::idleConnections() const {
    std::lock_guard lock(connMu_);
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.idle; }));
}

bool HttpServer::admitLocked(const std::string& host) {
    if (auto it = perAddress_.find(host); it != perAddress_.end() && it->second >= settings_.maxConnectionsPerAddress) {
        return false;
    }
    if (slots_.size() - evicted_ < settings_.maxConnections) return true;
    // An evicted connection keeps its thread for the moment it takes to notice;
    // a flood must not pile those up either.
    if (slots_.size() >= 2 * settings_.maxConnections) return false;
    // Full. A connection with nothing in flight is the cheap one to drop: HTTP
    // clients expect an idle connection to close at any time, while a newcomer
    // turned away is a request lost. Idle connections from many hosts then cannot
    // lock a new one out until their deadlines run out.
    Slot* oldest = nullptr;
    for (auto& slot : slots_) {
        if (slot.idle && !slot.evicted && (!oldest || slot.idleSince < oldest->idleSince)) oldest = &slot;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    ++evicted_;
    oldest->raw->shutdown();
    return true;
}

void HttpServer::releaseLocked(SlotRef slot) {
    if (auto it = perAddress_.find(slot->host); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    if (slot->evicted) --evicted_;
    slots_.erase(slot);
    connDone_.notify_all();
}

void HttpServer::acceptLoop() {
    for (;;) {
        auto conn = listener_->accept();
        if (!conn) {
            if (conn.error().code == Code::Closed) return;
            // Running out of descriptors or a reset in the backlog must not end the
            // server; a short pause keeps a persistent failure from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto acceptedAt = platform::Deadline::clock::now();
        std::string host(hostOf((*conn)->remoteAddress()));
        std::lock_guard lock(connMu_);
        if (stopping_) return;
        // Each connection costs a thread. Past a limit the newcomer is closed right
        // here, before it costs one: one host cannot take every slot, and a flood
        // cannot exhaust the process.
        if (!admitLocked(host)) continue;
        ++perAddress_[host];
        auto slot = slots_.insert(slots_.end(), Slot{conn->get(), std::move(host), true, acceptedAt, false});
        try {
            // Detached, but accounted for in slots_: stop() waits until every one has gone.
            std::thread([this, slot, acceptedAt, c = std::move(*conn)]() mutable {
                connection(slot, std::move(c), acceptedAt);
            }).detach();
        } catch (const std::system_error&) {
            releaseLocked(slot);  // no thread could be had: the connection closes here
        }
    }
}

void HttpServer::connection(SlotRef slot, std::unique_ptr<platform::ByteStream> raw, platform::Deadline acceptedAt) {
    {
        Watched watched(*this, *slot, *raw);
        if (tls_) {
            // The handshake is part of the first request: it spends the header budget
            // that started at the accept, so a silent or slow client is cut at the
            // same moment on both listeners.
            auto deadline = acceptedAt + std::min(settings_.readHeaderTimeout, settings_.readTimeout);
            auto secured = tls_->handshake(watched, deadline);
            if (secured) serve(**secured, true, acceptedAt, &watched);
        } else {
            serve(watched, false, acceptedAt, &watched);
        }
    }
    // Leave slots_ before `raw` is destroyed, so stop() never touches a freed stream.
    std::lock_guard lock(connMu_);
    releaseLocked(slot);
}

void HttpServer::serveStream(platform::ByteStream& stream, bool tls) {
    serve(stream, tls, platform::Deadline::clock::now(), nullptr);
}

void HttpServer::serve(platform::ByteStream& stream, bool tls, platform::Deadline connectedAt, Watched* watched) {
    RequestReader reader(stream, settings_, connectedAt);
    if (watched) reader.setIdleHook([watched] { watched->markIdle(); });
    const std::string remote = stream.remoteAddress();
    for (bool first = true;; first = false) {
        Request req;
        req.tls = tls;
        req.remoteAddr = remote;
        auto outcome = reader.next(req, first);
        Response res;
        bool close = !reader.keepAlive();
        switch (outcome) {
            case RequestReader::Outcome::Closed:
                return;
            case RequestReader::Outcome::BadRequest:
                errorReply(res, 400, "400 Bad Request");
                close = true;
                break;
            case RequestReader::Outcome::HeaderTooLarge:
                errorReply(res, 431, "431 Request Header Fields Too Large");
                close = true;
                break;
            case RequestReader::Outcome::Request:
                handler_(req, res);
                break;
        }
        auto deadline = platform::Deadline::clock::now() + settings_.writeTimeout;
        std::string wire = formatResponse(res, clock_.wallNow(), req.method == "HEAD", close);
        if (!stream.writeAll(bytesOf(wire), deadline)) return;
        if (close) {
            if (outcome == RequestReader::Outcome::Request && !req.bodyComplete) drainBriefly(stream);
            return;
        }
    }
}

}  // namespace calvenor
