#include "RandomData.h"
#include "Tensor/Tensor.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

using namespace tensor;
using namespace tensor::nn;

namespace {

// A small decoder-shaped tree: embedding, a list of blocks with attention-like and MLP-like
// children (one optional bias), a norm, and an optional head.
class Block : public Module {
public:
  explicit Block(int64_t d) {
    proj = std::make_shared<Linear>(d, d, true);
    up = std::make_shared<Linear>(d, 2 * d, false);
    down = std::make_shared<Linear>(2 * d, d, false);
    norm = std::make_shared<RMSNorm>(d);
    registerModule("self_attn", proj);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
    registerModule("input_layernorm", norm);
    registerParameter("_cached", cached);
    cached = ones({3});
  }
  const char* kind() const override { return "Block"; }
  Array operator()(const Array& x) const {
    Array h = add(x, (*proj)((*norm)(x)));
    return add(h, (*down)(silu((*up)(h))));
  }
  std::shared_ptr<Linear> proj, up, down;
  std::shared_ptr<RMSNorm> norm;
  Array cached;
};

class TinyModel : public Module {
public:
  TinyModel(int64_t vocab, int64_t d, int layers, bool tied) {
    embed = std::make_shared<Embedding>(vocab, d);
    for (int i = 0; i < layers; ++i) blocks.push_back(std::make_shared<Block>(d));
    norm = std::make_shared<RMSNorm>(d);
    if (!tied) head = std::make_shared<Linear>(d, vocab, false);
    registerModule("embed_tokens", embed);
    registerModules("layers", blocks);
    registerModule("norm", norm);
    registerModule("lm_head", head);
  }
  const char* kind() const override { return "TinyModel"; }
  Array operator()(const Array& ids) const {
    Array h = (*embed)(ids);
    for (const auto& b : blocks) h = (*b)(h);
    h = (*norm)(h);
    return head ? (*head)(h) : embed->asLinear(h);
  }
  std::shared_ptr<Embedding> embed;
  std::vector<std::shared_ptr<Block>> blocks;
  std::shared_ptr<RMSNorm> norm;
  std::shared_ptr<Linear> head;
};

std::vector<std::string> keysOf(const ArrayMap& m) {
  std::vector<std::string> k;
  for (const auto& [path, a] : m) k.push_back(path);
  return k;
}

std::vector<std::string> pathsOf(const NamedModules& m) {
  std::vector<std::string> k;
  for (const auto& [path, mod] : m) k.push_back(path);
  return k;
}

double maxAbsDiff(const Array& a, const Array& b) {
  auto x = a.toVector<float>(), y = b.toVector<float>();
  EXPECT_EQ(x.size(), y.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) d = std::max(d, std::abs(double(x[i]) - double(y[i])));
  return d;
}

} // namespace

TEST(NnModule, ParametersAndModulesUseCheckpointPathsInFlattenedOrder) {
  auto m = std::make_shared<TinyModel>(11, 8, 2, /*tied*/ true);
  std::vector<std::string> expected = {
      "embed_tokens.weight",
      "layers.0.down_proj.weight", "layers.0.input_layernorm.weight",
      "layers.0.self_attn.bias", "layers.0.self_attn.weight", "layers.0.up_proj.weight",
      "layers.1.down_proj.weight", "layers.1.input_layernorm.weight",
      "layers.1.self_attn.bias", "layers.1.self_attn.weight", "layers.1.up_proj.weight",
      "norm.weight"};
  EXPECT_EQ(keysOf(m->parameters()), expected); // "_cached" and the absent head are not listed
  EXPECT_EQ(pathsOf(m->leafModules()),
            (std::vector<std::string>{"embed_tokens", "layers.0.down_proj", "layers.0.input_layernorm",
                                      "layers.0.self_attn", "layers.0.up_proj", "layers.1.down_proj",
                                      "layers.1.input_layernorm", "layers.1.self_attn",
                                      "layers.1.up_proj", "norm"}));
  auto named = pathsOf(m->namedModules());
  EXPECT_EQ(named.front(), "");
  EXPECT_EQ(named.size(), 1u + 1u + 2u * 5u + 1u);
  EXPECT_EQ(pathsOf(m->children()),
            (std::vector<std::string>{"embed_tokens", "layers.0", "layers.1", "norm"}));
  auto tree = m->parameterTree();
  EXPECT_EQ(keysOf([&] { auto f = flattened(tree); return ArrayMap(f.begin(), f.end()); }()), expected);
}

TEST(NnModule, UpdateVerifiesEverythingFirstAndNamesTheKey) {
  auto m = std::make_shared<TinyModel>(11, 8, 1, true);
  ArrayMap good = m->parameters();
  for (auto& [k, v] : good) v = onesLike(v);

  struct Case {
    const char* name;
    std::function<void(ArrayMap&)> change;
    Verify verify;
    const char* message; // empty: succeeds
  };
  std::vector<Case> cases = {
      {"missing", [](ArrayMap& p) { p.erase("norm.weight"); }, Verify::all, "Missing parameter 'norm.weight'"},
      {"unused", [](ArrayMap& p) { p["lm_head.weight"] = zeros({11, 8}); }, Verify::all,
       "Unused parameter 'lm_head.weight'"},
      {"shape", [](ArrayMap& p) { p["layers.0.up_proj.weight"] = zeros({8, 8}); }, Verify::all,
       "Parameter 'layers.0.up_proj.weight' has shape (16,8) but was given (8,8)"},
      {"private key is not a parameter", [](ArrayMap& p) { p["layers.0._cached"] = zeros({3}); },
       Verify::all, "Unused parameter 'layers.0._cached'"},
      {"unused allowed", [](ArrayMap& p) { p["extra"] = zeros({1}); },
       Verify::allModelKeysSet | Verify::shapeMismatch, ""},
      {"missing allowed", [](ArrayMap& p) { p.erase("norm.weight"); }, Verify::noUnusedKeys, ""},
      {"none", [](ArrayMap& p) { p.erase("norm.weight"); p["x.y"] = zeros({1}); }, Verify::none, ""},
  };
  for (const Case& c : cases) {
    auto fresh = std::make_shared<TinyModel>(11, 8, 1, true);
    Array before = fresh->norm->weight;
    ArrayMap p = good;
    c.change(p);
    if (*c.message) {
      try {
        fresh->update(p, c.verify);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const ModuleError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      }
      // Nothing changed.
      EXPECT_EQ(fresh->norm->weight.id(), before.id()) << c.name;
    } else {
      EXPECT_NO_THROW(fresh->update(p, c.verify)) << c.name;
    }
  }
}

TEST(NnModule, UpdateHookAcceptsAMissingParameter) {
  class Lenient : public Linear {
  public:
    Lenient() : Linear(4, 4, true) {}
    bool acceptsMissingParameter(const std::string& key) const override { return key == "bias"; }
  };
  auto m = std::make_shared<Lenient>();
  Array oldBias = m->bias;
  m->update(ArrayMap{{"weight", zeros({4, 4})}});
  EXPECT_EQ(m->bias.id(), oldBias.id());
  EXPECT_EQ(m->weight.toVector<float>(), std::vector<float>(16, 0.0f));
}

TEST(NnModule, UpdateModulesReplacesByPathAndChecksTheSlot) {
  auto m = std::make_shared<TinyModel>(11, 8, 2, true);
  auto replacement = std::make_shared<Linear>(8, 8, false);
  m->updateModules({{"layers.1.self_attn", replacement}});
  EXPECT_EQ(m->blocks[1]->proj.get(), replacement.get());

  auto block = std::make_shared<Block>(8);
  m->updateModules({{"layers.0", block}});
  EXPECT_EQ(m->blocks[0].get(), block.get());

  // A module of the wrong class, a path into nothing, a position past the list, a parameter.
  EXPECT_THROW(m->updateModules({{"layers.0.self_attn", std::make_shared<RMSNorm>(8)}}), ModuleError);
  EXPECT_THROW(m->updateModules({{"layers.5", block}}), ModuleError);
  EXPECT_THROW(m->updateModules({{"layers.0.nothing", replacement}}), ModuleError);
  EXPECT_THROW(m->updateModules({{"norm.weight", replacement}}), ModuleError);
  EXPECT_NO_THROW(m->updateModules({{"layers.9", block}}, Verify::none));
  // An optional child can be set and removed.
  auto head = std::make_shared<Linear>(8, 11, false);
  m->updateModules({{"lm_head", head}});
  EXPECT_EQ(m->head.get(), head.get());
  m->updateModules({{"lm_head", nullptr}});
  EXPECT_EQ(m->head, nullptr);
}

TEST(NnModule, FreezeTrainAndExactKinds) {
  auto m = std::make_shared<TinyModel>(11, 8, 1, true);
  EXPECT_TRUE(m->hasTrainableParameters());
  m->freeze();
  EXPECT_TRUE(m->trainableParameters().empty());
  EXPECT_FALSE(m->hasTrainableParameters());
  m->unfreeze(true, std::vector<std::string>{"bias"});
  EXPECT_EQ(keysOf(m->trainableParameters()), std::vector<std::string>{"layers.0.self_attn.bias"});
  // Found in a child of a list, several levels down.
  EXPECT_TRUE(m->hasTrainableParameters());
  EXPECT_FALSE(m->blocks[0]->up->hasTrainableParameters());
  EXPECT_THROW(m->blocks[0]->proj->freeze(false, std::vector<std::string>{"nope"}, true), ModuleError);
  m->train(true);
  EXPECT_TRUE(m->blocks[0]->up->training());
  m->train(false);
  EXPECT_FALSE(m->blocks[0]->up->training());
  EXPECT_STREQ(m->blocks[0]->proj->kind(), "Linear");
}

TEST(NnModule, CheckpointRoundTripThroughSafetensors) {
  auto a = std::make_shared<TinyModel>(13, 16, 2, false);
  auto b = std::make_shared<TinyModel>(13, 16, 2, false);
  std::string path = std::string(BRINDLE_BINARY_DIR) + "/nn-roundtrip.safetensors";
  saveSafetensors(path, a->parameters(), {});
  b->update(loadArrays(path), Verify::all);
  Array ids(std::vector<int32_t>{1, 5, 12, 0}, {2, 2});
  EXPECT_EQ(maxAbsDiff((*a)(ids), (*b)(ids)), 0.0);
  std::filesystem::remove(path);
}

TEST(NnQuantize, QuantizedModelMatchesItsDequantizedWeights) {
  random::seed(7); // fixed weights: the whole-model bound below is a property of these weights
  for (auto [bits, mode] : {std::pair{4, QuantizationMode::affine}, std::pair{8, QuantizationMode::affine},
                            std::pair{4, QuantizationMode::mxfp4}}) {
    int group = mode == QuantizationMode::affine ? 64 : 32;
    auto m = std::make_shared<TinyModel>(20, 64, 1, true);
    Array ids(std::vector<int32_t>{3, 7, 19}, {1, 3});
    Array before = (*m)(ids);
    quantize(*m, group, bits, mode);
    auto* q = dynamic_cast<QuantizedLinear*>(m->blocks[0]->up.get());
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->kind(), "QuantizedLinear");
    EXPECT_STREQ(m->embed->kind(), "QuantizedEmbedding");
    EXPECT_EQ(q->inputDims(), 64);
    // The quantized layer computes exactly what a float layer with its dequantized weight does.
    Array x = random::normal({2, 64});
    Linear reference(q->dequantizedWeight().asType(float32));
    EXPECT_LT(maxAbsDiff((*q)(x), reference(x)), 1e-3) << bits;
    // And the whole model stays near the float model (relative to the logits' scale; a broken
    // swap would be off by about 100%).
    double scale = 0;
    for (float v : before.toVector<float>()) scale = std::max(scale, double(std::abs(v)));
    double tol = bits == 8 ? 0.03 : 0.25;
    EXPECT_LT(maxAbsDiff((*m)(ids), before) / scale, tol) << bits;
  }
}

// Layers reading one input give what each gives alone, whether their products are shared
// (quantized layers of one format, with or without a bias) or not (a float layer among them, or
// formats that differ).
TEST(NnQuantize, LayersOnOneInputGiveWhatEachGivesAlone) {
  random::seed(11);
  auto q4 = [](int64_t out, bool bias) { return QuantizedLinear(64, out, bias, 64, 4); };
  QuantizedLinear a = q4(48, false), b = q4(16, true), c = q4(32, false), eight(64, 24, false, 64, 8);
  Linear plain(64, 8, true);
  const std::vector<std::vector<const Linear*>> groups{{&a, &b, &c}, {&a, &b}, {&a, &plain, &c}, {&a, &eight}, {&b}};
  for (const Shape& xs : {Shape{1, 1, 64}, Shape{3, 64}, Shape{64}}) {
    Array x = random::normal(xs);
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<Array> got = applySharedInput(x, groups[g]);
      ASSERT_EQ(got.size(), groups[g].size());
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(maxAbsDiff(got[i], (*groups[g][i])(x)), 0.0) << "group " << g << " layer " << i << " x " << shapeToString(xs);
    }
    // The gated activation of two layers: fused for plain quantized layers of one format and
    // shape, the layers and siluMultiply otherwise (a bias, a float layer, another width).
    QuantizedLinear gate = q4(48, false);
    const std::vector<std::pair<const Linear*, const Linear*>> pairs{{&gate, &a}, {&a, &b}, {&plain, &plain}, {&a, &c}};
    for (size_t p = 0; p < pairs.size(); ++p) {
      const Linear &g = *pairs[p].first, &u = *pairs[p].second;
      if (g(x).shape() != u(x).shape()) {
        EXPECT_THROW(applyGatedSilu(x, g, u).eval(), Error) << "pair " << p;
        continue;
      }
      EXPECT_EQ(maxAbsDiff(applyGatedSilu(x, g, u), siluMultiply(g(x), u(x))), 0.0) << "pair " << p << " x " << shapeToString(xs);
    }
  }
}

// A gated MLP's down projection (applyDown), and a layer that applySharedInput is asked to give two
// bytes (shared with another or alone), take a prompt's 16-bit input to two bytes an element where
// a layer of its own rounds it to one: within the kept layers' bound of the float product on every
// kernel path, where one large element a row would widen a byte step tenfold; at a decode step,
// and for a float layer, it gives what the layer gives, and the other layers of a shared product
// give what each gives alone.
TEST(NnQuantize, DownLayersTakeAPromptsInputOnTwoBytes) {
  tensortest::BestPathAtExit restore;
  random::seed(17);
  QuantizedLinear four(64, 48, false, 64, 4), eight(64, 24, true, 64, 8);
  Linear plain(64, 8, true);
  for (int64_t rows : {int64_t(1), int64_t(40)}) {
    std::vector<float> xv = random::normal({rows, 64}).toVector<float>();
    for (int64_t j = 0; j < rows; ++j) xv[size_t(j * 64 + j % 64)] = 100.f;
    const Array x = asType(Array(xv, {rows, 64}), bfloat16), xf = asType(x, float32);
    for (const tensortest::KernelPath& path : tensortest::kernelPaths()) {
      path.use();
      const std::string what = path.name() + " rows " + std::to_string(rows);
      EXPECT_EQ(maxAbsDiff(applyDown(x, plain), plain(x)), 0.0) << "float layer, " << what;
      EXPECT_EQ(maxAbsDiff(applySharedInput(x, {&plain}, {}, {}, {true})[0], plain(x)), 0.0) << "float layer, " << what;
      const std::vector<std::pair<const QuantizedLinear*, int>> forms{{&four, 0}, {&eight, 0}, {&four, 1}, {&eight, 2}};
      for (const auto& [q, form] : forms) {
        // 0: applyDown; 1: the first of two layers of one product; 2: a layer alone.
        const Array got = form == 0   ? applyDown(x, *q)
                          : form == 1 ? applySharedInput(x, {q, &four}, {}, {}, {true, false})[0]
                                      : applySharedInput(x, {q, &plain}, {}, {}, {true, false})[0];
        if (form == 1)
          EXPECT_EQ(maxAbsDiff(applySharedInput(x, {q, &four}, {}, {}, {true, false})[1], four(x)), 0.0) << what;
        if (rows == 1) {
          EXPECT_EQ(maxAbsDiff(got, (*q)(x)), 0.0) << what << " form " << form;
          continue;
        }
        const Array w = q->dequantizedWeight().asType(float32);
        Array ref = matmul(xf, transpose(w));
        if (q->bias.valid()) ref = add(ref, asType(q->bias, float32));
        const std::vector<float> want = ref.toVector<float>(), y = asType(got, float32).toVector<float>();
        const std::vector<float> mag = matmul(abs(xf), transpose(abs(w))).toVector<float>();
        for (size_t e = 0; e < y.size(); ++e)
          ASSERT_NEAR(y[e], want[e], mag[e] / 256 + std::fabs(want[e]) / 256 + 1e-3)
              << what << " bits " << q->bits() << " form " << form << " at " << e;
      }
    }
  }
}

// The layers whose outputs a cache keeps (keys and values) take a prompt's 16-bit input as it is,
// shared with others or alone (another format, or applyKept): within bfloat16's rounding of weight and output
// of the float product, on every kernel path, where one large element a row would widen a byte
// step tenfold; the other layers, and every layer at a decode step, give what each gives alone.
TEST(NnQuantize, KeptLayersTakeAPromptsInputUnrounded) {
  tensortest::BestPathAtExit restore;
  random::seed(13);
  QuantizedLinear a(64, 48, false, 64, 4), b(64, 16, true, 64, 4), c(64, 32, false, 64, 4), eight(64, 24, false, 64, 8);
  const std::vector<std::pair<std::vector<const Linear*>, std::vector<bool>>> groups{
      {{&a, &b, &c}, {false, true, true}}, {{&a, &eight}, {false, true}}};
  for (int64_t rows : {int64_t(1), int64_t(40)}) {
    std::vector<float> xv = random::normal({rows, 64}).toVector<float>();
    for (int64_t j = 0; j < rows; ++j) xv[size_t(j * 64 + j % 64)] = 100.f;
    const Array x = asType(Array(xv, {rows, 64}), bfloat16), xf = asType(x, float32);
    for (const tensortest::KernelPath& path : tensortest::kernelPaths()) {
      path.use();
      for (size_t g = 0; g < groups.size(); ++g) {
        const auto& [layers, kept] = groups[g];
        const std::vector<Array> got = applySharedInput(x, layers, kept);
        for (size_t i = 0; i < layers.size(); ++i) {
          const std::string what = path.name() + " rows " + std::to_string(rows) + " group " + std::to_string(g) +
                                   " layer " + std::to_string(i);
          const Array alone = (*layers[i])(x);
          if (kept[i]) EXPECT_EQ(maxAbsDiff(applyKept(x, *layers[i]), got[i]), 0.0) << "applyKept, " << what;
          if (!kept[i] || rows == 1) {
            EXPECT_EQ(maxAbsDiff(got[i], alone), 0.0) << what;
            continue;
          }
          const auto* q = static_cast<const QuantizedLinear*>(layers[i]);
          const Array w = q->dequantizedWeight().asType(float32);
          Array ref = matmul(xf, transpose(w));
          if (q->bias.valid()) ref = add(ref, asType(q->bias, float32));
          const std::vector<float> want = ref.toVector<float>(), y = asType(got[i], float32).toVector<float>();
          const std::vector<float> mag = matmul(abs(xf), transpose(abs(w))).toVector<float>();
          for (size_t e = 0; e < y.size(); ++e)
            ASSERT_NEAR(y[e], want[e], mag[e] / 256 + std::fabs(want[e]) / 256 + 1e-3) << what << " at " << e;
        }
      }
    }
  }
}

// A model's logits from a packed head (a quantized layer, or the tied embedding table) over
// bfloat16 hidden states, for a decode step and a prompt's rows: float32, the product's own sums,
// which the layer's bfloat16 result is the rounding of. (Rounded, logits above 32 lie a quarter
// apart, so a reply's top two tie where they differ by less.)
// Keys and values a cache keeps for a 16-bit model's float32 activations: float16, to nearest
// (ties to even), and an element beyond its range saturated, never infinite.
TEST(NnLayers, SixteenBitCacheRowsRoundToFloat16AndStayFinite) {
  const std::vector<std::pair<float, float>> cases = {
      {1.f + 1.f / 1024, 1.f + 1.f / 1024}, // float16's step at 1, which bfloat16 drops
      {1.f + 1.f / 2048, 1.f},              // a tie, to even
      {-3.f - 1.f / 1024, -3.f},            // a tie, to even
      {-3.f - 3.f / 2048, -3.f - 1.f / 512}, // to nearest
      {65504.f, 65504.f},
      {65520.f, 65504.f}, // would round to infinity
      {-1e30f, -65504.f},
      {1e-3f, 0.0010004043579101562f},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.first);
  const Array out = sixteenBitCacheRows(Array(in, {1, 1, int64_t(in.size()), 1}, float32));
  EXPECT_EQ(out.dtype(), float16);
  EXPECT_EQ(out.shape(), (Shape{1, 1, int64_t(in.size()), 1}));
  const std::vector<float> got = asType(out, float32).toVector<float>();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

TEST(NnQuantize, OutputScoresOfPackedHeadsAreTheProductsUnroundedSums) {
  random::seed(12);
  const QuantizedLinear head(64, 96, false, 64, 8);
  const QuantizedEmbedding table(random::normal({96, 64}), 64, 4);
  for (const Shape& xs : {Shape{1, 1, 64}, Shape{40, 64}}) {
    const Array x = random::normal(xs, bfloat16, 0.0f, 6.0f);
    const std::pair<Array, Array> heads[] = {{head.scores(x), head(x)}, {table.scores(x), table.asLinear(x)}};
    for (const auto& [scores, rounded] : heads) {
      ASSERT_EQ(scores.dtype(), float32) << shapeToString(xs);
      EXPECT_EQ(maxAbsDiff(asType(scores, bfloat16), rounded), 0.0) << shapeToString(xs);
      EXPECT_GT(maxAbsDiff(asType(rounded, float32), scores), 0.0) << shapeToString(xs);
    }
  }
}

// Float layers with 16-bit weights reading one input of a few rows share one pass over the pool;
// each output must still be bit for bit the layer alone on every kernel path: inner widths with
// and without a tail, a one-row weight, a weight tall enough to be split into several bands next
// to short ones, biases, weights read in place from a wider matrix, and groups that do not share
// (a transposed weight, weights of another type, too many rows, a one-dimensional input).
TEST(NnLinear, SixteenBitLayersOnOneInputGiveWhatEachGivesAlone) {
  tensortest::BestPathAtExit restore;
  for (Dtype t : {bfloat16, float16})
    for (int64_t K : {int64_t(64), int64_t(200)}) {
      auto layer = [&](int64_t out, uint32_t seed, bool bias) {
        return Linear(tensortest::randArray({out, K}, seed, t, 0.2f),
                      bias ? tensortest::randArray({out}, seed + 100, t) : Array());
      };
      Linear tall = layer(1100, 1, false), small = layer(40, 2, true), one = layer(1, 3, false), mid = layer(96, 4, false);
      Linear inPlace(slice(tensortest::randArray({24, K + 40}, 5, t, 0.2f), {0, 8}, {24, K + 8}));
      Linear transposed(transpose(tensortest::randArray({K, 16}, 6, t, 0.2f)));
      Linear other(tensortest::randArray({16, K}, 7, t == bfloat16 ? float16 : bfloat16, 0.2f));
      const std::vector<std::vector<const Linear*>> groups{
          {&small, &one, &tall}, {&tall, &mid}, {&mid, &inPlace, &small}, {&mid, &transposed}, {&mid, &other}};
      for (const Shape& xs : {Shape{1, 1, K}, Shape{3, K}, Shape{5, K}, Shape{3, 5, K}, Shape{16, K}, Shape{K}}) {
        Array x = tensortest::randArray(xs, 8, t);
        for (const tensortest::KernelPath& path : tensortest::kernelPaths()) {
          path.use();
          for (size_t g = 0; g < groups.size(); ++g) {
            std::vector<Array> got = applySharedInput(x, groups[g]);
            ASSERT_EQ(got.size(), groups[g].size());
            for (size_t i = 0; i < got.size(); ++i) {
              Array want = (*groups[g][i])(x);
              const std::string what = std::string(dtypeName(t)) + " K " + std::to_string(K) + " x " + shapeToString(xs) +
                                       " " + path.name() + " group " + std::to_string(g) + " layer " + std::to_string(i);
              ASSERT_EQ(got[i].shape(), want.shape()) << what;
              ASSERT_EQ(got[i].dtype(), want.dtype()) << what;
              EXPECT_EQ(asType(got[i], float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
            }
          }
        }
      }
    }
}

TEST(NnQuantize, PerLayerOverridesAndSkips) {
  auto m = std::make_shared<TinyModel>(20, 64, 1, true);
  quantize(*m, QuantizationSpec{64, 4},
           {{"layers.0.down_proj", QuantizationSpec{32, 8}}, {"embed_tokens", std::nullopt}});
  EXPECT_STREQ(m->embed->kind(), "Embedding");
  auto* down = dynamic_cast<Quantized*>(m->blocks[0]->down.get());
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->bits(), 8);
  EXPECT_EQ(down->groupSize(), 32);
  EXPECT_EQ(dynamic_cast<Quantized*>(m->blocks[0]->up.get())->bits(), 4);
  // Widths the group does not divide are left alone by the default filter.
  auto holder = std::make_shared<Block>(48);
  quantize(*holder, 64, 4);
  EXPECT_STREQ(holder->proj->kind(), "Linear");
}

TEST(NnLayers, LayersMatchNaiveReferences) {
  // Linear with bias against float64 loops.
  Linear lin(3, 2, true);
  Array x(std::vector<float>{1, -2, 0.5f, 3, 0, -1}, {2, 3});
  auto w = lin.weight.toVector<float>(), b = lin.bias.toVector<float>(), y = lin(x).toVector<float>();
  auto xv = x.toVector<float>();
  for (int r = 0; r < 2; ++r)
    for (int o = 0; o < 2; ++o) {
      double acc = b[o];
      for (int i = 0; i < 3; ++i) acc += double(xv[r * 3 + i]) * w[o * 3 + i];
      EXPECT_NEAR(y[r * 2 + o], acc, 1e-5);
    }
  // RMSNorm and LayerNorm.
  RMSNorm rms(3, 1e-6f);
  LayerNorm ln(3, 1e-6f);
  auto r = rms(x).toVector<float>(), l = ln(x).toVector<float>();
  for (int row = 0; row < 2; ++row) {
    double ss = 0, mu = 0, var = 0;
    for (int i = 0; i < 3; ++i) { ss += xv[row * 3 + i] * xv[row * 3 + i]; mu += xv[row * 3 + i]; }
    mu /= 3;
    for (int i = 0; i < 3; ++i) var += (xv[row * 3 + i] - mu) * (xv[row * 3 + i] - mu);
    var /= 3;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(r[row * 3 + i], xv[row * 3 + i] / std::sqrt(ss / 3 + 1e-6), 1e-4);
      EXPECT_NEAR(l[row * 3 + i], (xv[row * 3 + i] - mu) / std::sqrt(var + 1e-6), 1e-4);
    }
  }
  // Embedding rows and tied head.
  Embedding emb(Array(std::vector<float>{0, 1, 2, 3, 4, 5}, {3, 2}));
  EXPECT_EQ(emb(Array(std::vector<int32_t>{2, 0}, {2})).toVector<float>(), (std::vector<float>{4, 5, 0, 1}));
  EXPECT_EQ(emb.asLinear(Array(std::vector<float>{1, 1}, {1, 2})).toVector<float>(),
            (std::vector<float>{1, 5, 9}));
  EXPECT_THROW(emb(Array(std::vector<float>{1.0f}, {1})), Error);
  // Conv1d adds its bias per output channel.
  Conv1d conv(2, 3, 1, 1, 0, 1, 1, true);
  conv.weight = zeros({3, 1, 2});
  conv.bias = Array(std::vector<float>{1, 2, 3}, {3});
  EXPECT_EQ(conv(ones({1, 2, 2})).toVector<float>(), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  EXPECT_THROW(Conv2d(3, 4, 3, 1, 0, 1, 2), Error);
  // RoPE at position 0 is the identity; a later position rotates.
  RoPE rope(4);
  Array q = random::normal({1, 1, 1, 4});
  EXPECT_LT(maxAbsDiff(rope(q, 0), q), 1e-6);
  EXPECT_GT(maxAbsDiff(rope(q, 3), q), 1e-3);
}

TEST(NnLayers, DropoutOnlyWhileTraining) {
  Dropout d(0.25f);
  Array x = ones({100000});
  EXPECT_EQ(d(x).id(), x.id());
  d.train(true);
  auto y = d(x).toVector<float>();
  size_t zeros = 0;
  for (float v : y) {
    if (v == 0) ++zeros;
    else EXPECT_FLOAT_EQ(v, 1.0f / 0.75f);
  }
  EXPECT_NEAR(double(zeros) / y.size(), 0.25, 0.01);
  EXPECT_THROW(Dropout(1.0f), Error);
}

TEST(NnLayers, NormsRefuseAnEpsilonThatIsNotAFiniteNonNegativeNumber) {
  for (float eps : {std::nanf(""), INFINITY, -INFINITY, -1e-5f}) {
    EXPECT_THROW(RMSNorm(8, eps), Error) << eps;
    EXPECT_THROW(LayerNorm(8, eps), Error) << eps;
  }
  EXPECT_NO_THROW(RMSNorm(8, 0.0f));
  EXPECT_NO_THROW(LayerNorm(8, 1e-6f));
}

TEST(NnActivations, TableAgainstScalarFormulas) {
  std::vector<float> xs = {-4.0f, -1.0f, -0.1f, 0.0f, 0.3f, 1.0f, 5.0f};
  Array x(xs, {int64_t(xs.size())});
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  struct Row {
    const char* name;
    Array out;
    std::function<double(double)> ref;
  } rows[] = {
      {"silu", silu(x), [&](double v) { return v * sig(v); }},
      {"gelu", gelu(x), [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {"geluApprox", geluApprox(x),
       [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
      {"relu", relu(x), [](double v) { return v > 0 ? v : 0; }},
      {"reluSquared", reluSquared(x), [](double v) { return v > 0 ? v * v : 0; }},
      {"sigmoid", nn::sigmoid(x), sig},
      {"softplus", softplus(x), [](double v) { return std::log1p(std::exp(v)); }},
  };
  for (auto& row : rows) {
    auto out = row.out.toVector<float>();
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(out[i], row.ref(xs[i]), 1e-4) << row.name << " " << xs[i];
  }
  auto g = glu(Array(std::vector<float>{2, 4, 0, 1}, {1, 4})).toVector<float>();
  EXPECT_NEAR(g[0], 2 * sig(0), 1e-6);
  EXPECT_NEAR(g[1], 4 * sig(1), 1e-6);
}

// The fused gated activation must give the bits of sigmoid, multiply, multiply on every kernel
// path, for each float type, a short tail, and a length split over the pool; inputs still in use
// keep their values; operands it cannot fuse (broadcasting, mixed types) go the separate way.
TEST(NnActivations, SiluMultiplyIsTheSeparateOperationsBitForBit) {
  tensortest::BestPathAtExit restore;
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (Dtype t : {float32, bfloat16, float16})
      for (int64_t n : {int64_t(7), int64_t(259), int64_t(3072), int64_t(70001)}) {
        Array g = tensortest::randArray({n}, 31, t, 3.f), u = tensortest::randArray({n}, 32, t);
        Array want = multiply(silu(g), u);
        Array fused = siluMultiply(g, u);
        EXPECT_EQ(asType(fused, float32).toVector<float>(), asType(want, float32).toVector<float>())
            << isaName(isa) << " " << dtypeName(t) << " " << n;
        // Operands only the fused operation reads may lend it a buffer.
        Array donated = siluMultiply(add(g, 0.0f), multiply(u, 1.0f));
        EXPECT_EQ(asType(donated, float32).toVector<float>(), asType(want, float32).toVector<float>());
        EXPECT_EQ(asType(g, float32).toVector<float>(), tensortest::randArray({n}, 31, t, 3.f).toVector<float>());
      }
  }
  // Saturation, infinities, NaN, signed zero and subnormals: the same bits as well.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> gs = {0.f, -0.f, 1e-40f, 88.f, -88.f, 90.f, -90.f, 200.f, -200.f, inf, -inf, nan, 3.f},
                           us = {1.f, -2.f, 0.5f, inf, -1.f, 0.f, nan, 1e30f, -3.f, 2.f, 1.f, 1.f, -0.f};
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (Dtype t : {bfloat16, float16}) {
      Array g = asType(Array(gs, {int64_t(gs.size())}), t), u = asType(Array(us, {int64_t(us.size())}), t);
      auto fused = asType(siluMultiply(g, u), float32).toVector<float>();
      auto want = asType(multiply(silu(g), u), float32).toVector<float>();
      ASSERT_EQ(fused.size(), want.size());
      EXPECT_EQ(0, std::memcmp(fused.data(), want.data(), fused.size() * sizeof(float))) << isaName(isa) << " " << dtypeName(t);
    }
  }
  Array g = tensortest::randArray({2, 3}, 33), row = tensortest::randArray({3}, 34);
  EXPECT_EQ(siluMultiply(g, row).toVector<float>(), multiply(silu(g), row).toVector<float>());
  Array h = tensortest::randArray({2, 3}, 35, bfloat16);
  EXPECT_EQ(siluMultiply(g, h).toVector<float>(), multiply(silu(g), h).toVector<float>());
}

TEST(NnLosses, CrossEntropyMatchesLogSoftmax) {
  Array logits(std::vector<float>{1, 2, 3, 0, 0, 10}, {2, 3});
  Array targets(std::vector<int32_t>{2, 0}, {2});
  auto l = crossEntropy(logits, targets).toVector<float>();
  double r0 = std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)) - 3.0;
  double r1 = std::log(2.0 + std::exp(10.0)) - 0.0;
  EXPECT_NEAR(l[0], r0, 1e-5);
  EXPECT_NEAR(l[1], r1, 1e-4);
  EXPECT_NEAR(crossEntropy(logits, targets, -1, LossReduction::mean).item<float>(), (r0 + r1) / 2, 1e-4);
  EXPECT_THROW(crossEntropy(logits, logits), Error);
}

TEST(NnLayers, MultiLinearAppliesOneMapPerHead) {
  random::seed(11);
  MultiLinear ml(64, 3, 2);
  Array x = random::normal({1, 2, 5, 64});
  Array y = ml(x);
  ASSERT_EQ(y.shape(), (Shape{1, 2, 5, 3}));
  for (int h = 0; h < 2; ++h) {
    Array xh = slice(x, 1, h, h + 1), wh = squeeze(slice(ml.weight, 0, h, h + 1), 0);
    EXPECT_LT(maxAbsDiff(slice(y, 1, h, h + 1), matmul(xh, transpose(wh))), 1e-5);
  }
  // Untransposed: [.., heads, L, out] back to [.., in].
  EXPECT_EQ(ml(y, false).shape(), (Shape{1, 2, 5, 64}));
  auto q = std::dynamic_pointer_cast<QuantizedMultiLinear>(ml.toQuantized(64, 8, QuantizationMode::affine));
  ASSERT_NE(q, nullptr);
  EXPECT_LT(maxAbsDiff((*q)(x), y), 0.05);
  EXPECT_LT(maxAbsDiff((*q)(x), matmul(x, swapAxes(q->dequantizedWeight(), -1, -2))), 1e-3);
}

TEST(NnLayers, ConvolutionAndRotaryLayersMatchDirectLoops) {
  random::seed(5);
  // Conv2d, stride 2, padding 1, with bias: x [1, 5, 4, 3] channels-last, weight [2, 3, 3, 3].
  Conv2d conv(3, 2, 3, 2, 1, 1, 1, true);
  conv.bias = Array(std::vector<float>{0.5f, -1.0f}, {2});
  Array x = random::normal({1, 5, 4, 3});
  auto xv = x.toVector<float>(), wv = conv.weight.toVector<float>();
  Array y = conv(x);
  ASSERT_EQ(y.shape(), (Shape{1, 3, 2, 2}));
  auto yv = y.toVector<float>();
  for (int oh = 0; oh < 3; ++oh)
    for (int ow = 0; ow < 2; ++ow)
      for (int o = 0; o < 2; ++o) {
        double acc = o == 0 ? 0.5 : -1.0;
        for (int kh = 0; kh < 3; ++kh)
          for (int kw = 0; kw < 3; ++kw) {
            int ih = oh * 2 - 1 + kh, iw = ow * 2 - 1 + kw;
            if (ih < 0 || ih >= 5 || iw < 0 || iw >= 4) continue;
            for (int c = 0; c < 3; ++c)
              acc += double(xv[(ih * 4 + iw) * 3 + c]) * wv[((o * 3 + kh) * 3 + kw) * 3 + c];
          }
        EXPECT_NEAR(yv[(oh * 2 + ow) * 2 + o], acc, 1e-4) << oh << "," << ow << "," << o;
      }
  // RoPE (half-split layout) at position p: each (i, i + D/2) pair turns by p·base^(−2i/D).
  RoPE rope(4, false, 100.0f);
  Array q(std::vector<float>{1, 2, 3, 4}, {1, 1, 1, 4});
  auto r = rope(q, 3).toVector<float>();
  for (int i = 0; i < 2; ++i) {
    double theta = 3.0 * std::pow(100.0, -2.0 * i / 4.0);
    double a = 1 + i, b = 3 + i;
    EXPECT_NEAR(r[i], a * std::cos(theta) - b * std::sin(theta), 1e-5);
    EXPECT_NEAR(r[i + 2], a * std::sin(theta) + b * std::cos(theta), 1e-5);
  }
}
