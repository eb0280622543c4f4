#pragma once
// The model-type table of the text zoo: a configuration's "model_type" picks the creator that
// builds the model's module tree from the bytes of "config.json". One process-wide table,
// filled from the built-in rows on first use; the application registers its own types at run
// time (a registration replaces the whole entry of its key).
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <memory>
#include <string>
#include <vector>

namespace pellucor {

using LanguageModelTypeRegistry = ModelTypeRegistry<std::shared_ptr<LanguageModel>>;
using LanguageModelCreator = LanguageModelTypeRegistry::Creator;

/// One built-in row: a model type and its creator.
struct LLMTypeRow {
  std::string modelType;
  LanguageModelCreator creator;
};

/// How a family's rotation reads "rope_parameters": one rotation for every layer, a table per
/// layer kind (the family's decoder reads a map holding such tables itself), or a map the
/// family's decoder reads by its own rule beside its top-level keys.
enum class RotaryTables { one, perLayerKind, ownRule };

/// The configuration a family's decoder is given: the rotary keys of "rope_parameters" read as
/// decoderconfig::withRopeParameters does or, for a table per layer kind,
/// withPerKindRopeParameters; a family with its own rule gets the file as it is.
template <RotaryTables tables>
nlohmann::json rotaryKeysAsRead(const nlohmann::json& parsed) {
  if constexpr (tables == RotaryTables::one) return decoderconfig::withRopeParameters(parsed);
  else if constexpr (tables == RotaryTables::perLayerKind) return decoderconfig::withPerKindRopeParameters(parsed);
  else return parsed;
}

/// The generic creator of a family: decodes `Configuration` from the bytes (JSON5 accepted;
/// the decoder's errors pass unchanged; the rotary keys read by rotaryKeysAsRead), lets it check
/// itself when it has `validateModelConfiguration()`, and builds `Model` from it.
template <typename Configuration, typename Model, RotaryTables tables = RotaryTables::one>
std::shared_ptr<LanguageModel> createLanguageModel(const ConfigurationBytes& bytes) {
  const nlohmann::json parsed = json5().parse(bytes);
  Configuration configuration = Configuration::decode(rotaryKeysAsRead<tables>(parsed));
  if constexpr (requires(const Configuration& c) { c.validateModelConfiguration(); })
    configuration.validateModelConfiguration();
  return std::make_shared<Model>(std::move(configuration));
}

/// A table row served by the generic creator of `Configuration` and `Model`. Two rows of the
/// same pair share one creator.
template <typename Configuration, typename Model, RotaryTables tables = RotaryTables::one>
LLMTypeRow row(std::string modelType) {
  return {std::move(modelType), &createLanguageModel<Configuration, Model, tables>};
}

/// The creator of "qwen3": a Qwen3 decoder, after checking its rope scaling. A checkpoint whose
/// "architectures" lists "JinaForRanking" is the listwise reranker on a Qwen3 body.
std::shared_ptr<LanguageModel> createQwen3CompatibleModel(const ConfigurationBytes& bytes);

namespace LLMTypeRegistry {

/// The process-wide table, built from `builtInRows()` on first access.
LanguageModelTypeRegistry& shared();

/// The built-in rows in insertion order; the keys are unique.
const std::vector<LLMTypeRow>& builtInRows();

} // namespace LLMTypeRegistry

} // namespace pellucor
