#!/usr/bin/env bash
# Builds the reply readers' fuzz target with clang, libFuzzer, AddressSanitizer (leaks included) and UBSan in
# build-fuzz/, then runs it for a bounded time from a corpus seeded with the reply fixtures. Exits non-zero on a
# crash, a leak, a sanitizer report or a build failure.
#   tools/run-fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${BREVION_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBREVION_FUZZ=ON -DBREVION_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$build" --target fuzz_readers -j"${BREVION_JOBS:-6}"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fixtures/toodledo/* "$corpus"/
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    QT_LOGGING_RULES="*=false" \
    "$build"/tests/fuzz/fuzz_readers -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
