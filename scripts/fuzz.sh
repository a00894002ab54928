#!/bin/sh
# Fuzzes every parser of the shell with libFuzzer, one target after another,
# each for a bounded time.
#
#   scripts/fuzz.sh [seconds]             every target, `seconds` each (default 60)
#   scripts/fuzz.sh seconds target...     the named targets only
#   scripts/fuzz.sh --list                the targets and what they read
#
# Builds the targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory (build-fuzz, or
# $LARKO_FUZZ_BUILD_DIR), seeds each from its committed corpus and keeps what
# it finds in build-fuzz/fuzz-corpus/NAME, so the committed seeds stay as
# they are. The first crash (or time-out, or memory blow-up) ends the script
# non-zero: it names the target, shows the end of its log and leaves the
# input in build-fuzz/fuzz-artifacts/NAME.
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"

# name, executable in the build directory, committed seeds, what it reads.
targets="\
helper   src/fingerprint/helper_fuzz src/fingerprint/fuzz/corpus          biometric helper request lines and base64url
print    src/fingerprint/print_fuzz  src/fingerprint/fuzz/print_corpus    templates handed to libfprint
command  src/shell/command_fuzz      src/shell/fuzz/corpus/command         a page's command call through the command interface
setup    src/shell/setup_fuzz        src/shell/fuzz/corpus/setup           the setup page's form, saved as the configuration
config   src/core/config_fuzz        src/core/fuzz/corpus/config           the configuration file
settings src/updater/settings_fuzz   src/updater/fuzz/corpus/settings      the update settings in the configuration
manifest src/updater/manifest_fuzz   src/updater/fuzz/corpus/manifest      the update server's release manifest
minisign src/updater/minisign_fuzz   src/updater/fuzz/corpus/minisign      a release's public key and signature
records  src/updater/records_fuzz    src/updater/fuzz/corpus/records       the pending and last-failure records
status   src/updater/status_fuzz     src/updater/fuzz/corpus/status        the till service's status answer"

usage() {
  echo "usage: $0 [seconds [target...]] | --list" >&2
  exit 2
}

# The table row of target $1, or nothing.
row() {
  printf '%s\n' "$targets" | awk -v name="$1" '$1 == name'
}

if [ "${1:-}" = "--list" ]; then
  [ $# -eq 1 ] || usage
  printf '%s\n' "$targets" | awk '{ name = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); printf "%-9s %s\n", name, $0 }'
  exit 0
fi

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) usage ;;
esac
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
  set -- $(printf '%s\n' "$targets" | awk '{ print $1 }')
fi
for name in "$@"; do
  if [ -z "$(row "$name")" ]; then
    echo "$0: no fuzz target named $name (see --list)" >&2
    exit 2
  fi
done

build="${LARKO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# libstdc++ 12's std::expected needs clang 19 (clang 14 lacks the concepts
# support it asks for).
cxx="${LARKO_FUZZ_CXX:-clang++-19}"
cc="${LARKO_FUZZ_CC:-clang-19}"
jobs="${LARKO_FUZZ_JOBS:-2}"
sanitizers="address,undefined"
# Without NDEBUG and with the library's assertions, so that the JSON
# library's and libstdc++'s own checks (a missing member read through a
# const reference, an index past the end) stop the run too. -O1 and line
# tables only: a quicker build, and stacks still name file and line.
flags="-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer"
optimize="-O1 -gline-tables-only"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -D_GLIBCXX_ASSERTIONS" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimize" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimize" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" \
  -DLARKO_FUZZ=ON -DLARKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target $(for name in "$@"; do printf '%s_fuzz ' "$name"; done)

# Readable stack traces when a symbolizer is installed (package llvm).
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
  fi
done

cd "$build"
for name in "$@"; do
  executable="$build/$(row "$name" | awk '{ print $2 }')"
  seeds="$root/$(row "$name" | awk '{ print $3 }')"
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  echo "fuzzing $name for $seconds s (log: $log)"
  # New inputs go into the first folder only: the found corpus.
  if ! "$executable" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz target $name failed; its input is kept in $artifacts:" >&2
    ls -t "$artifacts" | head -n 1 | sed "s|^|  $artifacts/|" >&2
    exit 1
  fi
  awk -v name="$name" '
    $2 == "DONE" {
      for (i = 3; i < NF; ++i) {
        if ($i == "cov:") cov = $(i + 1)
        if ($i == "corp:") corp = $(i + 1)
      }
    }
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { speed = $2 }
    END { printf "  %s: %s runs, %s exec/s, coverage %s, corpus %s\n", name, runs, speed, cov, corp }
  ' "$log"
done
