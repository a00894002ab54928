#!/bin/sh
# Runs the README's commands on a fresh, minimal Debian 12, as a new user
# would: a copy of a debootstrapped root (scripts/debian-root.sh, cached in
# build/fresh-root), the committed checkout copied in with `git archive` (no
# build products, no uncommitted work), each command run there as root with
# an environment of PATH and HOME only (scripts/debian-run.sh). Reports how
# long each took; exits non-zero as soon as one fails.
#
#   scripts/fresh-check.sh [--tree TREE] [COMMAND]...
#
# COMMAND defaults to "scripts/demo.sh scripts/test.sh", run in that order in
# one root. TREE is what `git archive` copies (default HEAD; `git stash
# create` gives one with uncommitted changes to tracked files). Downloaded
# Debian packages are kept in build/fresh-root/apt-archives for the next run;
# the installing itself is done afresh every time. Needs root.
set -eu
top=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$top"

tree=HEAD
if [ "${1:-}" = "--tree" ]; then
  tree=$2
  shift 2
fi
[ $# -gt 0 ] || set -- scripts/demo.sh scripts/test.sh

cache="$top/build/fresh-root"
run="$cache/run"
seconds() { date +%s; }
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
report=""
note() {
  report="$report
fresh-check: $*"
  printf '\n==== fresh-check: %s\n' "$*"
}
trap 'printf "%s\n" "$report"' EXIT

start=$(seconds)
mkdir -p "$cache"
# One check at a time: the next one would remove the root under this one.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "fresh-check: another check is running in $cache" >&2
  exit 1
fi
base=$(scripts/debian-root.sh "$cache/base")
rm -rf --one-file-system "$run"
cp -a "$base" "$run"
mkdir -p "$run/root/larko"
git archive --format=tar "$tree" | tar -x -C "$run/root/larko"
note "minimal Debian 12 ready with $tree in $(took $(($(seconds) - start)))"

for command in "$@"; do
  start=$(seconds)
  status=0
  # A command may carry arguments ("scripts/demo.sh --setup").
  # shellcheck disable=SC2086
  scripts/debian-run.sh --bind "$cache/apt-archives:/var/cache/apt/archives" "$run" \
    /bin/sh -c 'cd /root/larko && exec "$@"' sh $command </dev/null || status=$?
  if [ "$status" != 0 ]; then
    note "$command FAILED (exit $status) after $(took $(($(seconds) - start)))"
    exit 1
  fi
  note "$command passed in $(took $(($(seconds) - start)))"
  if [ "$command" = scripts/demo.sh ]; then
    # The demo's screenshot, where a person can look at it.
    shot="$run/root/larko/build/demo/screenshot.png"
    if ! [ -s "$shot" ]; then
      note "scripts/demo.sh saved no screenshot"
      exit 1
    fi
    cp "$shot" "$cache/demo-screenshot.png"
    note "the demo's screenshot: $cache/demo-screenshot.png"
  fi
done
