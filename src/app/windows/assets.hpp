#pragma once
// The images carried inside the exe, under their plain file names.
#include <optional>
#include <string>
#include <string_view>

namespace calvenor::shell {

// The bytes of "logo.bmp" or "icon.ico"; nothing for any other name.
std::optional<std::string_view> asset(std::string_view name);

// Writes both images into `dir` for the image loader, which reads only from disk.
// Failures are left to show as a window without logo or icon.
void writeAssets(const std::string& dir);

}  // namespace calvenor::shell
