// The Llama decoder on tiny random checkpoints written to disk: loading through sanitize,
// full forward against chunked prefill and token-by-token decoding, quantized checkpoints,
// configuration decoding and the tool-call format rule.
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Llama.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json llamaTinyConfig(bool tied) {
  return json{{"model_type", "llama"},      {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96},    {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},       {"vocab_size", 80},         {"rope_theta", 10000.0},
              {"max_position_embeddings", 4096},
              {"rope_scaling", {{"factor", 8.0}, {"rope_type", "llama3"}, {"low_freq_factor", 1.0},
                                {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 1024}}},
              {"tie_word_embeddings", tied}};
}

/// Tests run as processes of their own at once: each writes files of its own name here.
std::string llamaScratch(const std::string& name) {
  auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "llama-tests";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

/// A random model saved to disk (with the leftovers real checkpoints carry) and loaded back.
std::shared_ptr<LlamaModel> llamaLoadedModel(const json& config, const std::string& file) {
  auto source = std::make_shared<LlamaModel>(LlamaConfiguration::decode(config));
  auto weights = source->parameters();
  for (auto& [key, w] : weights) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
  weights["model.layers.0.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  if (!weights.count("lm_head.weight")) weights["lm_head.weight"] = weights.at("model.embed_tokens.weight");
  tensor::saveSafetensors(llamaScratch(file), weights);

  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(config));
  model->update(model->sanitize(tensor::loadArrays(llamaScratch(file))), tensor::nn::Verify::all);
  return model;
}

Array llamaTokens() { return Array(std::vector<int32_t>{1, 5, 9, 33, 2, 71, 40, 40, 12, 7, 0, 63}, {1, 12}); }

/// Prefill in chunks of 5 and 4, then the rest one token at a time; the logits of every step.
Array llamaIncrementalLogits(const LlamaModel& model, const Array& ids) {
  auto cache = model.newCache(GenerateParameters());
  std::vector<Array> steps;
  int64_t n = ids.shape(1), pos = 0;
  for (int64_t size : {5, 4}) {
    steps.push_back(model(tensor::slice(ids, 1, pos, pos + size), &cache));
    pos += size;
  }
  for (; pos < n; ++pos) steps.push_back(model(tensor::slice(ids, 1, pos, pos + 1), &cache));
  EXPECT_EQ(cache[0]->offset(), n);
  return tensor::concatenate(steps, 1);
}

float llamaMaxAbsDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a, b))).item<float>();
}

TEST(Llama, FullForwardEqualsChunkedPrefillAndDecode) {
  for (bool tied : {true, false}) {
    auto model = llamaLoadedModel(llamaTinyConfig(tied), tied ? "tied.safetensors" : "untied.safetensors");
    EXPECT_EQ(model->lmHead == nullptr, tied);
    Array ids = llamaTokens();
    Array full = (*model)(ids);
    EXPECT_EQ(full.shape(), (tensor::Shape{1, 12, 80}));
    EXPECT_LT(llamaMaxAbsDiff(full, llamaIncrementalLogits(*model, ids)), 1e-4f) << "tied " << tied;
    auto fresh = model->newCache(GenerateParameters());
    EXPECT_LT(llamaMaxAbsDiff(full, (*model)(ids, &fresh)), 1e-5f);
  }
}

TEST(Llama, QuantizedCheckpointsStayCloseToFloat) {
  tensor::random::seed(3); // fixed weights: the tolerance below is a property of these weights
  auto model = llamaLoadedModel(llamaTinyConfig(false), "float.safetensors");
  Array ids = llamaTokens();
  Array reference = (*model)(ids);
  float spread = tensor::max(tensor::abs(reference)).item<float>();
  for (int bits : {8, 4}) {
    // Quantize a copy, save it as a checkpoint, load that into a float-built model.
    auto quantized = std::make_shared<LlamaModel>(model->configuration);
    quantized->update(model->parameters());
    tensor::nn::quantize(*quantized, 32, bits);
    std::string file = llamaScratch("q" + std::to_string(bits) + ".safetensors");
    tensor::saveSafetensors(file, quantized->parameters());

    auto loaded = std::make_shared<LlamaModel>(model->configuration);
    BaseConfiguration::PerLayerQuantization plan;
    plan.quantization = BaseConfiguration::Quantization(32, bits);
    applyCheckpoint(ModelCheckpoint(loaded->sanitize(tensor::loadArrays(file)), {}, {}, plan), *loaded);
    ASSERT_STREQ(loaded->model->layers[0]->attention->wq->kind(), "QuantizedLinear");
    Array logits = (*loaded)(ids);
    float err = llamaMaxAbsDiff(logits, reference);
    EXPECT_LT(err, (bits == 8 ? 0.02f : 0.25f) * spread) << bits << " bits";
    EXPECT_LT(llamaMaxAbsDiff(logits, llamaIncrementalLogits(*loaded, ids)), 1e-3f) << bits << " bits";
  }
}

// A bfloat16 model quantized keeps its activations in float32 between the products and its cache
// in 16 bits, float16's (nearer than bfloat16's for the same bytes): a cache of float32 would
// double what every decoding step reads of it.
TEST(Llama, SixteenBitModelQuantizedKeepsItsCacheInSixteenBits) {
  tensor::random::seed(3);
  auto model = llamaLoadedModel(llamaTinyConfig(true), "sixteen-bit.safetensors");
  auto quantized = std::make_shared<LlamaModel>(model->configuration);
  tensor::nn::ArrayMap weights = model->parameters();
  for (auto& [name, w] : weights) w = tensor::asType(w, tensor::bfloat16);
  quantized->update(weights);
  tensor::nn::quantize(*quantized, 32, 8);
  Array ids = llamaTokens();
  auto cache = quantized->newCache(GenerateParameters());
  Array logits = (*quantized)(ids, &cache);
  EXPECT_EQ(logits.dtype(), tensor::float32);
  for (const Array& a : cache[0]->state()) EXPECT_EQ(a.dtype(), tensor::float16);
  const float spread = tensor::max(tensor::abs(logits)).item<float>();
  EXPECT_LT(llamaMaxAbsDiff(logits, (*model)(ids)), 0.05f * spread);
}

TEST(Llama, SanitizeForTiedAndUntiedHeads) {
  struct Case {
    bool tied;
    std::vector<std::string> kept;
  };
  std::vector<std::string> keys{"lm_head.weight", "lm_head.scales", "model.norm.weight",
                                "model.layers.1.self_attn.rotary_emb.inv_freq", "model.layers.1.mlp.up_proj.weight"};
  for (const Case& c : {Case{true, {"model.layers.1.mlp.up_proj.weight", "model.norm.weight"}},
                        Case{false, {"lm_head.scales", "lm_head.weight", "model.layers.1.mlp.up_proj.weight",
                                     "model.norm.weight"}}}) {
    auto config = llamaTinyConfig(c.tied);
    LlamaModel model(LlamaConfiguration::decode(config));
    EXPECT_EQ(testing::sanitizedNames(model, keys, true), c.kept) << "tied " << c.tied;
  }
}

// Without "tie_word_embeddings" the published model leaves the head untied: a checkpoint with a
// head of its own runs with it; one without a head, or with a copy of the embedding, keeps the tied
// one.
TEST(Llama, UnstatedTieFollowsTheCheckpoint) {
  json config = llamaTinyConfig(true);
  config.erase("tie_word_embeddings");
  for (const char* head : {"own", "copy", "none"}) {
    LlamaModel model(LlamaConfiguration::decode(config));
    auto weights = model.parameters();
    if (head == std::string("own")) weights["lm_head.weight"] = tensor::zeros({80, 64});
    if (head == std::string("copy")) weights["lm_head.weight"] = weights.at("model.embed_tokens.weight");
    model.update(model.sanitize(weights), tensor::nn::Verify::all);
    const bool own = head == std::string("own");
    EXPECT_EQ(model.lmHead != nullptr, own) << head;
    const float largest = tensor::max(tensor::abs(model(llamaTokens()))).item<float>();
    EXPECT_EQ(largest == 0.0f, own) << head; // the zero head gives zero logits
  }
}

TEST(Llama, ConfigurationDecoding) {
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8},
               {"num_attention_heads", 4}, {"rms_norm_eps", 1e-6}, {"vocab_size", 10}};
  auto c = LlamaConfiguration::decode(minimal);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.headWidth(), 16);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(LlamaConfiguration::decode(c.encode()).encode(), c.encode());
  EXPECT_FALSE(c.encode().contains("head_dim"));

  struct Case {
    json scaling;
    std::string error; // empty: decodes
  };
  std::vector<Case> cases{
      {{{"factor", 8}, {"rope_type", "llama3"}}, ""},
      {{{"factor", 2}, {"type", 1}}, ""},
      {{{"type", "linear"}}, "rope_scaling must contain 'factor'"},
      {json::object(), "rope_scaling must contain 'factor'"},
      {{{"factor", 2}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {{{"factor", 2}, {"type", "su"}},
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'llama3', 'yarn', 'longrope' or 'default'"},
      {{{"factor", 2}, {"type", "yarn"}}, ""}, // the published Llama reads YaRN maps too
      {{{"factor", 2}, {"rope_type", "default"}}, ""},
      {{{"factor", 2}, {"type", "dynamic"}}, ""},
      // Types whose published rotation needs no factor: none at all, and longrope, which takes
      // its scale from the two position counts.
      {{{"rope_type", "default"}}, ""},
      {{{"rope_type", "longrope"}, {"short_factor", {1, 1}}, {"long_factor", {2, 2}},
        {"original_max_position_embeddings", 4}}, ""},
  };
  for (const auto& k : cases) {
    json j = minimal;
    j["rope_scaling"] = k.scaling;
    std::string got;
    try {
      LlamaConfiguration::decode(j);
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), "rope_scaling");
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      got = e.description();
    }
    EXPECT_EQ(got, k.error) << k.scaling.dump();
  }
  // "dynamic" builds the dynamic-NTK rotary layer, as the published Llama does.
  json dynamic = minimal;
  dynamic["rope_scaling"] = {{"factor", 2}, {"type", "dynamic"}};
  dynamic["max_position_embeddings"] = 4096;
  LlamaModel dynamicModel(LlamaConfiguration::decode(dynamic));
  auto* ntk = dynamic_cast<DynamicNTKRoPE*>(dynamicModel.model->layers[0]->attention->rope.get());
  ASSERT_NE(ntk, nullptr);
  EXPECT_EQ(ntk->maxPositionEmbeddings, 4096);
  EXPECT_EQ(ntk->factor, 2.0f);
  json yarn = dynamic;
  yarn["rope_scaling"] = {{"factor", 4}, {"rope_type", "yarn"}, {"original_max_position_embeddings", 1024}};
  LlamaModel yarnModel(LlamaConfiguration::decode(yarn));
  EXPECT_NE(dynamic_cast<YarnRoPE*>(yarnModel.model->layers[0]->attention->rope.get()), nullptr);
  for (const char* key : {"vocab_size", "num_attention_heads", "num_hidden_layers"}) {
    json j = minimal;
    j[key] = key == std::string("num_hidden_layers") ? -1 : 0;
    EXPECT_THROW(LlamaConfiguration::decode(j), DecodingError) << key;
  }
  // Absent keys: transformers' LlamaConfig defaults, MistralConfig's under "mistral" (its own
  // feed-forward width and eight key-value heads, where Llama's default to the heads).
  for (const char* type : {"llama", "mistral"}) {
    SCOPED_TRACE(type);
    const bool mistral = type == std::string("mistral");
    const auto bare = LlamaConfiguration::decode(json{{"model_type", type}});
    testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                      {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                      {"intermediate_size", double(bare.intermediateSize), mistral ? 14336.0 : 11008.0},
                                      {"num_attention_heads", double(bare.attentionHeads), 32},
                                      {"num_key_value_heads", double(bare.kvHeads), mistral ? 8.0 : 32.0},
                                      {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                      {"vocab_size", double(bare.vocabularySize), 32000}});
    // Mistral's sliding window of 4096 when absent, none when written null; Llama has none.
    EXPECT_EQ(bare.slidingWindow, mistral ? std::optional<int64_t>(4096) : std::nullopt);
    json unwindowed{{"model_type", type}, {"sliding_window", nullptr}, {"num_hidden_layers", 2}};
    EXPECT_FALSE(LlamaConfiguration::decode(unwindowed).slidingWindow);
    json windowed{{"model_type", type}, {"sliding_window", 16}, {"num_hidden_layers", 2}, {"hidden_size", 64},
                  {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"vocab_size", 80}};
    const auto c = LlamaConfiguration::decode(windowed);
    EXPECT_EQ(LlamaConfiguration::decode(c.encode()).encode(), c.encode());
    LlamaModel model(c);
    for (const auto& cache : model.newCache(GenerateParameters())) {
      auto* ring = dynamic_cast<RotatingKVCache*>(cache.get());
      EXPECT_EQ(ring != nullptr, mistral);
      if (ring) EXPECT_EQ(ring->maxSize(), 16);
    }
  }
  json mistyped = minimal;
  mistyped["vocab_size"] = "large";
  EXPECT_THROW(LlamaConfiguration::decode(mistyped), DecodingError);
}

TEST(Llama, ToolCallFormat) {
  struct Case {
    const char* modelType;
    int64_t vocabulary;
    bool llama3RopeType;
    std::optional<std::string> format;
  };
  for (const Case& c : {Case{"LLaMA", 128000, false, "llama3"}, Case{"llama", 127999, false, std::nullopt},
                        Case{"llama", 1000, true, "llama3"}, Case{"mistral", 128000, true, std::nullopt}}) {
    LlamaConfiguration config = LlamaConfiguration::decode(
        json{{"hidden_size", 8}, {"num_hidden_layers", 0}, {"intermediate_size", 8}, {"num_attention_heads", 1},
             {"num_key_value_heads", 1}, {"rms_norm_eps", 1e-6}, {"vocab_size", c.vocabulary},
             {"model_type", c.modelType}});
    if (c.llama3RopeType)
      config.ropeScaling = RoPEScalingConfig{{"factor", StringOrNumber(8.0f)}, {"rope_type", StringOrNumber(std::string("llama3"))}};
    auto format = LlamaModel(config).toolCallFormat();
    EXPECT_EQ(format ? std::optional<std::string>(std::string(rawValue(*format))) : std::nullopt, c.format)
        << c.modelType << " " << c.vocabulary;
  }
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

// The same model through the language-model interface: checkpoint hooks, forward and caches.
TEST(Llama, DrivenThroughTheLanguageModelInterface) {
  testing::ModelMaker make = [] {
    return std::make_shared<LlamaModel>(LlamaConfiguration::decode(llamaTinyConfig(false)));
  };
  testing::writeRandomCheckpoint(make, "interface.safetensors", 5,
                                 {{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}});
  auto model = testing::loadCheckpoint(make, "interface.safetensors");
  EXPECT_EQ(model->typeName(), "LlamaModel");
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "interface");
}

TEST(Llama, ShortCacheListIsRefused) {
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(llamaTinyConfig(false)));
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
