#pragma once
// Texts the user interfaces show: the status line and the PC's private addresses.
#include <string>
#include <vector>

#include "platform/interfaces.hpp"
#include "receiver/receiver.hpp"

namespace calvenor {

// "Audio error - retry connection", "Waiting for tablet connection", or the
// status word with blanks for underscores.
std::string statusLine(Receiver& rcv);

// Private IPv4 addresses (10/8, 172.16/12, 192.168/16) of entries that carry a mask,
// in listing order, joined by " / "; "No private IPv4" when there is none.
std::string privateIPv4Text(const std::vector<platform::InterfaceAddress>& list);

}  // namespace calvenor
