# Helpers for driving CalvenorReceiver.exe under Wine on a virtual X screen: finding
# its windows, reading pixels of the client area, pressing at client points.
# Sourced by shell_test.sh; expects WINEPREFIX, DISPLAY and $work.

TITLE='Calvenor receiver'

# Polls `cmd` until it succeeds or `secs` pass; never a bare sleep as a wait.
wait_for() {
    local secs=$1
    shift
    local end=$((SECONDS + secs))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

log() { printf '%s\n' "$*" >&2; }
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        log "ok   - $what"
    else
        log "FAIL - $what"
        failures=$((failures + 1))
    fi
}

win() { timeout 120 wine "$@"; }

# Visible X windows titled like ours, one id a line.
titled() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null; }

geometry() {  # id -> "x y w h"
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2}/^Y=/{y=$2}/^WIDTH=/{w=$2}/^HEIGHT=/{h=$2}END{print x, y, w, h}'
}

# The main window is the visible one with the fixed outer size; message boxes
# share its title.
main_window() {
    local id
    for id in $(titled); do
        read -r _ _ w h <<<"$(geometry "$id")"
        if [[ $w == 455 && $h == 405 ]]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
message_box() {
    local id
    for id in $(xdotool search --onlyvisible --name "^${1:-$TITLE}\$" 2>/dev/null); do
        read -r _ _ w h <<<"$(geometry "$id")"
        if [[ $w != 455 || $h != 405 ]]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
has_message_box() { message_box "$@" >/dev/null; }
has_main_window() { main_window >/dev/null; }

shot() { import -window root "$work/shot.png"; }

# Pixel of the last shot at screen (x, y) as RRGGBB.
pixel() {
    local v
    v=$(convert "$work/shot.png" -format "%[hex:p{$1,$2}]" info:)
    echo "${v: -6}"
}

# Client origin on the screen: the first black pixel below the caption and right of
# the frame (the client area is black where nothing else is painted).
find_client() {
    local id x y w h i
    id=$(main_window) || return 1
    read -r x y w h <<<"$(geometry "$id")"
    shot
    cy=''
    for ((i = 0; i < 60; i++)); do
        if [[ $(pixel $((x + w - 120)) $((y + i))) == 000000 ]]; then
            cy=$((y + i))
            break
        fi
    done
    cx=''
    for ((i = 0; i < 20; i++)); do
        if [[ $(pixel $((x + i)) $((cy + 100))) == 000000 ]]; then
            cx=$((x + i))
            break
        fi
    done
    [[ -n $cx && -n $cy ]]
}

# Pixel at client (x, y) of the last shot.
cpx() { pixel $((cx + $1)) $((cy + $2)); }

# Counts pixels of a client rectangle close to a colour (r g b, each within 40).
count_near() {  # x y w h r g b
    convert "$work/shot.png" -crop "$3x$4+$((cx + $1))+$((cy + $2))" +repage txt:- |
        awk -v r="$5" -v g="$6" -v b="$7" -F'[(),]' 'NR > 1 {
            d1 = $3 - r; d2 = $4 - g; d3 = $5 - b
            if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2; if (d3 < 0) d3 = -d3
            if (d1 <= 40 && d2 <= 40 && d3 <= 40) n++
        } END { print n + 0 }'
}

press() {  # client x y [button]
    xdotool mousemove $((cx + $1)) $((cy + $2)) click "${3:-1}"
}

# Closes a message box with its title by pressing Return on it.
close_box() {
    local id
    id=$(message_box "${1:-$TITLE}") || return 1
    read -r x y w h <<<"$(geometry "$id")"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1 key Return
    wait_for 10 bash -c "! xdotool search --onlyvisible --name '^${1:-$TITLE}\$' 2>/dev/null | grep -qx $id"
}

json_field() {  # file key -> raw JSON value
    tr ',{}' '\n\n\n' <"$1" | awk -F: -v k="\"$2\"" '$1 == k { sub(/^[^:]*:/, ""); print }'
}

# The open popup menu: an untitled visible window tall enough for nine items.
popup_menu() {
    local id
    for id in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
        read -r _ _ w h <<<"$(geometry "$id")"
        if ((w < 400 && h > 140 && h < 250)); then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# Clicks the n-th item (1 = top) of the open popup menu; its nine items share its height.
menu_pick() {
    local id x y w h
    wait_for 10 popup_menu >/dev/null || return 1
    id=$(popup_menu)
    read -r x y w h <<<"$(geometry "$id")"
    xdotool mousemove $((x + w / 2)) $((y + (h * (2 * $1 - 1)) / 18)) click 1
}

tray_window() { xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -1; }

# Screen point of our tray icon: the middle of the amber pixels in the tray window.
tray_icon() {
    local id x y w h
    id=$(tray_window) || return 1
    [[ -n $id ]] || return 1
    read -r x y w h <<<"$(geometry "$id")"
    shot
    convert "$work/shot.png" -crop "${w}x${h}+$x+$y" +repage txt:- |
        awk -v ox="$x" -v oy="$y" -F'[(),:]' 'NR > 1 && $4 > 200 && $5 > 150 && $6 < 90 { sx += $1; sy += $2; n++ }
            END { if (n < 10) exit 1; printf "%d %d\n", ox + sx / n, oy + sy / n }'
}

# The X window's iconic flag, which Wine sets when the window is minimised (with no
# window manager the window stays on the screen).
iconic() { xprop -id "$1" WM_HINTS | grep -q 'Iconic State'; }
not_iconic() { ! iconic "$1"; }
no_tray_icon() { ! tray_icon >/dev/null; }
has_tray_icon() { tray_icon >/dev/null; }
