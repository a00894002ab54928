#!/bin/sh
# Builds the till shell and starts it on a sandboxed demo device: its own
# HOME and XDG folders under build/demo, never the user's real configuration.
#
#   scripts/demo.sh            a demo till with the reference device agent
#   scripts/demo.sh --setup    a device that is not set up yet (setup page)
#
# Without a display it starts a virtual one, takes a screenshot once the till
# screen shows, says where it is and stops again.
set -eu
root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh demo
# The till alone, without its tests (and what they need to build).
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKO_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

demo="$root/build/demo"
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data"
export XDG_RUNTIME_DIR="$demo/run"
export LARKO_CONFIG="$demo/config/larko/config.json"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/larko" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

if [ "${1:-}" = "--setup" ]; then
  # Set any earlier demo configuration aside, as a reset would.
  [ -f "$LARKO_CONFIG" ] && mv "$LARKO_CONFIG" "$LARKO_CONFIG.$(date +%s)"
elif [ ! -f "$LARKO_CONFIG" ]; then
  cat > "$LARKO_CONFIG" <<'JSON'
{
  "device": "demo-till1",
  "host": "127.0.0.1",
  "kiosk": false,
  "port": 7101,
  "role": "till",
  "security": "ed25519",
  "staff": "till",
  "store": "local-demo"
}
JSON
fi
echo "demo device: $LARKO_CONFIG"

if [ -n "${DISPLAY:-}" ]; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then exec build/larko; fi
  exec dbus-run-session -- build/larko
fi

# No display: a virtual one with a small window manager and a session bus.
pids=""
cleanup() { for pid in $pids; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$demo/display" 2>/dev/null &
pids="$!"
for _ in $(seq 100); do [ -s "$demo/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$demo/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids="$pids $!"
eval "$(dbus-launch --sh-syntax)"
pids="$pids $DBUS_SESSION_BUS_PID"
NO_AT_BRIDGE=1 build/larko >"$demo/shell.log" 2>&1 &
# The shell goes first, so that it stops its device agent on the way out.
pids="$! $pids"

# Wait for the till screen (or the setup page), then take the picture.
log="$demo/config/larko/demo-till1/agent.log"
for _ in $(seq 150); do
  if [ "${1:-}" = "--setup" ] || grep -q "till service" "$log" 2>/dev/null; then break; fi
  sleep 0.2
done
sleep 4
import -window root "$demo/screenshot.png"
echo "screenshot of the till: $demo/screenshot.png"
