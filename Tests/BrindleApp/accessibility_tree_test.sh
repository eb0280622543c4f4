#!/usr/bin/env bash
# The welcome window (with an error banner and a pending file), an answer with an artifact card, the
# settings page and the models page, as a screen reader reads them: the app on a private X server
# with its own session bus and the accessibility bus, the tree read over AT-SPI. Skipped (77) where Xvfb, the session bus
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
source "$(dirname "$0")/private_x_server.sh"
start_private_x_server "$scratch" 1024x640

# Inside the private session bus, for each window: the app, then the reader; the app is stopped by
# its own id.
env -i HOME="$scratch/home" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    dbus-run-session -- bash -c '
        status=0
        for window in welcome answer settings models; do
            case "$window" in
                welcome) seeds="--seed-error-banner --seed-attachment" ;;
                answer) seeds="--seed-artifact-preview --expand-artifacts" ;;
                *) seeds="--route $window" ;;
            esac
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$1/bin/brindle" $seeds >"$2/app-$window.log" 2>&1 &
            app=$!
            # The end of a parallel suite can keep a first start busy for a while: a generous wait.
            /usr/bin/python3 "$3/accessibility_tree.py" 90 "$window" || status=$?
            kill "$app" 2>/dev/null || true
            wait "$app" 2>/dev/null || true
            if [ "$status" -ne 0 ]; then echo "the app printed:"; tail -n 20 "$2/app-$window.log"; break; fi
        done
        exit $status' bash "$build" "$scratch" "$here" 2>"$scratch/bus.log"
