# The tablet's side of a session, shared by the end-to-end tests that drive a
# receiver as the tablet app does: its curl calls from the tablet's namespace, the
# SOAP and event requests, and recordings of the private PulseAudio null sink.
# Sourced after ssdp_netns.sh and pulse-env.sh. Expects $work, $tab_ns, $rx_ip and
# $pcm_check (the checker), and a function show_log that prints the receiver's log
# on a failure. Sets and uses $token, $stream and $epoch.

fail() { echo "FAIL: $*"; show_log; exit 1; }
check() { local what=$1 got=$2 want=$3; [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"; echo "ok: $what"; }
tab() { ip netns exec "$tab_ns" "$@"; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

# discover: searches from the tablet's side until the renderer answers; prints its location.
discover() {
    local location= _
    for _ in $(seq 20); do
        if tab timeout 10 gssdp-discover -i vtab -t urn:schemas-upnp-org:device:MediaRenderer:1 -n 1 \
            >"$work/gssdp.out" 2>&1; then
            location=$(sed -nE 's/^ *Location: +(http[^ ]+).*/\1/p' "$work/gssdp.out" | head -1)
            [ -n "$location" ] && break
        fi
    done
    echo "$location"
}

# check_certificate LOCATION: the description names the TLS port and the served
# certificate's fingerprint.
check_certificate() {
    local fingerprint served
    tab curl --max-time 20 -sf "$1" >"$work/description.xml" || fail "description"
    fingerprint=$(sed -nE 's/.*<calvFingerprint>([0-9a-f]{64})<\/calvFingerprint>.*/\1/p' "$work/description.xml")
    grep -q "<calvTlsPort>49153</calvTlsPort>" "$work/description.xml" || fail "no TLS port in the description"
    served=$(tab timeout 20 openssl s_client -connect "$rx_ip:49153" </dev/null 2>/dev/null | openssl x509 -outform DER |
        sha256sum | cut -d' ' -f1)
    check "served certificate matches the advertised fingerprint" "$served" "$fingerprint"
}

pair() {  # pair PIN: sets $token
    token=$(tab curl --max-time 20 -sk --data-binary "$1" "https://$rx_ip:49153/pair")
    [[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "pairing returned '$token'"
    echo "ok: paired"
}

. "$(dirname "${BASH_SOURCE[0]}")/tablet_calls.sh"

wait_state() {  # wait_state STATE: within 10 s
    local deadline=$((SECONDS + 10)) s
    while s=$(state); [ "$s" != "$1" ]; do
        [ $SECONDS -lt $deadline ] || fail "transport state stayed '$s', wanted '$1'"
        sleep 0.05
    done
    echo "ok: transport state $1"
}

# start_session URL: sets the stream and opens its event session ($epoch).
start_session() {
    stream=$1
    soap SetAVTransportURI "<CurrentURI>$stream</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>" >/dev/null ||
        fail "SetAVTransportURI"
    epoch=$(tab curl --max-time 20 -sk -H "Authorization: Bearer $token" -H "X-Calv-Stream: $stream" "https://$rx_ip:49153/receiver/audio")
    [[ "$epoch" =~ ^[0-9a-f]{64}$ ]] || fail "epoch '$epoch'"
    echo 0 >"$work/seq"
    echo "ok: session epoch"
}

event() {  # event PATH WORD: prints the status word (the counter lives in a file: callers use $(...))
    local seq=$(($(cat "$work/seq") + 1))
    echo "$seq" >"$work/seq"
    tab curl --max-time 20 -sk -H "Authorization: Bearer $token" -H "X-Calv-Stream: $stream" -H "X-Calv-Epoch: $epoch" \
        --data-binary "$seq $2" "https://$rx_ip:49153/receiver/$1"
}

# record NAME: 1.2 s of the sink's monitor, measured by the checker.
record() {
    timeout 1.2 parec -d null48.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$1.raw" || true
    "$pcm_check" "$work/$1.raw" >"$work/$1.txt"
    echo "$1: $(tr '\n' ' ' <"$work/$1.txt")"
}
val() { sed -n "s/^$2=//p" "$work/$1.txt"; }
sound() {  # sound NAME [LOW HIGH [MIN-MS]]: the tone plays, by default at volume 70
    record "$1"
    within "$(val "$1" freq)" 430 450 || fail "$1: pitch $(val "$1" freq)"
    # A 0.5 sine at volume 70: RMS 16383 * 0.7 / sqrt(2) = 8110.
    within "$(val "$1" rms)" "${2:-7500}" "${3:-8700}" || fail "$1: level $(val "$1" rms)"
    within "$(val "$1" played_ms)" "${4:-900}" 1300 || fail "$1: only $(val "$1" played_ms) ms of sound"
}
silence() {  # silence NAME: whatever was queued (ring and server buffer) ends within 400 ms
    record "$1"
    within "$(val "$1" played_ms)" 0 400 || fail "$1: $(val "$1" played_ms) ms of sound after the stop"
}
