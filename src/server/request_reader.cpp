#include "server/request_reader.hpp"

#include <algorithm>
#include <array>

#include <llhttp.h>

#include "base/text.hpp"

namespace calvenor {

struct RequestReader::Parser {
    enum class Event { None, HeadersComplete, MessageComplete };

    llhttp_t http{};
    llhttp_settings_t hooks{};
    Request* req = nullptr;
    std::string field;
    bool inValue = false;
    Event event = Event::None;
    std::size_t maxBody = 0;
    bool bodyTooLarge = false;

    static Parser& of(llhttp_t* p) { return *static_cast<Parser*>(p->data); }

    explicit Parser(std::size_t maxBodyBytes) : maxBody(maxBodyBytes) {
        llhttp_settings_init(&hooks);
        hooks.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
            of(p).req->target.append(at, n);
            return 0;
        };
        hooks.on_method = [](llhttp_t* p, const char* at, std::size_t n) {
            of(p).req->method.append(at, n);
            return 0;
        };
        hooks.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
            auto& self = of(p);
            if (self.inValue) {
                self.field.clear();
                self.inValue = false;
            }
            self.field.append(at, n);
            return 0;
        };
        hooks.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
            auto& self = of(p);
            if (!self.inValue) {
                self.req->headers.emplace_back(self.field, std::string());
                self.inValue = true;
            }
            self.req->headers.back().second.append(at, n);
            return 0;
        };
        hooks.on_header_field_complete = [](llhttp_t* p) {
            of(p).inValue = false;
            return 0;
        };
        hooks.on_header_value_complete = [](llhttp_t* p) {
            auto& self = of(p);
            if (!self.inValue) self.req->headers.emplace_back(self.field, std::string());  // empty value
            // llhttp drops the whitespace before a value but keeps the whitespace after it,
            // which is not part of the value either: a token must compare equal without it.
            auto& value = self.req->headers.back().second;
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            self.field.clear();
            self.inValue = false;
            return 0;
        };
        // Pausing at these two points lets the reader count header bytes exactly and
        // keep pipelined bytes of the next request for later.
        hooks.on_headers_complete = [](llhttp_t* p) {
            of(p).event = Event::HeadersComplete;
            return static_cast<int>(HPE_PAUSED);
        };
        hooks.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
            auto& self = of(p);
            if (self.req->body.size() + n > self.maxBody) {
                self.bodyTooLarge = true;
                return -1;
            }
            self.req->body.append(at, n);
            return 0;
        };
        hooks.on_message_complete = [](llhttp_t* p) {
            of(p).event = Event::MessageComplete;
            return static_cast<int>(HPE_PAUSED);
        };
        llhttp_init(&http, HTTP_REQUEST, &hooks);
        http.data = this;
    }
};

RequestReader::RequestReader(platform::ByteStream& stream, const ServerSettings& settings)
    : stream_(stream), settings_(settings), parser_(std::make_unique<Parser>(settings.maxBodyBytes)) {}

RequestReader::~RequestReader() = default;

namespace {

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
    using Event = Parser::Event;
    auto& p = *parser_;
    p.req = &out;
    p.field.clear();
    p.inValue = false;
    p.event = Event::None;
    p.bodyTooLarge = false;

    std::array<std::uint8_t, 8192> buf;
    auto readMore = [&](platform::Deadline deadline) -> Result<std::size_t> {
        auto n = stream_.readSome(buf, deadline);
        if (n && *n > 0) pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
        return n;
    };

    // Between requests the connection may sit idle; the request's own clock starts
    // with its first byte.
    auto now = platform::Deadline::clock::now();
    if (!first && pending_.empty()) {
        auto n = readMore(now + settings_.idleTimeout);
        if (!n || *n == 0) return Outcome::Closed;
        now = platform::Deadline::clock::now();
    }
    const auto headerDeadline = now + std::min(settings_.readHeaderTimeout, settings_.readTimeout);
    const auto readDeadline = now + settings_.readTimeout;

    bool headersDone = false;
    bool resumed = false;  // llhttp must run once more after a pause, even with no new bytes
    std::size_t headerBytes = 0;
    for (;;) {
        if (pending_.empty() && !resumed) {
            auto n = readMore(headersDone ? readDeadline : headerDeadline);
            if (!n || *n == 0) {
                if (!headersDone) return Outcome::Closed;
                // The handler still answers (its body check fails), then we close.
                out.bodyComplete = false;
                keepAlive_ = false;
                return Outcome::Request;
            }
        }
        resumed = false;
        auto err = llhttp_execute(&p.http, pending_.data(), pending_.size());
        std::size_t consumed =
            err == HPE_OK ? pending_.size() : static_cast<std::size_t>(llhttp_get_error_pos(&p.http) - pending_.data());
        if (!headersDone) headerBytes += consumed;
        pending_.erase(0, consumed);

        if (err == HPE_OK) {
            if (!headersDone && headerBytes > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
            continue;
        }
        if (err == HPE_PAUSED && p.event == Event::HeadersComplete) {
            llhttp_resume(&p.http);
            p.event = Event::None;
            headersDone = true;
            resumed = true;
            if (headerBytes > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
            if (!decodeTargetPath(out.target, out.path)) return Outcome::BadRequest;
            p.maxBody = settings_.bodyLimit ? settings_.bodyLimit(out.path) : settings_.maxBodyBytes;
            if (expectsContinue(out)) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto w = stream_.writeAll({reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()},
                                          readDeadline);
                if (!w) return Outcome::Closed;
            }
            continue;
        }
        if (err == HPE_PAUSED && p.event == Event::MessageComplete) {
            llhttp_resume(&p.http);
            p.event = Event::None;
            // After a request asking for a protocol upgrade llhttp parses nothing more on
            // this connection; we do not upgrade, so the connection ends with the reply.
            keepAlive_ = llhttp_should_keep_alive(&p.http) != 0 && p.http.upgrade == 0;
            return Outcome::Request;
        }
        if (p.bodyTooLarge) {
            out.bodyComplete = false;
            keepAlive_ = false;
            return Outcome::Request;
        }
        if (!headersDone && headerBytes > settings_.maxHeaderBytes) return Outcome::HeaderTooLarge;
        return Outcome::BadRequest;
    }
}

}  // namespace calvenor
