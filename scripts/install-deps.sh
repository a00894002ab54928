#!/bin/sh
# Installs the Debian packages the till shell needs: to build and run it
# (scripts/install-deps.sh demo, what scripts/demo.sh needs), or also to test
# and benchmark it (scripts/install-deps.sh, the default, what the test
# command needs). Safe to run again: it only installs what is missing. Needs
# root, or sudo.
set -eu
case "${1:-all}" in
  demo | all) ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

# Build (libfprint for the fingerprint reader backend; its virtual devices
# serve the reader tests; libarchive for the support bundle's .tar.gz)
build="build-essential cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev libfprint-2-dev libarchive-dev"
# Run and test: virtual display, session bus, a small window manager for
# full screen and maximise, WebDriver for the real engine, X tools to read
# window properties and take screenshots, a window-manager client to close
# windows as their close button does, Chromium for the page tests, minisign
# and openssl for the updater's signatures and test certificates, and a
# stack reader for the report on a shell that does not end when it should.
run="xvfb xauth dbus dbus-x11 openbox webkit2gtk-driver x11-utils xdotool wmctrl
  imagemagick chromium minisign openssl elfutils"
# Benchmarks: a plain WebKitGTK browser to compare with, whole-command timing,
# GNU time for peak memory, curl for a plain download beside the updater's.
bench="surf hyperfine time curl"
# Desktop and package: the desktop entry validator, the package linter, the
# SVG renderer that draws the icon (target larko_icon_png), debootstrap for
# the clean Debian 12 of scripts/package-check.sh, and an X server with two
# monitors for the customer display (Xorg's dummy driver, set up by xrandr),
# and Wayland compositors that run without a screen: a desktop one and the
# single-application one kiosks use (cage, which will not start without
# Xwayland), with grim to take its screenshots.
desktop="desktop-file-utils lintian librsvg2-bin debootstrap
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils weston cage xwayland grim"

# What the demo needs of the above: the build without its tests, and a
# virtual display with a window manager, a session bus and a screenshot.
demo="build-essential cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfprint-2-dev
  libarchive-dev xvfb xauth dbus dbus-x11 openbox imagemagick"

if [ "${1:-all}" = demo ]; then
  packages="$demo"
else
  packages="$build $run $bench $desktop"
fi
command -v node >/dev/null 2>&1 || packages="$packages nodejs npm"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
