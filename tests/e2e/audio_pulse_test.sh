#!/usr/bin/env bash
# Real audio out of the PCM engine: the tone tool plays through this build's wave
# output into a private PulseAudio null sink, and parec records the sink's monitor.
# Checks the pitch (the device runs at the stream's rate), the level at volume 100
# and 50, that a cancelled playback goes quiet within the engine's 240 ms ring, and
# that losing the sound server mid-stream ends the playback with an error.
# Usage: audio_pulse_test.sh TONE_TOOL PCM_CHECK [wine]
#   with "wine", TONE_TOOL is the Windows build, run under Wine (winmm -> winepulse).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$(readlink -f "$1")
check=$(readlink -f "$2")
mode=${3:-native}
[ -x "$check" ] || { echo "SKIP: the checker is missing ($check); build the Linux preset first"; exit 77; }
command -v parec >/dev/null || { echo "SKIP: parec (pulseaudio-utils) is not installed"; exit 77; }
. "$here/scripts/pulse-env.sh" || exit $?
work=$(mktemp -d)
trap 'pulse_env_stop; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- pulse log"; tail -20 "$PULSE_ENV_DIR/pulse.log" || true; exit 1; }

run_tool() {
    if [ "$mode" = wine ]; then
        WINE_TIMEOUT=60 "$here/scripts/wine-run" "$tool" "$@" | tr -d '\r'
    else
        timeout 60 "$tool" "$@"
    fi
}

size_of() { stat -c %s "$1"; }

# record NAME TOOL-ARGS...: plays while recording; keeps recording 600 ms of audio
# after the tool ends, since that tail shows whether a stop was quiet.
record() {
    local name=$1 out="$work/$1.raw" before deadline
    shift
    parec -d null48.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 >"$out" &
    local rec=$!
    deadline=$((SECONDS + 10))
    until pactl list short source-outputs | grep -q .; do
        [ $SECONDS -lt $deadline ] || fail "parec did not connect"
        sleep 0.05
    done
    run_tool "$@" || { kill "$rec"; fail "$name: the tone tool failed"; }
    before=$(size_of "$out")
    deadline=$((SECONDS + 10))
    until [ "$(size_of "$out")" -ge $((before + 48000 * 4 * 6 / 10)) ]; do
        [ $SECONDS -lt $deadline ] || { kill "$rec"; fail "$name: the recording stalled"; }
        sleep 0.05
    done
    kill "$rec"
    wait "$rec" 2>/dev/null || true
    "$check" "$out" >"$work/$name.txt"
    echo "$name: $(tr '\n' ' ' <"$work/$name.txt")"
}

val() { sed -n "s/^$2=//p" "$work/$1.txt"; }
within() {  # VALUE LOW HIGH
    awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'
}

# Not a single device must be left over between runs: each engine closes its stream.
record full --gain 100 --ms 1500
record half --gain 50 --ms 1500
record cd --rate 44100 --gain 100 --ms 1500
record cancel --gain 100 --ms 4000 --cancel-after 1000
# The same tone arriving in real time, as a tablet sends it (native only: the tool's
# pacing is not what the Wine run checks).
[ "$mode" = native ] && record live --gain 100 --ms 1500 --live

# A 16384-amplitude sine has an RMS of 11585.
within "$(val full rms)" 11000 12200 || fail "level at volume 100: $(val full rms)"
within "$(val full freq)" 430 450 || fail "pitch at 48000 Hz: $(val full freq)"
# The end of the stream resets the device, cutting off what was still queued (up to
# the ring's 240 ms and the server's 80 ms); nothing plays on beyond the stream.
# An underrun on a busy machine splits 10 ms windows, hence the upper margin.
within "$(val full played_ms)" 1100 1700 || fail "played $(val full played_ms) ms of 1500"
ratio=$(awk -v a="$(val half rms)" -v b="$(val full rms)" 'BEGIN { printf "%.3f", a / b }')
within "$ratio" 0.48 0.52 || fail "volume 50 gives a level ratio of $ratio"
within "$(val cd freq)" 430 450 || fail "pitch at 44100 Hz: $(val cd freq)"
within "$(val cd played_ms)" 1100 1700 || fail "played $(val cd played_ms) ms of 1500 at 44100 Hz"
# Cancelled 1000 ms after the first buffer was queued: what was queued by then
# (the ring, and the server's buffer) must not play on. Counted in loud windows, so
# that an underrun on a busy machine does not stretch it.
within "$(val cancel played_ms)" 700 1340 || fail "cancelled after 1000 ms, but $(val cancel played_ms) ms played"
if [ "$mode" = native ]; then
    within "$(val live rms)" 11000 12200 || fail "level of the live tone: $(val live rms)"
    within "$(val live freq)" 430 450 || fail "pitch of the live tone: $(val live freq)"
    within "$(val live played_ms)" 1100 1700 || fail "played $(val live played_ms) ms of the 1500 ms live tone"
fi

# A sound server that goes away in the middle of a stream ends the playback with the
# output's error at once, rather than leaving the engine waiting on buffers nobody
# will take: with the source ahead (the ring full, the output's helper in the loop)
# and with a live one (the engine's own write meets it). Last, since it takes the
# server down; the second case gets a new one.
if [ "$mode" = native ]; then
    for pace in ready live; do
        flag=; [ $pace = live ] && flag=--live
        timeout 60 "$tool" --gain 100 --ms 20000 $flag >"$work/gone.txt" 2>&1 &
        player=$!
        deadline=$((SECONDS + 10))
        until pactl list short sink-inputs 2>/dev/null | grep -q .; do
            [ $SECONDS -lt $deadline ] || fail "the tone tool did not start playing ($pace)"
            sleep 0.05
        done
        sleep 0.3
        killed=$(date +%s%N)
        kill -9 "$PULSE_ENV_PID"
        rc=0
        wait "$player" || rc=$?
        ended_ms=$((($(date +%s%N) - killed) / 1000000))
        echo "server gone ($pace source): $(cat "$work/gone.txt") (tool ended $ended_ms ms after the kill)"
        [ "$rc" = 1 ] && grep -q "^Audio write: " "$work/gone.txt" || fail "the server's end was not reported ($pace, exit $rc)"
        [ "$ended_ms" -lt 2000 ] || fail "the tool took $ended_ms ms to notice the server's end ($pace)"
        pulse_env_stop
        [ $pace = live ] || pulse_env_start >/dev/null || fail "no second sound server"
    done
fi
echo "audio ($mode): pitch, level, volume ratio $ratio, live source, stop and a lost server all as expected"
