// The Qwen3 decoder on tiny random checkpoints: logits against a scalar reference, full forward
// against chunked prefill and decoding, quantized checkpoints, the tied head and its next-token
// step, sanitize, configuration decoding and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Qwen3.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// head_dim 32 differs from hidden_size / heads (16): projections and scale follow head_dim.
json qwen3TinyConfig(bool tied) {
  return json{{"model_type", "qwen3"},       {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96},     {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 32},              {"rms_norm_eps", 1e-6},     {"vocab_size", 80},
              {"rope_theta", 10000.0},       {"tie_word_embeddings", tied}};
}

testing::ModelMaker qwen3Maker(const json& config) {
  // Each call decodes the captured copy and builds a new model, so two models from one maker share
  // no weights through it.
  return [config] { return std::make_shared<Qwen3Model>(Qwen3Configuration::decode(config)); };
}

testing::ReferenceShape qwen3ReferenceShape(bool tied) {
  // These numbers repeat the tiny config by hand, so the two must be changed together. Query and
  // key normalisation has no config key here and is simply switched on for the reference.
  testing::ReferenceShape s;
  s.hidden = 64, s.layers = 2, s.heads = 4, s.kvHeads = 2, s.headDim = 32, s.vocab = 80, s.intermediate = 96;
  s.ropeTheta = 10000.0f, s.qkNorm = true, s.tied = tied;
  return s;
}

TEST(Qwen3, LogitsMatchReferenceAndIncrementalDecoding) {
  for (bool tied : {false, true}) {
    // The untied variant also has the attention biases "attention_bias" asks for.
    json config = qwen3TinyConfig(tied);
    // Biases are tied to the untied variant so that two runs cover both switches, instead of four
    // for every combination.
    if (!tied) config["attention_bias"] = true;
    auto make = qwen3Maker(config);
    const std::string file = tied ? "qwen3-tied.safetensors" : "qwen3-untied.safetensors";
    // A tied checkpoint may still carry a head; sanitize drops it.
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file, 7, extra);
    auto model = testing::loadCheckpoint(make, file);
    auto& qwen = dynamic_cast<Qwen3Model&>(*model);
    // The head is absent exactly when tied; the embedding then produces the logits.
    EXPECT_EQ(qwen.lmHead == nullptr, tied);
    // The rows are output features: 4 heads × 32 = 128 for queries, and 2 key-value heads × 32 =
    // 64 for keys. Dividing the width among the heads would give 64 and 32 instead.
    EXPECT_EQ(qwen.model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{128, 64}));
    EXPECT_EQ(qwen.model->layers[0]->attention->wk->weight.shape(), (tensor::Shape{64, 64}));
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);

    Array ids = testing::decoderTestTokens(80);
    Array logits = testing::fullLogits(*model, ids);
    ASSERT_EQ(logits.shape(), (tensor::Shape{1, 12, 80}));
    // The reference computes from the model's own loaded parameters, so a difference in logits
    // comes from the arithmetic and not from the weights.
    auto weights = model->parameters();
    testing::ReferenceShape shape = qwen3ReferenceShape(tied);
    // "attention_bias" covers the output projection as well as the input ones, so both flags
    // follow it.
    shape.attentionBias = shape.outputBias = !tied;
    // Checks that the setting really created the parameter. Otherwise model and reference could
    // disagree about the biases for a reason that is hard to see in the logits.
    EXPECT_EQ(weights.count("model.layers.1.self_attn.o_proj.bias"), tied ? 0u : 1u);
    testing::expectMatchesReference(logits, shape, weights, ids);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "qwen3");

    // Hidden states and the head are the two halves of the forward pass.
    Array hidden = qwen.hiddenStates(ids);
    EXPECT_EQ(hidden.shape(), (tensor::Shape{1, 12, 64}));
    // Callers may project the hidden states themselves, so the two steps have to give the same
    // logits as a full forward.
    EXPECT_LT(testing::maxAbsDiff(qwen.projectLogits(hidden), logits), 1e-5f);
  }
}

TEST(Qwen3, NextTokenStepOfAQuantizedTiedHeadEndsWithTheLastLogits) {
  auto make = qwen3Maker(qwen3TinyConfig(true));
  testing::writeRandomCheckpoint(make, "qwen3-next.safetensors", 9);
  auto reference = testing::loadCheckpoint(make, "qwen3-next.safetensors");
  auto quantized = make();
  // The float weights are copied in before quantizing, so both models start from the same numbers
  // and the quantized one derives its packed weights from them.
  quantized->update(reference->parameters());
  tensor::nn::quantize(*quantized, 32, 8);
  // Confirms that the tied embedding, which is also the head, was converted. If it stayed a float
  // layer, the shorter projection checked below would not be tested.
  ASSERT_STREQ(dynamic_cast<Qwen3Model&>(*quantized).model->embedTokens->kind(), "QuantizedEmbedding");
  // A prompt long enough for the quantized head to be projected on a trailing slice only.
  std::vector<int32_t> prompt;
  // 37 shares no factor with 80, so the first 80 tokens are all different (11, 48, 5, ...) before
  // the sequence repeats.
  for (int i = 0; i < 130; ++i) prompt.push_back(int32_t((i * 37 + 11) % 80));
  const Array ids(prompt, {1, 130});
  for (auto* model : {reference.get(), quantized.get()}) {
    Array full = testing::fullLogits(*model, ids);
    // Fresh caches for each model: the step below fills them, and the full logits above are
    // computed separately for comparison.
    auto caches = model->newCache(GenerateParameters());
    Array next = model->nextTokenLogits(LMInput::Text{ids, std::nullopt}, caches, std::nullopt).logits;
    ASSERT_GE(next.shape(1), 1);
    // The float model returns a row for each of the 130 positions, the quantized one fewer.
    // Callers must therefore take the last row and not index by prompt position.
    EXPECT_EQ(next.shape(1) < 130, model == quantized.get()) << next.shape(1);
    // Even when the head sees only a slice, the whole prompt has to pass through the layers, or
    // later steps would continue from the wrong position.
    EXPECT_EQ(caches[1]->offset(), 130);
    // The last row returned stands for position 129 whatever the number of rows.
    EXPECT_LT(testing::maxAbsDiff(tensor::slice(next, 1, next.shape(1) - 1, next.shape(1)),
                                  tensor::slice(full, 1, 129, 130)),
              1e-4f);
  }
}

TEST(Qwen3, UntiedCheckpointWithRotaryTablesFailsToLoad) {
  auto make = qwen3Maker(qwen3TinyConfig(false));
  // 16 is half of head_dim 32, one frequency for each rotated pair, so the table has a plausible
  // shape and is refused for its name.
  testing::writeRandomCheckpoint(make, "qwen3-invfreq.safetensors", 2,
                                 {{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({16})}});
  EXPECT_ANY_THROW(testing::loadCheckpoint(make, "qwen3-invfreq.safetensors"));
}

TEST(Qwen3, SanitizeDropsTheHeadOnlyWhenTied) {
  // The head's scales are listed beside its weight because a quantized head has both, and tying
  // must drop them together.
  const std::vector<std::string> names{"lm_head.weight", "lm_head.scales", "model.norm.weight",
                                       "model.layers.0.self_attn.rotary_emb.inv_freq"};
  Qwen3Model tied(Qwen3Configuration::decode(qwen3TinyConfig(true)));
  Qwen3Model untied(Qwen3Configuration::decode(qwen3TinyConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(tied, names, true),
            (std::vector<std::string>{"model.layers.0.self_attn.rotary_emb.inv_freq", "model.norm.weight"}));
  // Untied, all four names survive, the rotary table included: sanitize does not filter it, which
  // is why loading such a checkpoint fails.
  EXPECT_EQ(testing::sanitizedNames(untied, names, true),
            (std::vector<std::string>{"lm_head.scales", "lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                      "model.norm.weight"}));
}

TEST(Qwen3, ConfigurationDefaultsAndConventions) {
  json minimal = qwen3TinyConfig(false);
  for (const char* key : {"rope_theta", "tie_word_embeddings", "model_type"}) minimal.erase(key);
  auto c = Qwen3Configuration::decode(minimal);
  EXPECT_EQ(c.ropeTheta, 10000.0f); // the published configuration's default
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  // Compares two encodings, so every field that encode writes must be read back unchanged,
  // including those filled from defaults.
  EXPECT_EQ(Qwen3Configuration::decode(c.encode()).encode(), c.encode());
  EXPECT_FALSE(c.encode().contains("rope_scaling"));
  // The plain rotary layer never reads the position limit, so any value is taken.
  json noPositions = qwen3TinyConfig(false);
  noPositions["max_position_embeddings"] = 0;
  // The model is constructed as well as decoded, since either step could refuse the value.
  EXPECT_NO_THROW(Qwen3Model{Qwen3Configuration::decode(noPositions)});

  Qwen3Model model(c);
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(model.reasoningConfig(), QwenReasoningProtocol::qwen3());
  EXPECT_FALSE(model.toolCallFormat());
}

TEST(Qwen3, ConfigurationErrors) {
  // Absent keys: transformers' Qwen3Config defaults; mistyped keys: DecodingError naming the key.
  const auto bare = Qwen3Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 22016},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"head_dim", double(bare.headDim), 128},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 151936}});
  for (const char* key : {"head_dim", "num_key_value_heads", "rms_norm_eps", "vocab_size"}) {
    json j = qwen3TinyConfig(false);
    j[key] = "many";
    // The path must equal the key exactly, so the error points at the mistyped field itself.
    EXPECT_EQ(testing::decodingErrorPath([&] { Qwen3Configuration::decode(j); }), key);
  }
  json mistyped = qwen3TinyConfig(false);
  mistyped["tie_word_embeddings"] = "yes";
  EXPECT_THROW(Qwen3Configuration::decode(mistyped), DecodingError);

  // Values the model cannot be built with: a model-factory error naming the field.
  struct Case {
    const char* key;
    json value;
    std::string fragment;
  };
  // The layer bound is 0, so an empty stack is allowed and -1 is the first refusal. A head size of
  // 7 is odd and cannot be split into rotated pairs, and a width of 2^62 overflows once
  // multiplied. The last fragment stops after the field name, leaving the rest of the message
  // open.
  for (const Case& k : std::vector<Case>{
           {"vocab_size", 0, "vocab_size: must be at least 1"},
           {"num_hidden_layers", -1, "num_hidden_layers: must be at least 0"},
           {"num_attention_heads", 0, "num_attention_heads: must be at least 1"},
           {"num_key_value_heads", 3, "num_key_value_heads: 3 does not divide num_attention_heads 4"},
           {"head_dim", 7, "head_dim: gives 7 rotated features"},
           {"hidden_size", int64_t(1) << 62, "size overflows"},
           {"rope_scaling", {{"type", "su"}, {"factor", 2.0}},
            "Qwen3Configuration.rope_scaling: unsupported type 'su'"},
           {"rope_scaling", {{"type", "linear"}, {"factor", "two"}}, "Qwen3Configuration.rope_scaling: "},
       }) {
    json j = qwen3TinyConfig(false);
    j[k.key] = k.value;
    try {
      // Decoding alone has to refuse the value; no model is built here. Reaching the next line
      // counts as a failure.
      Qwen3Configuration::decode(j);
      ADD_FAILURE() << k.key << " " << k.value.dump();
    } catch (const ModelFactoryError& e) {
      // Only a model-factory error is caught, so any other exception escapes and fails the test.
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      EXPECT_NE(std::string(e.what()).find(k.fragment), std::string::npos) << e.what();
    }
  }
  // A record built in code is checked by the model before anything is allocated.
  Qwen3Configuration c = Qwen3Configuration::decode(qwen3TinyConfig(false));
  // Changing the field after decoding bypasses the decoder's checks, so only the constructor is
  // left to notice it.
  c.attentionHeads = 0;
  EXPECT_THROW(Qwen3Model{c}, ModelFactoryError);
}

TEST(Qwen3, ShortCacheListIsRefusedBeforeAnyCacheMoves) {
  Qwen3Model model(Qwen3Configuration::decode(qwen3TinyConfig(false)));
  auto caches = model.newCache(GenerateParameters());
  // Leaves one cache for two layers.
  caches.pop_back();
  EXPECT_THROW(model.forward(LMInput::Text{testing::decoderTestTokens(80), std::nullopt}, caches), KVCacheError);
  // The offset is still 0, so the list was checked before layer 0 ran. A later refusal would leave
  // the first cache advanced and unusable for a retry.
  EXPECT_EQ(caches[0]->offset(), 0);
}

} // namespace
} // namespace pellucor
