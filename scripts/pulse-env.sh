# Private PulseAudio server for tests that play real audio. Source it, as root:
#
#     . scripts/pulse-env.sh || exit $?     # 77 (skip) when it cannot run here
#
# It starts a PulseAudio daemon of its own in a fresh folder (its own HOME,
# XDG_RUNTIME_DIR with mode 700 and XDG_CONFIG_HOME, so it never meets a user's
# server or settings), with only two modules: the native protocol on a socket in
# that folder, without cookie authentication, and a null sink "null48" at 48000 Hz
# stereo without rewinds, which is the default sink. Whatever is played there can be
# recorded with
#
#     parec -d null48.monitor --raw --format=s16le --rate=48000 --channels=2 > file
#
# Exported for clients (pactl, parec, the receiver, Wine's winepulse driver):
#   PULSE_SERVER     unix:<folder>/native, the only address clients need
#   PULSE_ENV_DIR    the folder; PULSE_ENV_DIR/pulse.log holds the server's log
# The caller's own HOME and XDG_* stay as they are (a Wine prefix under HOME keeps working).
#
# The server stops when the sourcing shell exits: the function pulse_env_stop is
# put in front of the shell's current EXIT trap. A caller that sets its EXIT trap
# afterwards must call pulse_env_stop in it. Needs pulseaudio and pulseaudio-utils.

pulse_env_stop() {
    if [ -n "${PULSE_ENV_PID:-}" ]; then
        kill "$PULSE_ENV_PID" 2>/dev/null || true
        local i
        for i in $(seq 50); do kill -0 "$PULSE_ENV_PID" 2>/dev/null || break; sleep 0.1; done
        PULSE_ENV_PID=
    fi
    [ -n "${PULSE_ENV_DIR:-}" ] && rm -rf "$PULSE_ENV_DIR"
    PULSE_ENV_DIR=
}

pulse_env_start() {
    if [ "$(id -u)" != 0 ]; then echo "SKIP: the private PulseAudio server is started as root"; return 77; fi
    if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
        echo "SKIP: pulseaudio and pulseaudio-utils are not installed"; return 77
    fi
    PULSE_ENV_DIR=$(mktemp -d /tmp/calvenor-pulse.XXXXXX)
    mkdir -p "$PULSE_ENV_DIR/home" "$PULSE_ENV_DIR/runtime" "$PULSE_ENV_DIR/config"
    chmod 700 "$PULSE_ENV_DIR/runtime"
    export PULSE_SERVER="unix:$PULSE_ENV_DIR/native"
    export PULSE_ENV_DIR
    # -n: no default.pa, so no hardware probing and no suspend-on-idle module that
    # would put the null sink to sleep between tests.
    HOME="$PULSE_ENV_DIR/home" XDG_RUNTIME_DIR="$PULSE_ENV_DIR/runtime" XDG_CONFIG_HOME="$PULSE_ENV_DIR/config" \
        pulseaudio -D -n --system=false --exit-idle-time=-1 --use-pid-file=yes --disallow-exit \
        --log-target="file:$PULSE_ENV_DIR/pulse.log" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_ENV_DIR/native" \
        -L "module-null-sink sink_name=null48 rate=48000 channels=2 format=s16le norewinds=1" \
        || { echo "pulseaudio did not start:"; cat "$PULSE_ENV_DIR/pulse.log" 2>/dev/null; return 1; }
    local i
    for i in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    if ! pactl info >/dev/null 2>&1; then
        echo "pulseaudio does not answer:"; cat "$PULSE_ENV_DIR/pulse.log"; return 1
    fi
    PULSE_ENV_PID=$(cat "$PULSE_ENV_DIR/runtime/pulse/pid")
    pactl set-default-sink null48
}

if pulse_env_start; then
    trap "pulse_env_stop; $(trap -p EXIT | sed -E "s/^trap -- '(.*)' EXIT$/\1/")" EXIT
else
    pulse_env_status=$?
    pulse_env_stop
    return "$pulse_env_status" 2>/dev/null || exit "$pulse_env_status"
fi
