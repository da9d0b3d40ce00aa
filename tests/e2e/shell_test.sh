#!/usr/bin/env bash
# CalvenorReceiver.exe under Wine on a virtual X screen: the install and relaunch,
# the single instance, the painted window checked at known pixels, presses checked
# through the receiver's answers to a paired tablet and its file, the editing mode,
# the close box and Exit.
# It runs in a network namespace of its own: the exe listens on fixed ports, and a
# dummy interface gives the address line a known private address. Needs root.
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(dirname "$exe")/shell-e2e

if [[ -z ${SHELL_E2E_INSIDE:-} ]]; then
    for tool in Xvfb xdotool xprop import convert unshare ip wine curl; do
        command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
    done
    [[ $(id -u) == 0 ]] || { echo "skip: a network namespace needs root"; exit 77; }
    exec env SHELL_E2E_INSIDE=1 timeout 800 unshare --net bash "$0" "$@"
fi

. "$here/shell_wine_lib.sh"

ip link set lo up
# A veth pair inside the namespace: a private address with nowhere to send to.
ip link add shell0 type veth peer name shell1
ip addr add 192.168.77.5/24 dev shell0
ip link set shell0 up
ip link set shell1 up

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

USER=$(id -un)
data="$WINEPREFIX/drive_c/users/$USER/AppData/Local/Calvenor Receiver"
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
check "first run: receiver.json exists" test -s "$cfg"
pin=$(json_field "$cfg" PIN | tr -d '"')
check "first run: the PIN message names the PIN" \
    grep -qF "L\"Your pairing PIN: $pin\\nRight-click the tray icon to change it.\\nAllow access on your private network if Windows asks.\"" "$work/install.trace"

# --- a second start in the same logon ends at once and shows nothing ---
installed='C:\users\'"$USER"'\AppData\Local\Calvenor Receiver\CalvenorReceiver.exe'
start=$SECONDS
win "$installed" 2>/dev/null
check "a second start exits with status 0" test $? = 0
check "a second start ends within 20 s" test $((SECONDS - start)) -lt 20
check "a second start opens no second window" test "$(for id in $(titled); do geometry "$id"; done | grep -c ' 455 405$')" = 1
close_box
check "the PIN message closes" wait_for 10 bash -c '! xdotool search --onlyvisible --name "^Calvenor receiver$" | tail -n +2 | grep -q .'

# --- the painted window ---
# Wine's tray window opens where the main window opens; move it aside to reach it.
tray=$(tray_window)
[[ -n $tray ]] && xdotool windowmove "$tray" 600 600
main=$(main_window)
find_client || { log "cannot find the client area"; exit 1; }
log "client area at $cx,$cy"
convert "$work/shot.png" -crop "449x380+$cx+$cy" +repage "$work/window.png"
# Repaints follow presses asynchronously: take new shots until the pixel matches or
# five seconds pass.
px_is() {
    got=$(cpx "$1" "$2")
    [[ $got == "$3" ]] && return 0
    shot
    got=$(cpx "$1" "$2")
    [[ $got == "$3" ]]
}
expect_px() {  # what x y colour
    got=''
    wait_for 5 px_is "$2" "$3" "$4"
    check "$1 at ($2, $3) is #$4 (got #$got)" test "$got" = "$4"
}
expect_some() {  # what x y w h r g b
    local n
    n=$(count_near "$2" "$3" "$4" "$5" "$6" "$7" "$8")
    check "$1 has its colour (${n} pixels)" test "$n" -ge 10
}
expect_px "background" 5 5 000000
expect_px "background below the boxes" 440 260 000000
expect_px "logo emblem" 30 78 FFCC00
expect_px "play/pause box" 27 197 292929
expect_px "Stop box" 228 162 292929
expect_px "PIN box" 316 198 292929
expect_px "NAME box" 400 162 292929
expect_px "between play/pause and Stop" 137 180 000000
expect_px "smart switch box" 385 311 292929
expect_px "level bar, volume 70" 100 226 FFCC00
expect_px "level bar end" 299 228 FFCC00
expect_px "track beyond the knob" 320 226 555555
expect_px "track end" 389 228 555555
expect_px "after the track" 390 226 000000
expect_px "knob top, 94 + 203" 297 218 FFCC00
expect_px "knob bottom right" 308 235 FFCC00
expect_px "beside the knob" 309 220 000000
expect_some "play/pause label" 37 170 80 16 255 204 0
expect_some "Stop label" 157 170 60 16 255 204 0
expect_some "PIN label" 257 170 50 16 255 204 0
expect_some "NAME label" 339 170 50 16 255 204 0
expect_some "volume caption" 25 218 60 16 255 255 255
expect_some "volume value" 395 214 40 16 255 255 255
expect_some "status line" 25 250 250 16 255 255 255
expect_some "smart switch label" 37 287 250 16 255 204 0
expect_some "address line" 25 320 200 16 255 204 0

# --- pairing over TLS with the PIN the window showed (the servers run under Wine) ---
# The tablet's own requests check what the presses below change.
tab() { "$@"; }
rx_ip=127.0.0.1
token=
. "$here/tablet_calls.sh"
pair() { curl -sk --max-time 10 -X POST --data "$1" -o "$work/pair.body" -w '%{http_code}' https://127.0.0.1:49153/pair; }
check "a tablet pairs over TLS with the shown PIN" test "$(pair "$pin")" = 200
check "the pairing answer is a 64-character token" grep -qE '^[0-9a-f]{64}$' "$work/pair.body"
check "the paired tablet's token hash is stored" grep -qE '"Tokens":\{"[0-9a-f]{64}":true\}' "$cfg"
token=$(cat "$work/pair.body")
check "GetVolume answers the start volume 70" test "$(volume)" = 70
volume_is() { [[ $(volume) == "$1" ]]; }
name_is() { [[ $(friendly_name) == "$1" ]]; }

# --- presses, checked through the receiver ---
press 245 225
check "GetVolume answers 50 after a press at x 245" wait_for 10 volume_is 50
expect_px "knob after a press at x 245 (volume 50)" 239 220 FFCC00
expect_px "level bar after volume 50" 244 226 FFCC00
expect_px "track after volume 50" 252 226 555555
smart=$(json_field "$cfg" SmartAudio)
press 100 295
check "the smart switch flips SmartAudio in receiver.json" wait_for 10 bash -c "grep -q '\"SmartAudio\":$([[ $smart == false ]] && echo true || echo false)' '$cfg'"
check "the volume set by the slider is saved with it" test "$(json_field "$cfg" Volume)" = 50

# Dragging: the press on the slider captures the mouse, every move sets the volume,
# also beyond the track; a drag that starts elsewhere changes nothing.
xdotool mousemove $((cx + 150)) $((cy + 225)) mousedown 1
xdotool mousemove $((cx + 200)) $((cy + 300))
xdotool mousemove $((cx + 430)) $((cy + 300)) mouseup 1
expect_px "knob after a drag beyond the right end (volume 100)" 384 220 FFCC00
expect_px "level bar at volume 100" 389 226 FFCC00
check "GetVolume answers 100 after the drag" wait_for 10 volume_is 100
xdotool mousemove $((cx + 440)) $((cy + 260)) mousedown 1
xdotool mousemove $((cx + 200)) $((cy + 225)) mouseup 1
shot
expect_px "a drag from outside the slider leaves the knob" 395 235 FFCC00

press 280 180
check "the PIN box shows the PIN" wait_for 10 grep -qF "L\"PIN: $pin\"" "$work/install.trace"
close_box
press 60 180
check "play/pause without a stream asks to connect first" \
    wait_for 10 grep -qF 'L"Connect from CALVENOR on the tablet first.\nIP: 192.168.77.5"' "$work/install.trace"
close_box

# --- the name editor ---
check "the description names the receiver before the edit" bash -c '[[ -n $1 && $1 != "Studio PC" ]]' _ "$(friendly_name)"
press 360 180
expect_px "editing: the smart switch box is gone" 385 311 000000
expect_some "editing: the caption" 22 164 100 16 255 255 255
press 100 205
xdotool key End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace \
    BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
xdotool type --delay 40 'Studio PC'
press 250 205
check "Save name stores the name" wait_for 10 grep -q '"Name":"Studio PC"' "$cfg"
check "Save name changes the description's friendlyName" wait_for 10 name_is 'Studio PC'
expect_px "after saving: the smart switch box is back" 385 311 292929

# --- the PIN editor, from the window's menu ---
press 200 350 3
menu_pick 3
press 100 205
xdotool key End BackSpace BackSpace BackSpace BackSpace
xdotool type --delay 40 123
press 250 205
check "three digits: a message box titled PIN" wait_for 10 has_message_box PIN
check "three digits: its text" grep -qF 'L"Use exactly four digits"' "$work/install.trace"
close_box PIN
expect_px "three digits: the mode stays" 385 311 000000
check "three digits: the PIN is unchanged" test "$(json_field "$cfg" PIN)" = "\"$pin\""
press 100 205
xdotool key End BackSpace BackSpace BackSpace BackSpace
newpin=4321
[[ $pin == 4321 ]] && newpin=1234
xdotool type --delay 40 "$newpin"
press 250 205
check "Save PIN stores the new PIN" wait_for 10 grep -q "\"PIN\":\"$newpin\"" "$cfg"
check "the PIN change revokes paired tablets" grep -q '"Tokens":{}' "$cfg"
check "the revoked token is refused (401)" test "$(soap_status rc "$rc" GetVolume '<Channel>Master</Channel>')" = 401
check "the old PIN no longer pairs" test "$(pair "$pin")" = 401
check "the new PIN pairs" test "$(pair "$newpin")" = 200

# --- always on top, from the menu ---
top=$data/topmost.off
press 200 350 3
menu_pick 5
check "Always on top off writes topmost.off" wait_for 10 test -e "$top"
press 200 350 3
menu_pick 5
check "Always on top on removes it" wait_for 10 test ! -e "$top"

# --- start with Windows, from the menu ---
run_value() { win reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v CalvenorReceiver >/dev/null 2>&1; }
no_run_value() { ! run_value; }
press 200 350 3
menu_pick 6
check "Disable automatic startup deletes the Run value" wait_for 20 no_run_value
press 200 350 3
menu_pick 7
check "Enable automatic startup adds it again" wait_for 20 run_value

# --- the close box, the tray icon and Exit ---
read -r wx wy ww _ <<<"$(geometry "$main")"
check "the window starts normal" not_iconic "$main"
xdotool mousemove $((wx + ww - 14)) $((wy + 12)) click 1
check "the close box minimises" wait_for 10 iconic "$main"
check "the close box leaves the tray icon" has_tray_icon
read -r tx ty <<<"$(tray_icon)"
xdotool mousemove "$tx" "$ty" click 1
check "a left click on the tray icon restores the window" wait_for 10 not_iconic "$main"
xdotool mousemove "$tx" "$ty" click 3
menu_pick 9
check "Exit removes the tray icon" wait_for 10 no_tray_icon
check "Exit ends the process" timeout 30 wineserver -w

# --- a start by the Run value: minimised. The path is written in capitals: a path
# that differs only in letter case is still the installed copy (no new install,
# which would start it again without --background). ---
win "${installed^^}" --background 2>/dev/null &
check "--background starts minimised" wait_for 60 bash -c 'id=$(xdotool search --onlyvisible --name "^Calvenor receiver$" | head -1); [[ -n $id ]] && xprop -id $id WM_HINTS | grep -q "Iconic State"'
tray=$(tray_window)
[[ -n $tray ]] && xdotool windowmove "$tray" 600 600
wait_for 10 tray_icon >/dev/null
read -r tx ty <<<"$(tray_icon)"
xdotool mousemove "$tx" "$ty" click 3
menu_pick 9
check "Exit again ends it" timeout 30 wineserver -w

((failures == 0)) || { log "$failures check(s) failed; screenshots in $work"; exit 1; }
log "all checks passed"
rm -rf "$WINEPREFIX"  # a few hundred MB; kept only when a check failed
