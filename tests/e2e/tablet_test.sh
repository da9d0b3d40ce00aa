#!/usr/bin/env bash
# The Linux daemon driven as a tablet drives it, across a veth pair between two
# network namespaces, with its sound going to a private PulseAudio null sink:
# discovery, the description, the certificate against the advertised fingerprint,
# pairing, a stream URL, the event session, Play, a phone call, Pause, a source that
# goes away, and Stop. The tablet side (its curl, openssl and its L16 tone server)
# runs in the other namespace, so the stream URL names the tablet's own address as
# the receiver requires.
# Usage: tablet_test.sh CALVENOR_RECEIVER L16_SERVER PCM_CHECK
set -euo pipefail
bin=$(readlink -f "$1")
tone=$(readlink -f "$2")
check=$(readlink -f "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/ssdp_netns.sh"

for tool in gssdp-discover parec curl openssl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
netns_available || { echo "SKIP: needs root to make network namespaces"; exit 77; }
. "$root/scripts/pulse-env.sh" || { rc=$?; netns_cleanup; exit $rc; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    netns_cleanup
    pulse_env_stop
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

fail() { echo "FAIL: $*"; echo "--- receiver log"; cat "$work/receiver.log"; exit 1; }
check() { local what=$1 got=$2 want=$3; [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"; echo "ok: $what"; }
tab() { ip netns exec "$tab_ns" "$@"; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
pids+=($!)
ip netns exec "$tab_ns" "$tone" --port 8080 --rate 48000 --level 0.5 >"$work/tone.log" 2>&1 &
tone_pid=$!
pids+=($tone_pid)

# 1. Discovery: the first scan runs at start-up; search until it is answered.
renderer=urn:schemas-upnp-org:device:MediaRenderer:1
location=
for _ in $(seq 20); do
    if tab timeout 10 gssdp-discover -i vtab -t "$renderer" -n 1 >"$work/gssdp.out" 2>&1; then
        location=$(sed -nE 's/^ *Location: +(http[^ ]+).*/\1/p' "$work/gssdp.out" | head -1)
        [ -n "$location" ] && break
    fi
done
check "discovered location" "$location" "http://$rx_ip:49152/description.xml"

# 2. The description, and the certificate it vouches for.
tab curl -sf "$location" >"$work/description.xml" || fail "description"
fingerprint=$(sed -nE 's/.*<calvFingerprint>([0-9a-f]{64})<\/calvFingerprint>.*/\1/p' "$work/description.xml")
grep -q "<calvTlsPort>49153</calvTlsPort>" "$work/description.xml" || fail "no TLS port in the description"
served=$(tab openssl s_client -connect "$rx_ip:49153" </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1)
check "served certificate matches the advertised fingerprint" "$served" "$fingerprint"

# 3. Pairing with the PIN the PC shows.
pin=$(sed -n 's/^Your pairing PIN: \([0-9]\{4\}\)$/\1/p' "$work/receiver.log")
token=$(tab curl -sk --data-binary "$pin" "https://$rx_ip:49153/pair")
[[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "pairing returned '$token'"
echo "ok: paired"

av=urn:schemas-upnp-org:service:AVTransport:1
rc=urn:schemas-upnp-org:service:RenderingControl:1
soap_to() {  # soap_to KEY TYPE ACTION [ARGUMENTS-XML]: prints the reply body
    tab curl -sk -H "Authorization: Bearer $token" -H "SOAPACTION: \"$2#$3\"" \
        -H 'Content-Type: text/xml; charset="utf-8"' \
        --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$3 xmlns:u=\"$2\"><InstanceID>0</InstanceID>${4:-}</u:$3></s:Body></s:Envelope>" \
        "https://$rx_ip:49153/$1/control"
}
soap() { soap_to av "$av" "$@"; }
state() { soap GetTransportInfo | sed -nE 's/.*<CurrentTransportState>([A-Z_]+)<.*/\1/p'; }
wait_state() {  # wait_state STATE: within 10 s
    local deadline=$((SECONDS + 10)) s
    while s=$(state); [ "$s" != "$1" ]; do
        [ $SECONDS -lt $deadline ] || fail "transport state stayed '$s', wanted '$1'"
        sleep 0.05
    done
    echo "ok: transport state $1"
}

stream="http://$tab_ip:8080/master/1/live"
soap SetAVTransportURI "<CurrentURI>$stream</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>" >/dev/null ||
    fail "SetAVTransportURI"
epoch=$(tab curl -sk -H "Authorization: Bearer $token" -H "X-Calv-Stream: $stream" "https://$rx_ip:49153/receiver/audio")
[[ "$epoch" =~ ^[0-9a-f]{64}$ ]] || fail "epoch '$epoch'"
echo "ok: session epoch"

echo 0 >"$work/seq"
event() {  # event PATH WORD: prints the status word (the counter lives in a file: callers use $(...))
    local seq=$(($(cat "$work/seq") + 1))
    echo "$seq" >"$work/seq"
    tab curl -sk -H "Authorization: Bearer $token" -H "X-Calv-Stream: $stream" -H "X-Calv-Epoch: $epoch" \
        --data-binary "$seq $2" "https://$rx_ip:49153/receiver/$1"
}

# record NAME: 1.2 s of the sink's monitor, measured by the checker.
record() {
    timeout 1.2 parec -d null48.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$1.raw" || true
    "$check" "$work/$1.raw" >"$work/$1.txt"
    echo "$1: $(tr '\n' ' ' <"$work/$1.txt")"
}
val() { sed -n "s/^$2=//p" "$work/$1.txt"; }
sound() {  # sound NAME [LOW HIGH]: the tone plays, by default at volume 70
    record "$1"
    within "$(val "$1" freq)" 430 450 || fail "$1: pitch $(val "$1" freq)"
    # A 0.5 sine at volume 70: RMS 16383 * 0.7 / sqrt(2) = 8110.
    within "$(val "$1" rms)" "${2:-7500}" "${3:-8700}" || fail "$1: level $(val "$1" rms)"
    within "$(val "$1" played_ms)" 900 1300 || fail "$1: only $(val "$1" played_ms) ms of sound"
}
silence() {  # silence NAME: whatever was queued (ring and server buffer) ends within 400 ms
    record "$1"
    within "$(val "$1" played_ms)" 0 400 || fail "$1: $(val "$1" played_ms) ms of sound after the stop"
}

check "STREAM_READY before Play" "$(event audio STREAM_READY)" CALVENOR_PAUSED
soap Play >/dev/null
wait_state PLAYING
check "status while playing" "$(event audio STREAM_READY)" CALVENOR_ACTIVE
sound playing

check "CALL_START" "$(event audio CALL_START)" CALL_INTERRUPTION
silence call
check "CALL_END" "$(event audio CALL_END)" WAITING_FOR_STREAM
event audio STREAM_READY >/dev/null
wait_state PLAYING
sound after_call

soap Pause >/dev/null
wait_state PAUSED_PLAYBACK
silence paused

soap Play >/dev/null
wait_state PLAYING
# The source goes away: the receiver retries 750, 1500 and 2250 ms after each
# failure while events keep the session alive, then gives up in RECOVERY.
kill -9 "$tone_pid"
deadline=$((SECONDS + 20))
retried=0
while :; do
    word=$(event audio STREAM_READY)
    [ "$word" = RECOVERY ] && retried=1
    if [ $retried = 1 ] && [ $SECONDS -ge $((deadline - 12)) ]; then break; fi
    [ $SECONDS -lt $deadline ] || fail "no recovery: last status '$word'"
    sleep 0.5
done
check "status after the source went away" "$word" RECOVERY
check "transport state after the retries" "$(state)" STOPPED

soap Stop >/dev/null
check "media after Stop" "$(soap GetMediaInfo | sed -nE 's/.*<CurrentURI>(.*)<\/CurrentURI>.*/\1/p')" ""
check "events after Stop" "$(event audio STREAM_READY)" "Wrong stream"

# A second session: a chunked stream at 44100 Hz, at volume 100.
ip netns exec "$tab_ns" "$tone" --port 8081 --rate 44100 --chunked --level 0.5 >"$work/tone2.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/tone2.log" && break; sleep 0.05; done
stream="http://$tab_ip:8081/master/2/live"
soap SetAVTransportURI "<CurrentURI>$stream</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>" >/dev/null
soap_to rc "$rc" SetVolume "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume>" >/dev/null
epoch=$(tab curl -sk -H "Authorization: Bearer $token" -H "X-Calv-Stream: $stream" "https://$rx_ip:49153/receiver/audio")
echo 0 >"$work/seq"
event audio STREAM_READY >/dev/null
soap Play >/dev/null
wait_state PLAYING
# A 0.5 sine at volume 100: RMS 16383 / sqrt(2) = 11585.
sound chunked_44100 11000 12200
soap Stop >/dev/null
echo "tablet end to end: all checks passed"
