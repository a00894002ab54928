#!/bin/sh
# Benchmarks the updater's verification and download of a release:
#   bench/update_bench.sh [SIZE_MB] [RUNS]
# Builds update_bench in release mode in build-bench-update (or
# $LARKO_BENCH_BUILD_DIR) and runs it beside minisign on the same file.
# Goals: verification at least as fast as minisign -V; download and
# verification within 1.2 times a plain curl -o of the same file from the
# same server; peak resident memory below 64 MiB whatever the release's size.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LARKO_BENCH_BUILD_DIR:-$root/build-bench-update}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target update_bench
"$build/src/updater/update_bench" --size-mb "${1:-200}" --runs "${2:-3}"
