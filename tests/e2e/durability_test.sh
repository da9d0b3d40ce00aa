#!/usr/bin/env bash
# Kills a process that saves the configuration of every kind (pairing, manual pause,
# smart switch, PIN change, rename) at random moments, many times over one data
# folder, and checks after each kill that receiver.json loads and holds the last
# save that returned, or the one in flight; never an older one, never a torn file.
# Usage: durability_test.sh /path/to/durability_tool [RUNS]
#        durability_test.sh /path/to/durability_tool.exe RUNS wine
set -euo pipefail
tool=$(readlink -f "$1")
runs=${2:-200}
mode=${3:-native}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
# The saves go to a memory file system where there is one. A kill tests what the
# process leaves behind, which the page cache holds alike on every file system;
# a disk's sync would only stretch each save to tens of milliseconds on a busy
# machine, and with it the test, without letting a kill land anywhere new.
store=$work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then store=$(mktemp -d -p /dev/shm); fi
pid=
cleanup() {
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    rm -rf "$work" "$store"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.txt; do [ -s "$f" ] && { echo "--- $f"; cat "$f"; }; done; exit 1; }

data="$store/data"
mkdir -p "$data"
marker="durability-$$-$RANDOM"

if [ "$mode" = wine ]; then
    command -v wine >/dev/null || { echo "SKIP: Wine is not installed"; exit 77; }
    # A folder name of its own tells this run's Windows process from any other
    # one in the shared prefix, so the kill below reaches exactly it.
    data="$store/$marker"
    mkdir -p "$data"
    launch=("$here/../../scripts/wine-run" "$tool")
    # Wine runs the program in a process whose command line we cannot pick in
    # advance; find it by its unique data folder once it has started.
    windows_pid() {
        local p
        for p in $(pgrep -f -- "$marker" || true); do
            # The launchers (timeout, wine) carry the folder too; the program's own
            # process is the one whose first word is the program.
            if tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1 | grep -q 'durability_tool\.exe$'; then
                echo "$p"
                return 0
            fi
        done
        return 1
    }
else
    launch=("$tool")
fi

# Waits (with a deadline) for the line that says the receiver has loaded.
wait_started() {
    for _ in $(seq 1000); do
        grep -q '^start ' "$work/out.txt" && return 0
        kill -0 "$launcher" 2>/dev/null || return 1
        sleep 0.01
    done
    return 1
}

expected=-1     # the save the file held after the previous kill
in_flight=0     # kills after which the file held the save that was under way
declare -A kinds=()
names=(pin pair pause smart rename)
start_time=$SECONDS
for run in $(seq "$runs"); do
    : >"$work/out.txt"
    # Started directly (not through a function), so that $! is the program itself.
    "${launch[@]}" run "$data" >"$work/out.txt" 2>"$work/err.txt" &
    launcher=$!
    pid=$launcher
    # A quarter of the kills may land while the receiver is still loading (which
    # rewrites the file too); the rest land among the saves.
    if [ $((RANDOM % 4)) -ne 0 ]; then
        wait_started || fail "run $run: the tool did not start"
    fi
    if [ "$mode" = wine ]; then
        for _ in $(seq 1000); do pid=$(windows_pid) && break; pid=; sleep 0.01; done
        [ -n "$pid" ] || fail "run $run: the Windows process was not found"
    fi
    sleep "$(printf '0.%03d' $((RANDOM % 40)))"
    kill -9 "$pid" 2>/dev/null || true
    rc=0
    # Braced, so that the shell's "Killed" notice goes nowhere.
    { wait "$launcher"; } 2>/dev/null || rc=$?
    pid=
    grep -q '^save ' "$work/err.txt" && fail "run $run: a save failed"
    [ "$rc" -ne 0 ] || fail "run $run: the tool ended on its own"

    # Windows programs end their lines with CR LF. Only lines that reached their
    # newline count: the kernel copies a write into a file a page at a time and a
    # kill stops it between pages, so a line that straddles a page boundary can be
    # cut short ("acked 43" for "acked 43610") and would read as a far older save.
    out=$(tr -d '\r' <"$work/out.txt"; echo .)
    out=${out%.}
    case $out in
        *$'\n') ;;
        *$'\n'*) out=${out%$'\n'*}$'\n' ;;
        *) out= ;;
    esac
    acked=$(printf '%s' "$out" | sed -n 's/^acked \([0-9]*\)$/\1/p' | tail -n 1)
    [ -n "$acked" ] || acked=$expected
    got=$("${launch[@]}" check "$data" 2>"$work/check.txt" | tr -d '\r') || fail "run $run: receiver.json does not load"
    if [ "$got" = "$acked" ]; then
        :
    elif [ "$got" = "$((acked + 1))" ]; then
        in_flight=$((in_flight + 1))
    else
        fail "run $run: the file holds save $got, the last acknowledged one is $acked"
    fi
    next=$(( (acked + 1) % 5 ))
    kinds[${names[$next]}]=$(( ${kinds[${names[$next]}]:-0} + 1 ))
    expected=$got
done

summary=""
for k in "${names[@]}"; do summary+=" $k=${kinds[$k]:-0}"; done
echo "ok: $runs kills in $((SECONDS - start_time)) s, $expected saves, the file held the save in flight $in_flight times"
echo "ok: the save under way at each kill:$summary"
# Each kind must have been cut at least once, or the test proved less than it says.
if [ "$runs" -ge 100 ]; then
    for k in "${names[@]}"; do [ "${kinds[$k]:-0}" -gt 0 ] || fail "no kill landed during a $k save"; done
fi
