#pragma once
// What the expert-routed decoders share: the router families (top-k softmax, softmax top-k,
// biased sigmoid with optional group limiting), the sparse expert block ("gate", "switch_mlp",
// optional "shared_experts"), grouped-query and latent attention, the pre-norm decoder layer,
// the inner model ("embed_tokens", "layers", "norm"), the top model with its optional "lm_head",
// and the rewrite of per-expert checkpoint tensors into stacked switch-layer tensors.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

class ConfigurationReader;

// ---- Routing ---------------------------------------------------------------------------------

struct ExpertRouting {
  enum class Family {
    topKSoftmax,   // the k largest logits, then a softmax over those k
    softmaxTopK,   // softmax over all experts, the k most probable, optionally renormalised
    biasedSigmoid, // sigmoid (or softmax) scores, a correction bias for the choice only
    sparseMixer,   // two rounds of: the largest logit, weighed by a softmax over the logits near it
  };
  enum class GroupScore { none, maximum, topTwoSum };
  Family family = Family::softmaxTopK;
  int64_t experts = 1;
  int topK = 1;
  bool normalize = false;       // divide the k weights by their sum
  float normEpsilon = 0.0f;     // added to that sum
  float scaling = 1.0f;         // routed scaling factor
  GroupScore groupScore = GroupScore::none;
  int64_t groups = 1, keptGroups = 1;
  float droppedGroupScore = 0.0f; // what the dropped groups' scores become before the choice
  bool sigmoidScores = true;    // biased family: sigmoid, else softmax
  bool fusedSelection = false;  // take the fused single-row kernel where it applies
  bool normalizeSingle = false; // biased family: renormalise also when k = 1
  bool sharedTopK = false;       // softmax family: choose through moeRouterTopK on the probabilities
  bool float32Weights = false;   // biased family: weights stay in 32-bit float (the expert sum rounds once)
  float jitterEpsilon = 0.01f;   // sparse mixer: logits within 2·ε (relative) of a round's best count
};

/// (indices [..., k], weights [..., k]) from router logits [..., E]; `correctionBias` [E] is used
/// by the biased family only. Weights come back in the logits' dtype.
std::pair<tensor::Array, tensor::Array> routeExperts(const tensor::Array& logits,
                                                     const tensor::Array* correctionBias, const ExpertRouting& r);

/// Scores [..., E] with every score of the weakest groups set to `dropped` (0 by default): E is
/// split into `groups` equal groups, each scored by its maximum or by the sum of its two largest
/// scores, and the `groups − kept` lowest-scoring groups are overwritten.
tensor::Array zeroWeakGroups(const tensor::Array& scores, int64_t groups, int64_t kept,
                             ExpertRouting::GroupScore score, float dropped = 0.0f);

struct SparseExpertShape;
/// The grouped sigmoid routers' arithmetic (GLM-4, DeepSeek-V3, MiMo-V2-Flash) as the published
/// models run it: logits in 32-bit float, the dropped groups out of the choice entirely (-inf,
/// not 0), and renormalisation of every choice, a single expert included, over a sum kept off
/// zero by 1e-20.
void usePublishedGroupRouting(SparseExpertShape& shape);

/// A router kept as raw parameters ("weight" [E, hidden], optional "e_score_correction_bias" [E]),
/// left unquantized by the loader.
class ExpertRouterGate : public tensor::nn::Module {
public:
  ExpertRouterGate(int64_t hidden, int64_t experts, bool correctionBias);
  const char* kind() const override { return "ExpertRouterGate"; }
  tensor::Array logits(const tensor::Array& x) const;
  tensor::Array weight, correctionBias;
};

/// A router module holding its linear layer (and optionally a correction bias) under given keys.
class NestedRouterGate : public tensor::nn::Module {
public:
  NestedRouterGate(int64_t hidden, int64_t experts, const std::string& linearKey,
                   const std::optional<std::string>& biasKey);
  const char* kind() const override { return "NestedRouterGate"; }
  std::shared_ptr<tensor::nn::Linear> linear;
  tensor::Array correctionBias;
};

struct SparseExpertShape {
  int64_t hiddenSize = 0;
  int64_t expertWidth = 0;
  ExpertRouting routing;
  bool rawGate = false;          // "gate" as ExpertRouterGate instead of a linear layer
  bool correctionBias = false;   // raw gate with "e_score_correction_bias"
  bool expertBias = false;       // per-expert biases in the switch layers
  int64_t sharedWidth = 0;       // 0: no "shared_experts"
  std::optional<Activation> activation; // the experts' activation (default gated SiLU)
  std::optional<ActivationProduct> activationProduct; // (gate, up) → hidden, replacing act(gate)·up
  std::string gateKey = "gate", expertsKey = "switch_mlp";
  bool gateBias = false;         // linear router with a bias
  std::optional<std::string> blockBiasKey; // a correction bias on the block itself, under this key
  std::optional<std::string> nestedLinearKey; // the gate is a module holding the linear router here
  std::optional<std::string> nestedBiasKey;   // … and its correction bias here
  bool sharedBias = false;       // biases in the shared experts' projections
  bool routerInFloat32 = false;  // the router reads its input converted to 32-bit float
  bool routerInWeightDtype = false; // … or converted to its float weight's dtype, the logits rounded to it
  bool weightedReduce = false;   // the switch layer's own weighted reduction (sorted-reduction fusion)
};

/// "gate", "switch_mlp" and optionally "shared_experts".
class SparseExpertBlock : public tensor::nn::Module {
public:
  explicit SparseExpertBlock(const SparseExpertShape& shape);
  const char* kind() const override { return "SparseExpertBlock"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::pair<tensor::Array, tensor::Array> route(const tensor::Array& x) const;

  ExpertRouting routing;
  bool routerInFloat32 = false;
  bool routerInWeightDtype = false;
  bool weightedReduce = false;
  tensor::Array correctionBias; // the block's own correction bias, when it has one
  std::shared_ptr<tensor::nn::Linear> gate;
  std::shared_ptr<ExpertRouterGate> rawGate;
  std::shared_ptr<NestedRouterGate> nestedGate;
  std::shared_ptr<SwitchGLU> switchMlp;
  std::shared_ptr<LlamaMLP> sharedExperts;
};

// ---- Attention -------------------------------------------------------------------------------

/// The attention of a decoder layer: x [B, L, hidden] → [B, L, hidden], the new keys and values
/// appended to `cache` when given.
class DecoderAttention : public tensor::nn::Module {
public:
  virtual tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const = 0;
};

struct GroupedAttentionShape {
  int64_t hiddenSize = 0, heads = 0, kvHeads = 0, headDim = 0;
  bool qkvBias = false, outputBias = false;
  enum class QKNorm { none, perHead, fullWidth } qkNorm = QKNorm::none;
  float normEps = 1e-6f;
  float scale = 1.0f;
  RotaryLayerPtr rope; // absent: no rotary positions
  bool outputGate = false; // "gate_proj": the attention output times sigmoid(gate_proj(x))
  std::optional<float> clip; // queries (after their norm), keys (after theirs) and values kept in ±clip
};

/// q/k/v/o projections with optional query/key RMS norms (per head or over the full width).
class GroupedAttention : public DecoderAttention {
public:
  explicit GroupedAttention(const GroupedAttentionShape& shape);
  const char* kind() const override { return "GroupedAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const override;
  GroupedAttentionShape shape;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj, gateProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
};

/// One fused "query_key_value" projection split by widths, optional per-head norms
/// ("query_layernorm", "key_layernorm") and the output projection "dense".
class FusedQKVAttention : public DecoderAttention {
public:
  FusedQKVAttention(const GroupedAttentionShape& shape, bool outputBias);
  const char* kind() const override { return "FusedQKVAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const override;
  GroupedAttentionShape shape;
  std::shared_ptr<tensor::nn::Linear> queryKeyValue, dense;
  std::shared_ptr<tensor::nn::RMSNorm> queryNorm, keyNorm;
};

struct SinkAttentionShape {
  int64_t hiddenSize = 0, heads = 0, kvHeads = 0, headDim = 0, valueDim = 0;
  bool bias = false;               // biases on the query, key and value projections
  bool outputBias = true;          // with `bias`: on the output projection too
  RotaryLayerPtr rope;
  std::string sinkKey = "sinks";
  float sinkInit = 0.0f;           // initial value of every sink logit
  bool hasSinks = true;            // false: the parameter exists but is not used (and may be absent)
  bool quantizedCachesAllowed = true; // quantized caches attend over their packed keys with the sinks; else refused
  float valueScale = 1.0f;         // the values are multiplied by this before they are cached and attended
};

/// Grouped-query attention with one learned sink logit per head that joins each softmax and
/// contributes no value; values may have their own head width.
class SinkAttention : public DecoderAttention {
public:
  explicit SinkAttention(const SinkAttentionShape& shape);
  const char* kind() const override { return "SinkAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const override;
  bool acceptsMissingParameter(const std::string& key) const override;
  SinkAttentionShape shape;
  float scale;
  tensor::Array sinks;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

struct LatentAttentionShape {
  int64_t hiddenSize = 0, heads = 0;
  std::optional<int64_t> qLoraRank; // absent: the direct "q_proj"
  int64_t kvLoraRank = 0, qkNopeHeadDim = 0, qkRopeHeadDim = 0, vHeadDim = 0;
  bool attentionBias = false;
  float normEps = 1e-6f;
  float scale = 1.0f;
  RotaryLayerPtr rope;
};

/// Multi-head latent attention: queries through an optional low-rank bottleneck, keys and values
/// expanded from one latent per token plus a shared rotary key part.
class LatentAttention : public DecoderAttention {
public:
  explicit LatentAttention(const LatentAttentionShape& shape);
  const char* kind() const override { return "LatentAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const override;
  LatentAttentionShape shape;
  std::shared_ptr<tensor::nn::Linear> qProj, qAProj, qBProj, kvAProj, kvBProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qANorm, kvANorm;
};

/// The attention scale of latent attention: (nope + rope width)^−0.5, times s² with
/// s = 0.1·mscale_all_dim·ln(factor) + 1 when "rope_scaling" holds a non-zero numeric
/// "mscale_all_dim" and a numeric "factor" above 1.
float latentAttentionScale(int64_t qHeadDim, const std::optional<RoPEScalingConfig>& ropeScaling);

// ---- Layers and models -----------------------------------------------------------------------

struct ExpertLayerOptions {
  std::string feedForwardKey = "mlp"; // or "block_sparse_moe"
  std::string attentionKey = "self_attn";
  bool layerNorms = false;     // layer norms with bias instead of RMS norms
  bool sandwichNorms = false;  // also "post_attention_layernorm" on the attention output and
                               // "pre_mlp_layernorm" / "post_mlp_layernorm" around the feed-forward
};

/// Pre-norm layer: h = x + attn(norm(x)); out = h + ffn(norm(h)). With sandwich norms:
/// h = x + norm(attn(norm(x))); out = h + norm(ffn(norm(h))). The feed-forward is sparse or dense.
class ExpertDecoderLayer : public tensor::nn::Module {
public:
  ExpertDecoderLayer(int64_t hiddenSize, float rmsNormEps, std::shared_ptr<DecoderAttention> attention,
                     std::shared_ptr<SparseExpertBlock> sparse, std::shared_ptr<LlamaMLP> dense,
                     const ExpertLayerOptions& options = {});
  const char* kind() const override { return "ExpertDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<DecoderAttention> attention;
  std::shared_ptr<SparseExpertBlock> sparse;
  std::shared_ptr<LlamaMLP> dense;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<tensor::nn::LayerNorm> inputLayerNormWithBias, postAttentionLayerNormWithBias;
  std::shared_ptr<tensor::nn::RMSNorm> preMlpLayerNorm, postMlpLayerNorm; // sandwich norms only
};

class ExpertDecoderInner : public tensor::nn::Module {
public:
  ExpertDecoderInner(int64_t vocabularySize, int64_t hiddenSize, float rmsNormEps,
                     std::vector<std::shared_ptr<ExpertDecoderLayer>> layers, bool layerNorm = false,
                     const std::string& embeddingKey = "embed_tokens");
  const char* kind() const override { return "ExpertDecoderInner"; }
  /// ids [B, L] → final-normed hidden states. Without sliding layers one mask from the first
  /// cache serves every layer; otherwise full layers share a mask made from the first full
  /// layer's cache and sliding layers one made from the first sliding layer's cache.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* caches,
                           const char* model) const;
  /// Marks the layers that attend over a window of `window` positions.
  void setSlidingLayers(std::vector<bool> slidingLayers, int64_t window);
  bool isSliding(size_t layer) const { return layer < sliding.size() && sliding[layer]; }
  /// Whether a 16-bit model quantized keeps its activations in float32 between its products, as
  /// Llama does (WideActivations): for a model that asks for it (floatActivations) whose layers
  /// all attend with GroupedAttention, which keeps its keys and values in the model's type. With
  /// bfloat16 activations (and one byte in the experts' down projections), SmolLM2-135M rewritten
  /// as a Mixtral of eight experts of the same function parted from the float model's answers at
  /// three and two positions of its 8-bit and 4-bit conversions, where the dense model parts at none.
  bool wideActivations() const;
  bool floatActivations = false; // set by the families whose models take wideActivations
  std::vector<bool> sliding;
  int64_t slidingWindow = 0;
  std::optional<float> embeddingScale; // multiplies the embeddings before the first layer
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<tensor::nn::LayerNorm> normWithBias;
};

/// The top model of an expert-routed decoder: "model" and an "lm_head" unless tied; every layer's
/// cache holds `kvHeads` heads.
class ExpertDecoderModel : public LLMModel, public KVCacheDimensionProvider {
public:
  ExpertDecoderModel(std::shared_ptr<ExpertDecoderInner> inner, int64_t vocabularySize, int64_t hiddenSize,
                     int64_t kvHeads, bool tiedHead, bool headBias = false);
  /// ids [B, L] → logits [B, L, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* caches = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// One cache per layer: a window cache for sliding layers, an attention cache otherwise.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// The head of a tied configuration as the published loaders choose it (sanitizeOutputHead): the
  /// checkpoint's "lm_head" entries are dropped when they copy the embedding (under
  /// `embeddingKey`); a head of its own is built here and used, with a warning. Untied: unchanged.
  tensor::nn::ArrayMap sanitizeTiedHead(tensor::nn::ArrayMap weights, bool tied,
                                        const std::string& embeddingKey = "model.embed_tokens") const;

  int64_t vocabularySize, hiddenSize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<ExpertDecoderInner> model;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with a tied head
};

// ---- Checkpoints -----------------------------------------------------------------------------

struct ExpertProjection {
  std::string source, destination;
};

/// For each layer from `firstLayer`, projection and suffix (in the order given): when
/// "model.layers.<L>.<block>.experts.0.<source>.<suffix>" is present, the tensors of experts
/// 0 … experts − 1 are removed and stored stacked under
/// "model.layers.<L>.<block>.<destinationKey>.<destination>.<suffix>". A missing expert is a
/// ModuleError naming its key, or, with `MissingExpert::skip`, left out of the stack (which then
/// fails the load on its shape).
enum class MissingExpert { refuse, skip };
void stackExpertWeights(tensor::nn::ArrayMap& weights, int64_t layers, int64_t experts, const std::string& block,
                        const std::vector<ExpertProjection>& projections, const std::vector<std::string>& suffixes,
                        const std::string& destinationKey = "switch_mlp", int64_t firstLayer = 0,
                        MissingExpert missing = MissingExpert::refuse);

/// Turns block-scaled 8-bit weights ("<x>.weight" with "<x>.weight_scale_inv", one factor per
/// 128 × 128 block) into plain weights; scales without a weight are dropped. With `keepDtype`
/// the result has the weight's dtype, else that of the product.
tensor::nn::ArrayMap dequantizeBlockScaledWeights(tensor::nn::ArrayMap weights, bool keepDtype = false);
/// w [m, n] times its block scales s [ceil(m/128), ceil(n/128)].
tensor::Array dequantizeBlockScaled(const tensor::Array& weight, const tensor::Array& scales);

/// True for "model.layers.<N>…" with N ≥ layerCount (next-token-prediction layers).
bool isExtraLayerKey(const std::string& key, int64_t layerCount);

/// Sizes every expert-routed decoder checks: experts ≥ 1, 1 ≤ k ≤ experts, widths ≥ 1, and
/// the stacked expert tensors' element count within range.
void requireExpertSizes(const ConfigurationReader& limits, int64_t experts, int64_t topK, int64_t hiddenSize,
                        int64_t expertWidth, const char* expertsKey, const char* topKKey, const char* widthKey);
/// Group limiting: groups ≥ 1 dividing the experts, 1 ≤ kept ≤ groups, and (for the top-two
/// group score) at least two experts per group.
void requireExpertGroups(const ConfigurationReader& limits, int64_t experts, int64_t groups, int64_t kept,
                         bool topTwo, const char* groupsKey, const char* keptKey);

} // namespace pellucor
