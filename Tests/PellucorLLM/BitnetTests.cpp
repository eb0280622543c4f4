// The ternary layer and the BitNet decoder: the product kernel against a direct computation for
// a table of shapes on every instruction set the machine has, the published packing layout, the
// scale rules, and the decoder on a tiny random ternary checkpoint.
#include "DecoderTestSupport.h"
#include "PublishedReference.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Bitnet.h"
#include "Tensor/CpuFeatures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

std::vector<int8_t> randomTernary(int64_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(-1, 1);
  std::vector<int8_t> w(static_cast<size_t>(n));
  for (auto& v : w) v = int8_t(pick(rng));
  return w;
}

std::vector<float> randomFloats(int64_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& e : v) e = normal(rng);
  return v;
}

/// The instruction sets the kernel can run on this machine.
std::vector<tensor::Isa> availableIsas() {
  std::vector<tensor::Isa> isas{tensor::Isa::portable};
  if (tensor::cpuFeatures().avx2) isas.push_back(tensor::Isa::avx2);
  return isas;
}

struct BitnetIsaGuard {
  tensor::Isa saved = tensor::kernelIsa();
  ~BitnetIsaGuard() { tensor::setKernelIsa(tensor::cpuFeatures().avx512 ? tensor::Isa::avx512 : saved); }
};

TEST(BitLinear, KernelMatchesDirectProductOnEveryIsa) {
  BitnetIsaGuard guard;
  struct Shape { int64_t rows, in, out; };
  // Widths below, at and across the 8-column vector step, with tails.
  const std::vector<Shape> shapes{{1, 4, 4}, {3, 12, 8}, {2, 36, 20}, {5, 128, 16}, {1, 264, 12}, {7, 1028, 32}};
  std::mt19937 rng(7);
  for (const auto& s : shapes) {
    auto w = randomTernary(s.out * s.in, rng);
    auto x = randomFloats(s.rows * s.in, rng);
    std::vector<double> expected(size_t(s.rows * s.out), 0.0);
    for (int64_t b = 0; b < s.rows; ++b)
      for (int64_t o = 0; o < s.out; ++o)
        for (int64_t c = 0; c < s.in; ++c) expected[size_t(b * s.out + o)] += double(x[size_t(b * s.in + c)]) * w[size_t(o * s.in + c)];
    Array packed = bitlinear::pack(w, s.out, s.in);
    for (auto isa : availableIsas()) {
      tensor::setKernelIsa(isa);
      Array y = bitlinear::matmul(Array(x, {s.rows, s.in}), packed, Array(std::vector<float>{0.5f}, {1}), false, s.out);
      y.eval();
      ASSERT_EQ(y.shape(), (tensor::Shape{s.rows, s.out}));
      const float* got = y.data<float>();
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(got[i], 0.5 * expected[i], 1e-4 * (1 + std::abs(expected[i])))
            << tensor::isaName(isa) << " shape " << s.rows << "x" << s.in << "x" << s.out << " at " << i;
    }
  }
}

TEST(BitLinear, PublishedPackingLayout) {
  // Byte 0x86 at packed row 0, column 2 of a [4·2, 3] layer: +1 on row 0, 0 on row 2, −1 on
  // row 4, +1 on row 6 (quarters interleaved into bit pairs, code q meaning q − 1).
  std::vector<uint8_t> bytes(6, 0x55); // code 1 everywhere: weight 0
  bytes[2] = 0x86;
  Array packed(bytes, {2, 3}, tensor::uint8);
  auto w = bitlinear::unpack(packed);
  std::vector<int8_t> column;
  for (int64_t o = 0; o < 8; ++o) column.push_back(w[size_t(o * 3 + 2)]);
  EXPECT_EQ(column, (std::vector<int8_t>{1, 0, 0, 0, -1, 0, 1, 0}));
  EXPECT_EQ(std::count(w.begin(), w.end(), 0), 24 - 3);

  // A one-hot input at column 2 reads that column, times the scale.
  BitLinear layer(4, 8);
  layer.weight = Array(std::vector<uint8_t>{0x55, 0x55, 0x86, 0x55, 0x55, 0x55, 0x55, 0x55}, {2, 4}, tensor::uint8);
  layer.weightScale = Array(std::vector<float>{2.0f, 100.0f}, {2}); // only element 0 counts
  Array y = layer(Array(std::vector<float>{0, 0, 1, 0}, {1, 4}));
  EXPECT_EQ(bitlinear::unpack(layer.weight).size(), 32u);
  std::vector<float> expected{2, 0, 0, 0, -2, 0, 2, 0};
  y.eval();
  EXPECT_EQ(std::vector<float>(y.data<float>(), y.data<float>() + 8), expected);

  layer.invertWeightScales = true;
  Array half = layer(Array(std::vector<float>{0, 0, 1, 0}, {1, 4}));
  half.eval();
  EXPECT_FLOAT_EQ(half.data<float>()[0], 0.5f);

  // Packing round-trips and refuses non-ternary values or ragged shapes.
  std::mt19937 rng(3);
  auto random = randomTernary(12 * 5, rng);
  EXPECT_EQ(bitlinear::unpack(bitlinear::pack(random, 12, 5)), random);
  EXPECT_THROW(bitlinear::pack(std::vector<int8_t>(10, 2), 4, 1), std::invalid_argument);
  EXPECT_THROW(bitlinear::pack(std::vector<int8_t>(6, 0), 6, 1), std::invalid_argument);
}

TEST(BitLinear, ScaleTypeBiasShapesAndCodeThree) {
  BitLinear layer(4, 4, true);
  // Code 3 (bits 11) acts as +2; code 1 is zero.
  layer.weight = Array(std::vector<uint8_t>{0x57, 0x55, 0x55, 0x55}, {1, 4}, tensor::uint8);
  layer.bias = Array(std::vector<float>{1, 2, 3, 4}, {4});
  Array y = layer(Array(std::vector<float>{1.5f, 9, 9, 9, 0, 0, 0, 0}, {2, 1, 4}));
  EXPECT_EQ(y.shape(), (tensor::Shape{2, 1, 4}));
  y.eval();
  EXPECT_EQ(std::vector<float>(y.data<float>(), y.data<float>() + 8), (std::vector<float>{4, 2, 3, 4, 1, 2, 3, 4}));

  // The output takes the scale's element type, not the input's.
  layer.weightScale = tensor::asType(Array(std::vector<float>{1.0f}, {1}), tensor::bfloat16);
  layer.bias = Array();
  EXPECT_EQ(layer(Array(std::vector<float>{1, 0, 0, 0}, {1, 4})).dtype(), tensor::bfloat16);

  // Mismatched widths are refused instead of reading past the weights.
  EXPECT_THROW(layer(Array(std::vector<float>(8, 1.0f), {1, 8})), std::invalid_argument);
  EXPECT_THROW(layer(Array(std::vector<float>(4, 1.0f), {4})), std::invalid_argument);
  EXPECT_THROW(BitLinear(6, 4), std::invalid_argument);
}

json bitnetTinyConfig(bool tied) {
  return json{{"model_type", "bitnet"},  {"hidden_size", 64},       {"num_hidden_layers", 2},
              {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},    {"vocab_size", 80},         {"attention_bias", true},
              {"tie_word_embeddings", tied}};
}

/// A random ternary checkpoint (codes 0..2, per-tensor scales near 1) loaded through sanitize.
std::shared_ptr<LanguageModel> bitnetLoadedModel(const json& config, const std::string& file,
                                           tensor::Dtype scaleType = tensor::float32) {
  auto make = [config] { return std::make_shared<BitnetModel>(BitnetConfiguration::decode(config)); };
  auto weights = testing::writeRandomCheckpoint(make, file, 5);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(0, 2);
  for (auto& [key, w] : weights) {
    if (w.dtype() == tensor::uint8) {
      std::vector<uint8_t> bytes(size_t(w.size()));
      for (auto& b : bytes) b = uint8_t(code(rng) | code(rng) << 2 | code(rng) << 4 | code(rng) << 6);
      w = Array(bytes, w.shape(), tensor::uint8);
    } else if (key.find("weight_scale") != std::string::npos) {
      w = tensor::asType(Array(std::vector<float>{0.05f}, {1}), scaleType);
    }
  }
  weights["model.layers.1.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  weights["lm_head.weight"] = tensor::multiply(tensor::random::normal({80, 64}), Array(0.2f));
  tensor::saveSafetensors(testing::decoderScratch(file), weights);
  return testing::loadCheckpoint(make, file);
}

TEST(Bitnet, FullForwardEqualsChunkedPrefillAndDecode) {
  BitnetIsaGuard guard;
  for (bool tied : {true, false}) {
    auto model = bitnetLoadedModel(bitnetTinyConfig(tied), tied ? "tied.safetensors" : "untied.safetensors");
    EXPECT_EQ(static_cast<BitnetModel&>(*model).lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    Array full = testing::fullLogits(*model, ids);
    EXPECT_EQ(full.shape(), (tensor::Shape{1, 12, 80}));
    EXPECT_GT(tensor::max(tensor::abs(full)).item<float>(), 1e-3f);
    testing::expectIncrementalMatchesFull(*model, ids, 1e-3f);
    // The vector path gives the logits of the portable one.
    tensor::setKernelIsa(tensor::Isa::portable);
    EXPECT_LT(testing::maxAbsDiff(full, testing::fullLogits(*model, ids)), 1e-3f);
    tensor::setKernelIsa(tensor::cpuFeatures().avx2 ? tensor::Isa::avx2 : tensor::Isa::portable);
    // Published checkpoints store the scales in bfloat16: the projections then run in bfloat16
    // and the logits stay close to the float ones.
    auto half = bitnetLoadedModel(bitnetTinyConfig(tied), tied ? "tied-bf16.safetensors" : "untied-bf16.safetensors",
                            tensor::bfloat16);
    const float spread = tensor::max(tensor::abs(full)).item<float>();
    EXPECT_LT(testing::maxAbsDiff(full, testing::fullLogits(*half, ids)), 0.05f * spread);
  }
}

TEST(Bitnet, SanitizeAndConfiguration) {
  BitnetModel tied(BitnetConfiguration::decode(bitnetTinyConfig(true)));
  BitnetModel untied(BitnetConfiguration::decode(bitnetTinyConfig(false)));
  const std::vector<std::string> names{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                       "model.layers.0.self_attn.q_proj.weight_scale", "model.norm.weight"};
  EXPECT_EQ(testing::sanitizedNames(tied, names),
            (std::vector<std::string>{"model.layers.0.self_attn.q_proj.weight_scale", "model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(untied, names),
            (std::vector<std::string>{"lm_head.weight", "model.layers.0.self_attn.q_proj.weight_scale",
                                      "model.norm.weight"}));
  // Keys of the published layout.
  auto params = untied.parameters();
  for (const char* key : {"model.layers.0.self_attn.attn_sub_norm.weight", "model.layers.0.mlp.ffn_sub_norm.weight",
                          "model.layers.1.self_attn.o_proj.bias", "model.layers.1.mlp.down_proj.weight_scale"})
    EXPECT_TRUE(params.count(key)) << key;
  EXPECT_EQ(params.at("model.layers.0.mlp.gate_proj.weight").shape(), (tensor::Shape{24, 64}));
  EXPECT_EQ(params.at("model.layers.0.mlp.ffn_sub_norm.weight").shape(), (tensor::Shape{96}));
  // "mlp_bias" is read and written back, but the published MLP has no biases.
  json biased = bitnetTinyConfig(false);
  biased["mlp_bias"] = true;
  EXPECT_TRUE(BitnetConfiguration::decode(biased).encode()["mlp_bias"].get<bool>());
  for (const auto& [key, value] : BitnetModel(BitnetConfiguration::decode(biased)).parameters())
    EXPECT_FALSE(key.find(".mlp.") != std::string::npos && key.ends_with(".bias")) << key;

  // Defaults: untied head and a base of 500000 (as the published configuration), key-value heads
  // written null the query heads, head width hidden / heads.
  json minimal = bitnetTinyConfig(true);
  minimal.erase("tie_word_embeddings");
  minimal["num_key_value_heads"] = nullptr;
  minimal.erase("rope_theta");
  auto c = BitnetConfiguration::decode(minimal);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.ropeTheta, 500000.0f);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.headWidth(), 16);
  // A bare configuration: transformers' BitNetConfig defaults.
  const auto bare = BitnetConfiguration::decode(json::object());
  EXPECT_EQ(bare.modelType, "bitnet");
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 128256},
                                    {"hidden_size", double(bare.hiddenSize), 2560},
                                    {"intermediate_size", double(bare.intermediateSize), 6912},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 30},
                                    {"num_attention_heads", double(bare.attentionHeads), 20},
                                    {"num_key_value_heads", double(bare.kvHeads), 5},
                                    {"head_dim", double(bare.headWidth()), 128},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings.value_or(-1)), 2048},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"rope_theta", bare.ropeTheta, 500000}});

  // Refusals name the key.
  auto refusedAt = [](json config) {
    return testing::decodingErrorPath([&] { BitnetConfiguration::decode(config); });
  };
  json mistyped = bitnetTinyConfig(true);
  mistyped["hidden_size"] = "wide";
  EXPECT_EQ(refusedAt(mistyped), "hidden_size");
  json ragged = bitnetTinyConfig(true);
  ragged["intermediate_size"] = 94;
  EXPECT_EQ(refusedAt(ragged), "intermediate_size");
  json noVocabulary = bitnetTinyConfig(true);
  noVocabulary["vocab_size"] = 0;
  EXPECT_EQ(refusedAt(noVocabulary), "vocab_size");
  EXPECT_NE(dynamic_cast<BitnetModel*>(LLMTypeRegistry::shared().createModel(bitnetTinyConfig(true).dump(), "bitnet").get()),
            nullptr);
}


// transformers' logits for tiny checkpoints of both ternary layer classes, with and without
// attention biases (fixtures/make_bitnet_reference.py).
TEST(Bitnet, LogitsAreThePublishedModels) { testing::expectPublishedLogits("bitnet-reference.json"); }

TEST(Bitnet, ProjectionsFollowThePublishedTernaryLayers) {
  // The published layers quantize every projection input to 8 bits per token (absmax over the
  // last axis, rounded half to even, clamped to [-128, 127]); the "bitlinear" class (the default
  // of a "bitnet" quantization_config) divides by weight_scale, "autobitlinear" multiplies.
  struct Case {
    const char* name;
    json quantization; // null: no quantization_config
    bool divides;
  };
  const std::vector<Case> cases{
      {"no quantization_config", nullptr, false},
      {"default class", {{"quant_method", "bitnet"}}, true},
      {"bitlinear", {{"quant_method", "bitnet"}, {"linear_class", "bitlinear"}}, true},
      {"autobitlinear offline",
       {{"quant_method", "bitnet"}, {"linear_class", "autobitlinear"}, {"quantization_mode", "offline"}},
       false},
  };
  std::mt19937 rng(5);
  const int64_t in = 64, out = 64, rows = 3; // q_proj of the tiny configuration
  auto w = randomTernary(out * in, rng);
  auto x = randomFloats(rows * in, rng);
  for (const auto& c : cases) {
    json config = bitnetTinyConfig(true);
    if (!c.quantization.is_null()) config["quantization_config"] = c.quantization;
    auto decoded = BitnetConfiguration::decode(config);
    EXPECT_EQ(BitnetConfiguration::decode(decoded.encode()).encode(), decoded.encode()) << c.name;
    auto model = std::make_shared<BitnetModel>(decoded);
    BitLinear& q = *model->model->layers[0]->attention->qProj;
    int projections = 0;
    for (const auto& [path, module] : model->namedModules())
      if (auto* layer = dynamic_cast<BitLinear*>(module.get())) {
        ++projections;
        EXPECT_EQ(layer->invertWeightScales, c.divides) << c.name << " " << path;
        EXPECT_TRUE(layer->quantizeActivations) << c.name << " " << path;
      }
    EXPECT_EQ(projections, 2 * 7) << c.name;
    q.weight = bitlinear::pack(w, out, in);
    q.weightScale = Array(std::vector<float>{4.0f}, {1});
    q.bias = Array();
    Array y = q(Array(x, {rows, in}));
    y.eval();
    for (int64_t b = 0; b < rows; ++b) {
      double absmax = 1e-5;
      for (int64_t i = 0; i < in; ++i) absmax = std::max(absmax, double(std::abs(x[size_t(b * in + i)])));
      const float s = float(127.0 / absmax);
      for (int64_t o = 0; o < out; ++o) {
        double sum = 0;
        for (int64_t i = 0; i < in; ++i) {
          const float level = std::clamp(std::nearbyint(x[size_t(b * in + i)] * s), -128.0f, 127.0f);
          sum += double(level / s) * w[size_t(o * in + i)];
        }
        const double expected = c.divides ? sum / 4.0 : sum * 4.0;
        ASSERT_NEAR(y.data<float>()[b * out + o], expected, 1e-5 * (1 + std::abs(expected)))
            << c.name << " row " << b << " output " << o;
      }
    }
  }
}

} // namespace
} // namespace pellucor
