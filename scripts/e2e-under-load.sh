#!/bin/sh
# The end-to-end tests RUNS times in a row (default 5) while a parallel
# compile keeps every core busy, as on a busy machine: the tests must wait
# on events, never on time. Uses the shell in build/ (build it first);
# the compile runs over and over in build-load/ and is ended with the runs.
# With --suite, each run is the whole test command (scripts/test.sh)
# instead of the end-to-end label.
#
#   scripts/e2e-under-load.sh [--suite] [RUNS]
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"
what=e2e
if [ "${1:-}" = "--suite" ]; then
  what=suite
  shift
fi
runs=${1:-5}
jobs=$(nproc)

cmake -S . -B build-load -DCMAKE_BUILD_TYPE=Debug -DLARKO_BUILD_TESTS=OFF >/dev/null
# In a session of its own, whose leader notes its id, so that the whole
# compile ends with its process group.
group=build-load/loader.pid
rm -f "$group"
setsid sh -c "echo \$\$ > $group; while :; do cmake --build build-load -j$jobs --clean-first >/dev/null 2>&1 || true; done" &
while [ ! -s "$group" ]; do sleep 0.1; done
loader=$(cat "$group")
trap 'kill -s TERM -- -$loader 2>/dev/null || true' EXIT INT TERM

passed=0
for run in $(seq "$runs"); do
  printf '\n==== %s run %s of %s, load average %s, %s\n' "$what" "$run" "$runs" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u +%H:%M:%S)"
  status=0
  if [ "$what" = suite ]; then
    scripts/test.sh || status=$?
  else
    ctest --test-dir build -L e2e --output-on-failure || status=$?
  fi
  if [ "$status" != 0 ]; then
    printf '\n==== %s run %s failed (%s of %s passed before it)\n' "$what" "$run" "$passed" "$runs"
    exit 1
  fi
  passed=$((passed + 1))
done
printf '\n==== all %s %s runs passed under load, %s\n' "$runs" "$what" "$(date -u +%H:%M:%S)"
