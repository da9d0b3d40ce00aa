#pragma once
// Installing into the data folder, starting with the user's logon, and the paths
// the start-up compares.
#include <string>

#include "app/windows/win.hpp"
#include "base/error.hpp"

namespace calvenor::shell {

// The running executable's full path.
std::string runningExePath();

// The absolute form of a path, so that a relative data folder still compares
// equal to the module path once the installed copy runs.
std::string fullPath(const std::string& path);

// Compares two paths without regard to letter case, and nothing else.
bool samePath(const std::string& a, const std::string& b);

// Copies the running exe to `installed`, registers the start-with-logon value,
// releases `mutex` and starts the installed copy. Shows its own message boxes.
void installAndRelaunch(const std::string& installed, platform::UniqueHandle& mutex);

// Adds (on) or removes the start-with-logon value through reg.exe.
Status startup(bool on);

}  // namespace calvenor::shell
