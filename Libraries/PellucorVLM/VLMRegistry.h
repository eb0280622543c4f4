#pragma once
// The vision-language checkpoints known by their hub ids (all at revision "main"), each with a
// default prompt and, for most, extra end tokens. `shared` holds the 22 entries of `all()`; three
// further named entries stay outside it.
#include "PellucorCommon/Registries/AbstractModelRegistry.h"

namespace pellucor {

class VLMRegistry : public AbstractModelRegistry {
public:
  using AbstractModelRegistry::AbstractModelRegistry;

  /// The process-wide catalogue, built from all() on first use.
  static VLMRegistry& shared();
  /// The 22 catalogued entries in catalogue order.
  static std::vector<ModelConfiguration> all();

  static const ModelConfiguration& paligemma3bMix448_8bit();
  static const ModelConfiguration& qwen2VL2BInstruct4Bit();
  static const ModelConfiguration& qwen2_5VL3BInstruct4Bit();
  static const ModelConfiguration& qwen3VL4BInstruct4Bit();
  static const ModelConfiguration& qwen3VL4BInstruct8Bit();
  static const ModelConfiguration& smolvlminstruct4bit();
  static const ModelConfiguration& gemma3_4B_qat_4bit();
  static const ModelConfiguration& gemma3_12B_qat_4bit();
  static const ModelConfiguration& gemma3_27B_qat_4bit();
  static const ModelConfiguration& gemma4_E2B_it_4bit();
  static const ModelConfiguration& gemma4_E4B_it_4bit();
  static const ModelConfiguration& gemma4_26BA4B_it_4bit();
  static const ModelConfiguration& diffusionGemma_26BA4B_it_mxfp4();
  static const ModelConfiguration& gemma4_31B_it_4bit();
  static const ModelConfiguration& smolvlm();
  static const ModelConfiguration& fastvlm();
  static const ModelConfiguration& qwen3_5_27B_4bit();
  static const ModelConfiguration& qwen3_5_35B_A3B_4bit();
  static const ModelConfiguration& qwen3_8_27B_4bit();
  static const ModelConfiguration& qwen3_8_27B_8bit();
  static const ModelConfiguration& bonsai2_27B_ternary_2bit();
  static const ModelConfiguration& museVovodad30B4bit();
  // Named but not catalogued.
  static const ModelConfiguration& lfm2_5_vl_1_6B_4bit();
  static const ModelConfiguration& lfm2_vl_1_6B_4bit();
  static const ModelConfiguration& mistral3_3B_Instruct_4bit();
};

} // namespace pellucor
