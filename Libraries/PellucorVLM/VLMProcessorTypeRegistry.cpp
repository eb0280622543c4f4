#include "PellucorVLM/VLMProcessorTypeRegistry.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorVLM/Models/FastVLMProcessor.h"
#include "PellucorVLM/Models/Gemma3Processor.h"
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

template <typename Configuration, typename Processor>
std::shared_ptr<UserInputProcessor> create(const ConfigurationBytes& bytes, std::shared_ptr<const Tokenizer> tokenizer) {
  Configuration configuration = Configuration::decode(json5().parse(bytes));
  return std::make_shared<Processor>(std::move(configuration), std::move(tokenizer));
}

const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>>& rows() {
  static const std::vector<std::pair<std::string, ProcessorTypeRegistry::Creator>> table{
      {"Qwen2VLProcessor", &create<Qwen2VLProcessorConfiguration, Qwen2VLProcessor>},
      {"Qwen2_5_VLProcessor", &create<Qwen25VLProcessorConfiguration, Qwen25VLProcessor>},
      {"PixtralProcessor", &create<PixtralProcessorConfiguration, PixtralProcessor>},
      {"Mistral3Processor", &create<Mistral3VLMProcessorConfiguration, Mistral3VLMProcessor>},
      {"Glm46VProcessor", &create<GlmOcrProcessorConfiguration, GlmOcrProcessor>},
      {"MuseVovodadProcessor", &create<MuseVovodadProcessorConfiguration, MuseVovodadProcessor>},
      {"Qwen3VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_5VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_5_VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_8VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Qwen3_8_VLProcessor", &create<Qwen3VLProcessorConfiguration, Qwen3VLProcessor>},
      {"Gemma3Processor", &create<Gemma3ProcessorConfiguration, Gemma3Processor>},
      {"PaliGemmaProcessor", &create<PaliGemmaProcessorConfiguration, PaliGemmaProcessor>},
      {"Idefics3Processor", &create<Idefics3ProcessorConfiguration, Idefics3Processor>},
      {"SmolVLMProcessor", &create<SmolVLMProcessorConfiguration, SmolVLMProcessor>},
      {"Lfm2VlProcessor", &create<LFM2VLProcessorConfiguration, LFM2VLProcessor>},
      {"FastVLMProcessor", &create<FastVLMProcessorConfiguration, FastVLMProcessor>},
      {"Gemma4Processor", &create<Gemma4ProcessorConfiguration, Gemma4Processor>},
      {"Gemma4UnifiedProcessor", &create<Gemma4UnifiedProcessorConfiguration, Gemma4UnifiedProcessor>},
  };
  return table;
}

} // namespace

ProcessorTypeRegistry& shared() {
  static ProcessorTypeRegistry* registry = [] {
    std::map<std::string, ProcessorTypeRegistry::Creator> creators;
    for (const auto& [type, creator] : rows()) creators.emplace(type, creator);
    return new ProcessorTypeRegistry(std::move(creators));
  }();
  return *registry;
}

std::vector<std::string> builtInProcessorTypes() {
  std::vector<std::string> types;
  for (const auto& row : rows()) types.push_back(row.first);
  return types;
}

} // namespace pellucor::VLMProcessorTypeRegistry
