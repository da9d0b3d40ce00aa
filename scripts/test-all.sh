#!/usr/bin/env bash
# Installs everything, builds the Linux and Windows targets and runs every test:
# natively, under Wine, and the daemon end to end in a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages "${CALVENOR_BUILD_PACKAGES[@]}" "${CALVENOR_TEST_PACKAGES[@]}"
# The UPnP interop test runs a control point from npm. The machine image ships Node.js
# with npm; where it does not, Debian's packages serve.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then install_packages nodejs npm; fi

cmake --preset linux -DCALVENOR_TESTS=ON
cmake --build --preset linux
cmake --preset linux-asan -DCALVENOR_TESTS=ON
cmake --build --preset linux-asan
cmake --preset linux-tsan -DCALVENOR_TESTS=ON
cmake --build --preset linux-tsan
# OpenSSL for the Windows target: built once per version, then taken from the cache.
openssl_mingw=$(scripts/openssl-mingw.sh)
cmake --preset windows -DCALVENOR_TESTS=ON -DOPENSSL_ROOT_DIR="$openssl_mingw"
cmake --build --preset windows

ctest --preset linux
# The same tests again with memory and undefined-behaviour checks.
ctest --preset linux-asan
# And with data-race checks; a race fails the test that met it (the durability test,
# which is about files rather than threads, runs only in the two runs above).
ctest --preset linux-tsan
# The Wine prefix is made once here, so no test pays for (or races on) its creation.
WINE_TIMEOUT=300 scripts/wine-run wineboot --init
WINEPREFIX="${WINEPREFIX:-$HOME/.wine-calvenor}" timeout 120 wineserver -w
# Tests that need the other target's build run last, from the Windows preset.
ctest --preset windows
# Every fuzz target for a short while (about 25 s each) with ASan and UBSan; the long
# runs are scripts/fuzz.sh with a larger time.
scripts/fuzz.sh 25
