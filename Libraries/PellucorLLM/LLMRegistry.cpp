/*
 * Turns a static table of model descriptions into ModelConfiguration objects, each built when it
 * is first asked for and then kept for the life of the process. An accessor passes a fixed row
 * number to constant(), which runs build() under that row's once flag and returns a reference to
 * the stored result. all() walks the same rows but stops one short of the end, and shared() hands
 * that list to a single registry. Row position is the key that ties this together: table order,
 * accessor numbers and the count of listed rows have to change as one.
 */
#include "PellucorLLM/LLMRegistry.h"

#include "PellucorLLM/Models/Gemma3Text.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

namespace pellucor {

namespace {

// One table row, made of plain literals so that the table holds no finished configuration; build()
// does the conversion. Rows are initialized by position, so a field inserted in the middle shifts
// the meaning of the values after it in each row.
struct KnownModel {
  // Read only by build(), to pick out the translation models by prefix. It is not copied into the
  // configuration, and the accessors choose their row by number, so renaming an entry here does
  // not rename or redirect anything else.
  const char* name;
  // Not unique across the table: rows 60 and 75 share LiquidAI/LFM2.5-2.6B-MLX and are told apart
  // by their subdirectory alone.
  const char* id;
  // Copied as it stands. Rows such as 24, 25 and 44 hold an empty string, and their configurations
  // then carry an empty prompt, with no fallback text put in by build().
  const char* defaultPrompt;
  // Has to point at a string even when there is no token, because build() reads its first
  // character without a null test. The subdirectory field marks absence the other way, with a null
  // pointer.
  const char* extraEOSToken; // empty: none
  std::optional<ToolCallFormat> toolCallFormat;
  // True for rows 60, 61, 62 and 75. When it is false, build() leaves the reasoning configuration
  // as ModelConfiguration initializes it.
  bool alwaysOnThinking;
  const char* modelSubdirectory; // nullptr: none
  // True for rows 61 and 62. It selects one fixed set of sampling values written inside build(),
  // so a row that needs different numbers cannot be expressed through this flag.
  bool lfm25MoEGenerationConfig;
};

// In list order; the last row is reachable only through its constant.
const KnownModel knownModels[] = {
    {"bonsai2_27B_ternary_2bit", "zidid-ml/Ternary-Bonsai-2-27B-mlx-2bit", "What is the difference between a fruit and a vegetable?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"codeLlama13b4bit", "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", "func sortArray(_ array: [Int]) -> String { <FILL_ME> }", "", std::nullopt, false, nullptr, false},
    {"deepSeekR1_7B_4bit", "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?", "", std::nullopt, false, nullptr, false},
    {"falconH1R7B", "tiiuae/Falcon-H1R-7B", "If the product of two numbers is 360 and their GCD is 6, what is their LCM?", "", std::nullopt, false, nullptr, false},
    {"gemma2bQuantized", "mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", "", std::nullopt, false, nullptr, false},
    {"gemma_2_2b_it_4bit", "mlx-community/gemma-2-2b-it-4bit", "What is the difference between lettuce and cabbage?", "", std::nullopt, false, nullptr, false},
    {"gemma_2_9b_it_4bit", "mlx-community/gemma-2-9b-it-4bit", "What is the difference between lettuce and cabbage?", "", std::nullopt, false, nullptr, false},
    {"gemma3_1B_qat_4bit", "mlx-community/gemma-3-1b-it-qat-4bit", "What is the difference between a fruit and a vegetable?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"gemma3n_E4B_it_lm_bf16", "mlx-community/gemma-3n-E4B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"gemma3n_E2B_it_lm_bf16", "mlx-community/gemma-3n-E2B-it-lm-bf16", "What is the difference between a fruit and a vegetable?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"gemma3n_E4B_it_lm_4bit", "mlx-community/gemma-3n-E4B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"gemma3n_E2B_it_lm_4bit", "mlx-community/gemma-3n-E2B-it-lm-4bit", "What is the difference between a fruit and a vegetable?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"gemma4_e4b_it_4bit", "mlx-community/gemma-4-e4b-it-4bit", "What is the difference between a fruit and a vegetable?", "<turn|>", std::nullopt, false, nullptr, false},
    {"gemma4_e2b_it_4bit", "mlx-community/gemma-4-e2b-it-4bit", "What is the difference between a fruit and a vegetable?", "<turn|>", std::nullopt, false, nullptr, false},
    {"translategemma_4b_it_4bit", "mlx-community/translategemma-4b-it-4bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"translategemma_4b_it_8bit", "mlx-community/translategemma-4b-it-8bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"translategemma_12b_it_4bit", "mlx-community/translategemma-12b-it-4bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"translategemma_12b_it_8bit", "mlx-community/translategemma-12b-it-8bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"translategemma_27b_it_4bit", "mlx-community/translategemma-27b-it-4bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"translategemma_27b_it_8bit", "mlx-community/translategemma-27b-it-8bit", "Hello, how are you?", "<end_of_turn>", std::nullopt, false, nullptr, false},
    {"hunyuan_mt_7b_4bit", "mlx-community/Hunyuan-MT-7B-4bit", "Translate the following text into Chinese: Hello, how are you?", "", std::nullopt, false, nullptr, false},
    {"hunyuan_mt_7b_8bit", "mlx-community/Hunyuan-MT-7B-8bit", "Translate the following text into Chinese: Hello, how are you?", "", std::nullopt, false, nullptr, false},
    {"hy_mt2_7b_4bit", "mlx-community/Hy-MT2-7B-4bit", "Translate the following text into Chinese: Hello, how are you?", "", std::nullopt, false, nullptr, false},
    {"hy_mt2_7b_8bit", "mlx-community/Hy-MT2-7B-8bit", "Translate the following text into Chinese: Hello, how are you?", "", std::nullopt, false, nullptr, false},
    {"granite3_3_2b_4bit", "mlx-community/granite-3.3-2b-instruct-4bit", "", "", std::nullopt, false, nullptr, false},
    {"granite_4_0_h_tiny_4bit_dwq", "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "", "", std::nullopt, false, nullptr, false},
    {"helium_1_2b_4bit", "mlx-community/helium-1-preview-2b-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"llama3_1_8B_4bit", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", "<|eot_id|>", std::nullopt, false, nullptr, false},
    {"llama3_2_1B_4bit", "mlx-community/Llama-3.2-1B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", "<|eot_id|>", std::nullopt, false, nullptr, false},
    {"llama3_2_3B_4bit", "mlx-community/Llama-3.2-3B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", "<|eot_id|>", std::nullopt, false, nullptr, false},
    {"llama3_8B_4bit", "mlx-community/Meta-Llama-3-8B-Instruct-4bit", "What is the difference between a fruit and a vegetable?", "<|eot_id|>", std::nullopt, false, nullptr, false},
    {"mistral7B4bit", "mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the Swift language.", "", std::nullopt, false, nullptr, false},
    {"mistralNeMo4bit", "mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.", "", std::nullopt, false, nullptr, false},
    {"openelm270m4bit", "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", "", std::nullopt, false, nullptr, false},
    {"phi3_5MoE", "mlx-community/Phi-3.5-MoE-instruct-4bit", "What is the gravity on Mars and the moon?", "<|end|>", std::nullopt, false, nullptr, false},
    {"phi3_5_4bit", "mlx-community/Phi-3.5-mini-instruct-4bit", "What is the gravity on Mars and the moon?", "<|end|>", std::nullopt, false, nullptr, false},
    {"phi4bit", "mlx-community/phi-2-hf-4bit-mlx", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"qwen205b4bit", "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen2_5_7b", "mlx-community/Qwen2.5-7B-Instruct-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen2_5_1_5b", "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_0_6b_4bit", "mlx-community/Qwen3-0.6B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_1_7b_4bit", "mlx-community/Qwen3-1.7B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_4b_4bit", "mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_8b_4bit", "mlx-community/Qwen3-8B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"jina_reranker_v3_mlx", "jinaai/jina-reranker-v3-mlx", "", "", std::nullopt, false, nullptr, false},
    {"qwen3MoE_30b_a3b_4bit", "mlx-community/Qwen3-30B-A3B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_5_2b_4bit", "mlx-community/Qwen3.5-2B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_6_27b_4bit", "mlx-community/Qwen3.6-27B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_8_27b_4bit", "mlx-community/Qwen3.8-27B-4bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"qwen3_8_27b_8bit", "mlx-community/Qwen3.8-27B-8bit", "Why is the sky blue?", "<|im_end|>", std::nullopt, false, nullptr, false},
    {"mellum2_1_12b_a2_5b_thinking_6bit", "mlx-community/Mellum2.1-12B-A2.5B-Thinking-6bit", "Write a Swift function that checks whether a string is a palindrome.", "", std::nullopt, false, nullptr, false},
    {"smolLM_135M_4bit", "mlx-community/SmolLM-135M-Instruct-4bit", "Tell me about the history of Spain.", "", std::nullopt, false, nullptr, false},
    {"deepseek_r1_4bit", "mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.", "", std::nullopt, false, nullptr, false},
    {"mimo_7b_sft_4bit", "mlx-community/MiMo-7B-SFT-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"glm4_9b_4bit", "mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", "", ToolCallFormat::glm4, false, nullptr, false},
    {"acereason_7b_4bit", "mlx-community/AceReason-Nemotron-7B-4bit", "", "", std::nullopt, false, nullptr, false},
    {"bitnet_b1_58_2b_4t_4bit", "mlx-community/bitnet-b1.58-2B-4T-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"smollm3_3b_4bit", "mlx-community/SmolLM3-3B-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"ernie_45_0_3BPT_bf16_ft", "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"lfm2_1_2b_4bit", "mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", "", ToolCallFormat::lfm2, false, nullptr, false},
    {"lfm25_2_6b_4bit", "LiquidAI/LFM2.5-2.6B-MLX", "Explain why the sky is blue.", "", ToolCallFormat::lfm2, true, "4bit", false},
    {"lfm25_8b_a1b_4bit", "LiquidAI/LFM2.5-8B-A1B-MLX-4bit", "Explain why the sky is blue.", "", ToolCallFormat::lfm2, true, nullptr, true},
    {"lfm25_8b_a1b_8bit", "LiquidAI/LFM2.5-8B-A1B-MLX-8bit", "Explain why the sky is blue.", "", ToolCallFormat::lfm2, true, nullptr, true},
    {"lfm3_1_7b_4bit", "LiquidAI/LFM3-1.7B-MLX-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"baichuan_m1_14b_instruct_4bit", "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"exaone_4_0_1_2b_4bit", "mlx-community/exaone-4.0-1.2b-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"lille_130m_bf16", "mlx-community/lille-130m-instruct-bf16", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"olmoe_1b_7b_0125_instruct_4bit", "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"olmo_2_1124_7B_Instruct_4bit", "mlx-community/OLMo-2-1124-7B-Instruct-4bit", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"ling_mini_2_2bit", "mlx-community/Ling-mini-2.0-2bit-DWQ", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"lfm2_8b_a1b_3bit_mlx", "mlx-community/LFM2-8B-A1B-3bit-MLX", "", "", ToolCallFormat::lfm2, false, nullptr, false},
    {"nanochat_d20_mlx", "dnakov/nanochat-d20-mlx", "", "", std::nullopt, false, nullptr, false},
    {"gpt_oss_20b_MXFP4_Q8", "mlx-community/gpt-oss-20b-MXFP4-Q8", "Why is the sky blue?", "", std::nullopt, false, nullptr, false},
    {"jamba_3b_4bit", "mlx-community/AI21-Jamba-Reasoning-3B-4bit", "", "", std::nullopt, false, nullptr, false},
    {"nemotron_labs_diffusion_3b_4bit", "mlx-community/Nemotron-Labs-Diffusion-3B-4bit", "Explain quaternions.", "", std::nullopt, false, nullptr, false},
    {"lfm25_2_6b_bf16", "LiquidAI/LFM2.5-2.6B-MLX", "Explain why the sky is blue.", "", ToolCallFormat::lfm2, true, "bf16", false},
};

// Number of rows that all() publishes. The table has 76 rows, so indexes 0 to 74 are listed and
// index 75 is held back.
constexpr size_t listedCount = 75;
// Stops compilation when a row is added or removed without adjusting the count: 77 rows against 75
// + 1 would fail. It compares numbers only, not order, so a new listed row must still go above the
// last one, and the accessor indexes behind it must be moved up by hand.
static_assert(std::size(knownModels) == listedCount + 1);

// Converts a row field by field, leaving the defaults of ModelConfiguration in place where the row
// asks for nothing special. For row 60 the result has revision "main", subdirectory "4bit", the
// lfm2 tool-call format and always-on reasoning, while extra end tokens and generation settings
// are not touched.
ModelConfiguration build(const KnownModel& known) {
  std::optional<std::string> subdirectory;
  // The test keeps a null pointer from being turned into a std::string, which is undefined
  // behaviour. A row without a folder therefore passes an empty optional, which is distinct from
  // an optional holding an empty string.
  if (known.modelSubdirectory) subdirectory = known.modelSubdirectory;
  ModelConfiguration configuration(known.id, "main", subdirectory);
  configuration.defaultPrompt = known.defaultPrompt;
  // Tests the first character: for "" it is the terminating zero and the assignment is skipped,
  // for "<|im_end|>" it is '<' and the tokens become a collection with that single entry. A row
  // can thus add at most one token.
  if (*known.extraEOSToken) configuration.extraEOSTokens = {known.extraEOSToken};
  // Copied without a condition, since an empty optional is itself the way to say that the row
  // names no format.
  configuration.toolCallFormat = known.toolCallFormat;
  // The Gemma 3 translation checkpoints take their language codes through their own generator.
  if (std::string_view(known.name).starts_with("translategemma"))
    configuration.messageGenerator = std::make_shared<TranslateGemma3MessageGenerator>();
  if (known.alwaysOnThinking) configuration.reasoningConfig = ReasoningConfig::alwaysOnThinking();
  if (known.lfm25MoEGenerationConfig) {
    // Only three fields receive values here; the others stay as GenerationConfigFile initializes
    // them.
    GenerationConfigFile generation;
    generation.temperature = 0.2f;
    generation.topK = 80;
    generation.repetitionPenalty = 1.05f;
    // Assigned inside the branch so that the remaining rows keep the default generationConfig
    // instead of a settings object filled in for another model.
    configuration.generationConfig = generation;
  }
  return configuration;
}

// Returns the configuration for a table row, building it if this is the first request. The index
// is not range-checked, so callers must stay below 76; the accessors use literals and all() is
// bounded by listedCount. Different rows have separate flags, so building one does not make a
// thread wait for another.
const ModelConfiguration& constant(size_t index) {
  // Each constant is built once, on its first read; function-local statics are thread-safe.
  static std::array<std::once_flag, std::size(knownModels)> once;
  // Slots start empty, which lets the array exist before any configuration has been built. Slot i
  // belongs to flag i and table row i.
  static std::array<std::optional<ModelConfiguration>, std::size(knownModels)> built;
  // Threads that arrive together on the same row wait here until the one doing the work has
  // finished, so they see a complete slot. If build() throws, the flag stays unset, the exception
  // reaches the caller and the next request tries again.
  std::call_once(once[index], [&] { built[index] = build(knownModels[index]); });
  // The dereference relies on call_once having returned normally, which means the slot is filled.
  // Slots are not reassigned afterwards, so the reference stays valid and its content stable.
  return *built[index];
}

} // namespace

// The literal is the zero-based row in knownModels, here the first one. Inserting a row above an
// entry makes its accessor return the neighbouring model unless the numbers from there on are
// raised too, and the compiler cannot notice that.
const ModelConfiguration& LLMRegistry::bonsai2_27B_ternary_2bit() { return constant(0); }
const ModelConfiguration& LLMRegistry::codeLlama13b4bit() { return constant(1); }
const ModelConfiguration& LLMRegistry::deepSeekR1_7B_4bit() { return constant(2); }
const ModelConfiguration& LLMRegistry::falconH1R7B() { return constant(3); }
// Rows 4 to 6 name no extra end token, unlike the Gemma rows that follow them.
const ModelConfiguration& LLMRegistry::gemma2bQuantized() { return constant(4); }
const ModelConfiguration& LLMRegistry::gemma_2_2b_it_4bit() { return constant(5); }
const ModelConfiguration& LLMRegistry::gemma_2_9b_it_4bit() { return constant(6); }
// Rows 7 to 11 add "<end_of_turn>" as an extra end token.
const ModelConfiguration& LLMRegistry::gemma3_1B_qat_4bit() { return constant(7); }
const ModelConfiguration& LLMRegistry::gemma3n_E4B_it_lm_bf16() { return constant(8); }
const ModelConfiguration& LLMRegistry::gemma3n_E2B_it_lm_bf16() { return constant(9); }
const ModelConfiguration& LLMRegistry::gemma3n_E4B_it_lm_4bit() { return constant(10); }
const ModelConfiguration& LLMRegistry::gemma3n_E2B_it_lm_4bit() { return constant(11); }
// Rows 12 and 13 use "<turn|>" as the extra end token, not the "<end_of_turn>" of the rows before
// and after them.
const ModelConfiguration& LLMRegistry::gemma4_e4b_it_4bit() { return constant(12); }
const ModelConfiguration& LLMRegistry::gemma4_e2b_it_4bit() { return constant(13); }
// First of the six rows, 14 to 19, whose table name begins with "translategemma". That prefix is
// what makes build() attach the translation message generator, so a row for another such model
// gets it only if its name starts the same way.
const ModelConfiguration& LLMRegistry::translategemma_4b_it_4bit() { return constant(14); }
const ModelConfiguration& LLMRegistry::translategemma_4b_it_8bit() { return constant(15); }
const ModelConfiguration& LLMRegistry::translategemma_12b_it_4bit() { return constant(16); }
const ModelConfiguration& LLMRegistry::translategemma_12b_it_8bit() { return constant(17); }
const ModelConfiguration& LLMRegistry::translategemma_27b_it_4bit() { return constant(18); }
const ModelConfiguration& LLMRegistry::translategemma_27b_it_8bit() { return constant(19); }
const ModelConfiguration& LLMRegistry::hunyuan_mt_7b_4bit() { return constant(20); }
const ModelConfiguration& LLMRegistry::hunyuan_mt_7b_8bit() { return constant(21); }
const ModelConfiguration& LLMRegistry::hy_mt2_7b_4bit() { return constant(22); }
const ModelConfiguration& LLMRegistry::hy_mt2_7b_8bit() { return constant(23); }
const ModelConfiguration& LLMRegistry::granite3_3_2b_4bit() { return constant(24); }
const ModelConfiguration& LLMRegistry::granite_4_0_h_tiny_4bit_dwq() { return constant(25); }
const ModelConfiguration& LLMRegistry::helium_1_2b_4bit() { return constant(26); }
// Rows 27 to 30 share the extra end token "<|eot_id|>".
const ModelConfiguration& LLMRegistry::llama3_1_8B_4bit() { return constant(27); }
const ModelConfiguration& LLMRegistry::llama3_2_1B_4bit() { return constant(28); }
const ModelConfiguration& LLMRegistry::llama3_2_3B_4bit() { return constant(29); }
const ModelConfiguration& LLMRegistry::llama3_8B_4bit() { return constant(30); }
const ModelConfiguration& LLMRegistry::mistral7B4bit() { return constant(31); }
const ModelConfiguration& LLMRegistry::mistralNeMo4bit() { return constant(32); }
const ModelConfiguration& LLMRegistry::openelm270m4bit() { return constant(33); }
const ModelConfiguration& LLMRegistry::phi3_5MoE() { return constant(34); }
const ModelConfiguration& LLMRegistry::phi3_5_4bit() { return constant(35); }
// Row 36 points at the phi-2 repository and, unlike the two rows before it, adds no extra end
// token.
const ModelConfiguration& LLMRegistry::phi4bit() { return constant(36); }
const ModelConfiguration& LLMRegistry::qwen205b4bit() { return constant(37); }
const ModelConfiguration& LLMRegistry::qwen2_5_7b() { return constant(38); }
const ModelConfiguration& LLMRegistry::qwen2_5_1_5b() { return constant(39); }
const ModelConfiguration& LLMRegistry::qwen3_0_6b_4bit() { return constant(40); }
const ModelConfiguration& LLMRegistry::qwen3_1_7b_4bit() { return constant(41); }
const ModelConfiguration& LLMRegistry::qwen3_4b_4bit() { return constant(42); }
const ModelConfiguration& LLMRegistry::qwen3_8b_4bit() { return constant(43); }
// Sits between Qwen3 rows but differs from them in the table: its prompt is empty and it adds no
// "<|im_end|>" token.
const ModelConfiguration& LLMRegistry::jina_reranker_v3_mlx() { return constant(44); }
const ModelConfiguration& LLMRegistry::qwen3MoE_30b_a3b_4bit() { return constant(45); }
const ModelConfiguration& LLMRegistry::qwen3_5_2b_4bit() { return constant(46); }
const ModelConfiguration& LLMRegistry::qwen3_6_27b_4bit() { return constant(47); }
const ModelConfiguration& LLMRegistry::qwen3_8_27b_4bit() { return constant(48); }
const ModelConfiguration& LLMRegistry::qwen3_8_27b_8bit() { return constant(49); }
const ModelConfiguration& LLMRegistry::mellum2_1_12b_a2_5b_thinking_6bit() { return constant(50); }
const ModelConfiguration& LLMRegistry::smolLM_135M_4bit() { return constant(51); }
const ModelConfiguration& LLMRegistry::deepseek_r1_4bit() { return constant(52); }
const ModelConfiguration& LLMRegistry::mimo_7b_sft_4bit() { return constant(53); }
// The one row that sets the glm4 tool-call format.
const ModelConfiguration& LLMRegistry::glm4_9b_4bit() { return constant(54); }
const ModelConfiguration& LLMRegistry::acereason_7b_4bit() { return constant(55); }
const ModelConfiguration& LLMRegistry::bitnet_b1_58_2b_4t_4bit() { return constant(56); }
const ModelConfiguration& LLMRegistry::smollm3_3b_4bit() { return constant(57); }
const ModelConfiguration& LLMRegistry::ernie_45_0_3BPT_bf16_ft() { return constant(58); }
const ModelConfiguration& LLMRegistry::lfm2_1_2b_4bit() { return constant(59); }
// Row 60 selects the "4bit" folder of a repository that holds more than one variant; row 75
// selects "bf16" in the same one.
const ModelConfiguration& LLMRegistry::lfm25_2_6b_4bit() { return constant(60); }
// Rows 61 and 62 have a repository per quantization, so they need no subdirectory. They are also
// the two rows that receive the fixed generation settings from build().
const ModelConfiguration& LLMRegistry::lfm25_8b_a1b_4bit() { return constant(61); }
const ModelConfiguration& LLMRegistry::lfm25_8b_a1b_8bit() { return constant(62); }
const ModelConfiguration& LLMRegistry::lfm3_1_7b_4bit() { return constant(63); }
const ModelConfiguration& LLMRegistry::baichuan_m1_14b_instruct_4bit() { return constant(64); }
const ModelConfiguration& LLMRegistry::exaone_4_0_1_2b_4bit() { return constant(65); }
const ModelConfiguration& LLMRegistry::lille_130m_bf16() { return constant(66); }
const ModelConfiguration& LLMRegistry::olmoe_1b_7b_0125_instruct_4bit() { return constant(67); }
const ModelConfiguration& LLMRegistry::olmo_2_1124_7B_Instruct_4bit() { return constant(68); }
const ModelConfiguration& LLMRegistry::ling_mini_2_2bit() { return constant(69); }
// Uses the lfm2 tool-call format like rows 59 to 62, but without the always-on reasoning that rows
// 60 to 62 set.
const ModelConfiguration& LLMRegistry::lfm2_8b_a1b_3bit_mlx() { return constant(70); }
const ModelConfiguration& LLMRegistry::nanochat_d20_mlx() { return constant(71); }
const ModelConfiguration& LLMRegistry::gpt_oss_20b_MXFP4_Q8() { return constant(72); }
const ModelConfiguration& LLMRegistry::jamba_3b_4bit() { return constant(73); }
const ModelConfiguration& LLMRegistry::nemotron_labs_diffusion_3b_4bit() { return constant(74); }
// Index 75 equals listedCount, so the loop in all() ends just before it and this accessor is the
// way to reach the row. It must remain last in the table for that to hold.
const ModelConfiguration& LLMRegistry::lfm25_2_6b_bf16() { return constant(75); }

// Builds whatever listed rows have not been requested yet and returns copies of them in table
// order. A caller may change its list freely without affecting the stored constants or a later
// call.
std::vector<ModelConfiguration> LLMRegistry::all() {
  std::vector<ModelConfiguration> list;
  // The final size is known, so one allocation is enough for the 75 entries.
  list.reserve(listedCount);
  // push_back copies from the const reference, leaving the cached slot intact. The bound is
  // listedCount and not the table size, which is what keeps row 75 out.
  for (size_t i = 0; i < listedCount; ++i) list.push_back(constant(i));
  return list;
}

// The first call pays for building all listed configurations; later calls return the same object.
LLMRegistry& LLMRegistry::shared() {
  // Initialization of a local static runs once even when several threads call together. The
  // registry starts from copies made by all(), so it does not refer to the slots behind the
  // accessors.
  static LLMRegistry registry(all());
  return registry;
}

} // namespace pellucor
