#include "receiver/status_line.hpp"

#include <algorithm>

namespace calvenor {

std::string statusLine(Receiver& rcv) {
    // Three separate reads, like the window's: any change in between triggers another update.
    auto snap = rcv.snapshot();
    if (!snap.lastError.empty()) return "Audio error - retry connection";
    if (!rcv.hasStream()) return "Waiting for tablet connection";
    std::string word;
    {
        std::lock_guard lock(rcv.mu);
        word = rcv.actualLocked();
    }
    std::replace(word.begin(), word.end(), '_', ' ');
    return word;
}

std::string privateIPv4Text(const std::vector<platform::InterfaceAddress>& list) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::string out;
    for (const auto& entry : list) {
        if (entry.prefixLength < 0) continue;
        const std::uint8_t* a = nullptr;
        if (entry.address.size() == 4) {
            a = entry.address.data();
        } else if (entry.address.size() == 16 && std::equal(kMapped, kMapped + 12, entry.address.begin())) {
            a = entry.address.data() + 12;
        } else {
            continue;
        }
        bool isPrivate = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
        if (!isPrivate) continue;
        if (!out.empty()) out += " / ";
        out += std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
    }
    return out.empty() ? "No private IPv4" : out;
}

}  // namespace calvenor
