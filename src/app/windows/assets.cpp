/*
 * Finds images embedded in the exe as RCDATA resources, looked up by plain file name in a fixed
 * two-entry table. asset returns a view straight into the loaded module, and nullopt for an
 * unknown name or for a resource that can't be found, loaded or locked. writeAssets calls asset
 * for each table entry and writes the bytes it gets to `dir`, skipping entries that return
 * nothing.
 */
#include "app/windows/assets.hpp"

#include "app/windows/resources.h"
#include "app/windows/win.hpp"
#include "platform/fs.hpp"
#include "receiver/receiver.hpp"

namespace calvenor::shell {

namespace {

struct Entry {
    std::string_view name;
    int resource;
};
constexpr Entry kAssets[] = {{"logo.bmp", kLogoResource}, {"icon.ico", kIconFileResource}};

}  // namespace

std::optional<std::string_view> asset(std::string_view name) {
    for (const auto& e : kAssets) {
        if (e.name != name) continue;
        // Resources stay mapped for the life of the module: nothing to free.
        HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(e.resource), MAKEINTRESOURCEW(10));  // RT_RCDATA
        if (!found) return std::nullopt;
        HGLOBAL loaded = LoadResource(nullptr, found);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        if (!data) return std::nullopt;
        return std::string_view(static_cast<const char*>(data), SizeofResource(nullptr, found));
    }
    return std::nullopt;
}

void writeAssets(const std::string& dir) {
    for (const auto& e : kAssets) {
        // Paths are joined with a backslash, so `dir` should not already end in one.
        if (auto bytes = asset(e.name)) (void)platform::writePrivateFileDurably(dir + "\\" + std::string(e.name), *bytes);
    }
}

}  // namespace calvenor::shell
