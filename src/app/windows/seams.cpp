#include "app/windows/seams.hpp"

namespace calvenor::shell {

void wireSeams(Receiver& rcv) {
    // TODO(lead): the stream client with the waveOut engine, once they land:
    //   rcv.seams.stream = <stream client + PCM engine over the winmm wave output>;
    // Until then every playback attempt fails at once and the window says so.
    // TODO(lead): the PowerShell media controller, once it lands:
    //   rcv.seams.platformMedia = [] { return <PowerShell helper controller>; };
    // Until then the Smart Audio Switch runs without a controller.
    // Retry timers keep the receiver's own task group (seams.after unset).
    (void)rcv;
}

}  // namespace calvenor::shell
