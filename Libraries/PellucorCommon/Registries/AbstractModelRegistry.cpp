/*
 * Fills and reads a name-keyed map of model configurations, returning copies so that callers hold
 * nothing that a later registration could change.
 */
#include "PellucorCommon/Registries/AbstractModelRegistry.h"

#include "PellucorCommon/Utilities/CancellationError.h"

namespace pellucor {

AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
  // No lock is needed here, as no other thread can reach the object during construction.
  for (const auto& c : modelConfigurations) {
    // emplace keeps the first entry and reports the clash, unlike insert_or_assign below, which
    // overwrites.
    if (!registry_.emplace(c.name(), c).second)
      fatalError(("duplicate model configuration '" + c.name() + "'").c_str());
  }
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard lock(lock_);
  for (const auto& c : configurations) registry_.insert_or_assign(c.name(), c);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  {
    std::lock_guard lock(lock_);
    if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  }
  // Built after the lock is released, since it reads no shared state.
  return ModelConfiguration(id, "main");
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard lock(lock_);
  return registry_.count(id) != 0;
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard lock(lock_);
  std::vector<ModelConfiguration> out;
  for (const auto& [name, c] : registry_) out.push_back(c);
  return out;
}

} // namespace pellucor
