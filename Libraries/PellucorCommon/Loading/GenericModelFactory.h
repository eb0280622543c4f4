#pragma once
// The entry by which a model gets loaded. A model family's factory supplies its registry of known
// configurations, `_load` (build the model from resolved local directories; downloads nothing)
// and `_wrap` (put a loaded context into a container); every public load operation is built on
// them: resolve the configuration to local directories through a Downloader, then load with
// weight-reading progress.
//
// Adopters override `_load(configuration, tokenizerLoader)` and, for kinds of their own, `_wrap`.
// The progress form of `_load` is `_loadWithProgress`, named apart so that an override cannot
// hide it.
#include "PellucorCommon/Loading/Downloader.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Loading/ModelContext.h"
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorCommon/Tokenizer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellucor {

/// Glob patterns requested from a downloader.
inline const std::vector<std::string> tokenizerDownloadPatterns{"*.json", "*.jinja"};
inline const std::vector<std::string> modelDownloadPatterns{"*.safetensors", "*.json", "*.jinja"};

/// The configuration's model identity as local directories: a directory configuration as it is
/// (subdirectory appended), a repository through `downloader` (model files first, then, for a
/// repository tokenizer source, the tokenizer files, whose progress is not reported). Throws
/// ModelConfiguration::DirectoryError for an invalid subdirectory before downloading anything,
/// and the downloader's errors unchanged.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader, bool useLatest,
                                   const ProgressHandler& progressHandler);

/// Runs `load` with weight-reading progress reported to `weights` and the preparation after the
/// reading to `preparation` (each when set): the total is the size of the selected weight files;
/// the total is published only when `load` succeeds.
void runWithWeightProgress(const ResolvedModelConfiguration& configuration, const ProgressHandler& weights,
                           const std::function<void()>& load, const ProgressHandler& preparation = {});

template <typename ContextType, typename ContainerType>
class ModelFactoryOf {
public:
  using Context = ContextType;
  using Container = ContainerType;
  virtual ~ModelFactoryOf() = default;

  /// The factory's registry of known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  /// Loads the model from the resolved local directories; downloads nothing.
  virtual ContextType _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) = 0;
  /// Puts a loaded context into a container. Never throws.
  virtual ContainerType _wrap(ContextType context) = 0;

  ModelConfiguration configuration(const std::string& id) const { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }

  /// `_load` with weight-reading progress; without a weights handler exactly `_load`.
  ContextType _loadWithProgress(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader,
                                const LoadProgressHandlers& progress) {
    if (!progress.weights && !progress.preparation) return _load(configuration, tokenizerLoader);
    std::optional<ContextType> context;
    runWithWeightProgress(
        configuration, progress.weights, [&] { context.emplace(_load(configuration, tokenizerLoader)); },
        progress.preparation);
    return std::move(*context);
  }

  /// Resolves through the downloader (download progress to progress.download), then loads.
  ContextType load(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                   bool useLatest, const LoadProgressHandlers& progress) {
    ProgressHandler download = progress.download ? progress.download : ProgressHandler([](const Progress&) {});
    auto resolved = resolve(configuration, from, useLatest, download);
    return _loadWithProgress(resolved, tokenizerLoader, progress);
  }
  ContextType load(Downloader& from, const TokenizerLoader& tokenizerLoader, const ModelConfiguration& configuration,
                   bool useLatest, const ProgressHandler& progressHandler) {
    return load(from, tokenizerLoader, configuration, useLatest, LoadProgressHandlers::forDownload(progressHandler));
  }
  ContainerType loadContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                              const ModelConfiguration& configuration, bool useLatest, const LoadProgressHandlers& progress) {
    return _wrap(load(from, tokenizerLoader, configuration, useLatest, progress));
  }
  ContainerType loadContainer(Downloader& from, const TokenizerLoader& tokenizerLoader,
                              const ModelConfiguration& configuration, bool useLatest, const ProgressHandler& progressHandler) {
    return _wrap(load(from, tokenizerLoader, configuration, useLatest, progressHandler));
  }

  /// Loads a model lying complete in one local directory (no downloader involved).
  ContextType load(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                   const LoadProgressHandlers& progress = {}) {
    return _loadWithProgress(ResolvedModelConfiguration::forDirectory(directory), tokenizerLoader, progress);
  }
  ContainerType loadContainer(const std::string& directory, const TokenizerLoader& tokenizerLoader,
                              const LoadProgressHandlers& progress = {}) {
    return _wrap(load(directory, tokenizerLoader, progress));
  }
};

/// The factory kind of the text and vision-language libraries: contexts in ModelContainers.
class GenericModelFactory : public ModelFactoryOf<ModelContext, std::shared_ptr<ModelContainer>> {
public:
  std::shared_ptr<ModelContainer> _wrap(ModelContext context) override { return ModelContainer::make(std::move(context)); }
};

} // namespace pellucor
