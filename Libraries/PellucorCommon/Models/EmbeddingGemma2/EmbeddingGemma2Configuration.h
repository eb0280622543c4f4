#pragma once
// The configuration record of the EmbeddingGemma 2 embedding checkpoints ("embedding_gemma2",
// whose text keys sit under "text_config", and "embedding_gemma2_text", whose text keys stand at
// the root). Decoding is strict: only the layer layout the text model implements is accepted,
// per-layer overrides and rotary bases are resolved into one attention entry per layer, and a
// checkpoint the model cannot run is a DecodingError with a fixed message. The media sections are
// optional and dropped without error when their token ids are incomplete.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct EmbeddingGemma2Configuration {
  /// The resolved attention settings of one layer.
  struct Attention {
    int64_t headDim = 0;
    int64_t kvHeads = 0;
    float ropeBase = 0;
    bool isGlobal = false;
    bool operator==(const Attention&) const = default;
  };

  /// The image (and video) encoder section. The encoder's own settings are kept as the JSON text
  /// of "vision_config"; the tower reads them when it is built.
  struct Vision {
    std::string encoder;
    int64_t imageTokenID = 0;
    std::optional<int64_t> videoTokenID;
    int64_t beginImageTokenID = 0;
    int64_t endImageTokenID = 0;
    bool operator==(const Vision&) const = default;
  };

  /// The audio encoder section; "audio_config" kept as JSON text.
  struct Audio {
    std::string encoder;
    int64_t audioTokenID = 0;
    int64_t beginAudioTokenID = 0;
    int64_t endAudioTokenID = 0;
    bool operator==(const Audio&) const = default;
  };

  struct LayerOverride {
    std::optional<int64_t> headDim;
    std::optional<int64_t> keyValueHeads;
    bool operator==(const LayerOverride&) const = default;
  };

  struct RopeParameters {
    float ropeTheta = 0;
    std::optional<std::string> ropeType;
    bool operator==(const RopeParameters&) const = default;
  };

  /// The text section as read, kept whole for writing it back.
  struct TextConfig {
    int64_t hiddenSize = 0;
    int64_t hiddenLayers = 0;
    int64_t attentionHeads = 0;
    std::optional<int64_t> keyValueHeads;
    int64_t headDim = 0;
    int64_t intermediateSize = 0;
    int64_t perLayerInputSize = 0;
    int64_t embeddingDim = 0;
    int64_t vocabularySize = 0;
    float rmsNormEps = 0;
    int64_t slidingWindow = 0;
    std::vector<std::string> layerTypes;
    /// Keys as written in the file ("3", "+3", ...).
    std::optional<std::map<std::string, LayerOverride>> perLayerConfig;
    std::map<std::string, RopeParameters> ropeParameters;
    std::optional<std::string> hiddenActivation;
    std::optional<bool> attentionBias;
    bool operator==(const TextConfig&) const = default;
  };

  TextConfig textConfiguration;
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t intermediateSize = 0;
  int64_t perLayerInputSize = 0;
  int64_t embeddingDim = 0;
  int64_t vocabularySize = 0;
  float rmsNormEps = 0;
  int64_t slidingWindow = 0;
  std::vector<std::string> layerTypes;
  std::vector<Attention> attention;
  std::optional<Vision> vision;
  std::optional<Audio> audio;

  /// The token limit of one embedded sequence, begin and end markers included.
  static constexpr int64_t contextLength = 8192;

  /// Decodes config.json. Missing or mistyped keys are DecodingErrors naming the key; refused
  /// layouts are data-corrupted DecodingErrors at "model_type" or "text_config" with the fixed
  /// texts "Expected an EmbeddingGemma 2 checkpoint.", "Per-layer keys must be layer indices.",
  /// "Unsupported EmbeddingGemma 2 layer layout." and "Missing RoPE parameters for <type>.".
  static EmbeddingGemma2Configuration decode(const nlohmann::json& json);
  /// Always the nested form; decoding the result gives an equal record.
  nlohmann::json encode() const;

  /// The ids whose positions receive media features: image, then video (when set), then audio.
  std::vector<int64_t> softTokenIDs() const;
  /// A copy without the vision section (vision false) and/or the audio section (audio false).
  EmbeddingGemma2Configuration selectingEncoders(bool vision, bool audio) const;

  bool operator==(const EmbeddingGemma2Configuration&) const = default;
};

} // namespace pellucor
