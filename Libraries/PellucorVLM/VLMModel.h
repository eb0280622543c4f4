#pragma once
// The interface every vision-language model class adopts: a language model whose decoder layers
// take adapters. It adds no requirements of its own.
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Generation/LanguageModel.h"

namespace pellucor {

class VLMModel : public LanguageModel, public LoRAModel {};

/// The smallest processor configuration: the declared processor class ("processor_class",
/// required).
struct BaseProcessorConfiguration {
  std::string processorClass;
};

} // namespace pellucor
