#!/usr/bin/env bash
# The Windows UDP adapter under Wine answers SSDP searches inside a network
# namespace, and stopping the responder wakes its blocked readers.
#
# Wine opens sockets in wineserver, not in the program: with the prefix's
# wineserver running outside the namespace, the program still lists the
# namespace's interfaces (the listing runs in processes that inherit it) but
# its sockets live in the host's namespace (measured with Wine 8: nothing bound
# to port 1900 inside, no reply). So the test uses a private copy of the Wine
# prefix, starts its wineserver inside the namespace and checks that it runs
# there before it lets the responder run.
# Usage: ssdp_wine_test.sh ssdp_tool.exe /path/to/linux/ssdp_probe
set -euo pipefail
tool=$(readlink -f "$1")
probe=$(readlink -f "$2" 2>/dev/null || true)
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$(cd "$here/../.." && pwd)/scripts/wine-run
. "$here/ssdp_netns.sh"

[ -x "$probe" ] || { echo "SKIP: the Linux build's ssdp_probe is missing ($2)"; exit 77; }
command -v wine >/dev/null || { echo "SKIP: wine is missing"; exit 77; }
netns_available || { echo "SKIP: needs root to make network namespaces"; exit 77; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix
pid=
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    ip netns exec "$rx_ns" wineserver -k 2>/dev/null || true
    netns_cleanup
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

fail() { echo "FAIL: $*"; [ -f "$work/tool.log" ] && { echo "--- tool log"; cat "$work/tool.log"; }; exit 1; }
rx() { ip netns exec "$rx_ns" "$@"; }
search() { ip netns exec "$tab_ns" "$probe" search "$@" 2>/dev/null | tr -d '\r'; }

shared=${CALVENOR_WINEPREFIX:-$HOME/.wine-calvenor}
if [ -f "$shared/system.reg" ]; then
    cp -a "$shared" "$WINEPREFIX"
fi
rx wineserver -p
server_in_namespace() {
    local p
    for p in $(ip netns pids "$rx_ns"); do
        [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == wineserver* ]] &&
            tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}
server_in_namespace || fail "the prefix's wineserver does not run inside the namespace"
echo "ok: the prefix's wineserver runs inside the namespace"
[ -f "$WINEPREFIX/system.reg" ] || WINE_TIMEOUT=300 rx "$wine_run" wineboot --init >/dev/null 2>&1

rx "$wine_run" "$tool" interfaces | tr -d '\r' >"$work/interfaces"
cat "$work/interfaces"
grep -q " vrx .* $rx_ip" "$work/interfaces" || fail "Wine does not see the namespace's veth address"
others=$(grep -Ev "^[0-9]+ (lo|vrx|vrx2) " "$work/interfaces" || true)
[ -z "$others" ] || fail "Wine sees interfaces outside the namespace: $others"
echo "ok: under Wine the program sees the namespace's interfaces only"

id=0123456789abcdef0123456789abcdef
WINE_TIMEOUT=60 rx "$wine_run" "$tool" respond "$id" 6 200 >"$work/tool.log" 2>&1 &
pid=$!
want=$(printf '%s\n' "HTTP/1.1 200 OK" "CACHE-CONTROL: max-age=120" "EXT:" \
    "LOCATION: http://$rx_ip:49152/description.xml" "SERVER: Windows UPnP/1.0 CALVENOR/1.0" \
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1" "USN: uuid:$id::urn:schemas-upnp-org:device:MediaRenderer:1" "")
got=
for _ in $(seq 40); do
    got=$(search "$tab_ip" 239.255.255.250 ssdp:all 250) && break
done
[ "$got" = "$want" ] || fail "reply under Wine: got '$got'"
echo "ok: the Windows adapter answers a multicast search with the veth address"
search "$tab_public" "$rx_public" ssdp:all >/dev/null && fail "search from a public address answered"
echo "ok: no reply to a public address under Wine"

wait "$pid" || fail "the responder tool failed"
pid=
ms=$(tr -d '\r' <"$work/tool.log" | sed -n 's/^stopped in \([0-9]*\) ms$/\1/p')
[ -n "$ms" ] && [ "$ms" -lt 2000 ] || fail "stopping did not wake the blocked readers"
echo "ok: stopping wakes the blocked readers under Wine ($ms ms)"
echo "ssdp under Wine: all checks passed"
