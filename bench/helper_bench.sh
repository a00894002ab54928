#!/bin/sh
# Benchmarks the biometric helper of a release build:
#   bench/helper_bench.sh [LARKO]
# Without LARKO it builds the executable in release mode in build-bench-helper
# (or $LARKO_BENCH_BUILD_DIR) first. Goals: ready line within 20 ms;
# pipelined "status" above 50 000 requests a second.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LARKO_BENCH_BUILD_DIR:-$root/build-bench-helper}"
if [ $# -ge 1 ]; then
  larko="$1"
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target larko
  larko="$build/larko"
fi
mkdir -p "$build"
c++ -std=c++20 -O2 -pthread -o "$build/helper_bench" "$root/bench/helper_bench.cc"
"$build/helper_bench" "$larko" --starts 50 --sequential 2000 --pipelined 10000
