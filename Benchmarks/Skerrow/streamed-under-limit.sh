#!/usr/bin/env bash
# Runs one command inside a memory cgroup limited to LIMIT bytes ("none": no limit), from a cold
# page cache, and prints the cgroup's peak and OOM kills after the command's own output. Makes the
# cgroup (v1 memory controller or v2) as a child of this shell's own group and removes it after.
# Needs root; without it, says what to run instead.
#   streamed-under-limit.sh LIMIT|none CMD...          e.g. with bench-skerrow-pack or lcpp_gen
#   streamed-under-limit.sh --disk-rate FILE           the disk's cold read rate (direct reads)
# CPUS (default 0-2) pins the command.
set -u
if [ "${1:-}" = "--disk-rate" ]; then
  [ "$(id -u)" = 0 ] && { sync; echo 3 > /proc/sys/vm/drop_caches; }
  dd if="$2" of=/dev/null bs=8M iflag=direct 2>&1 | awk '/copied/ {print "disk_read_rate", $0}'
  exit 0
fi
limit=$1; shift
if [ "$(id -u)" != 0 ]; then
  echo "needs root to make a memory cgroup and drop the page cache; as root run: $0 $limit $*" >&2
  exit 2
fi
v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
if [ -n "$v1" ] && [ -d /sys/fs/cgroup/memory ]; then
  cg=/sys/fs/cgroup/memory${v1%/}/brindle-bench-$$
  mkdir "$cg" || exit 2
  [ "$limit" = none ] || echo "$limit" > "$cg/memory.limit_in_bytes"
  peak() { cat "$cg/memory.max_usage_in_bytes"; }
  ooms() { awk '/oom_kill /{print $2}' "$cg/memory.oom_control"; }
  version=v1
else
  v2=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
  parent=/sys/fs/cgroup${v2%/}
  grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null || echo +memory > "$parent/cgroup.subtree_control" || {
    echo "cannot enable the memory controller under $parent (cgroup v2 allows no processes in a group with controllers: run this from a leaf's sibling)" >&2
    exit 2
  }
  cg=$parent/brindle-bench-$$
  mkdir "$cg" || exit 2
  [ "$limit" = none ] || echo "$limit" > "$cg/memory.max"
  echo 0 > "$cg/memory.swap.max" 2>/dev/null
  peak() { cat "$cg/memory.peak" 2>/dev/null || echo -1; }
  ooms() { awk '/oom_kill /{print $2}' "$cg/memory.events"; }
  version=v2
fi
sync; echo 3 > /proc/sys/vm/drop_caches
echo "cgroup $version limit $limit load $(cut -d' ' -f1-3 /proc/loadavg)"
bash -c 'echo $$ > "$1/cgroup.procs"; shift; exec taskset -c "${CPUS:-0-2}" "$@"' _ "$cg" "$@"
rc=$?
echo "rc $rc cgroup_peak_bytes $(peak) oom_kills $(ooms)"
rmdir "$cg"
exit $rc
