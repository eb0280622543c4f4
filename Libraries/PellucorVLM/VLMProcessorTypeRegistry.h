#pragma once
// The vision-language zoo's table from a declared processor class to the creator of its input
// processor (from the processor configuration's bytes and the tokenizer).
#include "PellucorCommon/Registries/ProcessorTypeRegistry.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellucor::VLMProcessorTypeRegistry {

/// The process-wide registry with the built-in rows.
ProcessorTypeRegistry& shared();
/// The processor classes of the built-in rows, in table order.
std::vector<std::string> builtInProcessorTypes();
/// The creators of a table of rows by processor class; a class listed twice is a programming
/// error and stops the process.
std::map<std::string, ProcessorTypeRegistry::Creator>
creatorsByClass(const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>>& rows);

} // namespace pellucor::VLMProcessorTypeRegistry
