// The one piece of the registry the app's support check reads without the zoo (it is built into
// the configuration fuzzer, which links no models).
#include "PellucorVLM/VLMTypeRegistry.h"

#include <nlohmann/json.hpp>

namespace pellucor {

std::string VLMTypeRegistry::llavaVisionTower(const nlohmann::json& configuration) {
  if (configuration.is_object())
    if (auto vision = configuration.find("vision_config"); vision != configuration.end() && vision->is_object())
      if (auto type = vision->find("model_type"); type != vision->end() && type->is_string()) return type->get<std::string>();
  return "clip_vision_model";
}

} // namespace pellucor
