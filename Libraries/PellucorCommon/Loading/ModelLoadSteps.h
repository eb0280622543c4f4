#pragma once
// The steps the model factories share when they load a local model: reading "config.json" and
// "generation_config.json", settling the end-of-sequence ids, stop strings, tool-call format and
// reasoning settings of the load, and the configuration the loaded context reports.
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace pellucor {

class ChatConventionsRegistry;
class LanguageModel;

/// True for the errors of a configuration that does not decode: DecodingError, Json5Error,
/// ConfigurationValueError and the JSON library's own errors.
bool isConfigurationDecodingError(const std::exception& error);

/// Throws ModelFactoryError::configurationDecodingError for "config.json" of the model `name`.
[[noreturn]] void throwConfigurationDecodingError(const std::string& name, const std::exception& error);

/// Runs `body`; the errors of a configuration that does not decode become
/// ModelFactoryError::configurationDecodingError, every other error passes unchanged.
template <typename Body> auto decodingModelConfiguration(const std::string& name, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    if (isConfigurationDecodingError(error)) throwConfigurationDecodingError(name, error);
    throw;
  }
}

/// "config.json" is a few kilobytes; anything past this is not a model configuration.
inline constexpr std::uintmax_t maximumModelConfigurationBytes = 64u << 20;

/// The bytes of `directory`/"config.json". Throws ModelFactoryError::configurationFileError
/// (naming the model `name`) when it is missing, unreadable or larger than a configuration can be.
std::string readModelConfiguration(const std::string& directory, const std::string& name);

/// `directory`/"generation_config.json", or nothing when it is missing, too large or broken.
std::optional<GenerationConfigFile> readGenerationConfig(const std::string& directory);

/// True when the two paths name one folder (a trailing separator does not count).
bool sameDirectory(const std::string& a, const std::string& b);

/// `configuration` with what the load settles: the end-of-sequence ids (the generation file's
/// replace config.json's), the generation file's stop strings and settings, and, where the caller
/// gave none, the tool-call format and reasoning settings of the conventions registry, else of the
/// tokenizer folder and the model. Also merges the generation file's suppressed tokens into the
/// model's.
ResolvedModelConfiguration resolveLoadSettings(const ResolvedModelConfiguration& configuration,
                                               const BaseConfiguration& base, const std::string& modelType,
                                               const std::shared_ptr<LanguageModel>& model,
                                               const ChatConventionsRegistry& conventions);

/// The configuration a loaded model context reports: the model folder (and the tokenizer folder
/// where it differs) with the settled prompt, end-of-sequence, tool, reasoning and generation
/// settings of `settled`.
ModelConfiguration loadedContextConfiguration(const ResolvedModelConfiguration& settled);

} // namespace pellucor
