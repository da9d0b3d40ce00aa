#include "playback/http_client.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/net.hpp"
#include "playback/http_url.hpp"
#include "server/http_parser.hpp"

namespace calvenor {
namespace {

using Clock = platform::Deadline::clock;

// One request on one connection, and then the body of its response. The connection
// is shut down when the token is cancelled, which fails a blocked read at once, and
// closed when this object goes.
class Exchange final : public ByteSource {
public:
    Exchange(CancelToken& ctx, std::shared_ptr<platform::ByteStream> conn)
        : ctx_(ctx), conn_(std::move(conn)), remote_(conn_->remoteAddress()), parser_(HttpParser::Kind::Response) {
        // The wake-up holds its own reference: cancel() may run it on another thread
        // even after forget() has returned in the destructor.
        wakeId_ = ctx_.onCancel([conn = conn_] { conn->shutdown(); });
        parser_.setBodySink([this](std::string_view piece) {
            body_.append(piece);
            return true;
        });
    }

    ~Exchange() override {
        ctx_.forget(wakeId_);
        conn_->shutdown();
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Status send(std::string_view request, platform::Deadline deadline) {
        auto sent = conn_->writeAll({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, deadline);
        if (!sent) return std::unexpected(orCancelled(std::move(sent.error())));
        return {};
    }

    // Reads until the final response head is in; interim (1xx) answers are skipped.
    Status readHead(platform::Deadline deadline, std::size_t maxHeaderBytes) {
        const std::string step = "read the stream's response from " + remote_;
        for (;;) {
            if (parser_.needsInput(pending_)) {
                auto n = conn_->readSome(chunk_, deadline);
                if (!n) {
                    if (n.error().code == Code::Timeout && !ctx_.cancelled()) {
                        return fail(Code::Timeout, step, "no response headers in time");
                    }
                    return std::unexpected(orCancelled(std::move(n.error())));
                }
                if (*n == 0) return fail(Code::Closed, step, "the connection closed before a response arrived");
                pending_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
            }
            const auto event = parser_.feed(pending_);
            if (parser_.headerBytes() > maxHeaderBytes) return fail(Code::Refused, step, "the response head is too large");
            switch (event) {
                case HttpParser::Event::NeedInput:
                case HttpParser::Event::MessageComplete:
                    continue;
                case HttpParser::Event::HeadersComplete: {
                    const int status = parser_.head().status;
                    if (status >= 100 && status < 200 && status != 101) continue;
                    return {};
                }
                case HttpParser::Event::Error:
                    return fail(Code::Parse, step, "malformed response: " + std::string(parser_.errorReason()));
            }
        }
    }

    HttpParser::Head& head() { return parser_.head(); }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        while (bodyAt_ == body_.size()) {
            body_.clear();
            bodyAt_ = 0;
            if (ended_) return std::size_t{0};
            if (ctx_.cancelled()) return std::unexpected(cancelledError());
            if (parser_.needsInput(pending_)) {
                // No deadline: a live stream may run for as long as playback lasts.
                auto n = conn_->readSome(chunk_, platform::Deadline::max());
                if (!n) return std::unexpected(orCancelled(std::move(n.error())));
                if (*n == 0) {
                    if (parser_.finish() == HttpParser::Event::MessageComplete) {
                        ended_ = true;
                        continue;
                    }
                    return fail(Code::UnexpectedEnd, "read the stream from " + remote_,
                                "the connection closed in the middle of the body");
                }
                pending_.append(reinterpret_cast<const char*>(chunk_.data()), *n);
            }
            switch (parser_.feed(pending_)) {
                case HttpParser::Event::MessageComplete:
                    ended_ = true;
                    break;
                case HttpParser::Event::Error:
                    return fail(Code::Parse, "read the stream from " + remote_,
                                "malformed body: " + std::string(parser_.errorReason()));
                default:
                    break;
            }
        }
        const std::size_t n = std::min(buf.size(), body_.size() - bodyAt_);
        std::memcpy(buf.data(), body_.data() + bodyAt_, n);
        bodyAt_ += n;
        return n;
    }

private:
    // A failure caused by cancellation reads as the cancellation, not as the
    // shut-down connection it shows up as.
    Error orCancelled(Error e) const { return ctx_.cancelled() ? cancelledError() : std::move(e); }

    CancelToken& ctx_;
    std::shared_ptr<platform::ByteStream> conn_;
    std::string remote_;
    std::uint64_t wakeId_ = 0;
    HttpParser parser_;
    std::array<std::uint8_t, 16 * 1024> chunk_{};
    std::string pending_;  // bytes read but not parsed yet
    std::string body_;     // decoded body bytes not handed out yet
    std::size_t bodyAt_ = 0;
    bool ended_ = false;
};

}  // namespace

std::string_view HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (headerNameEquals(k, name)) return v;
    }
    return {};
}

Result<HttpResponse> httpGet(CancelToken& ctx, const std::string& uri, const HttpClientSettings& settings) {
    auto url = parseHttpUrl(uri);
    if (!url) return std::unexpected(std::move(url.error()));

    auto connected = platform::connectTcp(url->host, url->port, Clock::now() + settings.connectTimeout, ctx);
    if (!connected) return std::unexpected(ctx.cancelled() ? cancelledError() : std::move(connected.error()));
    return httpGetOn(ctx, std::move(*connected), uri, settings);
}

Result<HttpResponse> httpGetOn(CancelToken& ctx, std::unique_ptr<platform::ByteStream> conn, const std::string& uri,
                               const HttpClientSettings& settings) {
    auto url = parseHttpUrl(uri);
    if (!url) return std::unexpected(std::move(url.error()));
    auto exchange = std::make_unique<Exchange>(ctx, std::shared_ptr<platform::ByteStream>(std::move(conn)));

    // No Accept-Encoding: the body must arrive exactly as the tablet sends it.
    const std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + url->authority + "\r\n\r\n";
    if (auto sent = exchange->send(request, Clock::now() + settings.headerTimeout); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (auto head = exchange->readHead(Clock::now() + settings.headerTimeout, settings.maxHeaderBytes); !head) {
        return std::unexpected(std::move(head.error()));
    }

    auto& head = exchange->head();
    HttpResponse response{head.status, std::move(head.headers), nullptr};
    // Every redirect is refused; the target is never contacted.
    if (response.status >= 300 && response.status < 400 && !response.header("Location").empty()) {
        return fail(Code::Refused, "fetch the stream " + uri, "redirect refused");
    }
    response.body = std::move(exchange);
    return response;
}

}  // namespace calvenor
