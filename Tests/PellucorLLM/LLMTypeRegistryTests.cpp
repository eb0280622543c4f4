// The model-type table of the text zoo: exact keys, the shared creators of paired rows, the
// "qwen3" creator's architecture and rope checks, JSON5 configurations, decoding failures and
// run-time registrations.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/JinaReranker.h"
#include "PellucorLLM/Models/Qwen3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>
#include <vector>

namespace pellucor {
namespace {

using nlohmann::json;

json llamaConfig(const std::string& type) {
  return json{{"model_type", type},          {"hidden_size", 32},        {"num_hidden_layers", 1},
              {"intermediate_size", 48},     {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},        {"vocab_size", 40}};
}

json qwen3Config() {
  return json{{"model_type", "qwen3"},   {"hidden_size", 32},        {"num_hidden_layers", 1},
              {"intermediate_size", 48}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 8},           {"rms_norm_eps", 1e-6},     {"vocab_size", 40},
              {"rope_theta", 10000.0},   {"tie_word_embeddings", true}};
}

std::string unsupportedMessage(const std::string& bytes, const std::string& type) {
  try {
    LLMTypeRegistry::shared().createModel(bytes, type);
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(error.kind(), ModelFactoryError::Case::unsupportedModelType);
    return error.what();
  }
  return "no error";
}

TEST(LLMTypeRegistry, BuiltInRowsHaveUniqueKeysAndPairedRowsShareACreator) {
  std::set<std::string> keys;
  for (const auto& entry : LLMTypeRegistry::builtInRows()) EXPECT_TRUE(keys.insert(entry.modelType).second) << entry.modelType;
  auto creatorOf = [](const std::string& type) {
    for (const auto& entry : LLMTypeRegistry::builtInRows())
      if (entry.modelType == type) return *entry.creator.target<std::shared_ptr<LanguageModel> (*)(const ConfigurationBytes&)>();
    ADD_FAILURE() << type;
    return static_cast<std::shared_ptr<LanguageModel> (*)(const ConfigurationBytes&)>(nullptr);
  };
  EXPECT_EQ(creatorOf("llama"), creatorOf("mistral"));
  EXPECT_EQ(creatorOf("acereason"), creatorOf("qwen2"));
  EXPECT_NE(creatorOf("qwen2"), creatorOf("llama"));
  EXPECT_EQ(creatorOf("qwen3"), &createQwen3CompatibleModel);
}

TEST(LLMTypeRegistry, MistralAndLlamaBuildTheLlamaDecoder) {
  for (const std::string type : {"llama", "mistral"}) {
    auto model = LLMTypeRegistry::shared().createModel(llamaConfig(type).dump(), type);
    EXPECT_NE(dynamic_cast<LlamaModel*>(model.get()), nullptr) << type;
  }
}

TEST(LLMTypeRegistry, KeysMatchExactly) {
  const std::string bytes = llamaConfig("llama").dump();
  for (const std::string type : {"Llama", " llama", "llama ", "LLAMA", ""})
    EXPECT_EQ(unsupportedMessage(bytes, type), "Unsupported model type: " + type);
}

TEST(LLMTypeRegistry, Qwen3ArchitecturesDecideTheClass) {
  auto& table = LLMTypeRegistry::shared();
  json config = qwen3Config();
  EXPECT_NE(dynamic_cast<Qwen3Model*>(table.createModel(config.dump(), "qwen3").get()), nullptr);
  config["architectures"] = nullptr;
  EXPECT_NE(dynamic_cast<Qwen3Model*>(table.createModel(config.dump(), "qwen3").get()), nullptr);
  config["architectures"] = json::array({"Qwen3ForCausalLM"});
  EXPECT_NE(dynamic_cast<Qwen3Model*>(table.createModel(config.dump(), "qwen3").get()), nullptr);
  // A single string instead of a list is a decoding error.
  config["architectures"] = "Qwen3ForCausalLM";
  EXPECT_THROW(table.createModel(config.dump(), "qwen3"), DecodingError);
  // "JinaForRanking" anywhere in the list builds the listwise reranker, never a plain decoder.
  config["architectures"] = json::array({"Other", "JinaForRanking"});
  EXPECT_NE(dynamic_cast<JinaRerankerModel*>(table.createModel(config.dump(), "qwen3").get()), nullptr);
}

// A config.json written by transformers 5 keeps the rotary base and scaling inside
// "rope_parameters": every family the table builds reads it as the file with top-level keys.
TEST(LLMTypeRegistry, RopeParametersReachEveryFamily) {
  json flat = qwen3Config();
  flat["rope_theta"] = 1000000.0;
  flat["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 32768}};
  json nested = qwen3Config();
  nested.erase("rope_theta");
  nested["rope_parameters"] = {{"rope_theta", 1000000.0}, {"rope_type", "yarn"}, {"factor", 4.0},
                               {"original_max_position_embeddings", 32768}};
  auto configurationOf = [](const json& j) {
    auto model = std::dynamic_pointer_cast<Qwen3Model>(LLMTypeRegistry::shared().createModel(j.dump(), "qwen3"));
    return model ? model->configuration.encode() : json();
  };
  EXPECT_EQ(configurationOf(nested), configurationOf(flat));
  EXPECT_EQ(configurationOf(nested).value("rope_theta", 0.0), 1000000.0);
}

TEST(LLMTypeRegistry, Qwen3RopeScalingIsCheckedBeforeBuilding) {
  json config = qwen3Config();
  config["rope_scaling"] = json{{"type", "bogus"}, {"factor", 2.0}};
  try {
    LLMTypeRegistry::shared().createModel(config.dump(), "qwen3");
    FAIL();
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid model configuration: Qwen3Configuration.rope_scaling: unsupported type 'bogus'");
  }
}

// A rotary base that can only give NaN or infinite angles is refused at load, naming the key,
// whatever the family or the rotary variant; a positive one builds.
TEST(LLMTypeRegistry, ARotaryBaseWithoutFiniteAnglesIsRefused) {
  json yarn = qwen3Config();
  yarn["rope_scaling"] = json{{"type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 64}};
  json llama3 = llamaConfig("llama");
  llama3["rope_scaling"] = json{{"rope_type", "llama3"}, {"factor", 8.0}, {"low_freq_factor", 1.0},
                                {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 64}};
  for (const auto& [name, base] : std::vector<std::pair<const char*, json>>{
           {"qwen3", qwen3Config()}, {"llama", llamaConfig("llama")}, {"mistral", llamaConfig("mistral")},
           {"qwen3 yarn", yarn}, {"llama llama3", llama3}}) {
    const std::string type = base["model_type"];
    EXPECT_NO_THROW(LLMTypeRegistry::shared().createModel(base.dump(), type)) << name;
    for (double theta : {-1.0, 0.0}) {
      json config = base;
      config["rope_theta"] = theta;
      std::string what = "(nothing thrown)";
      try {
        LLMTypeRegistry::shared().createModel(config.dump(), type);
      } catch (const ModelFactoryError& error) {
        EXPECT_EQ(error.kind(), ModelFactoryError::Case::invalidConfiguration);
        what = error.what();
      }
      EXPECT_NE(what.find("rope_theta must be a positive finite number"), std::string::npos) << name << " " << theta << ": " << what;
    }
  }
}

TEST(LLMTypeRegistry, Json5ConfigurationsDecodeAndMistypedKeysFail) {
  const std::string json5Text = R"({
    // a hand-written configuration
    model_type: 'llama', hidden_size: 32, num_hidden_layers: 1, intermediate_size: 48,
    num_attention_heads: 4, num_key_value_heads: 2, rms_norm_eps: 1e-5, vocab_size: 40,
  })";
  EXPECT_NE(dynamic_cast<LlamaModel*>(LLMTypeRegistry::shared().createModel(json5Text, "llama").get()), nullptr);

  for (const std::string type : {"llama", "qwen3"}) {
    json config = type == "llama" ? llamaConfig(type) : qwen3Config();
    config["hidden_size"] = "wide";
    EXPECT_THROW(LLMTypeRegistry::shared().createModel(config.dump(), type), DecodingError) << type;
  }
  EXPECT_ANY_THROW(LLMTypeRegistry::shared().createModel("{model_type: ", "llama"));
}

TEST(LLMTypeRegistry, EveryRowRefusesAConfigurationWithoutItsKeysAndBuildsNothing) {
  // DeepSeek-V2, the Qwen 3.5 decoders, the published MiniMax-M2, Falcon-H1 and GLM-4 MoE document
  // a default for every key: their bare configuration decodes (the default sizes of Falcon-H1, and
  // of GLM-4 MoE without a head width, are then refused as inconsistent).
  const std::set<std::string> allKeysOptional{"deepseek_v2", "qwen3_5_text",     "qwen3_8_text", "qwen3_5",
                                              "qwen3_8",     "qwen3_5_moe",      "qwen3_8_moe",  "qwen3_5_moe_text",
                                              "minimax_m2",  "falcon_h1",        "glm4_moe"};
  // These take the published configuration's default for every size: a bare configuration would
  // build the full-size model.
  const std::set<std::string> fullSizeDefaults{"mistral", "llama", "qwen2", "qwen3", "granite", "acereason", "smollm3",
                                               "olmo2", "olmo3", "gemma", "gemma2", "phi", "phi3", "lfm2", "lfm2_moe",
                                               "qwen3_moe", "qwen3_next", "mixtral", "cohere", "starcoder2", "apertus",
                                               "olmoe", "hunyuan_v1_dense", "nanochat", "gpt_oss", "glm4",
                                               "glm4_moe_lite", "exaone4", "ernie4_5", "deepseek_v3",
                                               "mistral3", "ministral3", "granitemoehybrid", "phimoe", "helium", "bitnet",
                                               "jamba", "mamba2", "nemotron_h", "nemotron_h_puzzle", "afmoe", "mellum"};
  for (const auto& entry : LLMTypeRegistry::builtInRows()) {
    // The Gemma 3 and Gemma 4 configurations have a default for every key (but "model_type"):
    // they would build the full-size default model.
    if (entry.modelType.rfind("gemma3", 0) == 0 || entry.modelType.rfind("gemma4", 0) == 0) continue;
    if (allKeysOptional.count(entry.modelType) || fullSizeDefaults.count(entry.modelType)) continue;
    EXPECT_THROW(LLMTypeRegistry::shared().createModel(R"({"model_type": ")" + entry.modelType + R"("})", entry.modelType),
                 DecodingError)
        << entry.modelType;
  }
}

TEST(LLMTypeRegistry, RegistrationReplacesAnEntryAndAppendedEntriesWaitBehindIt) {
  // A private table with the built-in rows, so the shared one stays as the other tests expect.
  std::map<std::string, LanguageModelCreator> creators;
  for (const auto& entry : LLMTypeRegistry::builtInRows()) creators.emplace(entry.modelType, entry.creator);
  LanguageModelTypeRegistry table(creators);
  int calls = 0;
  auto counting = [&calls](const ConfigurationBytes& bytes) {
    ++calls;
    return createLanguageModel<LlamaConfiguration, LlamaModel>(bytes);
  };
  const std::string bytes = llamaConfig("llama").dump();
  table.registerModelType("llama", [](const ConfigurationBytes&) { return true; }, counting);
  table.createModel(bytes, "llama");
  EXPECT_EQ(calls, 0);
  table.registerModelType("llama", counting);
  table.createModel(bytes, "llama");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(table.contains("llama"));
  EXPECT_FALSE(table.contains("lfm3_omni"));
}

} // namespace
} // namespace pellucor
