#pragma once
#include "receiver/receiver.hpp"

namespace calvenor::shell {

// Hands the receiver this OS's playback and local media parts; the one place the
// Windows app chooses them. Called before the servers start.
void wireSeams(Receiver& rcv);

}  // namespace calvenor::shell
