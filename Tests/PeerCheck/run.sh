#!/usr/bin/env bash
# Runs the peer check: every family of Tests/PeerCheck/Families.cpp against llama.cpp, float32 and
# 4-bit, printing "family | result | max Δ | note" (max Δ relative to the logits' spread).
#
#   Tests/PeerCheck/run.sh [family...]
#
# Needs the peer's source from ../shared/peer-bench/setup.sh (beside the checkout) (or PEER_BENCH_CACHE pointing at
# a folder with llama.cpp/ in it). Its shared libraries are built once into
# llama.cpp/build-peercheck unless llama.cpp/build already has them; our side is built into
# BUILD_DIR (default build in the checkout).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${PEER_BENCH_CACHE:-$HOME/.cache/peer-bench}
peer=$cache/llama.cpp
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-4}
[ -f "$peer/include/llama.h" ] || { echo "no llama.cpp source in $peer (run setup.sh of peer-bench)" >&2; exit 2; }
if [ ! -e "$peer/build/bin/libllama.so" ] && [ ! -e "$peer/build-peercheck/bin/libllama.so" ]; then
  cmake -S "$peer" -B "$peer/build-peercheck" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DGGML_NATIVE=ON -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TOOLS=OFF >/dev/null
  nice cmake --build "$peer/build-peercheck" --target llama -j "$jobs" >/dev/null
fi
npm=${BRINDLE_NPM_DIR:-$root/.deps/npm}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_NPM_DIR="$npm" \
  -DBRINDLE_PEER_LLAMA="$peer" >/dev/null
nice cmake --build "$build" --target peer-check -j "$jobs" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -gt 0 ]; then names=("$@"); else mapfile -t names < <("$build/bin/peer-check" --list); fi
echo "family | result | max Δ | note"
failed=0
for name in "${names[@]}"; do
  for bits in 32 4; do
    out=$("$build/bin/peer-check" "$name" "$bits" "$work" 2>"$work/stderr") && status=0 || status=$?
    if [ -z "$out" ]; then
      out="$name$([ "$bits" = 4 ] && echo ' (4-bit)') | CRASH | - | exit $status: $(tail -c 300 "$work/stderr" | tr '\n' ' ')"
    fi
    echo "$out"
    [ "$status" = 0 ] || failed=$((failed + 1))
  done
done
[ "$failed" = 0 ]
