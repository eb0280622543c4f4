#!/usr/bin/env bash
# The window's decoding beside the engine's, on the same cores: a private Xvfb and a fresh home,
# bench-window (the app's window sending one message per run) and then bench-generate with the
# same model, the same prompt, instructions and temperature as a new chat sends, and as many threads
# as cores.
#
#   Benchmarks/BrindleApp/window-decode.sh <build> <model-dir> [cores 0-5] [size 1366x768] [pieces 200] [runs 3]
#
# The app takes its thread count as it would for a user (the cores it may run on); set
# TENSOR_NUM_THREADS to override both programs alike. QT_QUICK_BACKEND, QSG_RHI_BACKEND,
# QSG_RENDER_LOOP and LP_NUM_THREADS (the CPU rasterizer's threads) reach the app when set:
# QSG_RHI_BACKEND=opengl keeps OpenGL where the app would take Qt Quick's software renderer.
set -euo pipefail
build="$1"; model="$2"; cores="${3:-0-5}"; size="${4:-1366x768}"; pieces="${5:-200}"; runs="${6:-3}"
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
mkdir -p "$scratch/home"
env -i HOME="$scratch/home" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    ${TENSOR_NUM_THREADS:+TENSOR_NUM_THREADS=$TENSOR_NUM_THREADS} ${QT_QUICK_BACKEND:+QT_QUICK_BACKEND=$QT_QUICK_BACKEND} ${QSG_RHI_BACKEND:+QSG_RHI_BACKEND=$QSG_RHI_BACKEND} \
    ${QSG_RENDER_LOOP:+QSG_RENDER_LOOP=$QSG_RENDER_LOOP} ${LP_NUM_THREADS:+LP_NUM_THREADS=$LP_NUM_THREADS} \
    taskset -c "$cores" "$build/bin/bench-window" --model "$model" --prompt "$prompt" --pieces "$pieces" --runs "$runs"
echo "engine alone:"
system="$("$build/bin/bench-window" --print-system-prompt)"
temperature="$("$build/bin/bench-window" --print-temperature)"
taskset -c "$cores" "$build/bin/bench-generate" "$model" --prompt "$prompt" --chat --system "$system" --temperature "$temperature" --max-tokens "$pieces" \
    --runs "$runs" --threads "${TENSOR_NUM_THREADS:-$count}" | grep -E "^(run [0-9]+: prompt|best decode after)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
