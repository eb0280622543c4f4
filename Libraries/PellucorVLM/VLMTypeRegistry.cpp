/*
 * Maps a configuration's model type to a function that parses the configuration bytes and builds
 * the matching vision-language model. The rows() table is the single source: shared() turns it
 * into the registry through creatorsByType(), and builtInModelTypes() lists its keys. Most rows
 * point at an instance of the create() template, which decodes, validates and constructs; "llava"
 * first checks its vision tower, and one row forwards to a factory of its own.
 */
#include "PellucorVLM/VLMTypeRegistry.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorVLM/Models/DiffusionGemma.h"
#include "PellucorVLM/Models/FastVLM.h"
#include "PellucorVLM/Models/Gemma3.h"
#include "PellucorVLM/Models/Gemma4.h"
#include "PellucorVLM/Models/Gemma4Unified.h"
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/Idefics3.h"
#include "PellucorVLM/Models/LFM2VL.h"
#include "PellucorVLM/Models/Mistral3VLM.h"
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/Models/MuseVovodad.h"
#include "PellucorVLM/Models/PaliGemma.h"
#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/Qwen35.h"
#include "PellucorVLM/Models/Qwen3VL.h"
#include "PellucorVLM/Models/Qwen3VLMoE.h"
#include "PellucorVLM/Models/ZididHadamardQwen35.h"

#include <utility>

namespace pellucor {

namespace {

/// Decodes the record from JSON5 bytes, runs its validation, builds the model.
template <typename Configuration, typename Model>
std::shared_ptr<LanguageModel> create(const ConfigurationBytes& bytes) {
  // JSON5 accepts what strict JSON refuses, such as comments and trailing commas.
  Configuration configuration = Configuration::decode(json5().parse(bytes));
  // Validation is optional and found at compile time: a Configuration without this method skips
  // the step silently. The probe uses a const reference, so the method must be const; a non-const
  // one would not be found and would never run.
  if constexpr (requires(const Configuration& c) { c.validateModelConfiguration(); })
    configuration.validateModelConfiguration();
  // The result converts to a LanguageModel pointer, so every Model named in the table must derive
  // publicly from LanguageModel.
  return std::make_shared<Model>(std::move(configuration));
}

/// transformers saves a Pixtral model as "llava" with a Pixtral vision tower; LLaVA's other
/// towers are not built here.
std::shared_ptr<LanguageModel> createLlava(const ConfigurationBytes& bytes) {
  // Looks at the tower before any decoding; create() below then parses the same bytes a second
  // time.
  const std::string tower = VLMTypeRegistry::llavaVisionTower(json5().parse(bytes));
  // A tower of "clip_vision_model", for example, ends here with an error that names it, rather
  // than being decoded as a Pixtral configuration.
  if (tower != "pixtral")
    throw ModelFactoryError::unsupportedModelType("llava with a \"" + tower +
                                                  "\" vision tower (only Pixtral's \"pixtral\" tower is built)");
  return create<PixtralConfiguration, PixtralVLM>(bytes);
}

const std::vector<std::pair<std::string, VLMModelTypeRegistry::Creator>>& rows() {
  // Several keys may share one creator, as "lfm2_vl" and "lfm2-vl" do, but each key may appear
  // only once. A repeated key compiles and stops the process when shared() is first called.
  static const std::vector<std::pair<std::string, VLMModelTypeRegistry::Creator>> table{
      {"qwen2_vl", &create<Qwen2VLConfiguration, Qwen2VL>},
      {"qwen2_5_vl", &create<Qwen25VLConfiguration, Qwen25VL>},
      {"pixtral", &create<PixtralConfiguration, PixtralVLM>},
      {"llava", &createLlava},
      {"mistral3", &create<Mistral3VLMConfiguration, Mistral3VLM>},
      {"glm_ocr", &create<GlmOcrConfiguration, GlmOcr>},
      {"muse_vovodad", &create<MuseVovodadConfiguration, MuseVovodad>},
      // The name transformers gives the same network and its files.
      {"muse_glimmer", &create<MuseVovodadConfiguration, MuseVovodad>},
      {"qwen3_vl", &create<Qwen3VLConfiguration, Qwen3VL>},
      {"qwen3_vl_moe", &create<Qwen3VLMoEConfiguration, Qwen3VLMoE>},
      {"qwen3_5", &create<Qwen35VLConfiguration, Qwen35>},
      {"qwen3_8", &create<Qwen35VLConfiguration, Qwen35>},
      {"qwen3_5_moe", &create<Qwen35VLConfiguration, Qwen35MoE>},
      {"qwen3_8_moe", &create<Qwen35VLConfiguration, Qwen35MoE>},
      {"zidid_hadamard_qwen35", [](const ConfigurationBytes& bytes) { return createZididHadamardQwen35VLModel(bytes); }},
      {"gemma3", &create<Gemma3Configuration, Gemma3>},
      {"paligemma", &create<PaliGemmaConfiguration, PaliGemma>},
      {"idefics3", &create<Idefics3Configuration, Idefics3>},
      {"smolvlm", &create<Idefics3Configuration, Idefics3>},
      {"lfm2_vl", &create<LFM2VLConfiguration, LFM2VL>},
      {"lfm2-vl", &create<LFM2VLConfiguration, LFM2VL>},
      {"fastvlm", &create<FastVLMConfiguration, FastVLM>},
      {"llava_qwen2", &create<FastVLMConfiguration, FastVLM>},
      {"gemma4", &create<Gemma4VLConfiguration, Gemma4>},
      {"gemma4_unified", &create<Gemma4UnifiedConfiguration, Gemma4Unified>},
      {"diffusion_gemma", &create<DiffusionGemmaVLMConfiguration, DiffusionGemma>},
  };
  return table;
}

} // namespace

VLMModelTypeRegistry& VLMTypeRegistry::shared() {
  // The registry is allocated once and never deleted, so it stays usable while other static
  // objects are destroyed at exit.
  static VLMModelTypeRegistry* registry = [] {
    return new VLMModelTypeRegistry(creatorsByType(rows()));
  }();
  return *registry;
}

std::map<std::string, VLMModelTypeRegistry::Creator>
VLMTypeRegistry::creatorsByType(const std::vector<std::pair<std::string, VLMModelTypeRegistry::Creator>>& rows) {
  std::map<std::string, VLMModelTypeRegistry::Creator> creators;
  // emplace keeps the first creator and reports false for a repeated key, where operator[] would
  // silently let the later row win.
  for (const auto& [type, creator] : rows)
    if (!creators.emplace(type, creator).second)
      fatalError(("VLMTypeRegistry: model type \"" + type + "\" is registered twice").c_str());
  return creators;
}

// Reads the table and not the registry: the map made from it is sorted by key and has lost the row
// order, and rows the application adds later do not show up here.
std::vector<std::string> VLMTypeRegistry::builtInModelTypes() {
  std::vector<std::string> types;
  for (const auto& row : rows()) types.push_back(row.first);
  return types;
}

} // namespace pellucor
