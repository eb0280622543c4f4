#pragma once
// A loaded model: its configuration, the network, its input processor and its tokenizer. Copies
// share the one model object (and the processor and tokenizer); use ModelContainer to share a
// context between tasks.
#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <memory>

namespace pellucor {

struct ModelContext {
  /// Switches the model (and every module below it) out of training mode, then stores the four
  /// values. Never throws.
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<const UserInputProcessor> processor, std::shared_ptr<const Tokenizer> tokenizer);

  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<const UserInputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;

  /// The stop and format conventions of the configuration, for the generation loop.
  ModelGenerationConventions conventions() const;
};

} // namespace pellucor
