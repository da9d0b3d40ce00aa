#pragma once
// Display-name rules shared by the rename operation and its tests.
#include <optional>
#include <string>
#include <string_view>

namespace calvenor {

inline constexpr std::size_t kMaxNameCodePoints = 40;

// The name trimmed of Unicode white space, or nothing when it is empty, longer than
// 40 code points, or holds a control character (C0, DEL or C1).
std::optional<std::string> validDisplayName(std::string_view value);

}  // namespace calvenor
