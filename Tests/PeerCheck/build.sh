# Sourced by run.sh and real_models.sh: sets root, peer (the llama.cpp checkout of
# PEER_BENCH_CACHE, default ~/.cache/peer-bench), build (BUILD_DIR, default build in the checkout)
# and jobs (JOBS, default 4); builds the peer's shared libraries once (into
# llama.cpp/build-peercheck unless its build/ has them) and configures our build folder for
# peer-check; the caller builds its targets.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
peer=${PEER_BENCH_CACHE:-$HOME/.cache/peer-bench}/llama.cpp
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-4}
[ -f "$peer/include/llama.h" ] || { echo "no llama.cpp source in $peer (run setup.sh of peer-bench)" >&2; exit 2; }
if [ ! -e "$peer/build/bin/libmtmd.so" ] && [ ! -e "$peer/build-peercheck/bin/libmtmd.so" ]; then
  cmake -S "$peer" -B "$peer/build-peercheck" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DGGML_NATIVE=ON -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TOOLS=ON >/dev/null
  nice cmake --build "$peer/build-peercheck" --target llama mtmd -j "$jobs" >/dev/null
fi
npm=${BRINDLE_NPM_DIR:-$root/.deps/npm}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLE_NPM_DIR="$npm" \
  -DBRINDLE_PEER_LLAMA="$peer" >/dev/null
