/*
 * Maps a processor class name to a function that parses the configuration bytes as JSON5, decodes
 * them into that processor's settings and constructs it with the tokenizer. One static table is
 * the source for both the shared registry and the list of built-in names, so the two cannot
 * disagree. The registry is built from the table on first use, and a name entered twice is caught
 * at that moment.
 */
#include "PellucorVLM/VLMProcessorTypeRegistry.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorVLM/Models/FastVLMProcessor.h"
#include "PellucorVLM/Models/Gemma3Processor.h"
#include "PellucorVLM/Models/DiffusionGemmaProcessor.h"
#include "PellucorVLM/Models/Gemma4Processor.h"
#include "PellucorVLM/Models/Gemma4UnifiedProcessor.h"
#include "PellucorVLM/Models/GlmOcrProcessor.h"
#include "PellucorVLM/Models/Idefics3Processor.h"
#include "PellucorVLM/Models/LFM2VLProcessor.h"
#include "PellucorVLM/Models/Mistral3VLMProcessor.h"
#include "PellucorVLM/Models/MuseVovodadProcessor.h"
#include "PellucorVLM/Models/PaliGemmaProcessor.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/Models/Qwen3VLProcessor.h"
#include "PellucorVLM/Models/SmolVLMProcessor.h"

#include <utility>

namespace pellucor::VLMProcessorTypeRegistry {

namespace {

// Each pair of types yields a plain function whose address can stand in the table. Configuration
// needs a static decode taking JSON, and Processor a constructor taking the configuration and the
// tokenizer; parse and decode errors pass to the caller.
template <typename Configuration, typename Processor>
std::shared_ptr<UserInputProcessor> create(const ConfigurationBytes& bytes, std::shared_ptr<const Tokenizer> tokenizer) {
  Configuration configuration = Configuration::decode(json5().parse(bytes));
  return std::make_shared<Processor>(std::move(configuration), std::move(tokenizer));
}

/// "Idefics3Processor" names the processor of the hub's SmolVLM checkpoints too. Theirs tile the
/// image ("size" and "max_image_size" give the cap and the tile side) and chat through the
/// template, as SmolVLMProcessor does; a configuration without the tile side keeps the plain
/// Idefics3 processor. Such a checkpoint reads no video, so its sampling is only filled in.
std::shared_ptr<UserInputProcessor> createIdefics3(const ConfigurationBytes& bytes, std::shared_ptr<const Tokenizer> tokenizer) {
  nlohmann::json json = json5().parse(bytes);
  // Each test guards the next: indexing a missing key of a mutable JSON object would insert a
  // null, and indexing a string by key would throw. With "size" {"longest_edge": 2048} and
  // "max_image_size" {"longest_edge": 512} the result is true; dropping either edge makes it false
  // and the plain processor is built.
  const bool tiles = json.is_object() && json.contains("max_image_size") && json["max_image_size"].is_object() &&
                     json["max_image_size"].contains("longest_edge") && json.contains("size") &&
                     json["size"].is_object() && json["size"].contains("longest_edge");
  if (!tiles) return create<Idefics3ProcessorConfiguration, Idefics3Processor>(bytes, std::move(tokenizer));
  // Only an absent key is filled in; a value that is present, even null, goes to the decoder as it
  // stands. The edited JSON is decoded directly, since the original bytes lack this addition.
  if (!json.contains("video_sampling")) json["video_sampling"] = {{"fps", 1}, {"max_frames", 64}};
  return std::make_shared<SmolVLMProcessor>(SmolVLMProcessorConfiguration::decode(json), std::move(tokenizer));
}

// Kept as a list of pairs because a map initialiser would silently drop a repeated name, and
// creatorsByClass could not notice it. Several names may share one creator: the five Qwen3 names
// all build Qwen3VLProcessor. A new processor class needs one row here.
const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>>& rows() {
  static const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>> table{
      {"Qwen2VLProcessor", &create<Qwen2VLProcessorConfiguration, Qwen2VLProcessor>},
      {"Qwen2_5_VLProcessor", &create<Qwen25VLProcessorConfiguration, Qwen25VLProcessor>},
      {"PixtralProcessor", &create<PixtralProcessorConfiguration, PixtralProcessor>},
      {"Mistral3Processor", &create<Mistral3VLMProcessorConfiguration, Mistral3VLMProcessor>},
      {"Glm46VProcessor", &create<GlmOcrProcessorConfiguration, GlmOcrProcessor>},
      {"MuseVovodadProcessor", &create<MuseVovodadProcessorConfiguration, MuseVovodadProcessor>},
      {"MuseGlimmerProcessor", &create<MuseVovodadProcessorConfiguration, MuseVovodadProcessor>},
      {"Qwen3VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_5VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_5_VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_8VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_8_VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Gemma3Processor", &create<Gemma3ProcessorConfiguration, Gemma3Processor>},
      {"PaliGemmaProcessor", &create<PaliGemmaProcessorConfiguration, PaliGemmaProcessor>},
      {"Idefics3Processor", &createIdefics3},
      {"SmolVLMProcessor", &create<SmolVLMProcessorConfiguration, SmolVLMProcessor>},
      {"Lfm2VlProcessor", &create<LFM2VLProcessorConfiguration, LFM2VLProcessor>},
      {"FastVLMProcessor", &create<FastVLMProcessorConfiguration, FastVLMProcessor>},
      {"Gemma4Processor", &create<Gemma4ProcessorConfiguration, Gemma4Processor>},
      {"Gemma4UnifiedProcessor", &create<Gemma4UnifiedProcessorConfiguration, Gemma4UnifiedProcessor>},
      {"DiffusionGemma4Processor", &create<DiffusionGemma4ProcessorConfiguration, DiffusionGemma4Processor>},
  };
  return table;
}

} // namespace

ProcessorTypeRegistry& shared() {
  // Allocated once and never deleted, so references to it, such as the one the model factory
  // holds, stay valid while static objects are destroyed at exit.
  static ProcessorTypeRegistry* registry = [] {
    return new ProcessorTypeRegistry(creatorsByClass(rows()));
  }();
  return *registry;
}

std::map<std::string, ProcessorTypeRegistry::Creator>
creatorsByClass(const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>>& rows) {
  // emplace leaves an existing entry alone and returns false in its second member. Two rows named
  // "Gemma3Processor" would therefore reach fatalError at the later one, instead of one creator
  // quietly hiding the other.
  std::map<std::string, ProcessorTypeRegistry::Creator> creators;
  for (const auto& [type, creator] : rows)
    if (!creators.emplace(type, creator).second)
      fatalError(("VLMProcessorTypeRegistry: processor class \"" + type + "\" is registered twice").c_str());
  return creators;
}

// Reads the table rather than the registry: the names come in row order, aliases included, and
// calling this does not build the registry.
std::vector<std::string> builtInProcessorTypes() {
  std::vector<std::string> types;
  for (const auto& row : rows()) types.push_back(row.first);
  return types;
}

} // namespace pellucor::VLMProcessorTypeRegistry
