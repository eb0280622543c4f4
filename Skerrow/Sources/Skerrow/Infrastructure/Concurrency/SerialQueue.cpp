#include "Skerrow/Infrastructure/Concurrency/SerialQueue.h"

namespace skerrow {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void SerialQueue::sync(const std::function<void()>& block) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  if (serving_ != ticket) {
    ++syncWaiters_;
    changed_.wait(lock, [&] { return serving_ == ticket; });
    --syncWaiters_;
  }
  lock.unlock();
  std::exception_ptr error;
  try {
    block();
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  ++serving_;
  // Wake only a thread whose turn this may be: another caller waiting in sync, or the worker with
  // the next block queued (a lone caller's block would otherwise wake the idle worker each time).
  const bool wake = syncWaiters_ > 0 || (!tasks_.empty() && tasks_.front().ticket == serving_);
  lock.unlock();
  if (wake) changed_.notify_all();
  if (error) std::rethrow_exception(error);
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back({nextTicket_++, std::move(block)});
  }
  changed_.notify_all();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return (!tasks_.empty() && tasks_.front().ticket == serving_) || (stopping_ && tasks_.empty()); });
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task.block();
    } catch (...) {
    }
    task.block = nullptr;
    lock.lock();
    ++serving_;
    changed_.notify_all();
  }
}

}  // namespace skerrow
