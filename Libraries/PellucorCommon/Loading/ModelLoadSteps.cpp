/*
 * Reads the two JSON files of a model folder and settles the values a load works with. A bad
 * config.json stops the load with a ModelFactoryError, while a bad generation_config.json counts
 * as absent. resolveLoadSettings needs the model already built, because it asks the model for
 * fallbacks and merges suppressed tokens into it. Its result is what loadedContextConfiguration
 * turns into the configuration of the finished context.
 */
#include "PellucorCommon/Loading/ModelLoadSteps.h"

#include "PellucorCommon/Chat/ChatConventionsRegistry.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/Loading/ConfigurationValueError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellucor {

namespace fs = std::filesystem;

namespace {
constexpr const char* configFileName = "config.json";
} // namespace

bool isConfigurationDecodingError(const std::exception& error) {
  // The casts are on pointers, so an error of another type gives null and the answer false, with
  // no std::bad_cast.
  return dynamic_cast<const DecodingError*>(&error) || dynamic_cast<const Json5Error*>(&error) ||
         dynamic_cast<const ConfigurationValueError*>(&error) ||
         dynamic_cast<const nlohmann::json::exception*>(&error);
}

void throwConfigurationDecodingError(const std::string& name, const std::exception& error) {
  throw ModelFactoryError::configurationDecodingError(configFileName, name, error);
}

std::string readModelConfiguration(const std::string& directory, const std::string& name) {
  const fs::path path = fs::path(directory) / configFileName;
  std::error_code error;
  // The size is checked before the file is opened, so an oversized file is never read into memory.
  // The error-code overload keeps a missing file from raising a filesystem exception and lets it
  // be reported under the model's name.
  const auto size = fs::file_size(path, error);
  if (error) throw ModelFactoryError::configurationFileError(configFileName, name, error.message());
  if (size > maximumModelConfigurationBytes)
    throw ModelFactoryError::configurationFileError(configFileName, name,
                                                    "The file is larger than a model configuration can be.");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFactoryError::configurationFileError(configFileName, name, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  // An empty file passes this test and is returned as an empty string: copying no characters sets
  // the fail bit of text, not of in. The parser then has to deal with it.
  if (in.bad()) throw ModelFactoryError::configurationFileError(configFileName, name, "The file could not be read.");
  return text.str();
}

std::optional<GenerationConfigFile> readGenerationConfig(const std::string& directory) {
  const fs::path path = fs::path(directory) / "generation_config.json";
  try {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > maximumModelConfigurationBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return GenerationConfigFile::parse(text.str());
  } catch (const std::exception&) {
    return std::nullopt; // a missing or broken generation file is ignored
  }
}

bool sameDirectory(const std::string& a, const std::string& b) {
  auto normal = [](const std::string& path) {
    auto p = fs::path(path).lexically_normal();
    // A trailing separator leaves the last path element empty, so "/m/a/" is cut to "/m/a" and
    // equals "/m/a". The comparison is on the text alone and never touches the disk: a symbolic
    // link and its target count as different folders.
    return p.has_filename() ? p : p.parent_path();
  };
  return normal(a) == normal(b);
}

ResolvedModelConfiguration resolveLoadSettings(const ResolvedModelConfiguration& configuration,
                                               const BaseConfiguration& base, const std::string& modelType,
                                               const std::shared_ptr<LanguageModel>& model,
                                               const ChatConventionsRegistry& conventions) {
  const std::string& name = configuration.name;
  // End-of-sequence ids: the generation file's replace config.json's.
  std::set<int64_t> eosTokenIds = base.effectiveEOSTokenIds();
  const std::optional<GenerationConfigFile> generation = readGenerationConfig(configuration.modelDirectory);
  if (generation && generation->eosTokenIds) {
    const auto ids = generation->eosTokenIds->values;
    // The replacement is complete, not a union: with {2} from config.json and {5, 7} from the
    // generation file, the result is {5, 7}. Without that field the ids of config.json stay.
    eosTokenIds = std::set<int64_t>(ids.begin(), ids.end());
  }
  mergeGenerationConfigSuppressedTokens(generation, model);

  ResolvedModelConfiguration working = configuration;
  working.eosTokenIds = eosTokenIds;
  // Unlike the ids, stop strings are added to those already in the configuration.
  if (generation) working.stopStrings.insert(generation->stopStrings.begin(), generation->stopStrings.end());
  // A generation configuration given by the caller is kept whole, with no merging field by field.
  // The ids and stop strings settled above still come from the file in that case.
  if (!working.generationConfig) working.generationConfig = generation;
  if (!working.toolCallFormat) {
    // The order of precedence is the caller's value, then the conventions for this name and type,
    // then the fallback. The fallback dereferences model, which therefore must not be null; the
    // reasoning settings below follow the same pattern.
    working.toolCallFormat = conventions.toolCallFormat(name, modelType);
    if (!working.toolCallFormat)
      working.toolCallFormat = resolvedToolCallFormat(configuration.tokenizerDirectory, model->toolCallFormat());
  }
  if (!working.reasoningConfig) {
    working.reasoningConfig = conventions.reasoningConfig(name, modelType);
    if (!working.reasoningConfig) working.reasoningConfig = model->reasoningConfig();
  }
  return working;
}

ModelConfiguration loadedContextConfiguration(const ResolvedModelConfiguration& settled) {
  std::optional<TokenizerSource> tokenizerSource;
  // The tokenizer source stays empty when both paths agree, so the reported configuration names a
  // tokenizer folder only where it differs.
  if (!sameDirectory(settled.tokenizerDirectory, settled.modelDirectory))
    tokenizerSource = LocalDirectory{settled.tokenizerDirectory};
  ModelConfiguration contextConfiguration =
      ModelConfiguration::directory(settled.modelDirectory, std::nullopt, tokenizerSource);
  // Settings are carried over one by one. A field added to ResolvedModelConfiguration reaches the
  // loaded context only if it is also copied here.
  contextConfiguration.defaultPrompt = settled.defaultPrompt;
  contextConfiguration.extraEOSTokens = settled.extraEOSTokens;
  contextConfiguration.stopStrings = settled.stopStrings;
  contextConfiguration.eosTokenIds = settled.eosTokenIds;
  contextConfiguration.toolCallFormat = settled.toolCallFormat;
  contextConfiguration.reasoningConfig = settled.reasoningConfig;
  contextConfiguration.messageGenerator = settled.messageGenerator;
  contextConfiguration.generationConfig = settled.generationConfig;
  return contextConfiguration;
}

} // namespace pellucor
