#pragma once
// The host side of the vision encoder's dense products Y = X · Wᵀ (bfloat16 X of m × k rows,
// the weights file's n × k bfloat16 matrix, bfloat16 Y of m × n, float accumulation): the patch
// embedding, the attention projections and the feed-forward projections. Per product it takes
// the packed register kernels where the path mode admits the shape (with two fused epilogues:
// the padded head store and the GeGLU), else the tensor-operation kernel.
#include "Compute/MetalContext.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/VisionKernelSwitches.h"

#include <cstdint>
#include <optional>

namespace skerrow {

class VisionLinearBF16 {
public:
  /// Where the result goes instead of plain rows: column c = h · headDim + d of row r at element
  /// (h · rowStride + r) · paddedHeadDim + d (the attention's padded head layout); the pad lanes
  /// are left as they are.
  struct PaddedHeadStore {
    int64_t rowStride = 0;
    int64_t headDim = 72;
    int64_t paddedHeadDim = 80;
  };
  /// The tile of the path a product took; the last two fields are always 0 here.
  struct Metadata {
    int64_t tileM = 0, tileN = 0, tileK = 0;
    int64_t modelDerivedCPUHeapScratchBytes = 0, expandedWeightBufferBytes = 0;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };
  static constexpr Metadata registerTile{64, 128, 16, 0, 0};
  static constexpr Metadata mlxTile{64, 128, 256, 0, 0};
  static constexpr Metadata tensorOpsTile{64, 32, 64, 0, 0};

  /// The parameter record of the fused 64 × 128 × 256 GEMM of a prebuilt kernel library (72
  /// bytes with tail padding). Kept for the record's layout and grid: no such library can be
  /// loaded here.
  struct GEMMParams {
    int32_t M = 0, N = 0, K = 0, lda = 0, ldb = 0, ldd = 0, tiles_n = 0, tiles_m = 0;
    int64_t batch_stride_a = 0, batch_stride_b = 0, batch_stride_d = 0;
    int32_t swizzle_log = 2, gemm_k_iterations_aligned = 0, batch_ndim = 1;
    GEMMParams(int64_t m, int64_t n, int64_t k);
    /// Threadgroups of the dispatch: (tiles_n × 4, ⌈tiles_m / 4⌉, 1).
    Size3 grid() const;
    /// Pipeline key of a product: 2 × (n mod 128 = 0) + (k mod 256 = 0).
    static int key(int64_t n, int64_t k) { return 2 * int(n % 128 == 0) + int(k % 256 == 0); }
  };

  /// Builds the pipelines; throws the context's errors (a missing register or tensor-operation
  /// function: MetalError::missingFunction with its name), and MetalError::libraryCompileFailed
  /// when "SKERROW_VISION_MLX_GEMM_METALLIB" names a kernel library file. `config` gives the
  /// hidden and intermediate widths of the path mode's shape rule.
  VisionLinearBF16(MetalContext& context, const VisionEnvironment& environment, const VisionConfig& config = VisionConfig());

  /// The register GeGLU kernel exists and the path mode admits (n, k).
  bool supportsFusedGeGLU(int64_t n, int64_t k) const;
  /// The register kernel exists and the path mode admits (n, k).
  bool supportsPaddedHeadStore(int64_t n, int64_t k) const;

  /// Encodes Y = X · Wᵀ on its own compute encoder (nothing when none can be made) and returns the
  /// tile of the path taken. Contracts of the caller: m, n, k ≥ 1 and within 32 bits; the
  /// padded store and the GeGLU never together, each only where its supports… answer is true.
  Metadata encode(CommandBuffer& commandBuffer, const BufferPtr& input, int64_t inputOffset, const BufferPtr& weights,
                  int64_t weightsOffset, const BufferPtr& output, int64_t outputOffset, int64_t m, int64_t n, int64_t k,
                  std::optional<PaddedHeadStore> paddedHeadStore = std::nullopt, bool fusesGeGLU = false) const;

  const PipelinePtr& pipeline() const { return pipeline_; }
  const PipelinePtr& registerPipeline() const { return registerPipeline_; }
  const PipelinePtr& registerGeGLUPipeline() const { return registerGeGLUPipeline_; }
  VisionLinearPathMode registerMode() const { return registerMode_; }

private:
  bool admits(int64_t n, int64_t k) const;
  PipelinePtr pipeline_, registerPipeline_, registerGeGLUPipeline_;
  VisionLinearPathMode registerMode_ = VisionLinearPathMode::disabled;
  int64_t hiddenSize_ = 1152, intermediateSize_ = 4304;
};

} // namespace skerrow
