# Two network namespaces joined by two veth pairs, made directly inside them so
# that nothing is created in (or sent from) the host's own namespace:
#   $rx_ns  the receiver side: vrx with $rx_ip, vrx2 with $rx_public
#   $tab_ns the searcher side: vtab with $tab_ip, vtab2 with $tab_public
# $*_public stand for addresses outside the private ranges (TEST-NET-3). They sit
# on a link of their own: on one link with the private ones, gssdp-discover
# would search from the public address.
# Sourced by the SSDP end-to-end tests and the latency benchmark; call
# netns_cleanup from the caller's exit trap.
netns_id=$$
rx_ns=calv-rx-$netns_id
tab_ns=calv-tab-$netns_id
net_octet=$((netns_id % 200 + 20))
rx_ip=10.213.$net_octet.1
tab_ip=10.213.$net_octet.2
rx_public=203.0.113.1
tab_public=203.0.113.2

netns_cleanup() {
    ip netns del "$rx_ns" 2>/dev/null || true
    ip netns del "$tab_ns" 2>/dev/null || true
}

netns_available() {
    [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns add "$rx_ns" 2>/dev/null
}

netns_setup() {  # after netns_available
    ip netns add "$tab_ns"
    ip link add vrx netns "$rx_ns" type veth peer name vtab netns "$tab_ns"
    ip link add vrx2 netns "$rx_ns" type veth peer name vtab2 netns "$tab_ns"
    ip -n "$rx_ns" link set lo up
    ip -n "$tab_ns" link set lo up
    ip -n "$rx_ns" addr add "$rx_ip/24" dev vrx
    ip -n "$rx_ns" addr add "$rx_public/24" dev vrx2
    ip -n "$tab_ns" addr add "$tab_ip/24" dev vtab
    ip -n "$tab_ns" addr add "$tab_public/24" dev vtab2
    for link in vrx vrx2; do ip -n "$rx_ns" link set "$link" up; done
    for link in vtab vtab2; do ip -n "$tab_ns" link set "$link" up; done
    # Searches leave the searcher's side through the veth.
    ip -n "$tab_ns" route add 224.0.0.0/4 dev vtab
    # Until the link reports a carrier the receiver would not count it as up.
    for _ in $(seq 50); do
        [ "$(ip -n "$rx_ns" link show | grep -c 'LOWER_UP')" -ge 3 ] && return 0  # lo, vrx, vrx2
        sleep 0.1
    done
    echo "the veth link did not come up"
    return 1
}
