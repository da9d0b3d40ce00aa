#!/usr/bin/env bash
# Installs what the receiver needs, builds it and runs it in the foreground.
# Usage: bash scripts/run-receiver.sh [--data-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages "${CALVENOR_BUILD_PACKAGES[@]}"
cmake --preset linux -DCALVENOR_TESTS=OFF
cmake --build --preset linux --target calvenor-receiver
exec ./build/linux/calvenor-receiver "$@"
