#!/bin/sh
# Compares Vandrel's layout of the corpus with LaTeX's: box sizes, ink, and a sheet of the worst cases.
# Usage: Benchmarks/Vandrel/TeXCompare/run.sh [BUILD_DIR [OUT_DIR [--optical-sizes] [--worst N]]]
# Writes OUT_DIR/summary.txt, results.tsv (one row per formula) and worst.png.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build}
out=${2:-$build/texcompare}
[ $# -ge 2 ] && shift 2 || shift $#

missing=""
command -v latex >/dev/null || missing=yes
command -v dvipng >/dev/null || missing=yes
/usr/bin/python3 -c 'import PIL, numpy' 2>/dev/null || missing=yes
if [ -n "$missing" ]; then
    packages=$(grep -v '^#' "$here/packages.apt" | tr '\n' ' ')
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y --no-install-recommends $packages
    else
        echo "LaTeX, dvipng or Python's PIL/numpy are missing: sudo apt-get install $packages" >&2
        exit 1
    fi
fi

nice cmake --build "$build" --target vandrel-measure
mkdir -p "$out"
/usr/bin/python3 "$here/compare.py" "$here/corpus.txt" "$build/bin/vandrel-measure" "$out" "$@"
