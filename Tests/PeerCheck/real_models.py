#!/usr/bin/env python3
"""The real models of the hub cache that our zoo runs, against transformers and llama.cpp on the
same weights: prompt token ids (our chat template and processor against the hub's
apply_chat_template and processor) and greedy tokens up to the end token (at most TOKENS), in
float32 and, for the text models, in our own 8-bit and 4-bit conversions (transformers on the
weights dequantized from our files). llama.cpp runs the float32 weights (converted by the
converter of its own source tree) from our prompt ids, text conversations only. Prints one row
per model, precision and conversation:
    model | precision | conversation | prompt | transformers | llama.cpp | note
Run by real_models.sh, which builds what it needs (arguments after the three paths: the model
names to run, e.g. SmolVLM-256M-Instruct; none: all).
"""
import gc
import json
import os
import subprocess
import sys

import numpy as np
import torch
from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "RealChat", "fixtures"))
from make_real_chat import CONVERSATIONS, dequantized, messages_of  # noqa: E402

TOKENS = 48
# (repository, kind, limits); gpt2 and distilgpt2 are in the cache too, but the zoo has no GPT-2.
# "float32": no 8-bit and 4-bit conversions (the text converter does not take the vision models;
# for SmolLM3-3B a dequantized state dict would sit beside transformers' float32 model).
# "no llama.cpp": for SmolLM3-3B its float32 GGUF would take another 12 GB on disk and in memory,
# beside our own model in peer-check.
MODELS = [
    ("HuggingFaceTB/SmolLM2-135M-Instruct", "text", set()),
    ("HuggingFaceTB/SmolLM2-360M-Instruct", "text", set()),
    ("HuggingFaceTB/SmolVLM-256M-Instruct", "vision", {"float32"}),
    ("HuggingFaceTB/SmolVLM-500M-Instruct", "vision", {"float32"}),
    ("HuggingFaceTB/SmolLM3-3B", "text", {"float32", "no llama.cpp"}),
]


def test_image(path):
    """A 640×480 picture: a red disc and a yellow square on a blue gradient. Smaller than SmolVLM's
    cap (2048), so both processors first scale it up to the cap, then tile it."""
    h, w = 480, 640
    y, x = np.mgrid[0:h, 0:w]
    image = np.zeros((h, w, 3), np.uint8)
    image[..., 2] = (90 + 120 * y / h).astype(np.uint8)
    image[..., 1] = (40 + 60 * x / w).astype(np.uint8)
    disc = (x - 219) ** 2 + (y - 241) ** 2 < 109 ** 2
    image[disc] = (220, 30, 30)
    image[(abs(x - 469) < 69) & (abs(y - 200) < 69)] = (240, 220, 40)
    Image.fromarray(image).save(path)
    return path


def greedy(model, inputs, eos):
    """Greedy tokens until an end token (not included) or TOKENS, and each step's top-2 gap."""
    tokens, gaps = [], []
    with torch.no_grad():
        out = model(**inputs, use_cache=True)
        for _ in range(TOKENS):
            logits = out.logits[0, -1].to(torch.float32)
            top = torch.topk(logits, 2)
            token = int(top.indices[0])
            if token in eos:
                break
            tokens.append(token)
            gaps.append(float(top.values[0] - top.values[1]))
            out = model(input_ids=torch.tensor([[token]]), past_key_values=out.past_key_values, use_cache=True)
    return tokens, gaps


def agreement(ours, theirs, gaps=None):
    same = 0
    while same < min(len(ours), len(theirs)) and ours[same] == theirs[same]:
        same += 1
    if same == len(ours) == len(theirs):
        return True, f"{same}/{len(theirs)}"
    text = f"{same}/{len(theirs)} (ours {len(ours)})"
    if gaps is not None and same < len(gaps):
        text += f", gap there {gaps[same]:.1e}"
    return False, text


def main():
    binary, peer_check, work = sys.argv[1], sys.argv[2], sys.argv[3]
    peer = os.environ.get("PEER_LLAMA")
    python = sys.executable
    from transformers import AutoModelForCausalLM, AutoModelForImageTextToText, AutoProcessor, AutoTokenizer
    torch.set_num_threads(min(8, os.cpu_count() or 1))
    image = test_image(os.path.join(work, "picture.png"))
    failed = 0
    print("model | precision | conversation | prompt | transformers | llama.cpp | note", flush=True)
    only = set(sys.argv[4:])
    for repo, kind, limits in MODELS:
        name = repo.split("/")[1]
        if only and name not in only:
            continue
        folder = os.path.join(work, name)
        run = subprocess.run([binary, "--prepare", folder, repo, "main"] + (["--float32-only"] if "float32" in limits else []),
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{name} | - | - | - | - | - | not available: {run.stderr.strip().splitlines()[-1] if run.stderr else run.returncode}")
            continue
        prepared = json.loads(run.stdout)
        snapshot = prepared["snapshot"]
        generation = json.load(open(os.path.join(snapshot, "generation_config.json")))
        eos = generation.get("eos_token_id", [])
        eos = set(eos if isinstance(eos, list) else [eos])
        gguf = None
        if peer and "no llama.cpp" not in limits:
            gguf = os.path.join(folder, "peer-f32.gguf")
            if not os.path.exists(gguf):
                convert = subprocess.run([python, os.path.join(peer, "convert_hf_to_gguf.py"), snapshot, "--outtype", "f32",
                                          "--outfile", gguf], capture_output=True, text=True,
                                         env=dict(os.environ, PYTHONPATH=os.path.join(peer, "gguf-py")))
                if convert.returncode != 0:
                    gguf = None
        if kind == "text":
            tokenizer = AutoTokenizer.from_pretrained(snapshot)
            conversations = [(c["name"], messages_of(c), None) for c in CONVERSATIONS[:5]]
        else:
            processor = AutoProcessor.from_pretrained(snapshot)
            conversations = [(c["name"], messages_of(c), None) for c in CONVERSATIONS[:3]]
            conversations.append(("picture", [{"role": "user", "content": "Describe this picture in one sentence."}], image))
        for precision in ("float32", "q8", "q4"):
            if precision not in prepared:
                continue
            if kind == "text":
                model = AutoModelForCausalLM.from_pretrained(snapshot, dtype=torch.float32)
            else:
                model = AutoModelForImageTextToText.from_pretrained(snapshot, dtype=torch.float32)
            if precision != "float32":
                quantization = json.load(open(os.path.join(prepared[precision], "config.json")))["quantization"]
                state = dequantized(prepared[precision], quantization["bits"], quantization["group_size"])
                missing, unexpected = model.load_state_dict(state, strict=False)
                assert not unexpected and all(k == "lm_head.weight" for k in missing), (missing, unexpected)
                model.tie_weights()
                del state
            model.eval()
            # Every reference first, then the model goes before our side loads its own copy: one
            # float32 model in memory at a time.
            references = []
            for label, messages, picture in conversations:
                if kind == "text":
                    ids = tokenizer.apply_chat_template(messages, add_generation_prompt=True, tokenize=True)
                    ids = list(ids["input_ids"] if hasattr(ids, "keys") else ids)
                    inputs = {"input_ids": torch.tensor([ids])}
                else:
                    structured = [{"role": m["role"], "content": ([{"type": "image"}] if picture and i == len(messages) - 1 else [])
                                   + [{"type": "text", "text": m["content"]}]} for i, m in enumerate(messages)]
                    text = processor.apply_chat_template(structured, add_generation_prompt=True)
                    inputs = dict(processor(text=text, images=[Image.open(picture).convert("RGB")] if picture else None,
                                            return_tensors="pt"))
                    inputs["pixel_values"] = inputs["pixel_values"].to(torch.float32) if "pixel_values" in inputs else None
                    if inputs["pixel_values"] is None:
                        del inputs["pixel_values"]
                    ids = inputs["input_ids"][0].tolist()
                references.append((ids,) + greedy(model, inputs, eos))
            del model
            gc.collect()
            for (label, messages, picture), (ids, reference, gaps) in zip(conversations, references):
                conversation = {"messages": messages}
                if picture:
                    conversation["image"] = picture
                path = os.path.join(work, "conversation.json")
                json.dump(conversation, open(path, "w"), ensure_ascii=False)
                command = [peer_check, "--real", prepared[precision], path, str(TOKENS)]
                if gguf and precision == "float32" and not picture:
                    command.append(gguf)
                ours_run = subprocess.run(command, capture_output=True, text=True)
                if ours_run.returncode != 0:
                    failed += 1
                    print(f"{name} | {precision} | {label} | ERROR | - | - | {ours_run.stderr.strip()[-300:]}", flush=True)
                    continue
                ours = json.loads(ours_run.stdout)
                prompt_same = ours["prompt_ids"] == ids
                prompt = "same" if prompt_same else f"DIFFER ({len(ours['prompt_ids'])} ids against {len(ids)})"
                agree, versus = agreement(ours["ours"], reference, gaps)
                peer_text = "-"
                if "peer" in ours:
                    peer_agree, peer_text = agreement(ours["ours"], ours["peer"])
                    agree = agree and peer_agree
                ok = prompt_same and agree
                failed += not ok
                note = "" if ok else f"ours: {ours['ours'][:8]}…; transformers: {reference[:8]}…"
                print(f"{name} | {precision} | {label} | {prompt} | {versus} | {peer_text} | {note}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
