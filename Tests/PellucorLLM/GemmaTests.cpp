// The first Gemma decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding, quantized checkpoints, the √hidden embedding scale and (1 + weight) norms against a
// direct computation, the tied head, chat conventions and configuration decoding.
#include "GemmaTestSupport.h"
#include "PellucorLLM/Models/Gemma.h"
#include "PellucorLLM/Models/Gemma2.h"
#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four heads of width 16 make up the hidden size of 64, and two key/value heads serve them in
// pairs. The vocabulary of 80 has to agree with the 80 the tests pass when they ask for token ids.
// `layers` may be 0, which leaves only the embedding, final norm and head. No rotary, activation
// or tying key is set, and the tests of absent keys depend on that.
json gemmaConfig(int64_t layers = 2) {
  return json{{"model_type", "gemma"},    {"hidden_size", 64},        {"num_hidden_layers", layers},
              {"intermediate_size", 96},  {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 16},           {"rms_norm_eps", 1e-6},     {"vocab_size", 80}};
}

// Answers each query with an empty result or nullopt, so a message generator picked with it in
// hand can't owe its type to a template or special token.
class NoTemplateTokenizer final : public Tokenizer {
public:
  std::vector<TokenId> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const TokenId>, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const json&, const json*, const json*) const override { return {}; }
};

// The configuration is captured by value, so the maker stays usable after the caller's `json` is
// gone. Each call decodes it again and builds a separate model, which keeps one model's changed
// weights out of the next.
testing::ModelMaker gemmaMaker(const json& config) {
  return [config] { return std::make_shared<GemmaModel>(GemmaConfiguration::decode(config)); };
}

TEST(Gemma, IncrementalDecodingAndQuantizedCheckpoints) {
  auto make = gemmaMaker(gemmaConfig());
  // Published checkpoints carry rotary tables; they are dropped.
  testing::writeGemmaCheckpoint(make, "gemma.safetensors", 71,
                                 {{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}});
  auto model = testing::loadCheckpoint(make, "gemma.safetensors");
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  // The float model loaded above is the reference here, so it must still hold the checkpoint's own
  // weights at this point.
  testing::expectQuantizedCloseToFloat(make, *model, ids, "gemma");
  testing::expectShortCacheListRefused(*model);
}

TEST(Gemma, EmbeddingScaleAndUnitOffsetNormMatchADirectComputation) {
  // Without blocks the logits are norm(embed(ids) · √hidden) · embedᵀ.
  auto make = gemmaMaker(gemmaConfig(0));
  // The returned map already has the norm offsets moved to around −0.8, the same values as in the
  // saved file, so the direct computation below reads what the model loads.
  auto weights = testing::writeGemmaCheckpoint(make, "gemma-direct.safetensors", 72);
  auto model = testing::loadCheckpoint(make, "gemma-direct.safetensors");
  Array ids = testing::decoderTestTokens(80);
  const Array table = weights.at("model.embed_tokens.weight");
  // The ids are flattened to look up one row per token; the batch axis comes back with
  // `expandDims` at the end. The scale is √64 = 8, so a change of hidden size in `gemmaConfig` has
  // to be repeated here.
  Array h = tensor::multiply(tensor::take(table, tensor::reshape(ids, {-1}), 0), Array(std::sqrt(64.0f)));
  // The epsilon is `rms_norm_eps` from `gemmaConfig` and is added to the mean square before the
  // root is taken, not to the root itself.
  Array rms = tensor::rsqrt(tensor::add(tensor::mean(tensor::square(h), -1, true), Array(1e-6f)));
  Array normed = tensor::multiply(tensor::multiply(h, rms), tensor::add(weights.at("model.norm.weight"), Array(1.0f)));
  // The head is tied: the table that embedded the ids also projects back, (tokens × 64) · (64 ×
  // 80) giving one row of 80 logits per token.
  Array expected = tensor::expandDims(tensor::matmul(normed, tensor::transpose(table)), 0);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids, false), expected), 1e-4f);
}

// A bfloat16 norm weight near zero (a stored offset from one) scales by 1 + weight taken at full
// precision, as transformers' GemmaRMSNorm does; rounding the sum to bfloat16 would lose it.
// Expected values from GemmaRMSNorm over the same bfloat16 weight.
TEST(Gemma, NormOffsetAddedAtFullPrecision) {
  gemma::RMSNorm norm(8, 1e-6f);
  norm.weight = tensor::asType(Array(std::vector<float>{0.0123f, -0.0061f, 0.3f, 0.02f, 0.0049f, -0.011f, 0.75f, 0.0031f}, {8}),
                               tensor::bfloat16);
  // Each of these inputs is exact in bfloat16, so casting `x` loses nothing and differences come
  // only from the weight and the arithmetic.
  const Array x(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, -1.5f, 0.25f, 2.5f, -3.0f}, {8});
  struct Case {
    tensor::Dtype input;
    std::vector<float> expected;
    float tolerance;
  };
  // First element: the mean square of `x` is 5.9453, so 1 is normalized to 0.41012. The weight
  // 0.0123 is stored in bfloat16 as 0.012329, and 0.41012 · 1.012329 = 0.41518. Had the sum been
  // rounded to bfloat16 it would be 1.015625, giving 0.41653, far outside 1e-5. For bfloat16 input
  // the tolerance is smaller than the spacing of bfloat16 at these sizes, so the rounded result
  // must match exactly.
  for (const Case& c : {Case{tensor::float32,
                             {0.41517803f, 0.81523681f, 1.60043550f, 1.67332816f, -0.61820501f, 0.10140397f, 1.79428196f,
                              -1.23417592f},
                             1e-5f},
                        Case{tensor::bfloat16,
                             {0.416015625f, 0.81640625f, 1.6015625f, 1.671875f, -0.6171875f, 0.1015625f, 1.796875f,
                              -1.234375f},
                             1e-6f}}) {
    SCOPED_TRACE(int(c.input));
    const Array y = norm(tensor::asType(x, c.input));
    // The full-precision sum must not widen the result: bfloat16 activations stay bfloat16 after
    // the norm.
    EXPECT_EQ(y.dtype(), c.input);
    const std::vector<float> got = tensor::asType(y, tensor::float32).toVector<float>();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << i;
  }
}

TEST(Gemma, HalfPrecisionWeights) {
  auto make = gemmaMaker(gemmaConfig());
  testing::writeGemmaCheckpoint(make, "gemma-half.safetensors", 73);
  for (auto dtype : {tensor::bfloat16, tensor::float16}) {
    // Loaded anew for each dtype because the check casts the model's parameters in place; a reused
    // model would give the float16 pass a bfloat16 reference.
    auto model = testing::loadCheckpoint(make, "gemma-half.safetensors");
    testing::expectLowPrecisionCloseToFloat(*model, testing::decoderTestTokens(80), dtype);
  }
}

TEST(Gemma, OutputHeadAsPublished) {
  testing::expectOutputHeadAsPublished(
      [](std::optional<bool> tie) {
        json config = gemmaConfig();
        // An empty `tie` leaves the key out altogether, which is a different case from writing
        // false.
        if (tie) config["tie_word_embeddings"] = *tie;
        return gemmaMaker(config);
      },
      80);
}

TEST(Gemma, ChatConventionsAndSanitize) {
  GemmaModel model(GemmaConfiguration::decode(gemmaConfig()));
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::gemma);
  // With no tying key in the configuration the model has no head parameter of its own.
  EXPECT_EQ(model.parameters().count("lm_head.weight"), 0u);
  EXPECT_EQ(testing::sanitizedNames(model, {"model.layers.1.self_attn.rotary_emb.inv_freq", "model.norm.weight"}),
            (std::vector<std::string>{"model.norm.weight"}));
  // The Gemma templates refuse system messages: they are left out, whatever the tokenizer.
  auto generator = model.messageGenerator(NoTemplateTokenizer());
  EXPECT_NE(dynamic_cast<const NoSystemMessageGenerator*>(generator.get()), nullptr);
}

// The feed-forward GELU as the published decoders run it: Gemma always in its tanh form (its
// configuration's legacy "gelu" included), Gemma 2 by "hidden_activation" (tanh by default).
TEST(Gemma, FeedForwardGeluAsPublished) {
  // `second` selects Gemma 2, and a null `key` leaves the activation unset so that the default
  // decides.
  struct Case {
    bool second;
    const char* key;
    const char* value;
    bool tanh;
  };
  for (const Case& c : {Case{false, nullptr, nullptr, true}, Case{false, "hidden_act", "gelu", true},
                        Case{false, "hidden_act", "gelu_pytorch_tanh", true}, Case{true, nullptr, nullptr, true},
                        Case{true, "hidden_activation", "gelu_pytorch_tanh", true},
                        Case{true, "hidden_activation", "gelu", false}}) {
    SCOPED_TRACE(std::string(c.second ? "gemma2 " : "gemma ") + (c.key ? std::string(c.key) + "=" + c.value : "no key"));
    json config = gemmaConfig(1);
    if (c.second) {
      // Gemma 2 reuses the same small shape with its own settings added. The scalar 16 equals
      // `head_dim`, so attention scores keep the usual factor of 1/√16.
      config["model_type"] = "gemma2";
      config["attn_logit_softcapping"] = 50.0;
      config["final_logit_softcapping"] = 30.0;
      config["query_pre_attn_scalar"] = 16;
    }
    if (c.key) config[c.key] = c.value;
    // The flag is copied out before the temporary model is destroyed at the end of the statement.
    // One layer is enough, since only the first block is read.
    const bool tanh = c.second ? Gemma2Model(Gemma2Configuration::decode(config)).model->layers[0]->mlp->approximateGelu
                               : GemmaModel(GemmaConfiguration::decode(config)).model->layers[0]->mlp->approximateGelu;
    EXPECT_EQ(tanh, c.tanh);
  }
}

TEST(Gemma, ConfigurationDecoding) {
  auto c = GemmaConfiguration::decode(gemmaConfig());
  // The defaults come from the accessors, while `encode` below still shows the keys as absent.
  EXPECT_EQ(c.ropeTheta(), 10000.0f);
  EXPECT_FALSE(c.ropeTraditional());
  // Absent rotary settings stay absent when written back.
  EXPECT_FALSE(c.encode().contains("rope_theta"));
  EXPECT_FALSE(c.encode().contains("rope_traditional"));
  EXPECT_FALSE(c.encode().contains("tie_word_embeddings"));
  // An explicit false has to survive the round trip, since dropping it would turn the setting back
  // into an absent key.
  json untied = gemmaConfig();
  untied["tie_word_embeddings"] = false;
  EXPECT_EQ(GemmaConfiguration::decode(untied).encode()["tie_word_embeddings"], false);
  json withRope = gemmaConfig();
  withRope["rope_theta"] = 500.0;
  EXPECT_EQ(GemmaConfiguration::decode(withRope).encode()["rope_theta"], 500.0);
  // Absent keys: transformers' GemmaConfig defaults.
  const auto bare = GemmaConfiguration::decode(json::object());
  EXPECT_EQ(bare.modelType, "gemma");
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 3072},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 28},
                                    {"intermediate_size", double(bare.intermediateSize), 24576},
                                    {"num_attention_heads", double(bare.attentionHeads), 16},
                                    {"num_key_value_heads", double(bare.kvHeads), 16},
                                    {"head_dim", double(bare.headDimensions), 256},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 256000}});
  // Each value breaks one rule of an otherwise valid configuration: an empty vocabulary, 4 heads
  // that 3 key/value heads don't divide, an odd head width that can't be split into rotary pairs,
  // and a negative layer count. Zero layers is not among them, because the direct computation
  // above builds such a model.
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"vocab_size", 0}, {"num_key_value_heads", 3}, {"head_dim", 15}, {"num_hidden_layers", -1}}) {
    json bad = gemmaConfig();
    bad[key] = value;
    // The message must carry the key with its configuration's name, for example
    // `GemmaConfiguration.head_dim`, so a refusal caused by some other field fails the test.
    const std::string what = testing::refusalText([&] { GemmaConfiguration::decode(bad); });
    EXPECT_NE(what.find(std::string("GemmaConfiguration.") + key), std::string::npos) << what;
  }
}

} // namespace
} // namespace pellucor
