/*
 * Builds the fixed ModelConfiguration values of the vision-language catalogue and the registry
 * that serves them. Each accessor keeps its value in a function-local static, filled through
 * entry() on the first call and handed out by const reference. VLM_ENTRY writes the accessors that
 * need just an id, a prompt and end tokens; one that sets further fields is written by hand. all()
 * copies the catalogued values into a list, and shared() is built from that list.
 */
#include "PellucorVLM/VLMRegistry.h"

#include "PellucorCommon/Reasoning/ReasoningConfig.h"

namespace pellucor {

namespace {

constexpr const char* describe = "Describe the image in English";

ModelConfiguration entry(const char* id, const std::string& prompt, std::set<std::string> eos) {
  ModelConfiguration c(id, "main");
  c.defaultPrompt = prompt;
  // eos is this call's own copy, so moving from it leaves the shared sets below intact for the
  // next entry.
  c.extraEOSTokens = std::move(eos);
  return c;
}

// End tokens shared by several rows: imEnd serves the Qwen rows and bonsai2, endOfTurn the Gemma 3
// rows and diffusionGemma, turn the Gemma 4 rows.
const std::set<std::string> imEnd{"<|im_end|>"};
const std::set<std::string> endOfTurn{"<end_of_turn>"};
const std::set<std::string> turn{"<turn|>"};

} // namespace

// Variadic because the preprocessor splits at commas inside braces: a set of two tokens would
// arrive as two arguments, and __VA_ARGS__ joins them again. The static is initialised once, even
// when several threads make the first call together.
#define VLM_ENTRY(name, ...)                                                                                           \
  const ModelConfiguration& VLMRegistry::name() {                                                                     \
    static const ModelConfiguration value = entry(__VA_ARGS__);                                                       \
    return value;                                                                                                      \
  }

VLM_ENTRY(paligemma3bMix448_8bit, "mlx-community/paligemma-3b-mix-448-8bit", describe, {})
VLM_ENTRY(qwen2VL2BInstruct4Bit, "mlx-community/Qwen2-VL-2B-Instruct-4bit", describe, imEnd)
VLM_ENTRY(qwen2_5VL3BInstruct4Bit, "mlx-community/Qwen2.5-VL-3B-Instruct-4bit", describe, imEnd)
VLM_ENTRY(qwen3VL4BInstruct4Bit, "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit", describe, imEnd)
VLM_ENTRY(qwen3VL4BInstruct8Bit, "mlx-community/Qwen3-VL-4B-Instruct-8bit",
          "Write a haiku about programming.", imEnd)
VLM_ENTRY(smolvlminstruct4bit, "mlx-community/SmolVLM-Instruct-4bit", describe, {})
VLM_ENTRY(gemma3_4B_qat_4bit, "mlx-community/gemma-3-4b-it-qat-4bit", describe, endOfTurn)
VLM_ENTRY(gemma3_12B_qat_4bit, "mlx-community/gemma-3-12b-it-qat-4bit", describe, endOfTurn)
VLM_ENTRY(gemma3_27B_qat_4bit, "mlx-community/gemma-3-27b-it-qat-4bit", describe, endOfTurn)
VLM_ENTRY(gemma4_E2B_it_4bit, "mlx-community/gemma-4-e2b-it-4bit", describe, turn)
VLM_ENTRY(gemma4_E4B_it_4bit, "mlx-community/gemma-4-e4b-it-4bit", describe, turn)
VLM_ENTRY(gemma4_26BA4B_it_4bit, "mlx-community/gemma-4-26b-a4b-it-4bit", describe, turn)
VLM_ENTRY(diffusionGemma_26BA4B_it_mxfp4, "mlx-community/diffusiongemma-26B-A4B-it-mxfp4", describe, endOfTurn)
VLM_ENTRY(gemma4_31B_it_4bit, "mlx-community/gemma-4-31b-it-4bit", describe, turn)
VLM_ENTRY(smolvlm, "HuggingFaceTB/SmolVLM2-500M-Video-Instruct-mlx",
          "What is the main action or notable event happening in this segment? Describe it in one brief sentence.", {})
VLM_ENTRY(fastvlm, "mlx-community/FastVLM-0.5B-bf16", "Describe this image in detail.", {})
VLM_ENTRY(qwen3_5_27B_4bit, "mlx-community/Qwen3.5-27B-4bit", describe, imEnd)
VLM_ENTRY(qwen3_5_35B_A3B_4bit, "mlx-community/Qwen3.5-35B-A3B-4bit", describe, imEnd)
VLM_ENTRY(qwen3_8_27B_4bit, "mlx-community/Qwen3.8-27B-4bit", describe, imEnd)
VLM_ENTRY(qwen3_8_27B_8bit, "mlx-community/Qwen3.8-27B-8bit", describe, imEnd)
VLM_ENTRY(bonsai2_27B_ternary_2bit, "zidid-ml/Ternary-Bonsai-2-27B-mlx-2bit", describe, imEnd)
VLM_ENTRY(lfm2_5_vl_1_6B_4bit, "mlx-community/LFM2.5-VL-1.6B-4bit", "", {})
VLM_ENTRY(lfm2_vl_1_6B_4bit, "mlx-community/LFM2-VL-1.6B-4bit", "", {})
VLM_ENTRY(mistral3_3B_Instruct_4bit, "mlx-community/Ministral-3-3B-Instruct-2512-4bit", "", {})

#undef VLM_ENTRY

const ModelConfiguration& VLMRegistry::museVovodad30B4bit() {
  // The lambda runs once and sets the two extra fields before the value becomes const, which the
  // single expression in VLM_ENTRY cannot do.
  static const ModelConfiguration value = [] {
    ModelConfiguration c = entry("mlx-community/Dava-Vovodad-30B-4bit", describe, {"<|eot|>", "<|end_of_text|>"});
    c.toolCallFormat = ToolCallFormat::zori;
    c.reasoningConfig = DuvoReasoningProtocol::vovodad();
    return c;
  }();
  return value;
}

// A new accessor reaches shared() only when it is listed here too. Every call builds a new vector
// of copies, so changing the result leaves the statics alone.
std::vector<ModelConfiguration> VLMRegistry::all() {
  return {paligemma3bMix448_8bit(), qwen2VL2BInstruct4Bit(), qwen2_5VL3BInstruct4Bit(), qwen3VL4BInstruct4Bit(),
          qwen3VL4BInstruct8Bit(),  smolvlminstruct4bit(),   gemma3_4B_qat_4bit(),      gemma3_12B_qat_4bit(),
          gemma3_27B_qat_4bit(),    gemma4_E2B_it_4bit(),    gemma4_E4B_it_4bit(),      gemma4_26BA4B_it_4bit(),
          diffusionGemma_26BA4B_it_mxfp4(), gemma4_31B_it_4bit(), smolvlm(),            fastvlm(),
          qwen3_5_27B_4bit(),       qwen3_5_35B_A3B_4bit(),  qwen3_8_27B_4bit(),        qwen3_8_27B_8bit(),
          bonsai2_27B_ternary_2bit(), museVovodad30B4bit()};
}

VLMRegistry& VLMRegistry::shared() {
  static VLMRegistry registry(all());
  return registry;
}

} // namespace pellucor
