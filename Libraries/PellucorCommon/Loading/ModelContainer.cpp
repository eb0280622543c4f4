/*
 * Accessors take one turn on the serialised context and hand back a value or shared pointer.
 * Preparing input and the tokenizer calls then work on that pointer after the turn has ended, so
 * they do not hold up other callers. Generation takes two turns with component loading between
 * them, while the memory and cache reports are computed wholly inside one.
 */
#include "PellucorCommon/Loading/ModelContainer.h"

#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"

#include <nlohmann/json.hpp>

namespace pellucor {

namespace {
GenerateParameters defaultsFor(const ModelContext& context) {
  GenerateParameters parameters;
  // Without a generation configuration the default-constructed parameters stand unchanged.
  if (context.configuration.generationConfig)
    parameters = context.configuration.generationConfig->applyingSamplingDefaults(parameters);
  return parameters;
}
} // namespace

// The defaults are computed here from the constructor's argument, so a later update of the stored
// context does not reach them.
ModelContainer::ModelContainer(ModelContext context)
    : context_(context), defaultGenerateParameters_(defaultsFor(context)) {}

ModelConfiguration ModelContainer::configuration() {
  return context_.read([](ModelContext& c) { return c.configuration; });
}

std::shared_ptr<const UserInputProcessor> ModelContainer::processor() {
  return context_.read([](ModelContext& c) { return c.processor; });
}

std::shared_ptr<const Tokenizer> ModelContainer::tokenizer() {
  return context_.read([](ModelContext& c) { return c.tokenizer; });
}

ModelMemory ModelContainer::memory() {
  return context_.read([](ModelContext& c) { return modelMemory(*c.model); });
}

KVCacheStatus ModelContainer::cacheStatus(const std::optional<GenerateParameters>& parameters) {
  return context_.read([&](ModelContext& c) { return c.model->cacheStatus(parameters); });
}

std::string ModelContainer::modelDirectory() { return configuration().modelDirectory(); }

std::string ModelContainer::tokenizerDirectory() { return configuration().tokenizerDirectory(); }

LMInput ModelContainer::prepare(const UserInput& input) {
  // The local shared pointer keeps the processor alive through prepare, even if an update replaces
  // it in the context meanwhile.
  auto p = processor();
  if (!p) throw std::logic_error("The model has no input processor.");
  return p->prepare(input);
}

AsyncEventStream<Generation> ModelContainer::generate(LMInput input, const GenerateParameters& parameters,
                                                      std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket,
                                                      std::optional<ToolDeclarations> tools) {
  // This must come before the next line, which moves the input into the box and leaves nothing
  // reliable to inspect.
  const auto needed = ModelComponent::needed(input);
  SendableBox<LMInput> box(std::move(input));
  // The first turn only lists what is pending; loading follows outside it, and a loading error
  // leaves before the second turn starts a generation.
  auto pending = context_.read([&](ModelContext& c) { return pendingOnDemandComponents(*c.model, needed); });
  loadOnDemandComponents(pending);
  return context_.read([&](ModelContext& c) {
    return pellucor::generate(box.consume(), std::nullopt, std::nullopt, parameters, c,
                              GenerationComponents{}, std::move(wiredMemoryTicket), std::move(tools));
  });
}

std::string ModelContainer::decode(const std::vector<TokenId>& tokenIds) {
  return tokenizer()->decode(tokenIds, false);
}

std::vector<TokenId> ModelContainer::encode(const std::string& text) { return tokenizer()->encode(text, true); }

std::vector<TokenId> ModelContainer::applyChatTemplate(const std::vector<std::map<std::string, std::string>>& messages) {
  // Starting from an explicit array makes an empty message list render as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& message : messages) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : message) object[key] = value;
    list.push_back(std::move(object));
  }
  return tokenizer()->applyChatTemplate(list, nullptr, nullptr);
}

} // namespace pellucor
