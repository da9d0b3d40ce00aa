// Reading one argument out of a SOAP body.
#include <gtest/gtest.h>

#include "server/xml_field.hpp"

namespace calvenor {
namespace {

// Wraps a fragment in a SOAP action that already holds an InstanceID argument and declares utf-8.
// Each case thus also shows that another argument is passed over, and gives the "another encoding"
// case something to differ from.
std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
           "<InstanceID>0</InstanceID>" +
           inner + "</u:SetAVTransportURI></s:Body></s:Envelope>";
}

// An empty want covers both an element that is present but empty and every input the parser
// refuses, since field gives the same empty string for both.
TEST(Field, Table) {
    struct Case {
        // Printed with a failing expectation to name the case.
        const char* what;
        std::string body;
        std::string want;
    } cases[] = {
        {"plain", envelope("<CurrentURI>http://a/b</CurrentURI>"), "http://a/b"},
        {"any prefix", envelope("<x:CurrentURI xmlns:x=\"urn:x\">v</x:CurrentURI>"), "v"},
        {"first match wins", envelope("<CurrentURI>one</CurrentURI><CurrentURI>two</CurrentURI>"), "one"},
        {"case matters", envelope("<currenturi>v</currenturi>"), ""},
        {"missing", envelope(""), ""},
        {"self-closing", envelope("<CurrentURI/>"), ""},
        {"empty", envelope("<CurrentURI></CurrentURI>"), ""},
        {"predefined entities", envelope("<CurrentURI>a&amp;b&lt;&gt;&quot;&apos;</CurrentURI>"), "a&b<>\"'"},
        {"character references", envelope("<CurrentURI>&#65;&#x42;&#x20AC;&#x1F3B5;</CurrentURI>"),
         "AB\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
        {"CDATA kept verbatim", envelope("<CurrentURI>a<![CDATA[<b>&amp;]]>c</CurrentURI>"), "a<b>&amp;c"},
        {"children skipped", envelope("<CurrentURI>a<i>x<j>y</j></i>b<k/>c</CurrentURI>"), "abc"},
        {"comments skipped", envelope("<CurrentURI>a<!-- x -->b</CurrentURI>"), "ab"},
        {"nested deeper", "<a><b><c:CurrentURI>deep</c:CurrentURI></b></a>", "deep"},
        {"white space kept", envelope("<CurrentURI> v </CurrentURI>"), " v "},
        {"CR LF read as LF", envelope("<CurrentURI>a\r\nb\rc</CurrentURI>"), "a\nb\nc"},
        {"attributes", envelope("<CurrentURI a=\"1\" b='&amp;'>v</CurrentURI>"), "v"},
        {"unclosed element", "<s:Envelope><CurrentURI>http://a/b", ""},
        {"unclosed child", envelope("<CurrentURI>a<i>b</CurrentURI>"), ""},
        {"mismatched end before", "<a><b></a><CurrentURI>v</CurrentURI>", ""},
        {"unknown entity", envelope("<CurrentURI>a&nbsp;b</CurrentURI>"), ""},
        {"bare ampersand", envelope("<CurrentURI>a & b</CurrentURI>"), ""},
        {"reference to a non-character", envelope("<CurrentURI>&#0;</CurrentURI>"), ""},
        {"reference to a surrogate", envelope("<CurrentURI>&#xD800;</CurrentURI>"), ""},
        {"uppercase X reference", envelope("<CurrentURI>&#X41;</CurrentURI>"), ""},
        {"invalid UTF-8", envelope("<CurrentURI>a\xFF</CurrentURI>"), ""},
        {"control character", envelope("<CurrentURI>a\x01</CurrentURI>"), ""},
        {"unquoted attribute", envelope("<CurrentURI a=1>v</CurrentURI>"), ""},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CurrentURI>v</CurrentURI>", ""},
        {"not XML", "CurrentURI=http://a/b", ""},
        {"empty body", "", ""},
        {"unterminated CDATA", envelope("<CurrentURI><![CDATA[abc</CurrentURI>"), ""},
        {"unterminated comment", "<!-- <CurrentURI>v</CurrentURI>", ""},
        {"two colons", "<a:b:CurrentURI>v</a:b:CurrentURI>", ""},
        {"DTD stepped over", "<!DOCTYPE a [<!ELEMENT a ANY>]><a><CurrentURI>v</CurrentURI></a>", "v"},
        {"entity from a DTD never expands",
         "<!DOCTYPE a [<!ENTITY e \"boom\">]><a><CurrentURI>x&e;y</CurrentURI></a>", ""},
        {"external entity never fetched",
         "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a><CurrentURI>&e;</CurrentURI></a>", ""},
        {"a '>' inside a quoted DTD value",
         "<!DOCTYPE a [<!ENTITY e \"<x>\">]><a><CurrentURI>v</CurrentURI></a>", "v"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every case is checked even after one fails.
    for (const auto& c : cases) EXPECT_EQ(field(c.body, "CurrentURI"), c.want) << c.what;
}

TEST(Field, StopsAtTheElementItLooksFor) {
    // Whatever follows the element does not matter, broken or not.
    EXPECT_EQ(field("<a><DesiredVolume>42</DesiredVolume><<<&bogus;", "DesiredVolume"), "42");
}

// Each "&amp;" is five input bytes that decode to one: 50,000 bytes of references give 10,000
// ampersands, so decoding shrinks the text rather than growing it.
TEST(Field, ManyEntitiesDoNotGrowTheOutputBeyondTheInput) {
    std::string body = "<CurrentURI>";
    for (int i = 0; i < 10000; ++i) body += "&amp;";
    body += "</CurrentURI>";
    // The result must be exactly 10,000 characters, one for each reference, with nothing dropped
    // or doubled.
    EXPECT_EQ(field(body, "CurrentURI"), std::string(10000, '&'));
}

}  // namespace
}  // namespace calvenor
