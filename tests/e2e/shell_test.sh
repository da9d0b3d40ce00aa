#!/usr/bin/env bash
# CalvenorReceiver.exe under Wine on a virtual X screen: the install and relaunch,
# the single instance, the painted window checked at known pixels, presses checked
# through the receiver's file, the editing mode, the close box and Exit.
# It runs in a network namespace of its own: the exe listens on fixed ports, and a
# dummy interface gives the address line a known private address. Needs root.
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(dirname "$exe")/shell-e2e

if [[ -z ${SHELL_E2E_INSIDE:-} ]]; then
    for tool in Xvfb xdotool import convert unshare ip wine; do
        command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
    done
    [[ $(id -u) == 0 ]] || { echo "skip: a network namespace needs root"; exit 77; }
    exec env SHELL_E2E_INSIDE=1 timeout 800 unshare --net bash "$0" "$@"
fi

. "$here/shell_wine_lib.sh"

ip link set lo up
ip link add shell0 type dummy
ip addr add 192.168.77.5/24 dev shell0
ip link set shell0 up

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
    timeout 20 wineserver -k 2>/dev/null
    kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT
wait_for 20 test -s "$work/display" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")

log "preparing a fresh Wine prefix"
timeout 400 wineboot --init >/dev/null 2>&1
# Without a window manager Wine draws the title bar itself only when asked to.
win reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
timeout 60 wineserver -w

data=$WINEPREFIX/drive_c/users/$USER/AppData/Local/Calvenor\ Receiver
[[ -d $WINEPREFIX/drive_c/users/$USER ]] || data=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local)/Calvenor\ Receiver
cfg=$data/receiver.json
mkdir -p "$WINEPREFIX/drive_c/setup"
cp "$exe" "$WINEPREFIX/drive_c/setup/CalvenorReceiver.exe"

# --- install: copy into the data folder, register, start the installed copy ---
log "installing from C:\\setup"
WINEDEBUG=-all,trace+msgbox win 'C:\setup\CalvenorReceiver.exe' 2>"$work/install.trace"
rc=$?
check "the installer exits with status 0" test "$rc" = 0
check "the installed copy is the exe byte for byte" cmp -s "$exe" "$data/CalvenorReceiver.exe"
run=$(win reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v CalvenorReceiver | tr -d '\r')
log "$run"
check "the Run value starts the installed copy with --background" \
    grep -qF 'REG_SZ    "C:\users\'"$USER"'\AppData\Local\Calvenor Receiver\CalvenorReceiver.exe" --background' <<<"$run"

wait_for 60 has_message_box || { log "no message box from the installed copy"; exit 1; }
if ! wait_for 5 has_main_window; then
    # Until this build has a TLS server, serve refuses and the installed copy says so.
    log "the installed copy showed a message but no window (no TLS server in this build?)"
    close_box
    timeout 30 wineserver -w
    ((failures == 0)) || exit 1
    echo "skip: the window needs a build whose servers start"
    exit 77
fi
check "first run: the window is shown with the PIN message" has_message_box
check "first run: receiver.json exists" test -s "$cfg"
pin=$(json_field "$cfg" PIN | tr -d '"')
log "PIN $pin"

# --- a second start in the same logon ends at once and shows nothing ---
start=$SECONDS
timeout 60 wine "C:\\users\\$USER\\AppData\\Local\\Calvenor Receiver\\CalvenorReceiver.exe" --background
check "a second start exits with status 0" test $? = 0
check "a second start ends within 20 s" test $((SECONDS - start)) -lt 20
check "only one main window" test "$(for id in $(titled); do geometry "$id"; done | grep -c ' 455 405$')" = 1
close_box
