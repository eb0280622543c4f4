#!/usr/bin/env bash
# Long conversations side by side: prefill of a long prompt and decoding after it, our bench-generate
# against llama.cpp's llama-bench on random-weight models of the same shape, with the peak resident
# memory of both (/usr/bin/time's maximum resident set size) and the load average, in one table.
#
# usage: long-context.sh BENCH_GENERATE [SHAPE:FORMAT:CACHE ...]
#   default cases: qwen3-0.6b:q4:f16 qwen3-0.6b:q4:q8 qwen3-0.6b:q4:q4 qwen3-moe-8l:q4:f16 qwen3-moe-8l:q4:q8
#                  qwen3-moe-8l:q4:q4
#   CACHE: f16 (ours: the model's 16-bit rows; peer: its default f16 cache and attention), q8 (ours:
#          8-bit affine; peer: -ctk q8_0 -ctv q8_0 -fa 1), q4 (ours: TurboQuant 4-bit keys and
#          values; peer: -ctk q4_0 -ctv q4_0 -fa 1).
#   CONTEXT  prompt length, or a list of them ("2048 4096 8192 16384 32768"); default 32768
#   DECODE   tokens decoded after the prompt (default 64)
#   THREADS  thread counts, a list (default 2)
#   PEER=0   our rows only (the peer's columns stay 0), e.g. for TurboQuant against f16 over lengths;
#   OURS=0   the peer's only
#   PEER_PREFILL=0  no peer prefill run (its decode at depth only): with a quantized cache the
#            peer's prefill reads the cache slowly (an 8,192-token prompt at 2 threads ran more
#            than 14 minutes with -ctk q8_0 -ctv q8_0 -fa 1), and its depth run prefills once more
#
# Our figures come from one bench-generate run per row: its prompt rate and its "decode after the
# prompt" (the decoding steps after the prompt's first token, every one reading the whole cache).
# The peer's from two llama-bench runs: -p CONTEXT -n 0 (prefill, no warm-up run, which would read
# the prompt twice) and -p 0 -n DECODE -d CONTEXT (decode at that depth; the depth's prefill is not
# timed). The peer's memory column is its prefill run's: its depth run also keeps a copy of the
# whole cache state (to restore it between repetitions), which a conversation does not hold.
# Pin the whole script to your cores: taskset -c 13-14 env THREADS=2 Benchmarks/long-context.sh ...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bg=$(realpath "${1:?path to bench-generate}"); shift
cache=${PEER_BENCH_CACHE:-$HOME/.cache/peer-bench}
lb=$cache/llama.cpp/build/bin/llama-bench
shared=${PEER_BENCH_SCRIPTS:-$here/../../shared/peer-bench}
models=$cache/models
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(qwen3-0.6b:q4:f16 qwen3-0.6b:q4:q8 qwen3-0.6b:q4:q4 qwen3-moe-8l:q4:f16
                                 qwen3-moe-8l:q4:q8 qwen3-moe-8l:q4:q4)
contexts=${CONTEXT:-32768}; G=${DECODE:-64}; threads=${THREADS:-2}; peer=${PEER:-1}; own=${OURS:-1}; peerPrefill=${PEER_PREFILL:-1}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

# The peer's tokens/s from its JSON, and a run's maximum resident set in GiB from /usr/bin/time -v.
rate() { /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); print(max(max(x["samples_ts"]) for x in r) if r else 0)' 2>/dev/null || echo 0; }
rss() { awk '/Maximum resident set size/ {printf "%.2f", $NF / 1048576}' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b>0)?a/b:0}'; }

printf '%-20s %-5s %3s %6s | %8s %8s %5s | %8s %8s %5s | %6s %6s | %5s %5s\n' model cache thr ctx prefill peer ratio \
  decode peer ratio "GiB" peer load min
for c in "${cases[@]}"; do
  IFS=: read -r shape fmt kind <<<"$c"
  dir=$models/$shape-$fmt
  [ -f "$dir/model.gguf" ] || /usr/bin/python3 "$shared/make_models.py" "$shape" "$fmt" "$dir" >/dev/null
  case $kind in
    f16) ours=f16; peerFlags=() ;;
    q8) ours=affine8; peerFlags=(-ctk q8_0 -ctv q8_0 -fa 1) ;;
    q4) ours=turbo4; peerFlags=(-ctk q4_0 -ctv q4_0 -fa 1) ;;
    *) echo "long-context.sh: unknown cache $kind (f16, q8 or q4)" >&2; exit 2 ;;
  esac
  for t in $threads; do
    for P in $contexts; do
      start=$(date +%s)
      lp=0 lt=0 lm=0
      if [ "$peer" != 0 ]; then
        if [ "$peerPrefill" != 0 ]; then
          lp=$(/usr/bin/time -v -o "$tmp/peer-p" "$lb" -m "$dir/model.gguf" -p "$P" -n 0 -t "$t" -r 1 --no-warmup \
               "${peerFlags[@]}" -o json 2>/dev/null | rate)
          lm=$(rss "$tmp/peer-p")
        fi
        lt=$(/usr/bin/time -v -o "$tmp/peer-d" "$lb" -m "$dir/model.gguf" -p 0 -n "$G" -d "$P" -t "$t" -r 1 \
             "${peerFlags[@]}" -o json 2>/dev/null | rate)
      fi
      op=0 ot=0 om=0
      if [ "$own" != 0 ]; then
        out=$(/usr/bin/time -v -o "$tmp/ours" "$bg" "$dir/mlx" --prompt-tokens "$P" --max-tokens "$G" --runs 1 \
              --threads "$t" --kv-cache "$ours" 2>&1) || { echo "$out" >&2; exit 1; }
        op=$(sed -n "s/^run 1: prompt $P tokens, \([0-9.]*\) tokens.*/\1/p" <<<"$out")
        ot=$(sed -n 's/^best decode after the prompt \([0-9.]*\) tokens.*/\1/p' <<<"$out")
        om=$(rss "$tmp/ours")
      fi
      printf '%-20s %-5s %3s %6s | %8.1f %8.1f %5s | %8.2f %8.2f %5s | %6s %6s | %5s %5s\n' "$shape:$fmt" "$kind" "$t" "$P" \
        "${op:-0}" "$lp" "$(ratio "${op:-0}" "$lp")" "${ot:-0}" "$lt" "$(ratio "${ot:-0}" "$lt")" "${om:-0}" "${lm:-0}" \
        "$(cut -d' ' -f1 /proc/loadavg)" "$(( ($(date +%s) - start + 59) / 60 ))"
    done
  done
done
