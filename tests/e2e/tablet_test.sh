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
pcm_check=$(readlink -f "$3")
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

show_log() { echo "--- receiver log"; cat "$work/receiver.log"; }
. "$here/tablet_lib.sh"

ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
rx_pid=$!
pids+=($rx_pid)
# The sound server's library stays out of the process until the first playback.
pulse_mapped() { if grep -q 'libpulse\.so' "/proc/$rx_pid/maps"; then echo mapped; else echo absent; fi; }
ip netns exec "$tab_ns" "$tone" --port 8080 --rate 48000 --level 0.5 >"$work/tone.log" 2>&1 &
tone_pid=$!
pids+=($tone_pid)

# 1. Discovery: the first scan runs at start-up; search until it is answered.
location=$(discover)
check "discovered location" "$location" "http://$rx_ip:49152/description.xml"

# 2. The description, and the certificate it vouches for.
check_certificate "$location"

# 3. Pairing with the PIN the PC shows.
pair "$(sed -n 's/^Your pairing PIN: \([0-9]\{4\}\)$/\1/p' "$work/receiver.log")"

start_session "http://$tab_ip:8080/master/1/live"

check "STREAM_READY before Play" "$(event audio STREAM_READY)" CALVENOR_PAUSED
check "libpulse before the first Play" "$(pulse_mapped)" absent
soap Play >/dev/null
wait_state PLAYING
check "libpulse while playing" "$(pulse_mapped)" mapped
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
start_session "http://$tab_ip:8081/master/2/live"
soap_to rc "$rc" SetVolume "<Channel>Master</Channel><DesiredVolume>100</DesiredVolume>" >/dev/null
event audio STREAM_READY >/dev/null
soap Play >/dev/null
wait_state PLAYING
# A 0.5 sine at volume 100: RMS 16383 / sqrt(2) = 11585.
sound chunked_44100 11000 12200
soap Stop >/dev/null
echo "tablet end to end: all checks passed"
