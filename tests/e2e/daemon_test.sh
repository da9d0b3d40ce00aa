#!/usr/bin/env bash
# The Linux daemon end to end, in a network namespace of its own so that its
# default ports never meet anything else: first run, pairing over TLS, the served
# certificate, persistence across a restart, clean stop, and refusals.
# Usage: daemon_test.sh /path/to/calvenor-receiver
set -euo pipefail
bin=$(readlink -f "$1")

# Its own network namespace with loopback up (exits 77 where none can be made).
[ -n "${CALVENOR_IN_NETNS:-}" ] || exec bash "$(dirname "$0")/in_netns.sh" bash "$0" "$@"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
check() { local what=$1 got=$2 want=$3; [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"; echo "ok: $what"; }

start() {  # start NAME DATA_DIR
    "$bin" --data-dir "$2" >"$work/$1.log" 2>&1 &
    pids+=($!)
    last=$!
}
wait_ready() {
    for _ in $(seq 100); do
        curl -sk -o /dev/null https://127.0.0.1:49153/availability && return 0
        sleep 0.1
    done
    fail "the receiver did not start listening"
}
refused() {  # refused NAME DATA_DIR PATTERN: the receiver must exit non-zero saying PATTERN
    local rc=0
    "$bin" --data-dir "$2" >"$work/$1.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || fail "$1: the receiver started"
    grep -q "$3" "$work/$1.log" || fail "$1: the error does not say '$3'"
}
stop() {  # stop PID: SIGTERM must end it cleanly and quickly
    kill -TERM "$1"
    local rc=0
    timeout 5 tail --pid="$1" -f /dev/null || fail "the receiver did not stop within 5 s"
    wait "$1" || rc=$?
    check "exit status after SIGTERM" "$rc" 0
}

data="$work/Calvenor Receiver"
start first "$data"
pid=$last
wait_ready
pin=$(sed -n 's/^Your pairing PIN: \([0-9]\{4\}\)$/\1/p' "$work/first.log")
[ -n "$pin" ] || fail "no PIN printed on the first run"
echo "ok: first run prints the PIN"
grep -qx "IP: No private IPv4" "$work/first.log" || fail "address line"
grep -qx "Status: Waiting for tablet connection" "$work/first.log" || fail "status line"

check "file mode" "$(stat -c %a "$data/receiver.json")" 600
check "folder mode" "$(stat -c %a "$data")" 700

check "availability" "$(curl -sk https://127.0.0.1:49153/availability)" AVAILABLE
check "status over plain HTTP" "$(curl -s -w ' %{http_code}' http://127.0.0.1:49152/status)" "Pair first
 401"
check "wrong PIN" "$(curl -sk -w ' %{http_code}' --data-binary 0000x https://127.0.0.1:49153/pair)" "Wrong PIN
 401"
token=$(curl -sk --data-binary "$pin" https://127.0.0.1:49153/pair)
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "pairing returned '$token'"
echo "ok: pairing issues a token"
check "status with token" "$(curl -sk -H "Authorization: Bearer $token" https://127.0.0.1:49153/status)" OK
grep -q "$token" "$data/receiver.json" && fail "the token itself was stored"

served=$(openssl s_client -connect 127.0.0.1:49153 </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1)
stored=$(sed -E 's/.*"Cert":"([^"]*)".*/\1/' "$data/receiver.json" | base64 -d | sha256sum | cut -d' ' -f1)
check "served certificate is the stored one" "$served" "$stored"

# A second receiver cannot take the ports: it says why, exits non-zero, and the
# file it loaded keeps its content.
before=$(sha256sum "$data/receiver.json")
refused clash "$data" "address already in use"
check "file after the port clash" "$(sha256sum "$data/receiver.json")" "$before"
echo "ok: a taken port is reported"

stop "$pid"
grep -qx "Stopped" "$work/first.log" || fail "no clean stop"

start second "$data"
pid=$last
wait_ready
grep -q "Your pairing PIN" "$work/second.log" && fail "the PIN was printed again after the first run"
check "token survives a restart" "$(curl -sk -H "Authorization: Bearer $token" https://127.0.0.1:49153/status)" OK
stop "$pid"

echo -n '{"PIN":"12' >"$data/receiver.json"
refused corrupt "$data" "receiver.json"
check "corrupt file left alone" "$(cat "$data/receiver.json")" '{"PIN":"12'
echo "daemon end to end: all checks passed"
