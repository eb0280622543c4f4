/*
 * Checks how a model's config is decoded, and how bad values are turned away with an error that
 * names the field. Decoding yields a default quantization, overrides by layer name and the
 * end-of-sequence ids, and encode must write them so that decoding again gives the same result. A
 * table of bad texts then checks both the raw exception and the shorter detail made from it for a
 * failed load. The last test covers a separate check of sizes, which works on the parsed JSON and
 * not on the decoded record.
 */
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ConfigurationValueError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Extensions/Json5.h"

#include <gtest/gtest.h>

using namespace pellucor;
using Q = BaseConfiguration::Quantization;

TEST(BaseConfiguration, DecodesTypeQuantizationAndEndOfSequence) {
  auto plain = BaseConfiguration::decode(std::string_view(R"({"model_type": "llama"})"));
  EXPECT_EQ(plain.modelType, "llama");
  EXPECT_FALSE(plain.quantization());
  EXPECT_FALSE(plain.perLayerQuantization());
  EXPECT_TRUE(plain.effectiveEOSTokenIds().empty());
  EXPECT_FALSE(BaseConfiguration::decode(std::string_view(R"({"model_type": "x", "quantization": null})")).quantization());
  // Only the key quantization is read here; the same numbers under quantization_config give none.
  EXPECT_FALSE(BaseConfiguration::decode(std::string_view(R"({"model_type": "x", "quantization_config": {"group_size": 64, "bits": 4}})")).quantization());

  // JSON5 syntax in a hand-edited config.json.
  auto c = BaseConfiguration::decode(std::string_view(R"({
    model_type: 'qwen2', // written by hand
    quantization: {group_size: 64, bits: 4, quant_method: "mlx", linear_class: "x", quantization_mode: "y",
      "model.layers.0.mlp": false, "model.layers.1.mlp": true,
      "lm_head": {group_size: 32, bits: 8, mode: 'nvfp4'},},
    eos_token_id: [1, 2, 2],
  })"));
  ASSERT_TRUE(c.quantization());
  EXPECT_EQ(*c.quantization(), Q(64, 4));
  // Equality sees that no mode was written, while mode() fills in affine. The two must stay apart,
  // or the round trip below would add a mode the file does not have.
  EXPECT_FALSE(*c.quantization() == Q(64, 4, tensor::QuantizationMode::affine));
  EXPECT_EQ(c.quantization()->mode(), tensor::QuantizationMode::affine);
  auto perLayer = *c.perLayerQuantization();
  // The block mixes settings with layer names. quant_method, linear_class and quantization_mode
  // are skipped, and true adds no entry, so the false layer and the lm_head object make the 2.
  EXPECT_EQ(perLayer.perLayerQuantization.size(), 2u);
  // false turns quantization off for that layer, which differs from having no entry, where the
  // default of 64 and 4 applies.
  EXPECT_EQ(perLayer.quantizationFor("model.layers.0.mlp"), std::nullopt);
  EXPECT_EQ(perLayer.quantizationFor("model.layers.1.mlp"), Q(64, 4));
  EXPECT_EQ(perLayer.quantizationFor("lm_head"), Q(32, 8, tensor::QuantizationMode::nvfp4));
  EXPECT_EQ(perLayer.quantizationFor("model.layers.0"), Q(64, 4)); // exact match only
  EXPECT_EQ(c.effectiveEOSTokenIds(), (std::set<int64_t>{1, 2}));

  // Round trip.
  auto again = BaseConfiguration::decode(nlohmann::json(c.encode()));
  EXPECT_EQ(again.quantization(), c.quantization());
  EXPECT_EQ(again.perLayerQuantization()->perLayerQuantization, perLayer.perLayerQuantization);
  EXPECT_EQ(again.effectiveEOSTokenIds(), c.effectiveEOSTokenIds());
  EXPECT_FALSE(again.encode()["quantization"].contains("mode"));

  // Keys are written in the record's order, not sorted.
  auto full = BaseConfiguration::decode(std::string_view(
      R"({"eos_token_id": 2, "text_config": {"eos_token_id": 3}, "quantization": {"group_size": 64, "bits": 4}, "model_type": "m"})"));
  std::vector<std::string> keys;
  // The encoded value needs a name: items() only refers to it, and a temporary could be gone
  // before the loop body ran.
  const auto ordered = full.encode();
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_type", "quantization", "text_config", "eos_token_id"}));
}

TEST(BaseConfiguration, EndOfSequenceFromTextConfigOnlyWithoutTopLevel) {
  auto nested = BaseConfiguration::decode(std::string_view(R"({"model_type": "g", "text_config": {"eos_token_id": [1, 106]}})"));
  EXPECT_EQ(nested.effectiveEOSTokenIds(), (std::set<int64_t>{1, 106}));
  // A top-level id wins outright; the two lists are not merged, so 1 and 106 are absent.
  auto both = BaseConfiguration::decode(std::string_view(R"({"model_type": "g", "eos_token_id": 2, "text_config": {"eos_token_id": [1, 106]}})"));
  EXPECT_EQ(both.effectiveEOSTokenIds(), (std::set<int64_t>{2}));
}

TEST(BaseConfiguration, RefusesBadFilesNamingTheField) {
  // One bad text with what its refusal must say; a null detail leaves the short form unchecked.
  struct Case {
    const char* text;
    const char* field;  // expected in the message
    const char* detail; // what a load reports after "Failed to parse config.json for model 'm': "
  };
  // Paths in the details run from the top of the file, so the group_size of lm_head reads
  // quantization.lm_head.group_size. A missing key, a null and a wrong type each have their own
  // wording.
  const Case cases[] = {
      {R"({"vocab_size": 3})", "model_type", "Missing field 'model_type'"},
      {R"({"model_type": 3})", "model_type", "Type mismatch at 'model_type'"},
      // A required value written as null is missing, not of the wrong type.
      {R"({"model_type": null})", "model_type", "Missing value at 'model_type'"},
      {R"({"model_type": "x", "quantization": {"group_size": null, "bits": 4}})", "group_size",
       "Missing value at 'quantization.group_size'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "lm_head": null}})", "lm_head",
       "Missing value at 'quantization.lm_head'"},
      {R"([{"model_type": "x"}])", "", "Type mismatch at ''"},
      {R"({"model_type": "x", "quantization": {"bits": 4}})", "group_size", "Missing field 'quantization.group_size'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "lm_head": {"bits": 8}}})", "group_size",
       "Missing field 'quantization.lm_head.group_size'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "lm_head": 3}})", "lm_head",
       "Type mismatch at 'quantization.lm_head'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "mode": "int4"}})", "mode",
       "Invalid data at 'quantization.mode'"},
      {R"({"model_type": "x", "quantization": {"group_size": 0, "bits": 4}})", "group_size", nullptr},
      {R"({"model_type": "x", "quantization": {"group_size": -64, "bits": 4}})", "group_size", nullptr},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 99999999999999999999}})", "bits",
       "Invalid data at 'quantization.bits'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64.5, "bits": 4}})", "group_size",
       "Invalid data at 'quantization.group_size'"},
      {R"({"model_type": "x", "quantization": {"group_size": "64", "bits": 4}})", "group_size",
       "Type mismatch at 'quantization.group_size'"},
      {R"({"model_type": "x", "quantization": {"group_size": 64, "bits": 4, "lm_head": {"group_size": 64, "bits": true}}})",
       "bits", "Type mismatch at 'quantization.lm_head.bits'"},
      {R"({"model_type": "x", "eos_token_id": "2"})", "eos_token_id", "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": "x", "text_config": {"eos_token_id": [1.5]}})", "eos_token_id",
       "Type mismatch at 'text_config.eos_token_id'"},
      {R"({"model_type": "x",)", "", "Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      BaseConfiguration::decode(std::string_view(c.text));
      // This notes the accepted text and goes on, so one run reports every bad row.
      ADD_FAILURE() << "decoded";
    } catch (const std::exception& e) {
      // An empty field is found in any string, so for those rows only the throw and the detail are
      // really checked.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
      if (c.detail) EXPECT_EQ(ModelFactoryError::decodingDetail(e), c.detail);
    }
  }
}

TEST(ConfigurationValues, SizesAreCheckedBeforeUse) {
  EXPECT_NO_THROW(checkConfigurationSizes(json5().parse(
      R"({vocab_size: 151936, num_hidden_layers: 28, num_attention_heads: 16, num_key_value_heads: 8,
          hidden_size: 2048, intermediate_size: 6144, head_dim: 128, quantization: {group_size: 64, bits: 4}})")));
  // Each text holds only the field under test, so absent sizes must be allowed; otherwise a
  // different field would be named. 18446744073709551615 fits only an unsigned 64-bit integer, and
  // 100000 heads are refused though the number is positive and whole.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {R"({"num_attention_heads": "16"})", "num_attention_heads"},
      {R"({"hidden_size": 1e300})", "hidden_size"},
      {R"({"intermediate_size": 18446744073709551615})", "intermediate_size"},
      {R"({"head_dim": 2.5})", "head_dim"},
      {R"({"num_key_value_heads": 100000})", "num_key_value_heads"},
      {R"({"text_config": {"vocab_size": 0}})", "text_config.vocab_size"},
      {R"({"quantization": {"group_size": 0, "bits": 4}})", "quantization.group_size"},
      {R"({"quantization": {"group_size": 64, "bits": 0}})", "quantization.bits"},
  };
  for (const auto& [text, field] : bad) {
    SCOPED_TRACE(text);
    try {
      checkConfigurationSizes(nlohmann::json::parse(text));
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationValueError& e) {
      // Nested fields are named by their dotted path, as in text_config.vocab_size.
      EXPECT_EQ(e.field(), field);
    }
  }
}
