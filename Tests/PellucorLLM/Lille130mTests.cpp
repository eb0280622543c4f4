// The Lille 130m decoder on tiny random checkpoints: loading (with the leftovers a published
// checkpoint carries), full forward against chunked prefill and decoding, quantized checkpoints,
// the packed projection and traditional rotary pairs, the derived MLP width, sanitize and
// configuration decoding.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/Lille130m.h"
#include "DecoderTestSupport.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// The tests share this tiny configuration, from which the expected shapes follow: width 64 over 4
// heads gives heads of 16, and 2 key-value heads make keys and values 32 wide each. One test goes
// through the checkpoint helpers and the language-model interface, another rebuilds attention by
// hand from tensor operations, and the rest check the width rule, sanitize, decoding and cache
// lists. Tests that need a bad or different value change one field of a fresh or decoded copy.
json lille130mTinyConfig() {
  return json{{"model_type", "lille-130m"}, {"block_size", 128}, {"layer_norm_eps", 1e-5}, {"n_embd", 64},
              {"n_head", 4}, {"n_kv_heads", 2}, {"n_layer", 2}, {"rope_theta", 10000.0}, {"vocab_size", 80}};
}

TEST(Lille130m, DrivenThroughTheLanguageModelInterface) {
  testing::ModelMaker make = [] { return std::make_shared<Lille130mModel>(Lille130mConfiguration::decode(lille130mTinyConfig())); };
  // The zero head has the plausible shape of vocabulary by width, yet the model has no parameter
  // for it, so loading depends on sanitize dropping it.
  testing::writeRandomCheckpoint(make, "lille.safetensors", 2,
                                 {{"lm_head.weight", tensor::zeros({80, 64})},
                                  {"transformer.layers.0.attention.rotary_emb.inv_freq", tensor::zeros({4})}});
  auto model = testing::loadCheckpoint(make, "lille.safetensors");
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  Array ids = testing::decoderTestTokens(80);
  EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "lille");
}

// Queries, keys and values are contiguous blocks of the packed projection of the normalised
// input; queries and keys rotate adjacent pairs.
TEST(Lille130m, PackedProjectionAndTraditionalRotation) {
  tensor::random::seed(8);
  auto config = Lille130mConfiguration::decode(lille130mTinyConfig());
  Lille130mAttention attention(config);
  auto params = attention.parameters();
  for (auto& [key, w] : params) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  attention.update(params);
  // 64 query outputs plus 32 for keys and 32 for values give 128 rows.
  EXPECT_EQ(attention.qkvProj->weight.shape(), (tensor::Shape{128, 64}));
  Array x = tensor::random::normal({1, 5, 64});
  // Attention normalises its own input, so the hand-built path must do so too before projecting.
  Array y = (*attention.qkvProj)((*attention.norm)(x));
  auto heads4 = [&](int64_t lo, int64_t hi, int64_t n) {
    // Heads move ahead of positions, giving {1, n, 5, 16}, because the rotation takes positions
    // from the second-last axis.
    return tensor::transpose(tensor::reshape(tensor::slice(y, -1, lo, hi), {1, 5, n, 16}), {0, 2, 1, 3});
  };
  // The true selects adjacent pairs, (0,1), (2,3) and so on; false would pair the two halves of a
  // head and give other values. Offset 0 matches the call without a cache below.
  auto rotate = [](const Array& a) { return tensor::fast::rope(a, 16, true, 10000.0f, 1.0f, 0); };
  // Values stay unrotated, and each of the 2 key-value heads serves 2 query heads. The scale 0.25
  // is 1/sqrt(16).
  Array out = tensor::fast::scaledDotProductAttention(rotate(heads4(0, 64, 4)), rotate(heads4(64, 96, 2)),
                                                      heads4(96, 128, 2), 0.25f, tensor::fast::AttentionMask::causal());
  Array expected = (*attention.outProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {1, 5, 64}));
  EXPECT_LT(testing::maxAbsDiff(attention(x, tensor::fast::AttentionMask::causal(), nullptr), expected), 1e-3f);
}

TEST(Lille130m, MlpWidthFromTheModelWidth) {
  auto config = Lille130mConfiguration::decode(lille130mTinyConfig());
  // The widths fit 8/3 of the model width, cut to an integer and rounded to the nearest multiple
  // of 256, with 1 in place of zero: 640 gives 1706, then 1792; 48 gives 128, exactly half, and
  // goes up to 256; 47 gives 125 and falls to zero, hence 1.
  for (auto [width, expected] : std::vector<std::pair<int64_t, int64_t>>{
           {640, 1792}, {768, 2048}, {1024, 2816}, {64, 256}, {47, 1}, {48, 256}}) {
    config.hiddenSize = width;
    EXPECT_EQ(config.mlpWidth(), expected) << width;
  }
}

TEST(Lille130m, SanitizeDropsHeadsAndRotaryBuffers) {
  Lille130mModel model(Lille130mConfiguration::decode(lille130mTinyConfig()));
  // "model.lm_head.biases" shows that a head key is dropped even when the name doesn't start with
  // it.
  EXPECT_EQ(testing::sanitizedNames(model, {"lm_head.weight", "model.lm_head.biases", "transformer.norm.weight",
                                            "transformer.layers.1.attention.rotary_emb.inv_freq",
                                            "transformer.layers.1.feed_forward.up_proj.weight"}),
            (std::vector<std::string>{"transformer.layers.1.feed_forward.up_proj.weight", "transformer.norm.weight"}));
  for (const auto& [key, value] : model.parameters()) EXPECT_EQ(key.find("lm_head"), std::string::npos);
}

TEST(Lille130m, ConfigurationDecoding) {
  auto c = Lille130mConfiguration::decode(lille130mTinyConfig());
  EXPECT_EQ(Lille130mConfiguration::decode(c.encode()).encode(), c.encode());
  // Comparing two encodings would miss a key that both leave out, so the count is checked against
  // the nine keys of the input.
  EXPECT_EQ(c.encode().size(), 9u);
  EXPECT_TRUE(c.tieWordEmbeddings);

  struct Bad {
    const char* key;
    json value;
    const char* named;
  };
  // Three key-value heads don't divide 4 heads; width 60 gives heads of 15, which can't be split
  // into rotary pairs; 2^61 divides evenly, but eight times it overflows 64 bits.
  for (const Bad& b : {Bad{"block_size", nullptr, "block_size"}, Bad{"model_type", nullptr, "model_type"},
                       Bad{"model_type", 3, "model_type"}, Bad{"vocab_size", 0, "vocab_size"},
                       Bad{"n_layer", -1, "n_layer"}, Bad{"n_head", 0, "n_head"}, Bad{"n_kv_heads", 3, "n_kv_heads"},
                       Bad{"n_embd", 60, "n_embd"}, Bad{"n_embd", int64_t(1) << 61, "n_embd"}}) {
    json j = lille130mTinyConfig();
    j[b.key] = b.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { Lille130mConfiguration::decode(j); }), b.named) << b.key;
  }
}

TEST(Lille130m, ShortCacheListIsRefused) {
  auto model = std::make_shared<Lille130mModel>(Lille130mConfiguration::decode(lille130mTinyConfig()));
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
