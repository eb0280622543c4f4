#!/usr/bin/env bash
# The welcome window as a screen reader reads it: the app on a private X server with its own session
# bus and the accessibility bus, the tree read over AT-SPI. Skipped (77) where Xvfb, the session bus
# or the AT-SPI client library is missing.
set -euo pipefail
build="$1"; scratch="$2"; here="$(cd "$(dirname "$0")" && pwd)"
for tool in Xvfb dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || { echo "skipped: python3-pyatspi is not installed"; exit 77; }
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "skipped: at-spi2-core is not installed"; exit 77; }

rm -rf "$scratch"; mkdir -p "$scratch/home"
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true; }
trap cleanup EXIT
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
display=":$(head -1 "$scratch/display")"

# Inside the private session bus: the app, then the reader; the app is stopped by its own id.
env -i HOME="$scratch/home" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    dbus-run-session -- bash -c '
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1/bin/brindle" >"$2/app.log" 2>&1 &
        app=$!
        status=0
        /usr/bin/python3 "$3/accessibility_tree.py" 30 || status=$?
        kill "$app" 2>/dev/null || true
        exit $status' bash "$build" "$scratch" "$here" 2>"$scratch/bus.log"
