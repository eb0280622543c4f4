/*
 * Runs queued jobs on a fixed set of threads and lets a caller split a loop among them.
 * parallelFor queues copies of one claiming loop, runs that loop itself, then waits until the
 * finished iterations add up to the count.
 */
#include "Skerrow/Infrastructure/Concurrency/IOWorkerPool.h"

#include <atomic>

namespace skerrow {

IOWorkerPool::IOWorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

IOWorkerPool::~IOWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

IOWorkerPool& IOWorkerPool::shared() {
  static IOWorkerPool pool(8);
  return pool;
}

void IOWorkerPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Reached with an empty queue only when stopping, so jobs queued before destruction still run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void IOWorkerPool::parallelFor(size_t count, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  // Iterations are claimed from a shared counter, so the caller and the workers share the work
  // and the caller never waits for a worker that has not started yet.
  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  // A copy may start after parallelFor has returned, when `fn` is gone. It then draws a number not
  // below count and never touches `fn`, while the shared pointer keeps the counter alive.
  auto work = [shared, count, &fn] {
    size_t finished = 0;
    for (size_t i; (i = shared->next.fetch_add(1)) < count;) {
      fn(i);
      ++finished;
    }
    if (finished) {
      std::lock_guard lock(shared->doneMutex);
      shared->done += finished;
      if (shared->done == count) shared->doneCondition.notify_all();
    }
  };
  // The caller takes a share too, so 3 iterations on 8 threads queue only 2 helpers.
  const size_t helpers = std::min(count - 1, threads_.size());
  {
    std::lock_guard lock(mutex_);
    for (size_t h = 0; h < helpers; ++h) jobs_.push_back(work);
  }
  wake_.notify_all();
  work();
  std::unique_lock lock(shared->doneMutex);
  shared->doneCondition.wait(lock, [&] { return shared->done == count; });
}

}  // namespace skerrow
