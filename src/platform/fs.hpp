#pragma once
// Files and folders, only as far as the configuration needs them. Paths are UTF-8.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace calvenor::platform {

// Creates the folder and any missing parents, readable by the owner only.
Status createPrivateDirs(const std::string& path);

// The whole file; Code::NotFound when it does not exist.
Result<std::string> readWholeFile(const std::string& path);

// Creates or truncates the file (owner-only access), writes `bytes` and flushes them
// to the disk before returning, so a later rename publishes complete content.
Status writePrivateFileDurably(const std::string& path, std::string_view bytes);

// Renames `from` over `to` in one step, then makes the rename itself durable.
Status replaceFile(const std::string& from, const std::string& to);

}  // namespace calvenor::platform
