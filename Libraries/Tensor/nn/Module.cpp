/*
 * Maintains a tree of modules through slots, each tying a key to a field of the owning module.
 * Walks over the slots join keys with dots to form paths such as "layers.0.weight", which listing,
 * updating and replacing all share. Both kinds of update first gather and check every change and
 * only then assign, so a failed check leaves the tree as it was. Freezing is recorded by key in
 * each module's own set, which the trainable listings consult.
 */
#include "Tensor/nn/Module.h"

#include "Tensor/Eval.h"

#include <algorithm>

namespace tensor::nn {
namespace {

// An empty prefix adds no dot, so the root's keys appear bare: "weight", then "layers.0" further
// down.
std::string childKey(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// Array slots with such keys are left out of parameter listings, updates and freezing.
bool isPrivate(const std::string& key) { return !key.empty() && key[0] == '_'; }

// Needs at least one path. The message names the first and counts the others: three paths end in
// "(and 2 more)".
[[noreturn]] void failNaming(const std::string& what, const std::vector<std::string>& paths,
                             const std::string& reason) {
  std::string text = what + " '" + paths.front() + "'" + reason;
  if (paths.size() > 1) text += " (and " + std::to_string(paths.size() - 1) + " more)";
  throw ModuleError("update", text);
}

} // namespace

// Empty parts are kept: "a." gives "a" and "", and an empty path gives one empty part. The result
// therefore has at least one element, and a stray dot fails later as an unknown key.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

void Module::addSlot(Slot slot) {
  // A dot inside a key would make paths ambiguous, since splitPath would cut it into two parts.
  if (slot.key.empty() || slot.key.find('.') != std::string::npos)
    throw ModuleError("registerModule", "Invalid key '" + slot.key + "'");
  for (const Slot& s : slots_)
    if (s.key == slot.key)
      throw ModuleError("registerModule", "Key '" + slot.key + "' is registered twice");
  slots_.push_back(std::move(slot));
}

// The slot stores the field's address, not its value. Later assignments to the field are seen
// through the slot, and the field must stay where it is as long as the slot is used.
void Module::registerParameter(const std::string& key, Array& field) {
  Slot s{key, Slot::Kind::array};
  s.array = &field;
  addSlot(std::move(s));
}

void Module::registerParameters(const std::string& key, std::vector<Array>& field) {
  Slot s{key, Slot::Kind::arrayList};
  s.arrays = &field;
  addSlot(std::move(s));
}

// Children in flattened order: named slots by ascending key, list members by position.
template <typename F> void Module::forEachChild(F&& f) const {
  // Pointers are sorted, so slots_ itself keeps its registration order. List members go by number,
  // which puts 10 after 9; sorted as text, "10" would come before "2".
  std::vector<const Slot*> sorted;
  for (const Slot& s : slots_)
    if (s.kind == Slot::Kind::module || s.kind == Slot::Kind::moduleList) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const Slot* a, const Slot* b) { return a->key < b->key; });
  for (const Slot* s : sorted) {
    if (s->kind == Slot::Kind::module) {
      // Empty module slots are passed over, so f receives no null pointer.
      if (ModulePtr m = s->get()) f(s->key, m);
    } else {
      size_t n = s->count();
      // Positions are not closed up: a list whose second entry is empty yields "key.0" and
      // "key.2", which still match the indices resolveModulePath uses.
      for (size_t i = 0; i < n; ++i)
        if (ModulePtr m = s->getAt(i)) f(childKey(s->key, std::to_string(i)), m);
    }
  }
}

// Adds this module's arrays to `out`, then descends with a longer prefix. Absent optional arrays
// are left out.
void Module::collectParameters(const std::string& prefix, bool trainableOnly, ArrayMap& out) const {
  for (const Slot& s : slots_) {
    if (isPrivate(s.key)) continue;
    // Frozen keys name whole slots, so a list of arrays is skipped or listed as one.
    bool skip = trainableOnly && frozen_.count(s.key) != 0;
    if (s.kind == Slot::Kind::array) {
      if (!skip && s.array->valid()) out.emplace(childKey(prefix, s.key), *s.array);
    } else if (s.kind == Slot::Kind::arrayList) {
      if (skip) continue;
      for (size_t i = 0; i < s.arrays->size(); ++i)
        if ((*s.arrays)[i].valid())
          out.emplace(childKey(childKey(prefix, s.key), std::to_string(i)), (*s.arrays)[i]);
    }
  }
  // The flag is passed down unchanged, but each child consults its own frozen set.
  forEachChild([&](const std::string& key, const ModulePtr& m) {
    m->collectParameters(childKey(prefix, key), trainableOnly, out);
  });
}

ArrayMap Module::parameters() const {
  ArrayMap out;
  collectParameters("", false, out);
  return out;
}

ArrayMap Module::trainableParameters() const {
  ArrayMap out;
  collectParameters("", true, out);
  return out;
}

// Stops at the first valid array that is not frozen, without building a map.
bool Module::hasTrainableParameters() const {
  for (const Slot& s : slots_) {
    if (isPrivate(s.key)) continue;
    switch (s.kind) {
    case Slot::Kind::array:
      if (s.array->valid() && !frozen_.count(s.key)) return true;
      break;
    case Slot::Kind::arrayList:
      // This break leaves the switch, not the loop, so the next slot is still examined.
      if (frozen_.count(s.key)) break;
      for (const Array& a : *s.arrays)
        if (a.valid()) return true;
      break;
    case Slot::Kind::module:
      if (ModulePtr m = s.get(); m && m->hasTrainableParameters()) return true;
      break;
    case Slot::Kind::moduleList:
      for (size_t i = 0, n = s.count(); i < n; ++i)
        if (ModulePtr m = s.getAt(i); m && m->hasTrainableParameters()) return true;
      break;
    }
  }
  return false;
}

NamedModules Module::children() const {
  NamedModules out;
  forEachChild([&](const std::string& key, const ModulePtr& m) { out.emplace_back(key, m); });
  return out;
}

void Module::collectModules(const std::string& prefix, NamedModules& out, bool leavesOnly) {
  // children() returns a copy holding shared pointers, and names only direct children.
  NamedModules kids = children();
  // shared_from_this requires that a shared_ptr already owns this module. With leavesOnly a parent
  // is not listed but its children are still visited; the starting module's path is the empty
  // string.
  if (!leavesOnly || kids.empty()) out.emplace_back(prefix, shared_from_this());
  for (const auto& [key, m] : kids) m->collectModules(childKey(prefix, key), out, leavesOnly);
}

NamedModules Module::namedModules() {
  NamedModules out;
  collectModules("", out, false);
  return out;
}

// A module without children is its own only leaf, under the empty path.
NamedModules Module::leafModules() {
  NamedModules out;
  collectModules("", out, true);
  return out;
}

// Calls f(path, owner, key, slotArray) for every parameter place of the tree, absent optional
// ones included (slotArray then invalid).
template <typename F> void Module::forEachParameterSlot(const std::string& prefix, F&& f) {
  // The slots are visited as mutable references, which lets update write through them. The owner
  // and its key travel along because list elements share one key while their paths differ.
  for (Slot& s : slots_) {
    if (isPrivate(s.key)) continue;
    if (s.kind == Slot::Kind::array) {
      f(childKey(prefix, s.key), *this, s.key, *s.array);
    } else if (s.kind == Slot::Kind::arrayList) {
      for (size_t i = 0; i < s.arrays->size(); ++i)
        f(childKey(childKey(prefix, s.key), std::to_string(i)), *this, s.key, (*s.arrays)[i]);
    }
  }
  forEachChild([&](const std::string& key, const ModulePtr& m) {
    m->forEachParameterSlot(childKey(prefix, key), f);
  });
}

void Module::update(const ArrayMap& parameters, Verify verify) {
  // Pairs of target field and new value, held as pointers into the tree and into `parameters`.
  // Neither is changed until the last loop, so they stay valid.
  std::vector<std::pair<Array*, const Array*>> assignments;
  std::set<std::string> used;
  std::vector<std::string> missing, mismatched;
  std::string mismatchReason;
  forEachParameterSlot("", [&](const std::string& path, Module& owner, const std::string& key,
                               Array& slot) {
    auto it = parameters.find(path);
    // Returns before the path is marked used. An array given for an absent bias therefore counts
    // as unused and fails under noUnusedKeys.
    if (!slot.valid()) return; // an absent optional parameter is not a parameter
    if (it == parameters.end()) {
      // The module that owns the slot may excuse a missing key, whatever module update was called
      // on.
      if (has(verify, Verify::allModelKeysSet) && !owner.acceptsMissingParameter(key))
        missing.push_back(path);
      return;
    }
    // Marked before the shape test, so a wrongly shaped array is not reported as unused as well.
    used.insert(path);
    if (has(verify, Verify::shapeMismatch) && it->second.shape() != slot.shape()) {
      // Only the first mismatch is described, because failNaming prints the first path and the two
      // must belong together.
      if (mismatched.empty())
        mismatchReason = " has shape " + shapeToString(slot.shape()) + " but was given " +
                         shapeToString(it->second.shape());
      mismatched.push_back(path);
      return;
    }
    assignments.emplace_back(&slot, &it->second);
  });
  // Wrong shapes are reported first, then unused keys, then missing ones; only the first kind
  // found is thrown.
  if (!mismatched.empty()) failNaming("Parameter", mismatched, mismatchReason);
  if (has(verify, Verify::noUnusedKeys)) {
    std::vector<std::string> unused;
    for (const auto& [path, array] : parameters)
      if (!used.count(path)) unused.push_back(path);
    if (!unused.empty())
      failNaming("Unused parameter", unused, ": the module has no parameter of that name");
  }
  if (!missing.empty()) failNaming("Missing parameter", missing, ": no array was given for it");
  // Reached only when every check has passed, so a throw above leaves no module half updated.
  for (auto& [slot, value] : assignments) *slot = *value;
}

void Module::update(const NestedItem<Array>& parameters, Verify verify) {
  auto flat = flattened(parameters);
  update(ArrayMap(flat.begin(), flat.end()), verify);
}

struct Module::ModuleTarget {
  Module* owner = nullptr;
  Slot* slot = nullptr;
  size_t index = 0; // for list slots
};

// Walks the path from this module. For "layers.3.attn", "layers" finds a list, "3" picks its
// member, and "attn" is looked up in that member. Paths to arrays are refused.
Module::ModuleTarget Module::resolveModulePath(const std::string& path) {
  std::vector<std::string> parts = splitPath(path);
  Module* m = this;
  for (size_t i = 0; i < parts.size(); ++i) {
    Slot* slot = nullptr;
    for (Slot& s : m->slots_)
      if (s.key == parts[i]) slot = &s;
    if (slot == nullptr || slot->kind == Slot::Kind::array || slot->kind == Slot::Kind::arrayList)
      throw ModuleError("update", "No module slot at '" + path + "'");
    if (slot->kind == Slot::Kind::module) {
      // The last slot is returned without looking at its content, so an empty one can be filled;
      // an empty slot in the middle of the path throws.
      if (i + 1 == parts.size()) return {m, slot, 0};
      ModulePtr next = slot->get();
      if (!next) throw ModuleError("update", "No module slot at '" + path + "'");
      m = next.get();
      continue;
    }
    // A list: the next part is a position.
    if (i + 1 == parts.size()) throw ModuleError("update", "No module slot at '" + path + "'");
    // A list takes two parts of the path, so i advances here as well as in the loop.
    const std::string& pos = parts[++i];
    size_t idx = 0;
    // At most nine digits are accepted. The largest, 999999999, fits an unsigned long of 32 bits,
    // so stoul cannot overflow; signs, spaces and empty parts are refused.
    bool digits = !pos.empty() && pos.size() < 10 &&
                  std::all_of(pos.begin(), pos.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) idx = std::stoul(pos);
    if (!digits || idx >= slot->count())
      throw ModuleError("update", "No module slot at '" + path + "'");
    if (i + 1 == parts.size()) return {m, slot, idx};
    m = slot->getAt(idx).get();
  }
  throw ModuleError("update", "No module slot at '" + path + "'");
}

void Module::updateModules(const NamedModules& modules, Verify verify) {
  std::vector<std::pair<ModuleTarget, ModulePtr>> changes;
  for (const auto& [path, module] : modules) {
    ModuleTarget t;
    try {
      t = resolveModulePath(path);
    } catch (const ModuleError&) {
      // Only Verify::none skips an unknown path or an unfitting module; any other setting throws.
      if (verify == Verify::none) continue;
      throw;
    }
    if (!t.slot->fits(module)) {
      if (verify == Verify::none) continue;
      throw ModuleError("update", std::string("Module '") + path + "' (" +
                                      (module ? module->kind() : "none") +
                                      ") does not fit the slot's class");
    }
    changes.emplace_back(t, module);
  }
  // Replacement starts after all entries have been resolved and tested, so a bad entry late in the
  // list changes nothing.
  for (auto& [t, module] : changes) {
    if (t.slot->kind == Slot::Kind::module) t.slot->set(module);
    else t.slot->setAt(t.index, module);
  }
}

void Module::updateModules(const NestedItem<ModulePtr>& modules, Verify verify) {
  updateModules(flattened(modules), verify);
}

void Module::evalParameters() const {
  std::vector<Array> arrays;
  for (auto& [path, a] : parameters()) arrays.push_back(a);
  // All arrays go to eval in one call; a tree without parameters makes no call.
  if (!arrays.empty()) eval(arrays);
}

void Module::train(bool on) {
  training_ = on;
  forEachChild([&](const std::string&, const ModulePtr& m) { m->train(on); });
}

void Module::setFrozen(bool frozen, bool recursive,
                       const std::optional<std::vector<std::string>>& keys, bool strict) {
  // Private keys are excluded here, so naming one in a strict call throws as if it did not exist.
  // Absent optional arrays are included, so a bias filled in later is already frozen.
  std::set<std::string> local;
  for (const Slot& s : slots_)
    if ((s.kind == Slot::Kind::array || s.kind == Slot::Kind::arrayList) && !isPrivate(s.key))
      local.insert(s.key);
  std::vector<std::string> chosen;
  // No key list means all local parameters, while an empty list chooses none.
  if (keys) {
    for (const std::string& k : *keys) {
      // Keys are gathered before frozen_ is touched, so a strict failure leaves the set as it was.
      if (local.count(k)) chosen.push_back(k);
      else if (strict)
        throw ModuleError(frozen ? "freeze" : "unfreeze",
                          std::string("Module ") + kind() + " has no parameter '" + k + "'");
    }
  } else {
    chosen.assign(local.begin(), local.end());
  }
  for (const std::string& k : chosen) {
    if (frozen) frozen_.insert(k);
    else frozen_.erase(k);
  }
  if (recursive) {
    // Children are called with strict off: a key such as "bias" need not exist in every module
    // below, only in the one the call was made on.
    forEachChild([&](const std::string&, const ModulePtr& m) {
      if (frozen) m->freeze(true, keys, false);
      else m->unfreeze(true, keys, false);
    });
  }
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  setFrozen(true, recursive, keys, strict);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                      bool strict) {
  setFrozen(false, recursive, keys, strict);
}

} // namespace tensor::nn
