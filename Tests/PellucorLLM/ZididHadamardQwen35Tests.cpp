// The Hadamard-rotated Qwen 3.5 model: the manifest checked before any layer is built, manifest
// paths resolved under the language model, the rotated modules in place of the plain ones, and
// checkpoint preparation casting the other tensors to the manifest's activation dtype.
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/ZididHadamardQwen35.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json rotatedConfig(const std::string& tensorNamespace = "vlm-qwen3_5") {
  json text{{"hidden_size", 64},           {"num_hidden_layers", 2},     {"intermediate_size", 96},
            {"num_attention_heads", 4},    {"num_key_value_heads", 2},   {"head_dim", 16},
            {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2},  {"linear_key_head_dim", 32},
            {"linear_value_head_dim", 16}, {"vocab_size", 80},           {"full_attention_interval", 2}};
  return json{{"model_type", "zidid_hadamard_qwen35"},
              {"schema_version", 2},
              {"base_model_type", "qwen3_5"},
              {"tensor_namespace", tensorNamespace},
              {"modules", {{{"path", "model.layers.0.mlp.gate_proj"}, {"block", 32}, {"dtype", "float16"}}}},
              {"quantization", {{"group_size", 32}, {"bits", 8}}},
              {"text_config", text}};
}

TEST(ZididHadamardQwen35, BuildsThroughTheCreatorWithTheRotatedModuleInPlace) {
  auto model = LLMTypeRegistry::shared().createModel(rotatedConfig().dump(), "zidid_hadamard_qwen35");
  auto* rotated = dynamic_cast<ZididHadamardQwen35Model*>(model.get());
  ASSERT_NE(rotated, nullptr);
  auto params = model->parameters();
  // The manifest path is relative to the language model; the plain linear is gone.
  bool rotatedPieces = false;
  for (const auto& [key, value] : params)
    if (key.rfind("language_model.model.layers.0.mlp.gate_proj.", 0) == 0 &&
        key != "language_model.model.layers.0.mlp.gate_proj.weight")
      rotatedPieces = true;
  EXPECT_TRUE(rotatedPieces);
  EXPECT_EQ(params.count("language_model.model.layers.0.mlp.up_proj.weight"), 1u);
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);

  // Preparation casts other floating tensors to float16 but keeps A_log and the rotated module.
  auto prepared = model->prepareCheckpoint(ModelCheckpoint(model->parameters(), {}, {}));
  EXPECT_EQ(prepared.weights.at("language_model.model.norm.weight").dtype(), tensor::float16);
  EXPECT_EQ(prepared.weights.at("language_model.model.layers.0.linear_attn.A_log").dtype(), tensor::float32);
}

TEST(ZididHadamardQwen35, ManifestOfAnotherNamespaceIsRefusedBeforeBuilding) {
  try {
    createZididHadamardQwen35Model(rotatedConfig("vlm-llama").dump());
    ADD_FAILURE() << "accepted";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Rotated checkpoint"), std::string::npos) << text;
    EXPECT_NE(text.find("vlm-llama"), std::string::npos) << text;
    EXPECT_NE(text.find("vlm-qwen3_5"), std::string::npos) << text;
  }
  json missing = rotatedConfig();
  missing["modules"] = {{{"path", "model.layers.9.mlp.gate_proj"}, {"block", 32}}};
  EXPECT_ANY_THROW(createZididHadamardQwen35Model(missing.dump()));
}

} // namespace
} // namespace pellucor
