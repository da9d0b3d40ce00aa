// The SSDP search test and reply text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "discovery/ssdp_message.hpp"

namespace calvenor {
namespace {

using namespace std::string_literals;

// kRenderer is the type given for ssdp:all and for the renderer device type in any letter case.
// Expected values are compared as views, so no copies of these texts are needed.
constexpr std::string_view kRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr std::string_view kTransport = "urn:schemas-upnp-org:service:AVTransport:1";

// Builds a search with CRLF line ends and a MAN line holding ssdp:discover, so each case varies
// only the text passed in. That text goes last, before an empty line, so a case may join several
// header lines with CRLF.
std::string search(std::string_view st) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n" +
           std::string(st) + "\r\n\r\n";
}

// By these cases a datagram is answered only if it starts with M-SEARCH in any case, holds
// ssdp:discover anywhere in any case, and its last ST line names a known target. The ST name is
// matched in any case and the value is trimmed.
TEST(SsdpMessage, ReplyTypeOfEachDatagram) {
    struct Case {
        const char* name;
        std::string datagram;
        // nullopt means the datagram must go unanswered.
        std::optional<std::string_view> want;
    };
    // The last case uses the s suffix so the NUL stays inside the string; a plain literal would
    // end the string at the NUL.
    const Case cases[] = {
        {"all", search("ST: ssdp:all"), kRenderer},
        {"root device", search("ST: upnp:rootdevice"), "upnp:rootdevice"},
        {"renderer", search("ST: urn:schemas-upnp-org:device:MediaRenderer:1"), kRenderer},
        {"renderer in lower case", search("ST: urn:schemas-upnp-org:device:mediarenderer:1"), kRenderer},
        {"transport", search("ST: urn:schemas-upnp-org:service:AVTransport:1"), kTransport},
        {"transport in upper case", search("ST: URN:SCHEMAS-UPNP-ORG:SERVICE:AVTRANSPORT:1"), kTransport},
        {"rendering control", search("ST: urn:schemas-upnp-org:service:RenderingControl:1"), std::nullopt},
        {"connection manager", search("ST: urn:schemas-upnp-org:service:ConnectionManager:1"), std::nullopt},
        {"renderer version 2", search("ST: urn:schemas-upnp-org:device:MediaRenderer:2"), std::nullopt},
        {"no space after the colon", search("st:ssdp:all"), kRenderer},
        {"blanks around the value", search("ST:   ssdp:all  "), kRenderer},
        {"tab before the value", search("ST:\tupnp:rootdevice"), "upnp:rootdevice"},
        {"blank before the name", search(" ST: ssdp:all"), std::nullopt},
        {"no target", search("X-Other: 1"), std::nullopt},
        {"empty target", search("ST:"), std::nullopt},
        {"last target decides", search("ST: upnp:rootdevice\r\nST: ssdp:all"), kRenderer},
        {"last target decides, unknown", search("ST: ssdp:all\r\nST: urn:other"), std::nullopt},
        {"bare line feeds", "M-SEARCH * HTTP/1.1\nMAN: \"ssdp:discover\"\nST: ssdp:all\n", kRenderer},
        {"no line end after the target", "m-search * HTTP/1.1\r\nMAN: ssdp:discover\r\nST: ssdp:all", kRenderer},
        {"method in lower case", "m-search * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n", kRenderer},
        {"discover anywhere", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nX: SSDP:DISCOVER\r\n", kRenderer},
        {"no ssdp:discover", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:alive\"\r\nST: ssdp:all\r\n", std::nullopt},
        {"notify", "NOTIFY * HTTP/1.1\r\nNTS: ssdp:discover\r\nST: ssdp:all\r\n", std::nullopt},
        {"search not at the start", " M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n", std::nullopt},
        {"reply from another device", "HTTP/1.1 200 OK\r\nST: ssdp:all\r\nX: ssdp:discover\r\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"NUL bytes", "M-SEARCH\0\r\nMAN: ssdp:discover\r\nST: ssdp:all\r\n"s, kRenderer},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not end the test, so every case runs and each mismatch names its case.
        EXPECT_EQ(ssdpReplyType(c.datagram), c.want) << c.name;
    }
}

// Only the first 8192 bytes count, as only they fit the receive buffer.
TEST(SsdpMessage, LooksAtTheFirst8192BytesOnly) {
    // head ends in an open X header, so the x padding that follows becomes that header's value.
    std::string head = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nX: ";
    // head is 60 bytes, so with the 8192-byte limit 8132 x's follow and fits is exactly the limit
    // in size.
    std::string fits = head + std::string(kSsdpDatagramLimit - head.size(), 'x');
    EXPECT_EQ(ssdpReplyType(fits), kRenderer);
    // This ST line lies past the limit, so it must not override ssdp:all; without the cut-off the
    // last-ST rule would make this search unanswerable.
    EXPECT_EQ(ssdpReplyType(fits + "\r\nST: urn:other\r\n"), kRenderer);
    // Here ssdp:discover appears only after 8192 x's, beyond the limit, so the datagram is not
    // taken for a search.
    std::string late = "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nX: " + std::string(kSsdpDatagramLimit, 'x') +
                       "\r\nMAN: \"ssdp:discover\"\r\n";
    EXPECT_EQ(ssdpReplyType(late), std::nullopt);
}

// The value comes from the last ST line, so "st:  B c " gives "b c" with the inner blank kept.
// With no ST line the result is empty, and a header named STX is not read as ST.
TEST(SsdpMessage, SearchTargetIsTheLastStLineTrimmedAndLowerCased) {
    EXPECT_EQ(ssdpSearchTarget("ST: A\r\nst:  B c \r\nx"), "b c");
    EXPECT_EQ(ssdpSearchTarget("X: 1\r\n"), "");
    EXPECT_EQ(ssdpSearchTarget("ST: a\r\nSTX: b\r\n"), "a");
}

// Replies are compared as exact text, so header order and CRLF ends are fixed. LOCATION holds the
// given address with port 49152 and the description path, ST echoes the type, and USN joins uuid:,
// the id and the type with "::".
TEST(SsdpMessage, ReplyTextIsExact) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(ssdpReply("10.213.0.1", kRenderer, id),
              "HTTP/1.1 200 OK\r\n"
              "CACHE-CONTROL: max-age=120\r\n"
              "EXT:\r\n"
              "LOCATION: http://10.213.0.1:49152/description.xml\r\n"
              "SERVER: Windows UPnP/1.0 CALVENOR/1.0\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
              "USN: uuid:0123456789abcdef0123456789abcdef::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
              "\r\n");
    EXPECT_EQ(ssdpReply("192.168.1.5", "upnp:rootdevice", id),
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\n"
              "LOCATION: http://192.168.1.5:49152/description.xml\r\n"
              "SERVER: Windows UPnP/1.0 CALVENOR/1.0\r\nST: upnp:rootdevice\r\n"
              "USN: uuid:0123456789abcdef0123456789abcdef::upnp:rootdevice\r\n\r\n");
}

TEST(SsdpMessage, AnswersOnlyLocalSearchers) {
    struct Case {
        // Octets in dotted order, first octet first.
        std::array<std::uint8_t, 4> address;
        bool allowed;
    };
    const Case cases[] = {
        {{10, 0, 0, 1}, true},        {{172, 16, 0, 1}, true},    {{172, 31, 255, 254}, true},
        {{192, 168, 1, 20}, true},    {{169, 254, 3, 4}, true},   {{127, 0, 0, 1}, true},
        {{172, 32, 0, 1}, false},     {{172, 15, 0, 1}, false},   {{8, 8, 8, 8}, false},
        {{203, 0, 113, 7}, false},    {{100, 64, 0, 1}, false},   {{0, 0, 0, 0}, false},
        {{255, 255, 255, 255}, false}, {{239, 255, 255, 250}, false}, {{192, 169, 0, 1}, false},
    };
    for (const auto& c : cases) {
        // dottedIPv4 labels each failure with the address as text.
        EXPECT_EQ(ssdpSearcherAllowed(c.address), c.allowed) << dottedIPv4(c.address);
    }
}

}  // namespace
}  // namespace calvenor
