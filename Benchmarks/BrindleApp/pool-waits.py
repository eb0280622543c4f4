#!/usr/bin/env python3
# How long the engine's threads waited for a core while an answer was decoded, from a scheduler
# trace of the cores it ran on:
#
#   perf sched record -C 0-5 -o sched.data -- Benchmarks/BrindleApp/window-decode.sh build <model-dir> 0-5 1366x768 200 3
#   Benchmarks/BrindleApp/pool-waits.py sched.data
#
# For each generation thread ("pellucor.gen", one per answer) over its life: the time the engine's
# threads (it and the pool's workers, the threads that ran most of that time) were runnable but
# not running, summed and per second, and the CPU time every other thread took on those cores.
# The pool's threads meet at every operation, so a worker kept off its core holds up the others:
# the waiting is what the answer loses, the other threads' time what took the cores.
import collections
import re
import subprocess
import sys

out = subprocess.run(['perf', 'script', '-i', sys.argv[1], '-F', 'cpu,time,event,trace'],
                     capture_output=True, text=True, check=True).stdout
switch = re.compile(r'\[(\d+)\]\s+(\d+\.\d+):\s+sched:sched_switch: prev_comm=(.*?) prev_pid=(\d+) prev_prio=\d+ '
                    r'prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)')
waking = re.compile(r'\[(\d+)\]\s+(\d+\.\d+):\s+sched:sched_waking: comm=(.*?) pid=(\d+)')
names, events = {}, []
for line in out.splitlines():
    if m := switch.search(line):
        _, t, prev_name, prev, state, next_name, nxt = m.groups()
        names[int(prev)], names[int(nxt)] = prev_name, next_name
        events.append((float(t), 'switch', int(prev), state, int(nxt)))
    elif m := waking.search(line):
        _, t, name, pid = m.groups()
        names[int(pid)] = name
        events.append((float(t), 'waking', int(pid)))

lives = collections.defaultdict(lambda: [float('inf'), 0.0])
for e in events:
    if e[1] == 'switch':
        for pid in (e[2], e[4]):
            if names.get(pid, '').startswith('pellucor.gen'):
                lives[pid][0], lives[pid][1] = min(lives[pid][0], e[0]), max(lives[pid][1], e[0])

for gen, (begin, end) in sorted(lives.items(), key=lambda item: item[1][0]):
    span = end - begin
    if span <= 0:
        continue
    runnable, running = {}, {}
    waited, ran = collections.Counter(), collections.Counter()
    for e in events:
        t = e[0]
        if t < begin or t > end:
            continue
        if e[1] == 'waking':
            runnable.setdefault(e[2], t)
            continue
        _, _, prev, state, nxt = e
        if prev in running:
            ran[prev] += t - running.pop(prev)
        if state.startswith('R'):
            runnable[prev] = t
        if nxt in runnable:
            waited[nxt] += t - runnable.pop(nxt)
        if nxt:
            running[nxt] = t
    engine = {pid for pid, v in ran.items() if pid == gen or v > 0.3 * span}
    wait = sum(v for pid, v in waited.items() if pid in engine)
    others = collections.Counter()
    for pid, v in ran.items():
        if pid not in engine and pid:
            others[names.get(pid, '?')] += v
    print('answer over %.2f s, %d engine threads: waited for a core %.1f ms (%.1f ms a second); other threads ran %.1f ms: %s' % (
        span, len(engine), 1e3 * wait, 1e3 * wait / span, 1e3 * sum(others.values()),
        ', '.join('%s %.1f ms' % (k, 1e3 * v) for k, v in others.most_common(4))))
