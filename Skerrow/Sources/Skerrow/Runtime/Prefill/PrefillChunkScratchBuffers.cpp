/*
 * Allocates the intermediate buffers of a prefill chunk, mostly by multiplying per-token sizes by
 * the chunk's token count. Element counts go through halves, which converts them to bytes in
 * private storage, while the router outputs go straight to make as shared memory. A size that is
 * negative in product or overflows stops the process, whereas a failed allocation throws.
 */
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchBuffers.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"

namespace skerrow {

namespace {
// A zero factor makes the result 0, which the allocators below round up. Overflow is tested at
// each multiplication, so a wrapped value is never carried into the next one.
int64_t product(std::initializer_list<int64_t> factors) {
  int64_t r = 1;
  for (int64_t f : factors) {
    require(f >= 0, "negative prefill scratch size");
    if (__builtin_mul_overflow(r, f, &r)) contractViolation("prefill scratch size overflows");
  }
  return r;
}

// Zero bytes become one, so a size of 0 still yields a real buffer and a null result can only mean
// failure.
BufferPtr make(const DevicePtr& device, int64_t bytes, StorageMode mode, const char* name) {
  BufferPtr b = device->makeBuffer(static_cast<size_t>(std::max<int64_t>(bytes, 1)), mode);
  if (!b) throw ModelError::residentBufferWrapFailed();
  b->setLabel(std::string("prefill.") + name);
  return b;
}

/// `elements` half values (at least one).
BufferPtr halves(const DevicePtr& device, int64_t elements, const char* name) {
  // Staying below 2^62 elements keeps the doubling to bytes within int64_t.
  require(elements < (int64_t(1) << 62), "prefill scratch size overflows");
  return make(device, std::max<int64_t>(elements, 1) * 2, StorageMode::privateStorage, name);
}
} // namespace

PrefillChunkScratchBuffers PrefillChunkScratchBuffers::allocate(const DevicePtr& device,
                                                                const PrefillChunkScratchLayout& l) {
  require(device != nullptr, "prefill scratch needs a device");
  const int64_t T = l.chunkTokens, H = l.hiddenSize;
  PrefillChunkScratchBuffers b;
  b.layout = l;
  b.hidden = halves(device, product({T, H}), "hidden");
  b.normed = halves(device, product({T, H}), "normed");
  b.q = halves(device, product({T, l.qProjElementsPerToken}), "q");
  b.kStage = halves(device, product({T, l.maxKVElementsPerToken}), "kStage");
  b.vStage = halves(device, product({T, l.maxKVElementsPerToken}), "vStage");
  b.attentionOutput = halves(device, product({T, l.maxQElementsPerToken}), "attnOut");
  b.denseX = halves(device, product({T, H}), "denseX");
  b.routedX = halves(device, product({T, H}), "routedX");
  b.routerX = halves(device, product({T, H}), "routerX");
  b.h1 = halves(device, product({T, H}), "h1");
  b.h2 = halves(device, product({T, H}), "h2");
  // One hidden-size row per token and chosen expert: T = 4, H = 8 and topK = 2 give 64 halves, or
  // 128 bytes.
  b.routePartials = halves(device, product({T, H, l.topK}), "routePartials");
  // This size and the next are already in bytes, 4 per ID and 2 per weight, so they must not pass
  // through halves, which would double them and make them private.
  b.routeIDs = make(device, product({T, l.topK, 4}), StorageMode::shared, "routeIDs");
  b.routeWeights = make(device, product({T, l.topK, 2}), StorageMode::shared, "routeWeights");
  // The three shared-expert buffers have no T factor: each holds one row of the intermediate
  // width.
  b.sharedGateScratch = halves(device, l.sharedIntermediate, "sharedGateScratch");
  b.sharedUpScratch = halves(device, l.sharedIntermediate, "sharedUpScratch");
  b.sharedActScratch = halves(device, l.sharedIntermediate, "sharedActScratch");
  // Sized by the microbatch rows instead of T, with three intermediate-width parts per row in one
  // buffer.
  b.routedGateUpActScratch =
      halves(device, product({l.routedIntermediate, 3, l.routedPairMicrobatchRows}), "routedGateUpActScratch");
  b.routedDownScratch = halves(device, product({H, l.routedPairMicrobatchRows}), "routedDownScratch");
  // Without an output gate the per-token size is 0 and both gate buffers shrink to a single half;
  // the gdn buffers do the same without linear layers.
  b.attnQ = halves(device, product({T, l.attnGateElementsPerToken}), "attnQ");
  b.attnGate = halves(device, product({T, l.attnGateElementsPerToken}), "attnGate");
  b.gdnConvOut = halves(device, product({T, l.gdnQKVDim}), "gdnConvOut");
  b.gdnZ = halves(device, product({T, l.gdnValueDim}), "gdnZ");
  b.gdnA = halves(device, product({T, l.gdnVHeads}), "gdnA");
  b.gdnB = halves(device, product({T, l.gdnVHeads}), "gdnB");
  b.gdnY = halves(device, product({T, l.gdnValueDim}), "gdnY");
  b.sharedScalarGate = halves(device, product({T, l.sharedScalarGateElements}), "sharedScalarGate");
  return b;
}

} // namespace skerrow
