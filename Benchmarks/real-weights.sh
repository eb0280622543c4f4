#!/usr/bin/env bash
# The peer comparison of ../shared/peer-bench/compare.sh on a real model's weights instead of
# random ones: SmolLM2-135M-Instruct from the hub cache, ours as the hub's bfloat16 and as our own
# 8-bit and 4-bit conversions of it (bfloat16 scales, group 64), the peer's as F16, Q8_0 and Q4_0
# made from the same checkpoint with the converter of its own source tree (convert_hf_to_gguf.py;
# Q4_0 by its gguf-py package from the float32 file, as the converter has no 4-bit type). Prompt
# of 512 tokens and 128 decoded tokens, one thread and all; a ratio above 1 means we are faster.
#
#   Benchmarks/real-weights.sh [build-dir]     (PYTHON: a Python with torch, transformers, numpy)
#
# Needs the peer built by ../shared/peer-bench/setup.sh and, in the build folder, bench-generate
# and real_chat_tests (which fetches the model through our hub client and converts it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
peer_cache=${PEER_BENCH_CACHE:-$HOME/.cache/peer-bench}
peer=$peer_cache/llama.cpp
python=${PYTHON:-$root/.deps/venv-ref/bin/python}
repo=HuggingFaceTB/SmolLM2-135M-Instruct
revision=12fd25f77366fa6b3b4b768ec3050bf629380bac
compare=${COMPARE:-$root/../shared/peer-bench/compare.sh}
work=${WORK:-$build/real-weights}
[ -x "$peer/build/bin/llama-bench" ] || { echo "no llama-bench in $peer/build/bin (run setup.sh of peer-bench)" >&2; exit 2; }
mkdir -p "$work/ours"
prepared=$("$build/Tests/RealChat/real_chat_tests" --prepare "$work/ours" "$repo" "$revision" --from-snapshot)
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$prepared" "$1"; }
snapshot=$(field snapshot)

# compare.sh reads <cache>/models/<shape>-<format>/{mlx,model.gguf} and <cache>/llama.cpp.
cache=$work/cache
mkdir -p "$cache/models"
ln -sfn "$peer" "$cache/llama.cpp"
gguf() {  # <outtype> <file>
  [ -f "$2" ] && return
  PYTHONPATH="$peer/gguf-py" "$python" "$peer/convert_hf_to_gguf.py" "$snapshot" --outtype "$1" --outfile "$2" \
    >"$work/convert.log" 2>&1 || { tail -n 20 "$work/convert.log" >&2; exit 1; }
}
for format in bf16 q8 q4; do mkdir -p "$cache/models/smollm2-135m-$format"; done
ln -sfn "$snapshot" "$cache/models/smollm2-135m-bf16/mlx"
ln -sfn "$(field q8)" "$cache/models/smollm2-135m-q8/mlx"
ln -sfn "$(field q4)" "$cache/models/smollm2-135m-q4/mlx"
gguf f16 "$cache/models/smollm2-135m-bf16/model.gguf"
gguf q8_0 "$cache/models/smollm2-135m-q8/model.gguf"
gguf f32 "$work/smollm2-135m-f32.gguf"
if [ ! -f "$cache/models/smollm2-135m-q4/model.gguf" ]; then
  # Every matrix whose rows split into blocks of 32 becomes Q4_0; norms stay float32.
  PYTHONPATH="$peer/gguf-py" "$python" - "$work/smollm2-135m-f32.gguf" "$cache/models/smollm2-135m-q4/model.gguf" <<'PY'
import sys
import numpy as np
import gguf
reader = gguf.GGUFReader(sys.argv[1])
arch = reader.fields["general.architecture"].contents()
writer = gguf.GGUFWriter(sys.argv[2], arch)
for name, field in reader.fields.items():
    if name.startswith("GGUF.") or name in ("general.architecture", "general.file_type"):
        continue
    kind = field.types[0]
    if kind == gguf.GGUFValueType.ARRAY:
        writer.add_key_value(name, field.contents(), kind, sub_type=field.types[-1])
    else:
        writer.add_key_value(name, field.contents(), kind)
writer.add_file_type(gguf.LlamaFileType.MOSTLY_Q4_0)
for t in reader.tensors:
    data = np.asarray(t.data, dtype=np.float32).reshape([int(d) for d in reversed(t.shape)])
    if data.ndim == 2 and data.shape[-1] % 32 == 0:
        q = gguf.quants.quantize(data, gguf.GGMLQuantizationType.Q4_0)
        writer.add_tensor(t.name, q, raw_shape=q.shape, raw_dtype=gguf.GGMLQuantizationType.Q4_0)
    else:
        writer.add_tensor(t.name, data)
writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
PY
fi
PEER_BENCH_CACHE=$cache "$compare" "$build/bin/bench-generate" smollm2-135m:bf16 smollm2-135m:q8 smollm2-135m:q4
