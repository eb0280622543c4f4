/*
 * Checks the renaming of checkpoint entries, first as a table of rules applied to single names,
 * then over a whole checkpoint. A mapping returns a new name or nothing, which drops the entry.
 * The same mapping runs over weight names and per-layer quantization paths, and two entries
 * landing on one name raise an error that carries both old names.
 */
#include "PellucorCommon/Loading/ModelCheckpoint.h"

#include <gtest/gtest.h>

using namespace pellucor;
using M = CheckpointNameMapping;
using Q = BaseConfiguration::Quantization;

TEST(CheckpointNameMapping, RulesTable) {
  struct Case {
    std::vector<M::Rule> rules;
    std::string name;
    std::optional<std::string> expected;
  };
  // Rules run in order on the result of the previous rule: a to b, then b to c, turns a.x into
  // c.x, while the reverse order stops at b.x. A prefix ends at a dot or at the end of the name,
  // so model leaves modelx.w alone. An empty prefix matches any name, but an empty module matches
  // nothing, not even the gap in a..b. A module is one dotted part, so a.b cannot match.
  const std::vector<Case> cases = {
      {{M::ReplacePrefix{"model", ""}}, "model.layers.0.w", "layers.0.w"},
      {{M::ReplacePrefix{"model", ""}}, "modelx.w", "modelx.w"},
      {{M::ReplacePrefix{"model", ""}}, "model", ""},
      {{M::ReplacePrefix{"", "mtp"}}, "fc.weight", "mtp.fc.weight"},
      {{M::ReplacePrefix{"", "mtp"}}, "", "mtp"},
      {{M::ReplacePrefix{"a", "b"}, M::ReplacePrefix{"b", "c"}}, "a.x", "c.x"},
      {{M::ReplacePrefix{"b", "c"}, M::ReplacePrefix{"a", "b"}}, "a.x", "b.x"},
      {{M::ExcludePrefix{"x"}, M::ReplacePrefix{"y", "x"}}, "y.w", "x.w"},
      {{M::ReplacePrefix{"y", "x"}, M::ExcludePrefix{"x"}}, "y.w", std::nullopt},
      {{M::ExcludePrefix{""}}, "anything", std::nullopt},
      {{M::ExcludePrefix{"vision"}}, "vision", std::nullopt},
      {{M::ExcludePrefix{"vision"}}, "vision.a", std::nullopt},
      {{M::ExcludePrefix{"vision"}}, "visionary.a", "visionary.a"},
      {{M::ExcludeModule{"vision_tower"}}, "model.vision_tower.blocks.0.w", std::nullopt},
      {{M::ExcludeModule{"vision_tower"}}, "vision_tower", std::nullopt},
      {{M::ExcludeModule{"vision_tower"}}, "model.vision_tower_proj.w", "model.vision_tower_proj.w"},
      {{M::ExcludeModule{""}}, "a..b", "a..b"},
      {{M::ExcludeModule{"a.b"}}, "a.b.c", "a.b.c"},
      {{M::ExcludeModule{"b"}}, "a..b", std::nullopt},
      {{}, "x.y", "x.y"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(M{cases[i].rules}.mapName(cases[i].name), cases[i].expected);
  }
}

TEST(ModelCheckpoint, MapNamesMovesMetadataAndQuantizationAndRefusesCollisions) {
  // Listed with b.w first, yet the error below names a.w first, because the map iterates in sorted
  // order.
  std::map<std::string, tensor::Array> weights{{"b.w", tensor::Array(1.0f)}, {"a.w", tensor::Array(2.0f)},
                                               {"model.layers.0.mlp.weight", tensor::Array(3.0f)}};
  BaseConfiguration::PerLayerQuantization plan;
  plan.quantization = Q(64, 4);
  plan.perLayerQuantization["model.layers.0.mlp"] = Q(32, 8);
  plan.perLayerQuantization["model.vision.x"] = BaseConfiguration::Skip{};
  ModelCheckpoint checkpoint(weights, {{"format", "mlx"}}, {{"a.w", {{"own", "1"}}}}, plan);

  // Cuts the first dotted part, so a.w and b.w both become w. A name without a dot is returned
  // whole.
  auto stripFirst = [](const std::string& n) -> std::optional<std::string> {
    auto dot = n.find('.');
    return dot == std::string::npos ? n : n.substr(dot + 1);
  };
  try {
    checkpoint.mapNames(stripFirst);
    FAIL();
  } catch (const ModelCheckpoint::MappingError& e) {
    EXPECT_STREQ(e.what(), "Checkpoint names 'a.w' and 'b.w' both map to 'w'.");
    EXPECT_EQ(e.first(), "a.w");
  }
  EXPECT_EQ(checkpoint.weights.size(), 3u); // untouched

  // The exclusion sees the already renamed path language_model.model.vision.x and still matches,
  // since it looks at dotted parts anywhere in the name. One of the two plan entries is left.
  auto moved = checkpoint.mapNames(M{{M::ReplacePrefix{"model", "language_model.model"}, M::ExcludeModule{"vision"}}});
  EXPECT_EQ(moved.weights.count("language_model.model.layers.0.mlp.weight"), 1u);
  // Metadata recorded for a single weight wins; the moved layer has none of its own and falls back
  // to the shared map.
  EXPECT_EQ(moved.metadata("a.w").at("own"), "1");
  EXPECT_EQ(moved.metadata("language_model.model.layers.0.mlp.weight").at("format"), "mlx");
  ASSERT_TRUE(moved.perLayerQuantization);
  EXPECT_EQ(moved.perLayerQuantization->quantization, Q(64, 4));
  EXPECT_EQ(moved.perLayerQuantization->perLayerQuantization.size(), 1u);
  EXPECT_EQ(moved.perLayerQuantization->quantizationFor("language_model.model.layers.0.mlp"), Q(32, 8));
  // Arrays are shared, not copied.
  EXPECT_EQ(moved.weights.at("a.w").id(), checkpoint.weights.at("a.w").id());

  // Per-layer collision names the two paths.
  plan.perLayerQuantization["other.vision.x"] = Q(32, 4);
  // With no weights, the collision can come from the plan alone.
  ModelCheckpoint collide({}, {}, {}, plan);
  try {
    // Both vision paths become vision.x. Without a dot, npos + 1 wraps to 0 and the name would be
    // kept whole.
    collide.mapNames([](const std::string& n) -> std::optional<std::string> { return n.substr(n.find('.') + 1); });
    FAIL();
  } catch (const ModelCheckpoint::MappingError& e) {
    EXPECT_EQ(e.first(), "model.vision.x");
    EXPECT_EQ(e.second(), "other.vision.x");
  }
  // A missing plan stays missing rather than turning into an empty one.
  EXPECT_FALSE(ModelCheckpoint(weights, {}, {}).mapNames(M{}).perLayerQuantization);
}
