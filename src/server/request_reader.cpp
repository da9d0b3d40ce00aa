/*
 * Reads bytes from one stream into a buffer, feeds them to the parser, and turns its events into
 * one Request and an Outcome per call to next. The buffer lives across calls, so bytes read past
 * one request feed the next one. Deadlines are fixed per request: headers use the shorter of the
 * header and read timeouts, and the body uses the read timeout. Both count from the accept for the
 * first request, and otherwise from the first byte after an idle wait.
 */
#include "server/request_reader.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "server/http_parser.hpp"

namespace calvenor {

RequestReader::RequestReader(platform::ByteStream& stream, const ServerSettings& settings,
                             platform::Deadline connectedAt)
    : stream_(stream),
      settings_(settings),
      parser_(std::make_unique<HttpParser>(HttpParser::Kind::Request)),
      connectedAt_(connectedAt) {}

RequestReader::~RequestReader() = default;

namespace {

// A client sending this waits for the interim 100 reply before it sends its body.
bool expectsContinue(const Request& r) { return headerNameEquals(r.header("Expect"), "100-continue"); }

}  // namespace

bool decodeTargetPath(std::string_view target, std::string& path) {
    // Absolute form ("http://host/path") names the path after the authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && headerNameEquals(target.substr(0, scheme.size()), scheme)) {
            auto slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.empty() || target.front() != '/') return false;
    target = target.substr(0, target.find_first_of("?#"));
    path.clear();
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            path += target[i];
            continue;
        }
        if (i + 2 >= target.size()) return false;
        int hi = hexDigitValue(target[i + 1]), lo = hexDigitValue(target[i + 2]);
        if (hi < 0 || lo < 0) return false;
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

RequestReader::Outcome RequestReader::next(Request& out, bool first) {
    using Event = HttpParser::Event;
    auto& p = *parser_;
    bool bodyTooLarge = false;
    // Each route says how much body it takes; known once the path is.
    std::size_t maxBody = settings_.maxBodyBytes;
    // Refusing a piece makes the parser report Error, and bodyTooLarge then turns that into a
    // request with an incomplete body instead of a 400.
    p.setBodySink([&](std::string_view piece) {
        if (out.body.size() + piece.size() > maxBody) {
            bodyTooLarge = true;
            return false;
        }
        out.body.append(piece);
        return true;
    });

    std::array<std::uint8_t, 8192> buf;
    auto readMore = [&](platform::Deadline deadline) -> Result<std::size_t> {
        auto n = stream_.readSome(buf, deadline);
        if (n && *n > 0) pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
        return n;
    };

    // Between requests the connection may sit idle; the request's own clock starts
    // with its first byte. The first request's clock started at the accept.
    auto now = first ? connectedAt_ : platform::Deadline::clock::now();
    // Between requests, when the buffer does not already hold what the parser needs, the reader
    // waits up to idleTimeout for more bytes. The idle hook runs only when nothing at all is
    // buffered, and a timeout or end of stream closes quietly.
    if (!first && p.needsInput(pending_)) {
        if (pending_.empty() && idleHook_) idleHook_();
        auto n = readMore(now + settings_.idleTimeout);
        if (!n || *n == 0) return Outcome::Closed;
        now = platform::Deadline::clock::now();
    }
    // Example: with readHeaderTimeout 10 s and readTimeout 30 s, the headers must arrive within 10
    // s of the start and the whole body within 30 s.
    const auto headerDeadline = now + std::min(settings_.readHeaderTimeout, settings_.readTimeout);
    const auto readDeadline = now + settings_.readTimeout;

    bool headersDone = false;
    for (;;) {
        if (p.needsInput(pending_)) {
            auto n = readMore(headersDone ? readDeadline : headerDeadline);
            if (!n || *n == 0) {
                if (!headersDone) return Outcome::Closed;
                // The handler still answers (its body check fails), then we close.
                out.bodyComplete = false;
                keepAlive_ = false;
                return Outcome::Request;
            }
        }
        switch (p.feed(pending_)) {
            case Event::NeedInput:
                // This is checked on every partial read, so headers sent a few bytes at a time are
                // cut off as soon as they pass the limit.
                if (!headersDone && p.headerBytes() > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
                continue;
            case Event::HeadersComplete: {
                headersDone = true;
                if (p.headerBytes() > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
                auto& head = p.head();
                out.method = std::move(head.method);
                out.target = std::move(head.target);
                out.headers = std::move(head.headers);
                if (!decodeTargetPath(out.target, out.path)) return Outcome::BadRequest;
                // The route's limit replaces the default only here, before any body byte reaches
                // the sink.
                maxBody = settings_.bodyLimit ? settings_.bodyLimit(out.path) : settings_.maxBodyBytes;
                // The 100 Continue reply uses the body deadline, and a failed write ends the
                // connection.
                if (expectsContinue(out)) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto w = stream_.writeAll(
                        {reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()}, readDeadline);
                    if (!w) return Outcome::Closed;
                }
                continue;
            }
            case Event::MessageComplete:
                // After a request asking for a protocol upgrade llhttp parses nothing more on
                // this connection; we do not upgrade, so the connection ends with the reply.
                keepAlive_ = p.keepAlive() && !p.upgrade();
                return Outcome::Request;
            case Event::Error:
                if (bodyTooLarge) {
                    out.bodyComplete = false;
                    keepAlive_ = false;
                    return Outcome::Request;
                }
                // A parse error with oversized headers is answered with 431; any other parse error
                // is answered with 400.
                if (!headersDone && p.headerBytes() > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
                return Outcome::BadRequest;
        }
    }
}

}  // namespace calvenor
