#pragma once
// A lock-guarded catalogue of known model configurations, keyed by name. An id it does not
// hold still resolves, to a hub configuration of that repository at "main".
#include "PellucorCommon/Loading/ModelConfiguration.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pellucor {

class AbstractModelRegistry {
public:
  AbstractModelRegistry() = default;
  /// Two configurations of one name in the list are a programming error.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;

  /// Inserts each configuration under its name, replacing one of the same name (later wins).
  void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  /// The stored configuration of that name, or a new hub configuration for the id (not stored).
  ModelConfiguration configuration(const std::string& id) const;
  bool contains(const std::string& id) const;
  /// A snapshot of every stored configuration.
  std::vector<ModelConfiguration> models() const;

private:
  mutable std::mutex lock_;
  std::map<std::string, ModelConfiguration> registry_;
};

} // namespace pellucor
