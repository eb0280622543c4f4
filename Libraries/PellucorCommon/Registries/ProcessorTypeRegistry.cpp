/*
 * Stores processor creators by type and runs the matching one on request.
 */
#include "PellucorCommon/Registries/ProcessorTypeRegistry.h"

namespace pellucor {

void ProcessorTypeRegistry::registerProcessorType(const std::string& type, Creator creator) {
  std::lock_guard lock(mutex_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<UserInputProcessor> ProcessorTypeRegistry::createModel(
    const ConfigurationBytes& configuration, const std::string& processorType,
    std::shared_ptr<const Tokenizer> tokenizer) {
  std::lock_guard lock(mutex_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  // The creator runs with the lock held, so it must not call back into this registry: the mutex is
  // not recursive.
  return it->second(configuration, std::move(tokenizer));
}

} // namespace pellucor
