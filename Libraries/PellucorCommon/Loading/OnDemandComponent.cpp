/*
 * Lets parts of a model, such as vision, stay out of memory until an input needs them.
 * prepareComponents decides for each component whether its modules sit in the model's tree or its
 * object is armed with a source. An armed object is pending; pendingOnDemandComponents picks out
 * those an input calls for, and loadModule builds the module tree, fills it from the checkpoint
 * and publishes it. The state, source and module of an object change together under its state
 * lock.
 */
#include "PellucorCommon/Loading/OnDemandComponent.h"

#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Utilities/Logger.h"
#include "Tensor/Eval.h"

#include <future>

namespace pellucor {

std::set<ModelComponent> ModelComponent::needed(const LMInput& by) {
  if (by.image || by.video) return {ModelComponent::vision()};
  return {};
}

namespace {
bool inNamespace(const std::string& name, const std::string& ns) {
  if (ns.empty()) return true;
  // Matches whole dotted segments: "vision" covers "vision" and "vision.layer" but not
  // "vision2.layer".
  return name == ns || (name.size() > ns.size() && name.compare(0, ns.size(), ns) == 0 && name[ns.size()] == '.');
}
} // namespace

ModelCheckpoint AnyOnDemandComponent::Source::checkpoint() const {
  // A tensor is kept when it falls in at least one namespace. An empty list keeps nothing, whereas
  // a list holding an empty namespace keeps everything.
  auto checkpoint = loadModelCheckpoint(urls, [this](const std::string& name) {
    for (const auto& ns : namespaces)
      if (inNamespace(name, ns)) return true;
    return false;
  });
  // Set before prepare runs, so that the hook receives the quantization along with the tensors.
  checkpoint.perLayerQuantization = perLayerQuantization;
  return prepare ? prepare(std::move(checkpoint)) : checkpoint;
}

AnyOnDemandComponent::AnyOnDemandComponent(ModelComponent component, std::function<tensor::nn::ModulePtr()> make)
    : component_(std::move(component)), make_(std::move(make)) {}

bool AnyOnDemandComponent::isLoaded() const {
  std::lock_guard guard(stateLock_);
  return state_ == State::loaded;
}

bool AnyOnDemandComponent::isPending() const {
  std::lock_guard guard(stateLock_);
  return state_ == State::pending;
}

void AnyOnDemandComponent::setSource(std::optional<Source> source) {
  std::lock_guard guard(stateLock_);
  // A new source also discards a module that was already loaded, so the next loadModule() builds a
  // fresh one. Clearing the source makes the component unavailable.
  module_.reset();
  state_ = source ? State::pending : State::unavailable;
  source_ = std::move(source);
}

tensor::nn::ModulePtr AnyOnDemandComponent::loadedModule() const {
  std::lock_guard guard(stateLock_);
  return state_ == State::loaded ? module_ : nullptr;
}

std::optional<std::vector<tensor::Array>> AnyOnDemandComponent::loadedTensors() const {
  auto module = loadedModule();
  if (!module) return std::nullopt;
  std::vector<tensor::Array> arrays;
  for (auto& [path, array] : module->parameters()) arrays.push_back(array);
  return arrays;
}

tensor::nn::ModulePtr AnyOnDemandComponent::loadModule() {
  // This lock is held for the entire load, so a second caller waits and then gets the finished
  // module from the check below. The state lock is taken only briefly, which lets isLoaded() and
  // isPending() answer while a load is running. Where both are held, the load lock comes first.
  std::lock_guard load(loadLock_);
  State state;
  std::optional<Source> source;
  {
    std::lock_guard guard(stateLock_);
    state = state_;
    if (state == State::loaded) return module_;
    source = source_;
  }
  if (state == State::unavailable || !source) throw OnDemandComponentError::unavailable(component_);
  // The tree becomes visible only once it is complete: a failure drops it and stays pending.
  auto tree = make_();
  auto checkpoint = source->checkpoint();
  applyCheckpoint(checkpoint, *tree);
  // Evaluated before it is published, so modelMemory(), which throws on unevaluated arrays, can
  // measure the component as soon as it shows as loaded.
  tree->evalParameters();
  std::lock_guard guard(stateLock_);
  state_ = State::loaded;
  module_ = tree;
  return tree;
}

void AnyOnDemandComponent::loadInBackground() {
  // The work runs on another thread, but get() waits for it: the call returns once the module is
  // loaded, and an error from loadModule() is thrown again here.
  std::async(std::launch::async, [this] { loadModule(); }).get();
}

std::vector<OnDemandComponentPtr> pendingOnDemandComponents(const LanguageModel& model,
                                                            const std::set<ModelComponent>& among) {
  if (among.empty()) return {};
  auto* providing = dynamic_cast<const ModelComponentsProviding*>(&model);
  if (!providing) return {};
  std::vector<OnDemandComponentPtr> result;
  for (const auto& object : providing->onDemandComponents())
    if (object && among.count(object->component()) && object->isPending()) result.push_back(object);
  return result;
}

void loadOnDemandComponents(const std::vector<OnDemandComponentPtr>& components) {
  // Components load one after another. A failure leaves the loop, so those after it stay pending
  // while those before it stay loaded.
  for (const auto& object : components) object->loadInBackground();
}

// Returns the namespaces for which the model has no module in place, either because the component
// is skipped or because nothing could be installed. For a component with an on-demand object,
// exclusion wins over the loading mode; immediate loading puts its modules in the model, and
// otherwise the object is armed for later.
std::vector<std::string> prepareComponents(LanguageModel& model, const std::vector<std::string>& urls,
                                           const std::set<ModelComponent>& excluded, ComponentLoading loading,
                                           const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  auto* providing = dynamic_cast<ModelComponentsProviding*>(&model);
  if (!providing) return {};

  std::map<ModelComponent, OnDemandComponentPtr> objects;
  for (const auto& object : providing->onDemandComponents())
    if (object) objects.emplace(object->component(), object); // the first of a component wins

  std::set<std::string> modulePaths;
  // Taken once, before the tree changes: the tests for a present destination below all refer to
  // the model as it was passed in.
  for (const auto& [path, module] : model.namedModules()) modulePaths.insert(path);

  // The model is held weakly: an armed object does not keep its model alive.
  std::weak_ptr<tensor::nn::Module> weakModel = model.weak_from_this();

  auto setModule = [&](const std::string& path, tensor::nn::ModulePtr module) {
    model.updateModules(tensor::nn::NamedModules{{path, std::move(module)}}, tensor::nn::Verify::all);
  };

  std::vector<std::string> skipped;
  for (const auto& [component, parts] : providing->modelComponents()) {
    auto found = objects.find(component);
    const OnDemandComponentPtr object = found == objects.end() ? nullptr : found->second;
    const bool isExcluded = excluded.count(component) != 0;
    bool skip = false;
    if (object) {
      if (isExcluded) {
        object->setSource(std::nullopt);
        skip = true;
      } else if (loading == ComponentLoading::immediate) {
        // No source is needed here, because skip stays false and the modules become part of the
        // model's own tree.
        object->setSource(std::nullopt);
      } else {
        AnyOnDemandComponent::Source source;
        source.urls = urls;
        // One source gathers the namespaces of all parts, so the component later loads as a whole.
        for (const auto& part : parts) source.namespaces.insert(source.namespaces.end(), part.namespaces.begin(), part.namespaces.end());
        source.perLayerQuantization = perLayerQuantization;
        source.prepare = [weakModel, part = component](ModelCheckpoint checkpoint) {
          // The lock keeps the model alive while it prepares the checkpoint. If the model is
          // already gone, the cast of a null pointer gives null and the load fails as unavailable.
          auto held = weakModel.lock();
          auto* owner = dynamic_cast<LanguageModel*>(held.get());
          if (!owner) throw OnDemandComponentError::unavailable(part);
          return owner->prepareCheckpoint(std::move(checkpoint));
        };
        object->setSource(std::move(source));
        skip = true;
      }
    } else if (isExcluded) {
      // A component without an on-demand object cannot be left out: skip stays false and its
      // modules remain. The break limits this to one warning per component, however many parts it
      // has.
      for (const auto& part : parts) {
        if (modulePaths.count(part.destination)) {
          std::string type = model.typeName();
          if (auto dot = type.rfind('.'); dot != std::string::npos) type = type.substr(dot + 1);
          log::warning("model-component", type + " loads its built-in " + component.name +
                                              " component: excludedComponents only skips on-demand components.");
          break;
        }
      }
    }

    std::optional<std::map<std::string, tensor::nn::ModulePtr>> built;
    for (const auto& part : parts) {
      const bool present = modulePaths.count(part.destination) != 0;
      if (skip) {
        // A module the model was built with is replaced by null, so the skipped part does not stay
        // in the tree.
        if (present) setModule(part.destination, nullptr);
        skipped.insert(skipped.end(), part.namespaces.begin(), part.namespaces.end());
      } else if (!present) {
        tensor::nn::ModulePtr install;
        if (object) {
          // The tree is made at most once per component, and only if a part is missing, so all
          // installed parts come from the same instance. A null tree leaves the map empty, and
          // those parts are then reported as skipped.
          if (!built) {
            built.emplace();
            auto tree = object->makeModule();
            if (tree)
              for (const auto& [path, module] : tree->namedModules()) built->emplace(path, module);
          }
          if (auto it = built->find(part.destination); it != built->end()) install = it->second;
        }
        if (install) setModule(part.destination, install);
        else skipped.insert(skipped.end(), part.namespaces.begin(), part.namespaces.end());
      }
    }
  }
  return skipped;
}

} // namespace pellucor
