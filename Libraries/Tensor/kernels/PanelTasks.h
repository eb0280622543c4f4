#pragma once
// The schedule of the many-row products that run the rows of an input against panels of 32 of a
// matrix's rows (the bfloat16 and the byte panel products).
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tensor::kernels {

/// Runs task(panel, m0, m1, packed) for the rows [m0, m1) of each of `panels` panels, M input rows
/// in all, on the pool. The work is a list of tasks claimed one at a time as threads come free:
/// whole panels while every thread has one, then the panels left over (fewer than the threads)
/// split into parts of rows (whole tiles of `tileRows`, two tiles at least), so that the last
/// round keeps every thread busy: 64 panels on 15 threads would otherwise end with 4 threads
/// working and 11 waiting. `packed` is the thread's own: the panel the task it ran before left in
/// its buffer (-1 at first), for the task to set when it packs one; a task of a split panel packs
/// it itself unless it is already there, which costs less than the idle threads did.
template <class Task>
void forPanelTasks(int64_t panels, int64_t M, int64_t tileRows, const Task& task) {
  const int64_t threads = threadCount();
  if (panels <= 0 || M <= 0) return;
  const int64_t tail = panels >= threads ? panels % threads : panels, whole = panels - tail;
  const int64_t parts = tail == 0 ? 1 : std::clamp<int64_t>(threads / tail, 1, std::max<int64_t>(1, M / (2 * tileRows)));
  const int64_t partRows = ((M + parts - 1) / parts + tileRows - 1) / tileRows * tileRows;
  const int64_t tasks = whole + tail * parts;
  std::atomic<int64_t> next{0};
  parallelFor(std::min(tasks, threads), 1, [&](int64_t, int64_t) {
    int64_t packed = -1;
    for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      const int64_t pi = t < whole ? t : whole + (t - whole) / parts;
      const int64_t m0 = t < whole ? 0 : (t - whole) % parts * partRows, m1 = t < whole ? M : std::min(M, m0 + partRows);
      if (m0 < m1) task(pi, m0, m1, packed);
    }
  });
}

} // namespace tensor::kernels
