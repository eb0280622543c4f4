#pragma once
// Maps a configuration's model type to the creators that build a model from the raw bytes of
// "config.json". Several creators may share a type; the first whose matcher accepts the bytes
// builds the model. Every operation runs under the registry's lock, one at a time.
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pellucor {

using ConfigurationBytes = std::string;

template <typename Product> class ModelTypeRegistry {
public:
  using Creator = std::function<Product(const ConfigurationBytes&)>;
  using Matcher = std::function<bool(const ConfigurationBytes&)>;

  ModelTypeRegistry() = default;
  /// Each creator becomes the single entry of its type, accepting every configuration.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, creator] : creators) creators_[type] = {CreatorEntry{acceptAll(), creator}};
  }

  /// Replaces every entry of the type by one that accepts every configuration.
  void registerModelType(const std::string& type, Creator creator) {
    std::lock_guard lock(mutex_);
    creators_[type] = {CreatorEntry{acceptAll(), std::move(creator)}};
  }
  /// Appends an entry with its own matcher after the type's existing entries.
  void registerModelType(const std::string& type, Matcher matches, Creator creator) {
    std::lock_guard lock(mutex_);
    creators_[type].push_back(CreatorEntry{std::move(matches), std::move(creator)});
  }

  /// The product of the first entry (in registration order) whose matcher accepts; a creator's
  /// error reaches the caller unchanged. No accepting entry: `unsupportedModelType`.
  Product createModel(const ConfigurationBytes& configuration, const std::string& modelType) {
    std::lock_guard lock(mutex_);
    if (auto it = creators_.find(modelType); it != creators_.end())
      for (const auto& entry : it->second)
        if (entry.matches(configuration)) return entry.create(configuration);
    throw ModelFactoryError::unsupportedModelType(modelType);
  }

  /// The registered model types, in sorted order.
  std::vector<std::string> modelTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    types.reserve(creators_.size());
    for (const auto& entry : creators_) types.push_back(entry.first);
    return types;
  }

  bool contains(const std::string& type) const {
    std::lock_guard lock(mutex_);
    return creators_.count(type) != 0;
  }
  bool contains(const std::string& type, const ConfigurationBytes& configuration) const {
    std::lock_guard lock(mutex_);
    auto it = creators_.find(type);
    if (it == creators_.end()) return false;
    for (const auto& entry : it->second)
      if (entry.matches(configuration)) return true;
    return false;
  }

private:
  struct CreatorEntry {
    Matcher matches;
    Creator create;
  };
  static Matcher acceptAll() {
    return [](const ConfigurationBytes&) { return true; };
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CreatorEntry>> creators_;
};

} // namespace pellucor
