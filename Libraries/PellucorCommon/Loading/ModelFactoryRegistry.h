#pragma once
// Finds the model factories present in the process, and the free loading functions that try
// them in turn (for callers that do not know which factory fits a model).
//
// Factories are found through trampolines: functions that return a factory or nothing. The two
// built-in trampolines look up the names "PellucorVLM.TrampolineModelFactory" and
// "PellucorLLM.TrampolineModelFactory" in a registration table at each call; a library that is
// absent (or has not registered) contributes nothing.
//
// Registering: our libraries are static archives, and the linker drops an object file that
// nothing references, together with any self-registering static object in it. A library
// therefore registers from code that is certainly linked: its factory's shared() and an explicit
// `registerModelFactories()`-style function the application calls at start-up each call
// registerModelFactoryTrampoline (registering a name again replaces the entry, so repeated calls
// are harmless).
#include "PellucorCommon/Loading/GenericModelFactory.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

using ModelFactoryPtr = std::shared_ptr<GenericModelFactory>;
/// Returns a factory, or null for nothing.
using ModelFactoryTrampoline = std::function<ModelFactoryPtr()>;

inline constexpr const char* vlmTrampolineModelFactoryName = "PellucorVLM.TrampolineModelFactory";
inline constexpr const char* llmTrampolineModelFactoryName = "PellucorLLM.TrampolineModelFactory";

/// Enters (or replaces) the trampoline class of `name` in the registration table.
void registerModelFactoryTrampoline(const std::string& name, ModelFactoryTrampoline modelFactory);
/// Removes a name from the table (for tests).
void unregisterModelFactoryTrampoline(const std::string& name);
/// The registered trampoline of `name`, if any.
std::optional<ModelFactoryTrampoline> registeredModelFactoryTrampoline(const std::string& name);

class ModelFactoryRegistry {
public:
  /// The one registry, created on first use with the two built-in trampolines (vision-language
  /// first, then text).
  static ModelFactoryRegistry& shared();

  /// The factories the trampolines produce, in trampoline order; nothing is cached. Trampolines
  /// run under the registry's lock and must not call back into it.
  std::vector<ModelFactoryPtr> modelFactories();
  /// Appends a trampoline after the existing ones.
  void addTrampoline(ModelFactoryTrampoline trampoline);

  ModelFactoryRegistry();

private:
  std::mutex lock_;
  std::vector<ModelFactoryTrampoline> trampolines_;
};

// ---- Free loading functions ------------------------------------------------------------------
// Each tries the shared registry's factories in order and returns the first success. Failures
// move on to the next factory; the last factory's error is thrown. With no factory at all they
// throw ModelFactoryError::noModelFactoryAvailable.

ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                       bool useLatest, const LoadProgressHandlers& progress);
ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                       bool useLatest, const ProgressHandler& progressHandler);
std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const LoadProgressHandlers& progress);
std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const ProgressHandler& progressHandler);

/// By repository id and revision: a plain hub configuration (no registry conventions applied,
/// tokenizer read from the model directory).
ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest, const LoadProgressHandlers& progress);
ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest, const ProgressHandler& progressHandler);
std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision, bool useLatest,
                                                   const LoadProgressHandlers& progress);
std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision, bool useLatest,
                                                   const ProgressHandler& progressHandler);

/// From a local directory.
ModelContext loadModel(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                       const LoadProgressHandlers& progress = {});
std::shared_ptr<ModelContainer> loadModelContainer(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                                                   const LoadProgressHandlers& progress = {});

} // namespace pellucor
