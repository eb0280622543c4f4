// The text records of the vision-language families read the rotary base and scaling that
// transformers 5 writes inside "rope_parameters" as they read the older "rope_theta" and
// "rope_scaling" keys.
#include "PellucorVLM/Models/Idefics3.h"
#include "PellucorVLM/Models/PaliGemma.h"
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/Qwen3VL.h"
#include "PellucorVLM/Models/Qwen3VLMoE.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace pellucor {
namespace {

using nlohmann::json;

// Sends one small text record through each family's decode and encode twice, with the rotary
// settings first as flat keys and then nested in "rope_parameters", and looks for the same
// expected entries in both results. The base record made here holds no rotary key, so the settings
// under test come from the family's table row. Families that read the record inside a whole
// configuration go through a wrapper that inserts it and takes it out again after encoding. A
// failure in one form is recorded and the loop goes on.
json ropeTestText() {
  return json{{"model_type", "llama"},      {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96},    {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 16},             {"rms_norm_eps", 1e-5},     {"vocab_size", 300},
              {"max_position_embeddings", 4096}};
}

// The record inside a whole configuration with the given tower, for the families that read their
// text record only there.
std::function<json(const json&)> withinConfiguration(const json& top,
                                                     const std::function<json(const json&)>& decodeAndEncode) {
  // Both arguments are captured by value because the returned function outlives them: callers pass
  // a temporary lambda. Each call edits its own copy of the configuration, so the flat form leaves
  // nothing behind for the nested one.
  return [top, decodeAndEncode](const json& text) {
    json j = top;
    j["text_config"] = text;
    return decodeAndEncode(j)["text_config"];
  };
}

TEST(VisionLanguageText, RopeParametersReadAsTheFlatKeys) {
  const json idefics3{{"model_type", "idefics3"},
                      {"image_token_id", 299},
                      {"vision_config",
                       {{"model_type", "idefics3_vision"}, {"hidden_size", 32}, {"num_hidden_layers", 1},
                        {"intermediate_size", 48}, {"num_attention_heads", 2}, {"patch_size", 4}, {"image_size", 16}}}};
  // The vocab_size of 300 and hidden_size of 64 repeat the values in ropeTestText, so change them
  // together.
  const json paligemma{{"model_type", "paligemma"},
                       {"vocab_size", 300},
                       {"ignore_index", -100},
                       {"hidden_size", 64},
                       {"pad_token_id", 0},
                       {"image_token_index", 256},
                       {"vision_config",
                        {{"model_type", "siglip_vision_model"}, {"hidden_size", 8}, {"num_hidden_layers", 1},
                         {"intermediate_size", 16}, {"num_attention_heads", 2}, {"patch_size", 4},
                         {"projection_dim", 64}, {"image_size", 8}}}};
  struct Family {
    const char* name;
    json flat;       // the older keys, as checkpoints on the hub write them
    json parameters; // what transformers 5 saves for the same settings
    json expected;   // entries of the encoded record, at its top or in its "rope_scaling"
    // Takes a text record and returns that record as encoded after decoding, without any
    // surrounding configuration. It may throw; the loop below reports that.
    std::function<json(const json&)> encoded;
  };
  // In these braces a list made up of pairs that start with a string becomes a JSON object, while
  // {2, 3, 3} stays an array. An entry left out of the expected column goes unchecked, such as
  // Pixtral's original_max_position_embeddings.
  const std::vector<Family> families{
      {"Idefics3", {{"rope_theta", 5000.0}}, {{"rope_theta", 5000.0}, {"rope_type", "default"}},
       {{"rope_theta", 5000.0}},
       withinConfiguration(idefics3, [](const json& j) { return Idefics3Configuration::decode(j).encode(); })},
      {"PaliGemma", {{"rope_theta", 5000.0}}, {{"rope_theta", 5000.0}, {"rope_type", "default"}},
       {{"rope_theta", 5000.0}},
       withinConfiguration(paligemma, [](const json& j) { return PaliGemmaConfiguration::decode(j).encode(); })},
      {"Pixtral",
       {{"rope_theta", 5000.0},
        {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}}}},
       {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024}, {"rope_theta", 5000.0}},
       {{"rope_theta", 5000.0}, {"rope_type", "yarn"}, {"factor", 4.0}},
       [](const json& t) { return PixtralTextConfiguration::decode(t).encode(); }},
      {"Qwen2-VL",
       {{"rope_theta", 5000.0}, {"rope_scaling", {{"type", "mrope"}, {"mrope_section", {2, 3, 3}}}}},
       {{"type", "mrope"}, {"mrope_section", {2, 3, 3}}, {"rope_theta", 5000.0}, {"rope_type", "default"}},
       {{"rope_theta", 5000.0}, {"mrope_section", {2, 3, 3}}},
       [](const json& t) { return Qwen2VLConfiguration::TextConfiguration::decode(t).encode(); }},
      {"Qwen3-VL",
       {{"rope_theta", 5000.0}, {"rope_scaling", {{"mrope_section", {2, 2, 2}}, {"mrope_interleaved", true}}}},
       {{"mrope_section", {2, 2, 2}}, {"mrope_interleaved", true}, {"rope_theta", 5000.0}, {"rope_type", "default"}},
       {{"rope_theta", 5000.0}, {"mrope_section", {2, 2, 2}}, {"mrope_interleaved", true}},
       [](const json& t) { return json::parse(Qwen3VLConfiguration::TextConfiguration::decode(t).encode().dump()); }},
      {"Qwen3-VL MoE",
       {{"rope_theta", 5000.0}, {"rope_scaling", {{"mrope_section", {2, 2, 2}}}}},
       {{"mrope_section", {2, 2, 2}}, {"rope_theta", 5000.0}, {"rope_type", "default"}},
       {{"rope_theta", 5000.0}, {"mrope_section", {2, 2, 2}}},
       [](const json& t) { return json::parse(Qwen3VLMoEConfiguration::TextConfiguration::decode(t).encode().dump()); }},
  };
  for (const Family& family : families) {
    json flat = ropeTestText(), published = ropeTestText();
    // Merges the keys into the top level, whereas the next line nests them under a single key. The
    // second record thus has no top-level "rope_theta" to fall back on.
    flat.update(family.flat);
    published["rope_parameters"] = family.parameters;
    // The pairs refer to the two records without copying them, which works because both outlive
    // this loop.
    for (const auto& [form, text] : {std::pair<const char*, const json&>{"flat", flat}, {"rope_parameters", published}}) {
      SCOPED_TRACE(std::string(family.name) + ", " + form);
      json encoded;
      try {
        encoded = family.encoded(text);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        // Nothing was encoded, so the comparisons are skipped, but the other form and the
        // remaining families still run.
        continue;
      }
      for (const auto& [key, value] : family.expected.items()) {
        const json* scaling = encoded.contains("rope_scaling") ? &encoded["rope_scaling"] : nullptr;
        // The top level wins, then "rope_scaling". For Qwen2-VL, "mrope_section" may therefore sit
        // in either place and still match [2, 3, 3]. A key found in neither gives null, which
        // equals no expected value, so the check fails and prints the whole record.
        const json found = encoded.contains(key)                 ? encoded[key]
                           : scaling && scaling->contains(key) ? (*scaling)[key]
                                                                : json();
        EXPECT_EQ(found, value) << key << " in " << encoded.dump();
      }
    }
  }
}

} // namespace
} // namespace pellucor
