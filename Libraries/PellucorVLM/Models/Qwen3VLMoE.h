#pragma once
// Qwen3-VL mixture-of-experts ("qwen3_vl_moe"): the Qwen3-VL vision tower and decoder with routed
// experts in the sparse layers. A prompt runs in one pass; the rope delta travels under
// "qwen3VLMoE.ropeDeltas". Published checkpoints store each layer's experts as stacked tensors
// ("experts.gate_up_proj", "experts.down_proj") that are restacked for the switch layers.
#include "PellucorVLM/Models/Qwen3VL.h"

namespace pellucor {

struct Qwen3VLMoEConfiguration {
  /// Every key optional; the head width defaults to hidden_size / num_attention_heads.
  struct TextConfiguration {
    std::string modelType;
    std::int64_t numHiddenLayers = 0, hiddenSize = 0, intermediateSize = 0, numAttentionHeads = 1, numExperts = 0,
                 numExpertsPerTok = 0, decoderSparseStep = 1;
    std::vector<std::int64_t> mlpOnlyLayers;
    std::int64_t moeIntermediateSize = 0;
    double rmsNormEps = 1e-6;
    std::int64_t vocabSize = 0;
    std::optional<std::int64_t> _numKeyValueHeads;
    std::int64_t headDim = 1;
    double ropeTheta = 1000000.0;
    std::int64_t maxPositionEmbeddings = 32768;
    std::optional<Qwen3VLConfiguration::RoPEScaling> _ropeScaling;
    bool normTopKProb = true, tieWordEmbeddings = false, attentionBias = false;
    std::string hiddenAct = "silu";

    std::int64_t numKeyValueHeads() const { return _numKeyValueHeads.value_or(numAttentionHeads); }
    /// Throws DecodingError for mistyped keys and sizes no model can be built with.
    static TextConfiguration decode(const nlohmann::json& json);
    nlohmann::ordered_json encode() const;
    /// The dense Qwen3-VL record of the same decoder (the attention and norms are shared).
    Qwen3VLConfiguration::TextConfiguration dense() const;
    qwen3vl::SparseSettings sparse() const;
  };

  TextConfiguration textConfiguration;
  Qwen3VLConfiguration::VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> _ignoreIndex, _imageTokenId, _videoTokenId, _imageTokenIndex, _videoTokenIndex,
      _visionStartTokenId, _visionEndTokenId, _visionTokenId, _vocabSize;
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(_imageTokenId.value_or(151655)); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(_videoTokenId.value_or(151656)); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabSize); }

  static Qwen3VLMoEConfiguration decode(const nlohmann::json& json);
  /// Keys in field order; absent optionals are not written.
  nlohmann::ordered_json encode() const;
  /// The dense Qwen3-VL record with the same ids, tower and (dense view of the) decoder.
  Qwen3VLConfiguration asQwen3VL() const;
};

class Qwen3VLMoE : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit Qwen3VLMoE(Qwen3VLMoEConfiguration configuration);
  const char* kind() const override { return "Qwen3VLMoE"; }

  std::int64_t vocabularySize() const { return config.vocabSize(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  /// Published names moved under the tower and the language model, a tied head dropped, stacked
  /// experts split and transposed into the switch layers' [experts, out, in] layout.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  std::shared_ptr<qwen3vl::VisionModel> visionModel;
  std::shared_ptr<qwen3vl::LanguageModel> languageModel;
  Qwen3VLMoEConfiguration config;
  Qwen3VLConfiguration dense; // the shared view the vision merge reads its ids from
};

} // namespace pellucor
