#pragma once
// The forward runner of a loaded model, chosen by its family: Flint models get the Flint runner
// (with a sliding-window rewind margin of 4096 positions), LFM2-MoE models the LFM2-MoE runner,
// Gemma 4 and Qwen 3.6 models the runner of those shapes.
#include <cstdint>
#include <limits>
#include <memory>

#include "Compute/MetalContext.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Inference/Model.h"

namespace skerrow {

struct StreamedForwardRunner {
  std::shared_ptr<LogitProducer> runner;
  ContinuableLogitProducer* continuable = nullptr;
  ChunkedPrefillRunner* chunked = nullptr;
  ContextWindowReporting* window = nullptr;
  /// How far behind its furthest position the runner can continue (Flint's ring bounds it).
  int64_t maxRewindDistance = std::numeric_limits<int64_t>::max();
};

inline constexpr int64_t kFlintSlidingRewindMargin = 4096;

/// Throws what the chosen runner's construction throws.
StreamedForwardRunner makeForwardRunner(const Model& model, MetalContext& context, int64_t maxContext,
                                        const RuntimeConfiguration& runtimeConfiguration);

} // namespace skerrow
