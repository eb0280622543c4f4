/*
 * Keeps the creators in a map behind one mutex, so registration and lookup may come from different
 * threads.
 */
#include "PellucorCommon/Adapters/ModelAdapterTypeRegistry.h"

#include "PellucorCommon/Adapters/ModelAdapterError.h"

namespace pellucor {

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, Creator creator) {
  std::lock_guard guard(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const std::string& directory,
                                                                      const std::string& type) {
  Creator creator;
  {
    // The creator is copied out so that it can call back into the registry without deadlocking on
    // this non-recursive mutex.
    std::lock_guard guard(lock_);
    if (auto it = creators_.find(type); it != creators_.end()) creator = it->second;
  }
  if (!creator) throw ModelAdapterError::unsupportedAdapterType(type);
  return creator(directory);
}

} // namespace pellucor
