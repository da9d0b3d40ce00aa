#include "app/windows/command_line.hpp"

namespace calvenor::shell {

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // the closing quote must stay a quote
    out += '"';
    return out;
}

std::string commandLine(std::string_view program, std::span<const std::string> args) {
    std::string out = quoteArgument(program);
    for (const auto& a : args) {
        out += ' ';
        out += quoteArgument(a);
    }
    return out;
}

}  // namespace calvenor::shell
