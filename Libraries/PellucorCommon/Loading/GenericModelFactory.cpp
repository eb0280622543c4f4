/*
 * Prepares and surrounds a model load: resolve turns a configuration into local model and
 * tokenizer directories, downloading where needed, and runWithWeightProgress runs the load with a
 * progress reporter bound around it. The directories resolved first also give the second step its
 * total byte count.
 */
#include "PellucorCommon/Loading/GenericModelFactory.h"

namespace pellucor {

ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, Downloader& downloader, bool useLatest,
                                   const ProgressHandler& progressHandler) {
  const auto subdirectory = configuration.normalizedModelSubdirectory();
  auto appendSubdirectory = [&](const std::string& directory) {
    return subdirectory ? (std::filesystem::path(directory) / *subdirectory).string() : directory;
  };

  std::string modelDirectory;
  if (const auto* local = std::get_if<LocalDirectory>(&configuration.id)) {
    modelDirectory = appendSubdirectory(local->path);
  } else {
    const auto& repository = std::get<RepositoryId>(configuration.id);
    std::vector<std::string> patterns;
    for (const auto& pattern : modelDownloadPatterns) patterns.push_back(subdirectory ? *subdirectory + "/" + pattern : pattern);
    // Calling an empty std::function throws, so a missing handler is replaced by one that does
    // nothing.
    modelDirectory = appendSubdirectory(downloader.download(repository.id, repository.revision, patterns, useLatest,
                                                            progressHandler ? progressHandler : ProgressHandler([](const Progress&) {})));
  }

  // Without a tokenizer source of its own, the tokenizer is read from the model directory,
  // subdirectory included.
  std::string tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* local = std::get_if<LocalDirectory>(&*source)) {
      tokenizerDirectory = local->path;
    } else {
      const auto& repository = std::get<TokenizerRepository>(*source);
      tokenizerDirectory = downloader.download(repository.id, repository.revision, tokenizerDownloadPatterns, useLatest,
                                               [](const Progress&) {});
    }
  }
  return ResolvedModelConfiguration::resolved(configuration, modelDirectory, tokenizerDirectory);
}

void runWithWeightProgress(const ResolvedModelConfiguration& configuration, const ProgressHandler& weights,
                           const std::function<void()>& load, const ProgressHandler& preparation) {
  if (!weights && !preparation) {
    load();
    return;
  }
  const auto total = safetensorsByteCount(configuration.modelDirectory, configuration.weightFileSelection);
  auto reporter = std::make_shared<ModelLoadProgressReporter>(total, weights);
  if (preparation) reporter->setPreparationHandler(preparation);
  {
    // loadModelCheckpoint picks the reporter up through ModelLoadProgressScope, so it must be
    // bound while load runs. The block ends the binding before finish(), which is not reached when
    // load throws.
    ModelLoadProgressScope::Binding binding(reporter);
    load();
  }
  reporter->finish();
}

} // namespace pellucor
