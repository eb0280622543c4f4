#include "Skerrow/Infrastructure/Streaming/ExpertSlotForm.h"

#include <sys/mman.h>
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

// The range advised is exactly the memory's, so what lies past its last whole 2 MiB page stays in
// 4 KiB pages and the memory takes no more than its size. A direct read into it then maps a few
// pages instead of 1,296 and goes to the disk in fewer, larger requests: with a slot for every
// expert, the direct reads of the first fill's 2 GB into staging buffers of 4 KiB pages took the
// I/O threads 2.7-5.0 s against 2.3-2.6 s in huge pages, and a 16- to 128-token prompt's first
// token 0.65-0.75 s against 0.56-0.60 (8-layer pack, 3 threads, memory made just before). The
// products over a slot miss the TLB less too: at the pack's size decode on fifteen cores went
// from 133-150 to 145-166 tokens/s, at 60 % on three from 30.5-30.9 to 34.8-35.8
// (Benchmarks/README.md).
void* allocateExpertMemory(uint64_t bytes) {
  void* memory = nullptr;
  const int rc = ::posix_memalign(&memory, size_t(0x200000), std::max<uint64_t>(bytes, 1));
  if (rc != 0) throw StreamerError::allocFailed(rc);
  if (!memory) throw StreamerError::allocFailed(0);
  ::madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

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
  void* memory = allocateExpertMemory(bytes_);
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
