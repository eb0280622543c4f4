#pragma once
// The Qwen 3.5 vision-language model whose checkpoint ("zidid_hadamard_qwen35") stores selected
// linear and embedding layers of the language model quantized after a signed block Hadamard
// rotation. The manifest in "config.json" names them; they are swapped for their rotated
// quantized counterparts at construction, and checkpoint preparation adds the policy's sign
// check and dtype cast.
#include "PellucorCommon/HadamardQuantizedCheckpointPolicy.h"
#include "PellucorVLM/Models/Qwen35.h"

#include <string_view>

namespace pellucor {

class ZididHadamardQwen35 : public Qwen35 {
public:
  static constexpr const char* baseModelType = "qwen3_5";
  static constexpr const char* tensorNamespace = "vlm-qwen3_5";
  static constexpr const char* pathPrefix = "language_model.";

  /// Validates the manifest before any layer is built, builds the model and substitutes the
  /// rotated modules; the policy's errors pass unchanged.
  static std::shared_ptr<ZididHadamardQwen35> make(Qwen35VLConfiguration configuration, HadamardQuantizedManifest manifest);
  const char* kind() const override { return "ZididHadamardQwen35"; }

  const HadamardQuantizedCheckpointPolicy& checkpointPolicy() const { return *policy_; }
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;

private:
  struct Token {};

public:
  ZididHadamardQwen35(Token, Qwen35VLConfiguration configuration, std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy);

private:
  std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy_;
};

/// The vision-language registry's creator: manifest and configuration decoded from the same
/// "config.json" bytes (JSON5 accepted), then the model.
std::shared_ptr<LanguageModel> createZididHadamardQwen35VLModel(std::string_view configuration);

} // namespace pellucor
