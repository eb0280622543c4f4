/*
 * Sizes and allocates the working buffers of one encode, and zeroes the tail that padding adds to
 * two of them. The constructor does its size arithmetic through the checked helpers before the
 * first allocation, so an overflow throws with no buffer made. encodeClear only records a fill,
 * which takes effect when the caller's command buffer runs.
 */
#include "Skerrow/Vision/VisionScratch.h"

#include "Compute/BlitCommandEncoder.h"
#include "Compute/MetalError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"

namespace skerrow {

namespace {
int64_t checkedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) throw VisionRuntimeError::invalidInput("scratch size overflow");
  return r;
}
int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw VisionRuntimeError::invalidInput("scratch size overflow");
  return r;
}
} // namespace

VisionScratch::VisionScratch(const Device& device, int64_t rows, const VisionConfig& config, bool needsSeparateKV,
                             bool needsSeparateUp)
    : rows_(rows), hiddenSize_(config.hiddenSize) {
  if (rows < 0) throw VisionRuntimeError::invalidInput("scratch size overflow");
  // Rounds up to a multiple of 64: 100 rows give 163 / 64 * 64 = 128, and 128 stays 128. The sign
  // test above is needed because -1 would come out as 0 here.
  paddedRows_ = checkedAdd(rows, 63) / 64 * 64;
  const int64_t P = paddedRows_;
  const int64_t patchBytes = checkedMul(checkedMul(P, config.patchDimension), 2);
  const int64_t hiddenBytes = checkedMul(checkedMul(P, config.hiddenSize), 2);
  const int64_t gateBytes = checkedMul(checkedAdd(checkedMul(P, config.intermediateSize), 64), 2);
  // A failed allocation drops the buffers made so far with this object's members.
  auto make = [&](int64_t bytes) {
    BufferPtr b = device.makeBuffer(size_t(bytes), StorageMode::privateStorage);
    if (!b) throw MetalError::noDevice();
    return b;
  };
  normalizedPatches_ = make(patchBytes);
  hiddenA_ = make(hiddenBytes);
  hiddenB_ = make(hiddenBytes);
  q_ = make(hiddenBytes);
  if (needsSeparateKV) {
    k_ = make(hiddenBytes);
    v_ = make(hiddenBytes);
  }
  attention_ = make(hiddenBytes);
  gate_ = make(gateBytes);
  if (needsSeparateUp) up_ = make(gateBytes);
}

void VisionScratch::encodeClear(CommandBuffer& commandBuffer) const {
  auto blit = BlitCommandEncoder::make(commandBuffer);
  if (!blit) throw MetalError::noDevice();
  const uint64_t n = uint64_t(checkedMul(checkedMul(rows_, hiddenSize_), 2));
  // With 100 rows of 8 values, n is 1600 bytes and the 128 padded rows end at 2048, so 448 bytes
  // are zeroed. A row count that is already a multiple of 64 can leave nothing to fill, hence the
  // test.
  for (const BufferPtr* b : {&hiddenB_, &attention_})
    if (n < (*b)->length()) blit->fillBuffer(*b, n, (*b)->length() - n, 0);
  blit->endEncoding();
}

int64_t VisionScratch::allocatedBytes() const {
  int64_t total = 0;
  for (const BufferPtr* b : {&normalizedPatches_, &hiddenA_, &hiddenB_, &q_, &attention_, &gate_, &k_, &v_, &up_})
    if (*b) total += int64_t((*b)->length());
  return total;
}

} // namespace skerrow
