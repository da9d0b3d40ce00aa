// The TLS listener against a real OpenSSL client: the certificate it presents,
// the protocol versions it accepts, and pairing end to end. Runs natively and under
// Wine: the client drives OpenSSL through memory BIOs over the portable TestClient.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/serve.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "test_client.hpp"

namespace calvenor {
namespace {

// OpenSSL client whose SSL object reads and writes memory BIOs instead of a socket: flush carries
// what OpenSSL wrote into out_ over the TestClient, and fill carries what the socket received into
// in_. connect must succeed before request or ssl are used, since both rely on ssl_ and conn_
// being set.
class TlsClient {
public:
    TlsClient() = default;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);  // frees both BIOs too
        if (ctx_) SSL_CTX_free(ctx_);
    }

    // Connects and handshakes with exactly the given protocol version (0: any).
    // `ciphers`, when given, is the TLS 1.2 cipher list the client offers, in its order.
    bool connect(std::uint16_t port, int version, const unsigned char* alpn = nullptr, unsigned alpnLen = 0,
                 const char* ciphers = nullptr) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return false;
        if (ciphers && SSL_CTX_set_cipher_list(ctx_, ciphers) != 1) return false;
        SSL_CTX_set_security_level(ctx_, 0);  // let the client even offer TLS 1.1
        // Pinning both bounds to one version makes the handshake fail unless the server accepts
        // exactly that version.
        if (version) {
            SSL_CTX_set_min_proto_version(ctx_, version);
            SSL_CTX_set_max_proto_version(ctx_, version);
        }
        if (alpn) SSL_CTX_set_alpn_protos(ctx_, alpn, alpnLen);
        conn_ = test::TestClient::connect(port);
        ssl_ = SSL_new(ctx_);
        // Whatever of ctx_ and ssl_ was created is freed by the destructor.
        if (!conn_ || !ssl_) return false;
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // The BIOs do not yet belong to ssl_ here, so they are freed directly.
        if (!in_ || !out_) {
            BIO_free(in_);
            BIO_free(out_);
            return false;
        }
        BIO_set_mem_eof_return(in_, -1);  // empty means "wait for the socket"
        // From here ssl_ owns both BIOs, which is why the destructor frees only ssl_ and ctx_.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        // Each round runs the handshake as far as buffered input allows and sends its output;
        // success needs that output sent too, so the server gets the client's last handshake
        // message. Only SSL_ERROR_WANT_READ leads to another round, after fill has fed in more
        // bytes; any other error, a failed send, end of stream or the receive timeout gives false.
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            const bool sent = flush();
            if (r == 1 && sent) return true;
            if (r == 1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !sent || !fill()) {
                // Clears OpenSSL's per-thread error queue so a failed handshake leaves nothing
                // behind for later calls on this thread.
                ERR_clear_error();
                return false;
            }
        }
    }

    // Sends one HTTP request and reads until the reply's headers and Content-Length bytes of body
    // have arrived, returning the raw reply, or an empty string if the write or its send fails. On
    // a read error it returns what had arrived so far.
    std::string request(const std::string& text) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1 || !flush()) return "";
        std::string out;
        char buf[4096];
        for (;;) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
                // When more input is wanted, pending output goes out first, then one receive from
                // the socket is fed in; anything else ends the loop.
                if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !flush() || !fill()) break;
                continue;
            }
            out.append(buf, n);
            auto end = out.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // 16 is the length of "Content-Length: "; std::stoul stops at the CR after the digits.
            auto len = std::stoul(out.substr(out.find("Content-Length: ") + 16));
            // With headers ending at index 100 and Content-Length 9, the reply is complete once
            // out holds 100 + 4 + 9 = 113 bytes.
            if (out.size() >= end + 4 + len) break;
        }
        ERR_clear_error();
        return out;
    }

    SSL* ssl() const { return ssl_; }

private:
    // What OpenSSL wrote goes out on the socket.
    bool flush() {
        char buf[4096];
        int n = 0;
        // Drains out_ completely; BIO_read returns 0 or less once it is empty.
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0) {
            if (!conn_->sendAll({buf, static_cast<std::size_t>(n)})) return false;
        }
        return true;
    }

    // What the socket received goes in to OpenSSL; false at end of stream or stall.
    bool fill() {
        auto piece = conn_->receiveSome();
        if (!piece || piece->empty()) return false;
        return BIO_write(in_, piece->data(), static_cast<int>(piece->size())) > 0;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    // Left empty until connect; flush and fill dereference it, so they run only after the TCP
    // connection exists.
    std::optional<test::TestClient> conn_;
};

// The body is everything after the first blank line of the reply.
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

class TlsListenerTest : public ::testing::Test {
protected:
    // Each test gets a receiver loaded from its own temporary directory on the fake clock, served
    // on ports 0 so the system picks free ones, which tlsPort() reports. A failed ASSERT here
    // skips the test body.
    void SetUp() override {
        auto loaded = load(dir.str(), clock);
        ASSERT_TRUE(loaded) << loaded.error().sentence;
        rcv = std::move(*loaded);
        ServeOptions options;
        options.plainPort = 0;
        options.tlsPort = 0;
        options.discovery.enabled = false;
        auto started = serve(*rcv, options);
        ASSERT_TRUE(started) << started.error().sentence;
        service = std::move(*started);
    }

    test::TempDir dir;
    test::FakeClock clock;
    std::unique_ptr<Receiver> rcv;
    std::unique_ptr<Service> service;
};

TEST_F(TlsListenerTest, PresentsTheStoredCertificate) {
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0));
    // SSL_get1_peer_certificate takes a reference that X509_free releases; i2d_X509 with der set
    // to nullptr allocates the DER buffer that OPENSSL_free releases.
    X509* peer = SSL_get1_peer_certificate(c.ssl());
    ASSERT_NE(peer, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    std::string fp = hash(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    X509_free(peer);
    // The hash of the certificate's DER encoding must equal the fingerprint the receiver stores.
    EXPECT_EQ(fp, rcv->fingerprint);
}

// The Windows build of OpenSSL leaves TLS 1.0 and 1.1 out, so there the client cannot
// even offer them; the server's refusal of them is shown by the Linux run.
TEST_F(TlsListenerTest, AcceptsTls12And13AndRefusesOlder) {
    struct Case {
        int version;
        bool accepted;
    } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
    // For each accepted version the negotiated version is checked and a request proves the
    // connection carries data.
    for (const auto& c : cases) {
        TlsClient client;
        EXPECT_EQ(client.connect(service->tlsPort(), c.version), c.accepted) << std::hex << c.version;
        if (c.accepted) {
            EXPECT_EQ(SSL_version(client.ssl()), c.version);
            EXPECT_EQ(bodyOf(client.request("GET /availability HTTP/1.1\r\nHost: x\r\n\r\n")), "AVAILABLE");
        }
    }
}

// Under TLS 1.2 only ECDHE-ECDSA with AES-GCM or ChaCha20-Poly1305, in the server's order.
TEST_F(TlsListenerTest, Tls12OffersOnlyAeadSuitesInTheServersOrder) {
    // The first offer holds only CBC suites and is refused; the last offers ChaCha20 first yet
    // gets AES128-GCM, so the server's preference decides.
    struct Case {
        const char* offered;
        const char* chosen;  // nullptr: refused
    } cases[] = {
        {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", nullptr},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        TlsClient client;
        // An offered list OpenSSL cannot use makes connect fail before any socket is opened.
        bool ok = client.connect(service->tlsPort(), TLS1_2_VERSION, nullptr, 0, c.offered);
        EXPECT_EQ(ok, c.chosen != nullptr) << c.offered;
        if (ok && c.chosen) {
            EXPECT_STREQ(SSL_get_cipher_name(client.ssl()), c.chosen) << c.offered;
        }
    }
}

TEST_F(TlsListenerTest, OffersNoApplicationProtocol) {
    // ALPN wire format: each protocol name follows its length byte, here 2 for h2 and 8 for
    // http/1.1; sizeof - 1 leaves out the literal's closing NUL.
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0, kAlpn, sizeof kAlpn - 1));
    const unsigned char* selected = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c.ssl(), &selected, &len);
    // Zero length means the server selected no protocol while the handshake still succeeded.
    EXPECT_EQ(len, 0u);
}

TEST_F(TlsListenerTest, PairThenUseTheTokenOnTheSameConnection) {
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0));
    std::string pin = rcv->pin();
    // The body is the PIN, declared as 4 bytes; the reply body is the token used on the same TLS
    // connection afterwards.
    std::string reply = c.request("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n" + pin);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_NE(reply.find("Cache-Control: no-store"), std::string::npos);
    std::string token = bodyOf(reply);
    ASSERT_EQ(token.size(), 64u);
    reply = c.request("GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(bodyOf(reply), "OK") << reply;
    reply = c.request("GET /receiver/mute HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(bodyOf(reply), "No session\n") << reply;
}

// A SOAP envelope of exactly `size` bytes, padded inside a comment.
std::string soapBodyOf(std::size_t size) {
    // size must be at least head plus tail; the 'x' padding fills the gap so the result is exactly
    // size bytes, for example 524288.
    const std::string head =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:SetVolume xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID>"
        "<Channel>Master</Channel><DesiredVolume>42</DesiredVolume></u:SetVolume></s:Body></s:Envelope><!--";
    const std::string tail = "-->";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(TlsListenerTest, SoapTakesBodiesUpTo512KiB) {
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0));
    std::string reply = c.request("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n" + rcv->pin());
    std::string token = bodyOf(reply);
    ASSERT_EQ(token.size(), 64u) << reply;
    // Posts a SetVolume envelope of the given size with the token from the pairing above, on
    // whichever connection is passed.
    auto post = [&](TlsClient& conn, std::size_t size) {
        std::string body = soapBodyOf(size);
        return conn.request("POST /rc/control HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                            "\r\nSOAPACTION: \"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // 512 KiB, 524288 bytes, is accepted and sets the gain to the envelope's 42.
    reply = post(c, 512 * 1024);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    EXPECT_EQ(rcv->gain(), 42);
    // The connection stays usable after a large accepted body.
    EXPECT_EQ(bodyOf(c.request("GET /availability HTTP/1.1\r\nHost: x\r\nAuthorization: " + token + "\r\n\r\n")),
              "AVAILABLE");

    // Setting 10 first lets the final check show that the oversized body was not applied.
    rcv->volume(10);
    TlsClient over;
    // A fresh connection, since the refused body is answered with Connection: close.
    ASSERT_TRUE(over.connect(service->tlsPort(), 0));
    reply = post(over, 512 * 1024 + 1);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
    EXPECT_EQ(bodyOf(reply), "Bad request\n");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_EQ(rcv->gain(), 10);
}

// The TLS context is built by whichever connection comes first; clients that arrive
// together on a fresh listener must all get through, with the one certificate.
TEST_F(TlsListenerTest, FirstHandshakesArrivingTogetherAllSucceed) {
    // Each thread writes only its own slots of ok and served, and all are joined before the checks
    // read them.
    constexpr int kClients = 8;
    std::vector<int> ok(kClients, 0);
    std::vector<std::string> served(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            TlsClient c;
            // On failure ok stays 0 and served stays empty, which the checks report per client.
            if (!c.connect(service->tlsPort(), 0)) return;
            ok[static_cast<std::size_t>(i)] = 1;
            X509* peer = SSL_get1_peer_certificate(c.ssl());
            unsigned char* der = nullptr;
            const int len = peer ? i2d_X509(peer, &der) : 0;
            if (len > 0) {
                served[static_cast<std::size_t>(i)] =
                    hash(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
            }
            OPENSSL_free(der);
            X509_free(peer);
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(ok[static_cast<std::size_t>(i)], 1) << "client " << i;
        EXPECT_EQ(served[static_cast<std::size_t>(i)], rcv->fingerprint) << "client " << i;
    }
}

// A certificate that OpenSSL refuses no longer stops the start (the context is built
// on first use); every handshake is refused instead, and plain HTTP keeps working.
TEST(TlsServe, ARefusedCertificateFailsTheHandshakes) {
    test::TempDir dir;
    test::FakeClock clock;
    auto rcv = load(dir.str(), clock);
    ASSERT_TRUE(rcv);
    (*rcv)->cert.certDer.resize(20);
    ServeOptions options;
    options.plainPort = 0;
    options.tlsPort = 0;
    options.discovery.enabled = false;
    auto running = serve(**rcv, options);
    ASSERT_TRUE(running) << running.error().sentence;
    // Two attempts show the refusal repeats instead of affecting only the first connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        TlsClient c;
        EXPECT_FALSE(c.connect((*running)->tlsPort(), 0)) << "attempt " << attempt;
    }
    auto conn = test::TestClient::connect((*running)->plainPort());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->sendAll(std::string_view("GET /description.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    auto head = conn->receiveSome();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK")) << *head;
}

TEST(TlsServe, ATakenPortIsReportedAndNothingStarts) {
    test::TempDir dir;
    test::FakeClock clock;
    auto rcv = load(dir.str(), clock);
    ASSERT_TRUE(rcv);
    ServeOptions first;
    first.plainPort = 0;
    first.tlsPort = 0;
    first.discovery.enabled = false;
    auto running = serve(**rcv, first);
    ASSERT_TRUE(running);
    ServeOptions clash;
    clash.plainPort = 0;
    // Reusing the first service's TLS port must make the second start fail with AddressInUse and
    // name that port in its sentence.
    clash.tlsPort = (*running)->tlsPort();
    clash.discovery.enabled = false;
    auto second = serve(**rcv, clash);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, Code::AddressInUse);
    EXPECT_NE(second.error().sentence.find(std::to_string(clash.tlsPort)), std::string::npos)
        << second.error().sentence;
}

}  // namespace
}  // namespace calvenor
