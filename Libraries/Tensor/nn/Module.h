#pragma once
// Modules: trees of layers whose parameters sit under the keys of a checkpoint.
//
// A module registers its parameters and child modules in its constructor, in declaration order,
// under the keys that name them in a checkpoint; the members themselves stay ordinary fields:
//
//   class Mlp : public tensor::nn::Module {
//   public:
//     Mlp(int64_t dims, int64_t hidden) {
//       gate = std::make_shared<Linear>(dims, hidden, false);
//       up = std::make_shared<Linear>(dims, hidden, false);
//       down = std::make_shared<Linear>(hidden, dims, false);
//       registerModule("gate_proj", gate);
//       registerModule("up_proj", up);
//       registerModule("down_proj", down);
//     }
//     const char* kind() const override { return "Mlp"; }
//     Array operator()(const Array& x) const { return (*down)(silu((*gate)(x)) * (*up)(x)); }
//     std::shared_ptr<Linear> gate, up, down;
//   };
//
// Because the tree holds the fields' addresses, modules are neither copied nor moved: they live
// in shared pointers. Replacing a child (quantizing a Linear into a QuantizedLinear) writes the
// field, so the forward code keeps calling through it unchanged.
//
// Paths join keys with "." and list positions as their index ("layers.3.mlp.up_proj.weight").
// Keys starting with "_" hold arrays that are not parameters (never listed, never updated).
#include "Tensor/Array.h"
#include "Tensor/Error.h"
#include "Tensor/nn/NestedItem.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tensor::nn {

class Module;
using ModulePtr = std::shared_ptr<Module>;
/// Arrays by dotted path, in ascending path order.
using ArrayMap = std::map<std::string, Array>;
using NamedModules = std::vector<std::pair<std::string, ModulePtr>>;

/// What `Module::update` checks before it changes anything.
enum class Verify : unsigned {
  none = 0,
  noUnusedKeys = 1,     // every given array names a parameter
  allModelKeysSet = 2,  // every parameter receives an array
  shapeMismatch = 4,    // every array has its parameter's shape
  all = 7,
};
inline Verify operator|(Verify a, Verify b) { return Verify(unsigned(a) | unsigned(b)); }
inline bool has(Verify set, Verify flag) { return (unsigned(set) & unsigned(flag)) != 0; }

/// A failed update, naming the parameter or module path at fault.
class ModuleError : public Error {
public:
  using Error::Error;
};

class Module : public std::enable_shared_from_this<Module> {
public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module() = default;

  /// The exact class of the module ("Linear", "QuantizedLinear", ...): exact-class checks
  /// compare this, so a subclass that must not pass for its base names itself.
  virtual const char* kind() const { return "Module"; }

  // ---- Reading the tree ---------------------------------------------------------------------

  /// Every parameter below this module by dotted path.
  ArrayMap parameters() const;
  /// The parameters that are not frozen.
  ArrayMap trainableParameters() const;
  /// Whether trainableParameters() would hold anything, found without building it (no keys are
  /// made): for layers that ask on every call whether they may take a path without gradients.
  bool hasTrainableParameters() const;
  /// The parameters as a nested tree.
  NestedItem<Array> parameterTree() const { return unflattened(parameters()); }
  /// The direct children with their keys (list members as "key.i"), in ascending key order.
  NamedModules children() const;
  /// Every module of the tree with its path, this one first (path ""), then depth first with
  /// named children in ascending key order and list members by position.
  NamedModules namedModules();
  /// The modules without children, in the same order.
  NamedModules leafModules();

  // ---- Changing the tree --------------------------------------------------------------------

  /// Sets parameters from arrays by dotted path. Everything is checked first (per `verify`),
  /// so a failed update changes nothing.
  void update(const ArrayMap& parameters, Verify verify = Verify::all);
  void update(const NestedItem<Array>& parameters, Verify verify = Verify::all);
  /// Replaces (or, given nullptr, removes) child modules by path. With verification, every path
  /// must lead to a module slot and every module fit the slot's class; all are checked first.
  void updateModules(const NamedModules& modules, Verify verify = Verify::all);
  void updateModules(const NestedItem<ModulePtr>& modules, Verify verify = Verify::all);

  /// Evaluates every parameter (after loading, so no lazy work is left for the first call).
  void evalParameters() const;

  // ---- Modes --------------------------------------------------------------------------------

  /// Training mode for this module and all below it.
  virtual void train(bool on = true);
  bool training() const { return training_; }
  /// Freezes parameters: all of this module's (or only `keys`, local parameter keys), and with
  /// `recursive` those of every module below. `strict` makes an unknown key an error.
  virtual void freeze(bool recursive = true,
                      const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true,
                        const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);
  /// Local keys of this module's frozen parameters.
  const std::set<std::string>& frozenKeys() const { return frozen_; }

  /// Called by update for each of this module's parameters (local key) that received no array
  /// under `allModelKeysSet`; return true to accept the gap (the parameter keeps its value).
  virtual bool acceptsMissingParameter(const std::string& key) const {
    (void)key;
    return false;
  }

protected:
  /// Registers a parameter field. An invalid (empty) array is an absent optional parameter.
  void registerParameter(const std::string& key, Array& field);
  /// Registers a list of parameters (paths "key.0", "key.1", ...).
  void registerParameters(const std::string& key, std::vector<Array>& field);
  /// Registers a child field; a null pointer is an absent optional child. A replacement must be
  /// an M (or derived from it).
  template <typename M> void registerModule(const std::string& key, std::shared_ptr<M>& field) {
    Slot s{key, Slot::Kind::module};
    s.get = [&field] { return std::static_pointer_cast<Module>(field); };
    s.fits = [](const ModulePtr& m) { return !m || dynamic_cast<M*>(m.get()) != nullptr; };
    s.set = [&field](ModulePtr m) { field = std::dynamic_pointer_cast<M>(m); };
    addSlot(std::move(s));
  }
  /// Registers a list of children (paths "key.0", "key.1", ...).
  template <typename M>
  void registerModules(const std::string& key, std::vector<std::shared_ptr<M>>& field) {
    Slot s{key, Slot::Kind::moduleList};
    s.count = [&field] { return field.size(); };
    s.getAt = [&field](size_t i) { return std::static_pointer_cast<Module>(field[i]); };
    s.fits = [](const ModulePtr& m) { return m && dynamic_cast<M*>(m.get()) != nullptr; };
    s.setAt = [&field](size_t i, ModulePtr m) { field[i] = std::dynamic_pointer_cast<M>(m); };
    addSlot(std::move(s));
  }

private:
  struct Slot {
    enum class Kind { array, arrayList, module, moduleList };
    Slot(std::string k, Kind kd) : key(std::move(k)), kind(kd) {}
    std::string key;
    Kind kind;
    Array* array = nullptr;
    std::vector<Array>* arrays = nullptr;
    std::function<ModulePtr()> get;
    std::function<size_t()> count;
    std::function<ModulePtr(size_t)> getAt;
    std::function<bool(const ModulePtr&)> fits;
    std::function<void(ModulePtr)> set;
    std::function<void(size_t, ModulePtr)> setAt;
  };
  struct ModuleTarget;

  void addSlot(Slot slot);
  void collectParameters(const std::string& prefix, bool trainableOnly, ArrayMap& out) const;
  void collectModules(const std::string& prefix, NamedModules& out, bool leavesOnly);
  template <typename F> void forEachParameterSlot(const std::string& prefix, F&& f);
  template <typename F> void forEachChild(F&& f) const;
  ModuleTarget resolveModulePath(const std::string& path);
  void setFrozen(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys,
                 bool strict);

  std::vector<Slot> slots_;
  std::set<std::string> frozen_;
  bool training_ = false;
};

/// Turns a path ("model.layers.3") into its components.
std::vector<std::string> splitPath(const std::string& path);

} // namespace tensor::nn
