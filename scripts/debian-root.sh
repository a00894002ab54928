#!/bin/sh
# Makes a minimal Debian 12 root file system with debootstrap from Debian's
# package registry, or reuses the one made before, and prints its path.
# Nothing of this machine goes into it: what a new Debian 12 machine has
# (priorities required and important), CA certificates and Debian's usual
# package sources (bookworm, bookworm-updates, bookworm-security).
#
#   scripts/debian-root.sh [DIR]     default DIR: build/debian-root
#
# The root is made in DIR.partial and renamed to DIR only once complete, so
# an interrupted run is never mistaken for a cached one. Callers that change
# the root work on a copy of it (as scripts/fresh-check.sh does), and enter
# it with scripts/debian-run.sh. Needs root.
set -eu
top=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
dir=${1:-$top/build/debian-root}
mirror=http://deb.debian.org/debian
stamp="$dir/.debian-root-complete"

if [ -f "$stamp" ]; then
  echo "$dir"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "debian-root: needs root (debootstrap and chroot)" >&2
  exit 1
fi

# Unmounts whatever an interrupted debootstrap left mounted below $1, deepest
# first, so that removing the folder never reaches into /proc, /sys or /dev.
unmount_below() {
  awk -v d="$(realpath -m "$1")" '$5 == d || index($5, d "/") == 1 { print $5 }' \
    /proc/self/mountinfo | sort -r | while read -r m; do
    umount -l "$m"
  done
}

if ! command -v debootstrap >/dev/null 2>&1; then
  # Its output goes to standard error: standard output is the root's path.
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends debootstrap >&2
fi

partial="$dir.partial"
if [ -e "$partial" ]; then
  unmount_below "$partial"
  rm -rf --one-file-system "$partial"
fi
if [ -e "$dir" ]; then
  echo "debian-root: $dir exists but is no complete root made here; remove it first" >&2
  exit 1
fi
mkdir -p "$partial"
trap 'unmount_below "$partial"' EXIT

echo "debian-root: debootstrap bookworm into $partial" >&2
debootstrap --include=ca-certificates --components=main bookworm "$partial" "$mirror" \
  >"$partial.log" 2>&1 || {
  tail -n 30 "$partial.log" >&2
  exit 1
}
cat >"$partial/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
# Package lists come from the first apt-get update of whoever uses the root.
rm -rf "$partial"/var/lib/apt/lists/* "$partial"/var/cache/apt/archives/*.deb
unmount_below "$partial"
trap - EXIT
mv "$partial.log" "$partial/var/log/debootstrap.log"
touch "$partial/.debian-root-complete"
mv "$partial" "$dir"
echo "$dir"
