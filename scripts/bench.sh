#!/bin/sh
# Builds a release shell in build-bench and runs every benchmark: the
# biometric helper (start to ready line, status round trips), the window
# (cold start to the splash page and memory, beside surf and Chromium) and the
# device agent (agent listening to till screen loading, CPU while it shows),
# the whole tree's CPU while the till idles, and a flood of calls from a page
# without rights.
#
#   scripts/bench.sh [--quick]    --quick: 3 runs each and a 10 s CPU window
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLARKO_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target larko larko_agent

runs="" cpu="" idle="--runs 3" flood="--duration 60"
if [ "${1:-}" = "--quick" ]; then
  runs="--runs 3" cpu="--cpu-seconds 10" idle="--seconds 20 --settle 10" flood="--duration 15"
fi
# shellcheck disable=SC2086
{
  bench/helper_bench.sh build-bench/larko
  node bench/window_bench.mjs build-bench/larko $runs
  node bench/agent_bench.mjs build-bench/larko $runs $cpu
  node bench/idle_bench.mjs build-bench/larko $idle
  node bench/flood_bench.mjs build-bench/larko $flood
}
