/*
 * Runs the image tower on the GPU, from patches through the encoder layers to projected features.
 * Each stage maps its group of weights, encodes its kernels over shared scratch buffers and hands
 * its command buffer to `Encode`, which tracks what is in flight and adds up the times. In normal
 * use a layer is one command buffer and a few overlap; with the stage profile each step gets its
 * own buffer and is waited for. The padded attention buffers, the region cache and the last
 * profile belong to the encoder and are changed by an encode without a lock, so encodes on one
 * encoder must not overlap.
 */
#include "Skerrow/Vision/VisionEncoder.h"

#include "Compute/MetalError.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionRuntimeError.h"
#include "Skerrow/Vision/VisionScratch.h"

#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <string>

namespace skerrow {

namespace {

const PrivateModule kVision{"vision"};

uint64_t nowNanoseconds() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Kernel arguments are 32 bits wide, so a value that would be cut off throws instead; `what` names
// it in the message.
uint32_t u32(int64_t v, const char* what) {
  if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
    throw VisionRuntimeError::invalidInput(std::string(what) + " exceeds 32 bits");
  return uint32_t(v);
}

// Keeps a wrapped product from slipping past the size checks that compare it with buffer lengths.
int64_t mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw VisionRuntimeError::invalidInput("buffer size overflow");
  return r;
}

// Borrows the buffer pointer, so the `BufferPtr` it points to must live until the dispatch has
// been encoded.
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
  // The group never exceeds the thread count: 100 threads run as one group of 100, 2520 threads in
  // groups of up to 256. A count of 0 is raised to 1.
  const uint32_t group = uint32_t(std::min<uint64_t>(256, std::max<uint64_t>(threads, 1)));
  e->dispatchThreads({uint32_t(std::max<uint64_t>(threads, 1)), 1, 1}, {group, 1, 1});
  e->endEncoding();
}

// The timestamps are in seconds; a difference that is zero or negative counts as 0, which keeps
// the unsigned result from wrapping.
uint64_t gpuNanoseconds(const CommandBuffer& cb) {
  const double seconds = cb.gpuEndTime() - cb.gpuStartTime();
  return seconds > 0 ? uint64_t(seconds * 1e9) : 0;
}

void throwIfFailed(const CommandBuffer& cb) {
  if (auto detail = metalCommandBufferFailureDetail(cb.label(), cb.status(), cb.error()))
    throw VisionRuntimeError::commandFailed(*detail);
}

} // namespace

// The bookkeeping of one encode: command buffers in flight (pipelined mode) with the weight
// regions they read, and the time counters of the wall breakdown and the stage profile.
struct VisionEncoder::Encode {
  // Holding the region keeps the weights mapped until the GPU has finished reading them, even when
  // the layer's own handle is gone.
  struct InFlight {
    CommandBufferPtr commandBuffer;
    std::shared_ptr<ResidentBuffer> region;
  };
  MetalContext& context;
  bool profile;
  // A reference to the encoder's own map, so regions added here outlast this encode.
  std::map<std::string, VisionMappedWeightRegion>& cache;
  bool retain;
  std::deque<InFlight> inFlight;
  // `gpuTotal` is time the GPU spent running, `gpuWait` is time the CPU spent blocked. When
  // buffers overlap the two can differ widely.
  uint64_t gpuTotal = 0, gpuWait = 0, weightMap = 0;
  VisionStageProfile stages;

  Encode(MetalContext& context, bool profile, std::map<std::string, VisionMappedWeightRegion>& cache, bool retain)
      : context(context), profile(profile), cache(cache), retain(retain) {}
  // Whatever ends the encode, nothing of it is still running when the caller regains control.
  ~Encode() {
    // Also runs while an exception unwinds. It waits without checking for failure, since throwing
    // from a destructor would end the program.
    for (auto& f : inFlight) f.commandBuffer->waitUntilCompleted();
  }

  CommandBufferPtr makeCommandBuffer(const std::string& label) {
    CommandBufferPtr cb = context.queue().makeCommandBuffer();
    if (!cb) throw MetalError::noQueue();
    cb->setLabel(label);
    return cb;
  }

  // Commits and waits; the whole wait counts as GPU wait, failed or not.
  uint64_t commitMeasured(const CommandBufferPtr& cb) {
    const uint64_t start = nowNanoseconds();
    cb->commit();
    cb->waitUntilCompleted();
    gpuWait += nowNanoseconds() - start;
    ++stages.commandBufferCount;
    throwIfFailed(*cb);
    const uint64_t gpu = gpuNanoseconds(*cb);
    gpuTotal += gpu;
    return gpu;
  }

  void drainOldest() {
    // Taken off the queue before the wait, so if the failure check throws, the destructor does not
    // wait for this buffer again. The local copy holds the region until the wait is over.
    InFlight f = std::move(inFlight.front());
    inFlight.pop_front();
    const uint64_t start = nowNanoseconds();
    f.commandBuffer->waitUntilCompleted();
    gpuWait += nowNanoseconds() - start;
    throwIfFailed(*f.commandBuffer);
    gpuTotal += gpuNanoseconds(*f.commandBuffer);
  }

  // Pipelined: commit without waiting and keep at most two unfinished behind the next one.
  void submit(const CommandBufferPtr& cb, std::shared_ptr<ResidentBuffer> region) {
    cb->commit();
    ++stages.commandBufferCount;
    // When the third buffer goes in, the oldest is drained: submitting layer 1 waits for the patch
    // stage, leaving layers 0 and 1 in flight.
    inFlight.push_back({cb, std::move(region)});
    while (inFlight.size() >= 3) drainOldest();
  }

  // A step of a stage class: into the current command buffer (pipelined), or into one of its own
  // that is committed, measured and charged to the class (stage profile).
  template <typename Step> void stage(VisionStageClass cls, CommandBuffer* current, const char* label, Step&& step) {
    // In pipelined mode the step is just encoded; the class and label matter to the stage profile
    // alone.
    if (current) {
      step(*current);
      return;
    }
    CommandBufferPtr cb = makeCommandBuffer(label);
    step(*cb);
    const uint64_t gpu = commitMeasured(cb);
    switch (cls) {
    case VisionStageClass::patchPosition: stages.patchPositionNanoseconds += gpu; break;
    case VisionStageClass::attention: stages.attentionNanoseconds += gpu; break;
    case VisionStageClass::linear: stages.linearNanoseconds += gpu; break;
    case VisionStageClass::elementwise: stages.elementwiseNanoseconds += gpu; break;
    case VisionStageClass::poolProjector: stages.poolProjectorNanoseconds += gpu; break;
    }
  }

  // A cached region when there is one (a hit counts as mapping time too), else a fresh mapping,
  // kept when the encode retains its regions.
  VisionMappedWeightRegion map(const VisionWeightStore& store, const std::vector<std::string>& names,
                               const DevicePtr& device) {
    const uint64_t start = nowNanoseconds();
    try {
      // The first name of a group is its cache key, so a group must keep the same first name from
      // call to call. An empty list goes to the store and is not cached.
      auto cached = names.empty() ? cache.end() : cache.find(names.front());
      VisionMappedWeightRegion region = cached != cache.end() ? cached->second : store.mapRegion(names, device);
      if (retain && cached == cache.end() && !names.empty()) cache.emplace(names.front(), region);
      weightMap += nowNanoseconds() - start;
      return region;
    } catch (...) {
      // A failed mapping is charged to the mapping time as well before the error goes on.
      weightMap += nowNanoseconds() - start;
      throw;
    }
  }
};

VisionEncoder::VisionEncoder(std::shared_ptr<MetalContext> context, VisionConfig config, const VisionWeightStore& store,
                             const VisionEnvironment& environment)
    : context_(std::move(context)), config_(config), store_(store) {
  // Every switch and kernel choice below reads this resolved environment, so linear, attention and
  // encoder settings stem from the same values.
  const VisionEnvironment resolved = visionResolvedKernelEnvironment(environment);
  switches_ = VisionKernelSwitches::from(resolved);
  auto& c = *context_;
  linear_ = std::make_unique<VisionLinearBF16>(c, resolved, config_);
  normalize_ = c.pipeline("vision_normalize_patches", kVision);
  addPosition_ = c.pipeline("vision_add_position", kVision);
  if (visionSwitchOn(resolved, "SKERROW_VISION_SAFE_RMS")) {
    // The two row norms from the module compiled a second time with safe math.
    auto safe = MetalContext::privateLibrary(*c.device(), "vision", MathMode::safe, false, c.registry());
    auto rows = safe->function("vision_rmsnorm_rows");
    auto residual = safe->function("vision_postnorm_residual");
    if (!rows || !residual) throw MetalError::missingFunction("vision safe RMSNorm");
    rmsnorm_ = MetalContext::makePipeline(*rows, {}, std::nullopt);
    postnormResidual_ = MetalContext::makePipeline(*residual, {}, std::nullopt);
  } else {
    rmsnorm_ = c.pipeline("vision_rmsnorm_rows", kVision);
    postnormResidual_ = c.pipeline("vision_postnorm_residual", kVision);
  }
  qkv_ = c.pipeline("vision_qkv_norm_rope", kVision);
  qkvPadded_ = c.pipeline("vision_qkv_norm_rope_padded", kVision);
  geglu_ = c.pipeline("vision_geglu", kVision);
  pool_ = c.pipeline("vision_pool_standardize_norm", kVision);
  bfloatToHalf_ = c.pipeline("vision_bfloat_to_half", kVision);
  // The projections can store padded heads when the register kernels take the attention's
  // products.
  const bool paddedStore = linear_->registerPipeline() && (linear_->registerMode() == VisionLinearPathMode::all ||
                                                            linear_->registerMode() == VisionLinearPathMode::attention);
  // Built after `linear_`, because the fused layout is allowed only if the projections can write
  // padded heads. The check that follows confirms this for the tower's actual width.
  attention_ = std::make_unique<VisionAttention>(c, resolved, paddedStore, config_);
  computeRequire(!attention_->usesFusedPaddedLayout() ||
                     linear_->supportsPaddedHeadStore(config_.hiddenSize, config_.hiddenSize),
                 "vision encoder: fused padded attention layout without the padded head store");
  // A projector without a pipeline does not stop construction; `encodePatches` reports it when it
  // gets to the projection.
  projector_ = std::make_unique<MPPPrefillInt4QMM>(c);
}

VisionEncoder::~VisionEncoder() = default;

std::vector<std::string> VisionEncoder::embedderGroup() {
  return {"vision_tower.patch_embedder.input_proj.weight", "vision_tower.patch_embedder.position_embedding_table"};
}

std::vector<std::string> VisionEncoder::projectorGroup() {
  return {"vision_tower.std_bias", "vision_tower.std_scale", "embed_vision.embedding_projection.weight",
          "embed_vision.embedding_projection.scales", "embed_vision.embedding_projection.biases"};
}

// The trailing dot ends the layer number, so the prefix of layer 1 does not also match layers 10
// to 19.
std::vector<std::string> VisionEncoder::layerGroup(int64_t layer) const {
  return store_.tensorNames("vision_tower.encoder.layers." + std::to_string(layer) + ".");
}

// Maps the groups that are not cached yet, so a second call maps nothing new. The regions last
// until an encode that does not retain them clears the cache.
int64_t VisionEncoder::prewarmWeightRegions() {
  std::vector<std::vector<std::string>> groups;
  for (int64_t L = 0; L < config_.numLayers; ++L) groups.push_back(layerGroup(L));
  groups.push_back(embedderGroup());
  groups.push_back(projectorGroup());
  for (const auto& names : groups)
    if (!names.empty() && !cachedRegions_.count(names.front()))
      cachedRegions_.emplace(names.front(), store_.mapRegion(names, context_->device()));
  return retainedWeightBytes();
}

int64_t VisionEncoder::retainedWeightBytes() const {
  int64_t total = 0;
  for (const auto& [name, region] : cachedRegions_) total += int64_t(region.resident->buffer()->length());
  return total;
}

VisionFeatures VisionEncoder::encodePatches(const BufferPtr& patches, const BufferPtr& positions, int64_t W,
                                            int64_t H, std::optional<VisionPreprocessingReport> preprocessing,
                                            const std::function<void()>& checkCancellation,
                                            bool retainWeightRegions) const {
  const VisionConfig& cfg = config_;
  const int64_t k = cfg.poolingKernel;
  // Both sides must be multiples of the pooling kernel so that pooling cells are whole. A 60 × 42
  // grid passes with 2520 rows and gives 20 × 14 = 280 tokens.
  if (W < 1 || H < 1 || k < 1 || W % k != 0 || H % k != 0 || mul(W, H) > cfg.maximumPatches)
    throw VisionRuntimeError::invalidInput("invalid patch grid " + std::to_string(W) + "x" + std::to_string(H));
  const int64_t rows = W * H, tokens = (W / k) * (H / k);
  const int64_t D = cfg.hiddenSize, F = cfg.intermediateSize, PD = cfg.patchDimension;
  // Patch values take 2 bytes and each position 8. At 2520 rows of 768 values that means at least
  // 3,870,720 and 20,160 bytes; larger buffers are accepted.
  if (!patches || !positions || patches->length() < size_t(mul(mul(rows, PD), 2)) ||
      positions->length() < size_t(mul(rows, 8)))
    throw VisionRuntimeError::invalidInput("patch or position buffer is too small");
  // An encode that does not keep its regions lets the kept ones go first.
  if (!retainWeightRegions) cachedRegions_.clear();
  if (checkCancellation) checkCancellation();
  const uint64_t started = nowNanoseconds();
  const bool fuseGeGLU = switches_.fusesGeGLU && linear_->supportsFusedGeGLU(F, D);
  const bool fused = attention_->usesFusedPaddedLayout();
  // This image's working memory, let go when the encode returns (the command buffers still
  // running then hold their own references).
  const uint64_t scratchStart = nowNanoseconds();
  // Declared before `enc`, so it is destroyed after it: the destructor of `enc` has waited for the
  // submitted work by the time the scratch goes.
  const VisionScratch scratch(*context_->device(), rows, cfg, /*needsSeparateKV=*/!fused, /*needsSeparateUp=*/!fuseGeGLU);
  const uint64_t scratchNanoseconds = nowNanoseconds() - scratchStart;
  // The padded row count. Linear layers run over all P rows, while norms, attention and residuals
  // take the image's real `rows`.
  const int64_t P = scratch.paddedRows();
  // Cleared up front, so an encode that fails leaves no profile of an earlier image behind.
  lastStageProfile_.reset();

  Encode enc(*context_, switches_.splitsStagesForProfile, cachedRegions_, retainWeightRegions);
  const bool profile = enc.profile;
  const BufferPtr &normalized = scratch.normalizedPatches(), &hiddenA = scratch.hiddenA(),
                  &hiddenB = scratch.hiddenB(), &q = scratch.q(), &kBuf = scratch.k(), &vBuf = scratch.v(),
                  &att = scratch.attention(), &gate = scratch.gate(), &up = scratch.up();
  const uint32_t rows32 = u32(rows, "rows"), D32 = u32(D, "width");

  // Q, K and V: the attention's padded head buffers (fused layout), else the scratch rows; the
  // scratch q stands in for a missing one.
  auto orQ = [&](const BufferPtr& b) { return b ? b : q; };
  const BufferPtr qT = fused ? orQ(attention_->fusedQ()) : q, kT = fused ? orQ(attention_->fusedK()) : orQ(kBuf),
                  vT = fused ? orQ(attention_->fusedV()) : orQ(vBuf);
  // A stride of 0 tells the attention that its inputs are in the plain row layout.
  const int64_t stride = fused ? P : 0;
  const std::optional<VisionLinearBF16::PaddedHeadStore> headStore =
      fused ? std::optional(VisionLinearBF16::PaddedHeadStore{P, cfg.headDimension, attention_->paddedHeadWidth()})
            : std::nullopt;

  // Here `n` is the output width and `kk` the input width; the row count is fixed at P for every
  // call.
  auto linear = [&](CommandBuffer& cb, const BufferPtr& x, const BufferPtr& w, int64_t wOffset, const BufferPtr& y,
                    int64_t n, int64_t kk, bool geglu = false,
                    std::optional<VisionLinearBF16::PaddedHeadStore> store = std::nullopt) {
    linear_->encode(cb, x, 0, w, wOffset, y, 0, P, n, kk, store, geglu);
  };

  // Patch stage.
  const std::string embedPrefix = "vision_tower.patch_embedder.";
  auto embed = enc.map(store_, embedderGroup(), context_->device());
  const BufferPtr& embedBuffer = embed.resident->buffer();
  {
    CommandBufferPtr cb = enc.makeCommandBuffer("vision patches");
    // The clears are encoded ahead of the first kernel, so they cannot wipe its results. They run
    // once per image, not once per layer.
    scratch.encodeClear(*cb);
    attention_->encodeClearPadding(*cb);
    // Covers all P rows, because the projection that follows reads that many; the kernel gets the
    // real row count as a separate value.
    dispatch(*cb, normalize_, {{&patches, 0}, {&normalized, 0}},
             {{2, rows32}, {3, u32(P, "rows")}, {4, u32(PD, "width")}}, uint64_t(P * PD));
    linear(*cb, normalized, embedBuffer, embed.offset(embedPrefix + "input_proj.weight"), hiddenA, D, PD);
    // Works in place on `hiddenA`, over the real rows only.
    dispatch(*cb, addPosition_,
             {{&hiddenA, 0}, {&embedBuffer, embed.offset(embedPrefix + "position_embedding_table")}, {&positions, 0}},
             {{3, rows32}, {4, D32}, {5, u32(cfg.positionEmbeddingSize, "table rows")}}, uint64_t(rows * D));
    if (profile)
      enc.stages.patchPositionNanoseconds += enc.commitMeasured(cb);
    else
      enc.submit(cb, embed.resident);
  }

  // Encoder layers.
  using SC = VisionStageClass;
  // Each layer takes its input in `hiddenA` and leaves its result there. The input norm goes to
  // `hiddenB`, the projections fill Q, K and V, and attention writes `att`, whose output
  // projection lands in `q`. The first residual combines `hiddenA` and `q` into `hiddenB`; the
  // feed-forward part then runs from `q` through `gate` back to `q`, and the second residual
  // writes `hiddenA`. The steps reuse these buffers, so their order cannot change freely.
  for (int64_t L = 0; L < cfg.numLayers; ++L) {
    if (checkCancellation) checkCancellation();
    const std::string prefix = "vision_tower.encoder.layers." + std::to_string(L) + ".";
    const auto names = layerGroup(L);
    // Thirteen is the number of weights looked up below, so a layer with a different count is
    // refused before it is mapped.
    if (names.size() != 13)
      throw VisionRuntimeError::invalidInput("layer " + std::to_string(L) + " expected 13 tensors, found " +
                                             std::to_string(names.size()));
    auto region = enc.map(store_, names, context_->device());
    const BufferPtr& w = region.resident->buffer();
    auto at = [&](const char* suffix) { return region.offset(prefix + suffix); };
    // With the profile there is no layer buffer, and the null `cur` makes each stage open, commit
    // and time its own.
    CommandBufferPtr layerCB = profile ? nullptr : enc.makeCommandBuffer("vision layer " + std::to_string(L));
    CommandBuffer* cur = layerCB.get();
    enc.stage(SC::elementwise, cur, "vision input norm", [&](CommandBuffer& cb) {
      dispatch(cb, rmsnorm_, {{&hiddenA, 0}, {&w, at("input_layernorm.weight")}, {&hiddenB, 0}},
               {{3, rows32}, {4, D32}}, uint64_t(rows));
    });
    enc.stage(SC::linear, cur, "vision qkv", [&](CommandBuffer& cb) {
      linear(cb, hiddenB, w, at("self_attn.q_proj.linear.weight"), qT, D, D, false, headStore);
      linear(cb, hiddenB, w, at("self_attn.k_proj.linear.weight"), kT, D, D, false, headStore);
      linear(cb, hiddenB, w, at("self_attn.v_proj.linear.weight"), vT, D, D, false, headStore);
    });
    enc.stage(SC::elementwise, cur, "vision qk norm rope", [&](CommandBuffer& cb) {
      // Both lists are named because an initializer_list does not own its values: they have to
      // live until `dispatch` has read them. Index 8, the row stride, is bound for the padded
      // kernel alone.
      std::initializer_list<std::pair<int, uint32_t>> plain = {
          {6, rows32}, {7, u32(cfg.numHeads, "heads")}, {9, u32(cfg.headDimension, "head dimension")}};
      std::initializer_list<std::pair<int, uint32_t>> padded = {{6, rows32},
                                                               {7, u32(cfg.numHeads, "heads")},
                                                               {8, u32(stride, "rows")},
                                                               {9, u32(cfg.headDimension, "head dimension")}};
      // One thread per row and head, 2520 × 16 = 40,320 for the largest image. No separate output
      // is bound; the attention reads the same three buffers next.
      dispatch(cb, fused ? qkvPadded_ : qkv_,
               {{&qT, 0}, {&kT, 0}, {&vT, 0}, {&w, at("self_attn.q_norm.weight")},
                {&w, at("self_attn.k_norm.weight")}, {&positions, 0}},
               fused ? padded : plain, uint64_t(rows * cfg.numHeads), std::make_pair(10, cfg.ropeTheta));
    });
    if (cur) {
      attention_->encode(*cur, qT, kT, vT, att, rows, cfg.numHeads, stride);
    } else {
      // Each pass of the attention in a command buffer of its own, timed into its phase.
      std::exception_ptr failure;
      attention_->encodePhased(qT, kT, vT, att, rows, cfg.numHeads, stride,
                               [&](VisionAttention::Phase phase, const std::function<void(CommandBuffer&)>& step) {
                                 // After a failure the remaining passes are skipped, since they
                                 // would read results that were never finished. The stored
                                 // exception is rethrown once `encodePhased` returns.
                                 if (failure) return;
                                 try {
                                   CommandBufferPtr cb =
                                       enc.makeCommandBuffer("vision attention " + VisionAttention::phaseName(phase));
                                   step(*cb);
                                   const uint64_t gpu = enc.commitMeasured(cb);
                                   // Each pass counts twice, in the attention total and in its own
                                   // phase, so the phases add up to the total and must not be
                                   // added to it.
                                   enc.stages.attentionNanoseconds += gpu;
                                   (phase == VisionAttention::Phase::pad     ? enc.stages.attentionPadNanoseconds
                                    : phase == VisionAttention::Phase::core ? enc.stages.attentionCoreNanoseconds
                                                                            : enc.stages.attentionUnpadNanoseconds) += gpu;
                                 } catch (...) {
                                   failure = std::current_exception();
                                 }
                               });
      if (failure) std::rethrow_exception(failure);
    }
    enc.stage(SC::linear, cur, "vision output projection", [&](CommandBuffer& cb) {
      // The attention has already consumed Q, so the scratch `q` is free to take the projected
      // output.
      linear(cb, att, w, at("self_attn.o_proj.linear.weight"), q, D, D);
    });
    enc.stage(SC::elementwise, cur, "vision attention residual", [&](CommandBuffer& cb) {
      dispatch(cb, postnormResidual_,
               {{&hiddenA, 0}, {&q, 0}, {&w, at("post_attention_layernorm.weight")}, {&hiddenB, 0}},
               {{4, rows32}, {5, D32}}, uint64_t(rows));
      // Overwrites `q`, so it has to follow the residual, which still reads the attention output
      // from there.
      dispatch(cb, rmsnorm_, {{&hiddenB, 0}, {&w, at("pre_feedforward_layernorm.weight")}, {&q, 0}},
               {{3, rows32}, {4, D32}}, uint64_t(rows));
    });
    enc.stage(SC::linear, cur, "vision gate up", [&](CommandBuffer& cb) {
      linear(cb, q, w, at("mlp.gate_proj.linear.weight"), gate, F, D);
      // In the fused case the second projection also targets `gate`, so the gate projection must
      // be encoded first. No `up` buffer is used, and the separate step below drops out.
      if (fuseGeGLU)
        linear(cb, q, w, at("mlp.up_proj.linear.weight"), gate, F, D, /*geglu=*/true);
      else
        linear(cb, q, w, at("mlp.up_proj.linear.weight"), up, F, D);
    });
    if (!fuseGeGLU)
      enc.stage(SC::elementwise, cur, "vision geglu", [&](CommandBuffer& cb) {
        dispatch(cb, geglu_, {{&gate, 0}, {&up, 0}}, {{2, u32(mul(rows, F), "count")}}, uint64_t(rows * F));
      });
    enc.stage(SC::linear, cur, "vision down", [&](CommandBuffer& cb) {
      // Either way `gate` holds the activated product by now, so this projection need not know
      // which path ran.
      linear(cb, gate, w, at("mlp.down_proj.linear.weight"), q, D, F);
    });
    enc.stage(SC::elementwise, cur, "vision mlp residual", [&](CommandBuffer& cb) {
      dispatch(cb, postnormResidual_,
               {{&hiddenB, 0}, {&q, 0}, {&w, at("post_feedforward_layernorm.weight")}, {&hiddenA, 0}},
               {{4, rows32}, {5, D32}}, uint64_t(rows));
    });
    // The region travels with the command buffer. Without retained regions, the draining in
    // `submit` limits how many layers' weights this encode holds at once to about three.
    if (layerCB) enc.submit(layerCB, region.resident);
  }

  // Pooling and projection.
  if (checkCancellation) checkCancellation();
  const std::string projection = "embed_vision.embedding_projection.";
  auto proj = enc.map(store_, projectorGroup(), context_->device());
  const BufferPtr& pw = proj.resident->buffer();
  VisionFeatures features;
  // Two bytes per value: 280 tokens of width 2816 take 1,576,960 bytes. The buffer is made anew
  // for each encode, so the features do not alias the scratch.
  features.buffer = context_->device()->makeBuffer(size_t(mul(mul(tokens, cfg.textHiddenSize), 2)));
  if (!features.buffer) throw MetalError::noDevice();
  if (!projector_->pipeline)
    throw VisionRuntimeError::unsupportedKernel(projector_->unavailableReason.value_or("INT4 projector unavailable"));
  CommandBufferPtr cb = enc.makeCommandBuffer("vision projector");
  // One thread per token, each pooling a k × k cell of patches. `att` is free after the last layer
  // and takes the pooled rows.
  dispatch(*cb, pool_,
           {{&hiddenA, 0}, {&pw, proj.offset("vision_tower.std_bias")}, {&pw, proj.offset("vision_tower.std_scale")},
            {&att, 0}},
           {{4, u32(W, "grid")}, {5, u32(H, "grid")}, {6, D32}, {7, u32(k, "pooling")}}, uint64_t(tokens));
  // The projector takes half-precision input, so the pooled values are converted one by one into
  // `hiddenB`: 280 × 1152 = 322,560 threads.
  dispatch(*cb, bfloatToHalf_, {{&att, 0}, {&hiddenB, 0}}, {{2, u32(mul(tokens, D), "count")}}, uint64_t(tokens * D));
  auto path = projector_->encode(*cb, pw, proj.offset(projection + "weight"), pw, proj.offset(projection + "scales"), pw,
                                 proj.offset(projection + "biases"), hiddenB, 0, features.buffer, 0, tokens,
                                 cfg.textHiddenSize, D);
  // Only the one expected kernel path is accepted. The buffer is not in the in-flight queue, so
  // the destructor of `enc` would not wait for it; it is committed and finished here before the
  // throw.
  if (path.path != MPPPrefillInt4QMM::Path::affineThreadgroupF16) {
    cb->commit();
    cb->waitUntilCompleted();
    throw VisionRuntimeError::unsupportedKernel("INT4 projector fell back");
  }
  if (profile) {
    enc.stages.poolProjectorNanoseconds += enc.commitMeasured(cb);
  } else {
    // Everything is drained before the results are filled in, so the feature buffer is complete
    // when the caller gets it and the GPU total covers all command buffers.
    enc.submit(cb, proj.resident);
    while (!enc.inFlight.empty()) enc.drainOldest();
  }
  features.tokenCount = tokens;
  features.hiddenSize = cfg.textHiddenSize;
  features.gpuNanoseconds = enc.gpuTotal;
  // Counts the attention's long-lived padded buffers too, although they were not allocated by this
  // encode.
  features.scratchBytes = scratch.allocatedBytes() + attention_->additionalScratchBytes();
  features.attentionVariant = attention_->variant();
  features.projectorPath = path.path;
  features.preprocessing = std::move(preprocessing);
  features.wall.scratchAllocationNanoseconds = scratchNanoseconds;
  features.wall.weightMapNanoseconds = enc.weightMap;
  features.wall.gpuWaitNanoseconds = enc.gpuWait;
  // Measured from after the input checks, so preprocessing in `encodeImage` is not part of it.
  features.wall.totalNanoseconds = nowNanoseconds() - started;
  if (profile) {
    enc.stages.layerCount = cfg.numLayers;
    lastStageProfile_ = enc.stages;
  }
  return features;
}

VisionFeatures VisionEncoder::encodeImage(const VisionImagePlan& plan, const Gemma4ImagePreprocessor& preprocessor,
                                          const std::function<void()>& checkCancellation,
                                          bool retainWeightRegions) const {
  // Checked here as well, so that a cancelled request does not pay for preprocessing;
  // `encodePatches` checks again before the patch stage, each layer and the projection.
  if (checkCancellation) checkCancellation();
  VisionPixelBuffer pixels = preprocessor.preprocess(plan);
  return encodePatches(pixels.patchesBF16, pixels.positionsInt32x2, pixels.geometry.patchGridWidth,
                       pixels.geometry.patchGridHeight, VisionPreprocessingReport::of(pixels), checkCancellation,
                       retainWeightRegions);
}

} // namespace skerrow
