// The InternLM2 decoder on tiny random checkpoints: loading tied and untied checkpoints, full
// forward against chunked prefill and decoding, quantized checkpoints, the packed projection's
// layout, the dynamic-NTK base (grown with every pass past the trained length, chosen per batch
// row), sanitize and configuration decoding.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/InternLM2.h"
#include "DecoderTestSupport.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// maxPositions is the trained length at which the rotary base starts to grow. The default of 4096
// lies far beyond the 12 test tokens, so the base stays at 10000 unless a test passes a smaller
// value.
json internLM2TinyConfig(int64_t maxPositions = 4096) {
  return json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5},
              {"vocab_size", 80},         {"max_position_embeddings", maxPositions}, {"rope_theta", 10000.0}};
}

testing::ModelMaker internLM2Maker(const json& config) {
  // The configuration is captured by value, so the maker may outlive the JSON it was given. Each
  // call decodes it again and returns a separate model.
  return [config] { return std::make_shared<InternLM2Model>(InternLM2Configuration::decode(config)); };
}

TEST(InternLM2, DrivenThroughTheLanguageModelInterface) {
  auto make = internLM2Maker(internLM2TinyConfig());
  // The extra inv_freq tensor matches no parameter of the model. The load must succeed anyway,
  // which relies on sanitize dropping the name first.
  testing::writeRandomCheckpoint(make, "internlm2.safetensors", 3,
                                 {{"model.layers.1.attention.rope.inv_freq", tensor::zeros({8})}});
  auto model = testing::loadCheckpoint(make, "internlm2.safetensors");
  EXPECT_TRUE(dynamic_cast<InternLM2Model&>(*model).output != nullptr);
  Array ids = testing::decoderTestTokens(80);
  EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "internlm2");
}

// A tied checkpoint that still ships an "output" head loads: the head is dropped, the logits
// come from the embedding.
TEST(InternLM2, TiedCheckpointWithAnOutputHeadLoads) {
  json config = internLM2TinyConfig();
  config["tie_word_embeddings"] = true;
  auto make = internLM2Maker(config);
  // The stray head is all ones, so using it would give every vocabulary entry the same logit and
  // the comparison below would fail. The returned weights are kept to compute the expected logits
  // by hand.
  auto weights = testing::writeRandomCheckpoint(make, "internlm2-tied.safetensors", 4,
                                                {{"output.weight", tensor::ones({80, 64})}});
  auto model = testing::loadCheckpoint(make, "internlm2-tied.safetensors");
  auto& internlm = dynamic_cast<InternLM2Model&>(*model);
  EXPECT_EQ(internlm.output, nullptr);
  Array ids = testing::decoderTestTokens(80);
  Array h = (*internlm.model)(ids, nullptr);
  // Hidden states [1, 12, 64] times the transposed embedding [64, 80] give logits [1, 12, 80].
  Array expected = tensor::matmul(h, tensor::transpose(weights.at("model.tok_embeddings.weight"), {1, 0}));
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids, false), expected), 1e-4f);
  testing::expectIncrementalMatchesFull(*model, ids);
}

TEST(InternLM2, SanitizeForTiedAndUntiedHeads) {
  const std::vector<std::string> keys{"model.layers.0.attention.rope.inv_freq", "model.layers.0.attention.wo.weight",
                                      "model.norm.weight", "output.scales", "output.weight"};
  for (bool tied : {true, false}) {
    json config = internLM2TinyConfig();
    config["tie_word_embeddings"] = tied;
    InternLM2Model model(InternLM2Configuration::decode(config));
    // The rotary inv_freq entry goes in both cases. The output entries stay only for an untied
    // head, and appending them keeps the alphabetical order of the expected list.
    std::vector<std::string> expected{keys[1], keys[2]};
    if (!tied) expected.insert(expected.end(), {keys[3], keys[4]});
    EXPECT_EQ(testing::sanitizedNames(model, keys), expected) << "tied " << tied;
  }
}

// wqkv rows are grouped per key-value head: its query heads, then its key, then its value.
TEST(InternLM2, PackedProjectionIsGroupedPerKeyValueHead) {
  tensor::random::seed(5);
  auto config = InternLM2Configuration::decode(internLM2TinyConfig());
  Internlm2Attention attention(config);
  auto params = attention.parameters();
  // The draws are scaled to a spread of 0.3. Summed over 64 unit-normal inputs, a projected
  // feature then spreads by about 0.3 · 8 = 2.4 instead of 8, which keeps the attention scores
  // moderate.
  for (auto& [key, w] : params) w = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  attention.update(params);
  Array x = tensor::random::normal({1, 6, 64});

  // Rows as [kvHeads 2, slots 2 + 2, headDim 16, hidden 64].
  Array w = tensor::reshape(attention.wqkv->weight, {2, 4, 16, 64});
  // The bias is packed like the rows: 2 groups · 4 slots · 16 features = 128 values.
  Array bias = tensor::reshape(attention.wqkv->bias, {2, 4, 16});
  // Takes slots lo to hi of every group, flattens them in group order and applies them as an
  // ordinary projection, then splits heads and rotates. For the queries, slots 0 and 1 of group 0
  // become heads 0 and 1, and those of group 1 become heads 2 and 3. Reading the rows as all
  // queries, then all keys, then all values would give other numbers.
  auto project = [&](int64_t lo, int64_t hi, int64_t heads) {
    Array rows = tensor::reshape(tensor::slice(w, 1, lo, hi), {heads * 16, 64});
    Array b = tensor::reshape(tensor::slice(bias, 1, lo, hi), {heads * 16});
    // Weight rows are outputs, so they are transposed before the multiplication.
    Array y = tensor::add(tensor::matmul(x, tensor::transpose(rows, {1, 0})), b);
    Array split = tensor::transpose(tensor::reshape(y, {1, 6, heads, 16}), {0, 2, 1, 3});
    return tensor::fast::rope(split, 16, false, 10000.0f, 1.0f, 0);
  };
  Array q = project(0, 2, 4), k = project(2, 3, 2);
  // Slot 3 holds the values. They take the same steps as in project but without the rotation, so
  // they are worked out separately.
  Array vRows = tensor::reshape(tensor::slice(w, 1, 3, 4), {32, 64});
  Array v = tensor::add(tensor::matmul(x, tensor::transpose(vRows, {1, 0})), tensor::reshape(tensor::slice(bias, 1, 3, 4), {32}));
  v = tensor::transpose(tensor::reshape(v, {1, 6, 2, 16}), {0, 2, 1, 3});
  // The scale is one over the root of the head width: 1 / √16 = 0.25.
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, 0.25f, tensor::fast::AttentionMask::causal());
  Array expected = (*attention.wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {1, 6, 64}));
  EXPECT_LT(testing::maxAbsDiff(attention(x, tensor::fast::AttentionMask::causal(), nullptr), expected), 1e-3f);
}

TEST(InternLM2, DynamicBaseGrowsPastTheTrainedLength) {
  // 16 features per head, a trained length of 8, a base of 10000 and position scale 1.
  Internlm2DynamicNTKScalingRoPE rope(16, 8, false, 10000.0f, 1.0f);
  // At exactly the trained length the base has not grown yet.
  EXPECT_EQ(rope.base(8), 10000.0f);
  // 12 positions over 8 trained give a ratio of 1.5. Raised to 16 / 14 that is about 1.59, so the
  // base becomes roughly 15895.
  EXPECT_FLOAT_EQ(rope.base(12), 10000.0f * std::pow(12.0f / 8.0f, 16.0f / 14.0f));
  Internlm2DynamicNTKScalingRoPE linear(16, 8, false, 10000.0f, 0.5f);
  // With scale s the ratio becomes s · length / trained − (s − 1). For s = 0.5 this is 0.75 + 0.5
  // = 1.25, and the base is about 12905.
  EXPECT_FLOAT_EQ(linear.base(12), 10000.0f * std::pow(0.5f * 12.0f / 8.0f + 0.5f, 16.0f / 14.0f));
  // The "dynamic" factor grows the base as the published formula does; positions stay unscaled.
  json config{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 96}, {"num_attention_heads", 4},
              {"vocab_size", 40}, {"max_position_embeddings", 8}, {"rms_norm_eps", 1e-6}, {"rope_theta", 10000.0},
              {"rope_scaling", {{"type", "dynamic"}, {"factor", 2.0}}}};
  Internlm2Attention dynamic(InternLM2Configuration::decode(config));
  // A dynamic factor enters the base only. A linear factor of 2 would instead set the position
  // scale to 0.5.
  EXPECT_EQ(dynamic.rope->scale, 1.0f);
  // Factor 2 takes the scale's place in the ratio: 2 · 1.5 − 1 = 2, so the base is about 22082.
  EXPECT_FLOAT_EQ(dynamic.rope->base(12), 10000.0f * std::pow(2.0f * 12.0f / 8.0f - 1.0f, 16.0f / 14.0f));

  // One pass over 12 positions with a trained length of 8 uses the grown base.
  Array x = tensor::random::normal({1, 2, 12, 16});
  Array expected = tensor::fast::rope(x, 16, false, rope.base(12), 1.0f, 0);
  EXPECT_LT(testing::maxAbsDiff(rope(x, 0), expected), 1e-5f);

  // Per-row offsets: every row takes the base of the longest one.
  Array rows = tensor::random::normal({2, 2, 2, 16});
  // Two tokens at offsets 0 and 10 reach lengths 2 and 12. Row 0 alone would keep the base of
  // 10000, but the batch shares one base, that of length 12. The references below rotate each row
  // by itself with that base and its own offset.
  Array got = rope(rows, Array(std::vector<int32_t>{0, 10}, {2}));
  Array row0 = tensor::fast::rope(tensor::slice(rows, 0, 0, 1), 16, false, rope.base(12), 1.0f, 0);
  Array row1 = tensor::fast::rope(tensor::slice(rows, 0, 1, 2), 16, false, rope.base(12), 1.0f, 10);
  EXPECT_LT(testing::maxAbsDiff(got, tensor::concatenate({row0, row1}, 0)), 1e-5f);
}

// Every pass raises the base with its own length plus offset: while decoding stays within the
// trained length the logits equal those of a model whose trained length is never reached, and
// past it they part.
TEST(InternLM2, EveryPassRaisesTheBaseWithItsLength) {
  auto make = internLM2Maker(internLM2TinyConfig(8));
  testing::writeRandomCheckpoint(make, "internlm2-ntk.safetensors", 9);
  auto shortModel = testing::loadCheckpoint(make, "internlm2-ntk.safetensors");
  // Both models read the same file and differ only in trained length, so a gap between their
  // logits comes from the rotary base.
  auto longModel = testing::loadCheckpoint(internLM2Maker(internLM2TinyConfig(4096)), "internlm2-ntk.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // The comparison of positions 8 to 11 needs tokens past the trained length, so the test stops
  // here if there are too few.
  ASSERT_GT(ids.shape(1), 9);
  // The first pass covers five tokens and the rest are decoded one by one. The passes that end at
  // lengths 5 to 8 keep the base of 10000. The pass for the ninth token is the first to raise it,
  // with a ratio of 9 / 8.
  Array decoded = testing::incrementalLogits(*shortModel, ids, {5});
  Array reference = testing::fullLogits(*longModel, ids);
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(decoded, 1, 0, 8), tensor::slice(reference, 1, 0, 8)), 1e-4f);
  EXPECT_GT(testing::maxAbsDiff(tensor::slice(decoded, 1, 8, 12), tensor::slice(reference, 1, 8, 12)), 1e-3f);
  // A single pass over all positions takes the grown base from the start.
  EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*shortModel, ids), reference), 1e-3f);
}

/// A cache whose rows start at different positions.
class ShiftedRowsCache : public KVCacheSimple {
public:
  // One shift per batch row, to be filled in before the cache is used. The number of entries sets
  // the number of rows in the reported offset.
  std::vector<int32_t> shifts;
  // Adds each row's shift to the shared offset. With two cached positions and shifts {0, 10} it
  // reports {2, 12}.
  RoPEOffset ropeOffset() const override {
    std::vector<int32_t> rows;
    for (int32_t s : shifts) rows.push_back(int32_t(offset()) + s);
    return RoPEOffset::batch(Array(rows, {int64_t(rows.size())}));
  }
};

// Per-row offsets from a cache: every pass takes the base of its longest row.
TEST(InternLM2, BatchTakesTheBaseOfItsLongestRow) {
  Internlm2DynamicNTKScalingRoPE rope(16, 8, false, 10000.0f, 1.0f);
  auto cache = std::make_shared<ShiftedRowsCache>();
  cache->shifts = {0, 10};
  Array x = tensor::random::normal({2, 1, 2, 16});
  // Rotates the batch through the cache, then checks each row against a plain rotation with the
  // given base and the row's own start, cached plus its shift.
  auto expectRows = [&](const Array& in, int64_t cached, float base) {
    Array got = rope(in, cache.get());
    for (int64_t row = 0; row < 2; ++row) {
      Array expected = tensor::fast::rope(tensor::slice(in, 0, row, row + 1), 16, false, base, 1.0f,
                                          int(cached + cache->shifts[size_t(row)]));
      EXPECT_LT(testing::maxAbsDiff(tensor::slice(got, 0, row, row + 1), expected), 1e-5f) << "row " << row;
    }
  };
  // Nothing is cached yet, so row 1 starts at 10 and its two tokens reach length 12.
  expectRows(x, 0, rope.base(12));
  // Only the count matters here: storing two positions moves the offset to 2. The next single
  // token of row 1 then sits at position 12 and reaches length 13.
  cache->update(tensor::zeros({2, 1, 2, 16}), tensor::zeros({2, 1, 2, 16}));
  // The next pass reaches 13 positions in row 1.
  expectRows(tensor::slice(x, 2, 0, 1), 2, rope.base(13));
  // Without a cache the offset is 0 and the length 2, below the trained 8, so the base stays at
  // 10000.
  EXPECT_LT(testing::maxAbsDiff(rope(x, nullptr), tensor::fast::rope(x, 16, false, rope.base(2), 1.0f, 0)), 1e-5f);
}

TEST(InternLM2, ConfigurationDecoding) {
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8}, {"num_attention_heads", 4},
               {"rms_norm_eps", 1e-6}, {"vocab_size", 10}, {"max_position_embeddings", 32}};
  auto c = InternLM2Configuration::decode(minimal);
  // An absent num_key_value_heads falls back to the number of heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_TRUE(c.bias);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(InternLM2Configuration::decode(c.encode()).encode(), c.encode());
  // Plain multi-head attention: three slots per head.
  InternLM2Model plain(c);
  // With as many key-value heads as heads, a group holds one query, one key and one value: 4
  // groups · 3 slots · 16 features = 192 rows.
  EXPECT_EQ(plain.model->layers[0]->attention->wqkv->weight.shape(), (tensor::Shape{192, 64}));
  EXPECT_TRUE(plain.model->layers[0]->attention->wo->bias.valid());

  struct Scaling {
    json scaling;
    std::string error; // empty: decodes
    // The expected position scale: 1 / factor for linear and 1 for dynamic. Entries that expect an
    // error leave it at 0, and it is not compared.
    float scale;
  };
  // Both keys are required. A type that is not a string gets the same message as an unsupported
  // name, and a factor of the right type must still be above zero.
  for (const Scaling& s : std::vector<Scaling>{
           {{{"type", "dynamic"}, {"factor", 2.0}}, "", 1.0f},
           {{{"type", "linear"}, {"factor", 2.0}}, "", 0.5f},
           {{{"factor", 2.0}}, "rope_scaling must contain keys [\"factor\", \"type\"]", 0},
           {{{"type", "linear"}}, "rope_scaling must contain keys [\"factor\", \"type\"]", 0},
           {{{"type", "yarn"}, {"factor", 2.0}}, "rope_scaling 'type' currently only supports 'linear' or 'dynamic'", 0},
           {{{"type", 1}, {"factor", 2.0}}, "rope_scaling 'type' currently only supports 'linear' or 'dynamic'", 0},
           {{{"type", "linear"}, {"factor", "two"}}, "ropeScaling.factor must be a float", 0},
           {{{"type", "linear"}, {"factor", 0}}, "ropeScaling.factor must be a positive number", 0},
           {{{"type", "dynamic"}, {"factor", -1}}, "ropeScaling.factor must be a positive number", 0}}) {
    json j = minimal;
    j["rope_scaling"] = s.scaling;
    // Both outcomes check the error text. An entry that decodes must have an empty one, and an
    // entry that throws must match it exactly, so an unexpected success or failure is caught
    // either way.
    try {
      auto decoded = InternLM2Configuration::decode(j);
      EXPECT_EQ(s.error, "") << s.scaling.dump();
      EXPECT_EQ(decoded.ropeScale(), s.scale) << s.scaling.dump();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), "rope_scaling");
      EXPECT_EQ(e.description(), s.error) << s.scaling.dump();
    }
  }

  struct Bad {
    const char* key;
    json value;
    const char* named;
  };
  // Hidden size 8 over 4 heads leaves 2 features per head, where the base's exponent d / (d − 2)
  // would divide by zero. An intermediate size of 2^58 times 64 is 2^64 weights, more than a
  // 64-bit count can hold. A null trained length is refused like a zero one.
  for (const Bad& b : {Bad{"vocab_size", 0, "vocab_size"}, Bad{"num_hidden_layers", -2, "num_hidden_layers"},
                       Bad{"num_attention_heads", 0, "num_attention_heads"},
                       Bad{"num_key_value_heads", 0, "num_key_value_heads"},
                       Bad{"num_key_value_heads", 3, "num_key_value_heads"},
                       Bad{"max_position_embeddings", nullptr, "max_position_embeddings"},
                       Bad{"max_position_embeddings", 0, "max_position_embeddings"},
                       Bad{"hidden_size", 8, "hidden_size"},
                       Bad{"intermediate_size", int64_t(1) << 58, "intermediate_size"}}) {
    json j = minimal;
    j[b.key] = b.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { InternLM2Configuration::decode(j); }), b.named) << b.key;
  }
}

TEST(InternLM2, ShortCacheListIsRefused) {
  // The model is built straight from the maker, with no checkpoint, because the refusal concerns
  // the number of caches and not the weights.
  auto model = internLM2Maker(internLM2TinyConfig())();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
