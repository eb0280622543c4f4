#include "Skerrow/Infrastructure/Streaming/ExpertSlotForm.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/Streaming/StreamerError.h"

namespace skerrow {

namespace {
uint64_t wholePages(uint64_t bytes) {
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
  return (std::max<uint64_t>(bytes, 1) + page - 1) / page * page;
}
}  // namespace

ExpertStagingPool::ExpertStagingPool(uint64_t bytes, size_t count) : bytes_(wholePages(bytes)), count_(count) {
  require(count >= 1, "a staging pool needs a buffer");
}

ExpertStagingPool::~ExpertStagingPool() {
  for (void* p : all_) std::free(p);
}

size_t ExpertStagingPool::made() const {
  std::lock_guard lock(lock_);
  return all_.size();
}

ExpertStagingPool::Lease ExpertStagingPool::acquire() {
  std::unique_lock lock(lock_);
  returned_.wait(lock, [&] { return !free_.empty() || all_.size() < count_; });
  if (!free_.empty()) {
    void* p = free_.back();
    free_.pop_back();
    return Lease(*this, p);
  }
  void* memory = nullptr;
  const int rc = ::posix_memalign(&memory, size_t(0x200000), bytes_);
  if (rc != 0 || !memory) throw StreamerError::allocFailed(rc);
  all_.push_back(memory);
  return Lease(*this, memory);
}

void ExpertStagingPool::giveBack(void* data) {
  {
    std::lock_guard lock(lock_);
    free_.push_back(data);
  }
  returned_.notify_one();
}

}  // namespace skerrow
