#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"

namespace pellucor {

ResolvedModelConfiguration ResolvedModelConfiguration::forDirectory(const std::string& directory) {
  ResolvedModelConfiguration r;
  r.modelDirectory = directory;
  r.tokenizerDirectory = directory;
  r.name = ModelConfiguration::directory(directory).name();
  return r;
}

ResolvedModelConfiguration ResolvedModelConfiguration::resolved(const ModelConfiguration& c, std::string modelDirectory,
                                                                std::string tokenizerDirectory) {
  ResolvedModelConfiguration r;
  r.modelDirectory = std::move(modelDirectory);
  r.tokenizerDirectory = std::move(tokenizerDirectory);
  r.name = c.name();
  r.defaultPrompt = c.defaultPrompt;
  r.extraEOSTokens = c.extraEOSTokens;
  r.stopStrings = c.effectiveStopStrings();
  r.eosTokenIds = c.eosTokenIds;
  r.toolCallFormat = c.toolCallFormat;
  r.reasoningConfig = c.reasoningConfig;
  r.messageGenerator = c.messageGenerator;
  r.generationConfig = c.generationConfig;
  r.weightFileSelection = c.weightFileSelection;
  r.excludedComponents = c.excludedComponents;
  return r;
}

} // namespace pellucor
