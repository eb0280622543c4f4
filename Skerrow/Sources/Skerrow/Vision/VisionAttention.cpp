/*
 * Turns the chosen attention variant into encodable GPU passes. The constructor fixes the variant,
 * its pipelines and any padded scratch once. After that `passes` builds an ordered list of
 * closures from this state for one set of buffers, and `encode` and `encodePhased` walk that same
 * list, so both run the same work. The list holds a single core pass, or pad, core and unpad
 * around the padded scratch.
 */
#include "Skerrow/Vision/VisionAttention.h"

#include "Compute/BlitCommandEncoder.h"
#include "Compute/Kernels/Vision/VisionHeadLayout.h"
#include "Compute/MetalError.h"

namespace skerrow {

namespace {

const PrivateModule kVision{"vision"};

uint32_t u32(int64_t v) { return uint32_t(v); }

// Rounds up for a ≥ 0 and b > 0: 2520 rows in tiles of 16 give (2520 + 15) / 16 = 158, the last
// tile being partly filled.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

} // namespace

std::string VisionAttention::phaseName(Phase phase) {
  switch (phase) {
  case Phase::pad: return "pad";
  case Phase::core: return "core";
  case Phase::unpad: return "unpad";
  }
  return "core";
}

// Splits S into blocks of 32: S = 100 gives NQ = 4 blocks, of which NQ_aligned = 3 are full, and
// qL_rem = 4 rows in the last. When S is a multiple of 32 the two counts agree and the remainder
// is 0.
VisionAttention::MLXAttentionParameters::MLXAttentionParameters(int64_t S, int64_t heads)
    : H(int32_t(heads)), qL(int32_t(S)), kL(int32_t(S)), NQ(int32_t(ceilDiv(S, 32))), NK(int32_t(ceilDiv(S, 32))),
      NQ_aligned(int32_t(S / 32)), NK_aligned(int32_t(S / 32)), qL_rem(int32_t(S % 32)), kL_rem(int32_t(S % 32)) {
  // Steps for a whole batch, one head and one row, so heads lie one after another, each with S
  // rows of 80 values.
  const int64_t strides[3] = {heads * S * 80, S * 80, 80};
  for (int i = 0; i < 3; ++i) Q_strides[i] = K_strides[i] = V_strides[i] = O_strides[i] = strides[i];
}
// Fourteen 4-byte fields make 56 bytes, which already ends on an 8-byte boundary, and twelve
// 8-byte strides add 96. A field added or retyped trips this check.
static_assert(sizeof(VisionAttention::MLXAttentionParameters) == 152);

VisionAttention::VisionAttention(MetalContext& context, const VisionEnvironment& env, bool allowFusedPaddedLayout,
                                 const VisionConfig& config)
    : headWidth_(config.headDimension), paddedHeadWidth_(kern::vision::paddedHeadWidth(config.headDimension)) {
  if (auto library = env.find("SKERROW_VISION_MLX_METALLIB"); library != env.end()) {
    // The steel kernel with 32-query tiles comes only from a prebuilt library file.
    variant_ = Variant::mlxSteel80;
    queryTile_ = 32;
    visionRefuseKernelLibraryFile("SKERROW_VISION_MLX_METALLIB", library->second);
  }
  variant_ = visionAttentionVariantOf(env);
  switch (variant_) {
  case Variant::mlxPadded80:
    pipeline_ = context.pipeline("vision_attention_online_80", kVision);
    nativeQueryTile_ = queryTile_ = 8;
    return;
  case Variant::native72:
    pipeline_ = context.pipeline("vision_attention_online_72", kVision);
    nativeQueryTile_ = queryTile_ = 8;
    return;
  // Both choices run the 16-query native kernel. Writing `variant_` again makes `variant()` report
  // what really runs.
  case Variant::native72Q16:
  case Variant::mlxSteel80:
    variant_ = Variant::native72Q16;
    pipeline_ = context.pipeline("vision_attention_online_72_q16", kVision);
    nativeQueryTile_ = queryTile_ = 16;
    return;
  case Variant::mppTensorOps72: break;
  }

  queryTile_ = 16;
  auto tensorOps = MetalContext::privateLibrary(*context.device(), "tensorops", std::nullopt, true,
                                                context.registry());
  const std::string core = visionSwitchOn(env, "SKERROW_VISION_ATTENTION_PV80") ? "mpp_vision_attention_bf16_pv80"
                                                                                : "mpp_vision_attention_bf16";
  auto function = tensorOps->function(core);
  if (!function) throw MetalError::missingFunction(core);
  // The native kernel is built here too: with the fused layout, `passes` falls back to it when the
  // caller hands over unpadded rows (inputRowStride 0).
  pipeline_ = context.pipeline("vision_attention_online_72", kVision);
  nativeQueryTile_ = 8;
  mlxPipeline_ = MetalContext::makePipeline(*function, {}, std::nullopt);

  const int64_t heads = config.numHeads, widthBytes = paddedHeadWidth_ * 2;
  int64_t length = 0;
  if (allowFusedPaddedLayout && !visionSwitchOn(env, "SKERROW_VISION_PAD_ROUNDTRIP")) {
    usesFusedPaddedLayout_ = true;
    // Sized once for the largest image: with the default configuration, 2520 patches round up to
    // 2560 rows, so each buffer takes 16 × 2560 × 160 = 6,553,600 bytes.
    length = heads * paddedRowCount(config.maximumPatches) * widthBytes;
  } else {
    padPipeline_ = context.pipeline("vision_pad_heads_72_to_80", kVision);
    unpadPipeline_ = context.pipeline("vision_unpad_heads_80_to_72", kVision);
    length = heads * config.maximumPatches * widthBytes;
  }
  auto make = [&] {
    BufferPtr b = context.device()->makeBuffer(size_t(length), StorageMode::privateStorage);
    if (!b) throw MetalError::noDevice();
    return b;
  };
  mlxQ_ = make();
  mlxK_ = make();
  mlxV_ = make();
  // In the fused layout the core writes straight into the caller's output, so a padded output
  // exists just for the round trip.
  if (!usesFusedPaddedLayout_) mlxOutput_ = make();
  mppPadded_ = true;

  // The parallel switch wins over the serial one. A serial switch that is present but off gives
  // parallelExp, the same as leaving it out. Variants that returned earlier keep the member's
  // default.
  if (visionSwitchOn(env, "SKERROW_VISION_ATTENTION_PARALLEL_SOFTMAX"))
    softmaxPhase_ = SoftmaxPhase::parallel;
  else if (env.count("SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX"))
    softmaxPhase_ = visionSwitchOn(env, "SKERROW_VISION_ATTENTION_SERIAL_SOFTMAX") ? SoftmaxPhase::serial
                                                                                 : SoftmaxPhase::parallelExp;
  else
    softmaxPhase_ = SoftmaxPhase::parallelExp;
}

int64_t VisionAttention::additionalScratchBytes() const {
  int64_t total = 0;
  for (const BufferPtr* b : {&mlxQ_, &mlxK_, &mlxV_, &mlxOutput_})
    if (*b) total += int64_t((*b)->length());
  return total;
}

// Chooses among three shapes: the fused core, the padded round trip, or the native kernel. The
// closures copy the buffer pointers but hold a plain `this`, so they must not outlive this object.
std::vector<VisionAttention::Pass> VisionAttention::passes(const BufferPtr& q, const BufferPtr& k, const BufferPtr& v,
                                                           const BufferPtr& output, int64_t S, int64_t H,
                                                           int64_t inputRowStride) const {
  // The head width is bound behind the documented arguments only for a tower whose heads are not
  // 72 wide.
  const bool bindWidth = headWidth_ != headDimension;
  const uint32_t S32 = u32(S), H32 = u32(H), width = u32(headWidth_);
  // Binds the buffers at indices 0 upwards, so each caller's values start at the index after its
  // last buffer. The result is null when no encoder could be made, and callers then return.
  auto encoder = [](CommandBuffer& cb, const PipelinePtr& pipeline, std::initializer_list<BufferPtr> buffers) {
    ComputeCommandEncoder* e = cb.makeComputeCommandEncoder();
    if (!e) return e;
    e->setComputePipelineState(pipeline);
    int index = 0;
    for (const BufferPtr& b : buffers) e->setBuffer(b, 0, index++);
    return e;
  };
  auto core = [=, this](const BufferPtr& cq, const BufferPtr& ck, const BufferPtr& cv, const BufferPtr& co,
                        kern::vision::AttentionRecord record) {
    return [=, this](CommandBuffer& cb) {
      ComputeCommandEncoder* e = encoder(cb, mlxPipeline_, {cq, ck, cv, co});
      if (!e) return;
      e->setValue(S32, 4);
      e->setValue(H32, 5);
      e->setValue(record, 6);
      if (bindWidth) e->setValue(width, 7);
      // One threadgroup per tile of 16 queries and per head: 2520 rows and 16 heads give a 158 ×
      // 16 grid.
      e->dispatchThreadgroups({u32(ceilDiv(S, 16)), H32, 1}, {128, 1, 1});
      e->endEncoding();
    };
  };
  const uint32_t phase = uint32_t(softmaxPhase_);

  if (usesFusedPaddedLayout_ && inputRowStride > 0 && mlxPipeline_)
    return {{Phase::core, core(q, k, v, output, {u32(inputRowStride), width, phase})}};

  // These objects are all present just for the round trip, since the fused setup leaves the pad
  // and unpad pipelines null.
  if (mlxPipeline_ && padPipeline_ && unpadPipeline_ && mlxQ_ && mlxK_ && mlxV_ && mlxOutput_) {
    const uint64_t padded = uint64_t(S) * uint64_t(H) * uint64_t(paddedHeadWidth_),
                   plain = uint64_t(S) * uint64_t(H) * uint64_t(headWidth_);
    auto pad = [=, this](CommandBuffer& cb) {
      ComputeCommandEncoder* e = encoder(cb, padPipeline_, {q, k, v, mlxQ_, mlxK_, mlxV_});
      if (!e) return;
      e->setValue(S32, 6);
      e->setValue(H32, 7);
      if (bindWidth) e->setValue(width, 8);
      // One thread per padded element: 2520 × 16 × 80 = 3,225,600. The unpad pass runs over the
      // 72-wide elements instead, 2,903,040.
      e->dispatchThreads({u32(int64_t(padded)), 1, 1}, {256, 1, 1});
      e->endEncoding();
    };
    auto unpad = [=, this](CommandBuffer& cb) {
      ComputeCommandEncoder* e = encoder(cb, unpadPipeline_, {mlxOutput_, output});
      if (!e) return;
      e->setValue(S32, 2);
      e->setValue(H32, 3);
      if (bindWidth) e->setValue(width, 4);
      e->dispatchThreads({u32(int64_t(plain)), 1, 1}, {256, 1, 1});
      e->endEncoding();
    };
    // Order matters: the core reads what pad wrote, and unpad reads the core's output. The
    // record's row stride and width stay 0 here, unlike in the fused case.
    return {{Phase::pad, pad},
            {Phase::core, core(mlxQ_, mlxK_, mlxV_, mlxOutput_, {0, 0, phase})},
            {Phase::unpad, unpad}};
  }

  auto native = [=, this](CommandBuffer& cb) {
    ComputeCommandEncoder* e = encoder(cb, pipeline_, {q, k, v, output});
    if (!e) return;
    e->setValue(S32, 4);
    e->setValue(H32, 5);
    if (bindWidth) e->setValue(width, 6);
    e->dispatchThreadgroups({u32(ceilDiv(S, nativeQueryTile_)), H32, 1}, {128, 1, 1});
    e->endEncoding();
  };
  return {{Phase::core, native}};
}

void VisionAttention::encode(CommandBuffer& commandBuffer, const BufferPtr& q, const BufferPtr& k, const BufferPtr& v,
                             const BufferPtr& output, int64_t S, int64_t H, int64_t inputRowStride) const {
  for (const Pass& p : passes(q, k, v, output, S, H, inputRowStride)) p.encode(commandBuffer);
}

// Nothing is encoded unless `run` calls the step it is given, and the passes depend on each other
// in the order they arrive.
void VisionAttention::encodePhased(const BufferPtr& q, const BufferPtr& k, const BufferPtr& v, const BufferPtr& output,
                                   int64_t S, int64_t H, int64_t inputRowStride, const PassRunner& run) const {
  for (const Pass& p : passes(q, k, v, output, S, H, inputRowStride)) run(p.phase, p.encode);
}

// The buffers have private storage, so the GPU has to clear them. Filling the whole length also
// wipes rows left by an earlier, larger image. It must be encoded before the projections store
// into them.
void VisionAttention::encodeClearPadding(CommandBuffer& commandBuffer) const {
  if (!usesFusedPaddedLayout_) return;
  auto blit = BlitCommandEncoder::make(commandBuffer);
  if (!blit) return;
  for (const BufferPtr* b : {&mlxQ_, &mlxK_, &mlxV_})
    if (*b) blit->fillBuffer(*b, 0, (*b)->length(), 0);
  blit->endEncoding();
}

} // namespace skerrow
