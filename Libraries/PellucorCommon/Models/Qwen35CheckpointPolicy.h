#pragma once
// Qwen 3.5 checkpoints: text, wrapped-text and vision-language layouts, and multi-token-
// prediction heads embedded in the main checkpoint or standalone, with norms stored as offsets
// or scales and experts stored per expert or fused. This turns them into the names, norm form
// and stacked expert tensors the models load.
#include "PellucorCommon/Loading/CheckpointComponent.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class Qwen35CheckpointPolicy {
public:
  enum class Layout { embedded, standalone };
  enum class TargetLayout { text, wrappedText, vision };

  class LoadingError : public std::runtime_error {
  public:
    enum class Kind {
      unsupportedNormConvention,
      incompleteExperts,
      conflictingExpertQuantization,
      ambiguousLayout,
      conflictingNormConventions,
    };
    static LoadingError unsupportedNormConvention(const std::string& value);
    static LoadingError incompleteExperts(const std::string& key);
    static LoadingError conflictingExpertQuantization(const std::string& destination);
    static LoadingError ambiguousLayout();
    static LoadingError conflictingNormConventions();
    Kind kind() const { return kind_; }

  private:
    LoadingError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
  };

  static constexpr const char* normMetadataKey = "pellucor.qwen_mtp.norm_convention";
  static const CheckpointComponent& visionComponent();
  static const std::map<std::string, std::vector<CheckpointComponent>>& components();
  static const std::vector<std::string>& excludedTargetNamespaces();

  Qwen35CheckpointPolicy(Layout layout, bool preconvertedNorms = false)
      : layout(layout), preconvertedNorms(preconvertedNorms) {}
  /// Standalone for "qwen3_5_mtp" and "qwen3_8_mtp", embedded otherwise.
  static Qwen35CheckpointPolicy forModelType(const std::string& modelType, bool preconvertedNorms = false);

  /// What the loader leaves out of a drafter's checkpoint: nothing for a standalone head.
  std::vector<std::string> excludedCheckpointNamespaces() const;

  /// The weights without the MTP head.
  static std::map<std::string, tensor::Array> targetWeights(std::map<std::string, tensor::Array> weights);
  /// The target model's checkpoint in the given layout's names.
  /// The head is left for the model to decide (see sanitizeOutputHead).
  static ModelCheckpoint prepareTarget(const ModelCheckpoint& checkpoint, TargetLayout layout);
  /// The drafter's checkpoint, all under "mtp": scale-form norms and stacked experts. The
  /// caller's checkpoint is left as it was on failure.
  ModelCheckpoint prepare(const ModelCheckpoint& checkpoint, int64_t mtpNumHiddenLayers,
                          int64_t numExperts) const;

  Layout layout;
  bool preconvertedNorms;

private:
  static const CheckpointComponent& mtpComponent();
};

} // namespace pellucor
