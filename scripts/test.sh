#!/bin/sh
# The whole test suite, as CI runs it: installs what is missing, builds, runs
# every test through CTest (unit, agent, page and end-to-end tests), then the
# unit and end-to-end tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the biometric helper tests under
# ThreadSanitizer, and a short fuzz run of every parser.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
scripts/install-npm.sh
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKO_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"

step "tests"
ctest --test-dir build --output-on-failure -j"$jobs"

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLARKO_SANITIZE=ON -DLARKO_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit

step "end-to-end tests with the shell under AddressSanitizer and UndefinedBehaviorSanitizer"
# The toolkit and the engine keep memory until the process ends: no leak
# report, but any other finding ends the shell and fails its test.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -L e2e

step "biometric helper tests under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKO_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target larko fingerprint_test helper_exchange_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/src/fingerprint/fingerprint_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/src/fingerprint/helper_exchange_test

step "fuzzing every parser (20 s each; scripts/fuzz.sh SECONDS for longer runs)"
scripts/fuzz.sh 20

step "all tests passed"
