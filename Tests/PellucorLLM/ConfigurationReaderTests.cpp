// The shared reader of decoder configurations: key errors name the key, refusals name the field,
// products are overflow-checked and layer counts capped on both refusal channels.
#include "PellucorLLM/Models/ConfigurationReader.h"

#include "DecoderTestSupport.h"

#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace pellucor {
namespace {

using nlohmann::json;
namespace dc = decoderconfig;

using testing::decodingErrorPath;
using testing::refusalText;

TEST(ConfigurationReader, KeysAreReadOrNamedInTheError) {
  const json j = {{"n", 3},        {"f", 0.5},   {"b", true}, {"s", "x"},     {"nul", nullptr},
                  {"huge", UINT64_MAX}, {"list", {1, 2}}, {"words", {"a", 1}}, {"map", {{"type", "linear"}, {"factor", 2}}}};
  ConfigurationReader r(j, "TestConfiguration");
  EXPECT_EQ(r.integer("n"), 3);
  EXPECT_EQ(r.integer("nul", 7), 7);
  EXPECT_FLOAT_EQ(r.number("n"), 3.0f);
  EXPECT_TRUE(r.boolean("absent", true));
  EXPECT_EQ(r.optionalText("absent"), std::nullopt);
  EXPECT_EQ(dc::optionalInts(j, "list")->size(), 2u);
  EXPECT_EQ(r.scalingMap("map")->size(), 2u);
  struct Case {
    std::function<void()> read;
    const char* path;
  };
  for (const Case& c : {Case{[&] { r.integer("absent"); }, "absent"}, Case{[&] { r.integer("f"); }, "f"},
                        Case{[&] { r.integer("huge"); }, "huge"}, Case{[&] { r.number("s"); }, "s"},
                        Case{[&] { r.boolean("n", false); }, "n"}, Case{[&] { r.text("nul"); }, "nul"},
                        Case{[&] { dc::readStrings(j, "words"); }, "words"},
                        Case{[&] { dc::optionalFloats(j, "s"); }, "s"},
                        Case{[&] { r.scalingMap("list"); }, "list"},
                        Case{[&] { ConfigurationReader(json::array(), "X"); }, ""}})
    EXPECT_EQ(decodingErrorPath(c.read), c.path);
}

TEST(ConfigurationReader, RefusedSizesNameTheField) {
  auto r = dc::limits("TestConfiguration");
  auto sizes = [&](int64_t hidden, int64_t layers, int64_t heads, int64_t kvHeads, int64_t vocab) {
    return [=] { r.requireDecoderSizes(hidden, layers, 128, heads, kvHeads, std::nullopt, vocab); };
  };
  EXPECT_EQ(refusalText(sizes(64, 2, 4, 2, 80)), "(nothing thrown)");
  struct Case {
    std::function<void()> check;
    const char* field;
  };
  for (const Case& c : {Case{sizes(64, 2, 4, 2, 0), "TestConfiguration.vocab_size: "},
                        Case{sizes(64, -1, 4, 2, 80), "TestConfiguration.num_hidden_layers: "},
                        Case{sizes(64, int64_t(1) << 20, 4, 2, 80), "TestConfiguration.num_hidden_layers: "},
                        Case{sizes(64, 2, 4, 3, 80), "TestConfiguration.num_key_value_heads: "},
                        Case{sizes(2, 2, 4, 2, 80), "TestConfiguration.head_dim: "},
                        Case{sizes(64, 2, 4, 2, INT64_MAX / 2), "TestConfiguration.vocab_size: size overflows"},
                        Case{[&] { dc::requireRotaryDimensions(r, "head_dim", 7, 8); }, "TestConfiguration.head_dim: "}}) {
    std::string what = refusalText(c.check);
    EXPECT_NE(what.find(c.field), std::string::npos) << what;
  }
}

TEST(ConfigurationReader, DecodingChannelChecksCountsAndProducts) {
  struct Case {
    std::function<void()> check;
    const char* path;
  };
  for (const Case& c : {Case{[] { dc::requireAtLeast(0, 1, "vocab_size"); }, "vocab_size"},
                        Case{[] { dc::requireLayerCount(dc::maximumLayerCount + 1, "n_layer"); }, "n_layer"},
                        Case{[] { dc::requireLayerCount(-1, "n_layer"); }, "n_layer"},
                        Case{[] { dc::checkedProduct(INT64_MAX, 2, "hidden_size"); }, "hidden_size"},
                        Case{[] { dc::checkedElements({int64_t(1) << 31, int64_t(1) << 31}, "vocab_size"); }, "vocab_size"},
                        Case{[] { dc::requireHeadGroups(4, 3); }, "num_key_value_heads"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 4, 2, std::nullopt, 0); }, "vocab_size"},
                        Case{[] { dc::checkDecoderSizes(64, 1 << 20, 96, 4, 2, std::nullopt, 80); }, "num_hidden_layers"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 4, 3, std::nullopt, 80); }, "num_key_value_heads"},
                        Case{[] { dc::checkDecoderSizes(2, 2, 96, 4, 2, std::nullopt, 80); }, "head_dim"},
                        Case{[] { dc::checkDecoderSizes(64, 2, 96, 1, 1, int64_t(1) << 32, 80); }, "head_dim"},
                        Case{[] { dc::checkDecoderSizes(int64_t(1) << 40, 2, 96, 4, 2, std::nullopt, 80); }, "hidden_size"}})
    EXPECT_EQ(decodingErrorPath(c.check), c.path);
  EXPECT_EQ(decodingErrorPath([] { dc::requireLayerCount(dc::maximumLayerCount, "n_layer"); }), "(nothing thrown)");
  EXPECT_EQ(dc::checkDecoderSizes(64, 2, 96, 4, 2, std::nullopt, 80), 16);
  EXPECT_EQ(dc::checkDecoderSizes(64, 2, 96, 4, 2, 32, 80), 32);
}

TEST(ConfigurationReader, CacheListsAreCheckedBeforeUse) {
  std::vector<KVCachePtr> caches;
  EXPECT_EQ(dc::checkedCaches(nullptr, 2, "M"), nullptr);
  EXPECT_EQ(dc::checkedCaches(&caches, 2, "M"), nullptr);
  caches.push_back(std::make_shared<KVCacheSimple>());
  EXPECT_THROW(dc::checkedCaches(&caches, 2, "M"), KVCacheError);
  caches.push_back(nullptr);
  EXPECT_THROW(dc::checkedCaches(&caches, 2, "M"), KVCacheError);
  caches.back() = std::make_shared<KVCacheSimple>();
  EXPECT_EQ(dc::checkedCaches(&caches, 2, "M"), &caches);
}

} // namespace
} // namespace pellucor
