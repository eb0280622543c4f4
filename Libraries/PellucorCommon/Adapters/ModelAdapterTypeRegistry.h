#pragma once
// Adapter kinds by type string (the "fine_tune_type" of an adapter's configuration): each has a
// creator that builds the adapter from its directory.
#include "PellucorCommon/Adapters/ModelAdapter.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pellucor {

class ModelAdapterTypeRegistry {
public:
  using Creator = std::function<std::shared_ptr<ModelAdapter>(const std::string& directory)>;

  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}
  virtual ~ModelAdapterTypeRegistry() = default;

  /// Stores the creator of `type`, replacing an earlier one.
  virtual void registerAdapterType(const std::string& type, Creator creator);
  /// The adapter built by the creator of `type` (exact, case-sensitive; the creator runs
  /// outside the lock). No creator: ModelAdapterError::unsupportedAdapterType(type).
  virtual std::shared_ptr<ModelAdapter> createAdapter(const std::string& directory, const std::string& type);

private:
  std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

} // namespace pellucor
