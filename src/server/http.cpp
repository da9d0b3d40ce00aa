/*
 * Looks up headers by case-insensitive name. Set removes every earlier value before appending, so
 * afterwards the response holds that name once.
 */
#include "server/http.hpp"

#include "base/text.hpp"

namespace calvenor {

bool headerNameEquals(std::string_view a, std::string_view b) { return equalsIgnoringCase(a, b); }

std::string_view Request::header(std::string_view name) const {
    // The first match wins when a name repeats; a missing header gives an empty view, the same as
    // an empty value.
    for (const auto& [k, v] : headers) {
        if (headerNameEquals(k, name)) return v;
    }
    return {};
}

void Response::set(std::string_view name, std::string_view value) {
    remove(name);
    headers.emplace_back(std::string(name), std::string(value));
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

std::string_view Response::get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (headerNameEquals(k, name)) return v;
    }
    return {};
}

}  // namespace calvenor
