/*
 * Builds two texts for the user: a status line, and the PC's private IPv4 addresses. The status
 * line checks the receiver's last error first, then whether a stream exists, and only then reads
 * the status word under the receiver's mutex.
 */
#include "receiver/status_line.hpp"

#include <algorithm>

#include "receiver/ip.hpp"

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
    std::string out;
    for (const auto& entry : list) {
        auto ip = ipFromBytes(entry.address);
        if (entry.prefixLength < 0 || !ip || !isPrivateIPv4(*ip)) continue;
        // Addresses are held in 16 bytes with IPv4 in its mapped form, so the four IPv4 bytes
        // start at offset 12.
        const std::uint8_t* a = ip->bytes.data() + 12;
        if (!out.empty()) out += " / ";
        out += std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
               std::to_string(a[3]);
    }
    return out.empty() ? "No private IPv4" : out;
}

}  // namespace calvenor
