#include "server/xml_field.hpp"

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "server/utf8.hpp"

namespace calvenor {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameStart(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// One pass over the body. Every reader returns false on malformed input, which
// ends the search with the empty text.
class XmlReader {
public:
    explicit XmlReader(std::string_view s) : s_(s) {}

    enum class Kind { Start, End, Text, Eof };
    struct Token {
        Kind kind = Kind::Eof;
        std::string name;  // qualified name of a start or end tag
        bool selfClosing = false;
        std::string text;  // decoded character data, CDATA included
    };

    // The next start tag, end tag or piece of character data; comments, processing
    // instructions and declarations are consumed on the way. End tags are checked
    // against the open elements.
    bool next(Token& t) {
        for (;;) {
            t = Token{};
            if (pos_ >= s_.size()) {
                t.kind = Kind::Eof;
                return true;
            }
            if (s_[pos_] != '<') {
                t.kind = Kind::Text;
                return text(t.text);
            }
            if (starts("<!--")) {
                if (!skipPast("-->", 4)) return false;
                continue;
            }
            if (starts("<![CDATA[")) {
                t.kind = Kind::Text;
                return cdata(t.text);
            }
            if (starts("<!")) {
                if (!declaration()) return false;
                continue;
            }
            if (starts("<?")) {
                if (!processingInstruction()) return false;
                continue;
            }
            if (starts("</")) {
                t.kind = Kind::End;
                return endTag(t.name);
            }
            t.kind = Kind::Start;
            return startTag(t.name, t.selfClosing);
        }
    }

private:
    bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

    bool skipPast(std::string_view end, std::size_t from) {
        auto at = s_.find(end, pos_ + from);
        if (at == std::string_view::npos) return false;
        pos_ = at + end.size();
        return true;
    }

    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }

    bool readName(std::string& out) {
        if (pos_ >= s_.size() || !isNameStart(s_[pos_])) return false;
        std::size_t start = pos_;
        while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
        out.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // Appends the characters of s_[from, to), which must be valid UTF-8 XML
    // characters; carriage returns and CR LF pairs become line feeds, as XML
    // requires of a parser.
    bool appendChars(std::string& out, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to;) {
            auto d = decodeUtf8(s_.substr(0, to), i);
            if (!d.valid || !isXmlChar(d.value)) return false;
            if (d.value == '\r') {
                out += '\n';
                if (i + 1 < to && s_[i + 1] == '\n') ++i;
            } else {
                out.append(s_.substr(i, d.length));
            }
            i += d.length;
        }
        return true;
    }

    // "&name;" or "&#...;" at pos_: only the five predefined entities and character
    // references exist here. Any other name is an error, never a lookup.
    bool reference(std::string& out) {
        auto semi = s_.find(';', pos_);
        if (semi == std::string_view::npos) return false;
        std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (ref == "lt") return out += '<', true;
        if (ref == "gt") return out += '>', true;
        if (ref == "amp") return out += '&', true;
        if (ref == "apos") return out += '\'', true;
        if (ref == "quot") return out += '"', true;
        if (ref.size() < 2 || ref[0] != '#') return false;
        bool hex = ref[1] == 'x';
        std::string_view digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return false;
        char32_t v = 0;
        for (char c : digits) {
            int d = hex ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (d < 0) return false;
            v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (!isXmlChar(v)) return false;
        appendUtf8(out, v);
        return true;
    }

    bool text(std::string& out) {
        while (pos_ < s_.size() && s_[pos_] != '<') {
            if (s_[pos_] == '&') {
                if (!reference(out)) return false;
                continue;
            }
            std::size_t start = pos_;
            while (pos_ < s_.size() && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
            if (!appendChars(out, start, pos_)) return false;
        }
        return true;
    }

    bool cdata(std::string& out) {
        std::size_t start = pos_ + 9;
        auto end = s_.find("]]>", start);
        if (end == std::string_view::npos) return false;
        pos_ = end + 3;
        return appendChars(out, start, end);
    }

    // "<!DOCTYPE ...>" and its internal subset, or any other declaration: stepped
    // over by balancing angle brackets outside quotes and comments. Nothing in it is
    // interpreted, so entities it defines stay undefined.
    bool declaration() {
        pos_ += 2;
        int depth = 1;
        char quote = 0;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
                ++pos_;
            } else if (c == '"' || c == '\'') {
                quote = c;
                ++pos_;
            } else if (starts("<!--")) {
                if (!skipPast("-->", 4)) return false;
            } else if (c == '<') {
                ++depth;
                ++pos_;
            } else if (c == '>') {
                ++pos_;
                if (--depth == 0) return true;
            } else {
                ++pos_;
            }
        }
        return false;
    }

    bool processingInstruction() {
        pos_ += 2;
        std::string target;
        if (!readName(target)) return false;
        auto end = s_.find("?>", pos_);
        if (end == std::string_view::npos) return false;
        std::string_view content = s_.substr(pos_, end - pos_);
        pos_ = end + 2;
        // The declaration may name an encoding; bytes in any other than UTF-8 would
        // be misread, so such a body is refused rather than guessed at.
        if (equalsIgnoringCase(target, "xml")) {
            auto at = content.find("encoding");
            if (at != std::string_view::npos) {
                auto q = content.find_first_of("\"'", at);
                if (q == std::string_view::npos) return false;
                auto close = content.find(content[q], q + 1);
                if (close == std::string_view::npos) return false;
                auto enc = content.substr(q + 1, close - q - 1);
                if (!equalsIgnoringCase(enc, "utf-8") && !equalsIgnoringCase(enc, "utf8")) return false;
            }
        }
        return true;
    }

    bool startTag(std::string& name, bool& selfClosing) {
        ++pos_;
        if (!readName(name)) return false;
        for (;;) {
            bool spaced = pos_ < s_.size() && isSpace(s_[pos_]);
            skipSpace();
            if (pos_ >= s_.size()) return false;
            if (starts("/>")) {
                pos_ += 2;
                selfClosing = true;
                return true;
            }
            if (s_[pos_] == '>') {
                ++pos_;
                open_.push_back(name);
                return true;
            }
            std::string attr, ignored;
            if (!spaced || !readName(attr)) return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '=') return false;
            ++pos_;
            skipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
            char quote = s_[pos_++];
            while (pos_ < s_.size() && s_[pos_] != quote) {
                if (s_[pos_] == '<') return false;
                if (s_[pos_] == '&') {
                    if (!reference(ignored)) return false;
                    continue;
                }
                std::size_t start = pos_;
                while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
                if (!appendChars(ignored, start, pos_)) return false;
            }
            if (pos_ >= s_.size()) return false;
            ++pos_;
        }
    }

    bool endTag(std::string& name) {
        pos_ += 2;
        if (!readName(name)) return false;
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return false;
        ++pos_;
        if (open_.empty() || open_.back() != name) return false;
        open_.pop_back();
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<std::string> open_;
};

// The part after the namespace prefix: "u:CurrentURI" and "CurrentURI" both give
// "CurrentURI". A name with more than one colon is not a qualified name.
std::optional<std::string_view> localName(std::string_view qname) {
    auto colon = qname.find(':');
    if (colon == std::string_view::npos) return qname;
    if (qname.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    if (colon == 0 || colon + 1 == qname.size()) return qname;
    return qname.substr(colon + 1);
}

}  // namespace

std::string field(std::string_view body, std::string_view name) {
    XmlReader r(body);
    XmlReader::Token t;
    for (;;) {
        if (!r.next(t) || t.kind == XmlReader::Kind::Eof) return {};
        if (t.kind != XmlReader::Kind::Start) continue;
        auto local = localName(t.name);
        if (!local) return {};
        if (*local == name) break;
    }
    if (t.selfClosing) return {};
    std::string out;
    int depth = 0;  // open child elements, whose content is skipped
    for (;;) {
        if (!r.next(t)) return {};
        switch (t.kind) {
            case XmlReader::Kind::Eof: return {};
            case XmlReader::Kind::Text:
                if (depth == 0) out += t.text;
                break;
            case XmlReader::Kind::Start:
                if (!localName(t.name)) return {};
                if (!t.selfClosing) ++depth;
                break;
            case XmlReader::Kind::End:
                if (depth == 0) return out;
                --depth;
                break;
        }
    }
}

}  // namespace calvenor
