#!/usr/bin/env bash
# SSDP search -> reply latency of the daemon across a veth pair between two
# network namespaces, one search at a time, next to the round trip of a bare UDP
# echo over the same link as the reference. Not a test: it only reports.
# Usage: bench/ssdp_latency.sh [COUNT]   (needs root and the Linux build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-2000}
bin=$root/build/linux/calvenor-receiver
probe=$root/build/linux/tests/ssdp_probe
[ -x "$bin" ] && [ -x "$probe" ] || { echo "build the linux preset with tests first"; exit 2; }
. "$root/tests/e2e/ssdp_netns.sh"
netns_available || { echo "needs root to make network namespaces"; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    netns_cleanup
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$rx_ns" "$probe" echo 5000 &
pids+=($!)
tab() { ip netns exec "$tab_ns" "$probe" "$@"; }
for _ in $(seq 50); do tab search "$tab_ip" 239.255.255.250 ssdp:all 200 >/dev/null 2>&1 && break; done

tab latency "$tab_ip" "$rx_ip" 5000 200 >/dev/null  # warm-up
echo_line=$(tab latency "$tab_ip" "$rx_ip" 5000 "$count")
tab latency "$tab_ip" 239.255.255.250 1900 200 >/dev/null  # warm-up
ssdp_line=$(tab latency "$tab_ip" 239.255.255.250 1900 "$count")
echo "UDP echo round trip:  $echo_line"
echo "SSDP search -> reply: $ssdp_line"
median() { sed -E 's/.*median_us=([0-9.]+).*/\1/' <<<"$1"; }
awk -v s="$(median "$ssdp_line")" -v e="$(median "$echo_line")" \
    'BEGIN { printf "median ratio search/echo: %.2f\n", s / e }'
