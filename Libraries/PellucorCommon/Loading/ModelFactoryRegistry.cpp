/*
 * Loads a model by trying the available factories in order until one succeeds. Factories are
 * reached through trampolines, functions that return a factory or null. A process-wide table maps
 * names to trampolines, and the registry's two built-in entries look their names up there at each
 * call, so a factory counts only once its trampoline has been registered. The loadModel and
 * loadModelContainer overloads reduce their arguments to a common form and pass one attempt to
 * tryFactories.
 */
#include "PellucorCommon/Loading/ModelFactoryRegistry.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <exception>
#include <map>

namespace pellucor {

namespace {

// The lock guards entries; it is held for a single lookup or change and not while a trampoline
// runs.
struct TrampolineTable {
  std::mutex lock;
  std::map<std::string, ModelFactoryTrampoline> entries;
};

// A function-local static is built on first use, so registration also works from static
// initializers in other source files, whatever their order.
TrampolineTable& table() {
  static TrampolineTable instance;
  return instance;
}

// Keeps only the name, by value, and resolves it when called. Registering, replacing or removing
// the named trampoline later therefore takes effect at the next call.
ModelFactoryTrampoline builtIn(std::string name) {
  return [name = std::move(name)]() -> ModelFactoryPtr {
    auto trampoline = registeredModelFactoryTrampoline(name);
    // Covers both a name that is not registered and one registered with an empty function.
    if (!trampoline || !*trampoline) return nullptr;
    return (*trampoline)();
  };
}

// Returns the first successful result. An error from any factory but the last is dropped: with two
// factories that both fail, the caller sees the second one's error.
template <typename Result, typename Attempt>
Result tryFactories(Attempt attempt) {
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  for (size_t i = 0; i < factories.size(); ++i) {
    try {
      return attempt(*factories[i]);
    } catch (...) {
      // A bare throw passes on the original exception with its type intact.
      if (i + 1 == factories.size()) throw;
    }
  }
  // The last pass of the loop either returns or rethrows; this line only gives every path an
  // ending.
  throw ModelFactoryError::noModelFactoryAvailable(); // not reached
}

ModelConfiguration plainConfiguration(const std::string& id, const std::string& revision) {
  return ModelConfiguration(id, revision);
}

} // namespace

void registerModelFactoryTrampoline(const std::string& name, ModelFactoryTrampoline modelFactory) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  // A second registration under the same name replaces the first.
  t.entries[name] = std::move(modelFactory);
}

void unregisterModelFactoryTrampoline(const std::string& name) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  // Erasing an unknown name does nothing.
  t.entries.erase(name);
}

std::optional<ModelFactoryTrampoline> registeredModelFactoryTrampoline(const std::string& name) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) return std::nullopt;
  // Returns a copy, so the caller can run it after the lock is released, even if the entry is
  // removed meanwhile.
  return it->second;
}

// The order matters: the vlm entry is tried before the llm entry, so when both fail and nothing
// was added, the llm error is reported.
ModelFactoryRegistry::ModelFactoryRegistry()
    : trampolines_{builtIn(vlmTrampolineModelFactoryName), builtIn(llmTrampolineModelFactoryName)} {}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry instance;
  return instance;
}

std::vector<ModelFactoryPtr> ModelFactoryRegistry::modelFactories() {
  // Trampolines run under this lock, and the built-in ones take the table's lock inside it; code
  // that needs both must keep that order. The lock is released on return, before any loading
  // starts.
  std::lock_guard guard(lock_);
  std::vector<ModelFactoryPtr> factories;
  // Empty trampolines and null factories are left out, so the list can be shorter than the
  // trampolines or empty, which tryFactories reports as an error.
  for (const auto& trampoline : trampolines_)
    if (auto factory = trampoline ? trampoline() : nullptr) factories.push_back(std::move(factory));
  return factories;
}

void ModelFactoryRegistry::addTrampoline(ModelFactoryTrampoline trampoline) {
  std::lock_guard guard(lock_);
  // Added trampolines come after the built-in ones, so their factories serve as later fallbacks,
  // and the last one's error is what a failed load reports.
  trampolines_.push_back(std::move(trampoline));
}

ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                       bool useLatest, const LoadProgressHandlers& progress) {
  // Capturing by reference is enough because the attempts run within this call. Each factory tried
  // receives the same progress handlers.
  return tryFactories<ModelContext>(
      [&](GenericModelFactory& f) { return f.load(from, tokenizerLoader, configuration, useLatest, progress); });
}

ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                       bool useLatest, const ProgressHandler& progressHandler) {
  // A plain handler is wrapped so that this overload shares the path of the full set of handlers.
  return loadModel(from, tokenizerLoader, configuration, useLatest, LoadProgressHandlers::forDownload(progressHandler));
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const LoadProgressHandlers& progress) {
  // The factory builds the container itself, so a failure in loadContainer also moves on to the
  // next factory.
  return tryFactories<std::shared_ptr<ModelContainer>>(
      [&](GenericModelFactory& f) { return f.loadContainer(from, tokenizerLoader, configuration, useLatest, progress); });
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const ProgressHandler& progressHandler) {
  return loadModelContainer(from, tokenizerLoader, configuration, useLatest,
                            LoadProgressHandlers::forDownload(progressHandler));
}

ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest, const LoadProgressHandlers& progress) {
  // The id and revision become a configuration, and the factory fallback happens in the overload
  // called here.
  return loadModel(from, tokenizerLoader, plainConfiguration(id, revision), useLatest, progress);
}

ModelContext loadModel(Downloader& from, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest, const ProgressHandler& progressHandler) {
  return loadModel(from, tokenizerLoader, plainConfiguration(id, revision), useLatest, progressHandler);
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision, bool useLatest,
                                                   const LoadProgressHandlers& progress) {
  return loadModelContainer(from, tokenizerLoader, plainConfiguration(id, revision), useLatest, progress);
}

std::shared_ptr<ModelContainer> loadModelContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision, bool useLatest,
                                                   const ProgressHandler& progressHandler) {
  return loadModelContainer(from, tokenizerLoader, plainConfiguration(id, revision), useLatest, progressHandler);
}

ModelContext loadModel(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                       const LoadProgressHandlers& progress) {
  // A local directory needs no downloader, revision or useLatest flag, but the order of factories
  // and the error rule stay the same.
  return tryFactories<ModelContext>([&](GenericModelFactory& f) { return f.load(directory, tokenizerLoader, progress); });
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                                                   const LoadProgressHandlers& progress) {
  return tryFactories<std::shared_ptr<ModelContainer>>(
      [&](GenericModelFactory& f) { return f.loadContainer(directory, tokenizerLoader, progress); });
}

} // namespace pellucor
