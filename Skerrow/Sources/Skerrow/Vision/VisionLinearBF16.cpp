/*
 * Builds the pipelines the path mode can need, then encodes each product with the register kernel
 * or the tensor-operation kernel. The mode and the two widths are fixed at construction, and the
 * same shape test answers both the supports queries and the choice in encode. A caller asks those
 * queries first, since a fused epilogue exists only on the register path.
 */
#include "Skerrow/Vision/VisionLinearBF16.h"

#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/MetalError.h"

namespace skerrow {

namespace {

// Turns an absent function into an error carrying its name, so construction fails rather than a
// later encode.
PipelinePtr pipelineOf(const Library& library, const std::string& name) {
  auto function = library.function(name);
  if (!function) throw MetalError::missingFunction(name);
  return MetalContext::makePipeline(*function, {}, std::nullopt);
}

// Rounds up for positive b and non-negative a: 100 rows in tiles of 64 give 163 / 64 = 2.
uint32_t ceilDiv(int64_t a, int64_t b) { return uint32_t((a + b - 1) / b); }

} // namespace

// For m = 1000, n = 1152, k = 1152 this gives tiles_n = 9, tiles_m = 16 and 4 whole steps of 256
// in k, the remaining 128 not being counted.
VisionLinearBF16::GEMMParams::GEMMParams(int64_t m, int64_t n, int64_t k)
    : M(int32_t(m)), N(int32_t(n)), K(int32_t(k)), lda(int32_t(k)), ldb(int32_t(k)), ldd(int32_t(n)),
      tiles_n(int32_t(ceilDiv(n, 128))), tiles_m(int32_t(ceilDiv(m, 64))), batch_stride_d(m * n),
      gemm_k_iterations_aligned(int32_t(k / 256)) {}
// The fields take 32 + 24 + 12 = 68 bytes, and the 8-byte alignment of the strides pads them to
// 72.
static_assert(sizeof(VisionLinearBF16::GEMMParams) == 72);

Size3 VisionLinearBF16::GEMMParams::grid() const {
  // Continuing with 9 by 16 tiles, the grid is (36, 4, 1).
  return {uint32_t(tiles_n) * 4, ceilDiv(tiles_m, 4), 1};
}

VisionLinearBF16::VisionLinearBF16(MetalContext& context, const VisionEnvironment& env, const VisionConfig& config)
    : registerMode_(visionLinearPathModeOf(env)), hiddenSize_(config.hiddenSize),
      intermediateSize_(config.intermediateSize) {
  const Device& device = *context.device();
  if (registerMode_ != VisionLinearPathMode::disabled) {
    auto library = MetalContext::privateLibrary(device, "vision_register_gemm", std::nullopt, false, context.registry());
    registerPipeline_ = pipelineOf(*library, "skw_vision_register_gemm");
    registerGeGLUPipeline_ = pipelineOf(*library, "skw_vision_register_gemm_geglu");
  }
  // Unlike VisionKernelSwitches::from, which ignores this key, the constructor throws on it; a
  // resolved environment no longer contains it.
  if (auto file = env.find("SKERROW_VISION_MLX_GEMM_METALLIB"); file != env.end())
    visionRefuseKernelLibraryFile("SKERROW_VISION_MLX_GEMM_METALLIB", file->second);
  // In mode all every shape is admitted, so the tensor-operation pipeline is left unbuilt and
  // pipeline_ stays null.
  if (registerMode_ != VisionLinearPathMode::all) {
    auto library = MetalContext::privateLibrary(device, "tensorops", std::nullopt, true, context.registry());
    pipeline_ = pipelineOf(*library, "mpp_vision_linear_bf16");
  }
}

bool VisionLinearBF16::admits(int64_t n, int64_t k) const {
  return visionLinearPathAdmits(registerMode_, n, k, hiddenSize_, intermediateSize_);
}

// The pipeline test comes first because a null pipeline means encode cannot take this path
// whatever the shape.
bool VisionLinearBF16::supportsFusedGeGLU(int64_t n, int64_t k) const { return registerGeGLUPipeline_ && admits(n, k); }

bool VisionLinearBF16::supportsPaddedHeadStore(int64_t n, int64_t k) const { return registerPipeline_ && admits(n, k); }

VisionLinearBF16::Metadata VisionLinearBF16::encode(CommandBuffer& cb, const BufferPtr& input, int64_t inputOffset,
                                                    const BufferPtr& weights, int64_t weightsOffset,
                                                    const BufferPtr& output, int64_t outputOffset, int64_t m,
                                                    int64_t n, int64_t k, std::optional<PaddedHeadStore> store,
                                                    bool fusesGeGLU) const {
  const PipelinePtr& candidate = fusesGeGLU ? registerGeGLUPipeline_ : registerPipeline_;
  const bool useRegister = candidate && admits(n, k);
  computeRequire(!(store && fusesGeGLU), "vision linear: a padded head store and the GeGLU together");
  // The store record is bound only in the register branch, so the other kernel would never receive
  // the padded layout.
  computeRequire(!store || useRegister, "vision linear: a padded head store where the register kernel does not run");
  const PipelinePtr& chosen = useRegister ? candidate : pipeline_;
  const Metadata tile = useRegister ? registerTile : tensorOpsTile;
  // The tile is returned here and below even though nothing was encoded, so it tells the path
  // chosen, not that work was issued.
  if (!chosen) return tile;
  ComputeCommandEncoder* e = cb.makeComputeCommandEncoder();
  if (!e) return tile;
  e->setComputePipelineState(chosen);
  e->setBuffer(input, uint64_t(inputOffset), 0);
  e->setBuffer(weights, uint64_t(weightsOffset), 1);
  e->setBuffer(output, uint64_t(outputOffset), 2);
  e->setValue(uint32_t(m), 3);
  e->setValue(uint32_t(n), 4);
  e->setValue(uint32_t(k), 5);
  if (useRegister) {
    kern::vision::PaddedStoreRecord record;
    // Without a store the record is still bound, with its default values.
    if (store) record = {uint32_t(store->rowStride), uint32_t(store->headDim), uint32_t(store->paddedHeadDim)};
    e->setValue(record, 6);
    // One group covers 128 columns by 64 rows: n = 1152 and m = 100 give 9 by 2 groups, against 36
    // by 2 for the 32-column tiles below.
    e->dispatchThreadgroups({ceilDiv(n, 128), ceilDiv(m, 64), 1}, {256, 1, 1});
  } else {
    e->dispatchThreadgroups({ceilDiv(n, 32), ceilDiv(m, 64), 1}, {4 * chosen->threadExecutionWidth(), 1, 1});
  }
  e->endEncoding();
  return tile;
}

} // namespace skerrow
