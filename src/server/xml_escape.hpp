#pragma once
// Escaping of variable text placed into the XML documents the receiver serves.
#include <string>
#include <string_view>

namespace calvenor {

// Quotes, ampersand, angle brackets, tab, line feed and carriage return become
// character references or entities; a byte that is not valid UTF-8 and a character
// XML 1.0 cannot carry become U+FFFD; everything else is copied.
std::string esc(std::string_view text);

}  // namespace calvenor
