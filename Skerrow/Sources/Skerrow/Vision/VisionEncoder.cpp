#include "Skerrow/Vision/VisionEncoder.h"

#include "Compute/MetalError.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"

#include <chrono>
#include <limits>
#include <string>

namespace skerrow {

namespace {

const PrivateModule kVision{"vision"};

uint32_t u32(int64_t v, const char* what) {
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    throw VisionRuntimeError::invalidInput(std::string(what) + " exceeds 32 bits");
  return uint32_t(v);
}

int64_t mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw VisionRuntimeError::invalidInput("buffer size overflow");
  return r;
}

struct Bind {
  const BufferPtr* buffer;
  int64_t offset;
};

// One dispatch on its own encoder: buffers at indices 0…, then 32-bit values after them.
void dispatch(CommandBuffer& cb, const PipelinePtr& pipeline, std::initializer_list<Bind> buffers,
              std::initializer_list<std::pair<int, uint32_t>> values, uint64_t threads,
              std::optional<std::pair<int, float>> floatValue = std::nullopt) {
  ComputeCommandEncoder* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(pipeline);
  int index = 0;
  for (const auto& b : buffers) e->setBuffer(*b.buffer, uint64_t(b.offset), index++);
  for (const auto& [i, v] : values) e->setValue(v, i);
  if (floatValue) e->setValue(floatValue->second, floatValue->first);
  const uint32_t group = uint32_t(std::min<uint64_t>(256, std::max<uint64_t>(threads, 1)));
  e->dispatchThreads({uint32_t(std::max<uint64_t>(threads, 1)), 1, 1}, {group, 1, 1});
  e->endEncoding();
}

void finish(const CommandBufferPtr& cb, uint64_t& gpuNanoseconds) {
  const auto start = std::chrono::steady_clock::now();
  cb->commit();
  cb->waitUntilCompleted();
  gpuNanoseconds += uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (auto detail = metalCommandBufferFailureDetail(cb->label(), cb->status(), cb->error()))
    throw VisionRuntimeError::commandFailed(*detail);
}

} // namespace

VisionEncoder::VisionEncoder(std::shared_ptr<MetalContext> context, VisionConfig config, const VisionWeightStore& store)
    : context_(std::move(context)), config_(config), store_(store) {
  auto& c = *context_;
  normalize_ = c.pipeline("vision_normalize_patches", kVision);
  addPosition_ = c.pipeline("vision_add_position", kVision);
  rmsnorm_ = c.pipeline("vision_rmsnorm_rows", kVision);
  postnormResidual_ = c.pipeline("vision_postnorm_residual", kVision);
  qkv_ = c.pipeline("vision_qkv_norm_rope", kVision);
  geglu_ = c.pipeline("vision_geglu", kVision);
  pool_ = c.pipeline("vision_pool_standardize_norm", kVision);
  bfloatToHalf_ = c.pipeline("vision_bfloat_to_half", kVision);
  linear_ = c.pipeline("vision_linear_bf16", kVision);
  attention_ = c.pipeline("vision_attention", kVision);
  projector_ = std::make_unique<MPPPrefillInt4QMM>(c);
}

VisionFeatures VisionEncoder::encodePatches(const BufferPtr& patches, const BufferPtr& positions, int64_t W,
                                            int64_t H, std::optional<VisionPreprocessingReport> preprocessing,
                                            const std::function<void()>& checkCancellation) const {
  const VisionConfig& cfg = config_;
  const int64_t k = cfg.poolingKernel;
  if (W < 1 || H < 1 || k < 1 || W % k != 0 || H % k != 0 || mul(W, H) > cfg.maximumPatches)
    throw VisionRuntimeError::invalidInput("invalid patch grid " + std::to_string(W) + "x" + std::to_string(H));
  const int64_t rows = W * H, P = (rows + 63) / 64 * 64, tokens = (W / k) * (H / k);
  const int64_t D = cfg.hiddenSize, F = cfg.intermediateSize, PD = cfg.patchDimension;
  if (!patches || !positions || patches->length() < size_t(mul(mul(rows, PD), 2)) ||
      positions->length() < size_t(mul(rows, 8)))
    throw VisionRuntimeError::invalidInput("patch or position buffer is too small");
  if (checkCancellation) checkCancellation();
  const Device& device = *context_->device();
  auto make = [&](int64_t bytes) {
    BufferPtr b = device.makeBuffer(size_t(bytes));
    if (!b) throw MetalError::noDevice();
    return b;
  };
  const BufferPtr normalized = make(mul(mul(P, PD), 2)), hiddenA = make(mul(mul(P, D), 2)),
                  hiddenB = make(mul(mul(P, D), 2)), q = make(mul(mul(P, D), 2)), kBuf = make(mul(mul(P, D), 2)),
                  vBuf = make(mul(mul(P, D), 2)), att = make(mul(mul(P, D), 2)), gate = make(mul(mul(P, F), 2)),
                  up = make(mul(mul(P, F), 2));
  const int64_t scratchBytes = int64_t(normalized->length() + 6 * hiddenA->length() + 2 * gate->length());
  uint64_t gpu = 0;
  auto commandBuffer = [&](const std::string& label) {
    CommandBufferPtr cb = context_->queue().makeCommandBuffer();
    if (!cb) throw MetalError::noQueue();
    cb->setLabel(label);
    return cb;
  };
  auto linear = [&](CommandBuffer& cb, const BufferPtr& x, const BufferPtr& w, int64_t wOffset, const BufferPtr& y,
                    int64_t n, int64_t kk) {
    dispatch(cb, linear_, {{&x, 0}, {&w, wOffset}, {&y, 0}},
             {{3, u32(P, "rows")}, {4, u32(n, "width")}, {5, u32(kk, "width")}}, uint64_t(P));
  };
  const uint32_t rows32 = u32(rows, "rows"), D32 = u32(D, "width");

  // Patch stage.
  const std::string embedPrefix = "vision_tower.patch_embedder.";
  auto embed = store_.mapRegion({embedPrefix + "input_proj.weight", embedPrefix + "position_embedding_table"},
                                context_->device());
  const BufferPtr& embedBuffer = embed.resident->buffer();
  {
    auto cb = commandBuffer("vision patches");
    dispatch(*cb, normalize_, {{&patches, 0}, {&normalized, 0}},
             {{2, rows32}, {3, u32(P, "rows")}, {4, u32(PD, "width")}}, uint64_t(P * PD));
    linear(*cb, normalized, embedBuffer, embed.offset(embedPrefix + "input_proj.weight"), hiddenA, D, PD);
    dispatch(*cb, addPosition_,
             {{&hiddenA, 0}, {&embedBuffer, embed.offset(embedPrefix + "position_embedding_table")}, {&positions, 0}},
             {{3, rows32}, {4, D32}, {5, u32(cfg.positionEmbeddingSize, "table rows")}}, uint64_t(rows * D));
    finish(cb, gpu);
  }

  // Encoder layers.
  for (int64_t L = 0; L < cfg.numLayers; ++L) {
    if (checkCancellation) checkCancellation();
    const std::string prefix = "vision_tower.encoder.layers." + std::to_string(L) + ".";
    const auto names = store_.tensorNames(prefix);
    if (names.size() != 13)
      throw VisionRuntimeError::invalidInput("layer " + std::to_string(L) + " expected 13 tensors, found " +
                                             std::to_string(names.size()));
    auto region = store_.mapRegion(names, context_->device());
    const BufferPtr& w = region.resident->buffer();
    auto at = [&](const char* suffix) { return region.offset(prefix + suffix); };
    auto cb = commandBuffer("vision layer " + std::to_string(L));
    dispatch(*cb, rmsnorm_, {{&hiddenA, 0}, {&w, at("input_layernorm.weight")}, {&hiddenB, 0}},
             {{3, rows32}, {4, D32}}, uint64_t(rows));
    linear(*cb, hiddenB, w, at("self_attn.q_proj.linear.weight"), q, D, D);
    linear(*cb, hiddenB, w, at("self_attn.k_proj.linear.weight"), kBuf, D, D);
    linear(*cb, hiddenB, w, at("self_attn.v_proj.linear.weight"), vBuf, D, D);
    dispatch(*cb, qkv_,
             {{&q, 0}, {&kBuf, 0}, {&vBuf, 0}, {&w, at("self_attn.q_norm.weight")}, {&w, at("self_attn.k_norm.weight")},
              {&positions, 0}},
             {{6, rows32}, {7, u32(cfg.numHeads, "heads")}, {9, u32(cfg.headDimension, "head dimension")}},
             uint64_t(rows * cfg.numHeads), std::make_pair(10, cfg.ropeTheta));
    dispatch(*cb, attention_, {{&q, 0}, {&kBuf, 0}, {&vBuf, 0}, {&att, 0}},
             {{4, rows32}, {5, u32(cfg.numHeads, "heads")}, {6, u32(cfg.headDimension, "head dimension")}},
             uint64_t(rows * cfg.numHeads));
    linear(*cb, att, w, at("self_attn.o_proj.linear.weight"), q, D, D);
    dispatch(*cb, postnormResidual_, {{&hiddenA, 0}, {&q, 0}, {&w, at("post_attention_layernorm.weight")}, {&hiddenB, 0}},
             {{4, rows32}, {5, D32}}, uint64_t(rows));
    dispatch(*cb, rmsnorm_, {{&hiddenB, 0}, {&w, at("pre_feedforward_layernorm.weight")}, {&q, 0}},
             {{3, rows32}, {4, D32}}, uint64_t(rows));
    linear(*cb, q, w, at("mlp.gate_proj.linear.weight"), gate, F, D);
    linear(*cb, q, w, at("mlp.up_proj.linear.weight"), up, F, D);
    dispatch(*cb, geglu_, {{&gate, 0}, {&up, 0}}, {{2, u32(mul(rows, F), "count")}}, uint64_t(rows * F));
    linear(*cb, gate, w, at("mlp.down_proj.linear.weight"), q, D, F);
    dispatch(*cb, postnormResidual_, {{&hiddenB, 0}, {&q, 0}, {&w, at("post_feedforward_layernorm.weight")}, {&hiddenA, 0}},
             {{4, rows32}, {5, D32}}, uint64_t(rows));
    finish(cb, gpu);
  }

  // Pooling and projection.
  if (checkCancellation) checkCancellation();
  const std::string projection = "embed_vision.embedding_projection.";
  auto proj = store_.mapRegion({"vision_tower.std_bias", "vision_tower.std_scale", projection + "weight",
                                projection + "scales", projection + "biases"},
                               context_->device());
  const BufferPtr& pw = proj.resident->buffer();
  VisionFeatures features;
  features.buffer = make(mul(mul(tokens, cfg.textHiddenSize), 2));
  if (!projector_->pipeline)
    throw VisionRuntimeError::unsupportedKernel(projector_->unavailableReason.value_or("INT4 projector unavailable"));
  auto cb = commandBuffer("vision projector");
  dispatch(*cb, pool_,
           {{&hiddenA, 0}, {&pw, proj.offset("vision_tower.std_bias")}, {&pw, proj.offset("vision_tower.std_scale")},
            {&att, 0}},
           {{4, u32(W, "grid")}, {5, u32(H, "grid")}, {6, D32}, {7, u32(k, "pooling")}}, uint64_t(tokens));
  dispatch(*cb, bfloatToHalf_, {{&att, 0}, {&hiddenB, 0}}, {{2, u32(mul(tokens, D), "count")}}, uint64_t(tokens * D));
  auto path = projector_->encode(*cb, pw, proj.offset(projection + "weight"), pw, proj.offset(projection + "scales"), pw,
                                 proj.offset(projection + "biases"), hiddenB, 0, features.buffer, 0, tokens,
                                 cfg.textHiddenSize, D);
  if (path.path != MPPPrefillInt4QMM::Path::affineThreadgroupF16) {
    cb->commit();
    cb->waitUntilCompleted();
    throw VisionRuntimeError::unsupportedKernel("INT4 projector fell back");
  }
  finish(cb, gpu);
  features.tokenCount = tokens;
  features.hiddenSize = cfg.textHiddenSize;
  features.gpuNanoseconds = gpu;
  features.scratchBytes = scratchBytes;
  features.preprocessing = std::move(preprocessing);
  return features;
}

VisionFeatures VisionEncoder::encodeImage(const VisionImagePlan& plan, const Gemma4ImagePreprocessor& preprocessor,
                                          const std::function<void()>& checkCancellation) const {
  if (checkCancellation) checkCancellation();
  VisionPixelBuffer pixels = preprocessor.preprocess(plan);
  return encodePatches(pixels.patchesBF16, pixels.positionsInt32x2, pixels.geometry.patchGridWidth,
                       pixels.geometry.patchGridHeight, VisionPreprocessingReport::of(pixels), checkCancellation);
}

} // namespace skerrow
