#pragma once
// The device buffers of one prefill chunk's intermediates, sized by a scratch layout. Only the
// router's outputs are shared with the host, which reads them to plan the expert fetches.
#include "Compute/Buffer.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchLayout.h"

namespace skerrow {

struct PrefillChunkScratchBuffers {
  PrefillChunkScratchLayout layout;
  BufferPtr hidden, normed, q, kStage, vStage, attentionOutput, denseX, routedX, routerX, h1, h2, routePartials,
      routeIDs, routeWeights, sharedGateScratch, sharedUpScratch, sharedActScratch, routedGateUpActScratch,
      routedDownScratch, attnQ, attnGate, gdnConvOut, gdnZ, gdnA, gdnB, gdnY, sharedScalarGate;

  /// Throws ModelError::residentBufferWrapFailed when a buffer cannot be allocated.
  static PrefillChunkScratchBuffers allocate(const DevicePtr& device, const PrefillChunkScratchLayout& layout);
};

} // namespace skerrow
