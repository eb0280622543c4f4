#pragma once
// The tiled int4 block matrix multiply of the "tensorops" module. Building never fails: when the
// module or kernel is missing the wrapper records why and every encode answers `fallback`.
#include "Compute/MetalContext.h"

#include <optional>
#include <string>

namespace skerrow {

class MPPPrefillInt4QMM {
public:
  enum class Variant { control, apple10V1, apple10BF16 };
  enum class Path { affineThreadgroupF16, unavailable, fallback };
  struct PathMetadata {
    Path path;
  };

  static const char* rawValue(Variant v);
  static const char* rawValue(Path p);
  static std::optional<Variant> variantFromRawValue(const std::string& s);
  static std::optional<Path> pathFromRawValue(const std::string& s);

  MPPPrefillInt4QMM(MetalContext& context, Variant variant = Variant::control);

  PipelinePtr pipeline;                           // null when unavailable
  std::optional<std::string> unavailableReason;  // set when pipeline is null

  /// y (m × n) = x (m × k) · Wᵀ when the tiled path applies; else encodes nothing.
  PathMetadata encode(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset,
                      const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset,
                      const BufferPtr& x, int64_t xOffset, const BufferPtr& y, int64_t yOffset, int64_t m, int64_t n,
                      int64_t k) const;
};

} // namespace skerrow
