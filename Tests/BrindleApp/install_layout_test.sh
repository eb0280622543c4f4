#!/usr/bin/env bash
# `cmake --install` into a scratch prefix lays out the program as the package ships it: the app in
# bin, its repacker in libexec/brindle (found there, and not on PATH), the desktop entry, icons,
# AppStream data (validated), man pages and the copyright file; the installed app answers
# --version and --help without a display, and refuses an unknown switch.
set -euo pipefail
build="$1"; scratch="$2"
rm -rf "$scratch"; mkdir -p "$scratch"
prefix="$scratch/prefix with space"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/brindle libexec/brindle/skerrow-repack share/applications/brindle.desktop \
         share/metainfo/org.brindle.Brindle.metainfo.xml share/icons/hicolor/scalable/apps/brindle.svg \
         share/icons/hicolor/256x256/apps/brindle.png share/man/man1/brindle.1.gz \
         share/man/man1/skerrow-repack.1.gz share/doc/brindle/copyright share/doc/brindle/changelog.gz; do
  [ -s "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The models page opens the README at its section on SSD streaming ("#skerrow-repack").
grep -qE '^#+ skerrow-repack$' "$prefix/share/doc/brindle/README.md" || { echo "the README has no skerrow-repack section"; exit 1; }
[ ! -e "$prefix/bin/skerrow-repack" ] || { echo "skerrow-repack is installed on PATH"; exit 1; }
desktop-file-validate "$prefix/share/applications/brindle.desktop"
grep -qx 'Exec=brindle' "$prefix/share/applications/brindle.desktop" || { echo "Exec is not the installed brindle"; exit 1; }
appstreamcli validate --no-net "$prefix/share/metainfo/org.brindle.Brindle.metainfo.xml" >/dev/null ||
  { appstreamcli validate --no-net "$prefix/share/metainfo/org.brindle.Brindle.metainfo.xml"; exit 1; }
for page in brindle skerrow-repack; do
  zcat "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH" || { echo "$page.1 is not a man page"; exit 1; }
done
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$prefix/bin/brindle" --version)
[[ "$out" == "Brindle "* ]] || { echo "--version printed: $out"; exit 1; }
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/brindle" --help | grep -q -- "--prompt" || { echo "--help"; exit 1; }
# A mistyped switch is refused with its name and status 2, before any window.
status=0
said=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$prefix/bin/brindle" --model m --promt hi 2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] && [[ "$said" == *"unknown option --promt"* ]] || { echo "--promt: status $status: $said"; exit 1; }
"$prefix/libexec/brindle/skerrow-repack" --help >/dev/null
echo "ok"
