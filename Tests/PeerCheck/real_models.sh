#!/usr/bin/env bash
# The real models of the hub cache that the zoo runs, against transformers and llama.cpp on the
# same weights (see real_models.py): prompt token ids and greedy tokens, float32 and our 8-bit
# and 4-bit conversions. Slow (minutes a model) and reaches the hub, so not part of scripts/test.
#
#   Tests/PeerCheck/real_models.sh [model...]   (PYTHON: a Python with torch==2.13.0, transformers,
#                                          pillow, safetensors, numpy; default .deps/venv-ref)
#
# Needs the peer's source and shared libraries as run.sh does (../shared/peer-bench/setup.sh, or
# PEER_BENCH_CACHE); our side is built into BUILD_DIR (default build in the checkout).
source "$(dirname "$0")/build.sh"
python=${PYTHON:-$root/.deps/venv-ref/bin/python}
[ -x "$python" ] || { echo "no Python at $python (see the usage above)" >&2; exit 2; }
nice cmake --build "$build" --target peer-check real_chat_tests -j "$jobs" >/dev/null
work=${WORK:-$build/real-models}
mkdir -p "$work"
PEER_LLAMA=$peer "$python" "$root/Tests/PeerCheck/real_models.py" "$build/Tests/RealChat/real_chat_tests" \
  "$build/bin/peer-check" "$work" "$@"
