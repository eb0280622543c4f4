#!/usr/bin/python3
"""Typesets a corpus of formulas with Vandrel and with LaTeX and compares them.

For every formula: the box (width, height, depth) from TeX's log (exact, written with \\typeout)
and from Vandrel's layout, both in points at 10 pt in display style, and the ink of both images,
placed on a common baseline and left edge. Writes results.tsv, summary.txt and a side-by-side
sheet of the worst cases (worst.png: TeX, Vandrel, and both overlaid, TeX in red and Vandrel in
blue) into the output folder.

Usage: compare.py CORPUS VANDREL_MEASURE OUT_DIR [--worst N] [--optical-sizes]
"""
import argparse, os, re, subprocess, sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

SCALE = 6.0     # pixels per point
MARGIN = 24.0   # points of room around each box for ink outside it
TOLERANCE = 0.5 # points

# Each formula is measured as one group in display style: a generalized fraction (\over, \atop)
# at its top level then takes the display style that opens the group, as in a displayed equation,
# instead of the text style of the surrounding $...$.
PREAMBLE = r"""\documentclass[10pt]{article}
\usepackage{amsmath,amssymb,amscd,mathtools}
\usepackage{xcolor}
\pagestyle{empty}
\newbox\measured
\makeatletter
\newcommand\measure[2]{\typeout{VBEGIN #1}%
  \setbox\measured\hbox{$\displaystyle\@displaytrue{#2}$}%
  \typeout{VMEASURE #1 \the\wd\measured\space\the\ht\measured\space\the\dp\measured}%
  \shipout\hbox{\box\measured}}
\makeatother
\begin{document}
"""


def read_corpus(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("%")]


# Vandrel draws scripts with the 10 pt fonts scaled down; TeX normally switches to the 7 pt and
# 5 pt designs (cmr7, cmmi5, ...), which are relatively wider. With the same fonts, the script and
# scriptscript sizes of the letter and digit families are the 10 pt fonts scaled, so that the
# comparison measures layout and not type design. The symbol family draws its script glyphs from
# cmsy10 scaled as well, but keeps the parameters of cmsy7 and cmsy5 (copied into the scaled fonts):
# TeX takes the script-size layout constants from that family, and Vandrel's constants are theirs.
SAME_FONTS = "".join(
    "\\expandafter\\font\\csname %s/%s\\endcsname=%s at %spt\n" % (shape, size, font, size)
    for shape, font in [("OT1/cmr/m/n", "cmr10"), ("OML/cmm/m/it", "cmmi10"), ("OT1/cmr/bx/n", "cmbx10"),
                        ("OML/cmm/b/it", "cmmib10"), ("OMS/cmsy/m/n", "cmsy10"), ("U/msa/m/n", "msam10"),
                        ("U/msb/m/n", "msbm10"), ("U/euf/m/n", "eufm10"),
                        ("OT1/cmr/m/it", "cmti10"), ("OT1/cmss/m/n", "cmss10"), ("OT1/cmtt/m/n", "cmtt10")]
    for size in ("5", "7")) + "".join(
    "\\font\\designsy=cmsy%s\\relax\n" % size + "".join(
        "\\fontdimen%d\\csname OMS/cmsy/m/n/%s\\endcsname=\\fontdimen%d\\designsy\n" % (n, size, n)
        for n in range(1, 23))
    for size in ("5", "7"))


def run_tex(formulas, work, same_fonts=True):
    with open(os.path.join(work, "corpus.tex"), "w", encoding="utf-8") as f:
        f.write(PREAMBLE.replace("\\begin{document}", (SAME_FONTS if same_fonts else "") + "\\begin{document}"))
        for i, tex in enumerate(formulas):
            f.write("\\measure{%d}{%s}\n" % (i, tex))
        f.write("\\end{document}\n")
    # Argument lists, never a shell: the corpus is our own, but it stays data all the same.
    subprocess.run(["latex", "-interaction=nonstopmode", "-halt-on-error=false", "corpus.tex"], cwd=work,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    boxes, errors, current = {}, {}, None
    with open(os.path.join(work, "corpus.log"), encoding="latin-1") as f:
        for line in f:
            if line.startswith("VBEGIN "):
                current = int(line.split()[1])
            elif line.startswith("VMEASURE "):
                parts = line.split()
                boxes[int(parts[1])] = tuple(float(v[:-2]) for v in parts[2:5])
            elif line.startswith("! ") and current is not None:
                errors.setdefault(current, line[2:].strip())
    return boxes, errors


def run_vandrel(measure, corpus, work):
    images = os.path.join(work, "vandrel")
    os.makedirs(images, exist_ok=True)
    out = os.path.join(work, "vandrel.tsv")
    subprocess.run([measure, corpus, out, images, str(SCALE), str(MARGIN)], check=True)
    boxes, errors = {}, {}
    with open(out, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            i = int(parts[0])
            if parts[1]:
                boxes[i] = tuple(float(v) for v in parts[1:4])
            else:
                errors[i] = parts[-1]
    return boxes, errors


def tex_images(work, pages, page_w, page_h):
    os.makedirs(os.path.join(work, "tex"), exist_ok=True)
    subprocess.run(["dvipng", "-q", "-D", str(72.27 * SCALE), "-T", "%gpt,%gpt" % (page_w, page_h), "-O",
                    "%gpt,%gpt" % (MARGIN, MARGIN), "-bg", "White", "-fg", "Black", "-o",
                    os.path.join(work, "tex", "t%04d.png"), "corpus.dvi"], cwd=work, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ink_of(path, alpha):
    """The ink of an image as floats in 0...1 (alpha for Vandrel's transparent images, darkness for TeX's)."""
    if not os.path.exists(path):
        return None
    img = Image.open(path)
    if alpha:
        return np.asarray(img.convert("RGBA"), dtype=np.float32)[:, :, 3] / 255.0
    return 1.0 - np.asarray(img.convert("L"), dtype=np.float32) / 255.0


def placed(ink, top, width, height):
    """The ink on a canvas of the given size, with the image's top-left at the given row."""
    canvas = np.zeros((height, width), dtype=np.float32)
    if ink is None:
        return canvas
    src = ink[max(0, -top):, :width]
    rows = min(src.shape[0], height - max(0, top))
    if rows > 0:
        canvas[max(0, top):max(0, top) + rows, :src.shape[1]] = src[:rows]
    return canvas


def dilated(ink, radius=2):
    out = ink.copy()
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            out = np.maximum(out, np.roll(np.roll(ink, dy, axis=0), dx, axis=1))
    return out


def ink_box(ink, origin_x, baseline):
    """Left, right, top (above the baseline) and bottom (below) of the ink, in points from the box origin."""
    ys, xs = np.nonzero(ink > 0.5)
    if len(xs) == 0:
        return None
    return ((xs.min() - origin_x) / SCALE, (xs.max() + 1 - origin_x) / SCALE,
            (baseline - ys.min()) / SCALE, (ys.max() + 1 - baseline) / SCALE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("measure")
    ap.add_argument("out")
    ap.add_argument("--worst", type=int, default=24)
    ap.add_argument("--optical-sizes", action="store_true",
                    help="let TeX use its 7 pt and 5 pt font designs for scripts, as documents normally do")
    args = ap.parse_args()
    args.out = os.path.abspath(args.out)  # TeX and dvipng run inside it
    os.makedirs(args.out, exist_ok=True)
    corpus = os.path.abspath(args.corpus)
    formulas = read_corpus(corpus)

    vbox, verr = run_vandrel(os.path.abspath(args.measure), corpus, args.out)
    tbox, terr = run_tex(formulas, args.out, not args.optical_sizes)
    widest = max([b[0] for b in tbox.values()] + [1])
    tallest = max([b[1] + b[2] for b in tbox.values()] + [1])
    tex_images(args.out, len(formulas), widest + 2 * MARGIN, tallest + 2 * MARGIN)

    rows, compared = [], 0
    for i, tex in enumerate(formulas):
        if i in terr or i not in tbox:
            rows.append(dict(i=i, tex=tex, status="tex-error", note=terr.get(i, "no box")))
            continue
        if i not in vbox:
            rows.append(dict(i=i, tex=tex, status="vandrel-error", note=verr.get(i, "no box"), worst=1e9,
                             t=tbox[i]))
            compared += 1
            continue
        compared += 1
        t, v = tbox[i], vbox[i]
        diffs = [v[k] - t[k] for k in range(3)]
        worst = max(abs(d) for d in diffs)
        # Ink, on a common canvas: left edges at the margin, baselines on one row.
        m = int(round(MARGIN * SCALE))
        base = m + int(round(max(t[1], v[1]) * SCALE))
        w = int(round((max(t[0], v[0]) + 2 * MARGIN) * SCALE))
        h = base + int(round((max(t[2], v[2]) + MARGIN) * SCALE))
        tink = placed(ink_of(os.path.join(args.out, "tex", "t%04d.png" % (i + 1)), False),
                      base - m - int(round(t[1] * SCALE)), w, h)
        vink = placed(ink_of(os.path.join(args.out, "vandrel", "v%04d.png" % i), True),
                      base - m - int(round(v[1] * SCALE)), w, h)
        tb, vb = ink_box(tink, m, base), ink_box(vink, m, base)
        inkdiff = max(abs(a - b) for a, b in zip(tb, vb)) if tb and vb else (0.0 if not tb and not vb else 1e9)
        # Ink agreement: the share of each image's ink that lies within a third of a point of the
        # other's (so that rasterising differences of a pixel or two do not count).
        tnear, vnear = dilated(tink), dilated(vink)
        tsum, vsum = tink.sum(), vink.sum()
        overlap = min(np.minimum(tink, vnear).sum() / tsum if tsum > 0 else 1.0,
                      np.minimum(vink, tnear).sum() / vsum if vsum > 0 else 1.0)
        rows.append(dict(i=i, tex=tex, status="pass" if worst <= TOLERANCE else "fail", t=t, v=v, diffs=diffs,
                         worst=worst, inkdiff=inkdiff, overlap=overlap, tink=tink, vink=vink))

    passed = sum(r["status"] == "pass" for r in rows)
    with open(os.path.join(args.out, "results.tsv"), "w", encoding="utf-8") as f:
        f.write("index\tstatus\ttex_w\ttex_h\ttex_d\tdw\tdh\tdd\tink_edge_pt\tink_overlap\tformula\n")
        for r in rows:
            if "diffs" in r:
                f.write("%d\t%s\t%.3f\t%.3f\t%.3f\t%+.3f\t%+.3f\t%+.3f\t%.2f\t%.3f\t%s\n" % (
                    r["i"], r["status"], *r["t"], *r["diffs"], r["inkdiff"], r["overlap"], r["tex"]))
            else:
                f.write("%d\t%s\t\t\t\t\t\t\t\t\t%s  [%s]\n" % (r["i"], r["status"], r["tex"], r.get("note", "")))
    measured = [r for r in rows if "diffs" in r]
    inkgood = sum(r["inkdiff"] <= 1.0 for r in measured)
    summary = ("formulas: %d, compared: %d, TeX errors: %d, Vandrel errors: %d\n"
               "width/height/depth within %.1f pt: %d of %d (%.1f %%)\n"
               "ink edges within 1 pt: %d of %d; ink agreement (share within 1/3 pt of the other's ink) mean %.3f\n" % (
                   len(formulas), compared, sum(r["status"] == "tex-error" for r in rows),
                   sum(r["status"] == "vandrel-error" for r in rows), TOLERANCE, passed, compared,
                   100.0 * passed / max(compared, 1), inkgood, len(measured),
                   float(np.mean([r["overlap"] for r in measured])) if measured else 0))
    for r in rows:
        if r["status"] == "tex-error":
            summary += "TeX error in %d: %s  [%s]\n" % (r["i"], r["tex"], r["note"])
        if r["status"] == "vandrel-error":
            summary += "Vandrel error in %d: %s  [%s]\n" % (r["i"], r["tex"], r["note"])
    with open(os.path.join(args.out, "summary.txt"), "w", encoding="utf-8") as f:
        f.write(summary)
    sys.stdout.write(summary)

    worst = sorted(measured, key=lambda r: -max(r["worst"], r["inkdiff"] / 2))[:args.worst]
    if worst:
        sheet(worst, os.path.join(args.out, "worst.png"))
        print("worst cases: " + os.path.join(args.out, "worst.png"))


def sheet(cases, path):
    font = ImageFont.load_default()
    label_h, gap = 28, 12
    cells = []
    for r in cases:
        t, v = r["tink"], r["vink"]
        ys, xs = np.nonzero(np.maximum(t, v) > 0.1)
        if len(xs):
            y0, y1, x0, x1 = max(ys.min() - 6, 0), ys.max() + 7, max(xs.min() - 6, 0), xs.max() + 7
            t, v = t[y0:y1, x0:x1], v[y0:y1, x0:x1]
        def gray(ink):
            return np.stack([255 - ink * 255] * 3, axis=-1)
        overlay = np.stack([255 - v * 255, 255 - np.maximum(t, v) * 255, 255 - t * 255], axis=-1)
        cells.append((r, [gray(t), gray(v), overlay]))
    width = max(sum(c.shape[1] for c in imgs) + 4 * gap for _, imgs in cells)
    width = max(width, 900)
    height = sum(label_h + max(c.shape[0] for c in imgs) + gap for _, imgs in cells) + gap
    out = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(out)
    y = gap
    for r, imgs in cells:
        text = "#%d  dW %+.2f  dH %+.2f  dD %+.2f pt  ink %.2f pt   %s" % (r["i"], *r["diffs"], r["inkdiff"], r["tex"])
        draw.text((gap, y), text[:200], fill="black", font=font)
        draw.text((gap, y + 13), "TeX | Vandrel | overlay (TeX red, Vandrel blue)", fill="gray", font=font)
        y += label_h
        x = gap
        for c in imgs:
            out.paste(Image.fromarray(c.astype(np.uint8)), (x, y))
            draw.rectangle([x - 1, y - 1, x + c.shape[1], y + c.shape[0]], outline=(200, 200, 200))
            x += c.shape[1] + gap
        y += max(c.shape[0] for c in imgs) + gap
    out.save(path)


if __name__ == "__main__":
    main()
