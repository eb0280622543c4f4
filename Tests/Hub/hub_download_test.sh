#!/usr/bin/env bash
# "brindle --download" fetches a real model from the hub (HF_ENDPOINT, by default huggingface.co)
# into a hub cache of its own, as a user does; the cache must be the one huggingface_hub keeps:
# refs/main naming the commit, snapshot entries that are relative links into blobs/, large files
# stored under their SHA-256. A second run finds everything in place, and so does an offline one.
#   hub_download_test.sh <brindle> <scratch folder>
set -euo pipefail
brindle=$1
scratch=$2
repo=HuggingFaceTB/SmolLM2-135M-Instruct
folder=models--HuggingFaceTB--SmolLM2-135M-Instruct
rm -rf "$scratch"
mkdir -p "$scratch"
export HF_HUB_CACHE="$scratch/hub"
unset HF_HUB_OFFLINE

fail() { echo "FAIL: $*" >&2; exit 1; }

if ! snapshot=$("$brindle" --download "$repo" 2>"$scratch/download.log"); then
  cat "$scratch/download.log" >&2
  fail "$repo could not be fetched from ${HF_ENDPOINT:-https://huggingface.co}. This test needs the" \
       "model hub; without it, run the other tests with: ctest -LE hub"
fi
cat "$scratch/download.log"
grep -q "^Downloading $repo: 100% " "$scratch/download.log" || fail "no progress line reached 100%"

commit=$(cat "$HF_HUB_CACHE/$folder/refs/main")
[[ "$commit" =~ ^[0-9a-f]{40}$ ]] || fail "refs/main holds '$commit', not a commit"
[ "$snapshot" = "$HF_HUB_CACHE/$folder/snapshots/$commit" ] || fail "printed '$snapshot'"
for name in config.json tokenizer.json model.safetensors; do
  link=$(readlink "$snapshot/$name") || fail "$name is not a link"
  [[ "$link" == ../../blobs/* ]] || fail "$name links to '$link'"
  [ -s "$snapshot/$name" ] || fail "$name is empty"
done
blob=$(basename "$(readlink "$snapshot/model.safetensors")")
[ "$(sha256sum "$snapshot/model.safetensors" | cut -d' ' -f1)" = "$blob" ] || fail "the weights do not match their digest"
[ ! -e "$snapshot/README.md" ] || fail "a file the model does not need was fetched"
if ls "$HF_HUB_CACHE/$folder/blobs/"*.incomplete >/dev/null 2>&1; then fail "an unfinished blob is left"; fi

# Everything is in place: a second run changes no blob, and an offline run finds the snapshot.
before=$(stat -c '%n %Y %s' "$HF_HUB_CACHE/$folder/blobs/"*)
again=$("$brindle" --download "$repo" 2>/dev/null) || fail "the second run failed"
[ "$again" = "$snapshot" ] || fail "the second run printed '$again'"
[ "$(stat -c '%n %Y %s' "$HF_HUB_CACHE/$folder/blobs/"*)" = "$before" ] || fail "the second run rewrote blobs"
offline=$(HF_HUB_OFFLINE=1 HF_ENDPOINT=http://127.0.0.1:9 "$brindle" --download "$repo" 2>/dev/null) || fail "offline run failed"
[ "$offline" = "$snapshot" ] || fail "the offline run printed '$offline'"
rm -rf "$scratch"
echo "OK: $repo in $snapshot"
