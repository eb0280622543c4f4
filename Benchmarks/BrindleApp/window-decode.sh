#!/usr/bin/env bash
# The window's decoding beside the engine's, on the same cores: a private Xvfb and a fresh home,
# bench-window (the app's window sending one message per run) and then bench-generate with the
# same model, the same prompt, instructions and temperature as a new chat sends, and as many threads
# as cores.
#
#   Benchmarks/BrindleApp/window-decode.sh <build> <model-dir> [cores 0-5] [size 1366x768] [pieces 200] [runs 3] [sets|pairs|engines]
#
# "sets" (the default) runs the window's runs in one process and then the engine's. "pairs"
# alternates them, one window run (a process of its own, the model loaded anew) and then one
# engine run, so that each window run has engine runs taken just before and after it on the same
# machine: the machine's own swing from minute to minute shows in the engine's column, the
# window's share in each run's ratio to its neighbours. Each window run is a fresh process's first
# message, so its first piece is also set beside bench-generate's first run after load.
# "engines" runs the same rounds with a second bench-generate run where the window's would be (its
# first run after load standing for a fresh window's first piece): the same columns then show what
# the machine alone moves between two runs of the same engine.
#
# The app takes its thread count as it would for a user (the cores it may run on); set
# TENSOR_NUM_THREADS to override both programs alike, WINDOW_THREADS the app's alone. QT_QUICK_BACKEND, QSG_RHI_BACKEND,
# QSG_RENDER_LOOP and LP_NUM_THREADS (the CPU rasterizer's threads) reach the app when set:
# QSG_RHI_BACKEND=opengl keeps OpenGL where the app would take Qt Quick's software renderer.
set -euo pipefail
build="$1"; model="$2"; cores="${3:-0-5}"; size="${4:-1366x768}"; pieces="${5:-200}"; runs="${6:-3}"; mode="${7:-sets}"
prompt="Write a Python function that reads a CSV file and returns the average of each numeric column. Explain how it works, then show an example."
scratch="$(mktemp -d)"
xvfb=""
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
exec 3>"$scratch/display"
taskset -c "$cores" Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=":$(head -1 "$scratch/display")"
count=$(taskset -c "$cores" nproc)
echo "cores $cores ($count), screen $size, load average $(cut -d' ' -f1-3 /proc/loadavg)"
window() { # bench-window with R runs in a fresh home
    rm -rf "$scratch/home"; mkdir -p "$scratch/home"
    env -i HOME="$scratch/home" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
        ${TENSOR_NUM_THREADS:+TENSOR_NUM_THREADS=$TENSOR_NUM_THREADS} ${WINDOW_THREADS:+TENSOR_NUM_THREADS=$WINDOW_THREADS} ${QT_QUICK_BACKEND:+QT_QUICK_BACKEND=$QT_QUICK_BACKEND} ${QSG_RHI_BACKEND:+QSG_RHI_BACKEND=$QSG_RHI_BACKEND} \
        ${QSG_RENDER_LOOP:+QSG_RENDER_LOOP=$QSG_RENDER_LOOP} ${LP_NUM_THREADS:+LP_NUM_THREADS=$LP_NUM_THREADS} \
        taskset -c "$cores" "$build/bin/bench-window" --model "$model" --prompt "$prompt" --pieces "$pieces" --runs "$1"
}
system="$("$build/bin/bench-window" --print-system-prompt)"
temperature="$("$build/bin/bench-window" --print-temperature)"
engine() { # bench-generate with R runs, the same message, instructions, temperature and threads
    taskset -c "$cores" "$build/bin/bench-generate" "$model" --prompt "$prompt" --chat --system "$system" --temperature "$temperature" --max-tokens "$pieces" \
        --runs "$1" --threads "${TENSOR_NUM_THREADS:-$count}" | grep -E "^(first run after load|run [0-9]+: prompt|best decode after)"
}
if [ "$mode" = pairs ] || [ "$mode" = engines ]; then
    : >"$scratch/pairs"
    for round in $(seq 1 "$runs"); do
        if [ "$mode" = engines ]; then
            first="$(engine 1)"
            w="$(echo "$first" | grep '^run 1:')"
            wcold="$(echo "$first" | grep '^first run after load' | sed -E 's/.*: ([0-9.]+) s to first token.*/\1/')"
            echo "round $round engine A: ${w#run 1: }; first run after load ${wcold} s to first token"
        else
            w="$(window 1 2>/dev/null | grep '^run 1:')"
            echo "round $round window: ${w#run 1: }"
        fi
        both="$(engine 1)"
        e="$(echo "$both" | grep '^run 1:')"
        cold="$(echo "$both" | grep '^first run after load' | sed -E 's/.*: ([0-9.]+) s to first token.*/\1/')"
        echo "round $round engine: ${e#run 1: }; first run after load ${cold} s to first token"
        # window tok/s, first piece; engine tok/s, first token, first token of its first run
        if [ "$mode" = engines ]; then
            echo "$w" | sed -E "s/.*decode [0-9]+ tokens, ([0-9.]+) tokens\/s.*/\1 $wcold/" | tr '\n' ' ' >>"$scratch/pairs"
        else
            echo "$w" | sed -E 's/.*first piece shown ([0-9.]+) s.*; ([0-9.]+) tokens\/s shown.*/\2 \1/' | tr '\n' ' ' >>"$scratch/pairs"
        fi
        echo "$e" | sed -E 's/.*\(([0-9.]+) s to first token\); decode [0-9]+ tokens, ([0-9.]+) tokens\/s.*/\2 \1/' | tr '\n' ' ' >>"$scratch/pairs"
        echo "${cold:-0}" >>"$scratch/pairs"
    done
    # Each window run against the engine runs on either side of it, and against the engine's best.
    # A window run is a fresh process's first message: its first piece is set beside the engine's
    # best first token of a first run after load (the engine's timed runs come after a warm-up).
    awk -v side="$([ "$mode" = engines ] && echo "engine A" || echo window)" '{ w[NR] = $1; wf[NR] = $2; e[NR] = $3; ef[NR] = $4; c[NR] = $5; if ($3 > best) best = $3; if (bf == "" || $4 < bf) bf = $4
           if ($5 > 0 && (bc == "" || $5 < bc)) bc = $5 }
         END {
             for (i = 1; i <= NR; ++i) {
                 lo = e[i]; hi = e[i]; if (i > 1) { if (e[i-1] < lo) lo = e[i-1]; if (e[i-1] > hi) hi = e[i-1] }
                 # the first token of the engine runs on either side, warm and first after load: the better (sooner) one
                 nf = ef[i]; if (i > 1 && ef[i-1] < nf) nf = ef[i-1]
                 nc = c[i]; if (i > 1 && c[i-1] > 0 && (nc <= 0 || c[i-1] < nc)) nc = c[i-1]
                 printf "round %d: %s %.1f tok/s = %.0f%% of the engine run after it, %.0f%% of the better neighbour, %.0f%% of the best; first %s %.3f s = %.0f%% of the better neighbour'"'"'s first token, %.0f%% of the better neighbour'"'"'s first run after load, %.0f%% of the best first token, %.0f%% of the best first run'"'"'s\n", \
                     i, side, w[i], 100 * w[i] / e[i], 100 * w[i] / hi, 100 * w[i] / best, (side == "window" ? "piece" : "token"), wf[i], 100 * wf[i] / nf, (nc > 0 ? 100 * wf[i] / nc : 0),
                     100 * wf[i] / bf, (bc > 0 ? 100 * wf[i] / bc : 0)
             }
             printf "engine best %.1f tok/s, first token %.3f s, first token of a first run after load %.3f s\n", best, bf, bc
         }' "$scratch/pairs"
else
    window "$runs"
    echo "engine alone:"
    engine "$runs"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
