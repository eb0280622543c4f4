/*
 * Assembles the resolved value by two routes. A ModelConfiguration goes through resolved, which
 * forwards its fields and the two given directories to make, where the stop-string default is
 * applied. A bare folder goes through forDirectory, which sets just the directories and the name
 * and leaves the other members at their defaults.
 */
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"

namespace pellucor {

ResolvedModelConfiguration ResolvedModelConfiguration::forDirectory(const std::string& directory) {
  ResolvedModelConfiguration r;
  r.modelDirectory = directory;
  r.tokenizerDirectory = directory;
  r.name = ModelConfiguration::directory(directory).name();
  return r;
}

ResolvedModelConfiguration ResolvedModelConfiguration::make(
    std::string modelDirectory, std::string tokenizerDirectory, std::string name, std::string defaultPrompt,
    std::set<std::string> extraEOSTokens, std::optional<std::set<std::string>> stopStrings,
    std::set<int64_t> eosTokenIds, std::optional<ToolCallFormat> toolCallFormat,
    std::optional<ReasoningConfig> reasoningConfig, std::shared_ptr<const MessageGenerator> messageGenerator,
    std::optional<GenerationConfigFile> generationConfig, WeightFileSelection weightFileSelection,
    std::set<ModelComponent> excludedComponents) {
  ResolvedModelConfiguration r;
  r.modelDirectory = std::move(modelDirectory);
  r.tokenizerDirectory = std::move(tokenizerDirectory);
  r.name = std::move(name);
  r.defaultPrompt = std::move(defaultPrompt);
  // Must run before the next line, which moves extraEOSTokens away. A set that is given but empty
  // stays empty; the fallback applies just to an absent one.
  r.stopStrings = stopStrings ? std::move(*stopStrings) : extraEOSTokens;
  r.extraEOSTokens = std::move(extraEOSTokens);
  r.eosTokenIds = std::move(eosTokenIds);
  r.toolCallFormat = toolCallFormat;
  r.reasoningConfig = std::move(reasoningConfig);
  r.messageGenerator = std::move(messageGenerator);
  r.generationConfig = std::move(generationConfig);
  r.weightFileSelection = weightFileSelection;
  r.excludedComponents = std::move(excludedComponents);
  return r;
}

ResolvedModelConfiguration ResolvedModelConfiguration::resolved(const ModelConfiguration& c, std::string modelDirectory,
                                                                std::string tokenizerDirectory) {
  // Arguments are matched by position, and the directories and the name share one type, so a swap
  // would still compile.
  return make(std::move(modelDirectory), std::move(tokenizerDirectory), c.name(), c.defaultPrompt, c.extraEOSTokens,
              c.stopStrings, c.eosTokenIds, c.toolCallFormat, c.reasoningConfig, c.messageGenerator,
              c.generationConfig, c.weightFileSelection, c.excludedComponents);
}

} // namespace pellucor
