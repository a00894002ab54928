#!/bin/sh
# Builds the Debian package and checks it as a new machine would meet it:
#   1. `lintian` finds no error in it;
#   2. in a copy of a clean, minimal Debian 12 (scripts/debian-root.sh, the
#      same cached root as scripts/fresh-check.sh), its dependencies come
#      from Debian's registry and `dpkg -i` installs it;
#   3. the installed `larko` runs under Xvfb there: its splash page shows,
#      its device agent serves the till screen, its autostart entry names
#      /usr/bin/larko, and its keeper starts it again after it was killed
#      (tests/package/installed.mjs);
#   4. the installed `larko-support` writes a bundle;
#   5. `dpkg -r` removes it and leaves no file of it behind.
#
#   scripts/package-check.sh [DEB]    default: build the package in build-package/
#
# Needs root. Takes about 12 minutes; the test tools and Debian packages are
# downloaded into build/package-root/apt-archives once and reused.
set -eu
top=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$top"

step() { printf '\n==== package-check: %s\n' "$*"; }

if [ $# -gt 0 ]; then
  deb=$(realpath "$1")
else
  step "building the package"
  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKO_BUILD_TESTS=OFF >/dev/null
  cmake --build build-package -j"$(nproc)" --target package
  deb=$(ls -t build-package/larko_*.deb | head -n 1)
  deb=$(realpath "$deb")
fi
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

step "lintian"
lintian --fail-on error --info "$deb"
echo "lintian: no errors"

step "a clean Debian 12"
cache="$top/build/package-root"
mkdir -p "$cache/apt-archives"
base=$(scripts/debian-root.sh "$top/build/fresh-root/base")
run="$cache/run"
rm -rf --one-file-system "$run"
cp -a "$base" "$run"
mkdir -p "$run/root/check"
cp "$deb" "$run/root/check/larko.deb"
cp tests/e2e/desktop.mjs tests/e2e/harness.mjs tests/package/installed.mjs "$run/root/check/"

cat >"$run/root/check/run.sh" <<'INSIDE'
set -eu
cd /root/check
export DEBIAN_FRONTEND=noninteractive
# Paths that name what is on this machine, leaving out what changes by
# itself: package manager state, caches, logs, temporary files.
files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /root -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
    -o -path /var/log -o -path /var/tmp -o -path /var/lib/ucf \) -prune -o -print | sort
}
apt-get update -qq
echo "package-check: the package's dependencies from Debian's registry"
apt-get satisfy -y -qq --no-install-recommends "$(dpkg-deb -f larko.deb Depends)" >/dev/null
echo "package-check: the test tools"
apt-get install -y -qq --no-install-recommends xvfb xauth dbus openbox webkit2gtk-driver \
  x11-utils xdotool >/dev/null
files >before.txt

echo "package-check: dpkg -i"
dpkg -i larko.deb
dpkg-query -W -f='${Package} ${Version} ${Status}\n' larko
ls -l /usr/bin/larko /usr/lib/larko

echo "package-check: running the installed till"
LARKO_BINARY=/usr/bin/larko node --test installed.mjs

echo "package-check: the support bundle"
bundle=$(/usr/bin/larko-support --output /root/check/bundles)
tar -tzf "$bundle" | grep -q '/index.txt$'
tar -tzf "$bundle" | grep -q '/versions.txt$'
echo "package-check: $bundle"

echo "package-check: dpkg -r"
dpkg -r larko
files >after.txt
if ! diff before.txt after.txt; then
  echo "package-check: files left behind (lines with >) or removed (<) by the package" >&2
  exit 1
fi
if dpkg-query -W -f='${Status}\n' larko 2>/dev/null | grep -q installed; then
  echo "package-check: larko is still installed" >&2
  exit 1
fi
echo "package-check: removed, nothing left behind"
INSIDE

step "install, start and remove in the clean root"
scripts/debian-run.sh --bind "$cache/apt-archives:/var/cache/apt/archives" "$run" \
  /bin/sh /root/check/run.sh </dev/null
rm -rf --one-file-system "$run"
step "passed"
