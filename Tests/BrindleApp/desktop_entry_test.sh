#!/usr/bin/env bash
# scripts/install --no-build writes a valid desktop entry that starts the built binary, and the
# icon it names, into a private data folder.
set -euo pipefail
root="$1"; build="$2"; scratch="$3"
rm -rf "$scratch"; mkdir -p "$scratch/home"
# A path with a space and a quote shows the Exec quoting.
bin="$scratch/my \"build\"/bin"
mkdir -p "$bin"
printf '#!/bin/sh\n' > "$bin/brindle"; chmod +x "$bin/brindle"
HOME="$scratch/home" XDG_DATA_HOME= BRINDLE_BUILD_DIR="$scratch/my \"build\"" "$root/scripts/install" --no-build 2>/dev/null
entry="$scratch/home/.local/share/applications/brindle.desktop"
icon="$scratch/home/.local/share/icons/hicolor/scalable/apps/brindle.svg"
[ -f "$entry" ] || { echo "no desktop entry at $entry"; exit 1; }
[ -s "$icon" ] || { echo "no icon at $icon"; exit 1; }
[ -s "${icon%/scalable/apps/brindle.svg}/256x256/apps/brindle.png" ] || { echo "no 256-pixel icon"; exit 1; }
grep -qx 'Icon=brindle' "$entry" || { echo "the entry names no icon"; exit 1; }
grep -qF 'Exec="'"$scratch"'/my \\"build\\"/bin/brindle"' "$entry" || { echo "Exec does not start the binary:"; grep Exec "$entry"; exit 1; }
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is missing (scripts/deps/app.apt)"; exit 1; }
desktop-file-validate "$entry"
echo "ok"
