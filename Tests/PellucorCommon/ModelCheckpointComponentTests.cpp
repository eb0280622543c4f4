/*
 * Checks how a checkpoint component is cut out of, or removed from, a larger set of named weights.
 * The helpers turn a list of names into a checkpoint of dummy arrays and back into a list of
 * names, so the cases compare names rather than values. Selection finds the component's namespace,
 * renames it to the destination and drops the excluded prefixes; removal takes the same namespaces
 * out, along with their quantization entries.
 */
#include "PellucorCommon/Loading/CheckpointComponent.h"

#include <gtest/gtest.h>

using namespace pellucor;

namespace {
ModelCheckpoint checkpointOf(const std::vector<std::string>& names) {
  std::map<std::string, tensor::Array> weights;
  for (const auto& n : names) weights.emplace(n, tensor::Array(1.0f));
  return ModelCheckpoint(weights, {}, {});
}
std::vector<std::string> namesOf(const ModelCheckpoint& c) {
  std::vector<std::string> out;
  for (const auto& [n, a] : c.weights) out.push_back(n);
  return out;
}
} // namespace

TEST(ModelCheckpointComponent, SelectEmbeddedStandaloneMissingAndAmbiguous) {
  CheckpointComponent mtp{"mtp", {"mtp", "language_model.mtp"}, "mtp", {"model", "lm_head"}};
  // Prefixes match whole dotted parts: lm_head.weight is dropped but lm_head_extra.weight stays.
  // The bare name language_model.mtp is moved too and becomes mtp, while other.weight passes
  // through unchanged.
  auto embedded = mtp.select(checkpointOf({"language_model.mtp.norm.weight", "model.norm.weight", "lm_head.weight",
                                           "lm_head_extra.weight", "other.weight", "language_model.mtp"}),
                             false);
  EXPECT_EQ(embedded.source, CheckpointComponent::Source::embedded("language_model.mtp"));
  EXPECT_EQ(namesOf(embedded.checkpoint),
            (std::vector<std::string>{"lm_head_extra.weight", "mtp", "mtp.norm.weight", "other.weight"}));

  try {
    // Two listed namespaces are present, so selection refuses to pick one, even with standalone
    // allowed.
    mtp.select(checkpointOf({"mtp.a", "language_model.mtp.b"}), true);
    FAIL();
  } catch (const CheckpointComponent::SelectionError& e) {
    EXPECT_STREQ(e.what(), "Checkpoint contains competing 'mtp' namespaces: language_model.mtp, mtp.");
  }

  auto standalone = mtp.select(checkpointOf({"fc.weight"}), true);
  EXPECT_TRUE(standalone.source.standalone);
  EXPECT_EQ(namesOf(standalone.checkpoint), std::vector<std::string>{"mtp.fc.weight"});
  // Three ways to find nothing: standalone names without permission, permission but no tensors,
  // and mtp_head, which shares letters with mtp but not a dotted part.
  for (auto [names, standaloneAllowed] : {std::pair{std::vector<std::string>{"fc.weight"}, false},
                                          std::pair{std::vector<std::string>{}, true},
                                          std::pair{std::vector<std::string>{"mtp_head.weight"}, false}}) {
    try {
      mtp.select(checkpointOf(names), standaloneAllowed);
      ADD_FAILURE();
    } catch (const CheckpointComponent::SelectionError& e) {
      EXPECT_STREQ(e.what(), "Checkpoint does not contain the requested 'mtp' component.");
    }
  }
  // On its own "vision" would match vision.a, so the error comes from the empty namespace listed
  // beside it.
  CheckpointComponent withEmpty{"x", {"", "vision"}, "x", {}};
  EXPECT_THROW(withEmpty.select(checkpointOf({"vision.a"}), false), CheckpointComponent::SelectionError);
  // A stray tensor already under the destination collides with a moved one.
  EXPECT_THROW(mtp.select(checkpointOf({"language_model.mtp.fc", "mtp_x", "mtp.fc"}), false), CheckpointComponent::SelectionError);
  // Here head is the destination but not a listed namespace, so head.fc is no competitor. The
  // clash shows up during renaming, hence the other error type.
  CheckpointComponent head{"head", {"language_model.head"}, "head", {}};
  EXPECT_THROW(head.select(checkpointOf({"language_model.head.fc", "head.fc"}), false), ModelCheckpoint::MappingError);
}

TEST(ModelCheckpointComponent, ExcludingAndModules) {
  auto components = CheckpointComponent::modules({"vision_tower", "embed_vision"});
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].namespaces, (std::vector<std::string>{"vision_tower", "model.vision_tower"}));
  EXPECT_EQ(components[0].destination, "vision_tower");
  auto checkpoint = checkpointOf({"vision_tower.x", "model.vision_tower.y", "model.language_model.z"});
  BaseConfiguration::PerLayerQuantization plan;
  // The plan is keyed by layer path, not tensor name, and must shrink together with the weights.
  plan.perLayerQuantization["vision_tower.p"] = BaseConfiguration::Skip{};
  plan.perLayerQuantization["model.language_model.q"] = BaseConfiguration::Skip{};
  checkpoint.perLayerQuantization = plan;
  // Both spellings, with and without the model prefix, are removed in one call.
  auto without = components[0].excluding(checkpoint);
  EXPECT_EQ(namesOf(without), std::vector<std::string>{"model.language_model.z"});
  EXPECT_EQ(without.perLayerQuantization->perLayerQuantization.size(), 1u);
}
