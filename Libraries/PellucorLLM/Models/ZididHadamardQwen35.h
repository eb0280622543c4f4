#pragma once
// Qwen 3.5 checkpoints ("zidid_hadamard_qwen35") whose linear and embedding layers were quantized
// after a signed block Hadamard rotation: the ordinary Qwen 3.5 wrapper with the modules its
// rotation manifest names swapped for their rotated quantized counterparts at construction, and a
// checkpoint step that checks the rotation signs and casts the other tensors to the manifest's
// activation dtype.
#include "PellucorCommon/HadamardQuantizedCheckpointPolicy.h"
#include "PellucorLLM/Models/Qwen35.h"

#include <string_view>

namespace pellucor {

class ZididHadamardQwen35Model : public Qwen35Model {
public:
  static constexpr const char* baseModelType = "qwen3_5";
  static constexpr const char* tensorNamespace = "vlm-qwen3_5";
  static constexpr const char* pathPrefix = "language_model.";

  /// Validates the manifest (before any layer is built), builds the wrapper and substitutes the
  /// rotated modules; the policy's errors pass unchanged. (The module tree must be owned by a
  /// shared pointer to substitute its children, hence a factory and no public constructor.)
  static std::shared_ptr<ZididHadamardQwen35Model> make(const Qwen35Configuration& configuration,
                                                        HadamardQuantizedManifest manifest);
  const char* kind() const override { return "ZididHadamardQwen35Model"; }

  const HadamardQuantizedCheckpointPolicy& checkpointPolicy() const { return *policy_; }
  /// The wrapper's preparation, then the policy's sign check and dtype cast.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;

private:
  struct Token {};

public:
  ZididHadamardQwen35Model(Token, const Qwen35Configuration& configuration,
                           std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy);

private:
  std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy_;
};

/// The factory's creator: the manifest and the Qwen 3.5 configuration decoded from the same
/// "config.json" bytes (JSON5 accepted), then the model.
std::shared_ptr<LanguageModel> createZididHadamardQwen35Model(std::string_view configuration);

} // namespace pellucor
