/*
 * Checks the Qwen 3.5 vision-language model from its JSON record to decoded tokens, on models
 * small enough to build with random weights. The path is mostly the same: a tiny config is
 * decoded, a maker builds the model, random weights are written to a scratch file and loaded back,
 * and the logits of two routes to the same answer are compared. Caches advance with each call, so
 * two routes compared on the same tokens get separate caches, and the state returned by a prompt
 * must be handed to the next step, since it carries the shift that an image puts on later
 * positions. The drafter tests add a registry shared by the process and compare speculative
 * decoding with plain decoding. The image prompt is also handed out, with a loaded model, as a
 * case for tests elsewhere.
 */
#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/Qwen35.h"
#include "PellucorVLM/Models/Qwen35MTP.h"
#include "PellucorVLM/Models/Qwen3VLMoE.h"
#include "PellucorVLM/Models/Qwen3VLProcessor.h"
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorVLM/Models/ZididHadamardQwen35.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Four layers (full attention at 1 and 3), heads of 16 with half of each rotated, a tower of
/// width 32 with patches of 2 pixels.
json tinyQwen35Config(bool tied = false, bool experts = false) {
  // The ids come from the same tokenizer that qwen35ImagePrompt uses, so the placeholders in a
  // prompt are the ones the configuration looks for.
  const auto t = VisionTokenizer::make();
  // The sizes depend on one another. Four heads of 16 give the hidden size 64. Half of each head
  // is rotated, which is 8 channels or 4 frequencies, and mrope_section (2 + 1 + 1) has to add up
  // to those 4. An interval of 2 puts full attention at layers 1 and 3 and leaves 0 and 2 linear.
  json text{{"model_type", "qwen3_5_text"},
            {"hidden_size", 64},
            {"num_hidden_layers", 4},
            {"intermediate_size", 96},
            {"num_attention_heads", 4},
            {"num_key_value_heads", 2},
            {"head_dim", 16},
            {"linear_num_value_heads", 4},
            {"linear_num_key_heads", 2},
            {"linear_key_head_dim", 16},
            {"linear_value_head_dim", 16},
            {"linear_conv_kernel_dim", 4},
            {"full_attention_interval", 2},
            {"tie_word_embeddings", tied},
            {"vocab_size", 300},
            {"rope_parameters",
             {{"type", "default"}, {"mrope_section", {2, 1, 1}}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}};
  // Added on top of the dense record, so both kinds share their attention layout. Four experts of
  // width 32 are what the expert tensor shapes in the sanitize test are built from.
  if (experts) {
    text["num_experts"] = 4;
    text["num_experts_per_tok"] = 2;
    text["moe_intermediate_size"] = 32;
    text["shared_expert_intermediate_size"] = 32;
  }
  // out_hidden_size must stay equal to the text hidden_size, because the tower's output takes the
  // place of token embeddings. One patch row holds 3 channels x 2 frames x 2 x 2 pixels = 24
  // values, and a merge size of 2 turns four patches into one placeholder token.
  return json{{"model_type", experts ? "qwen3_5_moe" : "qwen3_5"},
              {"image_token_id", t->id("<|image_pad|>")},
              {"video_token_id", t->id("<|video_pad|>")},
              {"vision_start_token_id", t->id("<|vision_start|>")},
              {"text_config", text},
              {"vision_config",
               {{"model_type", "qwen3_5"},
                {"depth", 2},
                {"hidden_size", 32},
                {"intermediate_size", 48},
                {"out_hidden_size", 64},
                {"num_heads", 2},
                {"patch_size", 2},
                {"spatial_merge_size", 2},
                {"temporal_patch_size", 2},
                {"num_position_embeddings", 16}}}};
}

// The flag is captured by value, so the maker can outlive this call. Each call of the maker builds
// a new model, which lets one maker serve both for writing a random checkpoint and for loading it.
ModelMaker qwen35Maker(bool tied = false) {
  return [tied] { return std::make_shared<Qwen35>(Qwen35VLConfiguration::decode(tinyQwen35Config(tied))); };
}

/// The smallest Qwen3-VL configuration, a target the Qwen 3.5 drafter must refuse.
json tinyQwen3VLConfigForDrafter() {
  // Starts from the Qwen 3.5 record to reuse its token ids and vision tower; just the type and the
  // text record differ.
  json j = tinyQwen35Config();
  j["model_type"] = "qwen3_vl";
  // The assignment replaces the whole text record, so none of the linear attention, rotary or tie
  // keys of the Qwen 3.5 record are left in it.
  j["text_config"] = {{"model_type", "qwen3_vl_text"}, {"hidden_size", 64}, {"intermediate_size", 96},
                      {"num_hidden_layers", 1}, {"num_attention_heads", 4}, {"num_key_value_heads", 4},
                      {"head_dim", 16}, {"max_position_embeddings", 128}, {"vocab_size", 300}};
  return j;
}

// Converts before reading, so a comparison with literal values does not depend on the integer type
// the model happened to store.
std::vector<std::int32_t> qwen35Ints(const Array& a) { return tensor::asType(a, tensor::int32).toVector<std::int32_t>(); }

// Decodes a record with an empty text_config to expose the defaults, then checks which values of
// the top level and the text record are kept apart, that encoding round-trips, and how a missing
// or inconsistent key is reported.
TEST(Qwen35VLConfiguration, DefaultsAndErrors) {
  json j = tinyQwen35Config();
  // Emptied rather than erased: an empty text record is filled with defaults, while a missing one
  // is the error checked further down.
  j["text_config"] = json::object();
  j.erase("image_token_id");
  j.erase("vision_start_token_id");
  // A single number here must come back as a list of one id.
  j["eos_token_id"] = 248044;
  const auto c = Qwen35VLConfiguration::decode(j);
  const auto& t = c.textConfiguration;
  // transformers' Qwen3_5TextConfig defaults, and Qwen3_5MoeTextConfig's under "qwen3_5_moe".
  EXPECT_EQ(t.hiddenLayers, 32);
  // With the default partial factor of 0.25 this gives 256 x 0.25 = 64 rotated channels, or 32
  // frequencies, the number the default rotary sections 11 + 11 + 10 add up to.
  EXPECT_EQ(t.resolvedHeadDim(), 256);
  EXPECT_EQ(t.vocabularySize, 248320);
  EXPECT_EQ(t.kvHeads, 4);
  EXPECT_EQ(t.numExperts, 0);
  // No layer_types were given, so the schedule is derived: the last layer of each interval has
  // full attention. Indices 3 and 4 sit on the two sides of the first boundary for an interval of
  // four.
  EXPECT_EQ(t.resolvedLayerTypes[3], "full_attention");
  EXPECT_EQ(t.resolvedLayerTypes[4], "linear_attention");
  EXPECT_FLOAT_EQ(t.ropeTheta, 10000.0f);
  // The text record is still empty; the top-level type alone selects the other set of defaults, so
  // numExperts goes from 0 to 256.
  json experts = j;
  experts["model_type"] = "qwen3_5_moe";
  const auto m = Qwen35VLConfiguration::decode(experts).textConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({m.hiddenSize, m.hiddenLayers, m.kvHeads, m.numExperts, m.numExpertsPerTok,
                                       m.moeIntermediateSize, m.sharedExpertIntermediateSize, m.resolvedHeadDim()}),
            std::vector<std::int64_t>({2048, 40, 2, 256, 8, 512, 512, 256}));
  EXPECT_FLOAT_EQ(t.partialRotaryFactor, 0.25f);
  EXPECT_EQ(c.imageTokenIndex(), 248056);
  EXPECT_EQ(c.visionStartTokenId(), 248053);
  EXPECT_EQ(c.visionEndTokenId(), 248054);
  EXPECT_EQ(*c.eosTokenId(), (std::vector<std::int64_t>{248044}));
  // The two vocabulary sizes are separate values: 320 at the top must not overwrite the 300 of the
  // text record, nor the other way round.
  json top = tinyQwen35Config();
  top["vocab_size"] = 320;
  EXPECT_EQ(Qwen35VLConfiguration::decode(top).vocabSize(), 320);
  EXPECT_EQ(Qwen35VLConfiguration::decode(top).textConfiguration.vocabularySize, 300);
  // An optional top-level key that was not given stays out of the encoded record instead of being
  // written with a default. Decoding that output and encoding it again must change nothing.
  const json encoded = Qwen35VLConfiguration::decode(tinyQwen35Config()).encode();
  EXPECT_FALSE(encoded.contains("ignore_index"));
  EXPECT_EQ(json(Qwen35VLConfiguration::decode(encoded).encode()), encoded);

  // Each record below lacks one required object, and the path carried by the decoding error must
  // name exactly that key.
  json noVision = tinyQwen35Config();
  noVision.erase("vision_config");
  EXPECT_EQ(decodingErrorPath([&] { Qwen35VLConfiguration::decode(noVision); }), "vision_config");
  json flat = tinyQwen35Config();
  flat.erase("text_config");
  EXPECT_EQ(decodingErrorPath([&] { Qwen35VLConfiguration::decode(flat); }), "text_config");
  json schedule = tinyQwen35Config();
  // Two entries for four layers. The explicit schedule is not repeated or cut to fit but rejected,
  // with both counts in the message. FAIL is reached when decode returns normally.
  schedule["text_config"]["layer_types"] = {"linear_attention", "full_attention"};
  try {
    Qwen35VLConfiguration::decode(schedule);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Invalid model configuration: layer_types contains 2 entries, but num_hidden_layers is 4");
  }
}

// The parameter has to be an ordered_json, which iterates in insertion order. A plain json object
// sorts its keys, and the order under test would be lost before it got here.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

TEST(Qwen35VLConfiguration, TopLevelTieDecidesTheHeadInEveryQwenVisionFamily) {
  // The published models tie the head as the top of config.json says; the text record's own key
  // counts only where the top says nothing.
  json moe = tinyQwen3VLConfigForDrafter();
  // Made from the dense record, so the mixture-of-experts family differs from it just by its type
  // and expert keys.
  moe["model_type"] = "qwen3_vl_moe";
  moe["text_config"].update({{"num_experts", 4}, {"num_experts_per_tok", 2}, {"moe_intermediate_size", 32}});
  // The lambda hides how a family exposes the flag: Qwen3-VL has a method for it, the other two a
  // field.
  struct Family {
    const char* name;
    json config;
    std::function<bool(const json&)> tied;
  };
  // None of the three base records has the key at the top level, so the cases below decide on
  // their own whether it is present there.
  const std::vector<Family> families{
      {"qwen3_5", tinyQwen35Config(),
       [](const json& j) { return Qwen35VLConfiguration::decode(j).textConfiguration.tieWordEmbeddings; }},
      {"qwen3_vl", tinyQwen3VLConfigForDrafter(),
       [](const json& j) { return Qwen3VLConfiguration::decode(j).textConfiguration.tieWordEmbeddings(); }},
      {"qwen3_vl_moe", moe,
       [](const json& j) { return Qwen3VLMoEConfiguration::decode(j).textConfiguration.tieWordEmbeddings; }},
  };
  // A null for the top means the key is left out. The first two rows make the two records disagree
  // and expect the top to win; the last two check that the text record's value is used when the
  // top is silent, for true as well as false.
  for (const auto& f : families)
    for (const auto& [inText, atTop, expected] : std::vector<std::tuple<json, json, bool>>{
             {true, false, false}, {false, true, true}, {true, nullptr, true}, {false, nullptr, false}}) {
      SCOPED_TRACE(std::string(f.name) + " text " + inText.dump() + " top " + atTop.dump());
      // A fresh copy for each case, since a top-level key set by one case would otherwise still be
      // there in the cases that need it absent.
      json j = f.config;
      j["text_config"]["tie_word_embeddings"] = inText;
      if (!atTop.is_null()) j["tie_word_embeddings"] = atTop;
      EXPECT_EQ(f.tied(j), expected);
    }
}

TEST(Qwen35VLConfiguration, RecordsEncodeTheirKeysInFieldOrder) {
  // Every key given, so every stored field is written; the order is the records', not sorted.
  json qwen3 = json::parse(R"({"vocab_size": 300, "eos_token_id": [2], "vision_token_id": 9, "vision_end_token_id": 8,
    "vision_start_token_id": 7, "video_token_index": 6, "image_token_index": 5, "video_token_id": 4,
    "image_token_id": 3, "ignore_index": -1, "model_type": "qwen3_vl",
    "vision_config": {"deepstack_visual_indexes": [0], "hidden_act": "gelu", "in_channels": 3,
      "num_position_embeddings": 16, "temporal_patch_size": 2, "spatial_merge_size": 2, "patch_size": 2,
      "num_heads": 2, "out_hidden_size": 64, "intermediate_size": 64, "hidden_size": 32, "depth": 1,
      "model_type": "qwen3_vl"},
    "text_config": {"vocab_size": 300, "hidden_act": "silu", "attention_bias": false, "tie_word_embeddings": true,
      "norm_topk_prob": true, "rope_scaling": {"mrope_section": [2, 1, 1], "mrope_interleaved": true, "type": "default"},
      "rms_norm_eps": 1e-6, "max_position_embeddings": 128, "rope_theta": 10000.0, "head_dim": 16,
      "num_key_value_heads": 2, "num_attention_heads": 4, "num_hidden_layers": 2, "intermediate_size": 96,
      "hidden_size": 64, "model_type": "qwen3_vl_text"}})");
  // The input went through a plain json object, which sorts its keys, so the order in which they
  // were written above cannot reach the encoder. The order compared below is the encoder's own.
  const auto encoded = Qwen3VLConfiguration::decode(qwen3).encode();
  json moe = qwen3;
  moe["model_type"] = "qwen3_vl_moe";
  // The same record with the expert keys added. The encoder places them among the shared keys
  // instead of at the end, so the two text records need separate expectations.
  for (const auto& [key, value] : {std::pair<const char*, json>{"mlp_only_layers", {1}}, {"moe_intermediate_size", 32},
                                   {"decoder_sparse_step", 1}, {"num_experts_per_tok", 2}, {"num_experts", 4}})
    moe["text_config"][key] = value;
  const auto encodedMoE = Qwen3VLMoEConfiguration::decode(moe).encode();
  json qwen35 = tinyQwen35Config();
  // These top-level keys are omitted from the output when they are not given, so they are all
  // supplied here to have their places checked.
  for (const auto& [key, value] : {std::pair<const char*, json>{"eos_token_id", 2}, {"vocab_size", 300},
                                   {"vision_end_token_id", 8}, {"vision_start_token_id", 7}, {"video_token_index", 6},
                                   {"image_token_index", 5}, {"ignore_index", -1}})
    qwen35[key] = value;
  // Four entries, one for each layer; another count would be rejected by decode.
  qwen35["text_config"]["layer_types"] = {"linear_attention", "full_attention", "linear_attention", "full_attention"};
  const auto encoded35 = Qwen35VLConfiguration::decode(qwen35).encode();
  using Keys = std::vector<std::string>;
  // One encoded record, or one object nested in it, with the keys it must have in this order. A
  // missing or an extra key fails as well as a misplaced one.
  struct Case {
    const char* record;
    nlohmann::ordered_json value;
    Keys keys;
  };
  // The Qwen 3.5 text record also lists keys that the input never gave, such as rms_norm_eps and
  // mtp_num_hidden_layers: there the defaults are written out, unlike the optional keys at the top
  // level. Theta and the partial factor appear both as fields and inside rope_parameters.
  const Case cases[] = {
      {"Qwen3-VL", encoded,
       {"text_config", "vision_config", "model_type", "ignore_index", "image_token_id", "video_token_id",
        "image_token_index", "video_token_index", "vision_start_token_id", "vision_end_token_id", "vision_token_id",
        "vocab_size", "eos_token_id"}},
      {"Qwen3-VL text", encoded["text_config"],
       {"model_type", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
        "num_key_value_heads", "head_dim", "rope_theta", "max_position_embeddings", "rms_norm_eps", "rope_scaling",
        "norm_topk_prob", "tie_word_embeddings", "attention_bias", "hidden_act", "vocab_size"}},
      {"Qwen3-VL rotary scaling", encoded["text_config"]["rope_scaling"], {"type", "mrope_interleaved", "mrope_section"}},
      {"Qwen3-VL vision", encoded["vision_config"],
       {"model_type", "depth", "hidden_size", "intermediate_size", "out_hidden_size", "num_heads", "patch_size",
        "spatial_merge_size", "temporal_patch_size", "num_position_embeddings", "in_channels", "hidden_act",
        "deepstack_visual_indexes"}},
      {"Qwen3-VL mixture of experts", encodedMoE,
       {"text_config", "vision_config", "model_type", "ignore_index", "image_token_id", "video_token_id",
        "image_token_index", "video_token_index", "vision_start_token_id", "vision_end_token_id", "vision_token_id",
        "vocab_size", "eos_token_id"}},
      {"Qwen3-VL mixture-of-experts text", encodedMoE["text_config"],
       {"model_type", "num_hidden_layers", "hidden_size", "intermediate_size", "num_attention_heads", "num_experts",
        "num_experts_per_tok", "decoder_sparse_step", "mlp_only_layers", "moe_intermediate_size", "rms_norm_eps",
        "vocab_size", "num_key_value_heads", "head_dim", "rope_theta", "max_position_embeddings", "rope_scaling",
        "norm_topk_prob", "tie_word_embeddings", "attention_bias", "hidden_act"}},
      {"Qwen 3.5", encoded35,
       {"text_config", "vision_config", "model_type", "ignore_index", "image_token_id", "video_token_id",
        "image_token_index", "video_token_index", "vision_start_token_id", "vision_end_token_id", "vocab_size",
        "eos_token_id"}},
      {"Qwen 3.5 text", encoded35["text_config"],
       {"model_type", "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
        "num_key_value_heads", "linear_num_value_heads", "linear_num_key_heads", "linear_key_head_dim",
        "linear_value_head_dim", "linear_conv_kernel_dim", "rms_norm_eps", "vocab_size", "rope_theta",
        "partial_rotary_factor", "max_position_embeddings", "tie_word_embeddings", "attention_bias", "head_dim",
        "rope_parameters", "full_attention_interval", "layer_types", "mtp_num_hidden_layers",
        "mtp_use_dedicated_embeddings", "num_experts", "num_experts_per_tok", "decoder_sparse_step",
        "shared_expert_intermediate_size", "moe_intermediate_size", "norm_topk_prob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(keysOf(c.value), c.keys);
  }
}

TEST(Qwen35VLConfiguration, RotaryMapOfTheTextRecord) {
  // "rope_parameters" is taken as it is (a "rope_type" copied to "type"); without it the default
  // map takes the record's own theta and factor, and a "rope_scaling" object is not read.
  struct Case {
    // The text object replaces the whole text_config. The map is what must be encoded as
    // rope_parameters; theta and factor are what the decoded fields must hold, so the map and the
    // fields are checked against each other.
    const char* name;
    json text;
    json map;
    float theta, factor;
  };
  // The sections add up to the 32 frequencies of the default head: 256 x 0.25 / 2.
  const json defaults{{"type", "default"}, {"mrope_section", {11, 11, 10}}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.25}};
  // The second case doubles the factor, yet the sections stay 11, 11, 10: they are fixed defaults
  // and do not scale with it. In the last case the map's theta of 10000000 beats the record's 5,
  // while the factor, absent from the map, falls back to 0.25 and no sections are filled in.
  const Case cases[] = {
      {"empty", json::object(), defaults, 10000.0f, 0.25f},
      {"theta and factor", {{"rope_theta", 5000000.0}, {"partial_rotary_factor", 0.5}},
       {{"type", "default"}, {"mrope_section", {11, 11, 10}}, {"rope_theta", 5000000.0}, {"partial_rotary_factor", 0.5}},
       5000000.0f, 0.5f},
      {"rope_scaling ignored", {{"rope_scaling", {{"type", "yarn"}, {"factor", 4.0}}}}, defaults, 10000.0f, 0.25f},
      {"rope_parameters", {{"rope_theta", 5.0}, {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000000.0}}}},
       {{"rope_type", "default"}, {"type", "default"}, {"rope_theta", 10000000.0}}, 10000000.0f, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = tinyQwen35Config();
    j["text_config"] = c.text;
    const auto config = Qwen35VLConfiguration::decode(j);
    EXPECT_FLOAT_EQ(config.textConfiguration.ropeTheta, c.theta);
    EXPECT_FLOAT_EQ(config.textConfiguration.partialRotaryFactor, c.factor);
    // The rotary map is encoded even when the input had none, so a default becomes explicit on the
    // first write.
    const json text = config.encode()["text_config"];
    EXPECT_FALSE(text.contains("rope_scaling"));
    EXPECT_EQ(text["rope_parameters"], c.map);
    // The second decode finds rope_parameters and takes the map as given instead of building it,
    // and has to arrive at the same record.
    EXPECT_EQ(Qwen35VLConfiguration::decode(json(config.encode())).encode(), config.encode());
  }
}

// Compares the yarn frequencies with values worked out by hand for 64 rotated channels, then runs
// a yarn configuration through a whole model.
TEST(Qwen35VL, YarnFrequenciesAndAttentionFactor) {
  // The unscaled frequency of channel pair i. It falls from 1 at pair 0 to about 0.00013 at pair
  // 31, which is why the tolerances below are relative to it; one absolute tolerance would be far
  // too loose for the slow channels.
  const auto plainFrequency = [](int i) { return 1.0 / std::pow(10000.0, 2.0 * i / 64.0); };
  // Factor 1: interpolation and extrapolation agree, the factor is 1.
  auto entry = [](StringOrNumber::Value v) { return StringOrNumber(std::move(v)); };
  // No factor is given, so it defaults to 1. Both ends of the blend are then the plain frequency,
  // and since ln 1 is 0 the attention factor is 1 too.
  auto [same, one] = qwen35vl::yarnParameters(64, 10000.0, 4096, RoPEScalingConfig{{"rope_type", entry(std::string("yarn"))}});
  // Has to stop the test on failure, as the loop indexes 32 entries.
  ASSERT_EQ(same.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(same[size_t(i)], plainFrequency(i), 1e-6 * plainFrequency(i));
  EXPECT_FLOAT_EQ(one, 1.0f);

  // Factor 4 over 4096 positions: channels below ⌊10.47⌋ keep their frequency, those from
  // ⌈22.51⌉ on are divided by 4, the ones between blend; 0.1 ln 4 + 1 scales cos and sin.
  const RoPEScalingConfig four{{"factor", entry(std::int64_t(4))}};
  // The channels probed below are the edges of the ramp: 10 is the last one kept as it is and 23
  // the first one divided in full.
  auto [scaled, factor] = qwen35vl::yarnParameters(64, 10000.0, 4096, four);
  EXPECT_NEAR(factor, 0.1 * std::log(4.0) + 1, 1e-6);
  EXPECT_NEAR(scaled[10], plainFrequency(10), 1e-6 * plainFrequency(10));
  EXPECT_NEAR(scaled[23], plainFrequency(23) / 4, 1e-6 * plainFrequency(23));
  // One step into a ramp from 10 to 23 gives a weight of 1/13 for the divided frequency and 12/13
  // for the plain one: 48/52 + 1/52, or about 0.942 of the plain value.
  EXPECT_NEAR(scaled[11], plainFrequency(11) * (12.0 / 13 + 1.0 / 13 / 4), 1e-6 * plainFrequency(11));
  // Without rounding, the ramp runs from 10.47 to 22.51, and channel 11 gets a weight of about
  // 0.53 / 12.04 = 0.044 instead of 0.077. That moves its frequency by roughly 2.5 percent, well
  // over the 0.1 percent asked for.
  RoPEScalingConfig untruncated = four;
  untruncated["truncate"] = entry(false);
  EXPECT_GT(std::abs(qwen35vl::yarnParameters(64, 10000.0, 4096, untruncated).first[11] - scaled[11]),
            1e-3 * plainFrequency(11));

  // An explicit attention factor wins; otherwise mscale over mscale_all_dim.
  EXPECT_FLOAT_EQ(
      qwen35vl::yarnParameters(64, 10000.0, 4096, {{"factor", entry(4.0f)}, {"attention_factor", entry(0.5f)}}).second,
      0.5f);
  // With factor 4 the numerator is 1.277 and the denominator 1.139, so the ratio is about 1.122.
  EXPECT_NEAR(qwen35vl::yarnParameters(64, 10000.0, 4096,
                                       {{"factor", entry(4.0f)}, {"mscale", entry(2.0f)}, {"mscale_all_dim", entry(1.0f)}})
                  .second,
              (0.2 * std::log(4.0) + 1) / (0.1 * std::log(4.0) + 1), 1e-6);

  // Through the configuration: the rotary table scales cos and sin, the model decodes.
  json j = tinyQwen35Config();
  // The map must be complete in itself. Half of a 16-wide head leaves 4 frequencies for the
  // sections 2, 1, 1, and factor 2 gives an attention factor of 0.1 ln 2 + 1, about 1.069.
  j["text_config"]["rope_parameters"] = {{"rope_type", "yarn"},     {"factor", 2.0},       {"mrope_section", {2, 1, 1}},
                                         {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5},
                                         {"original_max_position_embeddings", 64}};
  const auto config = Qwen35VLConfiguration::decode(j);
  qwen35vl::RotaryEmbedding rope(config.textConfiguration);
  EXPECT_NEAR(rope.attentionScaling, 0.1 * std::log(2.0) + 1, 1e-6);
  // At position 0 every angle is 0 and every cosine 1, so the first entry of the table is the
  // attention factor itself, whatever the frequencies are.
  auto [cos, sin] = rope(tensor::zeros({1, 1}, tensor::int32), tensor::float32);
  EXPECT_NEAR(cos.toVector<float>().front(), rope.attentionScaling, 1e-6);
  ModelMaker yarnMaker = [config] { return std::make_shared<Qwen35>(config); };
  writeRandomCheckpoint(yarnMaker, "qwen35vl-yarn.safetensors", 4);
  // Feeding the tokens through a cache must give the logits of a single pass, which fails if the
  // scaled table is applied differently on the two routes.
  expectIncrementalMatchesFull(*loadCheckpoint(yarnMaker, "qwen35vl-yarn.safetensors"), decoderTestTokens(300));
}

// Checks how the 32 rotary frequencies are shared among the time, height and width coordinates,
// and that the unrotated part of a head survives the rotation.
TEST(Qwen35VL, RotaryLayoutOfThePartialHead) {
  json j = tinyQwen35Config();
  j["text_config"]["head_dim"] = 256;
  j["text_config"]["partial_rotary_factor"] = 0.25;
  // Removing the map brings in the default sections 11, 11, 10. The 2, 1, 1 of the tiny record
  // would not cover the 32 frequencies of this larger head.
  j["text_config"].erase("rope_parameters");
  j["text_config"]["rope_theta"] = 10000.0;
  qwen35vl::RotaryEmbedding rope(Qwen35VLConfiguration::decode(j).textConfiguration);
  // One entry for each frequency names the coordinate that drives it: 0 for time, 1 for height, 2
  // for width.
  ASSERT_EQ(rope.mropeIndices.size(), 32u);
  int heights = 0, widths = 0;
  for (size_t i = 0; i < 32; ++i) {
    heights += rope.mropeIndices[i] == 1;
    widths += rope.mropeIndices[i] == 2;
  }
  EXPECT_EQ(heights, 11);
  EXPECT_EQ(widths, 10);
  // Pins the interleaved order. Height takes 1, 4, 7 and so on up to 31, its eleventh place, and
  // 30 stays with time. Sections laid out as three blocks would have width at the end, with the
  // same counts as above.
  EXPECT_EQ(rope.mropeIndices[31], 1);
  EXPECT_EQ(rope.mropeIndices[30], 0);
  // Channels past the rotated part pass unchanged.
  Array q = tensor::random::normal({1, 1, 2, 8}), k = tensor::random::normal({1, 1, 2, 8});
  // Cosine 1 and sine 0 make the rotation the identity. The heads are 8 wide and the tables 4, so
  // the result equals the input only if the other 4 channels are joined back in place.
  auto [cos, sin] = std::pair{tensor::ones({1, 2, 4}), tensor::zeros({1, 2, 4})};
  auto [rq, rk] = qwen35vl::applyMultimodalRotaryPosEmb(q, k, cos, sin);
  EXPECT_LT(maxAbsDiff(rq, q), 1e-7f);
  EXPECT_EQ(rk.shape(), k.shape());
}

TEST(Qwen35VL, TextTokensMatchTheTextModel) {
  // The decoder is the text zoo's: with the same weights, text-only logits agree.
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl.safetensors", 3);
  auto model = loadCheckpoint(qwen35Maker(), "qwen35vl.safetensors");
  // The cast is needed to reach the decoded configuration, from which the plain text model is
  // built.
  auto vl = std::dynamic_pointer_cast<Qwen35>(model);
  ASSERT_TRUE(vl);
  auto text = std::make_shared<Qwen35TextModel>(vl->config.textConfiguration);
  tensor::nn::ArrayMap weights;
  // Copies the decoder's weights under the names the text model uses: the prefix is 15 characters
  // long, and the tower's keys do not start with it.
  for (const auto& [key, value] : vl->parameters())
    if (key.rfind("language_model.", 0) == 0) weights[key.substr(15)] = value;
  text->update(weights);
  const Array ids = decoderTestTokens(300);
  // Each model fills its own caches; both start empty, so both calls run the sequence from
  // position 0.
  auto vlCaches = model->newCache(GenerateParameters());
  auto textCaches = text->newCache(GenerateParameters());
  EXPECT_LT(maxAbsDiff(model->forward(LMInput::Text{ids, std::nullopt}, vlCaches).logits,
                       text->forward(LMInput::Text{ids, std::nullopt}, textCaches).logits),
            1e-4f);
  expectIncrementalMatchesFull(*model, ids);
}

// A convolution of one tap keeps no history: its cache slot stays empty, and prefill in chunks,
// decoding one token at a time and the compiled layer step still agree with one pass.
TEST(Qwen35VL, OneTapConvolutionCarriesAnEmptyState) {
  json config = tinyQwen35Config();
  config["text_config"]["linear_conv_kernel_dim"] = 1;
  auto make = [config] { return std::make_shared<Qwen35>(Qwen35VLConfiguration::decode(config)); };
  writeRandomCheckpoint(make, "qwen35vl-one-tap.safetensors", 4);
  auto model = std::dynamic_pointer_cast<Qwen35>(loadCheckpoint(make, "qwen35vl-one-tap.safetensors"));
  ASSERT_TRUE(model);
  const Array ids = decoderTestTokens(300);
  expectIncrementalMatchesFull(*model, ids);
  // The reference for the loop below: the logits at every position from one pass over the
  // sequence.
  const Array full = fullLogits(*model, ids);
  // Comes before the switch between plain and compiled decoding, as in the other test that uses
  // that switch.
  model->prepareInference();
  for (bool compiled : {false, true}) {
    model->languageModel->model->setCompiledDecoding(compiled);
    auto caches = model->newCache(GenerateParameters());
    // The first nine tokens go in as a prompt, the rest one at a time, so both ways of advancing
    // the linear layers are run with no convolution history.
    PrepareResult first =
        model->prepare(LMInput(LMInput::Text{tensor::slice(ids, 1, 0, 9), std::nullopt}), caches, std::nullopt,
                       PrefillParameters());
    // The state travels with the caches: each step takes the state that the step before returned.
    std::optional<LMOutputState> state = first.logits->state;
    for (int64_t pos = 9; pos < ids.shape(1); ++pos) {
      LMOutput out = model->nextTokenLogits(LMInput::Text{tensor::slice(ids, 1, pos, pos + 1), std::nullopt}, caches, state);
      // Position pos of the single pass must match the step that was fed token pos. The message
      // tells which mode and which step drifted.
      EXPECT_LT(maxAbsDiff(out.logits, tensor::slice(full, 1, pos, pos + 1)), 1e-4f) << "compiled " << compiled << " at " << pos;
      state = out.state;
    }
    // The full attention layers have another kind of cache, and the cast skips them. For the
    // linear layers, slot 0 holds the last kernel size minus one inputs, here none, and slot 1 the
    // recurrent state, which must be there after any token.
    for (const auto& cache : caches)
      if (auto* mamba = dynamic_cast<MambaCache*>(cache.get())) {
        EXPECT_FALSE((*mamba)[0].has_value()) << "compiled " << compiled;
        EXPECT_TRUE((*mamba)[1].has_value()) << "compiled " << compiled;
      }
  }
}

// An 11-token prompt with one image. The grid of 1 x 4 x 4 patches gives 16 pixel rows and, merged
// 2 x 2, the four placeholders. They occupy positions 3 and 4 instead of 3 to 6, so the text after
// the image resumes at 5 and ends at 8. The next position is 9 where the token count is 11, which
// is the rope delta of -2 expected throughout these tests.
LMInput qwen35ImagePrompt() {
  auto tokenizer = VisionTokenizer::make();
  std::vector<std::int32_t> ids{10, 11, std::int32_t(tokenizer->id("<|vision_start|>"))};
  for (int i = 0; i < 4; ++i) ids.push_back(std::int32_t(tokenizer->id("<|image_pad|>")));
  for (int v : {int(tokenizer->id("<|vision_end|>")), 12, 13, 14}) ids.push_back(v);
  // Seeding here gives the same pixels on each call, which tests that build the prompt more than
  // once rely on. It also resets the random generator for whatever is drawn afterwards.
  tensor::random::seed(11);
  const auto n = std::int64_t(ids.size());
  return LMInput(LMInput::Text{Array(ids, {1, n}), tensor::ones({1, n}, tensor::int8)},
                 LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
}

// Runs the image prompt in one pass, in chunks and as the first turn of a conversation, and
// expects the same logits each time; it ends with a prompt whose image does not match its
// placeholders.
TEST(Qwen35VL, ImagePromptChunkedDecodedAndContinued) {
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-image.safetensors", 5);
  auto model = loadCheckpoint(qwen35Maker(), "qwen35vl-image.safetensors");
  const LMInput input = qwen35ImagePrompt();
  const Array next(std::vector<std::int32_t>{20}, {1, 1});

  auto caches = model->newCache(GenerateParameters());
  PrepareResult whole = model->prepare(input, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(whole.logits && whole.logits->state);
  // A prompt returns logits for its last position alone, whatever its length.
  EXPECT_EQ(whole.logits->logits.shape(1), 1);
  EXPECT_EQ(qwen35Ints(*whole.logits->state->get(LMOutputKey<Array>("qwen35.ropeDeltas"))), (std::vector<std::int32_t>{-2}));
  // The cache holds 11 tokens, so with the delta of -2 this token is rotated at position 9.
  Array stepWhole = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, whole.logits->state).logits;

  // The step of 3 is smaller than the run of four image placeholders. The following decode step is
  // compared as well, because wrong cache contents or a wrong delta could stay hidden in the
  // prompt's own logits.
  auto chunkedCaches = model->newCache(GenerateParameters());
  PrepareResult chunked = model->prepare(input, chunkedCaches, std::nullopt, PrefillParameters(3, PrefillParameters::Chunking::remainder));
  EXPECT_LT(maxAbsDiff(whole.logits->logits, chunked.logits->logits), 1e-4f);
  Array stepChunked = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, chunkedCaches, chunked.logits->state).logits;
  EXPECT_LT(maxAbsDiff(stepWhole, stepChunked), 1e-4f);

  // Second turn on the warm cache equals the whole conversation in one pass.
  const Array second(std::vector<std::int32_t>{30, 31, 32}, {1, 3});
  // The mask is dropped because it covers the 11 tokens of the first turn and would not fit the 14
  // of the joined sequence.
  LMInput both = input;
  both.text.tokens = tensor::concatenate({input.text.tokens, second}, 1);
  both.text.mask = std::nullopt;
  auto bothCaches = model->newCache(GenerateParameters());
  Array reference = model->prepare(both, bothCaches, std::nullopt, PrefillParameters()).logits->logits;
  auto warm = model->newCache(GenerateParameters());
  PrepareResult first = model->prepare(input, warm, std::nullopt, PrefillParameters());
  const LMInput followUp(LMInput::Text{second, std::nullopt});
  // A warm cache without its state is refused, since the delta of the image would be lost. The
  // refusal must leave the cache untouched: the next call continues on the same one and has to
  // match the reference.
  EXPECT_THROW(model->prepare(followUp, warm, std::nullopt, PrefillParameters()), ContinuationStateError);
  PrepareResult continued = model->prepare(followUp, warm, first.logits->state, PrefillParameters());
  EXPECT_LT(maxAbsDiff(continued.logits->logits, reference), 1e-4f);

  // Pixels and grid agree with each other at 4 x 8 = 32 patches, but they merge into 8 features
  // while the prompt still has 4 placeholders. That mismatch is what must be reported.
  LMInput wrong = input;
  wrong.image->pixels = tensor::zeros({32, 24});
  wrong.image->frames = std::vector<THW>{THW(1, 4, 8)};
  auto fresh = model->newCache(GenerateParameters());
  EXPECT_THROW(model->prepare(wrong, fresh, std::nullopt, PrefillParameters()), Qwen3VLError);
}

TEST(Qwen35VL, OneTokenDecodeTakesTheCompiledStepAtTheImageShiftedPositions) {
  // After an image the positions run behind the cache offset (rope delta −2): the compiled
  // one-token step must rotate with them, as the plain layer loop does.
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-decode.safetensors", 7);
  auto model = std::dynamic_pointer_cast<Qwen35>(loadCheckpoint(qwen35Maker(), "qwen35vl-decode.safetensors"));
  ASSERT_TRUE(model);
  model->prepareInference();
  // Starts from new caches and a new prompt each time, so the two modes see identical inputs. The
  // second token depends on the cache and state left by the first, which shows an error that one
  // step alone would not.
  auto decodeTwo = [&] {
    auto caches = model->newCache(GenerateParameters());
    PrepareResult first = model->prepare(qwen35ImagePrompt(), caches, std::nullopt, PrefillParameters());
    std::optional<LMOutputState> state = first.logits->state;
    std::vector<Array> logits;
    for (int token : {20, 21}) {
      LMOutput out = model->nextTokenLogits(LMInput::Text{Array(std::vector<std::int32_t>{token}, {1, 1}), std::nullopt},
                                            caches, state);
      logits.push_back(out.logits);
      state = out.state;
    }
    return logits;
  };
  // The plain run goes first: the compiled count can be checked to be 0 only while nothing has
  // been compiled yet.
  model->languageModel->model->setCompiledDecoding(false);
  const auto plain = decodeTwo();
  EXPECT_EQ(model->languageModel->model->compiledSegments->compiledCount(), 0);
  model->languageModel->model->setCompiledDecoding(true);
  const auto compiled = decodeTwo();
  // Equal logits would not prove that the compiled path ran, as falling back to the plain loop
  // gives them too. The count shows that each decode segment was compiled.
  EXPECT_EQ(model->languageModel->model->compiledSegments->compiledCount(),
            int(model->languageModel->model->decodeSegments.size()));
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_LT(maxAbsDiff(plain[i], compiled[i]), 1e-4f);
}

// Follows the state a prompt returns: the kept position grid, the entries a drafter reads, how
// they change on a decode step, and what a later prompt takes over from them.
TEST(Qwen35VL, PromptPositionsAreKeptAndTheDrafterEntriesPublished) {
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-state.safetensors", 9);
  auto model = std::dynamic_pointer_cast<Qwen35>(loadCheckpoint(qwen35Maker(), "qwen35vl-state.safetensors"));
  ASSERT_TRUE(model);
  const LMInput input = qwen35ImagePrompt();
  const Array& ids = input.text.tokens;
  const std::int64_t L = ids.shape(1);
  // The entries are looked up by name, so these strings must match the names the model stores them
  // under.
  const LMOutputKey<Array> positionsKey("qwen35.precomputedPositionIds"), deltasKey("qwen35.ropeDeltas");
  auto lm = model->languageModel;

  LMOutputState emit;
  // Without this flag the model would not write the shared key and value entries read below.
  emit.set(mtp::emitFlagKey, true);
  auto caches = model->newCache(GenerateParameters());
  PrepareResult prepared = model->prepare(input, caches, emit, PrefillParameters());
  ASSERT_TRUE(prepared.logits && prepared.logits->state);
  const LMOutputState state = *prepared.logits->state;
  auto stored = state.get(positionsKey);
  ASSERT_TRUE(stored);
  const auto& vc = model->config.visionConfiguration;
  // The reference grid, computed directly from the tokens and the image size instead of being read
  // from the model's output.
  const Array rope = qwen3vl::getRopeIndex(ids, std::vector<THW>{THW(1, 4, 4)}, std::nullopt, vc.spatialMergeSize,
                                           model->config.imageTokenIndex(), model->config.videoTokenIndex(),
                                           model->config.visionStartTokenId(), std::nullopt, 0)
                         .first;
  EXPECT_EQ(qwen35Ints(*stored), qwen35Ints(rope));
  auto shared = state.get(mtp::sharedKVStatesKey);
  ASSERT_TRUE(shared && shared->count("full_attention"));
  // The sequence axis is the second from the end, so the published keys must cover all 11 prompt
  // tokens.
  EXPECT_EQ(shared->at("full_attention").first.shape(-2), L);
  EXPECT_EQ(state.get(mtp::sharedKVOffsetsKey), (std::map<std::string, std::int64_t>{{"full_attention", L}}));
  // Layers 1 and 3 both have full attention; the entry must name layer 1 as its source.
  EXPECT_EQ(state.get(mtp::sharedKVSourceIndicesKey), (std::map<std::string, std::int64_t>{{"full_attention", 1}}));
  EXPECT_EQ(qwen35Ints(*state.get(mtp::positionDeltasKey)), (std::vector<std::int32_t>{-2}));

  // A call from the start over the prompt's tokens takes the kept positions (the image's grid
  // coordinates), not plain text positions.
  LMOutputState plainState = state;
  plainState.set(mtp::emitFlagKey, false);
  // An empty list means no cache, so the call counts as one that starts at position 0.
  std::vector<KVCachePtr> none;
  Array fromStored = model->forward(LMInput::Text{ids, std::nullopt}, none, plainState).logits;
  // No image is passed to the forward call, so there the placeholders are embedded like ordinary
  // tokens. The reference does the same and differs in positions alone.
  Array embedded = (*lm->model->embedTokens)(ids);
  EXPECT_LT(maxAbsDiff(fromStored, lm->logits(lm->run(embedded, nullptr, rope))), 1e-5f);
  // The counter-check: with plain text positions the logits must differ clearly, or the equality
  // above would hold no matter which positions were used.
  EXPECT_GT(maxAbsDiff(fromStored, lm->logits(lm->run(embedded, nullptr, qwen3vl::textPositions(1, L, {0})))), 1e-3f);

  // At cache offset 0 stored deltas alone do not shift the positions: they are recomputed.
  LMOutputState deltasOnly;
  // A delta left from an earlier image must not shift a sequence that starts over on an empty
  // cache. The result has to equal a call without state, and the returned delta has to be 0.
  deltasOnly.set(deltasKey, Array(std::vector<std::int32_t>{-2}, {1}, tensor::int32));
  auto fresh = model->newCache(GenerateParameters());
  auto again = model->newCache(GenerateParameters());
  LMOutput recomputed = model->forward(LMInput::Text{ids, std::nullopt}, fresh, deltasOnly);
  EXPECT_LT(maxAbsDiff(recomputed.logits, model->forward(LMInput::Text{ids, std::nullopt}, again).logits), 1e-5f);
  EXPECT_EQ(qwen35Ints(*recomputed.state->get(deltasKey)), (std::vector<std::int32_t>{0}));

  // A decode step in drafter mode gives the plain step's logits and publishes its entries.
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  // The plain step needs caches of its own, filled by the same prompt, because the step in drafter
  // mode goes on in those from the start of the test.
  auto plainCaches = model->newCache(GenerateParameters());
  PrepareResult plainPrepared = model->prepare(input, plainCaches, std::nullopt, PrefillParameters());
  Array plainStep = model->forward(LMInput::Text{next, std::nullopt}, plainCaches, plainPrepared.logits->state).logits;
  LMOutput step = model->forward(LMInput::Text{next, std::nullopt}, caches, state);
  EXPECT_LT(maxAbsDiff(step.logits, plainStep), 1e-4f);
  ASSERT_TRUE(step.state);
  // One token was added, so the offset goes from 11 to 12, while the hidden states cover the new
  // token alone and the delta stays as the image left it.
  EXPECT_EQ(step.state->get(mtp::sharedKVOffsetsKey), (std::map<std::string, std::int64_t>{{"full_attention", L + 1}}));
  EXPECT_EQ(step.state->get(mtp::lastHiddenStatesKey)->shape(1), 1);
  EXPECT_EQ(qwen35Ints(*step.state->get(mtp::positionDeltasKey)), (std::vector<std::int32_t>{-2}));

  // The state given to a prompt goes on in the one it returns, in one pass or in chunks; kept
  // positions of an earlier prompt do not.
  const LMOutputKey<std::int64_t> callerKey("caller.turn");
  // Carries the kept positions of an earlier prompt along with the caller's own entry, so a run
  // shows both that foreign entries survive and that old positions are not used again.
  LMOutputState given = plainState;
  given.set(callerKey, std::int64_t(7));
  for (std::optional<int> stepSize : {std::optional<int>(), std::optional<int>(3)}) {
    SCOPED_TRACE(stepSize ? "chunked" : "one pass");
    auto fresh = model->newCache(GenerateParameters());
    PrefillParameters prefill = stepSize ? PrefillParameters(*stepSize, PrefillParameters::Chunking::remainder)
                                         : PrefillParameters();
    auto out = model->prepare(input, fresh, given, prefill).logits->state;
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get(callerKey), std::optional<std::int64_t>(7));
    // The delta is worked out anew for this prompt. Adding it to the one that was passed in would
    // give -4.
    EXPECT_EQ(qwen35Ints(*out->get(deltasKey)), (std::vector<std::int32_t>{-2}));
    EXPECT_EQ(out->get(mtp::emitFlagKey), std::optional<bool>(false));
  }
}

TEST(Qwen35VL, LeftPaddedRowsOfABatchAnswerAsTheirPromptAlone) {
  // Two prompts in one call, the shorter padded on the left: its mask keeps the padding out of
  // every layer (attention and the delta-net state), so its logits are those of it alone.
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-batch.safetensors", 9);
  auto model = loadCheckpoint(qwen35Maker(), "qwen35vl-batch.safetensors");
  const std::vector<std::int32_t> longer{10, 11, 12, 13, 14, 15}, shorter{20, 21, 22, 23};
  // Takes the ids as one flat list and cuts it into rows, so 12 ids in 2 rows make sequences of 6.
  // The logits of the last column are returned, which works for both rows because padding on the
  // left leaves a real token there.
  auto lastLogits = [&](const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& mask,
                        std::int64_t rows = 1) {
    auto caches = model->newCache(GenerateParameters());
    const auto n = std::int64_t(ids.size()) / rows;
    LMInput input(LMInput::Text{Array(ids, {rows, n}), Array(mask, {rows, n})});
    Array logits = model->prepare(input, caches, std::nullopt, PrefillParameters()).logits->logits;
    return tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1));
  };
  std::vector<std::int32_t> both = longer;
  // Two padding tokens bring the shorter row from 4 to 6. Zero is an ordinary id of the
  // vocabulary, so nothing but the mask tells it from content.
  both.insert(both.end(), {0, 0});
  both.insert(both.end(), shorter.begin(), shorter.end());
  const Array batch = lastLogits(both, {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1}, 2);
  EXPECT_LT(maxAbsDiff(tensor::slice(batch, 0, 0, 1), lastLogits(longer, std::vector<std::int32_t>(6, 1))), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(batch, 0, 1, 2), lastLogits(shorter, std::vector<std::int32_t>(4, 1))), 1e-4f);
}

TEST(Qwen35VL, AMaskOfAnotherRankLeavesThePositionsToTheCache) {
  // After an image prompt the next token sits at its cache offset plus the stored delta (-2); a
  // mask over it that is not one row per sequence drops the positions, and the layers count from
  // the cache offset as a call without state does. A one-row mask keeps the shifted positions.
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-mask.safetensors", 8);
  auto model = loadCheckpoint(qwen35Maker(), "qwen35vl-mask.safetensors");
  const LMInput input = qwen35ImagePrompt();
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  // Replays the prompt into new caches for each call, as a step would move the cache on. With the
  // state the token sits at 11 - 2 = 9, without it at 11.
  auto step = [&](std::optional<Array> mask, bool withState) {
    auto caches = model->newCache(GenerateParameters());
    PrepareResult prepared = model->prepare(input, caches, std::nullopt, PrefillParameters());
    if (!withState) return model->forward(LMInput::Text{next, mask}, caches).logits;
    return model->forward(LMInput::Text{next, mask}, caches, prepared.logits->state).logits;
  };
  const Array shifted = step(std::nullopt, true), byOffset = step(std::nullopt, false);
  // The premise of the table: if the two positions gave the same logits, no case could tell them
  // apart, so the test stops here.
  ASSERT_GT(maxAbsDiff(shifted, byOffset), 1e-3f);
  // The last field tells which of the two references the step must match.
  struct Case {
    const char* name;
    tensor::Shape shape;
    bool followsCache;
  };
  const Case cases[] = {{"[B, 1, T, T]", {1, 1, 1, 1}, true},
                        {"[B, T, T]", {1, 1, 1}, true},
                        {"[T]", {1}, true},
                        {"[B, T]", {1, 1}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mask of ones hides nothing, so any change in the logits must come from the positions.
    const Array got = step(tensor::ones(c.shape, tensor::int32), true);
    EXPECT_LT(maxAbsDiff(got, c.followsCache ? byOffset : shifted), 1e-5f);
  }
}

TEST(Qwen35VL, ContinuationPastACacheFilledWithoutState) {
  // A cache filled by calls that kept no position state: the next call counts on from the
  // cache's offset, like the stateless continuation, and records no delta.
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-nostate.safetensors", 4);
  auto model = loadCheckpoint(qwen35Maker(), "qwen35vl-nostate.safetensors");
  const Array prefix(std::vector<std::int32_t>{5, 6, 7, 8}, {1, 4}), suffix(std::vector<std::int32_t>{9, 10}, {1, 2});
  auto withState = model->newCache(GenerateParameters());
  auto plain = model->newCache(GenerateParameters());
  (void)model->forward(LMInput::Text{prefix, std::nullopt}, withState);
  (void)model->forward(LMInput::Text{prefix, std::nullopt}, plain);
  LMOutput out;
  // An empty state is passed, which is not the same as passing none: the model must cope with a
  // state that has neither positions nor a delta, even though the cache already holds 4 tokens.
  ASSERT_NO_THROW(out = model->forward(LMInput::Text{suffix, std::nullopt}, withState, LMOutputState()));
  EXPECT_LT(maxAbsDiff(out.logits, model->forward(LMInput::Text{suffix, std::nullopt}, plain).logits), 1e-5f);
  ASSERT_TRUE(out.state);
  // Counting from the cache offset is the same as a delta of 0, and that is what the returned
  // state holds.
  EXPECT_EQ(qwen35Ints(*out.state->get(LMOutputKey<Array>("qwen35.ropeDeltas"))), (std::vector<std::int32_t>{0}));
  EXPECT_FALSE(out.state->contains("qwen35.precomputedPositionIds"));

  // A call without the drafter flag leaves the entries an earlier flagged call wrote.
  LMOutputState emitting;
  emitting.set(mtp::emitFlagKey, true);
  auto caches = model->newCache(GenerateParameters());
  LMOutput flagged = model->forward(LMInput::Text{prefix, std::nullopt}, caches, emitting);
  ASSERT_TRUE(flagged.state && flagged.state->get(mtp::lastHiddenStatesKey));
  LMOutputState quiet = *flagged.state;
  quiet.set(mtp::emitFlagKey, false);
  LMOutput next = model->forward(LMInput::Text{suffix, std::nullopt}, caches, quiet);
  ASSERT_TRUE(next.state);
  ASSERT_TRUE(next.state->get(mtp::lastHiddenStatesKey));
  // The length is 4, that of the flagged prefix, not 2, that of the suffix just run. The entry is
  // therefore carried over and describes the earlier call.
  EXPECT_EQ(next.state->get(mtp::lastHiddenStatesKey)->shape(1), 4);
  EXPECT_TRUE(next.state->get(mtp::sharedKVStatesKey));
}

TEST(Qwen35VL, SanitizeOfThePublishedLayout) {
  auto model = qwen35Maker()();
  // One tensor for each rule of the conversion: renamed prefixes for decoder and tower,
  // convolutions with channels before their spatial axes, a norm, the output head, and a drafter
  // tensor that the target has no use for.
  tensor::nn::ArrayMap published{
      {"model.language_model.layers.0.linear_attn.conv1d.weight", tensor::zeros({64, 1, 4})},
      {"model.language_model.layers.0.input_layernorm.weight", tensor::zeros({64})},
      {"model.language_model.embed_tokens.weight", tensor::zeros({300, 64})},
      {"model.visual.blocks.0.attn.qkv.weight", tensor::zeros({96, 32})},
      {"model.visual.patch_embed.proj.weight", tensor::zeros({32, 3, 2, 2, 2})},
      {"lm_head.weight", tensor::zeros({300, 64})},
      {"mtp.fc.weight", tensor::zeros({64, 128})},
  };
  auto clean = model->prepareCheckpoint(ModelCheckpoint(published, {}, {})).weights;
  std::vector<std::string> names;
  for (const auto& entry : clean) names.push_back(entry.first);
  // Compared in iteration order, so the list is sorted by name. The drafter's tensor is missing on
  // purpose, and the head stays because the configuration is untied.
  EXPECT_EQ(names, (std::vector<std::string>{
                                       "language_model.lm_head.weight",
                                       "language_model.model.embed_tokens.weight",
                                       "language_model.model.layers.0.input_layernorm.weight",
                                       "language_model.model.layers.0.linear_attn.conv1d.weight",
                                       "vision_tower.blocks.0.attn.qkv.weight",
                                       "vision_tower.patch_embed.proj.weight",
                                   }));
  // The taps move ahead of the channel axis: 64, 1, 4 becomes 64, 4, 1. The tower's patch
  // projection below likewise gets its 3 colour channels moved from the second axis to the last.
  EXPECT_EQ(clean.at("language_model.model.layers.0.linear_attn.conv1d.weight").shape(), (tensor::Shape{64, 4, 1}));
  // The norm went in as zeros and must come out as ones: the published layout stores it as a
  // difference from 1, and the conversion adds that back.
  EXPECT_EQ(clean.at("language_model.model.layers.0.input_layernorm.weight").toVector<float>()[0], 1.0f);
  EXPECT_EQ(clean.at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 2, 2, 3}));

  auto moe = VLMTypeRegistry::shared().createModel(tinyQwen35Config(false, true).dump(), "qwen3_5_moe");
  ASSERT_NE(dynamic_cast<Qwen35MoE*>(moe.get()), nullptr);
  auto experts = moe->prepareCheckpoint(ModelCheckpoint(
                                            {{"model.language_model.layers.1.mlp.experts.gate_up_proj", tensor::zeros({4, 64, 64})},
                                             {"model.language_model.layers.1.mlp.experts.down_proj", tensor::zeros({4, 64, 32})}},
                                            {}, {}))
                     .weights;
  // The fused tensor stacks the gate and up projections along its middle axis, so 64 rows split
  // into 32 for each of the four experts. The down projection is renamed and keeps its shape.
  EXPECT_EQ(experts.at("language_model.model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(), (tensor::Shape{4, 32, 64}));
  EXPECT_EQ(experts.at("language_model.model.layers.1.mlp.switch_mlp.down_proj.weight").shape(), (tensor::Shape{4, 64, 32}));
  // A fused down projection without its gate and up projections keeps its name.
  auto lone = moe->prepareCheckpoint(ModelCheckpoint(
                                         {{"model.language_model.layers.1.mlp.experts.down_proj", tensor::zeros({4, 64, 32})}}, {}, {}))
                  .weights;
  EXPECT_TRUE(lone.count("language_model.model.layers.1.mlp.experts.down_proj"));
  EXPECT_FALSE(lone.count("language_model.model.layers.1.mlp.switch_mlp.down_proj.weight"));
}

// A tied checkpoint's own head that differs from the embedding is used with a warning, as the
// published loader does; a copy of the embedding is dropped; untied (the default) needs its head.
TEST(Qwen35VL, OutputHeadChosenAsPublished) {
  for (bool experts : {false, true}) {
    SCOPED_TRACE(experts ? "qwen3_5_moe" : "qwen3_5");
    expectOutputHeadAsPublished(
        [experts](std::optional<bool> tie) {
          json j = tinyQwen35Config(false, experts);
          // The text record's own key is removed so that the top-level key decides alone. When tie
          // has no value neither record mentions it, which is the case for the default.
          j["text_config"].erase("tie_word_embeddings");
          if (tie) j["tie_word_embeddings"] = *tie;
          return ModelMaker([j] { return VLMTypeRegistry::shared().createModel(j.dump(), j["model_type"]); });
        },
        300, false, "language_model.model.embed_tokens", "language_model.lm_head");
  }
}

TEST(Qwen35VL, HadamardRotatedCheckpointThroughTheRegistry) {
  json config = tinyQwen35Config();
  config["model_type"] = "zidid_hadamard_qwen35";
  config["schema_version"] = 2;
  config["base_model_type"] = "qwen3_5";
  config["tensor_namespace"] = "vlm-qwen3_5";
  // The path is written without the language_model prefix that the model's parameter names have.
  // Naming a single module lets the test see that its neighbours are left alone.
  config["modules"] = {{{"path", "model.layers.0.mlp.gate_proj"}, {"block", 32}, {"dtype", "float16"}}};
  config["quantization"] = {{"group_size", 32}, {"bits", 8}};
  // The appended comment checks that the registry accepts a config that is not strict JSON.
  auto model = VLMTypeRegistry::shared().createModel(config.dump() + "\n// comment", "zidid_hadamard_qwen35");
  ASSERT_NE(dynamic_cast<ZididHadamardQwen35*>(model.get()), nullptr);
  auto params = model->parameters();
  bool rotatedPieces = false; // the plain linear is replaced by the rotated quantized one
  // A plain linear layer without bias has just a weight, so any other name below this path shows
  // that the layer was exchanged.
  for (const auto& entry : params)
    if (entry.first.rfind("language_model.model.layers.0.mlp.gate_proj.", 0) == 0 &&
        entry.first != "language_model.model.layers.0.mlp.gate_proj.weight")
      rotatedPieces = true;
  EXPECT_TRUE(rotatedPieces);
  EXPECT_EQ(params.count("language_model.model.layers.0.mlp.up_proj.weight"), 1u);
  EXPECT_EQ(params.count("vision_tower.merger.linear_fc1.weight"), 1u);
  // The model's own parameters serve as the checkpoint, so names and shapes match and what remains
  // to be seen is the change of types: the norm goes to float16, while A_log stays in float32.
  auto prepared = model->prepareCheckpoint(ModelCheckpoint(params, {{"format", "mlx"}}, {}));
  EXPECT_EQ(prepared.weights.at("language_model.model.norm.weight").dtype(), tensor::float16);
  EXPECT_EQ(prepared.weights.at("language_model.model.layers.0.linear_attn.A_log").dtype(), tensor::float32);
  // The namespace has to fit the model being built; the same config with a foreign one must be
  // refused.
  json other = config;
  other["tensor_namespace"] = "vlm-llama";
  EXPECT_ANY_THROW(createZididHadamardQwen35VLModel(other.dump()));
}

// Runs the drafter through registration, the choice of checkpoint layout, refusal of a foreign
// target and, last, speculative decoding, whose greedy output must equal plain decoding.
TEST(Qwen35VL, DrafterAcceptedGreedilyGivesThePlainTokens) {
  json config = tinyQwen35Config();
  config["text_config"]["mtp_num_hidden_layers"] = 1;
  // Registration is explicit: before it the vision-language drafter registry knows no Qwen 3.5.
  EXPECT_THROW(MTPDrafterTypeRegistry::visionLanguage().createModel(config.dump(), "qwen3_5_mtp"), ModelFactoryError);
  // Called twice because registering again must do no harm. The registry outlives this test, so
  // the throw expected above depends on nothing in the process having registered the drafters
  // earlier.
  Qwen35VLMMTPRegistration::registerDrafters();
  Qwen35VLMMTPRegistration::registerDrafters();
  auto drafter = std::dynamic_pointer_cast<Qwen35VLMNextNDraftModel>(
      MTPDrafterTypeRegistry::visionLanguage().createModel(config.dump(), "qwen3_5"));
  ASSERT_TRUE(drafter);
  EXPECT_EQ(drafter->checkpointPolicy.layout, Qwen35CheckpointPolicy::Layout::embedded);
  // The same record under a drafter type of its own selects the standalone layout, while the
  // target's type selects the one embedded in the target's checkpoint.
  json standalone = config;
  standalone["model_type"] = "qwen3_8_mtp";
  EXPECT_EQ(std::dynamic_pointer_cast<Qwen35VLMNextNDraftModel>(
                MTPDrafterTypeRegistry::visionLanguage().createModel(standalone.dump() + " // JSON5", "qwen3_8_mtp"))
                ->checkpointPolicy.layout,
            Qwen35CheckpointPolicy::Layout::standalone);
  // The drafter reads "text_config" as the target's record does: without "rope_parameters" the
  // rotary map is the default one, whatever a "rope_scaling" object says.
  json bare = config;
  bare["text_config"].erase("rope_parameters");
  bare["text_config"]["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  const auto read = std::dynamic_pointer_cast<Qwen35VLMNextNDraftModel>(
                        MTPDrafterTypeRegistry::visionLanguage().createModel(bare.dump(), "qwen3_5"))
                        ->configuration;
  // The stored map is the default one: it has the sections and lacks the factor of the ignored
  // object.
  ASSERT_TRUE(read.ropeScaling);
  EXPECT_EQ(read.ropeScaling->count("mrope_section"), 1u);
  EXPECT_EQ(read.ropeScaling->count("factor"), 0u);
  tensor::random::seed(8);
  tensor::nn::ArrayMap weights;
  // Norm weights are set to one and the rest to small random values. What the drafter proposes is
  // arbitrary, which the first comparison below wants: the tokens must be right even when drafts
  // are turned down.
  for (const auto& [key, w] : drafter->parameters())
    weights[key] = key.find("norm") != std::string::npos ? tensor::ones(w.shape())
                                                          : tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
  drafter->update(weights);

  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-mtp.safetensors", 12);
  auto target = loadCheckpoint(qwen35Maker(), "qwen35vl-mtp.safetensors");
  EXPECT_NO_THROW(drafter->validateCompatibility(*target));
  auto other = std::make_shared<Qwen3VL>(Qwen3VLConfiguration::decode(tinyQwen3VLConfigForDrafter()));
  EXPECT_THROW(drafter->validateCompatibility(*other), MTPDrafterCompatibilityError);
  {
    // Driving the drafter with a foreign target is refused; the draft step names the target.
    auto refused = [](const std::function<void()>& call) {
      // Returns the message so that the exact text can be compared; a call that goes through
      // yields a text that matches none of the expectations.
      try {
        call();
      } catch (const std::logic_error& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    };
    auto state = drafter->makeState(std::nullopt);
    auto sampler = GenerateParameters().sampler();
    const Array one(std::vector<std::int32_t>{1}, {1, 1});
    // The hidden size matches the 64 of the drafter, so the foreign target is the reason for the
    // refusal and not a shape.
    const Array hidden1 = tensor::zeros({1, 1, 64});
    EXPECT_EQ(refused([&] { drafter->prepareDrafterState(*other, one, hidden1, one, std::nullopt, state, *sampler); }),
              "Qwen35VLMNextNDraftModel requires a Qwen35 VLM target");
    EXPECT_EQ(refused([&] {
                drafter->commitDrafterState(*other, hidden1, one, 0, one, std::nullopt, state, *sampler);
              }),
              "Qwen35VLMNextNDraftModel requires a Qwen35 VLM target");
    // The draft step is the one call that also puts the kind of the target it was given into its
    // message.
    EXPECT_EQ(refused([&] { drafter->draftBlock(*other, one, hidden1, {}, std::nullopt, 0, 2, *sampler); }),
              std::string("Qwen35VLMNextNDraftModel requires a Qwen35 VLM target, got ") + other->kind());
  }

  const LMInput input = qwen35ImagePrompt();
  GenerateParameters greedy;
  // Temperature 0 makes each choice the largest logit, so the two iterators can be compared token
  // by token without sharing a random sequence.
  greedy.temperature = 0;
  greedy.maxTokens = 10;
  TokenIterator plain(input, target, std::nullopt, std::nullopt, greedy);
  std::vector<std::int64_t> expected;
  while (auto t = plain.next()) expected.push_back(*t);
  // Guards against an early stop, after which two short or empty lists could agree without showing
  // much.
  ASSERT_EQ(expected.size(), 10u);
  // A draft is kept only where it equals the target's own greedy choice, so the result must not
  // depend on the quality of the drafter. After a rejected draft the caches have to be set back,
  // and a mistake there would change later tokens.
  MTPSpeculativeTokenIterator speculative(input, target, drafter, std::nullopt, greedy, 2);
  std::vector<std::int64_t> tokens;
  while (auto t = speculative.next()) tokens.push_back(*t);
  EXPECT_EQ(tokens, expected);
  ASSERT_TRUE(speculative.speculativeDecodingTelemetry());

  // A target whose final norm is zero always answers token 0, and so does a drafter whose input
  // projection is zero: every draft is accepted and the caches stay aligned.
  auto params = target->parameters();
  // Zeroing the final norm makes the decoder's output and all logits zero, and the largest of
  // equal logits is the first, token 0. This is a partial update: absent parameters are allowed,
  // but a name the model does not know is an error.
  target->update({{"language_model.model.norm.weight", tensor::zerosLike(params.at("language_model.model.norm.weight"))}},
                 tensor::nn::Verify::noUnusedKeys);
  drafter->update({{"mtp.fc.weight", tensor::zerosLike(drafter->parameters().at("mtp.fc.weight"))}},
                  tensor::nn::Verify::noUnusedKeys);
  // Uses the target and drafter changed just above, so the earlier comparison has to be finished
  // before this point. It covers the opposite path, in which drafts are accepted and kept in the
  // caches.
  MTPSpeculativeTokenIterator accepting(input, target, drafter, std::nullopt, greedy, 2);
  tokens.clear();
  while (auto t = accepting.next()) tokens.push_back(*t);
  EXPECT_EQ(tokens, std::vector<std::int64_t>(10, 0));
  // Ten zeros could also come from the target alone; the count shows that drafts really
  // contributed.
  EXPECT_GT(accepting.speculativeDecodingTelemetry()->acceptedDraftTokenCount, 0);
}

TEST(Qwen35VL, DrafterLayoutFollowsTheModelTypeItIsBuiltFrom) {
  // A whole record takes the layout from its top-level type, a text record from its own; the norm
  // flag is carried as given.
  using Layout = Qwen35CheckpointPolicy::Layout;
  // One way of building a drafter. When whole is false just the text record is passed, so the
  // top-level type is not seen by the constructor.
  struct Case {
    const char* topLevel;
    bool whole, preconverted;
    Layout layout;
  };
  // The first and last cases share the type qwen3_5_mtp and still differ in layout, because the
  // text record in the last one carries its own type, qwen3_5_text.
  for (const Case& c : {Case{"qwen3_5_mtp", true, true, Layout::standalone},
                        Case{"qwen3_8_mtp", true, false, Layout::standalone},
                        Case{"qwen3_5", true, false, Layout::embedded},
                        Case{"qwen3_5_mtp", false, true, Layout::embedded}}) {
    SCOPED_TRACE(std::string(c.topLevel) + (c.whole ? " whole" : " text"));
    json j = tinyQwen35Config();
    j["model_type"] = c.topLevel;
    const Qwen35VLConfiguration config = Qwen35VLConfiguration::decode(j);
    const auto drafter = c.whole ? std::make_shared<Qwen35VLMNextNDraftModel>(config, c.preconverted)
                                 : std::make_shared<Qwen35VLMNextNDraftModel>(config.textConfiguration, c.preconverted);
    EXPECT_EQ(drafter->checkpointPolicy.layout, c.layout);
    EXPECT_EQ(drafter->checkpointPolicy.preconvertedNorms, c.preconverted);
    // An embedded drafter shares its file with the target and must name the parts to skip; a
    // standalone file has nothing to exclude.
    EXPECT_EQ(drafter->excludedCheckpointNamespaces().empty(), c.layout == Layout::standalone);
  }
}

TEST(Qwen35VL, DrafterHeadGivesEveryRowItsOwnPositions) {
  // Two rows whose deltas differ, after a shared prefix: each row of the batched head equals that
  // row run alone at its own start.
  tensor::random::seed(3);
  const auto text = Qwen35VLConfiguration::decode(tinyQwen35Config()).textConfiguration;
  Qwen35VLMNextNPredictor head(text);
  tensor::nn::ArrayMap weights;
  // Draws the norms at random too, unlike the drafter test above, since the head is compared with
  // itself and no tokens are decoded.
  for (const auto& [key, w] : head.parameters())
    weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  head.update(weights);
  // The 4-step prefix fills the cache with both rows at the same positions, so a difference
  // between the rows can come just from the 3 steps that follow.
  const Array pe = tensor::random::normal({2, 4, 64}), ph = tensor::random::normal({2, 4, 64});
  const Array e = tensor::random::normal({2, 3, 64}), h = tensor::random::normal({2, 3, 64});
  // Row 0 goes on at position 4 and row 1 at 4 + 5 = 9, although both have 4 entries in the cache.
  const Array deltas(std::vector<std::int32_t>{0, 5}, {2}, tensor::int32);
  auto batched = head.newCache();
  (void)head(pe, ph, batched, 0, std::nullopt);
  const Array both = head(e, h, batched, 4, deltas);
  // Slices with a range of one instead of indexing, which keeps the batch axis that the head
  // expects.
  auto rowOf = [](const Array& a, std::int64_t row) {
    return tensor::slice(a, {row, 0, 0}, {row + 1, a.shape(1), a.shape(2)});
  };
  for (std::int64_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    auto alone = head.newCache();
    (void)head(rowOf(pe, row), rowOf(ph, row), alone, 0, std::nullopt);
    const Array er = rowOf(e, row), hr = rowOf(h, row);
    // The delta is folded into the start position here, 4 for row 0 and 9 for row 1, and no deltas
    // are passed. A batched head that used one row's delta for both would fail on the other row.
    const Array single = head(er, hr, alone, 4 + 5 * row, std::nullopt);
    EXPECT_LT(maxAbsDiff(rowOf(both, row), single), 1e-4f);
  }
}

// Ignores the folder it is given, so the test below does not have to write tokenizer files.
class Qwen35FixedTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return VisionTokenizer::make(); }
};

TEST(Qwen35VL, AFolderWithoutProcessorFileLoadsThroughTheFactory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("factory-qwen35vl"));
  // Clears what an earlier run may have left, since a stale processor file would take the test off
  // the fallback it is about.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Patches of 16 pixels keep the fallback's 65536-pixel minimum to 256 patch rows.
  json config = tinyQwen35Config();
  // The minimum of 65536 pixels is a square of 256 x 256, or 16 x 16 patches at this size. Patches
  // of 2 pixels would make 16384 rows of the same picture.
  config["vision_config"]["patch_size"] = 16;
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the factory reads it.
  std::ofstream(dir / "config.json") << config.dump();
  tensor::random::seed(6);
  tensor::nn::ArrayMap weights;
  // A throwaway model supplies names and shapes. Each key is then turned back into its published
  // form, the reverse of what prepareCheckpoint does on loading.
  for (auto& [key, w] : Qwen35(Qwen35VLConfiguration::decode(config)).parameters()) {
    std::string published = key;
    // The prefixes are 13, 21 and 15 characters long. The longer language_model.model. has to be
    // tried before language_model., which matches the same keys and would leave them without their
    // published prefix.
    if (published.rfind("vision_tower.", 0) == 0) published = "model.visual." + published.substr(13);
    else if (published.rfind("language_model.model.", 0) == 0) published = "model.language_model." + published.substr(21);
    else if (published.rfind("language_model.", 0) == 0) published = published.substr(15);
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Both transposes undo the loader's change of layout: they move the channel axis from the end
    // back to second place.
    if (published.find("patch_embed.proj.weight") != std::string::npos) value = tensor::transpose(value, {0, 4, 1, 2, 3});
    if (published.find("conv1d.weight") != std::string::npos) value = tensor::transpose(value, {0, 2, 1});
    weights[published] = value;
  }
  // Published checkpoints can carry drafter tensors. The target has no parameter of this name, so
  // loading must drop it instead of failing.
  weights["mtp.fc.weight"] = tensor::zeros({64, 128});
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);
  const ModelContext context = VLMModelFactory::shared().load(dir.string(), Qwen35FixedTokenizerLoader());
  ASSERT_NE(dynamic_cast<Qwen35*>(context.model.get()), nullptr);
  ASSERT_NE(dynamic_cast<const Qwen3VLProcessor*>(context.processor.get()), nullptr);
  // Four bytes for each pixel. The picture has 4096 pixels, below the minimum, so the processor
  // has to enlarge it.
  Bitmap picture{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 120)};
  const LMInput prepared = context.processor->prepare(UserInput("What is this?", {UserInputImage::bitmap(picture)}));
  ASSERT_TRUE(prepared.image);
  // The tower is deferred: a text-only prompt leaves it unloaded, the first image loads it.
  auto* model = dynamic_cast<Qwen35*>(context.model.get());
  // The member stays null with a deferred tower, which is reached through onDemandVision instead.
  EXPECT_EQ(model->visionModel, nullptr);
  auto textCaches = context.model->newCache(GenerateParameters());
  // The text prompt has to run before the image prompt, because once the tower is loaded the check
  // that text leaves it alone would mean nothing.
  const LMInput text = context.processor->prepare(UserInput("Hello"));
  ASSERT_TRUE(context.model->prepare(text, textCaches, std::nullopt, PrefillParameters()).logits);
  EXPECT_FALSE(model->onDemandVision->isLoaded());
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_TRUE(model->onDemandVision->isLoaded());
  EXPECT_EQ(result.logits->logits.shape(-1), 300);
  // A single infinite or undefined value anywhere in the logits makes the sum non-finite, so one
  // number stands for all of them.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));

  // The deferred tower holds the checkpoint's tensors under the model's names.
  auto loaded = model->onDemandVision->loadedModule()->parameters();
  // This tensor is renamed but not transposed on its way through the file, so the two can be
  // compared directly.
  EXPECT_LT(maxAbsDiff(loaded.at("vision_tower.blocks.0.attn.qkv.weight"), weights.at("model.visual.blocks.0.attn.qkv.weight")),
            1e-7f);
}

} // namespace

// Defined outside the unnamed namespace so that code in other files can link to it. The checkpoint
// is written before it is loaded, under a name no test here uses, and the prompt is the seeded one
// with a rope delta of -2.
testing::PictureCase testing::qwen35PictureCase() {
  writeRandomCheckpoint(qwen35Maker(), "qwen35vl-picture.safetensors", 5);
  return {loadCheckpoint(qwen35Maker(), "qwen35vl-picture.safetensors"), qwen35ImagePrompt()};
}

} // namespace pellucor
