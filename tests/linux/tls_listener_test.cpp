// The TLS listener against a real OpenSSL client: the certificate it presents,
// the protocol versions it accepts, and pairing end to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "server/serve.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

// Wraps a minimal blocking OpenSSL client that owns its context, connection and socket. Each
// handle starts null or -1, so a connect that fails halfway is still cleaned up.
struct TlsClient {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;

    ~TlsClient() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // Connects and handshakes with exactly the given protocol version (0: any).
    bool connect(std::uint16_t port, int version, const unsigned char* alpn = nullptr, unsigned alpnLen = 0) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_security_level(ctx, 0);  // let the client even offer TLS 1.1
        // Equal minimum and maximum pin exactly one version; 0 keeps the library's defaults.
        if (version) {
            SSL_CTX_set_min_proto_version(ctx, version);
            SSL_CTX_set_max_proto_version(ctx, version);
        }
        // The ALPN list is in wire form, each name preceded by its length byte.
        if (alpn) SSL_CTX_set_alpn_protos(ctx, alpn, alpnLen);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        // A 5-second receive timeout makes SSL_read fail instead of hanging on a server that never
        // answers.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) == 1;
        // Clears the thread's error queue so a refused handshake leaves nothing behind for the
        // next client's calls.
        ERR_clear_error();
        return ok;
    }

    // Writes the text, then reads until the head's blank line plus Content-Length body bytes have
    // arrived, or the read fails. For example, with the blank line at index 40 and Content-Length
    // 9, it stops once 53 bytes are held. It relies on each reply carrying Content-Length.
    std::string request(const std::string& text) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        std::string out;
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            auto end = out.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto len = std::stoul(out.substr(out.find("Content-Length: ") + 16));
            if (out.size() >= end + 4 + len) break;
        }
        return out;
    }
};

// Returns everything after the first blank line.
std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

class TlsListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick free ports, read back through tlsPort(). Discovery is off so
        // only the listeners start.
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
    // get1 hands back a reference the test must release, done by X509_free below.
    X509* peer = SSL_get1_peer_certificate(c.ssl);
    ASSERT_NE(peer, nullptr);
    unsigned char* der = nullptr;
    int len = i2d_X509(peer, &der);
    // The fingerprint is the hash over the DER the server sent, compared with the receiver's
    // stored value.
    std::string fp = hash(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    X509_free(peer);
    EXPECT_EQ(fp, rcv->fingerprint);
}

TEST_F(TlsListenerTest, AcceptsTls12And13AndRefusesOlder) {
    struct Case {
        int version;
        bool accepted;
    } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
    for (const auto& c : cases) {
        TlsClient client;
        EXPECT_EQ(client.connect(service->tlsPort(), c.version), c.accepted) << std::hex << c.version;
        if (c.accepted) {
            EXPECT_EQ(SSL_version(client.ssl), c.version);
            EXPECT_EQ(bodyOf(client.request("GET /availability HTTP/1.1\r\nHost: x\r\n\r\n")), "AVAILABLE");
        }
    }
}

TEST_F(TlsListenerTest, OffersNoApplicationProtocol) {
    // sizeof minus one drops the literal's terminating null from the wire list. A selected length
    // of 0 means the server picked no protocol.
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0, kAlpn, sizeof kAlpn - 1));
    const unsigned char* selected = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(c.ssl, &selected, &len);
    EXPECT_EQ(len, 0u);
}

TEST_F(TlsListenerTest, PairThenUseTheTokenOnTheSameConnection) {
    TlsClient c;
    ASSERT_TRUE(c.connect(service->tlsPort(), 0));
    std::string pin = rcv->pin();
    // The PIN goes as a 4-byte body. The reply body is the 64-character token, which then
    // authorises requests on the same connection.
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
    // The padding sits inside an XML comment so the envelope still parses, and it brings the total
    // to exactly size. size must be at least head plus tail.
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
    auto post = [&](TlsClient& conn, std::size_t size) {
        std::string body = soapBodyOf(size);
        return conn.request("POST /rc/control HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                            "\r\nSOAPACTION: \"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Exactly 512 KiB, 524288 bytes, is accepted and applies DesiredVolume 42.
    reply = post(c, 512 * 1024);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    EXPECT_EQ(rcv->gain(), 42);
    // The connection stays usable after a large accepted body.
    EXPECT_EQ(bodyOf(c.request("GET /availability HTTP/1.1\r\nHost: x\r\nAuthorization: " + token + "\r\n\r\n")),
              "AVAILABLE");

    // Setting the gain to 10 first makes a refused body visible as an unchanged gain.
    rcv->volume(10);
    TlsClient over;
    ASSERT_TRUE(over.connect(service->tlsPort(), 0));
    // One byte over the limit, on a fresh connection using the same token, must get 400 with
    // Connection: close and no volume change.
    reply = post(over, 512 * 1024 + 1);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 200);
    EXPECT_EQ(bodyOf(reply), "Bad request\n");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    EXPECT_EQ(rcv->gain(), 10);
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
    // Asking for the TLS port the first service already holds must fail with AddressInUse and a
    // sentence that names the port.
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
