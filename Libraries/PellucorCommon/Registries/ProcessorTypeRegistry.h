#pragma once
// Maps a processor class (from a processor configuration) to the creator of its input
// processor. Every operation runs under the registry's lock, one at a time.
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pellucor {

class Tokenizer;
class UserInputProcessor;

class ProcessorTypeRegistry {
public:
  using Creator = std::function<std::shared_ptr<UserInputProcessor>(
      const ConfigurationBytes&, std::shared_ptr<const Tokenizer>)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  /// Sets or replaces the creator of the type.
  void registerProcessorType(const std::string& type, Creator creator);
  /// The type's processor; a creator's error reaches the caller unchanged. Unknown type:
  /// `unsupportedProcessorType`.
  std::shared_ptr<UserInputProcessor> createModel(const ConfigurationBytes& configuration,
                                                  const std::string& processorType,
                                                  std::shared_ptr<const Tokenizer> tokenizer);

private:
  std::mutex mutex_;
  std::map<std::string, Creator> creators_;
};

} // namespace pellucor
