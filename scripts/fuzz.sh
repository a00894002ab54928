#!/bin/sh
# Fuzzes the biometric helper's request handling and the base64url decoder
# with libFuzzer for a bounded time.
#
#   scripts/fuzz.sh [seconds]     (default 60)
#
# Builds the fuzz target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in its own build directory (build-fuzz, or
# $LARKO_FUZZ_BUILD_DIR), seeds it from src/fingerprint/fuzz/corpus and keeps
# what it finds in the build directory, so the committed seeds stay as they
# are. A crash leaves its input in the build directory and ends non-zero.
set -eu

seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LARKO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# libstdc++ 12's std::expected needs clang 19 (clang 14 lacks the concepts
# support it asks for).
cxx="${LARKO_FUZZ_CXX:-clang++-19}"
cc="${LARKO_FUZZ_CC:-clang-19}"
sanitizers="address,undefined"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=all" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=all" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" \
  -DLARKO_FUZZ=ON -DLARKO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target helper_fuzz

# Readable stack traces when a symbolizer is installed (package llvm).
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
  fi
done
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"
cd "$build"
exec ./src/fingerprint/helper_fuzz \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 \
  "$build/fuzz-corpus" "$root/src/fingerprint/fuzz/corpus"
