#pragma once
// The Gemma 4 processor settings of "processor_config.json" that the image sizing rule needs:
// normalisation flag, soft-token budget, patch size and pooling kernel, each read at the top
// level or, failing that, from the nested "image_processor" object, else defaulted. Also the
// aspect-preserving sizing rule and the soft-token count of a size.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace pellucor {

struct Gemma4ProcessorConfiguration {
  std::string processorClass;
  bool doNormalize = false;
  int64_t maxSoftTokens = 280;
  int64_t patchSize = 16;
  int64_t poolingKernelSize = 3;

  struct TargetSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const TargetSize&) const = default;
  };

  /// "processor_class" is required; mistyped keys are DecodingErrors naming the key.
  static Gemma4ProcessorConfiguration decode(const nlohmann::json& json);
  /// Reads and decodes the file; throws std::runtime_error when it cannot be read, Json5Error or
  /// DecodingError when it does not decode.
  static Gemma4ProcessorConfiguration read(const std::string& path);

  /// The size, in whole multiples of patchSize × poolingKernelSize, that keeps the aspect of a
  /// width × height image within maxSoftTokens soft tokens. The arguments must be at least 1 and
  /// their products fit 64 bits (the callers' configuration check ensures it).
  static TargetSize aspectPreservingTargetSize(double width, double height, int64_t maxSoftTokens, int64_t patchSize,
                                               int64_t poolingKernelSize);
  /// (height / patchSize) × (width / patchSize) / poolingKernelSize², integer divisions.
  int64_t softTokenCount(int64_t height, int64_t width) const;
};

} // namespace pellucor
