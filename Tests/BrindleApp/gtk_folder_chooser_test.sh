#!/usr/bin/env bash
# On an X server without a desktop, "Open a model folder" shows GTK's own folder chooser (the
# platform theme the app starts with), sized to fit the screen; a folder typed into it is opened
# and remembered. Runs on a private Xvfb display; skipped (77) where Xvfb, xdotool or the GTK
# platform theme is missing.
set -euo pipefail
build="$1"; scratch="$2"
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
plugins="$(qtpaths6 --plugin-dir 2>/dev/null || true)"
[ -n "$plugins" ] || plugins=/usr/lib/x86_64-linux-gnu/qt6/plugins
[ -f "$plugins/platformthemes/libqgtk3.so" ] || { echo "skipped: the GTK platform theme is not installed"; exit 77; }

rm -rf "$scratch"; mkdir -p "$scratch/home"
folder="$scratch/models/Tiny-Chat/mlx"
mkdir -p "$folder"
printf '{"model_type":"qwen3"}' > "$folder/config.json"
printf '{}' > "$folder/tokenizer.json"
# A weights file with no tensors: its 8-byte header length, then the header.
header='{"__metadata__":{"format":"pt"}}'
printf "\\x$(printf %02x ${#header})\\x00\\x00\\x00\\x00\\x00\\x00\\x00%s" "$header" > "$folder/model.safetensors"

app=""; xvfb=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
source "$(dirname "$0")/private_x_server.sh"
start_private_x_server "$scratch" 1024x640

env -i HOME="$scratch/home" DISPLAY="$display" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "$build/bin/brindle" --open-model-folder >"$scratch/app.log" 2>&1 &
app=$!
window=""
for _ in $(seq 1 150); do
    window="$(DISPLAY="$display" xdotool search --name '^Open a model folder$' 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { echo "no GTK folder chooser came up"; cat "$scratch/app.log"; exit 1; }
sleep 0.5
# It fits the 1024x640 screen it opened on (GTK's own size is about 1124x822): Open is on screen.
eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$window")"
if [ $((X + WIDTH)) -gt 1024 ] || [ $((Y + HEIGHT)) -gt 640 ]; then
    echo "the chooser (${WIDTH}x${HEIGHT} at $X,$Y) does not fit the 1024x640 screen"; exit 1
fi
DISPLAY="$display" xdotool key --window "$window" ctrl+l
sleep 0.3
DISPLAY="$display" xdotool type --window "$window" --delay 10 "$folder/"
sleep 0.3
DISPLAY="$display" xdotool key --window "$window" Return

settings="$scratch/home/.config/Brindle/Brindle.conf"
for _ in $(seq 1 150); do
    grep -q "Tiny-Chat/mlx" "$settings" 2>/dev/null && break
    sleep 0.2
done
grep -q "Tiny-Chat/mlx" "$settings" 2>/dev/null || {
    echo "the folder chosen in GTK's chooser was not opened"; cat "$scratch/app.log"; cat "$settings" 2>/dev/null; exit 1; }
echo "ok"
