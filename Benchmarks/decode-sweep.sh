#!/usr/bin/env bash
# Decode speed of bench-generate against llama-bench across thread counts, with the memory probe's
# rate at each count and each engine's share of it (weights read per token × tokens/s).
# usage: decode-sweep.sh BENCH_GENERATE [BENCH_GENERATE_OLD] MODEL_DIR...
#   MODEL_DIR holds mlx/ (ours) and model.gguf (the peer's), as in ~/.cache/peer-bench/models/*.
#   With two binaries each row runs old, new, peer, old, new. THREADS (default "1 2 4 8 15"),
#   RUNS (default 3). One exclusive hold of /tmp/brindle-cpu.lock per model.
set -euo pipefail
new=$(realpath "${1:?path to bench-generate}"); shift
old=""
if [ -x "${1:-}" ] && [ -f "${1:-}" ]; then old=$(realpath "$1"); shift; fi
lb=${PEER_BENCH_CACHE:-$HOME/.cache/peer-bench}/llama.cpp/build/bin/llama-bench
threads=${THREADS:-1 2 4 8 15}; runs=${RUNS:-3}
best() { /usr/bin/python3 -c 'import json,sys; print(max(max(r["samples_ts"]) for r in json.load(sys.stdin)))'; }
ours() { # binary dir T -> "tok/s probeGB/s MiB"
  local out
  out=$(taskset -c 0-$(($3 - 1)) "$1" "$2/mlx" --prompt-tokens 64 --max-tokens 128 --runs "$runs" --threads "$3" 2>&1)
  local ts gb mib
  ts=$(sed -n 's/^run [0-9]*: decode from an empty context, [0-9]* tokens, \([0-9.]*\) tokens.*/\1/p' <<<"$out" | sort -g | tail -1)
  gb=$(sed -n 's/^memory bandwidth \([0-9.]*\) GB\/s.*/\1/p' <<<"$out")
  mib=$(sed -n 's/.*weights read per token \([0-9.]*\) MiB.*/\1/p' <<<"$out")
  echo "${ts:-0} ${gb:-0} ${mib:-0}"
}
sweep() {
  local dir=$1 name
  name=$(basename "$dir")
  for t in $threads; do
    local load start o1 o2 n1 n2 peer
    load=$(cut -d' ' -f1 /proc/loadavg); start=$(date -u +%T)
    [ -n "$old" ] && o1=$(ours "$old" "$dir" "$t")
    n1=$(ours "$new" "$dir" "$t")
    peer=$(taskset -c 0-$((t - 1)) "$lb" -m "$dir/model.gguf" -p 0 -n 128 -t "$t" -r "$runs" -o json 2>/dev/null | best)
    if [ -n "$old" ]; then o2=$(ours "$old" "$dir" "$t"); n2=$(ours "$new" "$dir" "$t"); fi
    /usr/bin/python3 - "$name" "$t" "$peer" "$load" "$start" "$n1" "${n2:-}" "${o1:-}" "${o2:-}" <<'PY'
import sys
name, t, peer, load, start = sys.argv[1:6]
runs = [a.split() for a in sys.argv[6:] if a]
new = [list(map(float, r)) for r in runs[:2] if r] if len(runs) > 2 else [list(map(float, runs[0]))]
old = [list(map(float, r)) for r in runs[2:]] if len(runs) > 2 else []
peer = float(peer)
mib = new[0][2]; probe = max(r[1] for r in new + old)
gbs = lambda ts: ts * mib * 1.048576 / 1000
bn = max(r[0] for r in new); bo = max((r[0] for r in old), default=0)
cols = f"{name:18s} {t:>2s} |"
if old: cols += " old " + " ".join(f"{r[0]:6.1f}" for r in old) + " | new " + " ".join(f"{r[0]:6.1f}" for r in new)
else: cols += f" ours {bn:6.1f}"
best = max(bn, bo)
cols += f" | peer {peer:6.1f} | ratio {bn / peer:4.2f} | probe {probe:5.1f} GB/s | ours {gbs(best):5.1f} ({100 * gbs(best) / probe:3.0f} %)"
cols += f" peer {gbs(peer):5.1f} ({100 * gbs(peer) / probe:3.0f} %) | 1.3x needs {100 * 1.3 * gbs(peer) / probe:3.0f} % | load {load} {start}"
print(cols, flush=True)
PY
  done
}
for dir in "$@"; do flock -x /tmp/brindle-cpu.lock bash -c "$(declare -f best ours sweep); new='$new' old='$old' lb='$lb' threads='$threads' runs='$runs' sweep '$dir'"; done
