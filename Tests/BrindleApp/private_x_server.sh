# Sourced by the window's shell tests: starts a private Xvfb of the given size, its log in the
# scratch folder; sets `xvfb` (its process id) and `display`. Exits the test when it does not start.
start_private_x_server() {
    local scratch="$1" size="$2"
    exec 3>"$scratch/display"
    # -noreset: the server is not reset between one app and the next (a client that came during a
    # reset could not connect).
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
    xvfb=$!
    exec 3>&-
    for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
    [ -s "$scratch/display" ] || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
    display=":$(head -1 "$scratch/display")"
    # The number is written as the server starts listening; a client started at once has been seen
    # to find no socket yet, so wait for it.
    for _ in $(seq 1 100); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}
