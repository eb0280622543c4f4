// Rotary layers: the factory's choice per configuration, the frequency formulas, the forwards,
// the validation messages and the refusals that end a model build with an error.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;

StringOrNumber str(const char* s) { return StringOrNumber(std::string(s)); }
StringOrNumber ropeNum(float f) { return StringOrNumber(f); }
StringOrNumber ropeInteger(int64_t i) { return StringOrNumber(i); }
StringOrNumber ropeInts(std::vector<int64_t> v) { return StringOrNumber(std::move(v)); }
StringOrNumber ropeFloats(std::vector<float> v) { return StringOrNumber(std::move(v)); }

Array randomInput(tensor::Shape shape) {
  return tensor::random::normal(shape, tensor::float32, 0.0f, 1.0f, tensor::random::key(7));
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
    return e.what();
  }
  return "(no error)";
}

TEST(RopeFactory, PlainAndLinearLayers) {
  struct Case {
    std::optional<RoPEScalingConfig> config;
    float scale;
  };
  std::vector<Case> cases{
      {std::nullopt, 1.0f},
      {RoPEScalingConfig{{"factor", ropeNum(4)}}, 1.0f},
      {RoPEScalingConfig{{"type", str("linear")}, {"factor", ropeNum(4)}}, 0.25f},
      {RoPEScalingConfig{{"rope_type", str("linear")}, {"factor", ropeInteger(2)}}, 0.5f},
      {RoPEScalingConfig{{"type", str("linear")}}, 1.0f},
      // "rope_type" wins over the older "type", as transformers 5 reads a map holding both; a
      // non-text type is the default.
      {RoPEScalingConfig{{"type", str("default")}, {"rope_type", str("linear")}, {"factor", ropeNum(4)}}, 0.25f},
      {RoPEScalingConfig{{"type", str("linear")}, {"rope_type", str("default")}, {"factor", ropeNum(4)}}, 1.0f},
      {RoPEScalingConfig{{"type", str("linear")}, {"rope_type", ropeInteger(3)}, {"factor", ropeNum(4)}}, 1.0f},
      {RoPEScalingConfig{{"type", str("mrope")}, {"mrope_section", ropeInts({16, 24, 24})}}, 1.0f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto layer = initializeRope(64, 10000.0f, false, cases[i].config, std::nullopt);
    auto* plain = dynamic_cast<StandardRoPE*>(layer.get());
    ASSERT_NE(plain, nullptr) << "case " << i;
    EXPECT_FLOAT_EQ(plain->scale, cases[i].scale) << "case " << i;
    EXPECT_EQ(plain->dims, 64);
  }
}

TEST(RopeFactory, RefusalsAreConfigurationErrors) {
  struct Case {
    int dims;
    RoPEScalingConfig config;
    std::string text;
  };
  std::vector<Case> cases{
      {64, {{"type", str("su")}}, "Unsupported RoPE type: su"},
      {64, {{"type", str("dynamic")}, {"factor", ropeNum(-1)}}, "dynamic rope_scaling factor must be a positive number"},
      {64, {{"type", str("linear")}, {"factor", ropeNum(0)}}, "linear rope_scaling factor must be a positive number"},
      {64, {{"type", str("linear")}, {"factor", ropeNum(-2)}}, "linear rope_scaling factor must be a positive number"},
      {64, {{"type", str("linear")}, {"factor", ropeNum(std::nanf(""))}}, "linear rope_scaling factor must be a positive number"},
      {64, {{"type", str("llama3")}, {"factor", ropeNum(0)}}, "llama3 rope_scaling factor must be a positive number"},
      {64, {{"type", str("yarn")}, {"factor", ropeNum(0)}}, "yarn rope_scaling factor must be a positive number"},
      {64, {{"rope_type", str("yarn")}, {"factor", ropeNum(-2)}, {"original_max_position_embeddings", ropeInteger(4096)}},
       "yarn rope_scaling factor must be a positive number"},
      {64, {{"type", str("yarn")}, {"factor", ropeNum(std::nanf(""))}}, "yarn rope_scaling factor must be a positive number"},
      {64, {{"type", str("longrope")}, {"short_factor", ropeFloats({1})}, {"long_factor", ropeFloats({1})}},
       "longrope requires original_max_position_embeddings"},
      {64, {{"type", str("longrope")}, {"original_max_position_embeddings", ropeInteger(4096)}, {"long_factor", ropeFloats({1})}},
       "longrope requires short_factor"},
      {64, {{"type", str("longrope")}, {"original_max_position_embeddings", ropeInteger(4096)}, {"short_factor", ropeFloats({1})}},
       "longrope requires long_factor"},
      {64, {{"type", str("mrope")}, {"mrope_section", ropeInts({16, 24})}}, "mrope_section must contain three positive integers"},
      {63, {{"type", str("yarn")}}, "RoPE requires an even, positive dimension count, got 63"},
      {63, {{"type", str("linear")}, {"factor", ropeNum(2)}}, "RoPE requires an even, positive dimension count, got 63"},
      {0, {}, "RoPE requires an even, positive dimension count, got 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { initializeRope(c.dims, 10000.0f, false, c.config, std::nullopt); }),
              "Invalid model configuration: " + c.text);
  }
  EXPECT_EQ(refusal([] { initializeRope(64, 1.0f, false, RoPEScalingConfig{{"type", str("yarn")}}, std::nullopt); }),
            "Invalid model configuration: YaRN correction dimensions are not finite");
}

// Building the Llama 3 layer without its map is a programming error (the factory only builds it
// from one): the process stops with the reason.
TEST(RopeLlama3DeathTest, WithoutAMapStopsTheProcess) {
  EXPECT_DEATH(Llama3RoPE(64, 2048, false, 10000.0f, std::nullopt), "Llama3RoPE requires scaling_config");
}

TEST(RopeLlama3, SmoothsBetweenTheTwoWavelengths) {
  const int d = 128;
  const float b = 500000.0f;
  RoPEScalingConfig config{{"type", str("llama3")}, {"factor", ropeNum(8)}, {"low_freq_factor", ropeNum(1)},
                           {"high_freq_factor", ropeNum(4)}, {"original_max_position_embeddings", ropeInteger(8192)}};
  auto layer = initializeRope(d, b, false, config, 131072);
  auto* llama = dynamic_cast<Llama3RoPE*>(layer.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->maxPositionEmbeddings, 131072);
  auto f = llama->freqs.toVector<float>();
  ASSERT_EQ(f.size(), size_t(d / 2));
  int low = 0, mid = 0, high = 0;
  for (int i = 0; i < d / 2; ++i) {
    float base = std::pow(b, float(2 * i) / float(d));
    float wave = 6.283185f * base;
    if (wave < 8192.0f / 4) {
      EXPECT_FLOAT_EQ(f[i], base) << i;
      ++high;
    } else if (wave > 8192.0f) {
      EXPECT_FLOAT_EQ(f[i], base * 8) << i;
      ++low;
    } else {
      float smooth = (8192.0f / wave - 1) / 3;
      EXPECT_NEAR(f[i], base / ((1 - smooth) / 8 + smooth), 1e-3 * base) << i;
      ++mid;
    }
  }
  EXPECT_GT(low, 0);
  EXPECT_GT(mid, 0);
  EXPECT_GT(high, 0);
  // Only "factor": defaults low 1, high 4, O 8192; maximum positions default to 2048.
  auto plain = initializeRope(d, b, false, RoPEScalingConfig{{"type", str("llama3")}, {"factor", ropeNum(8)}}, std::nullopt);
  auto* defaults = dynamic_cast<Llama3RoPE*>(plain.get());
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->maxPositionEmbeddings, 2048);
  EXPECT_TRUE(tensor::allClose(defaults->freqs, llama->freqs));

  Array x = randomInput({1, 2, 5, d});
  Array expected = tensor::fast::rope(x, d, false, std::nullopt, 1.0f, 3, llama->freqs);
  EXPECT_TRUE(tensor::allClose((*llama)(x, 3), expected));

  // A wavelength equal to W_lo is smoothed, which there gives the scaled frequency: the first
  // pair of a trained length of 2π sits exactly on it.
  auto edge = initializeRope(4, 10000.0f, false,
                             RoPEScalingConfig{{"type", str("llama3")}, {"factor", ropeNum(8)},
                                               {"original_max_position_embeddings", ropeNum(6.283185f)}},
                             std::nullopt);
  auto onEdge = dynamic_cast<Llama3RoPE*>(edge.get())->freqs.toVector<float>();
  EXPECT_FLOAT_EQ(onEdge[0], 8.0f);
  EXPECT_FLOAT_EQ(onEdge[1], 800.0f);
}

TEST(RopeYarn, FactorAndScaling) {
  for (const char* type : {"yarn", "deepseek_yarn", "telechat3-yarn"}) {
    auto layer = initializeRope(64, 10000.0f, false, RoPEScalingConfig{{"type", str(type)}}, std::nullopt);
    auto* yarn = dynamic_cast<YarnRoPE*>(layer.get());
    ASSERT_NE(yarn, nullptr) << type;
    // Factor 32 by default: m-scale (0.1·ln 32 + 1) / 1.
    EXPECT_NEAR(yarn->mscale, 0.1f * std::log(32.0f) + 1.0f, 1e-6f);
  }
  auto layer = initializeRope(64, 10000.0f, false,
                              RoPEScalingConfig{{"type", str("yarn")}, {"factor", ropeNum(1)}}, std::nullopt);
  auto* yarn = dynamic_cast<YarnRoPE*>(layer.get());
  ASSERT_NE(yarn, nullptr);
  EXPECT_EQ(yarn->mscale, 1.0f);
  // Factor 1: inter equals extra, so the frequencies are the base's.
  auto f = yarn->freqs.toVector<float>();
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(f[i], std::pow(10000.0f, float(2 * i) / 64.0f), 1e-3f * f[i]);
  Array x = randomInput({1, 1, 4, 80});
  Array unscaled = tensor::fast::rope(x, 64, false, std::nullopt, 1.0f, 2, yarn->freqs);
  EXPECT_TRUE(tensor::allClose((*yarn)(x, 2), unscaled));

  // The attention scale as the published models derive it: a pair of m-scales gives their ratio,
  // one alone is ignored, "attention_factor" replaces it; no "factor" stretches by the ratio of the
  // two lengths; a zero beta is the default; "truncate": false keeps the exact correction range.
  const float plain4 = 0.1f * std::log(4.0f) + 1.0f;
  struct ScaleCase {
    RoPEScalingConfig map;
    std::optional<int> maxPositions;
    float mscale;
  };
  const RoPEScalingConfig four{{"type", str("yarn")}, {"factor", ropeNum(4)}};
  auto with = [](RoPEScalingConfig m, const char* key, StringOrNumber v) {
    m[key] = std::move(v);
    return m;
  };
  for (const ScaleCase& c : std::vector<ScaleCase>{
           {four, std::nullopt, plain4},
           {with(with(four, "mscale", ropeNum(0.707f)), "mscale_all_dim", ropeNum(0.707f)), std::nullopt, 1.0f},
           {with(with(four, "mscale", ropeNum(2)), "mscale_all_dim", ropeNum(1)), std::nullopt,
            (0.2f * std::log(4.0f) + 1.0f) / plain4},
           {with(four, "mscale", ropeNum(2)), std::nullopt, plain4},
           {with(four, "mscale_all_dim", ropeNum(1)), std::nullopt, plain4},
           {with(four, "attention_factor", ropeNum(1.25f)), std::nullopt, 1.25f},
           {RoPEScalingConfig{{"type", str("yarn")}, {"original_max_position_embeddings", ropeInteger(4096)}}, 16384,
            plain4},
       }) {
    auto built = initializeRope(64, 10000.0f, false, c.map, c.maxPositions);
    EXPECT_NEAR(dynamic_cast<YarnRoPE&>(*built).mscale, c.mscale, 1e-6f);
  }
  auto freqsOf = [](const RotaryLayerPtr& l) { return dynamic_cast<YarnRoPE&>(*l).freqs; };
  auto stretched = initializeRope(64, 10000.0f, false,
                                  RoPEScalingConfig{{"type", str("yarn")}, {"original_max_position_embeddings", ropeInteger(4096)}},
                                  16384);
  EXPECT_TRUE(tensor::allClose(freqsOf(stretched), YarnRoPE(64, false, 16384, 10000.0f, 4.0f).freqs));
  EXPECT_TRUE(tensor::allClose(freqsOf(initializeRope(64, 10000.0f, false, with(four, "beta_fast", ropeNum(0)), std::nullopt)),
                               YarnRoPE(64, false, 2048, 10000.0f, 4.0f).freqs));
  auto exact = freqsOf(initializeRope(64, 10000.0f, false, with(four, "truncate", StringOrNumber(false)), std::nullopt));
  EXPECT_TRUE(tensor::allClose(exact, YarnRoPE(64, false, 2048, 10000.0f, 4.0f, 4096, 32, 1, 1, 0, false).freqs));
  EXPECT_FALSE(tensor::allClose(exact, YarnRoPE(64, false, 2048, 10000.0f, 4.0f).freqs));

  // Without its own pretraining length a scaling takes the model's maximum, as transformers
  // does; only without one either are the defaults (4096 for YaRN, 8192 for llama3) used.
  EXPECT_TRUE(tensor::allClose(freqsOf(initializeRope(64, 10000.0f, false, four, 16384)),
                               YarnRoPE(64, false, 16384, 10000.0f, 4.0f, 16384).freqs));
  EXPECT_FALSE(tensor::allClose(freqsOf(initializeRope(64, 10000.0f, false, four, 16384)),
                                YarnRoPE(64, false, 16384, 10000.0f, 4.0f, 4096).freqs));
  const RoPEScalingConfig llama3{{"type", str("llama3")}, {"factor", ropeNum(8)}};
  auto llamaFreqs = [](const RotaryLayerPtr& l) { return dynamic_cast<Llama3RoPE&>(*l).freqs; };
  EXPECT_TRUE(tensor::allClose(llamaFreqs(initializeRope(64, 10000.0f, false, llama3, 2048)),
                               llamaFreqs(initializeRope(64, 10000.0f, false,
                                                         with(llama3, "original_max_position_embeddings", ropeInteger(2048)),
                                                         std::nullopt))));
  EXPECT_FALSE(tensor::allClose(llamaFreqs(initializeRope(64, 10000.0f, false, llama3, 2048)),
                                llamaFreqs(initializeRope(64, 10000.0f, false, llama3, std::nullopt))));

  // With scaling, only the rotated features are multiplied, and the input stays as it was.
  YarnRoPE scaled(64, false, 2048, 10000.0f, 4.0f);
  Array before = tensor::copy(x);
  Array y = scaled(x, 0);
  Array tail = tensor::slice(y, -1, 64, 80);
  EXPECT_TRUE(tensor::allClose(tail, tensor::slice(x, -1, 64, 80)));
  Array rotated = tensor::fast::rope(tensor::multiply(tensor::slice(x, -1, 0, 64), Array(scaled.mscale)), 64,
                                     false, std::nullopt, 1.0f, 0, scaled.freqs);
  EXPECT_TRUE(tensor::allClose(tensor::slice(y, -1, 0, 64), rotated, 1e-5, 1e-6));
  EXPECT_TRUE(tensor::allClose(x, before));
}

TEST(RopeLongrope, ScaleFromPositionCounts) {
  std::vector<float> longFactor(16, 2.0f);
  RoPEScalingConfig config{{"type", str("longrope")}, {"original_max_position_embeddings", ropeInteger(4096)},
                           {"short_factor", ropeFloats(std::vector<float>(16, 1.0f))}, {"long_factor", ropeFloats(longFactor)}};
  auto layer = initializeRope(32, 10000.0f, true, config, std::nullopt);
  auto* su = dynamic_cast<SuScaledRoPE*>(layer.get());
  ASSERT_NE(su, nullptr);
  EXPECT_NEAR(su->scale, std::sqrt(1.0f + std::log(131072.0f / 4096.0f) / std::log(4096.0f)), 1e-6f);
  EXPECT_NEAR(su->freqs.toVector<float>()[3], 2.0f * std::pow(10000.0f, 6.0f / 32.0f), 1e-2f);
  for (int m : {2048, 4096}) {
    auto l = initializeRope(32, 10000.0f, false, config, m);
    EXPECT_FLOAT_EQ(dynamic_cast<SuScaledRoPE*>(l.get())->scale, 1.0f) << m;
  }
  // "factor" stands for the ratio of the lengths, "attention_factor" for the scale itself; both
  // lengths' passes share it.
  for (auto [key, value, scale] : {std::tuple{"factor", 8.0f, std::sqrt(1.0f + std::log(8.0f) / std::log(4096.0f))},
                                   std::tuple{"attention_factor", 1.25f, 1.25f}}) {
    RoPEScalingConfig given = config;
    given[key] = ropeNum(value);
    auto built = initializeRope(32, 10000.0f, false, given, std::nullopt);
    auto* l = dynamic_cast<SuScaledRoPE*>(built.get());
    ASSERT_NE(l, nullptr);
    EXPECT_NEAR(l->scale, scale, 1e-6f) << key;
    EXPECT_NEAR(l->shortScale, scale, 1e-6f) << key;
  }
}

// Dynamic NTK: a pass that reaches past the trained length M turns by the grown base
// b·(factor·n / M − (factor − 1))^(d / (d − 2)), n its last position plus one; within M by b.
TEST(RopeDynamic, BaseGrowsPastTheTrainedLength) {
  auto layer = initializeRope(32, 10000.0f, false,
                              RoPEScalingConfig{{"type", str("dynamic")}, {"factor", ropeNum(2)}}, 8);
  auto* dynamic = dynamic_cast<DynamicNTKRoPE*>(layer.get());
  ASSERT_NE(dynamic, nullptr);
  Array x = randomInput({1, 2, 3, 32});
  for (int offset : {0, 5, 6, 20}) {
    const int64_t n = offset + 3;
    const float base = n <= 8 ? 10000.0f : 10000.0f * std::pow(2.0f * float(n) / 8.0f - 1.0f, 32.0f / 30.0f);
    Array expected = tensor::fast::rope(x, 32, false, base, 1.0f, offset);
    EXPECT_TRUE(tensor::allClose((*dynamic)(x, offset), expected, 1e-5, 1e-5)) << offset;
    Array rows(std::vector<int32_t>{int32_t(offset)}, {1});
    EXPECT_TRUE(tensor::allClose((*dynamic)(x, rows), expected, 1e-5, 1e-5)) << offset;
  }
}

// A pass within the trained length turns by the short factors, one that reaches past it by the
// long ones (scalar and per-row offsets alike); halves are rotated whatever the model's
// traditional flag, and the short m-scale applies only to short passes.
TEST(RopeLongrope, ShortFactorsWithinTheTrainedLength) {
  const std::vector<float> shortFactor(16, 1.5f), longFactor(16, 2.0f);
  SuScaledRoPE su(32, 10000.0f, 64, 8, shortFactor, longFactor, 0.9f);
  Array x = randomInput({1, 1, 3, 32});
  auto rotated = [&](float factor, float scale, int offset) {
    std::vector<float> f(16);
    for (int i = 0; i < 16; ++i) f[size_t(i)] = factor * std::pow(10000.0f, float(2 * i) / 32.0f);
    return tensor::fast::rope(tensor::multiply(x, Array(scale)), 32, false, std::nullopt, 1.0f, offset,
                              Array(f, {16}));
  };
  struct Case {
    int offset;
    bool brief;
  };
  for (const Case& c : {Case{0, true}, Case{5, true}, Case{6, false}, Case{40, false}}) {
    Array expected = c.brief ? rotated(1.5f, 0.9f, c.offset) : rotated(2.0f, su.scale, c.offset);
    EXPECT_TRUE(tensor::allClose(su(x, c.offset), expected, 1e-5, 1e-5)) << c.offset;
    Array rows(std::vector<int32_t>{int32_t(c.offset)}, {1});
    EXPECT_TRUE(tensor::allClose(su(x, rows), expected, 1e-5, 1e-5)) << c.offset;
  }
  // No short factors: the long ones everywhere. One short factor stands for every pair.
  SuScaledRoPE longOnly(32, 10000.0f, 64, 8, {}, longFactor);
  EXPECT_TRUE(tensor::allClose(longOnly(x, 0), rotated(2.0f, longOnly.scale, 0), 1e-5, 1e-5));
  SuScaledRoPE single(32, 10000.0f, 64, 8, {1.5f}, longFactor);
  EXPECT_TRUE(tensor::allClose(single(x, 0), rotated(1.5f, single.scale, 0), 1e-5, 1e-5));
  EXPECT_NE(refusal([&] { SuScaledRoPE(32, 10000.0f, 64, 8, std::vector<float>(3, 1.0f), longFactor); })
                .find("longrope short_factor must have 16 entries"),
            std::string::npos);
}

TEST(RopeProportional, RotatesALeadingPartOfEachHalf) {
  auto none = initializeRope(256, 10000.0f, false,
                             RoPEScalingConfig{{"type", str("proportional")}, {"partial_rotary_factor", ropeNum(0)}},
                             std::nullopt);
  Array x = randomInput({1, 2, 3, 256});
  EXPECT_TRUE(tensor::allClose((*none)(x, 4), x));

  // The rotated count is partial·d/2 truncated toward zero, twice: a factor a hair outside 0…1
  // that truncates to 0 or to d/2 builds the layer; one that would rotate more than d features
  // (or a negative count) is refused.
  struct Case {
    float partial;
    int rotated; // -1: refused
  };
  for (const Case& c : std::vector<Case>{{-0.001f, 0}, {1.0000001f, 256}, {1.005f, 256}, {0.999f, 254},
                                         {1.01f, -1}, {-0.01f, -1}, {INFINITY, -1}, {1e30f, -1}}) {
    RoPEScalingConfig config{{"type", str("proportional")}, {"partial_rotary_factor", ropeNum(c.partial)}};
    if (c.rotated < 0) {
      EXPECT_EQ(refusal([&] { initializeRope(256, 10000.0f, false, config, std::nullopt); }),
                "Invalid model configuration: partial_rotary_factor must lie between 0 and 1")
          << c.partial;
      continue;
    }
    auto built = initializeRope(256, 10000.0f, false, config, std::nullopt);
    EXPECT_EQ(dynamic_cast<ProportionalRoPE&>(*built).rotatedDims, c.rotated) << c.partial;
    EXPECT_EQ((*built)(x, 4).shape(), x.shape()) << c.partial;
  }

  auto layer = initializeRope(256, 10000.0f, false,
                              RoPEScalingConfig{{"type", str("proportional")}, {"partial_rotary_factor", ropeNum(0.25f)}},
                              std::nullopt);
  auto* p = dynamic_cast<ProportionalRoPE*>(layer.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rotatedDims, 64);
  Array y = (*p)(x, 4);
  // Passed parts stay; rotated parts are the rotation of [left[:32], right[:32]].
  EXPECT_TRUE(tensor::allClose(tensor::slice(y, -1, 32, 128), tensor::slice(x, -1, 32, 128)));
  EXPECT_TRUE(tensor::allClose(tensor::slice(y, -1, 160, 256), tensor::slice(x, -1, 160, 256)));
  Array joined = tensor::concatenate({tensor::slice(x, -1, 0, 32), tensor::slice(x, -1, 128, 160)}, -1);
  Array rotated = tensor::fast::rope(joined, 64, false, std::nullopt, 1.0f, 4, p->freqs);
  EXPECT_TRUE(tensor::allClose(tensor::slice(y, -1, 0, 32), tensor::slice(rotated, -1, 0, 32)));
  EXPECT_TRUE(tensor::allClose(tensor::slice(y, -1, 128, 160), tensor::slice(rotated, -1, 32, 64)));
}

TEST(RopeValidation, Messages) {
  struct Case {
    std::optional<RoPEScalingConfig> config;
    std::string message; // empty: passes
  };
  std::vector<Case> cases{
      {std::nullopt, ""},
      {RoPEScalingConfig{{"factor", str("2")}}, "factor must be numeric"},
      {RoPEScalingConfig{{"type", ropeInteger(1)}}, "type must be a string"},
      {RoPEScalingConfig{{"type", str("su")}}, "unsupported type 'su'"},
      {RoPEScalingConfig{{"rope_type", str("su")}}, "unsupported type 'su'"},
      {RoPEScalingConfig{{"type", str("llama3")}, {"low_freq_factor", ropeInts({2})}}, ""},
      {RoPEScalingConfig{{"type", str("llama3")}, {"low_freq_factor", ropeInts({1, 2})}}, "low_freq_factor must be numeric"},
      {RoPEScalingConfig{{"type", str("llama3")}, {"original_max_position_embeddings", str("8192")}},
       "original_max_position_embeddings must be numeric"},
      {RoPEScalingConfig{{"type", str("longrope")}, {"original_max_position_embeddings", ropeNum(4096)},
                         {"short_factor", ropeFloats({1})}, {"long_factor", ropeFloats({1})}},
       "longrope requires original_max_position_embeddings"},
      {RoPEScalingConfig{{"type", str("longrope")}, {"original_max_position_embeddings", ropeInteger(4096)},
                         {"short_factor", str("x")}, {"long_factor", ropeFloats({1})}},
       "longrope requires numeric short_factor"},
      {RoPEScalingConfig{{"type", str("longrope")}, {"original_max_position_embeddings", ropeInteger(4096)},
                         {"short_factor", ropeFloats({1})}},
       "longrope requires numeric long_factor"},
      {RoPEScalingConfig{{"type", str("mrope")}, {"mrope_section", ropeInts({16, 24, 24})}}, ""},
      {RoPEScalingConfig{{"type", str("mrope")}, {"mrope_section", ropeInts({16, 0, 24})}},
       "mrope_section must contain three positive integers"},
      {RoPEScalingConfig{{"type", str("mrope")}, {"mrope_section", ropeInteger(16)}},
       "mrope_section must contain three positive integers"},
      {RoPEScalingConfig{{"type", str("mrope")}, {"mrope_section", str("16")}},
       "mrope_section must be an array of integers"},
      {RoPEScalingConfig{{"type", str("mrope")}}, "mrope_section must be an array of integers"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string got;
    try {
      validateRoPEConfiguration(cases[i].config, "Qwen3Configuration.rope_scaling");
    } catch (const ModelFactoryError& e) {
      got = e.what();
    }
    std::string expected = cases[i].message.empty()
                               ? ""
                               : "Invalid model configuration: Qwen3Configuration.rope_scaling: " + cases[i].message;
    EXPECT_EQ(got, expected) << "case " << i;
  }
  // A caller's own supported set.
  EXPECT_THROW(validateRoPEConfiguration(RoPEScalingConfig{{"type", str("yarn")}}, "C",
                                         std::set<std::string>{"default"}),
               ModelFactoryError);
}

TEST(RopeApply, OffsetsFromCallersAndCaches) {
  auto layer = initializeRope(16, 10000.0f, false, std::nullopt, std::nullopt);
  Array x = randomInput({2, 1, 3, 16});
  EXPECT_TRUE(tensor::allClose(applyRotaryPosition(*layer, x, std::optional<RoPEOffset>()), (*layer)(x, 0)));
  EXPECT_TRUE(tensor::allClose(applyRotaryPosition(*layer, x, RoPEOffset::scalar(7)), (*layer)(x, 7)));
  // Per-row offsets: each row as if rotated alone at its own offset.
  Array y = applyRotaryPosition(*layer, x, RoPEOffset::batch(Array(std::vector<int32_t>{2, 9})));
  for (int row = 0; row < 2; ++row) {
    Array alone = (*layer)(tensor::slice(x, 0, row, row + 1), row == 0 ? 2 : 9);
    EXPECT_TRUE(tensor::allClose(tensor::slice(y, 0, row, row + 1), alone, 1e-5, 1e-6)) << row;
  }
  KVCacheSimple cache;
  EXPECT_TRUE(tensor::allClose(applyRotaryPosition(*layer, x, &cache), (*layer)(x, 0)));
  cache.update(tensor::zeros({2, 1, 4, 16}), tensor::zeros({2, 1, 4, 16}));
  EXPECT_TRUE(tensor::allClose(applyRotaryPosition(*layer, x, &cache), (*layer)(x, 4)));
  EXPECT_TRUE(tensor::allClose(applyRotaryPosition(*layer, x, static_cast<const KVCache*>(nullptr)), (*layer)(x, 0)));
}

} // namespace
} // namespace pellucor
