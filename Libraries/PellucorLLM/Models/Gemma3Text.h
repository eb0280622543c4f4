#pragma once
// The Gemma 3 text decoder ("gemma3", "gemma3_text"): layers alternate between sliding-window
// and global attention by a fixed pattern, each kind with its own rotary base (only global layers
// take the checkpoint's rope scaling); per-head (1 + weight) RMS norms on queries and keys; four
// norms per block with float16-safe residual adds; embeddings scaled by √hidden rounded to
// bfloat16. Reads plain text configurations and the "text_config" of vision-language
// checkpoints, whose vision tensors it drops. Also the message generator of the Gemma 3
// translation checkpoints.
#include "PellucorLLM/Models/Gemma.h"

#include <optional>

namespace pellucor {

struct Gemma3TextConfiguration {
  std::string modelType;
  // Keys a file leaves out take the published text configuration's defaults (the 4B shape's
  // attention heads and 262208-row table): the "text_config" of a vision-language checkpoint
  // often writes only what differs from them.
  int64_t hiddenSize = 2304;
  int64_t hiddenLayers = 26;
  int64_t intermediateSize = 9216;
  int64_t attentionHeads = 8;
  int64_t headDim = 256;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 262208;
  int64_t kvHeads = 4;
  float ropeTheta = 1000000.0f;
  float ropeLocalBaseFreq = 10000.0f;
  bool ropeTraditional = false; // carried only: every rotary layer is non-traditional
  float queryPreAttnScalar = 256.0f;
  int64_t slidingWindow = 4096;
  int64_t slidingWindowPattern = 6;
  int64_t maxPositionEmbeddings = 131072;
  std::optional<RoPEScalingConfig> ropeScaling;
  /// A written "layer_types" ("sliding_attention" / "full_attention" per layer), which decides
  /// the kinds over the pattern as in the published model; written back only when read.
  std::optional<std::vector<std::string>> layerTypes;

  /// Layer i is global when the written list says "full_attention", else when (i + 1) is a
  /// multiple of the pattern.
  bool isGlobalLayer(int64_t layer) const {
    return layerTypes ? (*layerTypes)[size_t(layer)] == "full_attention" : (layer + 1) % slidingWindowPattern == 0;
  }

  /// Reads the "text_config" object when the file has one, else the top level. Without
  /// "rope_scaling" the global layers' scaling comes from "rope_parameters" (its
  /// "full_attention" entry, or the whole map when it is flat; anything else means none).
  /// Missing "model_type" and mistyped keys are DecodingErrors; sizes the model cannot be
  /// built with are refused with ModelFactoryError::invalidConfiguration.
  static Gemma3TextConfiguration decode(const nlohmann::json& json);
  /// Flat keys (never under "text_config"); "rope_scaling" only when set.
  nlohmann::json encode() const;

  static Gemma3TextConfiguration smallConfiguration(std::string modelType, int64_t vocabularySize);
  static Gemma3TextConfiguration tinyConfiguration(std::string modelType, int64_t vocabularySize);
};

/// The global layers' rotary scaling from the "rope_parameters" of a configuration object: its
/// "full_attention" entry when every entry is an object, the whole map when it is flat; absent
/// when the key is absent or its content cannot be read (never an error).
std::optional<RoPEScalingConfig> gemma3ScalingFromRopeParameters(const nlohmann::json& settings);

/// The global and sliding layers' rotary bases of a configuration object, as the published
/// configuration resolves them: the "rope_theta" of the "full_attention" and "sliding_attention"
/// entries of "rope_parameters", else "rope_theta" and "rope_local_base_freq", else the values
/// `global` and `local` hold (1,000,000 and 10,000 in the records). A mistyped value is a
/// DecodingError of `record`.
void readGemma3RotaryBases(const nlohmann::json& settings, const std::string& record, float& global, float& local);

class Gemma3Attention : public tensor::nn::Module {
public:
  Gemma3Attention(const Gemma3TextConfiguration& args, int64_t layerIdx);
  const char* kind() const override { return "Gemma3Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t nHeads, nKVHeads, headDim, layerIdx;
  float scale;
  bool isSliding;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<gemma::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

using Gemma3MLP = gemma::MLP;

class Gemma3TransformerBlock : public tensor::nn::Module {
public:
  Gemma3TransformerBlock(const Gemma3TextConfiguration& args, int64_t layerIdx);
  const char* kind() const override { return "Gemma3TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Gemma3Attention> attention;
  std::shared_ptr<Gemma3MLP> mlp;
  std::shared_ptr<gemma::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm;
};

class Gemma3Model : public tensor::nn::Module {
public:
  explicit Gemma3Model(const Gemma3TextConfiguration& args);
  const char* kind() const override { return "Gemma3Model"; }
  /// ids [B, L] → normed hidden states. Sliding and global layers each take their mask from the
  /// cache of their own first layer: once a prompt outgrows the window the two kinds hold key
  /// ranges of different widths.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  /// The same from ready embeddings [B, L, hidden], which are scaled like looked-up rows (a
  /// caller that wants v to enter the first layer passes v / √hidden). `together`, when given,
  /// is a boolean [L, L] array of the new positions that see each other whatever their order
  /// (the soft tokens of one image), in every layer on top of its causal or windowed mask.
  tensor::Array fromEmbeddings(const tensor::Array& embeddings, const std::vector<KVCachePtr>* cache,
                               const std::optional<tensor::Array>& together = std::nullopt) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma3TransformerBlock>> layers;
  std::shared_ptr<gemma::RMSNorm> norm;
  Gemma3TextConfiguration config;
};

class Gemma3TextModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Gemma3TextModel(Gemma3TextConfiguration configuration);
  const char* kind() const override { return "Gemma3TextModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Keeps only the "language_model" subtree of a vision-language checkpoint (without its
  /// prefix), trims embedding and head rows beyond the vocabulary, and fills a missing head
  /// from the embedding tensors (a quantized embedding gives a quantized head).
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// Rotating caches of `sliding_window` positions for sliding layers; growing caches (in steps
  /// of 1024 positions) for global layers.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Prefills in chunks of at most `sliding_window` tokens (128 unless the parameters say
  /// otherwise) through the layer stack only, keeping the last token for the generation loop.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  using LLMModel::prepare;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  int64_t vocabularySize() const { return config.vocabularySize; }

  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Gemma3Model> model;
  std::shared_ptr<tensor::nn::Linear> lmHead;
  Gemma3TextConfiguration config;
};

/// The message generator of the Gemma 3 translation checkpoints. With string language codes under
/// "source_lang_code" and "target_lang_code" in the request's additional context, user turns
/// become one text item carrying both codes, assistant turns stay plain, and system and tool
/// turns are dropped; raw template messages pass unchanged. Without both codes it is the default
/// generator.
class TranslateGemma3MessageGenerator final : public MessageGenerator {
public:
  using MessageGenerator::generate;
  std::vector<nlohmann::json> generate(const UserInput& input) const override;
};

} // namespace pellucor
