#!/usr/bin/env bash
# The receiver's performance table: one command, one table, figures to read (it is
# never part of the tests and fails only when it cannot measure at all).
#
#   bench/perf_table.sh [BUILD_DIR]          (root; default build/linux)
#
# The daemon runs in a network namespace of its own and everything that talks to it
# runs in a second one joined by a veth pair, as a tablet on the same LAN would:
# the SSDP search is multicast on that link, and the stream the receiver pulls is
# served from the tablet's side (it only accepts its controller's own address).
# Sound goes to a private PulseAudio null sink. Rows:
#   start-up to serving  exec of the daemon with an existing receiver.json until
#                        GET /description.xml answers (median of 5, probed with
#                        bash's /dev/tcp so no process start is counted)
#   idle                 RSS, PSS and private memory before any client, CPU over 30 s.
#                        RSS counts every mapped page of the shared libraries
#                        (libc, libssl and libcrypto; libpulse and its dependencies join
#                        on the first playback); PSS shares them out among the processes
#                        that map them and private is what this process alone costs.
#   playing              the same while a 48 kHz L16 stream plays for 30 s
#   Play -> first audio  from sending SOAP Play (a new TLS connection, as the
#                        tablet does) to the first loud 10 ms at the null sink
#   /description.xml     requests per second, wrk -t2 -c16
#   SOAP over TLS        GetTransportInfo: one client on a kept-alive connection
#                        (wrk -t1 -c1, median), and with a new connection each time
#   SSDP                 M-SEARCH -> reply, next to a bare UDP echo on the same link
# BENCH_IDLE_SECONDS, BENCH_PLAY_SECONDS and BENCH_WRK_SECONDS shorten the runs;
# BENCH_BASELINE=OTHER_BINARY adds the idle memory of another build (say, the
# previous commit's daemon) under the same conditions, for a before/after row.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${1:-$root/build/linux}")
idle_s=${BENCH_IDLE_SECONDS:-30}
play_s=${BENCH_PLAY_SECONDS:-30}
wrk_s=${BENCH_WRK_SECONDS:-10}

[ "$(id -u)" = 0 ] || { echo "perf_table: run as root (network namespaces, private PulseAudio)"; exit 2; }
for tool in wrk curl parec; do
    if ! command -v "$tool" >/dev/null; then
        . "$root/scripts/packages.sh"
        install_packages wrk curl pulseaudio-utils
        break
    fi
done
bin=$build/calvenor-receiver
tone=$build/tests/l16_server
pcm_check=$build/tests/pcm_check
probe=$build/tests/ssdp_probe
if ! [ -x "$bin" ] || ! [ -x "$tone" ] || ! [ -x "$pcm_check" ] || ! [ -x "$probe" ]; then
    (cd "$root" && cmake --preset linux -DCALVENOR_TESTS=ON >/dev/null &&
        cmake --build --preset linux --target calvenor-receiver l16_server pcm_check ssdp_probe)
fi

. "$root/tests/e2e/ssdp_netns.sh"
netns_available || { echo "perf_table: cannot make network namespaces"; exit 2; }
. "$root/scripts/pulse-env.sh" || { rc=$?; netns_cleanup; exit $rc; }
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
    netns_cleanup
    pulse_env_stop
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

show_log() { echo "--- receiver log"; cat "$work/receiver.log" 2>/dev/null || true; }
. "$root/tests/e2e/tablet_lib.sh"
# Background processes are started with ip netns exec itself, never through a
# function, so that $! is the process and not a subshell around it.
rx() { ip netns exec "$rx_ns" "$@"; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# memory PID: "RSS PSS PRIVATE" in KiB
memory() {
    awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { print r, p, u }' \
        "/proc/$1/smaps_rollup"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# Serving is judged by the plain port; serve() opens both listeners before it returns.
wait_serving() {
    local deadline=$((SECONDS + 20))
    until rx curl -s -o /dev/null "http://127.0.0.1:49152/description.xml"; do
        [ $SECONDS -lt $deadline ] || fail "the receiver did not start serving"
        sleep 0.02
    done
}
stop_receiver() { kill "$1"; wait "$1" 2>/dev/null || true; }

# ---- first run: creates receiver.json (identity, PIN), which every later start reuses
ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
pid=$!
pids+=($pid)
wait_serving
pin=$(sed -n 's/^Your pairing PIN: \([0-9]\{4\}\)$/\1/p' "$work/receiver.log")
stop_receiver "$pid"

# ---- start-up to serving, five times. The probe runs inside the namespace and
# uses bash's own /dev/tcp, so that no process start (curl, ip netns exec) sits
# between two attempts: the figure is the daemon's, not the probe's.
for _ in 1 2 3 4 5; do
    rx bash -c '
        t0=$EPOCHREALTIME
        "$1" --data-dir "$2" >>"$2.startup.log" 2>&1 &
        until { printf "GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3 && read -r status <&3 &&
                [[ $status == *" 200 "* ]]; } 3<>/dev/tcp/127.0.0.1/49152 2>/dev/null; do :; done
        t1=$EPOCHREALTIME
        kill $!; wait $! 2>/dev/null
        echo "$t0 $t1" | awk "{ printf \"%.1f\\n\", (\$2 - \$1) * 1000 }"' _ "$bin" "$work/data"
done >"$work/startup"
startup_ms=$(median <"$work/startup")
startup_min=$(sort -n "$work/startup" | head -1)

# idle_memory BINARY: "RSS PSS PRIVATE" of a freshly started daemon, 2 s after it serves.
idle_memory() {
    ip netns exec "$rx_ns" "$1" --data-dir "$work/data" >>"$work/baseline.log" 2>&1 &
    local p=$!
    wait_serving
    sleep 2
    memory "$p"
    stop_receiver "$p"
}
if [ -n "${BENCH_BASELINE:-}" ]; then
    read -r base_rss base_pss base_uss < <(idle_memory "$(readlink -f "$BENCH_BASELINE")")
fi
ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
pid=$!
pids+=($pid)
wait_serving

# ---- idle: nothing but the one readiness probe has talked to it
sleep 2
read -r idle_rss idle_pss idle_uss < <(memory "$pid")
idle_threads=$(threads "$pid")
c0=$(cpu_ticks "$pid")
sleep "$idle_s"
c1=$(cpu_ticks "$pid")
read -r idle_rss_end _ _ < <(memory "$pid")
idle_cpu=$(awk -v t=$((c1 - c0)) -v hz="$tick" -v s="$idle_s" 'BEGIN { printf "%.2f", 100 * t / hz / s }')

# ---- a session: pair, set the stream, open the event session
ip netns exec "$tab_ns" "$tone" --port 8080 --rate 48000 --level 0.5 >"$work/tone.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/tone.log" && break; sleep 0.05; done
pair "$pin" >/dev/null
start_session "http://$tab_ip:8080/master/1/live" >/dev/null
event audio STREAM_READY >/dev/null

# ---- Play -> first audio: the sink's monitor is recorded from before Play; the
# bytes on disk when Play is sent mark its moment in the recording (48 kHz s16
# stereo: 192 bytes a millisecond; parec writes every 10 ms, which bounds the error).
parec -d null48.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=10 >"$work/first.raw" &
rec=$!
pids+=($rec)
deadline=$((SECONDS + 10))
until [ "$(stat -c %s "$work/first.raw")" -ge 96000 ]; do
    [ $SECONDS -lt $deadline ] || fail "parec records nothing"
    sleep 0.05
done
at_play=$(stat -c %s "$work/first.raw")
soap Play >/dev/null
wait_state PLAYING >/dev/null
sleep 1
kill "$rec"
wait "$rec" 2>/dev/null || true
"$pcm_check" "$work/first.raw" >"$work/first.txt"
first_audio_ms=$(awk -v f="$(val first first_ms)" -v b="$at_play" 'BEGIN { printf "%.0f", f - b / 192 }')

# ---- playing: events every few seconds keep the session alive, as the tablet does
c0=$(cpu_ticks "$pid")
t0=$SECONDS
play_rss_max=0
while [ $((SECONDS - t0)) -lt "$play_s" ]; do
    event audio STREAM_READY >/dev/null
    read -r r _ _ < <(memory "$pid")
    [ "$r" -gt "$play_rss_max" ] && play_rss_max=$r
    sleep 3
done
c1=$(cpu_ticks "$pid")
elapsed=$((SECONDS - t0))
read -r play_rss play_pss play_uss < <(memory "$pid")
play_threads=$(threads "$pid")
play_cpu=$(awk -v t=$((c1 - c0)) -v hz="$tick" -v s="$elapsed" 'BEGIN { printf "%.2f", 100 * t / hz / s }')
[ "$(state)" = PLAYING ] || fail "playback ended during the measurement"
record playing >/dev/null
soap Stop >/dev/null
wait_state STOPPED >/dev/null

# ---- HTTP throughput and SOAP round trips, from the tablet's side
tab wrk -t2 -c16 -d"${wrk_s}s" "http://$rx_ip:49152/description.xml" >"$work/wrk_desc.txt"
desc_rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk_desc.txt")
cat >"$work/soap.lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["SOAPACTION"] = "\"$av#GetTransportInfo\""
wrk.headers["Content-Type"] = "text/xml; charset=\"utf-8\""
wrk.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" ..
           "<u:GetTransportInfo xmlns:u=\"$av\"><InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>"
LUA
tab wrk -t1 -c1 -d"${wrk_s}s" --latency -s "$work/soap.lua" "https://$rx_ip:49153/av/control" >"$work/wrk_soap.txt"
soap_keep=$(awk '$1 == "50%" { print $2 }' "$work/wrk_soap.txt")
soap_rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk_soap.txt")
soap_errors=$(awk '/Non-2xx/ { print $NF }' "$work/wrk_soap.txt")
soap_new=$(for _ in $(seq 20); do
    tab curl -sk -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer $token" \
        -H "SOAPACTION: \"$av#GetTransportInfo\"" -H 'Content-Type: text/xml; charset="utf-8"' \
        --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:GetTransportInfo xmlns:u=\"$av\"><InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>" \
        "https://$rx_ip:49153/av/control"
done | median | awk '{ printf "%.1f ms", $1 * 1000 }')

# ---- SSDP search -> reply, and the same link's bare UDP echo as the reference
ip netns exec "$rx_ns" "$probe" echo 5000 &
pids+=($!)
for _ in $(seq 50); do tab "$probe" search "$tab_ip" 239.255.255.250 ssdp:all 200 >/dev/null 2>&1 && break; done
tab "$probe" latency "$tab_ip" "$rx_ip" 5000 100 >/dev/null
echo_line=$(tab "$probe" latency "$tab_ip" "$rx_ip" 5000 1000)
tab "$probe" latency "$tab_ip" 239.255.255.250 1900 100 >/dev/null
ssdp_line=$(tab "$probe" latency "$tab_ip" 239.255.255.250 1900 1000)
us() { sed -E "s/.*$2=([0-9.]+).*/\1/" <<<"$1"; }
read -r after_rss after_pss after_uss < <(memory "$pid")

row() { printf '| %-34s | %-22s | %s\n' "$1" "$2" "$3"; }
echo
echo "Calvenor receiver performance, $(date -u +%Y-%m-%d), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
row "measure" "value" "notes |"
row "---" "---" "--- |"
row "start-up to serving" "$startup_ms ms" "existing receiver.json, exec to the first 200, median of 5 (fastest $startup_min ms) |"
row "idle RSS" "$(mib "$idle_rss")" "after ${idle_s} s: $(mib "$idle_rss_end"); PSS $(mib "$idle_pss"), private $(mib "$idle_uss"); $idle_threads threads |"
[ -n "${BENCH_BASELINE:-}" ] &&
    row "idle RSS, baseline" "$(mib "$base_rss")" "$BENCH_BASELINE: PSS $(mib "$base_pss"), private $(mib "$base_uss") |"
row "idle CPU" "$idle_cpu %" "of one core, over ${idle_s} s |"
row "playing RSS" "$(mib "$play_rss")" "48 kHz L16 for ${elapsed} s, peak $(mib "$play_rss_max"); PSS $(mib "$play_pss"), private $(mib "$play_uss"); $play_threads threads |"
row "playing CPU" "$play_cpu %" "of one core, events every 3 s; sound: $(val playing rms) RMS at $(val playing freq) Hz |"
row "Play -> first audio" "$first_audio_ms ms" "SOAP Play by curl on a new TLS connection (see below) to the first loud 10 ms at the sink |"
row "/description.xml" "$desc_rps req/s" "wrk -t2 -c16 -d${wrk_s}s from the other namespace |"
row "SOAP round trip, TLS kept alive" "$soap_keep" "GetTransportInfo, wrk -t1 -c1 median; $soap_rps req/s${soap_errors:+, non-2xx $soap_errors} |"
row "SOAP round trip, new TLS conn." "$soap_new" "curl in the other namespace, its start and the handshake included, median of 20 |"
row "SSDP search -> reply" "$(us "$ssdp_line" median_us) us" "median of 1000; p99 $(us "$ssdp_line" p99_us) us; UDP echo on the same link $(us "$echo_line" median_us) us |"
row "RSS after the session" "$(mib "$after_rss")" "PSS $(mib "$after_pss"), private $(mib "$after_uss") |"
