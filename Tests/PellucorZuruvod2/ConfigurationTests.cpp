/*
 * Checks the decoding of the model configuration and the removal of frame markers from streamed
 * text. The configuration tests start from one minimal valid JSON object, change or erase a few
 * keys, and look either at the decoded fields or at the coding path of the error. Layer numbers in
 * them hang together with the eight layers of that object, so changing the count there breaks the
 * expected schedules and range limits. The sanitizer test is independent of all this and feeds
 * chunks through an append and drain cycle that ends in a final flush.
 */
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorZuruvod2/DazovozFrameSanitizer.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pellucor;
using nlohmann::json;

namespace {

// Holds just enough keys to decode. A fresh object is returned on each call, so a test can erase
// or overwrite keys without affecting another.
json minimalText() {
  return json{{"hidden_size", 64},         {"num_hidden_layers", 8},     {"vocab_size", 80},
              {"num_attention_heads", 4},  {"num_key_value_heads", 2},   {"head_dim", 16},
              {"sliding_window_size", 4},  {"d_rel", 8},                 {"rel_extent", 16},
              {"log_scaling_n_floor", 4},  {"log_scaling_alpha", 0.1},   {"qk_l2_clip_threshold", 2.0},
              {"rel_l2_clip_threshold", 1.5}, {"n_layers_per_attn_res_block", 2}, {"n_routed_experts", 4},
              {"num_experts_per_tok", 2},  {"intermediate_size", 32}};
}

json withText(json text) { return json{{"model_type", "zuruvod2"}, {"text_config", std::move(text)}}; }

// Turns a decoding failure into a comparable string. A successful decode gives "(decoded)", which
// no key path here resembles; an exception of another type is not caught and fails the calling
// test.
std::string failurePath(const json& j) {
  try {
    Zuruvod2Configuration::decode(j);
  } catch (const DecodingError& e) {
    return e.codingPath();
  }
  return "(decoded)";
}

} // namespace

TEST(Zuruvod2Configuration, RequiredKeysOnlyTakeTheDefaults) {
  auto c = Zuruvod2Configuration::decode(withText(minimalText()));
  const auto& t = c.textConfiguration;
  EXPECT_EQ(t.unpaddedVocabularySize, 80);
  // No sliding head keys are given, so these three values match the plain head counts and head_dim
  // of the minimal object.
  EXPECT_EQ(t.slidingAttentionHeads, 4);
  EXPECT_EQ(t.slidingKVHeads, 2);
  EXPECT_EQ(t.slidingHeadDim, 16);
  EXPECT_TRUE(t.localLayerIds.empty());
  EXPECT_FLOAT_EQ(t.rmsNormEps, 1e-6f);
  EXPECT_EQ(t.convolutionKernelSize, 4);
  EXPECT_EQ(t.gateSoftcap, 0.0f);
  EXPECT_EQ(t.upSoftcap, 0.0f);
  EXPECT_EQ(t.routeScale, 1.0f);
  EXPECT_EQ(t.finalLogitSoftcap, 0.0f);
  EXPECT_FALSE(t.loop);
  EXPECT_FALSE(c.visionConfiguration);
  EXPECT_EQ(c.imageTokenId, 200054);
  EXPECT_EQ(t.layerVisits(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// The visits are the layers before core_start, then the core repeated num_passes times, then the
// layers from core_end on. core_end is exclusive: {2, 5, 3} gives 0 1, three rounds of 2 3 4, then
// 5 6 7, which is 14 visits. Zero passes skip the core entirely.
TEST(Zuruvod2Configuration, LayerSchedule) {
  struct Case { int64_t start, end, passes; std::vector<int64_t> visits; };
  const std::vector<Case> cases{
      {2, 5, 3, {0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 5, 6, 7}},
      {2, 5, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
      {2, 5, 0, {0, 1, 5, 6, 7}},
      {1, 8, 2, {0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7}},
      {2, 2, 3, {0, 1, 2, 3, 4, 5, 6, 7}}, // an empty core: its passes run nothing
  };
  for (const auto& k : cases) {
    json text = minimalText();
    text["loop_config"] = {{"core_start", k.start}, {"core_end", k.end}, {"num_passes", k.passes}, {"gate_rank", 4}};
    EXPECT_EQ(Zuruvod2Configuration::decode(withText(text)).textConfiguration.layerVisits(), k.visits) << k.passes;
  }
}

TEST(Zuruvod2Configuration, RefusesMissingKeysAndBrokenLoops) {
  // One key is erased from a fresh copy each time, so the reported path can only come from that
  // key.
  for (const char* key : {"sliding_window_size", "d_rel", "rel_extent", "log_scaling_n_floor", "log_scaling_alpha"}) {
    json text = minimalText();
    text.erase(key);
    EXPECT_EQ(failurePath(withText(text)), std::string("text_config.") + key);
  }
  for (const char* key : {"core_start", "core_end", "num_passes", "gate_rank"}) {
    json text = minimalText();
    text["loop_config"] = {{"core_start", 2}, {"core_end", 5}, {"num_passes", 3}, {"gate_rank", 4}};
    text["loop_config"].erase(key);
    EXPECT_EQ(failurePath(withText(text)), std::string("text_config.loop_config.") + key);
  }
  // In order: an end before the start, a negative start, an end past the eight layers, a negative
  // pass count, and two counts of 2^40. The ll suffix is needed because shifting a 32-bit int by
  // 40 is undefined.
  for (json loop : {json{{"core_start", 5}, {"core_end", 2}, {"num_passes", 1}, {"gate_rank", 4}},
                    json{{"core_start", -1}, {"core_end", 2}, {"num_passes", 1}, {"gate_rank", 4}},
                    json{{"core_start", 2}, {"core_end", 9}, {"num_passes", 1}, {"gate_rank", 4}},
                    json{{"core_start", 2}, {"core_end", 5}, {"num_passes", -1}, {"gate_rank", 4}},
                    json{{"core_start", 2}, {"core_end", 5}, {"num_passes", 1ll << 40}, {"gate_rank", 4}},
                    // Passes over an empty core cost nothing each, but the schedule still counts them.
                    json{{"core_start", 2}, {"core_end", 2}, {"num_passes", 1ll << 40}, {"gate_rank", 4}}}) {
    json text = minimalText();
    text["loop_config"] = loop;
    // Only the refusal is checked, not its path.
    EXPECT_NE(failurePath(withText(text)), "(decoded)") << loop.dump();
  }
  json text = minimalText();
  // Layer ids run from 0 to 7, so 1 is valid and 8 is one too far. The path names the list, not
  // the element.
  text["local_layer_ids"] = {1, 8};
  EXPECT_EQ(failurePath(withText(text)), "text_config.local_layer_ids");
  text = minimalText();
  // A number written as a string is refused, not converted.
  text["hidden_size"] = "64";
  EXPECT_EQ(failurePath(withText(text)), "text_config.hidden_size");
  EXPECT_EQ(failurePath(json{{"model_type", "zuruvod2"}}), "text_config");
}

TEST(Zuruvod2Configuration, VisionDefaultsAndRoundTrip) {
  auto j = withText(minimalText());
  // An explicit empty object is required, since assigning {} would store null. Its presence alone
  // turns vision on, with the defaults below.
  j["vision_config"] = json::object();
  j["text_config"]["loop_config"] = {{"core_start", 2}, {"core_end", 5}, {"num_passes", 3}, {"gate_rank", 4}};
  j["text_config"]["local_layer_ids"] = {0, 3};
  auto c = Zuruvod2Configuration::decode(j);
  ASSERT_TRUE(c.visionConfiguration);
  const auto& v = *c.visionConfiguration;
  EXPECT_EQ(v.hiddenSize, 1024);
  EXPECT_EQ(v.hiddenLayers, 23);
  EXPECT_EQ(v.attentionHeads, 16);
  EXPECT_EQ(v.patchSize, 20);
  EXPECT_EQ(v.mergeSize, 2);
  EXPECT_EQ(v.positionGridSize, 32);
  EXPECT_EQ(v.projectionHiddenSize, 4096);
  EXPECT_FALSE(v.projectorBias);
  EXPECT_FLOAT_EQ(v.mlpRatio, 4.0f);
  EXPECT_FLOAT_EQ(v.layerNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(v.ropeTheta, 10000.0f);
  auto again = Zuruvod2Configuration::decode(c.encode());
  // Equal encodings alone would not notice a field that encode drops, because it would be absent
  // both times. Comparing the visits as well catches a lost loop: 14 visits would shrink to 8.
  EXPECT_EQ(again.encode(), c.encode());
  EXPECT_EQ(again.textConfiguration.layerVisits(), c.textConfiguration.layerVisits());
  // JSON5 comments are accepted by the creators' decoder.
  auto parsed = json5().parse("{/* c */ \"model_type\": \"zuruvod2\", \"text_config\": " + minimalText().dump() + ",}");
  EXPECT_EQ(Zuruvod2Configuration::decode(parsed).modelType, "zuruvod2");
}

TEST(DazovozFrameSanitizer, RemovesMarkersSplitAnywhere) {
  // Returns what each chunk releases plus one last entry for the final drain, so the result is one
  // longer than the input. The sanitizer is local, so no held text leaks from one case into the
  // next.
  auto run = [](const std::vector<std::string>& chunks) {
    DazovozFrameSanitizer s;
    std::vector<std::string> out;
    for (const auto& c : chunks) {
      s.append(c);
      out.push_back(s.drain(false));
    }
    out.push_back(s.drain(true));
    return out;
  };
  // Text that could still grow into a marker is held back, even a lone "<", while the text before
  // it is released at once.
  EXPECT_EQ(run({"Hello <|mess", "age_model|>world"}), (std::vector<std::string>{"Hello ", "world", ""}));
  EXPECT_EQ(run({"ab<", "|message_user|>c"}), (std::vector<std::string>{"ab", "c", ""}));
  // "<|b" begins no known marker, so nothing is held.
  EXPECT_EQ(run({"a <|b"}), (std::vector<std::string>{"a <|b", ""}));
  // An unfinished marker is still ordinary text if the stream ends there, so the final drain gives
  // it back.
  EXPECT_EQ(run({"x <|content_"}), (std::vector<std::string>{"x ", "<|content_"}));
  EXPECT_EQ(run({"<|end_message|><|message_model|><|content_text|>Hi"}), (std::vector<std::string>{"Hi", ""}));
  EXPECT_EQ(run({"<|foo|>"}), (std::vector<std::string>{"<|foo|>", ""}));
  EXPECT_EQ(run({"end <"}), (std::vector<std::string>{"end ", "<"}));

  // Every split point of a text with markers gives the same released text.
  const std::string text = "A<|message_model|>b <|content_thinking|>c<|x <|end_message|><|content_model_end_sampling|>d<";
  // "<|x " and the closing "<" survive because neither completes a marker.
  const std::string expected = "Ab c<|x d<";
  for (size_t i = 0; i <= text.size(); ++i) {
    // Starting j at i includes an empty middle chunk; the step of 7 keeps the number of
    // combinations down.
    for (size_t j = i; j <= text.size(); j += 7) {
      std::string joined;
      for (const auto& piece : run({text.substr(0, i), text.substr(i, j - i), text.substr(j)})) joined += piece;
      EXPECT_EQ(joined, expected) << i << " " << j;
    }
  }
}
