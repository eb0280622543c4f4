// The shared reader of decoder configurations: key errors name the key, refusals name the field,
// products are overflow-checked and layer counts capped on both refusal channels; the rotary
// settings are read from the top level or from a "rope_parameters" table, in every dense family.
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include "PellucorLLM/Models/Apertus.h"
#include "PellucorLLM/Models/Bitnet.h"
#include "PellucorLLM/Models/Cohere.h"
#include "PellucorLLM/Models/Ernie45.h"
#include "PellucorLLM/Models/Exaone4.h"
#include "PellucorLLM/Models/FalconH1.h"
#include "PellucorLLM/Models/GLM4.h"
#include "PellucorLLM/Models/Granite.h"
#include "PellucorLLM/Models/GraniteMoeHybrid.h"
#include "PellucorLLM/Models/Helium.h"
#include "PellucorLLM/Models/Hunyuan.h"
#include "PellucorLLM/Models/Jamba.h"
#include "PellucorLLM/Models/InternLM2.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorLLM/Models/MiMo.h"
#include "PellucorLLM/Models/Mistral3Text.h"
#include "PellucorLLM/Models/NemotronLabsDiffusion.h"
#include "PellucorLLM/Models/NemotronH.h"

#include "DecoderTestSupport.h"

#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/MiniCPM.h"
#include "PellucorLLM/Models/Mixtral.h"
#include "PellucorLLM/Models/Nanbeige.h"
#include "PellucorLLM/Models/NanoChat.h"
#include "PellucorLLM/Models/OlmoE.h"
#include "PellucorLLM/Models/PhiMoE.h"
#include "PellucorLLM/Models/Qwen3MoE.h"
#include "PellucorLLM/Models/Olmo2.h"
#include "PellucorLLM/Models/Olmo3.h"
#include "PellucorLLM/Models/Phi.h"
#include "PellucorLLM/Models/Phi3.h"
#include "PellucorLLM/Models/Qwen2.h"
#include "PellucorLLM/Models/Qwen3.h"
#include "PellucorLLM/Models/SmolLM3.h"
#include "PellucorLLM/Models/Starcoder2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include <functional>

namespace pellucor {
namespace {

using nlohmann::json;
namespace dc = decoderconfig;

using testing::decodingErrorPath;
using testing::refusalText;

TEST(ConfigurationReader, KeysAreReadOrNamedInTheError) {
  const json j = {{"n", 3},        {"f", 0.5},   {"b", true}, {"s", "x"},     {"nul", nullptr},
                  {"huge", UINT64_MAX}, {"list", {1, 2}}, {"words", {"a", 1}}, {"map", {{"type", "linear"}, {"factor", 2}}}};
  ConfigurationReader r(j, "TestConfiguration");
  EXPECT_EQ(r.integer("n"), 3);
  EXPECT_EQ(r.integer("nul", 7), 7);
  EXPECT_FLOAT_EQ(r.number("n"), 3.0f);
  EXPECT_TRUE(r.boolean("absent", true));
  EXPECT_EQ(r.optionalText("absent"), std::nullopt);
  EXPECT_EQ(dc::optionalInts(j, "list")->size(), 2u);
  EXPECT_EQ(r.scalingMap("map")->size(), 2u);
  struct Case {
    std::function<void()> read;
    const char* path;
  };
  for (const Case& c : {Case{[&] { r.integer("absent"); }, "absent"}, Case{[&] { r.integer("f"); }, "f"},
                        Case{[&] { r.integer("huge"); }, "huge"}, Case{[&] { r.number("s"); }, "s"},
                        Case{[&] { r.boolean("n", false); }, "n"}, Case{[&] { r.text("nul"); }, "nul"},
                        Case{[&] { dc::readStrings(j, "words"); }, "words"},
                        Case{[&] { dc::optionalFloats(j, "s"); }, "s"},
                        Case{[&] { r.scalingMap("list"); }, "list"},
                        Case{[&] { ConfigurationReader(json::array(), "X"); }, ""},
                        // An activation no published model names is refused, not run as SiLU.
                        Case{[] { Qwen2Configuration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { PhiConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { Phi3Configuration::decode({{"hidden_act", 3}}); }, "hidden_act"},
                        Case{[] { MixtralConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { Qwen3MoEConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { OlmoEConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { PhiMoEConfiguration::decode({{"hidden_act", false}}); }, "hidden_act"},
                        Case{[] { ApertusConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { BitnetConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { Mamba2Configuration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { JambaConfiguration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { FalconH1Configuration::decode({{"hidden_act", "mish"}}); }, "hidden_act"},
                        Case{[] { GraniteMoeHybridConfiguration::decode({{"hidden_act", 2}}); }, "hidden_act"},
                        Case{[] { NemotronHConfiguration::decode({{"mlp_hidden_act", "mish"}}); }, "mlp_hidden_act"},
                        Case{[] { NemotronHConfiguration::decode({{"mamba_hidden_act", "mish"}}); }, "mamba_hidden_act"}})
    EXPECT_EQ(decodingErrorPath(c.read), c.path);
}

TEST(ConfigurationReader, RotarySettingsOfTheDenseDecodersFromTheParameterTable) {
  // Every dense family reads a file that keeps its rotary settings only in the table, as the
  // published configuration writes them.
  json config{{"hidden_size", 64},          {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2}, {"head_dim", 16},
              {"rms_norm_eps", 1e-5},       {"layer_norm_eps", 1e-5},   {"vocab_size", 80},
              {"max_position_embeddings", 256}, {"original_max_position_embeddings", 256}, {"sliding_window", 64},
              {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 30000.0}, {"partial_rotary_factor", 0.5}}}};
  json perKind = config;
  perKind["rope_parameters"] = {{"full_attention", config["rope_parameters"]}, {"sliding_attention", config["rope_parameters"]}};
  // A map that also holds a table of another layer kind: the models with one rotation read the
  // map's own values and pass over the table (transformers 5.27 reads Qwen2's and Llama's base 500
  // from {"rope_theta": 500, "rope_type": "default", "full_attention": {"rope_theta": 1e6}}).
  json mixed = config;
  mixed["rope_parameters"]["full_attention"] = {{"rope_type", "linear"}, {"factor", 4.0}, {"rope_theta", 1e6}};
  struct Case {
    const char* family;
    std::function<float(const json&)> theta;
  };
  for (const Case& c : std::vector<Case>{
           {"qwen2", [](const json& j) { return Qwen2Configuration::decode(j).ropeTheta; }},
           {"qwen3", [](const json& j) { return Qwen3Configuration::decode(j).ropeTheta; }},
           {"smollm3", [](const json& j) { return SmolLM3Configuration::decode(j).ropeTheta; }},
           {"phi", [](const json& j) { return PhiConfiguration::decode(j).ropeTheta; }},
           {"phi3", [](const json& j) { return Phi3Configuration::decode(j).ropeTheta; }},
           {"minicpm", [](const json& j) { return MiniCPMConfiguration::decode(j).ropeTheta; }},
           {"olmo2", [](const json& j) { return Olmo2Configuration::decode(j).ropeTheta; }},
           {"nanbeige", [](const json& j) { return NanbeigeConfiguration::decode(j).ropeTheta; }},
           {"nanochat", [](const json& j) { return NanoChatConfiguration::decode(j).ropeTheta; }},
           {"starcoder2", [](const json& j) { return Starcoder2Configuration::decode(j).ropeTheta; }},
           {"apertus", [](const json& j) { return ApertusConfiguration::decode(j).ropeTheta; }},
           {"bitnet", [](const json& j) { return BitnetConfiguration::decode(j).ropeTheta; }},
           {"falcon_h1", [](const json& j) { return FalconH1Configuration::decode(j).ropeTheta; }},
           {"granitemoehybrid", [](const json& j) {
              json granite = j;
              granite.update(json{{"attention_bias", false}, {"embedding_multiplier", 1.0}, {"attention_multiplier", 0.25},
                                  {"logits_scaling", 1.0}, {"residual_multiplier", 1.0},
                                  {"layer_types", {"attention", "attention"}}});
              return GraniteMoeHybridConfiguration::decode(granite).ropeTheta;
            }},
       }) {
    EXPECT_FLOAT_EQ(c.theta(config), 30000.0f) << c.family;
    EXPECT_FLOAT_EQ(c.theta(mixed), 30000.0f) << c.family << ", mixed map";
  }
  EXPECT_FLOAT_EQ(Olmo3Configuration::decode(perKind).ropeTheta, 30000.0f);
  EXPECT_FALSE(Qwen2Configuration::decode(mixed).ropeScaling);
  EXPECT_FLOAT_EQ(Phi3Configuration::decode(mixed).partialRotaryFactor, 0.5f);
  EXPECT_FLOAT_EQ(PhiConfiguration::decode(config).partialRotaryFactor, 0.5f);
  EXPECT_FLOAT_EQ(Phi3Configuration::decode(config).partialRotaryFactor, 0.5f);
  // A long-factor table in the parameter table, its type under "rope_type".
  json longrope = config;
  longrope["rope_parameters"] = {{"rope_type", "longrope"}, {"rope_theta", 30000.0}, {"partial_rotary_factor", 0.5},
                                 {"short_factor", {1, 1, 1, 1}}, {"long_factor", {1, 2, 3, 4}}};
  EXPECT_TRUE(Phi3Configuration::decode(longrope).ropeScaling->usesLongFactors());
  // Apertus takes its published llama3 scaling from the table.
  json llama3 = config;
  llama3["rope_parameters"] = {{"rope_type", "llama3"}, {"rope_theta", 12000000.0}, {"factor", 8.0},
                               {"original_max_position_embeddings", 8192}, {"low_freq_factor", 1.0},
                               {"high_freq_factor", 4.0}};
  auto apertus = ApertusConfiguration::decode(llama3);
  EXPECT_FLOAT_EQ(apertus.ropeTheta, 12000000.0f);
  ASSERT_TRUE(apertus.ropeScaling);
  EXPECT_EQ(apertus.ropeScaling->at("factor").asFloat(), 8.0f);
  // OLMo 3 keeps one table per attention kind: the full layers' scaling applies.
  perKind["rope_parameters"]["full_attention"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"rope_theta", 30000.0}};
  auto olmo3 = Olmo3Configuration::decode(perKind);
  ASSERT_TRUE(olmo3.ropeScaling);
  EXPECT_EQ(olmo3.ropeScaling->at("factor").asFloat(), 4.0f);
  // Loaded by its model type, a map with values beside its tables still rotates OLMo 3's full
  // layers by their table: the values are passed over, as the published model does.
  json olmo3Mixed = perKind;
  olmo3Mixed["rope_parameters"].update(json{{"rope_theta", 777.0}, {"rope_type", "default"}});
  const auto built = LLMTypeRegistry::shared().createModel(olmo3Mixed.dump(), "olmo3");
  const auto* olmo3Model = dynamic_cast<Olmo3Model*>(built.get());
  ASSERT_NE(olmo3Model, nullptr);
  EXPECT_FLOAT_EQ(olmo3Model->args.ropeTheta, 30000.0f);
  ASSERT_TRUE(olmo3Model->args.ropeScaling);
  EXPECT_EQ(olmo3Model->args.ropeScaling->at("factor").asFloat(), 4.0f);
}

TEST(ConfigurationReader, PublishedSpellingsOfInfinityAndNaNAreNumbers) {
  // The published library saves (0, +∞) time-step limits as [0.0, {"__float__": "Infinity"}].
  const json inf{{"__float__", "Infinity"}};
  EXPECT_EQ(decoderconfig::readFloat(json{{"x", inf}}, "x"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(decoderconfig::readFloat(json{{"x", {{"__float__", "-Infinity"}}}}, "x"), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(decoderconfig::readFloat(json{{"x", {{"__float__", "NaN"}}}}, "x")));
  for (const json& bad : {json{{"__float__", "Huge"}}, json{{"__float__", 1.0}}, json{{"__float__", "Infinity"}, {"y", 1}}})
    EXPECT_THROW(decoderconfig::readFloat(json{{"x", bad}}, "x"), DecodingError) << bad.dump();
  // A number past the 32-bit range is refused, not turned into an infinity the file never wrote
  // ("rope_theta": 1e300 left every rotation frequency but the first at zero), in a list too.
  try {
    decoderconfig::readFloat(json{{"rope_theta", 1e300}}, "rope_theta");
    ADD_FAILURE() << "accepted";
  } catch (const DecodingError& error) {
    EXPECT_EQ(std::string(error.what()), "rope_theta: Parsed JSON number <1e+300> does not fit in Float.");
  }
  EXPECT_THROW(decoderconfig::optionalFloats(json{{"x", {1.0, -1e39}}}, "x"), DecodingError);
  EXPECT_EQ(decoderconfig::readFloat(json{{"x", 1e-300}}, "x"), 0.0f);
  const json limit = json::array({0.0, inf});
  json mamba{{"num_heads", 4}, {"head_dim", 16}, {"vocab_size", 80}, {"hidden_size", 64}, {"state_size", 32},
             {"num_hidden_layers", 2}, {"conv_kernel", 4}, {"n_groups", 2}, {"time_step_limit", limit}};
  EXPECT_EQ(Mamba2Configuration::decode(mamba).limits().high, std::numeric_limits<float>::infinity());
  json nemotron{{"vocab_size", 80}, {"hidden_size", 64}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"mamba_num_heads", 4}, {"mamba_head_dim", 16}, {"ssm_state_size", 32}, {"conv_kernel", 4},
                {"n_groups", 2}, {"layers_block_type", {"linear_attention", "full_attention"}}, {"time_step_limit", limit}};
  EXPECT_EQ(NemotronHConfiguration::decode(nemotron).timeStepLimitMax, std::numeric_limits<float>::infinity());
}

TEST(ConfigurationReader, RefusedSizesNameTheField) {
  auto r = dc::limits("TestConfiguration");
  auto sizes = [&](int64_t hidden, int64_t layers, int64_t heads, int64_t kvHeads, int64_t vocab) {
    return [=] { r.requireDecoderSizes(hidden, layers, 128, heads, kvHeads, std::nullopt, vocab); };
  };
  EXPECT_EQ(refusalText(sizes(64, 2, 4, 2, 80)), "(nothing thrown)");
  struct Case {
    std::function<void()> check;
    const char* field;
  };
  for (const Case& c : {Case{sizes(64, 2, 4, 2, 0), "TestConfiguration.vocab_size: "},
                        Case{sizes(64, -1, 4, 2, 80), "TestConfiguration.num_hidden_layers: "},
                        Case{sizes(64, int64_t(1) << 20, 4, 2, 80), "TestConfiguration.num_hidden_layers: "},
                        Case{sizes(64, 2, 4, 3, 80), "TestConfiguration.num_key_value_heads: "},
                        Case{sizes(2, 2, 4, 2, 80), "TestConfiguration.head_dim: "},
                        Case{sizes(64, 2, 4, 2, INT64_MAX / 2), "TestConfiguration.vocab_size: size overflows"},
                        Case{[&] { dc::requireRotaryDimensions(r, "head_dim", 7, 8); }, "TestConfiguration.head_dim: "}}) {
    std::string what = refusalText(c.check);
    EXPECT_NE(what.find(c.field), std::string::npos) << what;
  }
}

TEST(ConfigurationReader, DecodingChannelChecksCountsAndProducts) {
  struct Case {
    std::function<void()> check;
    const char* path;
  };
  for (const Case& c : {Case{[] { dc::requireAtLeast(0, 1, "vocab_size"); }, "vocab_size"},
                        Case{[] { dc::requireLayerCount(dc::maximumLayerCount + 1, "n_layer"); }, "n_layer"},
                        Case{[] { dc::requireLayerCount(-1, "n_layer"); }, "n_layer"},
                        Case{[] { dc::checkedProduct(INT64_MAX, 2, "hidden_size"); }, "hidden_size"},
                        Case{[] { dc::checkedElements({int64_t(1) << 31, int64_t(1) << 31}, "vocab_size"); }, "vocab_size"},
                        Case{[] { dc::requireHeadGroups(4, 3); }, "num_key_value_heads"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 4, 2, std::nullopt, 0); }, "vocab_size"},
                        Case{[] { dc::checkDecoderSizes(64, 1 << 20, 96, 4, 2, std::nullopt, 80); }, "num_hidden_layers"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 4, 3, std::nullopt, 80); }, "num_key_value_heads"},
                        Case{[] { dc::checkDecoderSizes(2, 2, 96, 4, 2, std::nullopt, 80); }, "head_dim"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 1, 1, int64_t(1) << 32, 80); }, "head_dim"},
                        Case{[] { dc::checkDecoderSizes(int64_t(1) << 40, 2, 96, 4, 2, std::nullopt, 80); }, "hidden_size"}})
    EXPECT_EQ(decodingErrorPath(c.check), c.path);
  EXPECT_EQ(decodingErrorPath([] { dc::requireLayerCount(dc::maximumLayerCount, "n_layer"); }), "(nothing thrown)");
  EXPECT_EQ(dc::checkDecoderSizes(64, 2, 96, 4, 2, std::nullopt, 80), 16);
  EXPECT_EQ(dc::checkDecoderSizes(64, 2, 96, 4, 2, 32, 80), 32);
}

// A configuration every dense family of the Llama kind decodes, and those families, each giving
// its decoded configuration encoded again.
json denseFamilyConfiguration() {
  return json{{"model_type", "llama"},     {"hidden_size", 64},          {"num_hidden_layers", 2},
              {"intermediate_size", 96},   {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"head_dim", 16},            {"rms_norm_eps", 1e-5},       {"layer_norm_eps", 1e-5},
              {"vocab_size", 80},          {"max_position_embeddings", 4096}, {"tie_word_embeddings", false},
              {"use_bias", false},         {"attention_bias", false},    {"mlp_bias", false},
              {"logit_scale", 0.0625},     {"logits_scaling", 4.0},      {"attention_multiplier", 0.25},
                    {"embedding_multiplier", 2.0}, {"residual_multiplier", 0.5}};
}

std::vector<std::pair<const char*, std::function<json(const json&)>>> denseFamilies() {
  return {
      {"llama", [](const json& j) { return LlamaConfiguration::decode(j).encode(); }},
      {"cohere", [](const json& j) { return CohereConfiguration::decode(j).encode(); }},
      {"ernie4_5", [](const json& j) { return Ernie45Configuration::decode(j).encode(); }},
      {"helium", [](const json& j) { return HeliumConfiguration::decode(j).encode(); }},
      {"exaone4", [](const json& j) { return Exaone4Configuration::decode(j).encode(); }},
      {"glm4", [](const json& j) { return GLM4Configuration::decode(j).encode(); }},
      {"granite", [](const json& j) { return GraniteConfiguration::decode(j).encode(); }},
      {"hunyuan_v1_dense", [](const json& j) { return HunyuanConfiguration::decode(j).encode(); }},
      {"internlm2", [](const json& j) { return InternLM2Configuration::decode(j).encode(); }},
      {"mimo", [](const json& j) { return MiMoConfiguration::decode(j).encode(); }},
  };
}

// transformers 5 writes the rotary base, scaling and partial factor inside "rope_parameters":
// every dense decoder reads such a file as the one with the top-level keys.
TEST(ConfigurationReader, RopeParametersStandForTheTopLevelRotaryKeys) {
  const json shared = denseFamilyConfiguration();
  json flat = shared;
  flat["rope_theta"] = 500000.0;
  flat["partial_rotary_factor"] = 0.5;
  flat["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  json nested = shared;
  nested["rope_parameters"] = {{"rope_theta", 500000.0}, {"partial_rotary_factor", 0.5}, {"type", "linear"}, {"factor", 2.0}};
  const auto families = denseFamilies();
  for (const auto& [family, encoded] : families) {
    SCOPED_TRACE(family);
    const json expected = encoded(flat);
    EXPECT_EQ(encoded(nested), expected);
    EXPECT_EQ(expected.value("rope_theta", 0.0), 500000.0);
  }
  // The map's base and share win over top-level keys beside it, as transformers 5 reads such a
  // file (its config classes keep "rope_parameters"' own "rope_theta" and only fill in what the
  // map lacks); a "default" type is no scaling; a per-layer-type map is left alone.
  json both = nested;
  both["rope_theta"] = 1000.0;
  both["partial_rotary_factor"] = 0.25;
  for (const auto& [family, encoded] : families) {
    SCOPED_TRACE(family);
    EXPECT_EQ(encoded(both), encoded(flat));
  }
  json plain = shared;
  plain["rope_parameters"] = {{"rope_theta", 10000.0}, {"rope_type", "default"}};
  EXPECT_FALSE(dc::withRopeParameters(plain).contains("rope_scaling"));
  json perLayer = shared;
  perLayer["rope_parameters"] = {{"full_attention", {{"rope_theta", 1e6}, {"rope_type", "default"}}}};
  EXPECT_EQ(dc::withRopeParameters(perLayer), perLayer);
  // A table of a layer kind beside the flat entries is passed over by every one-rotation family;
  // a family with a table per kind gets such a map as it is.
  json mixed = nested;
  mixed["rope_parameters"]["sliding_attention"] = {{"rope_theta", 1e6}, {"rope_type", "default"}};
  for (const auto& [family, encoded] : families) {
    SCOPED_TRACE(family);
    EXPECT_EQ(encoded(mixed), encoded(flat));
  }
  EXPECT_EQ(dc::withPerKindRopeParameters(mixed), mixed);
  EXPECT_EQ(dc::withPerKindRopeParameters(nested), dc::withRopeParameters(nested));
}

// Which rotary map is read and which of its keys win, as transformers 5.27's configurations
// resolve them (RotaryEmbeddingConfigMixin.convert_rope_params_to_dict: "rope_scaling or
// rope_parameters", then the top-level keys only where the map has none), probed on the rotary
// embeddings of Llama, Qwen2, Qwen3, Phi, GLM4, Mixtral, DeepSeek-V2/V3, gpt-oss and others.
TEST(ConfigurationReader, TheRotaryMapsOwnBaseAndShareWinOverTheTopLevel) {
  const json map{{"rope_type", "default"}, {"rope_theta", 500000.0}, {"partial_rotary_factor", 0.75}};
  const json linear{{"rope_type", "linear"}, {"factor", 2.0}};
  struct Case {
    const char* what;
    json config;
    json theta;   // null: no "rope_theta" (the family's own default)
    json share;   // null: no "partial_rotary_factor"
    json scaling; // null: no "rope_scaling"
  };
  for (const Case& c : std::vector<Case>{
           {"map beside top-level keys", {{"rope_theta", 1000.0}, {"partial_rotary_factor", 0.25}, {"rope_parameters", map}},
            500000.0, 0.75, nullptr},
           {"top-level keys fill what the map lacks",
            {{"rope_theta", 1000.0}, {"partial_rotary_factor", 0.25}, {"rope_parameters", {{"rope_type", "default"}}}},
            1000.0, 0.25, nullptr},
           {"scaling beside a map and a top-level base", {{"rope_theta", 1000.0}, {"rope_scaling", linear}, {"rope_parameters", map}},
            1000.0, nullptr, linear},
           {"scaling beside a map: the map is not read", {{"rope_scaling", linear}, {"rope_parameters", map}},
            nullptr, nullptr, linear},
           {"a base inside the scaling", {{"rope_theta", 1000.0}, {"rope_scaling", {{"type", "linear"}, {"factor", 2.0}, {"rope_theta", 7.0}}}},
            7.0, nullptr, {{"type", "linear"}, {"factor", 2.0}, {"rope_theta", 7.0}}},
           {"an empty scaling gives way to the map", {{"rope_theta", 1000.0}, {"rope_scaling", json::object()},
             {"rope_parameters", {{"rope_type", "linear"}, {"factor", 2.0}, {"rope_theta", 500000.0}}}},
            500000.0, nullptr, linear},
           {"null scaling", {{"rope_scaling", nullptr}, {"rope_parameters", map}}, 500000.0, 0.75, nullptr},
       }) {
    SCOPED_TRACE(c.what);
    const json read = dc::withRopeParameters(c.config);
    EXPECT_EQ(read.contains("rope_theta") ? read["rope_theta"] : json(), c.theta);
    EXPECT_EQ(read.contains("partial_rotary_factor") ? read["partial_rotary_factor"] : json(), c.share);
    const json* scaling = dc::find(read, "rope_scaling");
    EXPECT_EQ(scaling ? *scaling : json(), c.scaling);
  }
  // Families that read only the top-level keys, as the registry hands them over.
  json config = denseFamilyConfiguration();
  config.update(json{{"rope_theta", 1000.0}, {"partial_rotary_factor", 0.25}, {"rope_parameters", map},
                     {"model_type", "mixtral"}, {"num_local_experts", 4}, {"num_experts_per_tok", 2}});
  const auto mixtral = LLMTypeRegistry::shared().createModel(config.dump(), "mixtral");
  ASSERT_NE(dynamic_cast<MixtralModel*>(mixtral.get()), nullptr);
  EXPECT_FLOAT_EQ(dynamic_cast<MixtralModel*>(mixtral.get())->configuration.ropeTheta, 500000.0f);
}

// Families whose decoders read "rope_parameters" by a rule of their own get the file as it is:
// Mistral 3 and the Nemotron diffusion model keep the top-level base in their record while the
// map's rotates; LFM2 keeps the top-level base when the map's is not a number.
TEST(ConfigurationReader, FamiliesWithTheirOwnRotaryRuleReadTheFileAsItIs) {
  json small = denseFamilyConfiguration();
  small.erase("model_type");
  small.update(json{{"rope_theta", 1000.0}, {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 500000.0}}}});
  // Each family's record base and the base its layers rotate by.
  struct Case {
    const char* type;
    std::function<std::pair<float, float>(const LanguageModel&)> bases;
  };
  for (const Case& c : std::vector<Case>{
           {"ministral3", [](const LanguageModel& m) {
              const auto& args = dynamic_cast<const Mistral3TextModel&>(m).args;
              return std::pair{args.ropeTheta, args.ropeBase()};
            }},
           {"nemotron_labs_diffusion", [](const LanguageModel& m) {
              const auto& args = dynamic_cast<const NemotronLabsDiffusionModel&>(m).args;
              return std::pair{args.ropeTheta, args.rotaryBase()};
            }}}) {
    SCOPED_TRACE(c.type);
    json config = small;
    config["model_type"] = c.type;
    EXPECT_EQ(c.bases(*LLMTypeRegistry::shared().createModel(config.dump(), c.type)), std::pair(1000.0f, 500000.0f));
  }
  const json lfm2{{"model_type", "lfm2"}, {"vocab_size", 80}, {"hidden_size", 64}, {"num_hidden_layers", 2},
                  {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"norm_eps", 1e-5}, {"conv_bias", false},
                  {"conv_L_cache", 3}, {"block_ff_dim", 144}, {"block_multiple_of", 32},
                  {"block_auto_adjust_ff_dim", true}, {"rope_theta", 10000.0},
                  {"rope_parameters", {{"rope_theta", "500000"}}}, {"layer_types", {"conv", "full_attention"}}};
  const auto l = LLMTypeRegistry::shared().createModel(lfm2.dump(), "lfm2");
  ASSERT_NE(dynamic_cast<LFM2Model*>(l.get()), nullptr);
  EXPECT_FLOAT_EQ(dynamic_cast<LFM2Model*>(l.get())->configuration.ropeTheta, 10000.0f);
}

// The gated MLP runs the activation "hidden_act" names in every one of these families, as the
// published models do; one no published model knows is refused rather than run as SiLU.
TEST(ConfigurationReader, DenseFamiliesReadTheirActivation) {
  for (const auto& [family, encoded] : denseFamilies()) {
    SCOPED_TRACE(family);
    json config = denseFamilyConfiguration();
    EXPECT_FALSE(encoded(config).contains("hidden_act"));
    config["hidden_act"] = "gelu_pytorch_tanh";
    EXPECT_EQ(encoded(config).value("hidden_act", ""), "gelu_pytorch_tanh");
    for (const json& refused : {json("mish"), json(3)}) {
      config["hidden_act"] = refused;
      EXPECT_EQ(decodingErrorPath([&] { encoded(config); }), "hidden_act");
    }
  }
}

TEST(ConfigurationReader, CacheListsAreCheckedBeforeUse) {
  std::vector<KVCachePtr> caches;
  EXPECT_EQ(dc::checkedCaches(nullptr, 2, "M"), nullptr);
  EXPECT_EQ(dc::checkedCaches(&caches, 2, "M"), nullptr);
  caches.push_back(std::make_shared<KVCacheSimple>());
  EXPECT_THROW(dc::checkedCaches(&caches, 2, "M"), KVCacheError);
  caches.push_back(nullptr);
  EXPECT_THROW(dc::checkedCaches(&caches, 2, "M"), KVCacheError);
  caches.back() = std::make_shared<KVCacheSimple>();
  EXPECT_EQ(dc::checkedCaches(&caches, 2, "M"), &caches);
}

// The configurations whose key-value heads default to a number (Mistral 8, Mixtral 8, SmolLM3 4,
// Qwen 2 and 3 32) take the query heads for a written null, as the published ones do.
TEST(ConfigurationReader, KeyValueHeadsWrittenNullAreTheQueryHeads) {
  struct Case {
    const char* family;
    std::function<int64_t(const json&)> kvHeads;
    int64_t absent;
  } cases[] = {{"mistral", [](const json& j) { return LlamaConfiguration::decode(j).kvHeads; }, 8},
               {"mixtral", [](const json& j) { return MixtralConfiguration::decode(j).kvHeads; }, 8},
               {"smollm3", [](const json& j) { return SmolLM3Configuration::decode(j).kvHeads; }, 4},
               {"qwen2", [](const json& j) { return Qwen2Configuration::decode(j).kvHeads; }, 32},
               {"qwen3", [](const json& j) { return Qwen3Configuration::decode(j).kvHeads; }, 32}};
  for (const Case& c : cases) {
    json j{{"model_type", c.family}, {"num_attention_heads", 64}};
    EXPECT_EQ(c.kvHeads(j), c.absent) << c.family;
    j["num_key_value_heads"] = nullptr;
    EXPECT_EQ(c.kvHeads(j), 64) << c.family;
  }
}

} // namespace
} // namespace pellucor
