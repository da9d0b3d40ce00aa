#pragma once
// UTF-8 <-> UTF-16 for the Windows calls of the shell. Kept here until the adapters
// share one helper.
#include <string>
#include <string_view>

namespace calvenor::shell {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's sentence for a Windows error code, without the trailing line end.
std::string systemErrorText(unsigned long code);

}  // namespace calvenor::shell
