/*
 * Escapes text for the served XML one decoded character at a time, using decodeUtf8 so broken
 * bytes are found the same way the reader finds them.
 */
#include "server/xml_escape.hpp"

#include "server/utf8.hpp"

namespace calvenor {

std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = decodeUtf8(text, i);
        switch (d.value) {
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default:
                if (!d.valid || !isXmlChar(d.value)) {
                    // A broken byte also decodes to U+FFFD; writing the replacement instead of
                    // copying keeps the bad byte out of the output.
                    appendUtf8(out, kReplacementChar);
                } else {
                    out.append(text.substr(i, d.length));
                }
        }
        i += d.length;
    }
    return out;
}

}  // namespace calvenor
