/*
 * Wraps the Qwen35 model for Hadamard-quantized checkpoints. One JSON text yields both a manifest
 * and the base configuration; a policy made from the manifest replaces modules in the finished
 * model and later adapts the checkpoint to them.
 */
#include "PellucorLLM/Models/ZididHadamardQwen35.h"

#include "PellucorCommon/Extensions/Json5.h"

#include <nlohmann/json.hpp>

namespace pellucor {

namespace {
std::shared_ptr<const HadamardQuantizedCheckpointPolicy> makePolicy(HadamardQuantizedManifest manifest) {
  return std::make_shared<const HadamardQuantizedCheckpointPolicy>(
      std::move(manifest), ZididHadamardQwen35Model::baseModelType, ZididHadamardQwen35Model::tensorNamespace,
      ZididHadamardQwen35Model::pathPrefix);
}

} // namespace

// The policy (and so the manifest check) exists before the wrapper builds a single layer.
std::shared_ptr<ZididHadamardQwen35Model> ZididHadamardQwen35Model::make(const Qwen35Configuration& configuration,
                                                                         HadamardQuantizedManifest manifest) {
  auto policy = makePolicy(std::move(manifest));
  // Passes a copy of the pointer, since the policy is needed again on the next line; the model
  // then shares its ownership.
  auto model = std::make_shared<ZididHadamardQwen35Model>(Token{}, configuration, policy);
  // Needs the complete module tree, so it follows construction.
  policy->substituteModules(*model);
  return model;
}

ZididHadamardQwen35Model::ZididHadamardQwen35Model(Token, const Qwen35Configuration& configuration,
                                                   std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy)
    : Qwen35Model(configuration), policy_(std::move(policy)) {}

ModelCheckpoint ZididHadamardQwen35Model::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  // The base model's preparation runs first, and the policy works on its result.
  return policy_->prepare(Qwen35Model::prepareCheckpoint(std::move(checkpoint)));
}

std::shared_ptr<LanguageModel> createZididHadamardQwen35Model(std::string_view configuration) {
  const nlohmann::json json = json5().parse(configuration);
  // Decoded before the base configuration, so a bad manifest is reported first.
  HadamardQuantizedManifest manifest = HadamardQuantizedManifest::decode(json);
  Qwen35Configuration decoded = Qwen35Configuration::decode(json);
  return ZididHadamardQwen35Model::make(decoded, std::move(manifest));
}

} // namespace pellucor
