#!/usr/bin/env python3
"""How far each form of a gated MLP's down-projection input moves that product, on a real model:

    python down_input_forms.py <hub repo or snapshot> <bits>

The model's weights are quantized here as our converter does (affine, group 64, each group's
minimum and maximum), the inputs of every `mlp.down_proj` come from transformers running the
float32 model on a short chat, and each form of the input is multiplied by the quantized weight in
float64. Each figure is ‖y − y_exact‖ / ‖y_exact‖ over the prompt, y_exact the product of the
float input; "weights" is the weights' own rounding at <bits>. The forms: the input rounded to
bfloat16; one byte a group of 64 (d = max|x| / 127) from bfloat16 (the byte panels today) and
from float32; blocks of 32 and of 16; the group's largest value kept in float where it is κ
times the next (the share of groups it takes in brackets); two bytes (the remainder in steps of
d / 254); two bytes only in the groups of each row whose d is among the row's largest 10, 20, 30
and 50 % (one byte elsewhere), and the share of tiles of six rows in which a group is among its
largest fifth for some row. A model of the arithmetic, not our kernels (bench-quantized-input-error
runs those).
"""
import sys

import numpy as np
import torch
from transformers import AutoModelForCausalLM, AutoModelForImageTextToText, AutoTokenizer

GROUP = 64
MESSAGES = [
    {"role": "system", "content": "You are a helpful AI assistant. Be concise and direct."},
    {"role": "user", "content": "Übersetze ins Englische: „Der schnelle braune Fuchs springt über den faulen Hund, während "
                                "die Kinder im Garten Äpfel pflücken.“ Then list three fruits that grow in Germany, and "
                                "write a Python function that returns the longest word of a sentence. 🍎"},
]


def quantized(w, bits):
    g = w.reshape(w.shape[0], -1, GROUP)
    lo, hi = g.min(-1, keepdims=True), g.max(-1, keepdims=True)
    s = (hi - lo) / (2 ** bits - 1)
    s[s == 0] = 1
    return (np.clip(np.round((g - lo) / s), 0, 2 ** bits - 1) * s + lo).reshape(w.shape)


def bf16(x):
    return torch.from_numpy(x).to(torch.bfloat16).float().numpy()


def rounded(x, block, kappa=None, second=False):
    """x rounded to one byte a block (or two), optionally with each block's largest value kept."""
    m, k = x.shape
    b = x.reshape(m, -1, block).copy()
    kept = np.zeros_like(b)
    share = 0.0
    if kappa is not None:
        a = np.sort(np.abs(b), -1)
        flag = a[..., -1] > kappa * a[..., -2]
        share = flag.mean()
        top = np.zeros_like(b, dtype=bool)
        np.put_along_axis(top, np.abs(b).argmax(-1)[..., None], flag[..., None], -1)
        kept, b = np.where(top, b, 0), np.where(top, 0, b)
    d = np.abs(b).max(-1, keepdims=True) / 127
    d[d == 0] = 1
    q = np.round(b / d) * d
    if second:
        q = q + np.round((b - q) / (d / 254)) * (d / 254)
    return (q + kept).reshape(m, k), share


def largest_groups(x, share):
    """Two bytes (the remainder in 256ths of d) in each row's groups of the largest d, one elsewhere."""
    m, k = x.shape
    b = x.reshape(m, -1, GROUP)
    d = np.abs(b).max(-1, keepdims=True) / 127
    d[d == 0] = 1
    one = np.round(b / d) * d
    two = one + np.round((b - one) / (d / 256)) * (d / 256)
    flag = d[..., 0] >= np.quantile(d[..., 0], 1 - share, axis=1, keepdims=True)
    tiles = flag[: m // 6 * 6].reshape(-1, 6, flag.shape[1]).any(1).mean()
    return np.where(flag[..., None], two, one).reshape(m, k), tiles


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    repo, bits = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(4)
    tokenizer = AutoTokenizer.from_pretrained(repo)
    ids = tokenizer.apply_chat_template(MESSAGES, add_generation_prompt=True, tokenize=True)
    if hasattr(ids, "keys"):
        ids = ids["input_ids"]
    try:
        model = AutoModelForCausalLM.from_pretrained(repo, dtype=torch.float32)
    except (ValueError, KeyError):
        model = AutoModelForImageTextToText.from_pretrained(repo, dtype=torch.float32)
    captured = {}

    def hook(name):
        def run(module, args):
            captured[name] = (args[0][0].detach().double().numpy(), module.weight.detach().double().numpy())
        return run

    for name, module in model.named_modules():
        if name.endswith("mlp.down_proj") and "vision" not in name:
            module.register_forward_pre_hook(hook(name))
    with torch.no_grad():
        model(torch.tensor([list(ids)]))
    print(f"{len(ids)} tokens; layer | weights | bf16 | byte | byte from float32 | blocks 32 | blocks 16 | "
          f"largest kept κ=2 | κ=3 | two bytes | two in the largest 10 / 20 / 30 / 50 % of a row's groups "
          f"(tiles of six rows with a group in some row's largest fifth)")
    for name, (x, w) in captured.items():
        wq = quantized(w, bits)
        exact = x @ wq.T
        size = np.linalg.norm(exact)
        err = lambda xi: np.linalg.norm(xi @ wq.T - exact) / size
        xb = bf16(x.astype(np.float32)).astype(np.float64)
        k2, s2 = rounded(xb, GROUP, 2.0)
        k3, s3 = rounded(xb, GROUP, 3.0)
        print(f"{name.split('.')[-3]:>3} | {np.linalg.norm(x @ w.T - exact) / size:.4f} | {err(xb):.4f} | "
              f"{err(rounded(xb, GROUP)[0]):.4f} | {err(rounded(x, GROUP)[0]):.4f} | {err(rounded(xb, 32)[0]):.4f} | "
              f"{err(rounded(xb, 16)[0]):.4f} | {err(k2):.4f} ({s2:.0%}) | {err(k3):.4f} ({s3:.0%}) | "
              f"{err(rounded(xb, GROUP, None, True)[0]):.4f} | "
              + " / ".join(f"{err(largest_groups(xb, share)[0]):.4f}" for share in (0.1, 0.2, 0.3, 0.5))
              + f" ({largest_groups(xb, 0.2)[1]:.0%})")


if __name__ == "__main__":
    main()
