/*
 * Builds a model context in inference mode and gathers from its configuration the end tokens, stop
 * strings and formats that the generation loop needs.
 */
#include "PellucorCommon/Loading/ModelContext.h"

namespace pellucor {

ModelContext::ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
                           std::shared_ptr<const UserInputProcessor> processor, std::shared_ptr<const Tokenizer> tokenizer)
    : configuration(std::move(configuration)), model(std::move(model)), processor(std::move(processor)),
      tokenizer(std::move(tokenizer)) {
  // The parameter of the same name has already been moved from, so this-> is needed to reach the
  // member; a null model is accepted.
  if (this->model) this->model->train(false);
}

ModelGenerationConventions ModelContext::conventions() const {
  ModelGenerationConventions c;
  c.eosTokenIds.insert(configuration.eosTokenIds.begin(), configuration.eosTokenIds.end());
  c.extraEOSTokens.assign(configuration.extraEOSTokens.begin(), configuration.extraEOSTokens.end());
  c.stopStrings = configuration.stopStrings;
  c.toolCallFormat = configuration.toolCallFormat;
  c.reasoningConfig = configuration.reasoningConfig;
  return c;
}

} // namespace pellucor
