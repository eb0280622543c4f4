/*
 * Declares two ways to reach the same model descriptions: directly, through one static accessor
 * per model, and through a registry object that is filled from the list. The accessors return
 * const references to objects that live as long as the process, so a caller who wants a variation
 * copies the configuration first. Since both routes draw on the same table, a new model needs a
 * row there as well as a declaration here, and an accessor definition carrying the right row
 * number.
 */
#pragma once
// The text models known by their hub repository ids (all at revision "main"), each with a
// default prompt for trying it out and, for some, extra end tokens, a tool-call format, a
// reasoning configuration, a model subfolder or generation settings. `shared` is filled from
// the list on first use; an id outside it still resolves to a bare configuration.
#include "PellucorCommon/Registries/AbstractModelRegistry.h"

namespace pellucor {

// Adds no data members and overrides nothing; instance behaviour comes from the base class. The
// inherited constructors allow a separate registry to be made from another list of configurations,
// while the static members need no instance at all.
class LLMRegistry : public AbstractModelRegistry {
public:
  using AbstractModelRegistry::AbstractModelRegistry;

  /// The process-wide registry: the 75 configurations of the list.
  static LLMRegistry& shared();

  /// Every known model in list order (without `lfm25_2_6b_bf16`, which shares its repository
  /// with `lfm25_2_6b_4bit`).
  static std::vector<ModelConfiguration> all();

  // One constant per known model, built on first read.
  static const ModelConfiguration& bonsai2_27B_ternary_2bit();
  static const ModelConfiguration& codeLlama13b4bit();
  static const ModelConfiguration& deepSeekR1_7B_4bit();
  static const ModelConfiguration& falconH1R7B();
  static const ModelConfiguration& gemma2bQuantized();
  static const ModelConfiguration& gemma_2_2b_it_4bit();
  static const ModelConfiguration& gemma_2_9b_it_4bit();
  static const ModelConfiguration& gemma3_1B_qat_4bit();
  static const ModelConfiguration& gemma3n_E4B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E2B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E4B_it_lm_4bit();
  static const ModelConfiguration& gemma3n_E2B_it_lm_4bit();
  static const ModelConfiguration& gemma4_e4b_it_4bit();
  static const ModelConfiguration& gemma4_e2b_it_4bit();
  // This and the next five translation entries also carry a message generator of their own, which
  // the other constants leave unset.
  static const ModelConfiguration& translategemma_4b_it_4bit();
  static const ModelConfiguration& translategemma_4b_it_8bit();
  static const ModelConfiguration& translategemma_12b_it_4bit();
  static const ModelConfiguration& translategemma_12b_it_8bit();
  static const ModelConfiguration& translategemma_27b_it_4bit();
  static const ModelConfiguration& translategemma_27b_it_8bit();
  static const ModelConfiguration& hunyuan_mt_7b_4bit();
  static const ModelConfiguration& hunyuan_mt_7b_8bit();
  static const ModelConfiguration& hy_mt2_7b_4bit();
  static const ModelConfiguration& hy_mt2_7b_8bit();
  static const ModelConfiguration& granite3_3_2b_4bit();
  static const ModelConfiguration& granite_4_0_h_tiny_4bit_dwq();
  static const ModelConfiguration& helium_1_2b_4bit();
  static const ModelConfiguration& llama3_1_8B_4bit();
  static const ModelConfiguration& llama3_2_1B_4bit();
  static const ModelConfiguration& llama3_2_3B_4bit();
  static const ModelConfiguration& llama3_8B_4bit();
  static const ModelConfiguration& mistral7B4bit();
  static const ModelConfiguration& mistralNeMo4bit();
  static const ModelConfiguration& openelm270m4bit();
  static const ModelConfiguration& phi3_5MoE();
  static const ModelConfiguration& phi3_5_4bit();
  static const ModelConfiguration& phi4bit();
  static const ModelConfiguration& qwen205b4bit();
  static const ModelConfiguration& qwen2_5_7b();
  static const ModelConfiguration& qwen2_5_1_5b();
  static const ModelConfiguration& qwen3_0_6b_4bit();
  static const ModelConfiguration& qwen3_1_7b_4bit();
  static const ModelConfiguration& qwen3_4b_4bit();
  static const ModelConfiguration& qwen3_8b_4bit();
  static const ModelConfiguration& jina_reranker_v3_mlx();
  static const ModelConfiguration& qwen3MoE_30b_a3b_4bit();
  static const ModelConfiguration& qwen3_5_2b_4bit();
  static const ModelConfiguration& qwen3_6_27b_4bit();
  static const ModelConfiguration& qwen3_8_27b_4bit();
  static const ModelConfiguration& qwen3_8_27b_8bit();
  static const ModelConfiguration& mellum2_1_12b_a2_5b_thinking_6bit();
  static const ModelConfiguration& smolLM_135M_4bit();
  static const ModelConfiguration& deepseek_r1_4bit();
  static const ModelConfiguration& mimo_7b_sft_4bit();
  // Carries the glm4 tool-call format, which no other entry here does.
  static const ModelConfiguration& glm4_9b_4bit();
  static const ModelConfiguration& acereason_7b_4bit();
  static const ModelConfiguration& bitnet_b1_58_2b_4t_4bit();
  static const ModelConfiguration& smollm3_3b_4bit();
  static const ModelConfiguration& ernie_45_0_3BPT_bf16_ft();
  static const ModelConfiguration& lfm2_1_2b_4bit();
  // Loads from the "4bit" subfolder of its repository. Code that identifies a model by repository
  // id alone cannot tell this entry from the bf16 one.
  static const ModelConfiguration& lfm25_2_6b_4bit();
  // This entry and the 8bit one below it bring their own generation settings: temperature 0.2,
  // top-k 80 and repetition penalty 1.05.
  static const ModelConfiguration& lfm25_8b_a1b_4bit();
  static const ModelConfiguration& lfm25_8b_a1b_8bit();
  static const ModelConfiguration& lfm3_1_7b_4bit();
  static const ModelConfiguration& baichuan_m1_14b_instruct_4bit();
  static const ModelConfiguration& exaone_4_0_1_2b_4bit();
  static const ModelConfiguration& lille_130m_bf16();
  static const ModelConfiguration& olmoe_1b_7b_0125_instruct_4bit();
  static const ModelConfiguration& olmo_2_1124_7B_Instruct_4bit();
  static const ModelConfiguration& ling_mini_2_2bit();
  static const ModelConfiguration& lfm2_8b_a1b_3bit_mlx();
  static const ModelConfiguration& nanochat_d20_mlx();
  static const ModelConfiguration& gpt_oss_20b_MXFP4_Q8();
  static const ModelConfiguration& jamba_3b_4bit();
  static const ModelConfiguration& nemotron_labs_diffusion_3b_4bit();
  // Reads the "bf16" subfolder. Because the list leaves this entry out, shared() is not filled
  // with it, and code that wants this variant should use the accessor.
  static const ModelConfiguration& lfm25_2_6b_bf16();
};

} // namespace pellucor
