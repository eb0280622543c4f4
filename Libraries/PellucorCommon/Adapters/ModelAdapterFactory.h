#pragma once
// Turns a hub id or a local directory into an adapter: fetches the adapter's files when needed,
// reads its "fine_tune_type" and lets the registry's creator of that type build it. Also the
// operations that apply, fuse, remove or temporarily apply an adapter on a language model and
// re-prepare its inference state afterwards.
#include "PellucorCommon/Adapters/ModelAdapterTypeRegistry.h"
#include "PellucorCommon/Loading/Downloader.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"

#include <functional>
#include <memory>

namespace pellucor {

class LanguageModel;

class ModelAdapterFactory {
public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry) : registry(std::move(registry)) {}

  /// The process-wide factory: "lora" and "dora" both built by LoRAContainer::from(directory).
  static ModelAdapterFactory& shared();

  /// A hub id is downloaded ("*.safetensors", "*.json", "*.jinja"); a directory is used as it is.
  /// Download, file and decoding errors propagate, and an unknown type is
  /// ModelAdapterError::unsupportedAdapterType.
  std::shared_ptr<ModelAdapter> load(Downloader& downloader, const ModelConfiguration& configuration,
                                     bool useLatest = false, const ProgressHandler& progress = {});

  std::shared_ptr<ModelAdapterTypeRegistry> registry;
};

/// The adapter's load, then the model's inference-state preparation (also after a failed load,
/// whose error is then rethrown).
void loadAdapter(LanguageModel& model, const ModelAdapter& adapter);
/// The adapter's fuse, then the inference-state preparation (also after an error).
void fuseAdapter(LanguageModel& model, const ModelAdapter& adapter);
/// The adapter's unload, then the inference-state preparation.
void unloadAdapter(LanguageModel& model, const ModelAdapter& adapter) noexcept;
/// Loads the adapter, runs the body and in every case unloads it again; returns the body's
/// result or rethrows the first error.
template <typename Body>
auto performWithAdapter(LanguageModel& model, const ModelAdapter& adapter, Body&& body) -> decltype(body());

namespace detail {
void beginAdapterScope(LanguageModel& model, const ModelAdapter& adapter);
void endAdapterScope(LanguageModel& model, const ModelAdapter& adapter) noexcept;
} // namespace detail

template <typename Body>
auto performWithAdapter(LanguageModel& model, const ModelAdapter& adapter, Body&& body) -> decltype(body()) {
  struct Scope {
    LanguageModel& model;
    const ModelAdapter& adapter;
    ~Scope() { detail::endAdapterScope(model, adapter); }
  } scope{model, adapter};
  detail::beginAdapterScope(model, adapter);
  return body();
}

} // namespace pellucor
