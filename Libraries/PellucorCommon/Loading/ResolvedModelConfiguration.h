#pragma once
// A model configuration with its directories on the local disk: what loading reads from.
#include "PellucorCommon/Loading/ModelConfiguration.h"

namespace pellucor {

struct ResolvedModelConfiguration {
  std::string modelDirectory;
  std::string tokenizerDirectory;
  std::string name;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::string> stopStrings;
  std::set<int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<const MessageGenerator> messageGenerator;
  std::optional<GenerationConfigFile> generationConfig;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  std::set<ModelComponent> excludedComponents;

  /// Every field given; absent stop strings are the extra end-of-sequence texts.
  static ResolvedModelConfiguration make(std::string modelDirectory, std::string tokenizerDirectory, std::string name,
                                         std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                                         std::optional<std::set<std::string>> stopStrings, std::set<int64_t> eosTokenIds,
                                         std::optional<ToolCallFormat> toolCallFormat,
                                         std::optional<ReasoningConfig> reasoningConfig,
                                         std::shared_ptr<const MessageGenerator> messageGenerator,
                                         std::optional<GenerationConfigFile> generationConfig,
                                         WeightFileSelection weightFileSelection,
                                         std::set<ModelComponent> excludedComponents);
  /// A model lying complete in one local folder: both directories are `directory`, the name
  /// follows the directory rule, everything else is empty or absent.
  static ResolvedModelConfiguration forDirectory(const std::string& directory);
  /// `configuration` with final directories (subdirectory already appended); the stop strings
  /// are its effective ones. Touches nothing on disk.
  static ResolvedModelConfiguration resolved(const ModelConfiguration& configuration, std::string modelDirectory,
                                             std::string tokenizerDirectory);
};

} // namespace pellucor
