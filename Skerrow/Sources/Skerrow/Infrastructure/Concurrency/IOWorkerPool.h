#pragma once
// A small persistent pool of threads for blocking reads (the misses of an expert plan), kept
// apart from the compute pool so that a thread waiting on the SSD never holds up arithmetic.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace skerrow {

class IOWorkerPool {
 public:
  explicit IOWorkerPool(size_t threads);
  ~IOWorkerPool();
  IOWorkerPool(const IOWorkerPool&) = delete;
  IOWorkerPool& operator=(const IOWorkerPool&) = delete;

  /// Runs fn(0..count-1), the calling thread taking part, and returns when all have ended.
  /// `fn` must not throw and must not call back into the pool.
  void parallelFor(size_t count, const std::function<void(size_t)>& fn);
  /// The process's pool (8 threads, made on first use).
  static IOWorkerPool& shared();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace skerrow
