/*
 * Declares an image-and-text model, from its decoded configuration up to the class that generation
 * code drives. Pixels and their grids go through VisionModel, whose rows GlmOcr places among the
 * token embeddings; TextModel runs the result through its decoder layers and LanguageModel turns
 * that into an LMOutput. The rotary (cos, sin) pair is an argument of the decoder layers, not
 * something each one holds, so a whole pass shares the same positions. Those positions depend on
 * the images in the prompt, so the state from one call has to accompany the next.
 */
#pragma once
// GLM-OCR ("glm_ocr"): a Qwen-VL-style vision tower (normalised queries and keys, a strided
// convolution that merges each group, a gated projection head) under `vision_tower`, and a GLM
// decoder under `language_model` whose partial, pair-interleaved rotary embedding follows three
// position streams. The prompt's streams and the rope delta travel in LMOutputState under
// "glmocr.precomputedPositionIds" and "glmocr.ropeDeltas".
#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

// Sizes that start at zero have no fallback and must be filled before a model is built from them.
// Optional fields keep "absent" distinct from a given value, so read them through the accessor of
// the same name, which supplies the default.
struct GlmOcrConfiguration {
  struct RopeParameters {
    std::vector<std::int64_t> mropeSection;
    std::optional<float> partialRotaryFactorValue, ropeThetaValue;
    // Without a factor the whole head is rotated. A headDim of 50 with a factor of 0.25 gives
    // 12.5, which rotaryDimensions() cuts to 12.
    float partialRotaryFactor() const { return partialRotaryFactorValue.value_or(1.0f); }
    float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
  };
  struct TextConfiguration {
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0, headDim = 0,
                 vocabularySize = 0;
    RopeParameters ropeParameters;
    std::optional<float> rmsNormEpsValue;
    std::optional<bool> tieWordEmbeddingsValue;
    // Kept as text here, while the layers take an Activation value, so the name has to be mapped
    // before they are constructed.
    std::optional<std::string> hiddenActValue;
    float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-5f); }
    /// The MLP's activation, "silu" (the published default) when absent.
    std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
    bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false); }
    float ropeTheta() const { return ropeParameters.ropeTheta(); }
    /// The rotated channels of a head: headDim × partialRotaryFactor, truncated.
    std::int64_t rotaryDimensions() const;
  };
  struct VisionConfiguration {
    std::int64_t depth = 0, hiddenSize = 0, intermediateSize = 0, numHeads = 0, patchSize = 0, outHiddenSize = 0,
                 spatialMergeSize = 0, temporalPatchSize = 0;
    std::optional<std::int64_t> inChannelsValue;
    std::optional<float> rmsNormEpsValue;
    std::optional<std::string> hiddenActValue;
    std::optional<bool> attentionBiasValue;
    std::int64_t inChannels() const { return inChannelsValue.value_or(3); }
    /// Whether the blocks' attention and MLP projections carry biases, true when absent.
    bool attentionBias() const { return attentionBiasValue.value_or(true); }
    float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-5f); }
    /// The activation of the blocks' MLPs and of the merger's gate, "silu" when absent.
    std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
  };
  // Top-level values, held apart from the nested configurations: vocabularySize and hiddenSize
  // also exist in TextConfiguration, and changing one copy leaves the other as it was.
  struct BaseConfiguration {
    std::string modelType;
    std::optional<std::int64_t> vocabularySizeValue, imageTokenIdValue, videoTokenIdValue, imageStartTokenIdValue,
        hiddenSizeValue;
    std::int64_t vocabularySize() const { return vocabularySizeValue.value_or(59392); }
    // Marks the prompt positions that receive vision rows, so it must agree with the tokenizer
    // that produced the ids.
    std::int64_t imageTokenId() const { return imageTokenIdValue.value_or(59280); }
    std::int64_t videoTokenId() const { return videoTokenIdValue.value_or(59281); }
    std::int64_t imageStartTokenId() const { return imageStartTokenIdValue.value_or(59256); }
    std::int64_t hiddenSize() const { return hiddenSizeValue.value_or(1536); }
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  /// Throws DecodingError for missing or mistyped keys and for sizes the model cannot be built
  /// or run with (refused before anything is allocated).
  static GlmOcrConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace qwen25vl {
// A forward declaration is enough for the shared_ptr member in VisionBlock. Code that constructs
// or calls the MLP needs the full definition.
class VisionMLP;
} // namespace qwen25vl

namespace glmocr {

// ---- Vision ----

class VisionAttention : public tensor::nn::Module {
public:
  VisionAttention(std::int64_t dimensions, std::int64_t numHeads, float eps, bool bias = true);
  const char* kind() const override { return "Attention"; }
  // The patches of several images share one sequence; boundaries cuts it into runs that attend
  // only within themselves, so images do not mix.
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& boundaries,
                           const tensor::Array& rotary) const;
  std::int64_t numHeads, headDim;
  // Factor on the query-key products before the softmax. The standard value is one over the square
  // root of headDim, for example 0.125 for 64 channels.
  float scale;
  // qkv yields queries, keys and values in one product, so its output is three times as wide as
  // one of them and has to be split in the order the weights were trained with.
  std::shared_ptr<tensor::nn::Linear> qkv, proj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
};

class VisionBlock : public tensor::nn::Module {
public:
  explicit VisionBlock(const GlmOcrConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "GlmOcrVisionBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& boundaries,
                           const tensor::Array& rotary) const;
  std::shared_ptr<tensor::nn::RMSNorm> norm1, norm2;
  std::shared_ptr<VisionAttention> attention;
  std::shared_ptr<qwen25vl::VisionMLP> mlp;
};

class PatchMerger : public tensor::nn::Module {
public:
  PatchMerger(std::int64_t dimensions, std::int64_t contextDimensions, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "PatchMerger"; }
  tensor::Array operator()(const tensor::Array& x) const;
  // gate and up read the same input; the activated gate multiplies up's output, and down projects
  // the product back.
  std::shared_ptr<tensor::nn::Linear> proj, gate, up, down;
  // The only LayerNorm among the layers declared here. Unlike RMSNorm it also subtracts the mean,
  // so the two cannot be exchanged.
  std::shared_ptr<tensor::nn::LayerNorm> postProjectionNorm;
  PixtralVision::FeedForward::Activation activation;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const GlmOcrConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionModel"; }
  // Grids must follow the order of the images in pixels, because their sizes are what tells where
  // one image's patches end and the next one's begin.
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<THW>& grids) const;
  /// Channels-first patch-embedding and downsample weights made channels-last; "position_id"
  /// keys dropped.
  static tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights);
  std::shared_ptr<QwenVL::PatchEmbed> patchEmbed;
  QwenVL::VisionRotaryEmbedding rotaryPosEmb;
  std::vector<std::shared_ptr<VisionBlock>> blocks;
  std::shared_ptr<tensor::nn::Conv2d> downsample;
  std::shared_ptr<PatchMerger> merger;
  std::shared_ptr<tensor::nn::RMSNorm> postLayernorm;
  // Side of the square patch group that becomes one row. With 2, a grid of 1 × 4 × 6 has 24
  // patches and gives 6 rows, so the prompt needs 6 image tokens for it.
  std::int64_t spatialMergeSize;
};

// ---- Language ----

/// Channel pairs (2j, 2j + 1) → (−x[2j+1], x[2j]).
tensor::Array rotateHalfInterleaved(const tensor::Array& x);
/// Each entry along `axis` repeated `repeats` times in place.
tensor::Array repeatInterleave(const tensor::Array& x, std::int64_t repeats, int axis);

// Not a Module, so invFreq is derived from the configuration and is not a weight to load.
class RotaryEmbedding {
public:
  explicit RotaryEmbedding(const GlmOcrConfiguration::TextConfiguration& c);
  /// (cos, sin) [B, L, R] of the streams [3, B, L], in `dtype`.
  std::pair<tensor::Array, tensor::Array> operator()(tensor::Dtype dtype, const tensor::Array& positionIds) const;
  // Cut points, not lengths: lengths of 8, 12 and 12, for example, are divided by cuts at 8 and
  // 20.
  std::vector<std::int64_t> mropeSplitIndices;
  // One frequency per channel pair, by the usual rule theta^(-2j/R): theta 10000 and R = 4 give 1
  // and 0.01.
  tensor::Array invFreq;
};

/// q, k rotated in their first R channels (pairs interleaved), the rest passed through.
std::pair<tensor::Array, tensor::Array> applyRotaryPosEmb(const tensor::Array& q, const tensor::Array& k,
                                                          const tensor::Array& cos, const tensor::Array& sin);

class Attention : public tensor::nn::Module {
public:
  explicit Attention(const GlmOcrConfiguration::TextConfiguration& c);
  const char* kind() const override { return "Attention"; }
  // cosSin covers the tokens in x, not those already cached. The cache is a borrowed pointer, null
  // when running without one.
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::pair<tensor::Array, tensor::Array>& cosSin) const;
  // With fewer kvHeads than heads, each key/value head serves several query heads, 16 over 8
  // giving two each, so heads must be a multiple of kvHeads.
  std::int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
};

class MLP : public tensor::nn::Module {
public:
  MLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  // gateUpProj produces the gate and the value in one output of twice the hidden width; swapping
  // the halves would activate the wrong one.
  std::shared_ptr<tensor::nn::Linear> gateUpProj, down;
  PixtralVision::FeedForward::Activation activation;
};

class DecoderLayer : public tensor::nn::Module {
public:
  explicit DecoderLayer(const GlmOcrConfiguration::TextConfiguration& c);
  const char* kind() const override { return "GlmOcrDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::pair<tensor::Array, tensor::Array>& cosSin) const;
  std::shared_ptr<Attention> attention;
  std::shared_ptr<MLP> mlp;
  // In the GLM-4 layout each sub-layer is normalised on its input and again on its output before
  // the residual is added. Despite its name, postAttentionLayerNorm is the MLP's input norm.
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postSelfAttnLayerNorm, postAttentionLayerNorm, postMlpLayerNorm;
};

class TextModel : public tensor::nn::Module {
public:
  explicit TextModel(const GlmOcrConfiguration::TextConfiguration& c);
  const char* kind() const override { return "GlmOcrTextModel"; }
  // Given embeddings stand in for the lookup of ids, which is how merged image rows enter. A null
  // caches pointer means no caching; otherwise there is one cache per layer, in layer order.
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& embeddings,
                           std::optional<tensor::Array> positionIds) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  RotaryEmbedding rotaryEmb;
};

// Shares its name with the pellucor::LanguageModel interface whose prepare overloads GlmOcr brings
// in; inside this namespace the plain name means this class.
class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const GlmOcrConfiguration::TextConfiguration& c);
  const char* kind() const override { return "LanguageModel"; }
  // Positions can lag behind the token count. Four text tokens and an image of 6 tokens on a 2 × 3
  // merged grid fill 10 cache slots, but the image advances positions by only 3, so the next
  // position is 7 and the delta is -3. Later tokens add that delta to the cache offset.
  LMOutput operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                      std::optional<LMOutputState> state, const std::optional<tensor::Array>& embeddings,
                      std::optional<tensor::Array> positionIds) const;
  std::shared_ptr<TextModel> model;
  // A model with tied embeddings can take its logits from embedTokens instead, so check this
  // pointer before using it.
  std::shared_ptr<tensor::nn::Linear> lmHead;
  std::vector<std::int64_t> kvHeads;
};

} // namespace glmocr

class GlmOcr : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit GlmOcr(GlmOcrConfiguration configuration);
  const char* kind() const override { return "GlmOcr"; }

  std::int64_t vocabularySize() const { return config.textConfiguration.vocabularySize; }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  // Declaring prepare here would hide the inherited overloads, which the using-declaration above
  // keeps visible.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  // Passes no earlier state, so it suits a fresh prompt; one that continues filled caches needs
  // the overload above with the last output's state.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Streams [3, 1, L] and the rope delta of a prompt whose image runs follow the frames.
  std::pair<tensor::Array, std::int64_t> getRopeIndex(const tensor::Array& inputIds,
                                                      const std::optional<std::vector<THW>>& frames,
                                                      std::int64_t positionOffset) const;

  std::shared_ptr<glmocr::VisionModel> visionModel;
  std::shared_ptr<glmocr::LanguageModel> languageModel;
  // Editing this after construction does not resize the built layers, although vocabularySize()
  // reads it on each call.
  GlmOcrConfiguration config;

private:
  // Empty when the input has nothing for the vision tower, leaving a text-only prompt. Otherwise
  // the grids come in the same order as the pixels they describe.
  std::optional<std::pair<tensor::Array, std::vector<THW>>> visionInputs(const LMInput& input) const;
  /// Token embeddings with the tower's rows at the image tokens, the rows evaluated (and
  /// reported) through `encoding` before the merge.
  tensor::Array mergedVisionEmbeds(const tensor::Array& ids, const tensor::Array& pixels,
                                   const std::vector<THW>& frames, const PrefillParameters* encoding) const;
};

} // namespace pellucor
