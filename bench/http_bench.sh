#!/usr/bin/env bash
# Throughput of the plain listener on 127.0.0.1: the device description under
# wrk -t2 -c16, and SOAP GetProtocolInfo both under load and as one client's
# sequential round trips. The daemon runs in a network namespace of its own so
# that its fixed ports meet nothing else. Prints wrk's figures; never fails on a
# slow machine. Usage: bench/http_bench.sh [build/linux/calvenor-receiver]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(readlink -f "${1:-build/linux/calvenor-receiver}")
duration=${BENCH_DURATION:-10s}

if [ -z "${CALVENOR_IN_NETNS:-}" ]; then
    if ! command -v wrk >/dev/null; then
        . scripts/packages.sh
        install_packages wrk
    fi
    exec env CALVENOR_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then { kill "$pid"; wait "$pid"; } 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:49152/description.xml && break
    sleep 0.1
done

cat >"$work/soap.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["SOAPACTION"] = "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\""
wrk.headers["Content-Type"] = "text/xml; charset=\"utf-8\""
wrk.body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" ..
           "<u:GetProtocolInfo xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\"/></s:Body></s:Envelope>"
LUA

echo "== GET /description.xml, wrk -t2 -c16 -d$duration"
wrk -t2 -c16 -d"$duration" --latency http://127.0.0.1:49152/description.xml
echo "== SOAP GetProtocolInfo, wrk -t2 -c16 -d$duration"
wrk -t2 -c16 -d"$duration" --latency -s "$work/soap.lua" http://127.0.0.1:49152/cm/control
echo "== SOAP GetProtocolInfo, one client's sequential round trips (wrk -t1 -c1 -d$duration)"
wrk -t1 -c1 -d"$duration" --latency -s "$work/soap.lua" http://127.0.0.1:49152/cm/control
