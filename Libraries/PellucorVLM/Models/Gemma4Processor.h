#pragma once
// The Gemma 4 processor settings of "processor_config.json" that image sizing needs: the
// normalisation flag, the soft-token budget, the patch size and the pooling kernel, each read at
// the top level or, failing that, from the nested "image_processor" object, else defaulted; and
// the aspect-preserving sizing rule with the soft-token count of a size.
#include "PellucorVLM/MediaImage.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pellucor {

struct Gemma4ProcessorConfiguration {
  std::string processorClass;
  bool doNormalize = false;
  int64_t maxSoftTokens = 280, patchSize = 16, poolingKernelSize = 3;

  /// The top-level key wins over the "image_processor" object's, then the defaults apply.
  /// "processor_class" is required; mistyped keys are DecodingErrors naming the key.
  static Gemma4ProcessorConfiguration decode(const nlohmann::json& json);

  /// The size (width, height) of an image of `size` kept in aspect and made of whole cells of
  /// patchSize·poolingKernelSize pixels, at most `maxSoftTokens` of them.
  static MediaSize aspectPreservingTargetSize(MediaSize size, int64_t maxSoftTokens, int64_t patchSize,
                                              int64_t poolingKernelSize);
  MediaSize aspectPreservingTargetSize(MediaSize size, std::optional<int64_t> budget = std::nullopt) const {
    return aspectPreservingTargetSize(size, budget.value_or(maxSoftTokens), patchSize, poolingKernelSize);
  }
  /// (height / patch) · (width / patch) / pooling², integer divisions.
  int64_t softTokenCount(int64_t height, int64_t width) const;
};

} // namespace pellucor
