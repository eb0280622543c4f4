#pragma once
// Names one model (a hub repository at a revision, or a local directory) and carries the
// generation conventions that go with it. Path derivation validates the model subdirectory:
// only canonical repository-relative paths are ever joined to a directory.
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Loading/WeightFiles.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

namespace pellucor {

/// A hub repository at a branch, tag or commit.
struct RepositoryId {
  std::string id;
  std::string revision;
  bool operator==(const RepositoryId&) const = default;
};
/// A local directory.
struct LocalDirectory {
  std::string path;
  bool operator==(const LocalDirectory&) const = default;
};

/// Where the tokenizer lives when it is not beside the weights.
struct TokenizerRepository {
  std::string id;
  std::optional<std::string> revision;
  bool operator==(const TokenizerRepository&) const = default;
};
using TokenizerSource = std::variant<TokenizerRepository, LocalDirectory>;

class ModelConfiguration {
public:
  using Identifier = std::variant<RepositoryId, LocalDirectory>;

  class DirectoryError : public std::runtime_error {
  public:
    enum class Kind { unresolvedModelDirectory, unresolvedTokenizerDirectory, invalidModelSubdirectory };
    DirectoryError(Kind kind, std::string value);
    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }
    bool operator==(const DirectoryError& o) const { return kind_ == o.kind_ && value_ == o.value_; }

  private:
    Kind kind_;
    std::string value_;
  };

  /// A hub repository at `revision`.
  ModelConfiguration(std::string id, std::string revision = "main",
                     std::optional<std::string> modelSubdirectory = std::nullopt,
                     std::optional<TokenizerSource> tokenizerSource = std::nullopt);
  /// A local directory.
  static ModelConfiguration directory(std::string path, std::optional<std::string> modelSubdirectory = std::nullopt,
                                      std::optional<TokenizerSource> tokenizerSource = std::nullopt);

  Identifier id;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::optional<std::set<std::string>> stopStrings;
  std::set<int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  std::set<ModelComponent> excludedComponents;
  std::shared_ptr<const MessageGenerator> messageGenerator;
  std::optional<GenerationConfigFile> generationConfig;

  const std::optional<std::string>& modelSubdirectory() const { return modelSubdirectory_; }
  const std::optional<TokenizerSource>& tokenizerSource() const { return tokenizerSource_; }

  /// The repository id, or "<parent>/<directory>" for a local directory.
  std::string name() const;
  const std::set<std::string>& effectiveStopStrings() const { return stopStrings ? *stopStrings : extraEOSTokens; }
  /// Throws DirectoryError (see the cases) for a hub configuration or an invalid subdirectory.
  std::string modelDirectory() const;
  std::string tokenizerDirectory() const;
  std::string appendingModelSubdirectory(const std::string& to) const;
  std::optional<std::string> normalizedModelSubdirectory() const;

  /// Message generators count as equal when they are of the same concrete type.
  bool operator==(const ModelConfiguration& other) const;

private:
  ModelConfiguration(Identifier identifier, std::optional<std::string> modelSubdirectory,
                     std::optional<TokenizerSource> tokenizerSource);
  std::optional<std::string> modelSubdirectory_;
  std::optional<TokenizerSource> tokenizerSource_;
};

} // namespace pellucor
