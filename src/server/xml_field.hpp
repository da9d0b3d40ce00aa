#pragma once
// Reads one argument out of a SOAP request body.
#include <string>
#include <string_view>

namespace calvenor {

// The text of the first element whose local name (any namespace prefix dropped) is
// `name`: its own character data with the five predefined entities and character
// references resolved and CDATA sections included, child elements skipped. Empty
// when there is no such element or anything up to its end is not well-formed XML.
// A document type declaration is stepped over unread: no other entity is ever
// defined or expanded, so a body cannot make the reader grow or fetch anything.
std::string field(std::string_view body, std::string_view name);

}  // namespace calvenor
