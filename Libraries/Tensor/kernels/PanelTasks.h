#pragma once
// The schedule of the many-row products that run the rows of an input against panels of 32 of a
// matrix's rows (the bfloat16 and the byte panel products).
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/SmallVector.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tensor::kernels {

/// Runs task(t, n0, n, m0, m1, pack) for the input rows [m0, m1) of the panels of `count`
/// products against one input of M rows: product t has rowsOf(t) rows, in panels of `cols`, and
/// a panel is rows [n0, n0 + n) of its product (n ≤ cols). The work is a list of tasks: whole
/// panels while every thread has one, then the panels left over (fewer than the threads) split
/// into parts of rows (whole tiles of `tileRows`, two tiles at least), so that the last round keeps
/// every thread busy: 64 panels on 15 threads would otherwise end with 4 threads working and 11
/// waiting. Each thread takes a contiguous share of the list and runs it from the front; one whose
/// share is done takes tasks from the back of the others' (parallelShares). So each thread reads
/// its panels' weights as one stream: taken one at a time from one counter, as they were, each
/// thread read a panel and then one some panels on, short streams the hardware's prefetchers did
/// not follow (a 16-token prompt of a 0.6B 4-bit model on four threads spent 18.3 thread-ms
/// unpacking its panels, against 11.7 in shares and 9.3 on one thread). `pack` is false when the
/// thread's previous task of this call was of the same panel, which its buffer then still holds: a
/// task of a split panel packs it itself otherwise, which costs less than the idle threads did.
/// With `before()` run by every thread before each task it takes, and `finished(t, n0, n)` called
/// once a panel's every row is in, on the thread that computed its last part. (Asking for the
/// next panel's weights from memory before each task, which paid when tasks came from one counter,
/// now cost 1-5 %: the prefetchers follow a thread's stream.)
template <class RowsOf, class Before, class Task, class Finished>
void forPanelTasks(int count, const RowsOf& rowsOf, int cols, int64_t M, int64_t tileRows, const Before& before,
                   const Task& task, const Finished& finished) {
  SmallVector<int64_t, 8> firstPanel(size_t(std::max(count, 0)) + 1, 0);
  for (int t = 0; t < count; ++t) firstPanel[size_t(t) + 1] = firstPanel[size_t(t)] + (rowsOf(t) + cols - 1) / cols;
  const int64_t panels = firstPanel.back(), threads = threadCount();
  if (panels <= 0 || M <= 0) return;
  const int64_t tail = panels >= threads ? panels % threads : panels, whole = panels - tail;
  const int64_t parts = tail == 0 ? 1 : std::clamp<int64_t>(threads / tail, 1, std::max<int64_t>(1, M / (2 * tileRows)));
  const int64_t partRows = ((M + parts - 1) / parts + tileRows - 1) / tileRows * tileRows;
  const int64_t tasks = whole + tail * parts, filled = (M + partRows - 1) / partRows;  // parts holding rows
  // Parts of each split panel still to come.
  std::unique_ptr<std::atomic<int64_t>[]> left(new std::atomic<int64_t>[size_t(std::max<int64_t>(tail, 1))]);
  for (int64_t i = 0; i < tail; ++i) left[size_t(i)].store(filled, std::memory_order_relaxed);
  // The thread's last task of this call, whose panel its buffer holds (a serial a call, as a
  // thread takes tasks in calls of the pool's body of its own).
  static std::atomic<uint64_t> calls{0};
  const uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  thread_local uint64_t packedCall = 0;
  thread_local int64_t packed = -1;
  parallelShares(tasks, 1, [&](int64_t b, int64_t e) {
    before();
    if (packedCall != call) packedCall = call, packed = -1;
    for (int64_t t = b; t < e; ++t) {
      const int64_t pi = t < whole ? t : whole + (t - whole) / parts;
      const int64_t m0 = t < whole ? 0 : (t - whole) % parts * partRows, m1 = t < whole ? M : std::min(M, m0 + partRows);
      if (m0 >= m1) continue;
      const int product = int(std::upper_bound(firstPanel.begin(), firstPanel.end(), pi) - firstPanel.begin()) - 1;
      const int64_t n0 = (pi - firstPanel[size_t(product)]) * cols;
      const int n = int(std::min<int64_t>(cols, rowsOf(product) - n0));
      task(product, n0, n, m0, m1, packed != pi);
      packed = pi;
      if (t < whole || left[size_t(pi - whole)].fetch_sub(1, std::memory_order_acq_rel) == 1) finished(product, n0, n);
    }
  });
}

template <class RowsOf, class Task>
void forPanelTasks(int count, const RowsOf& rowsOf, int cols, int64_t M, int64_t tileRows, const Task& task) {
  forPanelTasks(count, rowsOf, cols, M, tileRows, [] {}, task, [](int, int64_t, int) {});
}

} // namespace tensor::kernels
