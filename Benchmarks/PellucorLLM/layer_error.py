#!/usr/bin/env python3
"""How far each decoder layer's output moves from transformers' at one position of a RealChat
conversation: the relative error |ours - reference| / |reference| of the layer's output row, with
transformers in float32 on the weights dequantized from our own converted folder (as the RealChat
fixtures are made), ours by bench-layer-outputs on that folder, once a kernel path.

    python layer_error.py <real_chat_tests> <bench-layer-outputs> <model> <precision> \
        "<conversation>" <position> [PATH=ENV ...]

model is a key of the fixtures (smollm2-135m, smollm2-1.7b), precision q8 or q4, position the
reply's position whose logits the layers make (0: the prompt's last token). Each PATH=ENV names a
kernel path and its environment, e.g. avx512-vnni= portable=TENSOR_ISA=portable
avx2-novnni=TENSOR_ISA=avx2,TENSOR_VNNI=0 (variables separated by commas; default: the first
two). LAYERS (default 0,5,10,15,20,25 and the last)
picks the columns. Prints a markdown table, one row a path.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "Tests", "RealChat", "fixtures"))
import make_real_chat as fixtures  # noqa: E402


def reference_rows(snapshot, folder, tokens):
    """transformers' output row of every decoder layer at the last of `tokens`."""
    from transformers import AutoModelForCausalLM
    model = AutoModelForCausalLM.from_pretrained(snapshot, dtype=torch.float32)
    fixtures.load_dequantized(model, folder, "text")
    model.eval()
    rows = []
    hooks = [layer.register_forward_hook(
        lambda _m, _i, out: rows.append((out[0] if isinstance(out, tuple) else out)[0, -1].double().numpy()))
        for layer in model.model.layers]
    with torch.no_grad():
        model(input_ids=torch.tensor([tokens]))
    for h in hooks:
        h.remove()
    return np.stack(rows)


def main():
    if len(sys.argv) < 7:
        sys.exit(__doc__)
    binary, tool, key, precision, name, position = sys.argv[1:7]
    position = int(position)
    paths = [p.split("=", 1) for p in sys.argv[7:]] or [["avx512-vnni", ""], ["portable", "TENSOR_ISA=portable"]]
    fixture = json.load(open(os.path.join(os.path.dirname(fixtures.__file__), key + ".json"), encoding="utf-8"))
    index = [c["name"] for c in fixture["conversations"]].index(name)
    prompt = fixture["conversations"][index]["prompt_ids"]
    reply = fixture["references"][precision]["replies"][index]["tokens"][:position]
    repo, revision, _ = fixtures.MODELS[key]
    torch.set_num_threads(int(os.environ.get("TORCH_THREADS", "4")))
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as work:
        prepared = json.loads(subprocess.run([binary, "--prepare", work, repo, revision], check=True,
                                             capture_output=True, text=True).stdout)
        folder = prepared[precision]
        reference = reference_rows(prepared["snapshot"], folder, prompt + reply)
        layers = [int(x) for x in os.environ.get("LAYERS", f"0,5,10,15,20,25,{len(reference) - 1}").split(",")]
        tokens = os.path.join(work, "tokens.json")
        json.dump({"prompt": prompt, "reply": reply}, open(tokens, "w"))
        print(f"{key} {precision}, \"{name}\" position {position}: relative error of each layer's output")
        print("| path | " + " | ".join(str(layer) for layer in layers) + " |")
        print("|---" * (len(layers) + 1) + "|")
        for label, env in paths:
            out = os.path.join(work, "ours.f32")
            extra = dict(e.split("=", 1) for e in env.split(",") if e)
            subprocess.run([tool, folder, tokens, out], check=True, env=dict(os.environ, **extra))
            ours = np.fromfile(out, dtype=np.float32).reshape(reference.shape).astype(np.float64)
            error = np.linalg.norm(ours - reference, axis=1) / np.linalg.norm(reference, axis=1)
            print(f"| {label} | " + " | ".join(f"{error[layer]:.4f}" for layer in layers) + " |")


if __name__ == "__main__":
    main()
