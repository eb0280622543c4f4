/*
 * Adds one drafter entry to the shared type table, made of two callbacks over the bytes of
 * config.json. The first decides whether the entry applies, and the second decodes, validates and
 * builds the model.
 */
#include "PellucorLLM/LFM2DSparkRegistration.h"

#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorLLM/Models/LFM2DSpark.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace pellucor::LFM2DSparkRegistration {

void registerDrafter() {
  static std::once_flag once;
  std::call_once(once, [] {
    MTPDrafterTypeRegistry::shared().registerModelType(
        "qwen3",
        [](const ConfigurationBytes& bytes) {
          nlohmann::json json;
          try {
            json = json5().parse(bytes);
          } catch (const std::exception&) {
            // Text that does not parse is simply no match here, whereas the building callback lets
            // the same error propagate.
            return false;
          }
          if (!json.is_object()) return false;
          auto it = json.find("architectures");
          if (it == json.end() || !it->is_array()) return false;
          bool found = false;
          for (const auto& name : *it) {
            // A non-string entry rejects the list even after a match: ["Lfm2DSparkDraftModel", 3]
            // gives false.
            if (!name.is_string()) return false;
            found = found || name.get<std::string>() == "Lfm2DSparkDraftModel";
          }
          return found;
        },
        [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
          auto configuration = LFM2DSparkConfiguration::decode(json5().parse(bytes));
          configuration.validateModelConfiguration();
          return std::make_shared<LFM2DSparkDraftModel>(std::move(configuration));
        });
  });
}

} // namespace pellucor::LFM2DSparkRegistration
