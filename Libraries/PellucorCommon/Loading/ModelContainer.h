#pragma once
// The one object through which the rest of the system reaches a loaded model. It owns the
// context and serialises every access to it behind one first-come-first-served mutex; long work
// (preparing input, tokenising, loading components, the generation loop) runs outside the mutex
// on the shared objects. Share it as std::shared_ptr.
//
// The mutex is not re-entrant: an action given to perform or update must not call the same
// container (a same-thread re-entry throws SerialAccessError instead of waiting forever).
#include "PellucorCommon/Generation/AsyncEventStream.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/WiredMemoryUtils.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"
#include "PellucorCommon/Loading/ModelContext.h"
#include "PellucorCommon/Loading/ModelMemory.h"
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/UserInput/UserInput.h"
#include "PellucorCommon/Utilities/SendableBox.h"
#include "PellucorCommon/Utilities/SerialAccessContainer.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pellucor {

class ModelContainer : public ModelMemoryReporting {
public:
  /// Fixes the default sampling parameters from the context's generation configuration.
  explicit ModelContainer(ModelContext context);
  static std::shared_ptr<ModelContainer> make(ModelContext context) {
    return std::make_shared<ModelContainer>(std::move(context));
  }

  /// The sampling defaults of this model: the plain defaults with the temperature, top-p, top-k,
  /// min-p and repetition penalty of "generation_config.json" where it gives them. Fixed.
  const GenerateParameters& defaultGenerateParameters() const { return defaultGenerateParameters_; }

  ModelConfiguration configuration();
  std::shared_ptr<const UserInputProcessor> processor();
  std::shared_ptr<const Tokenizer> tokenizer();

  /// Runs action under the mutex with a copy of the context, or with (model, tokenizer); its
  /// result or error passes through unchanged.
  template <typename Action>
  decltype(auto) perform(Action&& action) {
    return context_.read([&](ModelContext& context) -> decltype(auto) {
      if constexpr (std::is_invocable_v<Action, ModelContext&>)
        return std::forward<Action>(action)(context);
      else
        return std::forward<Action>(action)(*context.model, *context.tokenizer);
    });
  }
  /// The same with values handed over to the action; the container takes them over and hands
  /// them out exactly once, inside the mutex.
  template <typename Values, typename Action>
  decltype(auto) perform(Values values, Action&& action) {
    SendableBox<Values> box(std::move(values));
    return context_.read([&](ModelContext& context) -> decltype(auto) {
      if constexpr (std::is_invocable_v<Action, ModelContext&, Values>)
        return std::forward<Action>(action)(context, box.consume());
      else
        return std::forward<Action>(action)(*context.model, *context.tokenizer, box.consume());
    });
  }
  /// Changes the stored context in place; later operations see the change. The defaults stay.
  template <typename Body>
  void update(Body&& body) {
    context_.update([&](ModelContext& context) { std::forward<Body>(body)(context); });
  }

  /// The model's memory report, measured under the mutex.
  ModelMemory memory() override;
  /// The model's cache report for `parameters` (passed as given, absent included), under the
  /// mutex; the model is not run.
  KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters = std::nullopt);
  /// The configuration's directories; ModelConfiguration::DirectoryError for a hub configuration.
  std::string modelDirectory();
  std::string tokenizerDirectory();

  /// The processor's input for `input` (run outside the mutex).
  LMInput prepare(const UserInput& input);
  /// Loads the on-demand components the input needs (outside the mutex), then starts a
  /// generation with the caller's parameters and returns its stream. Throws a component-loading
  /// or generation-setup error without starting anything.
  AsyncEventStream<Generation> generate(LMInput input, const GenerateParameters& parameters,
                                        std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt,
                                        std::optional<ToolDeclarations> tools = std::nullopt);

  /// Decodes with special tokens kept.
  std::string decode(const std::vector<TokenId>& tokenIds);
  /// Encodes with special tokens added.
  std::vector<TokenId> encode(const std::string& text);
  /// Renders the chat template over the messages, without tools or extra context.
  std::vector<TokenId> applyChatTemplate(const std::vector<std::map<std::string, std::string>>& messages);

private:
  SerialAccessContainer<ModelContext> context_;
  GenerateParameters defaultGenerateParameters_;
};

} // namespace pellucor
