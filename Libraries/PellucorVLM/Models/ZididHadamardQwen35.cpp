/*
 * Builds the rotated-quantized variant of the Qwen 3.5 vision-language model from one
 * configuration text. A single policy object, made from the manifest, first swaps the model's
 * modules and is then kept by the model to prepare its checkpoint.
 */
#include "PellucorVLM/Models/ZididHadamardQwen35.h"

#include "PellucorCommon/Extensions/Json5.h"

#include <nlohmann/json.hpp>

namespace pellucor {

std::shared_ptr<ZididHadamardQwen35> ZididHadamardQwen35::make(Qwen35VLConfiguration configuration,
                                                               HadamardQuantizedManifest manifest) {
  auto policy = std::make_shared<const HadamardQuantizedCheckpointPolicy>(std::move(manifest), baseModelType,
                                                                          tensorNamespace, pathPrefix);
  auto model = std::make_shared<ZididHadamardQwen35>(Token{}, std::move(configuration), policy);
  // Runs on the finished object because the policy replaces modules that the base constructor has
  // already built.
  policy->substituteModules(*model);
  return model;
}

ZididHadamardQwen35::ZididHadamardQwen35(Token, Qwen35VLConfiguration configuration,
                                         std::shared_ptr<const HadamardQuantizedCheckpointPolicy> policy)
    : Qwen35(std::move(configuration)), policy_(std::move(policy)) {}

ModelCheckpoint ZididHadamardQwen35::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  // The base model's preparation runs first, so the policy receives its result and not the raw
  // checkpoint.
  return policy_->prepare(Qwen35::prepareCheckpoint(std::move(checkpoint)));
}

std::shared_ptr<LanguageModel> createZididHadamardQwen35VLModel(std::string_view configuration) {
  const nlohmann::json json = json5().parse(configuration);
  HadamardQuantizedManifest manifest = HadamardQuantizedManifest::decode(json);
  return ZididHadamardQwen35::make(Qwen35VLConfiguration::decode(json), std::move(manifest));
}

} // namespace pellucor
