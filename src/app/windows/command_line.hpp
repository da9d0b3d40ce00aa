#pragma once
// Building a Windows command line from separate arguments. OS-free, so the quoting
// is checked on any OS against the rules the C runtime uses to split it again.
#include <span>
#include <string>
#include <string_view>

namespace calvenor::shell {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back
// unchanged: quotes are escaped, and backslashes doubled only before a quote.
std::string quoteArgument(std::string_view arg);

// The program and its arguments, each quoted as needed, joined by blanks.
std::string commandLine(std::string_view program, std::span<const std::string> args);

}  // namespace calvenor::shell
