#pragma once
// Standard Base64 (RFC 4648 section 4) with "=" padding, for the byte fields of the
// configuration file.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvenor {

std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: padding required, no foreign characters. Line breaks are skipped
// because hand-edited files sometimes wrap long values.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace calvenor
