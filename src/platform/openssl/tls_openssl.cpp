// TLS server sessions with OpenSSL 3, driven through memory BIOs so that the
// session runs over any ByteStream and its deadlines, not over a raw descriptor.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "platform/openssl/handles.hpp"
#include "platform/tls.hpp"

namespace calvenor::platform {
namespace {

using SslCtxFree = FreeWith<SSL_CTX_free>;
using SslFree = FreeWith<SSL_free>;
using X509Free = FreeWith<X509_free>;
using PkeyFree = FreeWith<EVP_PKEY_free>;

// The one place OpenSSL's error queue becomes an Error.
Error toError(std::string_view step) {
    // Takes the oldest queued OpenSSL error as the cause and clears the rest, so the next failure
    // starts from an empty queue; an empty queue (code 0) yields "unknown error".
    unsigned long code = ERR_get_error();
    std::string reason = "unknown error";
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        reason = buf;
    }
    ERR_clear_error();
    return Error{Code::Tls, std::string(step) + ": " + reason};
}

// Runs TLS over any ByteStream: OpenSSL writes records into the out_ memory BIO, flush() sends
// them through raw_, and fill() feeds raw bytes into in_ for OpenSSL to read.
class OpenSslStream final : public ByteStream {
public:
    // When SSL_new or either BIO allocation fails, ssl_ is left null, so valid() must be checked
    // before any other call.
    OpenSslStream(SSL_CTX* ctx, ByteStream& raw) : raw_(raw), ssl_(SSL_new(ctx)) {
        if (!ssl_) return;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!in || !out) {
            BIO_free(in);
            BIO_free(out);
            ssl_.reset();
            return;
        }
        // An empty memory BIO must read as "try again", not as end of stream.
        BIO_set_mem_eof_return(in, -1);
        // From here ssl_ owns both BIOs; in_ and out_ are borrowed pointers that live only as long
        // as ssl_.
        SSL_set_bio(ssl_.get(), in, out);
        SSL_set_accept_state(ssl_.get());
        in_ = in;
        out_ = out;
    }

    bool valid() const { return ssl_ != nullptr; }

    // Each pass advances the handshake, sends whatever it produced, and on WANT_READ reads one
    // more chunk from the peer; any other error ends it.
    Status handshake(Deadline deadline) {
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_.get());
            // Alerts are flushed on failure too, so a refused client learns why.
            auto flushed = flush(deadline);
            // On success the flush result is returned, so a failure to send the final flight still
            // fails the handshake.
            if (r == 1) return flushed;
            int err = SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_WANT_READ) return std::unexpected(toError("TLS handshake"));
            // A failed send stops the loop before waiting for input the peer would only send after
            // receiving ours.
            if (!flushed) return flushed;
            if (auto st = fill(deadline); !st) return st;
        }
    }

    // Returns plaintext already decrypted if any; otherwise sends pending output, reads one raw
    // chunk and tries again. A close_notify from the peer reads as 0.
    Result<std::size_t> readSome(std::span<std::uint8_t> buf, Deadline deadline) override {
        for (;;) {
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return n;
            int err = SSL_get_error(ssl_.get(), 0);
            if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (err != SSL_ERROR_WANT_READ) return std::unexpected(toError("TLS read"));
            // Post-handshake messages (session tickets, key updates) may be waiting to go out.
            if (auto st = flush(deadline); !st) return std::unexpected(st.error());
            auto filled = fill(deadline);
            if (!filled) {
                // A raw end of stream without close_notify is also reported as 0, as ByteStream
                // requires; a Closed error with eof_ unset (for example after shutdown()) stays an
                // error.
                if (filled.error().code == Code::Closed && eof_) return std::size_t{0};
                return std::unexpected(filled.error());
            }
        }
    }

    // SSL_write_ex only encrypts into the memory BIO, so this loop never waits on the network; the
    // loop covers partial writes, and a single flush then sends all records before the deadline.
    Status writeAll(std::span<const std::uint8_t> data, Deadline deadline) override {
        while (!data.empty()) {
            ERR_clear_error();
            std::size_t n = 0;
            if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
                return std::unexpected(toError("TLS write"));
            }
            data = data.subspan(n);
        }
        return flush(deadline);
    }

    // Wakes a blocked raw read or write; no close_notify is sent.
    void shutdown() override { raw_.shutdown(); }
    std::string remoteAddress() const override { return raw_.remoteAddress(); }

private:
    // Drains out_ in 16 KiB chunks: 20000 pending bytes go out as 16384 and then 3616.
    Status flush(Deadline deadline) {
        std::array<std::uint8_t, 16384> buf;
        while (BIO_ctrl_pending(out_) > 0) {
            int n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
            if (auto st = raw_.writeAll({buf.data(), static_cast<std::size_t>(n)}, deadline); !st) return st;
        }
        return {};
    }

    // One raw read of up to 16 KiB, appended to in_; a raw end of stream sets eof_ and fails with
    // Code::Closed.
    Status fill(Deadline deadline) {
        std::array<std::uint8_t, 16384> buf;
        auto n = raw_.readSome(buf, deadline);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            eof_ = true;
            return fail(Code::Closed, "TLS read", "the peer closed the connection");
        }
        BIO_write(in_, buf.data(), static_cast<int>(*n));
        return {};
    }

    ByteStream& raw_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    bool eof_ = false;
};

// Holds one configured context shared by every session. Each returned stream keeps a reference to
// `raw`, so `raw` must outlive it.
class OpenSslServer final : public TlsServer {
public:
    explicit OpenSslServer(std::unique_ptr<SSL_CTX, SslCtxFree> ctx) : ctx_(std::move(ctx)) {}

    Result<std::unique_ptr<ByteStream>> handshake(ByteStream& raw, Deadline deadline) override {
        auto stream = std::make_unique<OpenSslStream>(ctx_.get(), raw);
        if (!stream->valid()) return std::unexpected(toError("start TLS session"));
        if (auto st = stream->handshake(deadline); !st) return std::unexpected(st.error());
        return stream;
    }

private:
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
};

}  // namespace

// Configures TLS 1.2 or later with no renegotiation, tickets or session cache, limits TLS 1.2 to
// the ECDSA AEAD suites, loads the DER certificate and EC key, and checks that they match.
Result<std::unique_ptr<TlsServer>> makeTlsServer(std::span<const std::uint8_t> certDer,
                                                 std::span<const std::uint8_t> keyDer) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return std::unexpected(toError("create TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Tablets reconnect rarely; resumption state would only be something to protect.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // SSL_OP_NO_TICKET covers TLS 1.2; this stops TLS 1.3 from sending tickets after the
    // handshake.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    // TLS 1.2 offers only forward-secret AEAD suites for our ECDSA key: the CBC ones
    // carry padding-oracle history. TLS 1.3 suites are all AEAD already.
    if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                           "ECDHE-ECDSA-CHACHA20-POLY1305") != 1) {
        return std::unexpected(toError("choose the TLS cipher suites"));
    }
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

    const unsigned char* p = certDer.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
        return std::unexpected(toError("load the TLS certificate"));
    }
    const unsigned char* k = keyDer.data();
    // EVP_PKEY_EC makes parsing accept only an EC private key.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &k, static_cast<long>(keyDer.size())));
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        return std::unexpected(toError("load the TLS private key"));
    }
    // A key that does not belong to the certificate fails here, once, rather than at every
    // handshake.
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        return std::unexpected(toError("match the TLS key to its certificate"));
    }
    // The context took its own references to the certificate and key, so the local owners can free
    // theirs.
    return std::make_unique<OpenSslServer>(std::move(ctx));
}

}  // namespace calvenor::platform
