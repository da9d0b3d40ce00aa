/*
 * Writes a Config as compact JSON in a fixed key order, built by hand, and reads it back with
 * nlohmann::ordered_json. The decoder hands each top-level key to a typed reader for its field. A
 * null value leaves the field at its default, and the first value of the wrong type stops decoding
 * with a Parse error naming the field.
 */
#include "receiver/config.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "receiver/base64.hpp"
#include "base/text.hpp"

namespace calvenor {
namespace {

using Json = nlohmann::ordered_json;

// Dumps a JSON string value: quotes and escapes included, non-ASCII characters kept as they are
// rather than escaped.
std::string quoted(const std::string& s) {
    // Replacing invalid UTF-8 keeps a damaged name from making the file unwritable.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds messages such as "Volume must be a whole number". It returns std::unexpected, so it
// converts to Status or Result alike.
std::unexpected<Error> badField(std::string_view field, std::string_view want) {
    return fail(Code::Parse, "decode receiver.json", std::string(field) + " must be " + std::string(want));
}

// A null value leaves `out` untouched, so the Config default survives.
Status readText(const Json& v, std::string_view field, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return badField(field, "a string");
    out = v.get<std::string>();
    return {};
}

Status readBool(const Json& v, std::string_view field, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return badField(field, "true or false");
    out = v.get<bool>();
    return {};
}

// `out` is replaced only after the whole value has decoded.
Status readBytes(const Json& v, std::string_view field, std::vector<std::uint8_t>& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return badField(field, "a Base64 string");
    auto bytes = base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return badField(field, "valid Base64");
    out = std::move(*bytes);
    return {};
}

Status readInteger(const Json& v, std::string_view field, std::int64_t& out) {
    if (v.is_null()) return {};
    // This branch takes negative integers. Non-negative literals arrive as unsigned and are
    // handled below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Unsigned values up to the int64 maximum are accepted. Larger ones, and any floating
        // value such as 50.0, fall through to the error.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return {};
        }
    }
    return badField(field, "a whole number");
}

Status readTokens(const Json& v, std::map<std::string, bool>& out) {
    // A null Tokens value empties the map, unlike the other readers, which leave their field
    // alone.
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_object()) return badField("Tokens", "an object");
    // Entries are built in a separate map, so a bad entry leaves `out` as it was.
    std::map<std::string, bool> tokens;
    for (const auto& [key, value] : v.items()) {
        bool b = false;
        if (auto st = readBool(value, "Tokens", b); !st) return st;
        tokens[key] = b;
    }
    out = std::move(tokens);
    return {};
}

// The field name passed on is the canonical spelling, so error messages do not echo the file's
// letter case.
Status readField(Config& cfg, std::string_view key, const Json& v) {
    if (equalsIgnoringCase(key, "Name")) return readText(v, "Name", cfg.Name);
    if (equalsIgnoringCase(key, "ID")) return readText(v, "ID", cfg.ID);
    if (equalsIgnoringCase(key, "PIN")) return readText(v, "PIN", cfg.PIN);
    if (equalsIgnoringCase(key, "Tokens")) return readTokens(v, cfg.Tokens);
    if (equalsIgnoringCase(key, "Cert")) return readBytes(v, "Cert", cfg.Cert);
    if (equalsIgnoringCase(key, "Key")) return readBytes(v, "Key", cfg.Key);
    if (equalsIgnoringCase(key, "Volume")) return readInteger(v, "Volume", cfg.Volume);
    if (equalsIgnoringCase(key, "SmartAudio")) return readBool(v, "SmartAudio", cfg.SmartAudio);
    if (equalsIgnoringCase(key, "ManualPause")) return readBool(v, "ManualPause", cfg.ManualPause);
    return {};  // keys the record does not have are ignored
}

}  // namespace

// Keys follow the field order of Config. Tokens come out sorted by hash because std::map iterates
// in key order.
std::string encodeConfig(const Config& cfg) {
    std::string out = "{\"Name\":" + quoted(cfg.Name) + ",\"ID\":" + quoted(cfg.ID) + ",\"PIN\":" + quoted(cfg.PIN) +
                      ",\"Tokens\":{";
    bool first = true;
    for (const auto& [hash, on] : cfg.Tokens) {
        if (!first) out += ',';
        first = false;
        out += quoted(hash);
        out += on ? ":true" : ":false";
    }
    // Base64 output needs no escaping, so it is placed between quotes directly.
    out += "},\"Cert\":\"" + base64Encode(cfg.Cert) + "\",\"Key\":\"" + base64Encode(cfg.Key) +
           "\",\"Volume\":" + std::to_string(cfg.Volume) +
           ",\"SmartAudio\":" + (cfg.SmartAudio ? "true" : "false") +
           ",\"ManualPause\":" + (cfg.ManualPause ? "true" : "false") + "}";
    return out;
}

Result<Config> decodeConfig(std::string_view json) {
    // allow_exceptions is false, so a syntax error yields a discarded value instead of throwing.
    Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded()) return fail(Code::Parse, "decode receiver.json: the file is not valid JSON");
    Config cfg;
    // A file holding just null decodes to a default Config.
    if (doc.is_null()) return cfg;
    if (!doc.is_object()) return fail(Code::Parse, "decode receiver.json: the file does not hold a JSON object");
    // Later keys win, as when the same key appears twice in different letter case.
    for (const auto& [key, value] : doc.items()) {
        // The first field that fails ends decoding. Fields read before it are dropped along with
        // cfg.
        if (auto st = readField(cfg, key, value); !st) return std::unexpected(st.error());
    }
    return cfg;
}

}  // namespace calvenor
