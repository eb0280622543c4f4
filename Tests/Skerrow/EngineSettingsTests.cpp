// Architecture baselines, error texts, run-time configuration and the CPU quantization helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/Quantization.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

namespace skerrow {
namespace {

using Shapes = std::vector<std::pair<int64_t, int64_t>>;

// The lists are compared as vectors, so order and repeats count: {512, 2048} stands twice in the
// Qwen list and must stay so. The parentheses around each Shapes{...} keep the macro from
// splitting it at its commas.
TEST(ArchConfig, BaselinesAndDerivedShapes) {
  EXPECT_EQ(ArchConfig::gemma4_26B_A4B().decodeInt4GEMVShapes(),
            (Shapes{{8192, 2816}, {1024, 2816}, {2816, 8192}, {2112, 2816}, {2816, 2112}}));
  EXPECT_EQ(ArchConfig::qwen36_35B_A3B().decodeInt4GEMVShapes(),
            (Shapes{{8192, 2048}, {512, 2048}, {2048, 4096}, {8192, 2048}, {4096, 2048}, {2048, 4096}, {512, 2048}, {2048, 512}}));
  EXPECT_EQ(ArchConfig::lfm25_24B_A2B().decodeInt4GEMVShapes(),
            (Shapes{{2048, 2048}, {512, 2048}, {2048, 2048}, {11776, 2048}, {2048, 11776}}));
  EXPECT_EQ(ArchConfig::flint_40B_A2_5B().decodeInt4GEMVShapes(),
            (Shapes{{4096, 2048}, {512, 2048}, {2048, 4096}, {6144, 2048}, {2048, 6144}, {1024, 2048}, {2048, 1024}}));
  EXPECT_EQ(ArchConfig::qwen36_35B_A3B().decodeInt8GEMVShapes(), (Shapes{{256, 2048}, {1, 2048}}));
  EXPECT_EQ(ArchConfig::gemma4_26B_A4B().decodeInt8GEMVShapes(), (Shapes{{128, 2816}}));
  EXPECT_TRUE(ArchConfig::qwen36_35B_A3B().hasLinearAttentionLayers());
  EXPECT_FALSE(ArchConfig::lfm25_24B_A2B().hasLinearAttentionLayers());
  // Layer indices start at 0: layers 0 and 1 are dense, and 2 is the first that is not.
  EXPECT_TRUE(ArchConfig::lfm25_24B_A2B().layerIsDenseFFN(1));
  EXPECT_FALSE(ArchConfig::lfm25_24B_A2B().layerIsDenseFFN(2));
  const auto& flint = ArchConfig::flint_40B_A2_5B();
  // The full layers follow no regular step near the end: 45 and 48 are full while 46 and 47
  // between them are not.
  for (int64_t l : {0, 1, 45, 48}) EXPECT_TRUE(flint.layerIsFull(l)) << l;
  for (int64_t l : {2, 46, 47}) EXPECT_FALSE(flint.layerIsFull(l)) << l;
  EXPECT_EQ(flint.attentionScale, 1.0 / std::sqrt(128.0));
  EXPECT_EQ(ArchConfig::knownArchitectures().size(), 4u);
  EXPECT_EQ(modelFamilyFromName("gemma4"), ModelFamily::gemma4);
  for (const char* bad : {"Gemma4", "qwen3.6", ""}) EXPECT_FALSE(modelFamilyFromName(bad)) << bad;
  // b is a copy, so one changed mask entry is the whole difference. Equality therefore has to look
  // inside the mask, and the baseline's entry 3 must not already be 1.
  ArchConfig a = ArchConfig::gemma4_26B_A4B(), b = a;
  b.fullAttentionLayerMask[3] = 1;
  EXPECT_NE(a, b);
}

TEST(ModelErrorText, CasesRenderTheirPayloads) {
  EXPECT_STREQ(ModelError::posixFailed("mmap", 12).what(), "mmap failed with errno 12");
  EXPECT_STREQ(ModelError::notATarnelDirectory().what(), "manifest.json magic does not equal \"TARNEL\"");
  // Arguments and text run in opposite orders: the expected size 5 is passed first, yet the
  // message opens with the actual size 6. kvAllocationFailed does likewise, taking the layer first
  // and printing the bytes first.
  EXPECT_STREQ(ModelError::tensorSizeMismatch("t", 5, 6).what(), "tensor t size 6 does not match expected 5");
  EXPECT_STREQ(ModelError::contextExceedsModel(9, 8).what(), "maxContext 9 exceeds the model's maximum position 8");
  EXPECT_STREQ(ModelError::kvAllocationFailed(3, 100).what(), "KV cache allocation of 100 bytes for layer 3 failed");
  // Equality covers the payload as well as the kind: two missingFile errors are equal only when
  // they name the same file.
  EXPECT_EQ(ModelError::missingFile("a"), ModelError::missingFile("a"));
  EXPECT_FALSE(ModelError::missingFile("a") == ModelError::missingFile("b"));
}

TEST(RuntimeConfiguration, ValuesViewsAndParsing) {
  auto production = RuntimeConfiguration::production();
  EXPECT_EQ(production.expertCacheSlots, 16);
  EXPECT_EQ(production.modelExpertCachePolicy(), ExpertCachePolicy::lfu);
  EXPECT_FALSE(production.rdadviseEnabled());
  EXPECT_EQ(production.prefillConfig(), (PrefillRuntimeConfig{PrefillRuntimeConfig::Mode::chunked, 128}));
  // Every listed slot count must work with every listed chunk size. make ends the process on a
  // refused value, as the death test below shows, so a list that disagrees with it would stop the
  // run here.
  for (int64_t slots : RuntimeConfiguration::allowedExpertCacheSlots())
    for (int64_t chunk : RuntimeConfiguration::allowedPrefillChunkTokens())
      EXPECT_NO_FATAL_FAILURE(RuntimeConfiguration::make(slots, RuntimeExpertCachePolicy::lru, RDAdvicePolicyMode::bounded,
                                                         false, chunk, RuntimePrefillAttentionPath::causalTiled, true,
                                                         RuntimeEarlyExpertRead::off));
  auto off = RuntimeConfiguration::make(8, RuntimeExpertCachePolicy::lru, RDAdvicePolicyMode::adaptive, false, 32,
                                        RuntimePrefillAttentionPath::causalTiled, true, RuntimeEarlyExpertRead::off);
  // The configuration was made with chunks of 32, but with prefill chunking off the result carries
  // 128, so the requested size does not show through.
  EXPECT_EQ(off.prefillConfig(), (PrefillRuntimeConfig{PrefillRuntimeConfig::Mode::off, 128}));
  EXPECT_EQ(off.headPath, RuntimeHeadPath::logits);
  EXPECT_EQ(off.modelExpertCachePolicy(), ExpertCachePolicy::lru);
  EXPECT_TRUE(off.rdadviseEnabled());
  // make takes no head path and leaves it at logits, so it is set afterwards. The inequality below
  // holds only if comparison includes that field.
  auto fused = off;
  fused.headPath = RuntimeHeadPath::fusedRows;
  EXPECT_NE(off, fused);
  EXPECT_EQ(parseRuntimePrefillAttentionPath("causal-tiled"), RuntimePrefillAttentionPath::causalTiled);
  EXPECT_FALSE(parseRuntimePrefillAttentionPath("Causal-tiled"));
  EXPECT_EQ(parseRDAdvicePolicyMode("default"), RDAdvicePolicyMode::defaultMode);
  EXPECT_EQ(parseRuntimeHeadPath("fused-rows"), RuntimeHeadPath::fusedRows);
  EXPECT_EQ(expertCachePolicyFromName("lfu"), ExpertCachePolicy::lfu);
  EXPECT_FALSE(expertCachePolicyFromName("LFU"));
}

// Each call breaks one rule and keeps the other: 12 slots with an allowed chunk of 128, then 16
// allowed slots with a chunk of 256. The pattern thus proves which check ended the process.
// GoogleTest runs suites named *DeathTest ahead of the others.
TEST(RuntimeConfigurationDeathTest, RefusesSlotCountsAndChunksOutsideTheLists) {
  EXPECT_DEATH(RuntimeConfiguration::make(12, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                          RuntimePrefillAttentionPath::causalTiled, false, RuntimeEarlyExpertRead::off),
               "slot count");
  EXPECT_DEATH(RuntimeConfiguration::make(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 256,
                                          RuntimePrefillAttentionPath::causalTiled, false, RuntimeEarlyExpertRead::off),
               "prefill chunk");
}

namespace Q = Quantization;

TEST(Quantization, Bfloat16RoundsToNearestEven) {
  // A bfloat16 is the upper half of a float32: 1.0f is 0x3F800000, which gives 0x3F80. The two
  // ties below have exactly 0x8000 in the lower half, so the parity of the upper half decides.
  EXPECT_EQ(Q::bf16Bits(1.0f), 0x3F80);
  EXPECT_EQ(Q::bf16ToFloat(0x3F80), 1.0f);
  // 1 + 2^-8 lies halfway between 0x3F80 and 0x3F81: to the even one.
  EXPECT_EQ(Q::bf16Bits(1.00390625f), 0x3F80);
  // 1 + 3·2^-8 lies halfway between 0x3F81 and 0x3F82.
  EXPECT_EQ(Q::bf16Bits(1.01171875f), 0x3F82);
}

// The straightforward reference: min/max per group, bfloat16 scale and bias, rounded codes.
std::vector<float> reference(const std::vector<float>& row, int levels) {
  std::vector<float> out(row.size());
  // Works on whole groups of 64, so the values of an unfinished last group would stay 0 in the
  // result.
  for (size_t g = 0; g < row.size() / 64; ++g) {
    float lo = row[g * 64], hi = row[g * 64];
    for (size_t k = 0; k < 64; ++k) lo = std::min(lo, row[g * 64 + k]), hi = std::max(hi, row[g * 64 + k]);
    // A constant group has no range, and a scale of 1 avoids dividing by zero. Scale and bias are
    // rounded to bfloat16 before the codes are computed, so the codes fit the values that get
    // stored and not the exact ones.
    float s = Q::bf16ToFloat(Q::bf16Bits(lo == hi ? 1.0f : (hi - lo) / levels)), b = Q::bf16ToFloat(Q::bf16Bits(lo));
    for (size_t k = 0; k < 64; ++k) {
      // The clamp is needed because of that rounding: a bias rounded up past lo makes the quotient
      // negative, and a scale rounded down can push it above levels.
      float c = std::clamp(std::round((row[g * 64 + k] - b) / s), 0.0f, static_cast<float>(levels));
      out[g * 64 + k] = s * c + b;
    }
  }
  return out;
}

TEST(Quantization, RoundTripsMatchTheReference) {
  // The seed fixes the engine's numbers, but the standard leaves the algorithm of
  // normal_distribution open, so the row may differ between libraries. Hence the comparison with a
  // computed reference instead of stored values.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  std::vector<float> row(256);
  for (float& v : row) v = dist(rng);
  auto r4 = Q::quantizeInt4Affine(row);
  // 256 codes of 4 bits, two to a byte, make 128 bytes.
  ASSERT_EQ(r4.packed.size(), 128u);
  auto back4 = Q::dequantizeInt4Affine(r4, 256);
  auto ref4 = reference(row, 15);
  auto back8 = Q::dequantizeInt8Affine(Q::quantizeInt8Affine(row), 256);
  auto ref8 = reference(row, 255);
  for (size_t i = 0; i < row.size(); ++i) {
    // The tolerance allows for float operations done in another order, yet is far below one
    // quantization step, so a code that is off by one still fails.
    EXPECT_NEAR(back4[i], ref4[i], 1e-4f * (1 + std::fabs(ref4[i]))) << i;
    EXPECT_NEAR(back8[i], ref8[i], 1e-4f * (1 + std::fabs(ref8[i]))) << i;
  }
  // 0..15 repeated: scale 1, bias 0, codes equal to the values, exact round trip; nibble order.
  std::vector<float> ramp(64);
  for (size_t i = 0; i < 64; ++i) ramp[i] = static_cast<float>(i % 16);
  auto q = Q::quantizeInt4Affine(ramp);
  EXPECT_EQ(q.scales[0], 0x3F80);
  EXPECT_EQ(q.biases[0], 0);
  EXPECT_EQ(q.packed[0], 0x10);  // value 0 low nibble, value 1 high nibble
  EXPECT_EQ(Q::dequantizeInt4Affine(q, 64), ramp);
  // Equal values: scale 1.0 and the value as bias.
  auto flat = Q::quantizeInt8Affine(std::vector<float>(64, 3.0f));
  EXPECT_EQ(flat.scales[0], 0x3F80);
  EXPECT_EQ(flat.biases[0], Q::bf16Bits(3.0f));
  // 3.0 is exact in bfloat16, so each value minus the bias is 0 and so is each code.
  EXPECT_EQ(flat.packed, std::vector<uint8_t>(64, 0));
  // Sixteen bytes hold 32 codes, half a group, and there is no scale or bias to apply. The result
  // is zeros of the requested length even though all code bits are set.
  EXPECT_EQ(Q::dequantizeInt4Affine({std::vector<uint8_t>(16, 0xFF), {}, {}}, 32), std::vector<float>(32, 0.0f));
  EXPECT_TRUE(Q::quantizeInt4Affine({}).packed.empty());
}

}  // namespace
}  // namespace skerrow
