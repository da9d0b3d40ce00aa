#!/usr/bin/env bash
# The daemon's SSDP responder end to end: two network namespaces joined by a
# veth pair, the daemon in one, gssdp-discover and a bare searcher in the other.
# Usage: ssdp_test.sh /path/to/calvenor-receiver /path/to/ssdp_probe
set -euo pipefail
bin=$(readlink -f "$1")
probe=$(readlink -f "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/ssdp_netns.sh"

command -v gssdp-discover >/dev/null || { echo "SKIP: gssdp-discover is missing (gupnp-tools)"; exit 77; }
netns_available || { echo "SKIP: needs root to make network namespaces"; exit 77; }

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    netns_cleanup
    rm -rf "$work"
}
trap cleanup EXIT
netns_setup

fail() { echo "FAIL: $*"; echo "--- receiver log"; cat "$work/receiver.log"; exit 1; }
check() { local what=$1 got=$2 want=$3; [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"; echo "ok: $what"; }
tab() { ip netns exec "$tab_ns" "$@"; }
search() { tab "$probe" search "$@" 2>"$work/from" | tr -d '\r'; }

ip netns exec "$rx_ns" "$bin" --data-dir "$work/data" >"$work/receiver.log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -f "$work/data/receiver.json" ] && break; sleep 0.1; done
id=$(sed -E 's/.*"ID":"([0-9a-f]{32})".*/\1/' "$work/data/receiver.json")
[[ "$id" =~ ^[0-9a-f]{32}$ ]] || fail "no identity in receiver.json"

# The first scan runs at start-up; retry the search until it is answered.
renderer=urn:schemas-upnp-org:device:MediaRenderer:1
found=
for _ in $(seq 20); do
    if tab timeout 10 gssdp-discover -i vtab -t "$renderer" -n 1 >"$work/gssdp.out" 2>&1 &&
        grep -q "Location" "$work/gssdp.out"; then
        found=1
        break
    fi
done
[ -n "$found" ] || { cat "$work/gssdp.out"; fail "gssdp-discover found nothing"; }
grep -Eq "Location: +http://$rx_ip:49152/description.xml" "$work/gssdp.out" ||
    { cat "$work/gssdp.out"; fail "gssdp-discover: LOCATION does not name the veth address"; }
grep -Eq "USN: +uuid:$id::$renderer" "$work/gssdp.out" || { cat "$work/gssdp.out"; fail "gssdp-discover: USN"; }
echo "ok: gssdp-discover finds the receiver at http://$rx_ip:49152/description.xml"

want=$(printf '%s\n' "HTTP/1.1 200 OK" "CACHE-CONTROL: max-age=120" "EXT:" \
    "LOCATION: http://$rx_ip:49152/description.xml" "SERVER: Windows UPnP/1.0 CALVENOR/1.0" \
    "ST: upnp:rootdevice" "USN: uuid:$id::upnp:rootdevice" "")
check "reply to a multicast search for the root device" "$(search "$tab_ip" 239.255.255.250 upnp:rootdevice)" "$want"
grep -q "^from $rx_ip:" "$work/from" && ! grep -q "^from $rx_ip:1900$" "$work/from" ||
    fail "the reply came from $(cat "$work/from"), not from an ephemeral port of $rx_ip"
echo "ok: the reply comes from an ephemeral port"
search "$tab_ip" 239.255.255.250 URN:SCHEMAS-UPNP-ORG:SERVICE:AVTRANSPORT:1 | grep -qx "ST: urn:schemas-upnp-org:service:AVTransport:1" ||
    fail "AVTransport search in capitals"
echo "ok: AVTransport search in any letter case"
search "$tab_ip" 239.255.255.250 urn:schemas-upnp-org:service:RenderingControl:1 >/dev/null &&
    fail "RenderingControl search answered"
echo "ok: no reply for RenderingControl"
# The port takes unicast too: a private searcher is answered, a public one not.
search "$tab_ip" "$rx_ip" ssdp:all | grep -qx "ST: $renderer" || fail "unicast search from a private address"
echo "ok: unicast search from a private address answered"
search "$tab_public" "$rx_public" ssdp:all >/dev/null && fail "search from a public address answered"
search "$tab_public" 239.255.255.250 ssdp:all >/dev/null && fail "multicast search from a public address answered"
echo "ok: searches from public addresses get no reply"

kill -TERM "$pid"
timeout 5 tail --pid="$pid" -f /dev/null || fail "the receiver did not stop within 5 s"
rc=0
wait "$pid" || rc=$?
pid=
check "exit status after SIGTERM with the responder running" "$rc" 0
echo "ssdp end to end: all checks passed"
