/*
 * Builds the XML the receiver serves as fixed strings: description lists the three services
 * through service(), scpd lists a service's action names from actions(), and response wraps an
 * action's result in a SOAP envelope. Only the friendly name is escaped here; response inserts its
 * body as given, so callers escape any variable text in it first.
 */
#include "server/upnp_documents.hpp"

#include <array>

#include "server/xml_escape.hpp"

namespace calvenor {
namespace {

// Listed in this order in the AVTransport description; these are the same seven names
// dispatchLocked answers.
constexpr std::array<std::string_view, 7> kAVActions = {"SetAVTransportURI", "Play",         "Pause",
                                                        "Stop",              "GetTransportInfo", "GetMediaInfo",
                                                        "GetPositionInfo"};
constexpr std::array<std::string_view, 2> kRCActions = {"GetVolume", "SetVolume"};
constexpr std::array<std::string_view, 1> kCMActions = {"GetProtocolInfo"};

constexpr std::string_view kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";

}  // namespace

// The span views these static arrays, so it stays valid for the whole program; an unknown type
// gives an empty span, and scpd then writes an empty actionList.
std::span<const std::string_view> actions(std::string_view typ) {
    if (typ == kAVTransport) return kAVActions;
    if (typ == kRenderingControl) return kRCActions;
    if (typ == kConnectionManager) return kCMActions;
    return {};
}

std::string_view serviceType(std::string_view key) {
    if (key == "av") return kAVTransport;
    if (key == "rc") return kRenderingControl;
    if (key == "cm") return kConnectionManager;
    return {};
}

// For path "av": serviceId urn:upnp-org:serviceId:av, SCPDURL /av.xml, controlURL /av/control and
// eventSubURL /av/event.
std::string service(std::string_view typ, std::string_view path) {
    std::string p(path);
    return "<service><serviceType>" + std::string(typ) + "</serviceType><serviceId>urn:upnp-org:serviceId:" + p +
           "</serviceId><SCPDURL>/" + p + ".xml</SCPDURL><controlURL>/" + p + "/control</controlURL><eventSubURL>/" +
           p + "/event</eventSubURL></service>";
}

std::string description(Receiver& rcv) {
    std::string name;
    {
        std::lock_guard lock(rcv.mu);
        name = rcv.displayNameLocked();
    }
    // cfg.ID and fingerprint never change after load, so only the name needs the lock.
    std::string out =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>";
    out += esc(name);
    out += "</friendlyName><manufacturer>Calvenoria</manufacturer><modelName>Calvenor Receiver</modelName><UDN>uuid:";
    out += rcv.cfg.ID;
    out += "</UDN><calvFingerprint>";
    out += rcv.fingerprint;
    out += "</calvFingerprint><calvTlsPort>49153</calvTlsPort><serviceList>";
    out += service(kAVTransport, "av");
    out += service(kRenderingControl, "rc");
    out += service(kConnectionManager, "cm");
    out += "</serviceList></device></root>";
    return out;
}

std::string scpd(std::string_view typ) {
    std::string out =
        "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><actionList>";
    for (auto name : actions(typ)) {
        out += "<action><name>";
        out += name;
        out += "</name></action>";
    }
    out += "</actionList><serviceStateTable/></scpd>";
    return out;
}

// For act "Play" and the AVTransport type the body sits inside <u:PlayResponse
// xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">; an empty body gives an empty element.
void response(Response& w, std::string_view typ, std::string_view act, std::string_view body) {
    std::string a(act), t(typ);
    w.status = 200;
    w.set("Content-Type", "text/xml; charset=utf-8");
    w.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + std::string(kSoapEnvelope) + "\"><s:Body><u:" + a +
             "Response xmlns:u=\"" + t + "\">" + std::string(body) + "</u:" + a + "Response></s:Body></s:Envelope>";
}

}  // namespace calvenor
