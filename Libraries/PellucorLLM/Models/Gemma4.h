#pragma once
// The Gemma 4 wrapper ("gemma4", "gemma4_unified"): loads the published multimodal Gemma 4
// checkpoints as text models. The text decoder sits under "language_model"; vision and audio
// weights are dropped.
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorLLM/Models/Gemma4Text.h"

namespace pellucor {

struct Gemma4Configuration {
  std::string modelType = "gemma4";
  Gemma4TextConfiguration textConfig;
  int64_t vocabSize = 262144;

  /// The text settings come from "text_config" when present (a text configuration without a
  /// "vocab_size" takes the top-level one, default 262144), else from the top level itself.
  static Gemma4Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateModelConfiguration() const { textConfig.validateModelConfiguration(); }
};

class Gemma4Model : public LLMModel, public KVCacheDimensionProvider, public ModelComponentsProviding {
public:
  explicit Gemma4Model(Gemma4Configuration configuration);
  const char* kind() const override { return "Gemma4Model"; }

  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The text model's (a prompt attended both ways runs as one pass).
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  using LLMModel::prepare;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Multimodal checkpoint names ("model.language_model.…") into this tree, vision and audio
  /// weights dropped, then the text model's own cleaning.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }
  std::optional<ReasoningConfig> reasoningConfig() const override { return languageModel->reasoningConfig(); }
  std::vector<int64_t> kvHeads() const override { return languageModel->kvHeads(); }
  int64_t vocabularySize() const { return languageModel->vocabularySize; }
  /// The vision ("vision_tower", "vision_embedder", "embed_vision") and audio ("audio_tower",
  /// "embed_audio") parts of a Gemma 4 checkpoint, each also under "model.": this text model has
  /// none of them, so the loader leaves their tensors unread.
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override;
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {}; }

  std::shared_ptr<Gemma4TextModel> languageModel;
};

} // namespace pellucor
