/*
 * Maps the model-type string of a checkpoint to a function that builds the matching model from the
 * raw configuration bytes. builtInRows() holds the table, and shared() turns it once into a keyed
 * registry, ending the program if two rows claim the same type. Many rows come from the generic
 * row<> template; "qwen3" has a creator of its own because one type string covers two model
 * classes, told apart by the "architectures" list in the configuration.
 */
#include "PellucorLLM/LLMTypeRegistry.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorLLM/Models/AfMoE.h"
#include "PellucorLLM/Models/Apertus.h"
#include "PellucorLLM/Models/BaichuanM1.h"
#include "PellucorLLM/Models/Bitnet.h"
#include "PellucorLLM/Models/BailingMoe.h"
#include "PellucorLLM/Models/Cohere.h"
#include "PellucorLLM/Models/DeepseekV2.h"
#include "PellucorLLM/Models/DeepseekV3.h"
#include "PellucorLLM/Models/Ernie45.h"
#include "PellucorLLM/Models/Exaone4.h"
#include "PellucorLLM/Models/FalconH1.h"
#include "PellucorLLM/Models/GLM4.h"
#include "PellucorLLM/Models/GLM4MoE.h"
#include "PellucorLLM/Models/GLM4MoELite.h"
#include "PellucorLLM/Models/GPTOSS.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/Gemma2.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "PellucorLLM/Models/Gemma3nText.h"
#include "PellucorLLM/Models/Gemma4.h"
#include "PellucorLLM/Models/Granite.h"
#include "PellucorLLM/Models/GraniteMoeHybrid.h"
#include "PellucorLLM/Models/Helium.h"
#include "PellucorLLM/Models/Hunyuan.h"
#include "PellucorLLM/Models/InternLM2.h"
#include "PellucorLLM/Models/JinaReranker.h"
#include "PellucorLLM/Models/Jamba.h"
#include "PellucorLLM/Models/Lille130m.h"
#include "PellucorLLM/Models/Mellum.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "PellucorLLM/Models/NemotronH.h"
#include "PellucorLLM/Models/MiMo.h"
#include "PellucorLLM/Models/MiMoV2Flash.h"
#include "PellucorLLM/Models/MiniCPM.h"
#include "PellucorLLM/Models/MiniMax.h"
#include "PellucorLLM/Models/Mixtral.h"
#include "PellucorLLM/Models/OlmoE.h"
#include "PellucorLLM/Models/Mistral3Text.h"
#include "PellucorLLM/Models/Nanbeige.h"
#include "PellucorLLM/Models/NanoChat.h"
#include "PellucorLLM/Models/NemotronLabsDiffusion.h"
#include "PellucorLLM/Models/Olmo2.h"
#include "PellucorLLM/Models/Olmo3.h"
#include "PellucorLLM/Models/OpenELM.h"
#include "PellucorLLM/Models/Phi.h"
#include "PellucorLLM/Models/Phi3.h"
#include "PellucorLLM/Models/PhiMoE.h"
#include "PellucorLLM/Models/Qwen2.h"
#include "PellucorLLM/Models/Qwen3.h"
#include "PellucorLLM/Models/Qwen3MoE.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorLLM/Models/LFM2MoE.h"
#include "PellucorLLM/Models/LFM3.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "PellucorLLM/Models/Qwen3Next.h"
#include "PellucorLLM/Models/Qwen35MoE.h"
#include "PellucorLLM/Models/SmolLM3.h"
#include "PellucorLLM/Models/Starcoder2.h"
#include "PellucorLLM/Models/ZididHadamardQwen35.h"

#include <algorithm>
#include <map>
#include <set>

namespace pellucor {

namespace {

/// "architectures": absent or null is an empty list; anything but a list of strings is refused.
std::vector<std::string> decodeArchitectures(const nlohmann::json& json) {
  // find() on a JSON value that is not an object reports "not found", so without this test a
  // top-level array or number would pass as a configuration with no architectures.
  if (!json.is_object()) throw DecodingError("", "Expected a JSON object.");
  auto it = json.find("architectures");
  // The end test has to come first, since the iterator may be dereferenced only when the key
  // exists.
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_array()) throw DecodingError("architectures", "Expected an array of strings.");
  std::vector<std::string> names;
  for (const auto& element : *it) {
    // A single bad element rejects the whole list: ["JinaForRanking", 3] throws and the name
    // already collected is dropped. An empty array passes and gives an empty list.
    if (!element.is_string()) throw DecodingError("architectures", "Expected an array of strings.");
    names.push_back(element.get<std::string>());
  }
  return names;
}

} // namespace

// Builds either the reranker or the plain Qwen3 model from the same configuration type. With
// architectures ["JinaForRanking"] the result is a JinaRerankerModel; with another name, an empty
// list or no such key it is a Qwen3Model. Malformed input leaves through an exception, before any
// model has been constructed.
std::shared_ptr<LanguageModel> createQwen3CompatibleModel(const ConfigurationBytes& bytes) {
  // Done before the main decode, so a malformed "architectures" entry is reported ahead of errors
  // in the remaining fields.
  const auto architectures = decodeArchitectures(json5().parse(bytes));
  // The configuration decodes with its own fresh decoder and checks its rope scaling.
  Qwen3Configuration configuration = Qwen3Configuration::decode(decoderconfig::withRopeParameters(json5().parse(bytes)));
  // Runs ahead of the branch, so both model classes receive a configuration that has been through
  // the same check.
  configuration.validateModelConfiguration();
  // The comparison is exact and case-sensitive, and the name may stand anywhere in the list.
  if (std::find(architectures.begin(), architectures.end(), "JinaForRanking") != architectures.end())
    return std::make_shared<JinaRerankerModel>(configuration);
  // The configuration is not used after this point, so it can be moved into the model.
  return std::make_shared<Qwen3Model>(std::move(configuration));
}

namespace LLMTypeRegistry {

// The table of supported types, built on the first call and returned by reference from then on.
// Several types may share a model class, as "mistral" and "llama" do, but each type string may
// appear once; shared() enforces that. To support a new type, add a row here: the generic form if
// decoding and construction need nothing special, or a type string with its own creator, as for
// "qwen3".
const std::vector<LLMTypeRow>& builtInRows() {
  // A local static filled by an immediately called lambda, so the rows exist whenever another
  // initializer asks for them, regardless of the order in which source files are initialized.
  static const std::vector<LLMTypeRow> rows = [] {
    // One line per model type, in insertion order. A family served by the generic creator is
    // row<XConfiguration, XModel>("type"): XConfiguration::decode(json) and XModel(XConfiguration).
    std::vector<LLMTypeRow> list{
        row<LlamaConfiguration, LlamaModel>("mistral"),
        row<LlamaConfiguration, LlamaModel>("llama"),
        row<PhiConfiguration, PhiModel>("phi"),
        row<Phi3Configuration, Phi3Model>("phi3"),
        row<Qwen2Configuration, Qwen2Model>("qwen2"),
        {"qwen3", &createQwen3CompatibleModel},
        row<NanbeigeConfiguration, NanbeigeModel>("nanbeige"),
        row<MiniCPMConfiguration, MiniCPMModel>("minicpm"),
        row<Starcoder2Configuration, Starcoder2Model>("starcoder2"),
        row<CohereConfiguration, CohereModel>("cohere"),
        row<InternLM2Configuration, InternLM2Model>("internlm2"),
        row<GraniteConfiguration, GraniteModel>("granite"),
        row<HeliumConfiguration, HeliumModel>("helium"),
        row<MiMoConfiguration, MiMoModel>("mimo"),
        row<GLM4Configuration, GLM4Model>("glm4"),
        row<Qwen2Configuration, Qwen2Model>("acereason"),
        row<SmolLM3Configuration, SmolLM3Model>("smollm3"),
        row<Ernie45Configuration, Ernie45Model>("ernie4_5"),
        row<Exaone4Configuration, Exaone4Model>("exaone4"),
        row<Lille130mConfiguration, Lille130mModel>("lille-130m"),
        row<Olmo2Configuration, Olmo2Model>("olmo2"),
        row<Olmo3Configuration, Olmo3Model, RotaryTables::perLayerKind>("olmo3"),
        row<NanoChatConfiguration, NanoChatModel>("nanochat"),
        row<Mistral3TextConfiguration, Mistral3TextModel, RotaryTables::ownRule>("mistral3"),
        // The text-only checkpoint as transformers saves it (Ministral3ForCausalLM).
        row<Mistral3TextConfiguration, Mistral3TextModel, RotaryTables::ownRule>("ministral3"),
        row<HunyuanConfiguration, HunyuanModel>("hunyuan_v1_dense"),
        // Gemma family.
        row<GemmaConfiguration, GemmaModel>("gemma"),
        row<Gemma2Configuration, Gemma2Model>("gemma2"),
        row<Gemma3TextConfiguration, Gemma3TextModel, RotaryTables::perLayerKind>("gemma3"),
        row<Gemma3TextConfiguration, Gemma3TextModel, RotaryTables::perLayerKind>("gemma3_text"),
        row<Gemma3nTextConfiguration, Gemma3nTextModel, RotaryTables::perLayerKind>("gemma3n"),
        // The text-only checkpoint as transformers saves it (Gemma3nForCausalLM).
        row<Gemma3nTextConfiguration, Gemma3nTextModel, RotaryTables::perLayerKind>("gemma3n_text"),
        row<Gemma4Configuration, Gemma4Model, RotaryTables::perLayerKind>("gemma4"),
        row<Gemma4Configuration, Gemma4Model, RotaryTables::perLayerKind>("gemma4_unified"),
        row<Gemma4TextConfiguration, Gemma4TextModel, RotaryTables::perLayerKind>("gemma4_text"),
        // Expert-routed decoders.
        row<MixtralConfiguration, MixtralModel>("mixtral"),
        row<OlmoEConfiguration, OlmoEModel>("olmoe"),
        row<PhiMoEConfiguration, PhiMoEModel>("phimoe"),
        row<Qwen3MoEConfiguration, Qwen3MoEModel>("qwen3_moe"),
        row<MiniMaxConfiguration, MiniMaxModel>("minimax"),
        row<MiniMaxConfiguration, MiniMaxModel>("minimax_m2"),
        row<BailingMoeConfiguration, BailingMoeModel>("bailing_moe"),
        row<DeepseekV2Configuration, DeepseekV2Model>("deepseek_v2"),
        row<DeepseekV3Configuration, DeepseekV3Model>("deepseek_v3"),
        row<GLM4MoEConfiguration, GLM4MoEModel>("glm4_moe"),
        row<GLM4MoELiteConfiguration, GLM4MoELiteModel>("glm4_moe_lite"),
        row<GPTOSSConfiguration, GPTOSSModel>("gpt_oss"),
        row<AfMoEConfiguration, AfMoEModel>("afmoe"),
        row<MellumConfiguration, MellumModel, RotaryTables::perLayerKind>("mellum"),
        row<MiMoV2FlashConfiguration, MiMoV2FlashModel, RotaryTables::perLayerKind>("mimo_v2_flash"),
        // Linear-attention hybrids.
        row<Qwen3NextConfiguration, Qwen3NextModel>("qwen3_next"),
        row<Qwen35TextConfiguration, Qwen35TextModel, RotaryTables::ownRule>("qwen3_5_text"),
        row<Qwen35TextConfiguration, Qwen35TextModel, RotaryTables::ownRule>("qwen3_8_text"),
        row<Qwen35Configuration, Qwen35Model, RotaryTables::ownRule>("qwen3_5"),
        row<Qwen35Configuration, Qwen35Model, RotaryTables::ownRule>("qwen3_8"),
        row<Qwen35Configuration, Qwen35MoEModel, RotaryTables::ownRule>("qwen3_5_moe"),
        row<Qwen35Configuration, Qwen35MoEModel, RotaryTables::ownRule>("qwen3_5_moe_text"),
        row<Qwen35Configuration, Qwen35MoEModel, RotaryTables::ownRule>("qwen3_8_moe"),
        {"zidid_hadamard_qwen35",
         [](const ConfigurationBytes& bytes) { return createZididHadamardQwen35Model(bytes); }},
        // Specialised dense decoders.
        row<BitnetConfiguration, BitnetModel>("bitnet"),
        row<BaichuanM1Configuration, BaichuanM1Model>("baichuan_m1"),
        row<ApertusConfiguration, ApertusModel>("apertus"),
        row<NemotronLabsDiffusionConfiguration, NemotronLabsDiffusionModel, RotaryTables::ownRule>("nemotron_labs_diffusion"),
        row<OpenElmConfiguration, OpenELMModel>("openelm"),
        // LFM2 family.
        row<LFM2Configuration, LFM2Model, RotaryTables::ownRule>("lfm2"),
        row<LFM2MoEConfiguration, LFM2MoEModel, RotaryTables::ownRule>("lfm2_moe"),
        row<LFM3Configuration, LFM3Model, RotaryTables::perLayerKind>("lfm3"),
        // State-space decoders.
        row<Mamba2Configuration, Mamba2Model>("mamba2"),
        row<JambaConfiguration, JambaModel>("jamba"),
        row<NemotronHConfiguration, NemotronHModel>("nemotron_h"),
        row<NemotronHConfiguration, NemotronHModel>("nemotron_h_puzzle"),
        row<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>("granitemoehybrid"),
        row<FalconH1Configuration, FalconH1Model>("falcon_h1"),
    };
    return list;
  }();
  return rows;
}

// Process-wide lookup from type string to creator, distinct from LLMRegistry::shared(), which
// deals in model configurations. The table is read and checked for repeated keys during the first
// call, so a clash shows up then and not when the affected model is loaded.
LanguageModelTypeRegistry& shared() {
  static LanguageModelTypeRegistry registry = [] {
    // Keyed by type string and sorted by it, so the insertion order of the table is not carried
    // over into the registry.
    std::map<std::string, LanguageModelCreator> creators;
    // emplace() leaves an existing entry alone and returns false in second. Without the test, a
    // repeated type would silently keep the earlier creator and ignore the later row; with it, the
    // program stops with a message.
    for (const auto& entry : builtInRows())
      if (!creators.emplace(entry.modelType, entry.creator).second) fatalError("model-type table: a key is repeated");
    return LanguageModelTypeRegistry(creators);
  }();
  // The same object is returned to each caller, so whatever one caller changes in it is seen by
  // the others.
  return registry;
}

} // namespace LLMTypeRegistry

} // namespace pellucor
