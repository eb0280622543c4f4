#!/usr/bin/env bash
# Installs a Brindle package in a clean Debian 12 root and runs it there:
#   clean_root_check.sh <brindle_*.deb> <folder for the root>
# A minimal root is made with debootstrap (Debian's mirror: $BRINDLE_DEBIAN_MIRROR), the package
# is installed with `apt-get install ./brindle_*.deb` (its own dependencies and nothing else),
# then: `brindle --version`, `skerrow-repack --help` (from libexec, not on PATH), the window on a
# virtual display with an empty home (a screenshot, checked: the window is up, its QML loaded
# without errors, the picture is not blank), one reply of a random-weight model folder through
# `brindle --model <folder> --prompt` and one in the window (`brindle --model <folder>`, a message
# typed with xdotool, the finished answer read back from the history), and `apt-get remove`,
# after which none of the package's files may be left. Prints the package's size and its installed size. Needs root (chroot).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <brindle.deb> <root folder>" >&2; exit 2; }
deb="$(realpath "$1")"
root="$(realpath -m "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
mirror="${BRINDLE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${BRINDLE_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
display_number="${BRINDLE_CHECK_DISPLAY:-95}"
cache="${BRINDLE_CHECK_CACHE:-$root.cache}" # downloaded packages, kept between runs
shots="${BRINDLE_CHECK_SHOTS:-$(dirname "$root")}"
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root (debootstrap and chroot)" >&2; exit 1; }
for tool in debootstrap Xvfb xauth xdotool xwd xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps/package.tools)" >&2; exit 1; }
done
convert=/usr/bin/convert
[ -x "$convert" ] || { echo "ImageMagick's convert is missing (scripts/deps/package.tools)" >&2; exit 1; }

step() { printf '==> [%3ds] %s\n' "$SECONDS" "$*" >&2; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

xvfb_pid=""; app_pid=""
unmount_all() {
  local m
  # Deepest first; only what lies under the root.
  for m in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do umount -l "$m" 2>/dev/null || true; done
}
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -d "$root" ] && unmount_all
}
trap cleanup EXIT

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
as_user() {
  chroot --userspec=brindle:brindle "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/brindle \
    XDG_RUNTIME_DIR=/tmp/runtime-brindle "$@"
}
# The window in the background: `start_window <args> &`, so that $! is Brindle's own process id
# (the subshell becomes the program) and killing it stops Brindle.
start_window() {
  exec chroot --userspec=brindle:brindle "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/brindle \
    XDG_RUNTIME_DIR=/tmp/runtime-brindle DISPLAY="127.0.0.1:$display_number" XAUTHORITY=/tmp/xauthority brindle "$@"
}
stop_window() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

step "A minimal Debian 12 root in $root"
if [ -d "$root" ]; then
  unmount_all
  findmnt -rn -o TARGET | grep -qF "$root/" && fail "something is still mounted under $root"
  rm -rf --one-file-system "$root"
fi
mkdir -p "$cache/debootstrap" "$cache/apt"
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" bookworm "$root" "$mirror" > "$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; fail "debootstrap"; }
cat > "$root/etc/apt/sources.list" <<LIST
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
LIST
mount -t proc proc "$root/proc"
mkdir -p "$root/dev/shm" "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
for node in null zero random urandom tty; do [ -e "$root/dev/$node" ] || fail "the root has no /dev/$node"; done
base_kib=$(du -skx "$root" | cut -f1)

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
cp -n "$cache/apt/"*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
in_root apt-get update -qq > "$root.apt.log" 2>&1 || { tail -20 "$root.apt.log" >&2; fail "apt-get update"; }
in_root apt-get install -y "./tmp/$(basename "$deb")" >> "$root.apt.log" 2>&1 ||
  { tail -30 "$root.apt.log" >&2; fail "apt-get install"; }
cp -n "$root/var/cache/apt/archives/"*.deb "$cache/apt/" 2>/dev/null || true
rm -f "$root/var/cache/apt/archives/"*.deb "$root/tmp/$(basename "$deb")"
in_root dpkg-query -W -f='${Status}\n' brindle | grep -qx "install ok installed" || fail "brindle is not installed"
installed_kib=$(( $(du -skx "$root" | cut -f1) - base_kib ))
in_root dpkg -L brindle > "$root.files"

step "brindle --version"
version=$(in_root brindle --version) || fail "brindle --version"
echo "$version"
[[ "$version" == "Brindle "* ]] || fail "unexpected version line: $version"
in_root brindle --help | grep -q -- "--model" || fail "brindle --help"

step "skerrow-repack --help"
in_root sh -c 'command -v skerrow-repack' >/dev/null && fail "skerrow-repack is on PATH"
in_root /usr/libexec/brindle/skerrow-repack --help > "$root.repack-help" || fail "skerrow-repack --help"
grep -q -- "--output" "$root.repack-help" || fail "skerrow-repack --help printed no usage"

step "Brindle's window under Xvfb with an empty home"
in_root useradd --no-create-home --home-dir /home/brindle --shell /bin/sh brindle
mkdir -p "$root/home/brindle" "$root/tmp/runtime-brindle"
chmod 700 "$root/tmp/runtime-brindle"
in_root chown brindle:brindle /home/brindle /tmp/runtime-brindle
[ -z "$(ls -A "$root/home/brindle")" ] || fail "the home is not empty"
# The root shares the network, so the app reaches the display over TCP on 127.0.0.1; a cookie
# made for this run keeps every other client out.
auth="$root/tmp/xauthority"
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
install -m 600 /dev/null "$auth"
xauth -q -f "$auth" add ":$display_number" MIT-MAGIC-COOKIE-1 "$cookie"
xauth -q -f "$auth" add "127.0.0.1:$display_number" MIT-MAGIC-COOKIE-1 "$cookie"
in_root chown brindle:brindle /tmp/xauthority
export XAUTHORITY="$auth"
Xvfb ":$display_number" -screen 0 1024x640x24 -auth "$auth" -listen tcp > "$root.xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do xwininfo -root -display ":$display_number" >/dev/null 2>&1 && break; sleep 0.2; done
# Ours, not another server that already had the display number.
kill -0 "$xvfb_pid" 2>/dev/null || { cat "$root.xvfb.log" >&2; fail "Xvfb did not start on :$display_number"; }
xwininfo -root -display ":$display_number" >/dev/null 2>&1 || fail "Xvfb did not start on :$display_number"
start_window > "$root.window.log" 2>&1 &
app_pid=$!
window=""
for _ in $(seq 60); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$root.window.log" >&2; fail "Brindle exited while starting"; }
  window=$(xwininfo -root -tree -display ":$display_number" | grep -F '"Brindle"' | grep -v ' 1x1+' || true)
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { cat "$root.window.log" >&2; fail "no Brindle window appeared"; }
sleep 4 # the first frames
shot="$shots/clean-root-welcome.png"
xwd -root -silent -display ":$display_number" | "$convert" xwd:- "png:$shot"
kill -0 "$app_pid" 2>/dev/null || { cat "$root.window.log" >&2; fail "Brindle exited after showing its window"; }
stop_window
if grep -E 'qrc:/|QQmlApplicationEngine|is not installed|is not a type|ReferenceError|TypeError' "$root.window.log" >&2; then
  fail "the window's QML reported errors (above)"
fi
colours=$("$convert" "$shot" -format %k info:)
[ "$colours" -gt 32 ] || fail "the screenshot is blank ($colours colours): $shot"
echo "screenshot: $shot ($colours colours)"
[ -f "$root/home/brindle/.local/share/brindle/history.sqlite" ] || fail "no history was created in the empty home"

step "One reply of a random-weight model: brindle --model <folder> --prompt"
python3 "$here/make_tiny_model.py" "$root/tmp/tiny-model"
chmod -R a+rX "$root/tmp/tiny-model"
as_user brindle --model /tmp/tiny-model --prompt "Hello, who are you?" > "$root.reply" 2> "$root.reply.log" ||
  { cat "$root.reply.log" >&2; fail "the reply failed"; }
grep -q "tokens/s" "$root.reply.log" || { cat "$root.reply.log" >&2; fail "the reply did not finish"; }
echo "reply: $(wc -c < "$root.reply") bytes, $(cat "$root.reply.log")"

step "The same model in the window: brindle --model <folder>, a message typed, its answer to the end"
start_window --model /tmp/tiny-model > "$root.chat.log" 2>&1 &
app_pid=$!
for _ in $(seq 60); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$root.chat.log" >&2; fail "Brindle exited while starting"; }
  xwininfo -root -tree -display ":$display_number" | grep -F '"Brindle"' | grep -qv ' 1x1+' && break
  sleep 0.5
done
sleep 3 # the model loads when the window opens; the composer has the focus
DISPLAY=":$display_number" xdotool type --delay 20 "Hello, who are you?"
DISPLAY=":$display_number" xdotool key Return
history="$root/home/brindle/.local/share/brindle/history.sqlite"
# A finished answer is saved with its speed and no longer marked as being written.
answered() {
  python3 - "$history" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
print(db.execute("SELECT count(*) FROM messages WHERE role = 'assistant' AND in_progress = 0 "
                 "AND length(content) > 0 AND tokens_per_second IS NOT NULL").fetchone()[0])
PY
}
done_replies=0
for _ in $(seq 120); do
  done_replies=$(answered 2>/dev/null || echo 0)
  [ "$done_replies" -ge 1 ] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$root.chat.log" >&2; fail "Brindle exited while answering"; }
  sleep 0.5
done
[ "$done_replies" -ge 1 ] || { cat "$root.chat.log" >&2; fail "no finished answer in the history"; }
sleep 1 # the window catches up with the saved answer
chat_shot="$shots/clean-root-reply.png"
xwd -root -silent -display ":$display_number" | "$convert" xwd:- "png:$chat_shot"
stop_window
echo "window reply: saved finished; screenshot: $chat_shot"

step "apt-get remove brindle"
in_root apt-get remove -y brindle >> "$root.apt.log" 2>&1 || { tail -20 "$root.apt.log" >&2; fail "apt-get remove"; }
status=$(in_root dpkg-query -W -f='${Status}' brindle 2>/dev/null || true)
[ -z "$status" ] || [[ "$status" == *not-installed ]] || fail "brindle is left as: $status"
left=""
while IFS= read -r f; do
  [ -e "$root$f" ] && [ ! -d "$root$f" ] && left+="$f"$'\n'
done < "$root.files"
[ -z "$left" ] || fail "files left after apt-get remove: $left"
# The package's own folders go too (shared ones such as /usr/share/icons stay).
for d in /usr/libexec/brindle /usr/share/doc/brindle; do [ ! -e "$root$d" ] || fail "$d is left after apt-get remove"; done

printf 'Package size: %s bytes (%s)\n' "$(stat -c %s "$deb")" "$(du -h "$deb" | cut -f1)"
printf 'Installed size: %s KiB for brindle; %s KiB with its dependencies on a minimal root\n' \
  "$(dpkg-deb --field "$deb" Installed-Size)" "$installed_kib"
echo "clean-root check passed in ${SECONDS}s"
