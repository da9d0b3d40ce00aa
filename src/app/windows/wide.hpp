#pragma once
// UTF-8 <-> UTF-16 for the shell's Windows calls, over the adapters' strict
// converter. The shell only shows texts, so malformed input (which only a broken
// caller could produce) becomes U+FFFD instead of an error.
#include <string>
#include <string_view>

namespace calvenor::shell {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's sentence for a Windows error code, without the trailing line end.
std::string systemErrorText(unsigned long code);

}  // namespace calvenor::shell
