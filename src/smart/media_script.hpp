#pragma once
// The helper script the local media controller runs in Windows PowerShell, and its
// encoding for PowerShell's -EncodedCommand switch.
//
// Protocol on the helper's standard input and output, one line each way per
// command: "HOLD", "RESTORE", "RESET" (anything else acts as "CHECK") in;
// "LOCAL_PLAYBACK" or "OK" out. The helper ends with its input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvenor {

// The script itself: ASCII with line-feed line ends.
extern const std::string_view localMediaScript;

// UTF-8 text as UTF-16 code units, two bytes each, low byte first (characters
// beyond U+FFFF as surrogate pairs). nullopt for text that is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> utf16le(std::string_view utf8);

// What follows -EncodedCommand: the script as UTF-16LE in standard Base64 with
// padding. nullopt for text that is not valid UTF-8.
std::optional<std::string> encodedCommand(std::string_view script);

}  // namespace calvenor
