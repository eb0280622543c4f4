#pragma once
// The LFM3 text model ("lfm3"): the shared LFM3 core under "model", an optional untied
// "lm_head", checkpoint preparation for vision-language exports and a check that the tokenizer
// reproduces LFM3's byte-pair encoding.
#include "PellucorCommon/Models/LFM3.h"
#include "PellucorLLM/LLMModel.h"

#include <stdexcept>

namespace pellucor {

class LFM3TokenizerError : public std::runtime_error {
public:
  enum class Case { incompatible };
  static LFM3TokenizerError incompatible() { return LFM3TokenizerError(); }
  Case kind() const { return Case::incompatible; }

private:
  LFM3TokenizerError()
      : std::runtime_error("LFM3 requires a tokenizer that honours the byte-pair encoder's ignore_merges option and "
                           "splits its regular expressions by Unicode code point. Use a tokenizer that contains the "
                           "fixes for both behaviours, or another compatible tokenizer loader.") {}
};

class LFM3Model : public LLMModel, public HiddenStateLanguageModel, public KVCacheDimensionProvider {
public:
  explicit LFM3Model(LFM3Configuration configuration);
  const char* kind() const override { return "LFM3Model"; }

  static LFM3Configuration decodeConfiguration(const nlohmann::json& json) { return LFM3Configuration::decode(json); }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  tensor::Array hiddenStates(const tensor::Array& inputs, std::vector<KVCachePtr>& caches) override;
  tensor::Array projectLogits(const tensor::Array& hidden) const override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Names under "language_model." lose that scope; only "model" and "lm_head" names stay; a
  /// tied head's tensors go; convolution kernels [C, 1, K] become [C, K, 1].
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// Refuses an LFM3 vocabulary whose tokenizer splits ".reduce" or "line.\r\nThis" differently.
  void validate(const Tokenizer& tokenizer) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::xmlFunction; }
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<LFM3ModelInner> model;
  LFM3Configuration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
