// The documents tablets read, byte for byte, and the escaping of text put into them.
#include <gtest/gtest.h>

#include "receiver/receiver.hpp"
#include "server/routes.hpp"
#include "server/upnp_documents.hpp"
#include "server/xml_escape.hpp"
#include "support/fake_clock.hpp"

namespace calvenor {
namespace {

// The five markup characters become entities, and tab, LF and CR become hex character references.
// Bad UTF-8 becomes U+FFFD byte by byte (three bytes give three), U+FFFE and U+FFFF give one each,
// and valid multi-byte text passes unchanged.
TEST(Esc, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
        {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},  // copied as is
        {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},        // NUL is no XML character
        {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},    // C0 controls replaced; DEL is allowed
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                   // U+FFFD itself is kept
        {"x\xFFy", "x\xEF\xBF\xBDy"},                        // a stray byte
        {"\xC3", "\xEF\xBF\xBD"},                            // a truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong "/", byte by byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

class DocumentsTest : public ::testing::Test {
protected:
    DocumentsTest() : rcv(clock) {
        // Both the id and the 64-character fingerprint go into the device description.
        rcv.cfg.ID = "0123456789abcdef0123456789abcdef";
        rcv.fingerprint = std::string(64, 'a');
    }
    // The target is set equal to the path and the remote address to loopback. The request goes
    // through handler, and whatever it writes is returned.
    Response get(std::string path, std::string method = "GET") {
        Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.target = req.path;
        req.remoteAddr = "127.0.0.1:40000";
        Response w;
        handler(rcv, req, w);
        return w;
    }
    test::FakeClock clock;
    Receiver rcv;
};

TEST_F(DocumentsTest, DeviceDescriptionByteForByte) {
    // The name is escaped inside friendlyName, and UDN is uuid: plus the id. The fingerprint and
    // port 49153 get their own elements, and the three services follow in AV, RC, CM order, each
    // under its short path.
    rcv.cfg.Name = "Kitchen & <Den>";
    auto w = get("/description.xml");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Type"), "text/xml");
    const std::string svc =
        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:av</serviceId><SCPDURL>/av.xml</SCPDURL>"
        "<controlURL>/av/control</controlURL><eventSubURL>/av/event</eventSubURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:rc</serviceId><SCPDURL>/rc.xml</SCPDURL>"
        "<controlURL>/rc/control</controlURL><eventSubURL>/rc/event</eventSubURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:cm</serviceId><SCPDURL>/cm.xml</SCPDURL>"
        "<controlURL>/cm/control</controlURL><eventSubURL>/cm/event</eventSubURL></service>";
    EXPECT_EQ(w.body,
              "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
              "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
              "</deviceType><friendlyName>Kitchen &amp; &lt;Den&gt;</friendlyName><manufacturer>Calvenoria"
              "</manufacturer><modelName>Calvenor Receiver</modelName><UDN>uuid:0123456789abcdef0123456789abcdef"
              "</UDN><calvFingerprint>" + std::string(64, 'a') +
                  "</calvFingerprint><calvTlsPort>49153</calvTlsPort><serviceList>" + svc +
                  "</serviceList></device></root>");

    // An empty name falls back to a fixed default friendlyName.
    rcv.cfg.Name.clear();
    EXPECT_NE(get("/description.xml").body.find("<friendlyName>CALVENOR Receiver</friendlyName>"), std::string::npos);
}

TEST_F(DocumentsTest, ServiceDescriptionsByteForByte) {
    // Each service description lists action names only, with no arguments, and an empty state
    // table.
    const std::string head =
        "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><actionList>";
    const std::string tail = "</actionList><serviceStateTable/></scpd>";
    // Wraps each name in action and name elements, in the order given.
    auto acts = [](std::initializer_list<const char*> names) {
        std::string s;
        for (auto n : names) s += std::string("<action><name>") + n + "</name></action>";
        return s;
    };
    struct Case {
        std::string path, body;
    } cases[] = {
        {"/av.xml", head +
                        acts({"SetAVTransportURI", "Play", "Pause", "Stop", "GetTransportInfo", "GetMediaInfo",
                              "GetPositionInfo"}) +
                        tail},
        {"/rc.xml", head + acts({"GetVolume", "SetVolume"}) + tail},
        {"/cm.xml", head + acts({"GetProtocolInfo"}) + tail},
    };
    for (const auto& c : cases) {
        auto w = get(c.path);
        EXPECT_EQ(w.status, 200) << c.path;
        EXPECT_EQ(w.get("Content-Type"), "text/xml") << c.path;
        EXPECT_EQ(w.body, c.body) << c.path;
    }
}

TEST_F(DocumentsTest, OnlyGetOfTheExactPathsServesThem) {
    // Methods match case-sensitively, so lower-case get gets the same 404 and plain-text body as
    // POST and HEAD.
    for (auto path : {"/description.xml", "/av.xml", "/rc.xml", "/cm.xml"}) {
        for (auto method : {"POST", "HEAD", "get"}) {
            auto w = get(path, method);
            EXPECT_EQ(w.status, 404) << method << " " << path;
            EXPECT_EQ(w.body, "404 page not found\n");
        }
    }
    // Paths match exactly: a different case, a trailing slash, nesting or a near name each give
    // 404.
    for (auto path : {"/xx.xml", "/.xml", "/AV.xml", "/av.xml/", "/av/event", "/description.XML", "/av/av.xml"}) {
        EXPECT_EQ(get(path).status, 404) << path;
    }
}

TEST(SoapReply, EnvelopeByteForByte) {
    Response w;
    // The inner XML is inserted unescaped. The element is the action name plus Response, and
    // kConnectionManager supplies the ConnectionManager:1 type as the u namespace.
    response(w, kConnectionManager, "GetProtocolInfo", "<Source></Source><Sink>x</Sink>");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(w.body,
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<u:GetProtocolInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
              "<Source></Source><Sink>x</Sink></u:GetProtocolInfoResponse></s:Body></s:Envelope>");
}

}  // namespace
}  // namespace calvenor
