#pragma once
// How an expert is held in its slot when not as its file stores it, and the buffers its stored
// bytes are read into first. The thread that reads an expert converts it into its slot (on the
// I/O workers, off the compute threads); with direct reads the disk's transfer needs a buffer of
// its own, so each read takes one from a small pool shared by the model's layers.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace skerrow {

/// 2 MiB-aligned memory of `bytes` for a slot or a staging buffer, in huge pages over the whole
/// 2 MiB pages it spans; freed with std::free. Throws StreamerError::allocFailed.
void* allocateExpertMemory(uint64_t bytes);

/// Aligned buffers of one size, at most `count` lent at once (a thread that finds none waits for
/// one), each made on first need and kept until the pool goes.
class ExpertStagingPool {
 public:
  /// One for each thread that reads experts at once: the I/O pool's eight and a caller.
  static constexpr size_t defaultCount = 9;
  /// `bytes` is rounded up to whole pages; the buffers are memory of the slots' kind (allocateExpertMemory).
  ExpertStagingPool(uint64_t bytes, size_t count = defaultCount);
  ~ExpertStagingPool();
  ExpertStagingPool(const ExpertStagingPool&) = delete;
  ExpertStagingPool& operator=(const ExpertStagingPool&) = delete;

  uint64_t bufferBytes() const { return bytes_; }
  size_t count() const { return count_; }
  /// The memory the pool takes once every buffer is made.
  uint64_t footprint() const { return bytes_ * count_; }
  /// Buffers made so far.
  size_t made() const;

  /// A buffer on loan, returned when the lease goes.
  class Lease {
   public:
    Lease(ExpertStagingPool& pool, void* data) : pool_(&pool), data_(data) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), data_(o.data_) { o.data_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (data_) pool_->giveBack(data_);
    }
    void* data() const { return data_; }

   private:
    ExpertStagingPool* pool_;
    void* data_;
  };
  /// Throws StreamerError::allocFailed when a new buffer cannot be made.
  Lease acquire();

 private:
  void giveBack(void* data);
  uint64_t bytes_;
  size_t count_;
  mutable std::mutex lock_;
  std::condition_variable returned_;
  std::vector<void*> all_, free_;
};

/// An expert's slot form: `slotBytes` bytes that `convert` writes from the expert's stored bytes
/// (the layout's stride of them), which are read into a buffer of `staging` first.
struct ExpertSlotForm {
  uint64_t slotBytes = 0;
  std::function<void(const uint8_t* stored, uint8_t* slot)> convert;
  std::shared_ptr<ExpertStagingPool> staging;
};

}  // namespace skerrow
