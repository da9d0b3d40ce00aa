#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, ASan + UBSan) and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 25] [target...]   (default: all targets)
# Extra libFuzzer flags go in FUZZ_FLAGS (e.g. FUZZ_FLAGS="-runs=10000000").
# audio_event saves the manual pause, with an fsync, into a folder under TMPDIR: for
# long runs TMPDIR=/dev/shm makes it about six times faster.
# Each run starts from the committed seeds in fuzz/corpus/<target> and grows a working
# corpus in build/fuzz/corpus/<target>, so the checkout stays as committed. A crash
# stops the script with the target's report; the input is kept in build/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
shift || true
all=(http_request stream_response soap_field ssdp_datagram audio_event allowed_url receiver_json)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
    work="$build/corpus/$t"
    mkdir -p "$work"
    echo "== $t: ${seconds}s"
    # -timeout: one input taking seconds is a hang, and a finding like a crash.
    # -rss_limit_mb: ASan's shadow counts too; a leak or an unbounded buffer still trips it.
    # shellcheck disable=SC2086
    "$build/fuzz_$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 ${FUZZ_FLAGS:-} \
        2>"$build/$t.log" || { tail -n 60 "$build/$t.log"; echo "fuzz: $t failed (log: $build/$t.log)" >&2; exit 1; }
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$t.log" | tr '\n' ' '
    echo
done
