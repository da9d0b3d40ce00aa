#pragma once
// Drives llhttp over bytes as they arrive off a connection, for the requests the
// server reads and the responses the stream client reads. It pauses after a message's
// head and again at its end, so the caller can act in between: answer 100-continue,
// check a response before its body is touched, keep pipelined bytes for later.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace calvenor {

class HttpParser {
public:
    enum class Kind { Request, Response };
    enum class Event {
        NeedInput,        // every byte given was parsed; read more
        HeadersComplete,  // the head is parsed (see head())
        MessageComplete,  // the message ended, its body included
        Error,            // malformed, or the body sink refused a piece
    };

    // The head of the current message. method and target are set for requests,
    // status for responses; header values lose the blanks around them.
    struct Head {
        std::string method;
        std::string target;
        int status = 0;
        Headers headers;
    };

    // Takes each piece of decoded body (chunk framing removed); false stops parsing
    // with Event::Error.
    using BodySink = std::function<bool(std::string_view)>;

    explicit HttpParser(Kind kind);
    ~HttpParser();
    HttpParser(const HttpParser&) = delete;
    HttpParser& operator=(const HttpParser&) = delete;

    void setBodySink(BodySink sink);

    // Whether feed() needs new bytes before it can go on. After a pause llhttp must
    // run once more even without new bytes: a message without a body completes then.
    bool needsInput(const std::string& pending) const;

    // Parses from the front of `pending`, erases what was parsed and stops at the
    // first event.
    Event feed(std::string& pending);

    // The peer closed its side: MessageComplete when the message may end here (a
    // response body that runs until the close), else Error (a cut-off body or head).
    // Call only when needsInput() is true.
    Event finish();

    const Head& head() const { return head_; }
    Head& head() { return head_; }
    // Bytes of the current message's head parsed so far (the limit on header size).
    std::size_t headerBytes() const { return headerBytes_; }
    bool keepAlive() const;
    bool upgrade() const;
    // llhttp's reason for the last Error.
    std::string_view errorReason() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    Head head_;
    std::size_t headerBytes_ = 0;
    bool headersDone_ = false;
};

}  // namespace calvenor
