#pragma once
// Failures travel as values: a code that callers can branch on and the sentence a
// user (or an HTTP client) reads. Nothing in the receiver throws across a module.
#include <expected>
#include <string>
#include <utility>

namespace calvenor {

enum class Code {
    NotFound,      // a file or folder does not exist
    Io,            // reading, writing or renaming failed
    Parse,         // stored or received bytes are malformed
    Crypto,        // the crypto provider refused an operation
    InvalidPin,    // a stored PIN that is not four ASCII digits
    Invalid,       // a user's value was refused
    AddressInUse,  // a port is taken by another program
    Network,       // any other socket failure
    Timeout,       // a deadline passed
    Closed,        // the peer or our own shutdown closed the stream
    Tls,           // a TLS handshake or record failed
    Unavailable,   // this build or this OS lacks the facility
    Cancelled,     // the work's cancel token was signalled
    EndOfStream,   // a source ended where a whole unit could end
    UnexpectedEnd, // a source ended in the middle of a unit
    Refused,       // a peer's answer was not acceptable (status, type, redirect)
    Audio,         // the audio output refused an operation
};

struct Error {
    Code code;
    std::string sentence;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Code code, std::string sentence) {
    return std::unexpected(Error{code, std::move(sentence)});
}

// "<what we tried>: <reason>", the one shape of every sentence an adapter builds.
inline std::unexpected<Error> fail(Code code, std::string_view step, std::string_view reason) {
    std::string s(step);
    s += ": ";
    s += reason;
    return std::unexpected(Error{code, std::move(s)});
}

// The one sentence for cancelled work; the window only tests whether an error is set.
inline Error cancelledError() { return Error{Code::Cancelled, "context canceled"}; }

}  // namespace calvenor
