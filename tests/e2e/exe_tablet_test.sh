#!/usr/bin/env bash
# CalvenorReceiver.exe under Wine driven as the tablet drives it. The installed exe
# runs in the receiver's network namespace (its wineserver too, since Wine opens
# sockets there) on a virtual X screen, its waveOut sound going to a private
# PulseAudio null sink. From the tablet's namespace, across the veth pair: discovery,
# the certificate against the description's fingerprint, pairing with the PIN the
# exe showed, a stream URL from the tablet's own L16 tone server, events, Play (the
# tone on the sink at its pitch, CALVENOR_ACTIVE in the event reply and on the
# window's status line) and Pause (silence).
# With EXE_FIGURES=1 it also prints the exe's working set after start and while
# playing, and its CPU time over 30 idle seconds (measurements, not checks).
# Usage: exe_tablet_test.sh CalvenorReceiver.exe L16_SERVER PCM_CHECK
set -euo pipefail
exe=$(readlink -f "$1")
tone=$(readlink -f "$2")
pcm_check=$(readlink -f "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/ssdp_netns.sh"

[ -x "$tone" ] && [ -x "$pcm_check" ] || { echo "SKIP: build the Linux preset's l16_server and pcm_check first"; exit 77; }
for tool in wine wineserver Xvfb xdotool import convert gssdp-discover parec curl openssl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
netns_available || { echo "SKIP: needs root to make network namespaces"; exit 77; }
. "$root/scripts/pulse-env.sh" || { rc=$?; netns_cleanup; exit $rc; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
pids=()
xvfb=
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    timeout 20 ip netns exec "$rx_ns" wineserver -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    netns_cleanup
    pulse_env_stop
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

. "$here/shell_wine_lib.sh"   # window helpers (its check is replaced by the tablet's below)
show_log() { echo "--- receiver trace"; tail -40 "$work/install.trace" 2>/dev/null || true; }
. "$here/tablet_lib.sh"
rx() { ip netns exec "$rx_ns" "$@"; }

# X's abstract socket belongs to a network namespace: the server runs where the exe runs.
ip netns exec "$rx_ns" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

# A private copy of the project's prefix when there is one (a fresh one takes minutes).
shared=${CALVENOR_WINEPREFIX:-$HOME/.wine-calvenor}
if [ -f "$shared/system.reg" ]; then
    cp -a "$shared" "$WINEPREFIX"
    rm -f "$WINEPREFIX/wineserver"
fi
rx wineserver -p
server_in_namespace() {
    local p
    for p in $(ip netns pids "$rx_ns"); do
        [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == wineserver* ]] &&
            tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}
server_in_namespace || fail "the prefix's wineserver does not run inside the namespace"
[ -f "$WINEPREFIX/system.reg" ] || rx timeout 400 wine wineboot --init >/dev/null 2>&1
rx timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true

# Install from C:\setup as a user would; the installer starts the installed copy,
# whose first-run message names the PIN (seen in Wine's message box trace).
mkdir -p "$WINEPREFIX/drive_c/setup"
cp "$exe" "$WINEPREFIX/drive_c/setup/CalvenorReceiver.exe"
# The figures are for the exe as shipped, without its debug information.
if command -v x86_64-w64-mingw32-strip >/dev/null; then
    x86_64-w64-mingw32-strip "$WINEPREFIX/drive_c/setup/CalvenorReceiver.exe"
fi
WINEDEBUG=-all,trace+msgbox rx timeout 120 wine 'C:\setup\CalvenorReceiver.exe' 2>"$work/install.trace" ||
    fail "the installer failed"
wait_for 60 has_message_box || fail "no first-run message from the installed copy"
pin=$(tr -d '\r' <"$work/install.trace" | sed -nE 's/.*L"Your pairing PIN: ([0-9]{4})\\n.*/\1/p' | head -1)
[[ $pin =~ ^[0-9]{4}$ ]] || fail "no PIN in the first-run message"
echo "ok: the first-run message shows PIN $pin"
close_box || true

# The wine process that runs the installed copy (for the figures).
exe_pid() {
    local p
    for p in $(ip netns pids "$rx_ns"); do
        tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'Calvenor Receiver\\CalvenorReceiver.exe' &&
            { echo "$p"; return 0; }
    done
    return 1
}
rss() { awk '/^VmRSS:/ { print $2 " kB" }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
pid=$(exe_pid) || fail "cannot find the exe's process"

ip netns exec "$tab_ns" "$tone" --port 8080 --rate 48000 --level 0.5 >"$work/tone.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q listening "$work/tone.log" || fail "the tone server did not start"

location=$(discover)
check "discovered location" "$location" "http://$rx_ip:49152/description.xml"
check_certificate "$location"
pair "$pin"
[ "${EXE_FIGURES:-0}" = 1 ] && echo "figure: working set after start, paired: $(rss "$pid")"

# The status line of the window, cropped from a screenshot.
status_crop() {  # NAME
    shot
    convert "$work/shot.png" -crop "250x16+$((cx + 25))+$((cy + 250))" +repage "$work/status_$1.png"
    convert "$work/status_$1.png" -format '%#' info:  # a hash of the pixels
}
find_client || fail "cannot find the window's client area"
waiting=$(status_crop waiting)

start_session "http://$tab_ip:8080/master/1/live"
check "STREAM_READY before Play" "$(event audio STREAM_READY)" CALVENOR_PAUSED
# The window repaints on its timer: wait until the status line shows the paused word.
paused=
paused_shown() { paused=$(status_crop paused); [ "$paused" != "$waiting" ]; }
wait_for 10 paused_shown || fail "the status line did not change with the stream"
soap Play >/dev/null
wait_state PLAYING
check "status while playing" "$(event audio STREAM_READY)" CALVENOR_ACTIVE
# Wine's output may underrun on a busy machine: the pitch and the level are medians,
# and some sound must be there, not all of it.
sound playing 7000 9200 300

# The active word replaces the paused one.
status_changed() { local now; now=$(status_crop playing); [ "$now" != "$waiting" ] && [ "$now" != "$paused" ]; }
wait_for 10 status_changed || fail "the status line did not change while playing"
# Kept beside the exe for a look at the window while playing.
convert "$work/shot.png" -crop "449x380+$cx+$cy" +repage "$(dirname "$exe")/exe-tablet-window.png" || true
n=$(count_near 25 250 250 16 255 255 255)
[ "$n" -ge 10 ] || fail "no text on the status line while playing"
# "CALVENOR ACTIVE" in capitals is shorter than "Waiting for tablet connection" and
# than "CALVENOR PAUSED": its last white column lies left of theirs.
text_end() { convert "$work/status_$1.png" txt:- | awk -F'[,:() ]+' 'NR > 1 && $3 > 200 && $4 > 200 && $5 > 200 && $1 > m { m = $1 } END { print m + 0 }'; }
echo "status line ends at x $(text_end waiting) waiting, $(text_end paused) paused, $(text_end playing) playing"
[ "$(text_end playing)" -lt "$(text_end waiting)" ] && [ "$(text_end playing)" -lt "$(text_end paused)" ] ||
    fail "the status line while playing is not the active word"
echo "ok: the status line changed to the active word"
[ "${EXE_FIGURES:-0}" = 1 ] && echo "figure: working set while playing: $(rss "$pid")"

soap Pause >/dev/null
wait_state PAUSED_PLAYBACK
silence paused

soap Stop >/dev/null
wait_state STOPPED
if [ "${EXE_FIGURES:-0}" = 1 ]; then
    hz=$(getconf CLK_TCK)
    server=$(for p in $(ip netns pids "$rx_ns"); do
        if [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == wineserver* ]]; then echo "$p"; fi
    done | head -1)
    server_before=$(cpu_ticks "$server")
    before=$(cpu_ticks "$pid")
    sleep 30  # the measured interval, not a wait for anything
    after=$(cpu_ticks "$pid")
    server_after=$(cpu_ticks "$server")
    echo "figure: wineserver CPU over the same 30 s: $(awk -v t=$((server_after - server_before)) -v hz="$hz" 'BEGIN { printf "%.2f s", t / hz }')"
    echo "figure: CPU over 30 idle seconds: $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f s (%.2f%%)", t / hz, 100 * t / hz / 30 }')"
    echo "figure: working set after 30 idle seconds: $(rss "$pid")"
fi
echo "exe as a tablet drives it: all checks passed"
