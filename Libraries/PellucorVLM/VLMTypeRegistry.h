#pragma once
// The vision-language zoo's table from "model_type" to the creator that builds the model from
// the bytes of "config.json". Built on first use; the application may replace or add rows.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

using VLMModelTypeRegistry = ModelTypeRegistry<std::shared_ptr<LanguageModel>>;

namespace VLMTypeRegistry {

/// The process-wide registry with the built-in rows.
VLMModelTypeRegistry& shared();
/// The model types of the built-in rows, in table order.
std::vector<std::string> builtInModelTypes();
/// The vision tower of a "llava" configuration: vision_config's "model_type", CLIP's
/// ("clip_vision_model") when it names none, as transformers reads it. Only "pixtral" is built.
std::string llavaVisionTower(const nlohmann::json& configuration);
/// The creators of a table of rows by model type; a type listed twice is a programming error
/// and stops the process.
std::map<std::string, VLMModelTypeRegistry::Creator>
creatorsByType(const std::vector<std::pair<std::string, VLMModelTypeRegistry::Creator>>& rows);

} // namespace VLMTypeRegistry

} // namespace pellucor
