#!/usr/bin/env python3
"""Writes the inputs of every linear layer of a prompt, as transformers computes them on the
weights dequantized from one of our converted folders, to a safetensors file that
bench-quantized-input-error reads:

    python capture_linear_inputs.py <hub snapshot> <converted folder> <out.safetensors>

Each key is the weight's name with ".x" for ".weight" (model.layers.3.mlp.down_proj.x), a
[tokens, inputs] float32 array. The prompt is the app's general system prompt and a request to
translate a German sentence, then a list and a code question (some 250 tokens with the template).
"""
import json
import os
import sys

import numpy as np
import torch
from safetensors import safe_open
from safetensors.numpy import save_file
from transformers import AutoModelForCausalLM, AutoTokenizer


SYSTEM = ("You are a helpful AI assistant. Be concise and direct.\n"
          "- Write replies as chat text, not as a markdown or code file\n"
          "- Use bold, lists, or short headings in the reply when they help\n"
          "- For code, use a fenced block with a language tag\n"
          "- Stay focused on the user's question")
MESSAGES = [
    {"role": "system", "content": SYSTEM},
    {"role": "user", "content": "Übersetze ins Englische: „Der schnelle braune Fuchs springt über den faulen Hund, "
                                "während die Kinder im Garten Äpfel pflücken.“"},
    {"role": "assistant", "content": "The quick brown fox jumps over the lazy dog while the children pick apples in "
                                     "the garden."},
    {"role": "user", "content": "Now list three fruits that grow in Germany, and write a Python function that "
                                "returns the longest word of a sentence. 🍎"},
]


def numpy_of(f, key):
    """An array of a safetensors file as numpy; bfloat16 ones (our bfloat16 conversions' scales and
    biases) widened exactly to float32, which numpy has no type for."""
    value = f.get_tensor(key)
    if value.dtype in (torch.bfloat16, torch.float16):
        return value.float().numpy()
    if value.dtype == torch.uint32:
        return value.view(torch.int32).numpy().view(np.uint32)
    return value.numpy()


def load_dequantized(model, folder, bits, group_size):
    """Our folder's weights into the model, one tensor at a time (a 1.7B model in float32 twice
    over would not fit beside the rest of a desktop's memory)."""
    params = dict(model.named_parameters())
    per_word = 32 // bits
    shifts = (np.arange(per_word, dtype=np.uint32) * bits).astype(np.uint32)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".safetensors"):
            continue
        with safe_open(os.path.join(folder, name), framework="pt") as f:
            keys = set(f.keys())
            for key in keys:
                if key.endswith(".scales") or key.endswith(".biases") or key not in params:
                    continue
                value = numpy_of(f, key)
                stem = key[: -len(".weight")]
                if stem + ".scales" in keys:
                    codes = (value.astype(np.uint32)[..., None] >> shifts) & np.uint32((1 << bits) - 1)
                    codes = codes.reshape(value.shape[0], -1, group_size).astype(np.float32)
                    scales = numpy_of(f, stem + ".scales").astype(np.float32)
                    biases = numpy_of(f, stem + ".biases").astype(np.float32)
                    value = (codes * scales[..., None] + biases[..., None]).reshape(value.shape[0], -1)
                with torch.no_grad():
                    params[key].copy_(torch.from_numpy(np.ascontiguousarray(value.astype(np.float32))))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    snapshot, folder, out = sys.argv[1:]
    torch.set_num_threads(8)
    tokenizer = AutoTokenizer.from_pretrained(snapshot)
    ids = tokenizer.apply_chat_template(MESSAGES, add_generation_prompt=True, tokenize=True)
    if hasattr(ids, "keys"):
        ids = ids["input_ids"]
    quantization = json.load(open(os.path.join(folder, "config.json")))["quantization"]
    model = AutoModelForCausalLM.from_pretrained(snapshot, dtype=torch.float32)
    load_dequantized(model, folder, quantization["bits"], quantization["group_size"])
    model.tie_weights()
    model.eval()
    captured = {}

    def hook(name):
        def run(_module, args):
            captured[name[: -len(".weight")] + ".x"] = args[0][0].detach().to(torch.float32).numpy().copy()
        return run

    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and ".layers." in name:
            module.register_forward_pre_hook(hook(name + ".weight"))
    with torch.no_grad():
        model(torch.tensor([list(ids)]))
    save_file({k: np.ascontiguousarray(v) for k, v in captured.items()}, out)
    print(f"{len(ids)} tokens, {len(captured)} inputs -> {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
