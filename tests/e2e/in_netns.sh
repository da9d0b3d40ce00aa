#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up: whatever
# it does with sockets stays on this machine and never meets another test. Inside,
# every 127.x.y.z can be a source address. Exits 77 (skip) where no namespace can
# be made (not root).
# Usage: in_netns.sh COMMAND [ARG...]
set -euo pipefail

if [ -z "${CALVENOR_IN_NETNS:-}" ]; then
    if ! unshare --net true 2>/dev/null; then
        echo "SKIP: needs root to make a network namespace"
        exit 77
    fi
    exec env CALVENOR_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up
# A thousand connections and their server ends, both in one process.
ulimit -n "$(ulimit -Hn)"
exec "$@"
