#!/usr/bin/env bash
# A UPnP control point that nobody here wrote (npm upnp-device-client) against the
# Linux daemon, in a network namespace of its own so that the daemon's fixed ports
# meet nothing else. The client is installed from the registry first, outside the
# namespace, into a folder of the build.
# Usage: upnp_interop_test.sh /path/to/calvenor-receiver WORK_DIR
set -euo pipefail
bin=$(readlink -f "$1")
work_dir=$2
here=$(cd "$(dirname "$0")/../interop" && pwd)

if [ -z "${CALVENOR_IN_NETNS:-}" ]; then
    command -v node >/dev/null && command -v npm >/dev/null || { echo "FAIL: node and npm are needed"; exit 1; }
    if ! unshare --net true 2>/dev/null; then
        echo "SKIP: needs root to make a network namespace"
        exit 77
    fi
    mkdir -p "$work_dir"
    # Reinstall only when the pinned versions change.
    if ! cmp -s "$here/package-lock.json" "$work_dir/package-lock.json" || [ ! -d "$work_dir/node_modules" ]; then
        cp "$here/package.json" "$here/package-lock.json" "$work_dir/"
        (cd "$work_dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error)
    fi
    exec env CALVENOR_IN_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up

data=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then { kill -9 "$pid"; wait "$pid"; } 2>/dev/null || true; fi
    rm -rf "$data"
}
trap cleanup EXIT

"$bin" --data-dir "$data/Calvenor Receiver" >"$data/receiver.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:49152/description.xml && break
    sleep 0.1
done

rc=0
NODE_PATH="$work_dir/node_modules" timeout 60 node "$here/upnp_interop.js" http://127.0.0.1:49152/description.xml || rc=$?
kill -0 "$pid" 2>/dev/null || { echo "FAIL: the receiver died"; cat "$data/receiver.log"; exit 1; }
[ "$rc" -eq 0 ] || { echo "--- receiver log"; cat "$data/receiver.log"; }
exit "$rc"
