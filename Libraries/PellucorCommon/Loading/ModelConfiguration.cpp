/*
 * Derives names and directories from a model's identifier, and compares configurations. Directory
 * lookups work for local directories only: a repository identifier ends in a DirectoryError that
 * carries its id. The model subdirectory passes through normalizedModelSubdirectory before it is
 * joined to a path, so a bad one is reported when a directory is asked for, not at construction.
 */
#include "PellucorCommon/Loading/ModelConfiguration.h"

#include "PellucorCommon/Loading/RepositoryPath.h"

#include <filesystem>
#include <typeinfo>

namespace pellucor {
namespace {
std::string describe(ModelConfiguration::DirectoryError::Kind kind, const std::string& value) {
  using K = ModelConfiguration::DirectoryError::Kind;
  switch (kind) {
  case K::unresolvedModelDirectory: return "Model configuration '" + value + "' has not been resolved to a local directory.";
  case K::unresolvedTokenizerDirectory: return "Tokenizer source '" + value + "' has not been resolved to a local directory.";
  case K::invalidModelSubdirectory:
    return "Model subdirectory '" + value +
           "' must be a canonical repository-relative path without traversal, control, or glob characters.";
  }
  // Reached only if kind holds none of the enumerators.
  return {};
}
} // namespace

// The base class is initialized first, so describe reads value before it is moved into value_.
ModelConfiguration::DirectoryError::DirectoryError(Kind kind, std::string value)
    : std::runtime_error(describe(kind, value)), kind_(kind), value_(std::move(value)) {}

ModelConfiguration::ModelConfiguration(Identifier identifier, std::optional<std::string> modelSubdirectory,
                                       std::optional<TokenizerSource> tokenizerSource)
    : id(std::move(identifier)), modelSubdirectory_(std::move(modelSubdirectory)),
      tokenizerSource_(std::move(tokenizerSource)) {}

ModelConfiguration::ModelConfiguration(std::string repository, std::string revision,
                                       std::optional<std::string> modelSubdirectory,
                                       std::optional<TokenizerSource> tokenizerSource)
    : ModelConfiguration(Identifier(RepositoryId{std::move(repository), std::move(revision)}),
                         std::move(modelSubdirectory), std::move(tokenizerSource)) {}

ModelConfiguration ModelConfiguration::directory(std::string path, std::optional<std::string> modelSubdirectory,
                                                 std::optional<TokenizerSource> tokenizerSource) {
  return ModelConfiguration(Identifier(LocalDirectory{std::move(path)}), std::move(modelSubdirectory),
                            std::move(tokenizerSource));
}

// For a local directory the last two path parts are used: "/models/org/net/" first loses its
// trailing slash and then gives "org/net".
std::string ModelConfiguration::name() const {
  if (const auto* repo = std::get_if<RepositoryId>(&id)) return repo->id;
  std::filesystem::path p(std::get<LocalDirectory>(id).path);
  if (!p.has_filename()) p = p.parent_path(); // a trailing slash
  // A relative directory lies in the working directory, which is then its parent.
  std::error_code error;
  // With "/models/org" as working directory, "net" becomes "/models/org/net" and gives "org/net".
  // If the working directory can't be read, the path stays relative and the parent part may be
  // empty, as in "/net".
  if (p.is_relative())
    if (const auto cwd = std::filesystem::current_path(error); !error) p = (cwd / p).lexically_normal();
  // Normalizing can leave a trailing slash again: "." in "/models/org" becomes "/models/org/",
  // which needs this second trim to give "models/org".
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

std::optional<std::string> ModelConfiguration::normalizedModelSubdirectory() const {
  if (!modelSubdirectory_) return std::nullopt;
  // Checks without rewriting: a path that is not canonical throws, and an accepted one is returned
  // exactly as given.
  if (!isCanonicalRelativePath(*modelSubdirectory_))
    throw DirectoryError(DirectoryError::Kind::invalidModelSubdirectory, *modelSubdirectory_);
  return *modelSubdirectory_;
}

std::string ModelConfiguration::appendingModelSubdirectory(const std::string& to) const {
  auto sub = normalizedModelSubdirectory();
  // Without a subdirectory the given directory comes back untouched, not even normalized.
  if (!sub) return to;
  return (std::filesystem::path(to) / *sub).string();
}

std::string ModelConfiguration::modelDirectory() const {
  if (const auto* repo = std::get_if<RepositoryId>(&id))
    throw DirectoryError(DirectoryError::Kind::unresolvedModelDirectory, repo->id);
  return appendingModelSubdirectory(std::get<LocalDirectory>(id).path);
}

std::string ModelConfiguration::tokenizerDirectory() const {
  // With no separate source the tokenizer shares the model's directory, subdirectory included, and
  // so also the errors modelDirectory() can throw.
  if (!tokenizerSource_) return modelDirectory();
  // An explicit directory is returned as it is; the model subdirectory is not appended to it.
  if (const auto* dir = std::get_if<LocalDirectory>(&*tokenizerSource_)) return dir->path;
  throw DirectoryError(DirectoryError::Kind::unresolvedTokenizerDirectory, std::get<TokenizerRepository>(*tokenizerSource_).id);
}

bool ModelConfiguration::operator==(const ModelConfiguration& o) const {
  // Two absent generators match; if just one side has a generator, this stays false and the
  // configurations differ.
  bool sameGenerator = !messageGenerator && !o.messageGenerator;
  if (messageGenerator && o.messageGenerator) {
    const MessageGenerator& mine = *messageGenerator;
    const MessageGenerator& theirs = *o.messageGenerator;
    // Compares the types of the objects, not the pointers, so separate instances of one class
    // match; whatever state they hold plays no part.
    sameGenerator = typeid(mine) == typeid(theirs);
  }
  return id == o.id && modelSubdirectory_ == o.modelSubdirectory_ && tokenizerSource_ == o.tokenizerSource_ &&
         defaultPrompt == o.defaultPrompt && extraEOSTokens == o.extraEOSTokens && stopStrings == o.stopStrings &&
         eosTokenIds == o.eosTokenIds && toolCallFormat == o.toolCallFormat && reasoningConfig == o.reasoningConfig &&
         weightFileSelection == o.weightFileSelection && excludedComponents == o.excludedComponents &&
         generationConfig == o.generationConfig && sameGenerator;
}

} // namespace pellucor
