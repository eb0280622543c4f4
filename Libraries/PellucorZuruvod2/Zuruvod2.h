#pragma once
// The Zuruvod2 model: the looped mixture-of-experts text decoder, its output head and the
// optional vision tower whose rows replace the embeddings of the prompt's image tokens. The
// model types "zuruvod2" and "zuruvod2_loop" of the text and vision-language registries build it.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorVLM/VLMModel.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"
#include "PellucorZuruvod2/Zuruvod2TextModel.h"

#include <map>
#include <string>

namespace pellucor {

class Zuruvod2VisionModel;

/// The vision tower loaded on its own (its child key keeps the checkpoint names).
class Zuruvod2Vision : public tensor::nn::Module {
public:
  Zuruvod2Vision(const Zuruvod2VisionConfiguration& config, int64_t textHiddenSize);
  const char* kind() const override { return "Zuruvod2Vision"; }
  std::shared_ptr<Zuruvod2VisionModel> tower;
};

class Zuruvod2 : public VLMModel, public KVCacheDimensionProvider, public ModelComponentsProviding {
public:
  /// What the model creator asks for each configuration it builds: the source of the streamed
  /// experts, or none for resident experts (the engine's SSD streamer; may throw to refuse).
  using StreamingProvider = std::function<std::shared_ptr<Zuruvod2ExpertSource>(const Zuruvod2Configuration&)>;

  /// `streamer`, when given, serves every layer's routed experts; without it they are resident.
  explicit Zuruvod2(Zuruvod2Configuration configuration, std::shared_ptr<Zuruvod2ExpertSource> streamer = nullptr);
  ~Zuruvod2() override;
  const char* kind() const override { return "Zuruvod2"; }

  static const std::vector<std::string>& modelTypes();
  /// Registers the model creator for both model types in the text and vision-language
  /// registries, the processor "Zuruvod2Processor" and (once per process) its loading resolver.
  /// The creator asks `streaming` (when given) how to serve each new model's routed experts.
  static void registerModelTypes(StreamingProvider streaming = {});

  /// Token embeddings followed by the embedding norm; image rows over the image tokens, with
  /// `encoding` evaluated (and reported) through it before they are written.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<LMInput::ProcessedImage>& image,
                                const PrefillParameters* encoding = nullptr);
  /// lm_head, float32, soft-capped when configured, cut to the unpadded vocabulary.
  tensor::Array logits(const tensor::Array& hidden) const;

  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const PrefillParameters& prefill) override;
  using LanguageModel::prepare;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// One CacheList per layer visit: the attention cache (sliding-window for local layers) and
  /// four convolution-state slots.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::vector<int64_t> kvHeads() const override;
  /// After loading (and after every adapter change): `prepare()`.
  void prepareInference() override;
  /// For every decoder layer in order: fuses its quantized attention projections (dropping
  /// fusions whose weights changed since), then stacks its message controllers. The first
  /// failure ends the walk and is thrown.
  void prepare();
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  static std::map<std::string, std::string> additionalContext(bool thinkingEnabled);

  bool isStreamingExpertsActive() const { return expertStreamer != nullptr; }
  /// The streamer's counters; none without a streamer.
  std::optional<Zuruvod2StreamingStats> streamingStats() const;
  /// The streamer's first recorded failure since the last take; null without one.
  std::exception_ptr consumeStreamingError();
  /// Closes the streamer; nothing without one.
  void releaseStreamingResources();

  /// The vision tower as a component the loader may defer ("vision_tower", "model.vision_tower",
  /// "model.visual"); loaded on the first image when it was.
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override;
  std::vector<OnDemandComponentPtr> onDemandComponents() const override;
  /// The attached tower, else the on-demand one (loaded once); fails without either.
  std::shared_ptr<Zuruvod2VisionModel> vision();

  std::vector<std::string> excludedCheckpointNamespaces() const override;
  /// Renames raw training checkpoints, drops what the model does not hold and rebuilds expert
  /// banks whose quantization differs from the checkpoint's.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  static tensor::nn::ArrayMap sanitizeCheckpointWeights(const tensor::nn::ArrayMap& weights, bool includeVision);
  static std::string renameRawKey(const std::string& key);

  Zuruvod2Configuration configuration;
  std::shared_ptr<Zuruvod2TextModel> languageModel;
  std::shared_ptr<Zuruvod2VisionModel> visionTower;
  std::shared_ptr<tensor::nn::Linear> lmHead;
  std::shared_ptr<OnDemandComponent<Zuruvod2Vision>> onDemandVision;
  std::shared_ptr<Zuruvod2ExpertSource> expertStreamer;
};

} // namespace pellucor
