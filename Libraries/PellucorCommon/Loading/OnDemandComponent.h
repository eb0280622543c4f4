#pragma once
// Optional model parts (a vision tower, an audio encoder) kept out of the main weight load and
// loaded from the same weight files the first time an input needs them. A model declares its
// parts through ModelComponentsProviding; prepareComponents arms them for one load.
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/CheckpointComponent.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "Tensor/nn/Module.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class LanguageModel;

/// How a load treats the model's on-demand components.
enum class ComponentLoading { onFirstUse, immediate };

class OnDemandComponentError : public std::runtime_error {
public:
  enum class Kind { unavailable };
  static OnDemandComponentError unavailable(const ModelComponent& component) {
    return OnDemandComponentError(component, "The model was loaded without its " + component.name + " component.");
  }
  Kind kind() const { return Kind::unavailable; }
  const ModelComponent& component() const { return component_; }

private:
  OnDemandComponentError(ModelComponent component, const std::string& what)
      : std::runtime_error(what), component_(std::move(component)) {}
  ModelComponent component_;
};

/// One lazily loaded part. States: unavailable (at creation, or excluded, or taken into the main
/// load), pending with a source (armed for loading on first use), loaded with its module tree.
class AnyOnDemandComponent {
public:
  /// Where the part's tensors lie and how to prepare them.
  struct Source {
    std::vector<std::string> urls;
    std::vector<std::string> namespaces;
    std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
    std::function<ModelCheckpoint(ModelCheckpoint)> prepare;
    /// Reads only the tensors under `namespaces` (an empty namespace accepts every name), sets
    /// the quantization plan and returns `prepare` of the result.
    ModelCheckpoint checkpoint() const;
  };

  AnyOnDemandComponent(ModelComponent component, std::function<tensor::nn::ModulePtr()> make);
  virtual ~AnyOnDemandComponent() = default;
  AnyOnDemandComponent(const AnyOnDemandComponent&) = delete;
  AnyOnDemandComponent& operator=(const AnyOnDemandComponent&) = delete;

  const ModelComponent& component() const { return component_; }
  bool isLoaded() const;
  bool isPending() const;
  /// Pending with the source, or unavailable when absent, whatever the state was.
  void setSource(std::optional<Source> source);

  /// The loaded tree, loading it on this thread if needed. A failed load leaves the object
  /// pending (the next need retries) and drops the partly built tree.
  tensor::nn::ModulePtr loadModule();
  /// loadModule on a worker thread; the caller waits.
  void loadInBackground();
  /// The loaded tree, or null when not loaded (no loading).
  tensor::nn::ModulePtr loadedModule() const;
  /// The arrays of the loaded tree, absent when not loaded.
  std::optional<std::vector<tensor::Array>> loadedTensors() const;
  /// A fresh tree from the builder (used by prepareComponents for parts the model lacks).
  tensor::nn::ModulePtr makeModule() const { return make_(); }

private:
  enum class State { unavailable, pending, loaded };
  ModelComponent component_;
  std::function<tensor::nn::ModulePtr()> make_;
  mutable std::mutex stateLock_;
  std::mutex loadLock_;
  State state_ = State::unavailable;
  std::optional<Source> source_;
  tensor::nn::ModulePtr module_;
};

/// The typed form: `load` returns the tree as T.
template <typename T>
class OnDemandComponent : public AnyOnDemandComponent {
public:
  OnDemandComponent(ModelComponent component, std::function<std::shared_ptr<T>()> make)
      : AnyOnDemandComponent(std::move(component), [make = std::move(make)]() -> tensor::nn::ModulePtr { return make(); }) {}
  std::shared_ptr<T> load() { return std::static_pointer_cast<T>(loadModule()); }
};

using OnDemandComponentPtr = std::shared_ptr<AnyOnDemandComponent>;

/// Adopted by models with optional parts.
class ModelComponentsProviding {
public:
  virtual ~ModelComponentsProviding() = default;
  /// Per component, where its tensors lie in the checkpoint.
  virtual std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const = 0;
  /// The objects that can load components on demand (owned by the model).
  virtual std::vector<OnDemandComponentPtr> onDemandComponents() const = 0;
};

/// Arms the model's on-demand components for one load and returns the checkpoint namespaces the
/// main read must skip. May remove sub-modules of deferred or excluded parts, or install ones the
/// main load should fill. Throws the layer set's ModuleError when that fails.
std::vector<std::string> prepareComponents(LanguageModel& model, const std::vector<std::string>& urls,
                                           const std::set<ModelComponent>& excluded, ComponentLoading loading,
                                           const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

/// The model's pending objects whose component is in `among`, in the model's order.
std::vector<OnDemandComponentPtr> pendingOnDemandComponents(const LanguageModel& model,
                                                            const std::set<ModelComponent>& among);

/// Loads each object in order, one at a time; the first failure ends it with that error.
void loadOnDemandComponents(const std::vector<OnDemandComponentPtr>& components);

} // namespace pellucor
