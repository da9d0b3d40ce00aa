#pragma once
// UTF-8 <-> UTF-16 for every call into the wide Windows API. Our strings are UTF-8;
// the narrow API would read them in the user's ANSI code page instead.
//
// Both directions refuse malformed input rather than substituting U+FFFD: a
// mangled path or command line would name a different file or argument, which is
// worse than an error.
#include <optional>
#include <string>
#include <string_view>

namespace calvenor::platform {

// nullopt when `text` is not valid UTF-8 (overlong forms and encoded surrogates
// included).
std::optional<std::wstring> toUtf16(std::string_view text);

// nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> toUtf8(std::wstring_view text);

}  // namespace calvenor::platform
