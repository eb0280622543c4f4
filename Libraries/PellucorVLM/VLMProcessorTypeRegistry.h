#pragma once
// The vision-language zoo's table from a declared processor class to the creator of its input
// processor (from the processor configuration's bytes and the tokenizer).
#include "PellucorCommon/Registries/ProcessorTypeRegistry.h"

#include <string>
#include <vector>

namespace pellucor::VLMProcessorTypeRegistry {

/// The process-wide registry with the built-in rows.
ProcessorTypeRegistry& shared();
/// The processor classes of the built-in rows, in table order.
std::vector<std::string> builtInProcessorTypes();

} // namespace pellucor::VLMProcessorTypeRegistry
