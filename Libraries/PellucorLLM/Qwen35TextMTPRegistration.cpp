/*
 * Fills the shared drafter registry with creators that turn raw configuration bytes into a
 * Qwen35MTPDraftModel. The type name decides which configuration decoder runs and which flag the
 * constructor gets. Registration itself decodes nothing, so a malformed configuration shows up
 * only when its creator is run.
 */
#include "PellucorLLM/Qwen35TextMTPRegistration.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorLLM/Models/Qwen35MTP.h"

#include <nlohmann/json.hpp>

namespace pellucor::Qwen35TextMTPRegistration {

void registerDrafters() {
  auto& registry = MTPDrafterTypeRegistry::shared();
  for (const char* type : {"qwen3_5_text", "qwen3_8_text"})
    registry.registerModelType(type, [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
      return std::make_shared<Qwen35MTPDraftModel>(Qwen35TextConfiguration::decode(json5().parse(bytes)), false);
    });
  for (const char* type : {"qwen3_5", "qwen3_5_moe", "qwen3_8", "qwen3_8_moe"})
    registry.registerModelType(type, [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
      return std::make_shared<Qwen35MTPDraftModel>(Qwen35Configuration::decode(json5().parse(bytes)), false);
    });
  // These share the decoder of the group above and differ only in the final flag: the same bytes
  // under "qwen3_5" pass false, under "qwen3_5_mtp" true.
  for (const char* type : {"qwen3_5_mtp", "qwen3_8_mtp"})
    registry.registerModelType(type, [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
      return std::make_shared<Qwen35MTPDraftModel>(Qwen35Configuration::decode(json5().parse(bytes)), true);
    });
}

} // namespace pellucor::Qwen35TextMTPRegistration
