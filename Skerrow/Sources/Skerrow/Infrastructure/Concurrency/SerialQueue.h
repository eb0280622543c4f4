#pragma once
// A serial queue: blocks run one at a time, in the order they were submitted. Synchronous
// blocks run on the caller's thread when their turn comes; asynchronous ones on the queue's own
// worker. A block must not submit a synchronous block to its own queue.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace skerrow {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  /// Runs the blocks still queued, then stops the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  /// Runs `block` after every block submitted before it; its exception reaches the caller.
  void sync(const std::function<void()>& block);
  /// Queues `block`; an exception it throws is dropped.
  void async(std::function<void()> block);

 private:
  struct Task {
    uint64_t ticket;
    std::function<void()> block;
  };
  void run();
  std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 0, serving_ = 0;
  int64_t syncWaiters_ = 0;  // callers of sync waiting for their turn
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace skerrow
