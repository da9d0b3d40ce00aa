#pragma once
// An HTTP/1.1 server: one accept thread, one thread per connection, keep-alive,
// deadlines and size limits enforced before a request reaches the handler.
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/net.hpp"
#include "platform/tls.hpp"
#include "server/http.hpp"

namespace calvenor {

using Handler = std::function<void(const Request&, Response&)>;

class HttpServer {
public:
    // `tls` is null for the plain listener.
    HttpServer(std::unique_ptr<platform::Listener> listener, std::shared_ptr<platform::TlsServer> tls,
               ServerSettings settings, Handler handler, const Clock& clock);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Status start();
    // Closes the listener, cuts every open connection and waits for their threads.
    void stop();
    std::uint16_t port() const { return port_; }
    // Connections being served right now.
    std::size_t openConnections() const;
    // Of those, the ones waiting for a request with nothing of it received.
    std::size_t idleConnections() const;

    // Serves one already accepted (and, for TLS, already wrapped) stream until it closes.
    void serveStream(platform::ByteStream& stream, bool tls);

private:
    // One admitted connection; every field is guarded by connMu_.
    struct Slot {
        platform::ByteStream* raw = nullptr;
        std::string host;
        bool idle = true;  // nothing of a request received since the accept or the last reply
        platform::Deadline idleSince;
        bool evicted = false;  // shut down to make room; its thread is on its way out
    };
    using SlotRef = std::list<Slot>::iterator;
    class Watched;

    void acceptLoop();
    // Whether a connection from `host` may have a slot now. On a full listener the
    // connection idle the longest is shut down to make room.
    bool admitLocked(const std::string& host);
    void releaseLocked(SlotRef slot);
    void connection(SlotRef slot, std::unique_ptr<platform::ByteStream> raw, platform::Deadline acceptedAt);
    // `watched` (the raw stream under `stream`) is null for streams served without a slot.
    void serve(platform::ByteStream& stream, bool tls, platform::Deadline connectedAt, Watched* watched);

    std::unique_ptr<platform::Listener> listener_;
    std::shared_ptr<platform::TlsServer> tls_;
    ServerSettings settings_;
    Handler handler_;
    const Clock& clock_;
    std::uint16_t port_;
    std::thread acceptThread_;

    mutable std::mutex connMu_;
    std::condition_variable connDone_;
    std::list<Slot> slots_;                             // open connections
    std::map<std::string, std::size_t, std::less<>> perAddress_;  // open connections by client host
    std::size_t evicted_ = 0;                           // slots_ entries shut down to make room
    bool stopping_ = false;
};

// Serialises a reply: status line, the handler's headers, Date, Content-Length.
std::string formatResponse(const Response& r, WallTime now, bool headOnly, bool close);

// RFC 7231 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(WallTime t);

}  // namespace calvenor
