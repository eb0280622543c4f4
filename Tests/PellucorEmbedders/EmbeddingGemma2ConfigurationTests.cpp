/*
 * Checks how EmbeddingGemma 2 settings are decoded from JSON, refused when unusable, and encoded
 * again. The tests take small valid configs from the shared test support, alter a few keys, and
 * compare the decoded record or the error text. Text settings may sit at the top level or under
 * text_config, and both layouts are exercised. A helper turns a thrown DecodingError into a
 * string, so a table of broken configs can be matched by exact message.
 */
#include "EmbeddingTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"
#include "PellucorCommon/Models/Gemma4AudioEncoder.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"

#include <gtest/gtest.h>

namespace pellucor::testing {
namespace {

using nlohmann::json;

/// The "<coding path>: <description>" of the DecodingError decoding throws, or "(nothing thrown)".
template <typename Record = EmbeddingGemma2Configuration>
std::string refusal(const json& config) {
  // Only DecodingError is turned into text; another exception type leaves the helper and fails the
  // calling test. The record type is a parameter so that an encoder section can also be decoded by
  // itself to obtain an expected message.
  try {
    Record::decode(config);
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(EmbeddingGemma2Configuration, ModelTypeFollowsTheLayoutWhenAbsent) {
  // Text keys at the top level, with no text_config around them, select the text-only model type.
  EXPECT_EQ(EmbeddingGemma2Configuration::decode(tinyTextConfig()).modelType, "embedding_gemma2_text");
  json nested = {{"text_config", tinyTextConfig()}};
  const auto c = EmbeddingGemma2Configuration::decode(nested);
  EXPECT_EQ(c.modelType, "embedding_gemma2");
  EXPECT_EQ(c.hiddenSize, 32);
  EXPECT_EQ(c.kvHeads, 2);
  ASSERT_EQ(c.attention.size(), 3u);
  // The fields are head width, key/value heads, rotary base and the global flag. Layer 1 is a
  // sliding layer, so it takes the smaller base of 10000, while global layer 0 takes 1000000.
  EXPECT_EQ(c.attention[1], (EmbeddingGemma2Configuration::Attention{8, 2, 10000.0f, false}));
  EXPECT_TRUE(c.attention[0].isGlobal);
  EXPECT_EQ(c.attention[0].ropeBase, 1000000.0f);
}

TEST(EmbeddingGemma2Configuration, PerLayerOverridesAndKeyValueDefault) {
  json text = tinyTextConfig();
  text.erase("num_key_value_heads");
  // Overrides are keyed by the layer index written as a string. Only layer 2 is changed here, so
  // layer 0 must keep the shared head width of 8.
  text["per_layer_config"] = {{"2", {{"head_dim", 16}, {"num_key_value_heads", 1}}}};
  const auto c = EmbeddingGemma2Configuration::decode(text);
  EXPECT_EQ(c.attention[0].kvHeads, 4); // as many as query heads
  EXPECT_EQ(c.attention[0].headDim, 8);
  EXPECT_EQ(c.attention[2].headDim, 16);
  EXPECT_EQ(c.attention[2].kvHeads, 1);
  // The overridden layer is built with its own widths.
  EmbeddingGemma2TextModel model(c);
  // Four query heads of width 16 give 64 outputs, while the single key/value head gives 1 * 16 =
  // 16. Using the shared width of 8 would give 32 and 8 instead.
  EXPECT_EQ(model.layers[2]->selfAttention->qProj->outputDims(), 4 * 16);
  EXPECT_EQ(model.layers[2]->selfAttention->kProj->outputDims(), 16);
  EXPECT_EQ(model.layers[2]->selfAttention->rope->dims, 16);
  // The last listed layer is global whatever the list says, as in the published model.
  json lastSliding = tinyTextConfig();
  // The list keeps three entries to match the layer count, so only the type of the last one is in
  // question. Both the attention record and the stored type list must show the forced value.
  lastSliding["layer_types"] = {"full_attention", "sliding_attention", "sliding_attention"};
  const auto forced = EmbeddingGemma2Configuration::decode(lastSliding);
  EXPECT_TRUE(forced.attention.back().isGlobal);
  EXPECT_EQ(forced.layerTypes.back(), "full_attention");
}

TEST(EmbeddingGemma2Configuration, RefusalsCarryTheirKeyAndText) {
  const std::string layout = "text_config: Unsupported EmbeddingGemma 2 layer layout.";
  const std::string keys = "text_config: Per-layer keys must be layer indices.";
  // One broken config: the change is applied to a valid config, and the resulting message must
  // equal the expected text in full, coding path included.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // Keys are parsed before they are range checked: "1" and "01" are different JSON keys but the
  // same index, and "-1" parses as a number, so it fails as a layout instead. With three layers,
  // index 3 is the first one out of range. A head width of 7 is odd, and 3 key/value heads do not
  // divide 4 query heads; both are reported as missing RoPE parameters for the type of the layer
  // concerned.
  const std::vector<Case> cases = {
      {"foreign model type", [](json& j) { j["model_type"] = "gemma3"; }, "model_type: Expected an EmbeddingGemma 2 checkpoint."},
      {"non-numeric layer key", [](json& j) { j["text_config"]["per_layer_config"] = {{"x", json::object()}}; }, keys},
      {"duplicate layer index", [](json& j) { j["text_config"]["per_layer_config"] = {{"1", json::object()}, {"01", json::object()}}; }, keys},
      {"negative layer index", [](json& j) { j["text_config"]["per_layer_config"] = {{"-1", json::object()}}; }, layout},
      {"index past the layers", [](json& j) { j["text_config"]["per_layer_config"] = {{"3", json::object()}}; }, layout},
      {"scaled rotary type", [](json& j) { j["text_config"]["rope_parameters"]["unused"] = {{"rope_theta", 1.0}, {"rope_type", "linear"}}; }, layout},
      {"layer count mismatch", [](json& j) { j["text_config"]["num_hidden_layers"] = 2; }, layout},
      {"other activation", [](json& j) { j["text_config"]["hidden_activation"] = "silu"; }, layout},
      {"attention bias", [](json& j) { j["text_config"]["attention_bias"] = true; }, layout},
      {"zero window", [](json& j) { j["text_config"]["sliding_window"] = 0; }, layout},
      {"zero epsilon", [](json& j) { j["text_config"]["rms_norm_eps"] = 0; }, layout},
      {"odd sliding head", [](json& j) { j["text_config"]["per_layer_config"] = {{"1", {{"head_dim", 7}}}}; },
       "text_config: Missing RoPE parameters for sliding_attention."},
      {"heads not dividing", [](json& j) { j["text_config"]["num_key_value_heads"] = 3; },
       "text_config: Missing RoPE parameters for full_attention."},
      {"missing rotary entry", [](json& j) { j["text_config"]["rope_parameters"].erase("sliding_attention"); },
       "text_config: Missing RoPE parameters for sliding_attention."},
      {"unknown layer type", [](json& j) { j["text_config"]["layer_types"][1] = "linear_attention"; },
       "text_config: Missing RoPE parameters for linear_attention."},
      {"missing key", [](json& j) { j["text_config"].erase("vocab_size"); }, "text_config.vocab_size: Missing required key."},
      // The encoder sections are decoded (and the audio one validated) whether or not their
      // token ids are complete.
      {"mistyped vision encoder", [](json& j) { j["vision_config"]["num_hidden_layers"] = "one"; },
       refusal<Gemma4VisionConfiguration>({{"num_hidden_layers", "one"}})},
      {"mistyped vision encoder without its ids",
       [](json& j) {
         // The expected text comes from decoding the encoder record alone, so the message carries
         // no vision_config prefix, unlike the text_config errors above.
         j["vision_config"]["num_hidden_layers"] = "one";
         j.erase("boi_token_id");
       },
       refusal<Gemma4VisionConfiguration>({{"num_hidden_layers", "one"}})},
      {"unsupported audio encoder", [](json& j) { j["audio_config"]["num_hidden_layers"] = 0; },
       refusal<Gemma4AudioConfiguration>({{"num_hidden_layers", 0}})},
      {"unsupported audio encoder without its ids",
       [](json& j) {
         // Zero has the right JSON type, so this is a refusal of the value and not of a mistyped
         // key.
         j["audio_config"]["num_hidden_layers"] = 0;
         j.erase("audio_token_id");
       },
       refusal<Gemma4AudioConfiguration>({{"num_hidden_layers", 0}})},
  };
  for (const auto& c : cases) {
    // A fresh config for each case keeps one change from leaking into the next. The media sections
    // are included because some cases edit them.
    json config = tinyConfig(true);
    c.change(config);
    EXPECT_EQ(refusal(config), c.expected) << c.name;
  }
}

TEST(EmbeddingGemma2Configuration, MediaSectionsAndSoftTokens) {
  json config = tinyConfig(true);
  auto full = EmbeddingGemma2Configuration::decode(config);
  // The comparison is between vectors, so the order image, video, audio is part of what is
  // checked.
  EXPECT_EQ(full.softTokenIDs(), (std::vector<int64_t>{imageToken, videoToken, audioToken}));

  // The video id is optional: without it the vision section survives and still lists the image
  // token.
  config.erase("video_token_id");
  EXPECT_EQ(EmbeddingGemma2Configuration::decode(config).softTokenIDs(), (std::vector<int64_t>{imageToken, audioToken}));

  // A tower with clipped linears and standardized features is kept, as the published model runs it.
  config["vision_config"]["use_clipped_linears"] = true;
  config["vision_config"]["standardize"] = true;
  const auto clipped = EmbeddingGemma2Configuration::decode(config);
  ASSERT_TRUE(clipped.vision);
  // The encoder settings are held as JSON text, so they have to be parsed before a key can be
  // read.
  EXPECT_TRUE(json::parse(clipped.vision->encoder)["use_clipped_linears"].get<bool>());

  // Incomplete ids drop a section without error.
  config.erase("boi_token_id");
  config.erase("eoa_token_id");
  // The end-of-audio id is accepted under this second key too, so the audio section stays complete
  // while the vision section loses its begin marker and is dropped.
  config["eoa_token_index"] = endAudio;
  const auto partial = EmbeddingGemma2Configuration::decode(config);
  EXPECT_FALSE(partial.vision);
  ASSERT_TRUE(partial.audio);
  EXPECT_EQ(partial.audio->endAudioTokenID, endAudio);

  // Turning vision off removes the image and video ids together. The record was decoded before the
  // edits above, so they do not affect it.
  EXPECT_TRUE(full.selectingEncoders(false, true).softTokenIDs() == std::vector<int64_t>{audioToken});
}

TEST(EmbeddingGemma2Configuration, EncodingRoundTripsInTheNestedForm) {
  json flat = tinyTextConfig();
  // A key with a plus sign parses as index 1. The override must survive the round trip, which the
  // attention comparison below covers.
  flat["per_layer_config"] = {{"+1", {{"head_dim", 4}}}};
  flat["vision_config"] = {{"hidden_size", 16}};
  flat["image_token_id"] = imageToken;
  flat["boi_token_id"] = beginImage;
  flat["eoi_token_id"] = endImage;
  flat["audio_config"] = json::object();
  flat["audio_token_id"] = audioToken;
  flat["boa_token_id"] = beginAudio;
  flat["eoa_token_index"] = endAudio;
  const auto decoded = EmbeddingGemma2Configuration::decode(flat);
  const json written = decoded.encode();
  EXPECT_TRUE(written.contains("text_config"));
  // The end-of-audio id is written under one spelling only, and an id that was not given is left
  // out instead of being written as null.
  EXPECT_EQ(written["eoa_token_index"], endAudio);
  EXPECT_FALSE(written.contains("eoa_token_id"));
  EXPECT_FALSE(written.contains("video_token_id"));
  const auto again = EmbeddingGemma2Configuration::decode(written);
  EXPECT_EQ(again.attention, decoded.attention);
  EXPECT_EQ(again.vision, decoded.vision);
  EXPECT_EQ(again.audio, decoded.audio);
  EXPECT_EQ(again.textConfiguration, decoded.textConfiguration);
}

} // namespace
} // namespace pellucor::testing
