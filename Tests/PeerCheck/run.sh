#!/usr/bin/env bash
# Runs the peer check: every family of Tests/PeerCheck/Families.cpp against llama.cpp, float32 and
# 4-bit, printing "family | result | max Δ | note" (max Δ relative to the logits' spread); then
# every vision tower against llama.cpp's multimodal library (the embeddings that reach the
# decoder, relative to their spread) and photographs made with ImageMagick through both
# preprocessors, in a second table of the same form.
#
#   Tests/PeerCheck/run.sh [family...]        (VISION=0: the text table only; VISION=only: the
#                                               vision table only)
#
# Needs the peer's source from ../shared/peer-bench/setup.sh (beside the checkout) (or PEER_BENCH_CACHE pointing at
# a folder with llama.cpp/ in it). Its shared libraries are built once into
# llama.cpp/build-peercheck unless llama.cpp/build already has them; our side is built into
# BUILD_DIR (default build in the checkout).
source "$(dirname "$0")/build.sh"
nice cmake --build "$build" --target peer-check -j "$jobs" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
vision=${VISION:-1}
if [ $# -gt 0 ]; then names=("$@"); elif [ "$vision" = only ]; then names=(); else mapfile -t names < <("$build/bin/peer-check" --list); fi
[ ${#names[@]} -gt 0 ] && echo "family | result | max Δ | note"
for name in "${names[@]}"; do
  for bits in 32 4; do
    out=$("$build/bin/peer-check" "$name" "$bits" "$work" 2>"$work/stderr") && status=0 || status=$?
    if [ -z "$out" ]; then
      out="$name$([ "$bits" = 4 ] && echo ' (4-bit)') | CRASH | - | exit $status: $(tail -c 300 "$work/stderr" | tr '\n' ' ')"
    fi
    echo "$out"
    [ "$status" = 0 ] || failed=$((failed + 1))
  done
done
if [ "$vision" != 0 ] && [ $# -eq 0 ]; then
  # Photographs: odd sizes, portrait, landscape, tiny, 4000×3000, one with an EXIF rotation.
  photos=$work/photos
  mkdir -p "$photos"
  magick=$(command -v convert-im6.q16 || command -v convert)
  "$magick" -size 641x479 -seed 3 plasma:orange-navy -blur 0x2 "$photos/landscape.jpg"
  "$magick" -size 480x853 -seed 5 plasma:red-blue -blur 0x2 "$photos/portrait.jpg"
  "$magick" -size 37x23 -seed 7 plasma: "$photos/tiny.png"
  "$magick" -size 333x777 -seed 11 plasma: -blur 0x2 "$photos/odd.png"
  "$magick" -size 4000x3000 -seed 9 plasma:green-yellow -blur 0x4 "$photos/big.jpg"
  "$magick" -size 64x64 -seed 15 plasma: -blur 0x1 "$photos/exact-64.png"
  "$magick" -size 112x112 -seed 17 plasma: -blur 0x1 "$photos/exact-112.png"
  # A quarter turn in an EXIF orientation tag (6), spliced in after the JPEG's start marker.
  "$magick" -size 640x480 -seed 13 plasma: -blur 0x2 "$work/plain.jpg"
  /usr/bin/python3 - "$work/plain.jpg" "$photos/exif-rotated.jpg" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
tiff = b"II*\0\x08\0\0\0" + b"\x01\0" + b"\x12\x01\x03\0\x01\0\0\0\x06\0\0\0" + b"\0\0\0\0"
body = b"Exif\0\0" + tiff
open(sys.argv[2], "wb").write(data[:2] + b"\xff\xe1" + (len(body) + 2).to_bytes(2, "big") + body + data[2:])
PY
  echo
  echo "family | result | max Δ | note"
  while read -r name; do
    out=$("$build/bin/peer-check" --vision "$name" "$work" "$photos"/*.{jpg,png} 2>"$work/stderr") && status=0 || status=$?
    [ -n "$out" ] || out="$name | CRASH | - | exit $status: $(tail -c 300 "$work/stderr" | tr '\n' ' ')"
    echo "$out"
    [ "$status" = 0 ] || failed=$((failed + 1))
  done < <("$build/bin/peer-check" --vision --list)
fi
[ "$failed" = 0 ]
