/*
 * Declares the configuration records, vision modules and model class that take "config.json" to a
 * runnable network. The text record extends Qwen2-VL's, so qwen2vl::languageSettings can take it
 * through its base, and the tower reuses that model's attention and merger MLP inside blocks of
 * its own. VisionModel receives pixel rows with their grids, and getWindowIndex yields the row
 * order and cut points for windowed attention. Qwen25VL connects the tower to QwenVLModel through
 * two protected overrides and adds prompt splitting through PreparedInputSplitting.
 */
#pragma once
// Qwen2.5-VL ("qwen2_5_vl"): a vision tower whose blocks attend inside square windows of merged
// patches (a listed few over whole frames), with RMS norms and a gated SiLU MLP, under
// `vision_tower`; the multimodal-rotary decoder under `language_model`. A prepared input can be
// split after a cached prompt prefix.
#include "PellucorCommon/Generation/PreparedInputSplitting.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/QwenVLModel.h"

namespace pellucor {

struct Qwen25VLConfiguration {
  // The decode and encode below hide the inherited ones and are not virtual: a call through a
  // reference to the base type reaches Qwen2-VL's versions, without the sliding-window fields.
  struct TextConfiguration : Qwen2VLConfiguration::TextConfiguration {
    std::optional<bool> useSlidingWindowValue;
    /// Absent, 4096; written null, none.
    std::optional<std::int64_t> slidingWindowValue = 4096;
    std::int64_t maxPositionEmbeddings() const { return maxPositionEmbeddingsValue.value_or(32768); }
    // The switch and the size are separate: a default-constructed record has the window off
    // although slidingWindowValue already holds 4096, so test this before using the size.
    bool useSlidingWindow() const { return useSlidingWindowValue.value_or(false); }
    static TextConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };
  struct VisionConfiguration {
    std::int64_t depth = 0, hiddenSize = 0, intermediateSize = 0, outHiddenSize = 0, numHeads = 0, patchSize = 0;
    // Kept optional so that an absent key stays distinguishable from a written 3; inChans()
    // supplies the fallback.
    std::optional<std::int64_t> inChansValue;
    std::optional<float> layerNormEpsValue;
    std::int64_t spatialPatchSize = 0, spatialMergeSize = 0, temporalPatchSize = 0, windowSize = 0;
    // Positions in VisionModel's block list, counted from 0, of the blocks that attend over whole
    // frames.
    std::vector<std::int64_t> fullattBlockIndexes;
    std::int64_t tokensPerSecond = 0;
    std::optional<bool> skipVisionValue;
    std::optional<std::string> hiddenActValue;

    std::int64_t inChans() const { return inChansValue.value_or(3); }
    /// The MLP's activation, "silu" (the published default) when absent.
    std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
    static VisionConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };
  struct BaseConfiguration {
    std::string modelType;
    std::int64_t vocabularySize = 0, imageTokenId = 0, videoTokenId = 0, visionStartTokenId = 0, visionEndTokenId = 0;
    std::optional<std::int64_t> visionTokenId;
    std::int64_t hiddenSize = 0, numAttentionHeads = 0, numHiddenLayers = 0, intermediateSize = 0, numKeyValueHeads = 0;
    // Both start empty, unlike the text record's slidingWindowValue, which starts at 4096.
    std::optional<std::int64_t> slidingWindow, maxWindowLayers;
    bool useSlidingWindow = false;
    static BaseConfiguration decode(const nlohmann::json& json);
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  /// Throws DecodingError for missing or mistyped keys and sizes the model cannot be built with.
  static Qwen25VLConfiguration decode(const nlohmann::json& json);
  /// Writes only "vision_config".
  nlohmann::json encode() const;
  void validateModelConfiguration() const;
};

namespace qwen25vl {

// Holds three projections where qwen2vl::VisionMLP has two, and lets the caller drop the bias,
// which is on by default.
class VisionMLP : public tensor::nn::Module {
public:
  VisionMLP(std::int64_t dimensions, std::int64_t hidden,
            PixtralVision::FeedForward::Activation activation = PixtralVision::FeedForward::Activation::silu,
            bool bias = true);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, up, down;
  PixtralVision::FeedForward::Activation activation;
};

// The boundaries arrive with each call and not at construction, so one block type serves both
// windowed and full-frame attention; the caller chooses by the cuts it passes.
class VisionBlock : public tensor::nn::Module {
public:
  explicit VisionBlock(const Qwen25VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "Qwen25VLVisionBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& boundaries,
                           const tensor::Array& rotary) const;
  std::shared_ptr<tensor::nn::RMSNorm> norm1, norm2;
  std::shared_ptr<qwen2vl::VisionAttention> attention;
  std::shared_ptr<VisionMLP> mlp;
};

// A separate type from qwen2vl::PatchMerger because its norm is an RMSNorm; the MLP behind it is
// the shared MergerMLP.
class PatchMerger : public tensor::nn::Module {
public:
  PatchMerger(std::int64_t dimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize);
  const char* kind() const override { return "PatchMerger"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::int64_t hiddenSize;
  std::shared_ptr<tensor::nn::RMSNorm> layerNormQ;
  std::shared_ptr<qwen2vl::MergerMLP> mlp;
};

// The attention slices consecutive rows between boundaries, so a window can be cut out only once
// its rows lie side by side. That is why getWindowIndex returns an order together with the
// boundaries, and why the two belong together.
class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const Qwen25VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionModel"; }
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<THW>& grids) const;
  /// The window order of the merged groups and the window boundaries in pixel rows.
  std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> getWindowIndex(const std::vector<THW>& grids) const;
  std::shared_ptr<QwenVL::PatchEmbed> patchEmbed;
  QwenVL::VisionRotaryEmbedding rotary;
  std::vector<std::shared_ptr<VisionBlock>> blocks;
  std::shared_ptr<PatchMerger> patchMerger;
  std::int64_t spatialMergeSize, windowSize, patchSize, spatialMergeUnit;
  std::vector<std::int64_t> fullattBlockIndexes;
};

} // namespace qwen25vl

class Qwen25VL : public QwenVLModel, public PreparedInputSplitting {
public:
  explicit Qwen25VL(Qwen25VLConfiguration configuration);
  const char* kind() const override { return "Qwen25VL"; }
  // The result may be empty, so a caller has to handle an input that comes back without a split.
  std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t count) const override;

  std::shared_ptr<qwen25vl::VisionModel> visionModel;
  // Initialised after the QwenVLModel base, so the base's constructor arguments must come from the
  // constructor parameter and not from this member.
  Qwen25VLConfiguration config;

protected:
  tensor::Array visionFeatures(const tensor::Array& pixels, const std::vector<THW>& frames) const override;
  tensor::Dtype visionDtype() const override;
};

} // namespace pellucor
