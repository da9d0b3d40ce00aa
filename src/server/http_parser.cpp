#include "server/http_parser.hpp"

#include <llhttp.h>

namespace calvenor {

struct HttpParser::Impl {
    llhttp_t http{};
    llhttp_settings_t hooks{};
    HttpParser* owner = nullptr;
    std::string field;
    bool inValue = false;
    Event event = Event::NeedInput;
    bool paused = false;
    BodySink body;

    static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }
    Head& head() { return owner->head_; }

    Impl(HttpParser* parser, Kind kind) : owner(parser) {
        llhttp_settings_init(&hooks);
        hooks.on_message_begin = [](llhttp_t* p) {
            auto& self = of(p);
            self.head() = Head{};
            self.field.clear();
            self.inValue = false;
            return 0;
        };
        hooks.on_url = [](llhttp_t* p, const char* at, std::size_t n) {
            of(p).head().target.append(at, n);
            return 0;
        };
        hooks.on_method = [](llhttp_t* p, const char* at, std::size_t n) {
            of(p).head().method.append(at, n);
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
                self.head().headers.emplace_back(self.field, std::string());
                self.inValue = true;
            }
            self.head().headers.back().second.append(at, n);
            return 0;
        };
        hooks.on_header_field_complete = [](llhttp_t* p) {
            of(p).inValue = false;
            return 0;
        };
        hooks.on_header_value_complete = [](llhttp_t* p) {
            auto& self = of(p);
            auto& headers = self.head().headers;
            if (!self.inValue) headers.emplace_back(self.field, std::string());  // empty value
            // llhttp drops the whitespace before a value but keeps the whitespace after it,
            // which is not part of the value either: a token must compare equal without it.
            auto& value = headers.back().second;
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            self.field.clear();
            self.inValue = false;
            return 0;
        };
        // Pausing at these two points lets the caller count header bytes exactly, look at
        // a head before any of its body is parsed, and keep the next message's bytes.
        hooks.on_headers_complete = [](llhttp_t* p) {
            auto& self = of(p);
            self.head().status = llhttp_get_status_code(p);
            self.event = Event::HeadersComplete;
            return static_cast<int>(HPE_PAUSED);
        };
        hooks.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
            auto& self = of(p);
            if (self.body && !self.body(std::string_view(at, n))) return -1;
            return 0;
        };
        hooks.on_message_complete = [](llhttp_t* p) {
            of(p).event = Event::MessageComplete;
            return static_cast<int>(HPE_PAUSED);
        };
        llhttp_init(&http, kind == Kind::Request ? HTTP_REQUEST : HTTP_RESPONSE, &hooks);
        http.data = this;
    }
};

HttpParser::HttpParser(Kind kind) : impl_(std::make_unique<Impl>(this, kind)) {}

HttpParser::~HttpParser() = default;

void HttpParser::setBodySink(BodySink sink) { impl_->body = std::move(sink); }

bool HttpParser::needsInput(const std::string& pending) const { return pending.empty() && !impl_->paused; }

HttpParser::Event HttpParser::feed(std::string& pending) {
    auto& p = *impl_;
    if (p.paused) {
        llhttp_resume(&p.http);
        p.paused = false;
    }
    p.event = Event::NeedInput;
    const auto err = llhttp_execute(&p.http, pending.data(), pending.size());
    const std::size_t consumed =
        err == HPE_OK ? pending.size() : static_cast<std::size_t>(llhttp_get_error_pos(&p.http) - pending.data());
    if (!headersDone_) headerBytes_ += consumed;
    pending.erase(0, consumed);
    if (err == HPE_OK) return Event::NeedInput;
    if (err != HPE_PAUSED) return Event::Error;
    if (p.event == Event::HeadersComplete) {
        // Stays paused until the next feed(), which must run even without new bytes.
        p.paused = true;
        headersDone_ = true;
    } else if (p.event == Event::MessageComplete) {
        // Ready for the next message at once: between messages feed() needs bytes.
        llhttp_resume(&p.http);
        headersDone_ = false;
        headerBytes_ = 0;
    }
    return p.event;
}

HttpParser::Event HttpParser::finish() {
    auto& p = *impl_;
    if (p.paused) {
        llhttp_resume(&p.http);
        p.paused = false;
    }
    p.event = Event::NeedInput;
    const auto err = llhttp_finish(&p.http);
    // A body that runs until the close completes here, through on_message_complete.
    if (err == HPE_PAUSED && p.event == Event::MessageComplete) {
        llhttp_resume(&p.http);
        headersDone_ = false;
        headerBytes_ = 0;
        return Event::MessageComplete;
    }
    // HPE_OK without the callback: the close fell between messages.
    if (err == HPE_OK && !headersDone_ && headerBytes_ == 0) return Event::MessageComplete;
    return Event::Error;
}

bool HttpParser::keepAlive() const { return llhttp_should_keep_alive(&impl_->http) != 0; }

bool HttpParser::upgrade() const { return impl_->http.upgrade != 0; }

std::string_view HttpParser::errorReason() const {
    const char* reason = llhttp_get_error_reason(&impl_->http);
    return reason != nullptr ? std::string_view(reason) : std::string_view("malformed message");
}

}  // namespace calvenor
