// Qwen 3.5 checkpoints: target layouts, MTP norm conventions and stacking experts into the
// switch-layer layout.
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Models/MTPDrafting.h"
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using Policy = Qwen35CheckpointPolicy;
using Weights = std::map<std::string, Array>;

// Names come out in the map's iteration order, which is why the expected lists in these tests are
// written in sorted order.
std::vector<std::string> keysOf(const ModelCheckpoint& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.weights) out.push_back(k);
  return out;
}

// Each tensor is two zeros, so checkpoints built here suit checks on names, not on values. A name
// given twice would leave one entry.
ModelCheckpoint checkpointOf(const std::vector<std::string>& keys) {
  Weights w;
  for (const auto& k : keys) w[k] = tensor::zeros({2});
  return ModelCheckpoint(w, {}, {});
}

// Returns the text of a thrown std::exception. The placeholder for a call that does not throw
// makes the comparison with the expected message fail with a readable difference; an exception of
// another type passes through to the test framework.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SwitchQwen35Policy, LayoutsAndTargets) {
  EXPECT_EQ(Policy::forModelType("qwen3_8_mtp").layout, Policy::Layout::standalone);
  // A standalone MTP checkpoint has no foreign namespaces to drop, while the embedded one below
  // excludes six.
  EXPECT_TRUE(Policy::forModelType("qwen3_8_mtp").excludedCheckpointNamespaces().empty());
  EXPECT_EQ(Policy::forModelType("qwen3_5_moe").excludedCheckpointNamespaces().size(), 6u);

  // The eight keys mix both prefix orders (model.language_model. and language_model.model.), both
  // MTP places and both vision places. Four belong to the text model, two to MTP and two to
  // vision, so each target below must both filter and rename.
  auto source = checkpointOf({"model.language_model.layers.0.mlp.gate.weight", "language_model.model.norm.weight",
                              "mtp.fc.weight", "language_model.mtp.norm.weight", "model.visual.blocks.0.attn.qkv.weight",
                              "visual.blocks.1.attn.qkv.weight", "lm_head.weight",
                              "model.language_model.embed_tokens.weight"});
  // The head stays for the model to decide.
  EXPECT_EQ(keysOf(Policy::prepareTarget(source, Policy::TargetLayout::text)),
            (std::vector<std::string>{"lm_head.weight", "model.embed_tokens.weight", "model.layers.0.mlp.gate.weight",
                                      "model.norm.weight"}));
  // Here the text model sits under language_model. as a whole. The head gains that prefix alone,
  // with no model. segment, unlike the other three weights.
  EXPECT_EQ(keysOf(Policy::prepareTarget(source, Policy::TargetLayout::wrappedText)),
            (std::vector<std::string>{"language_model.lm_head.weight", "language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.0.mlp.gate.weight", "language_model.model.norm.weight"}));
  // Both spellings, model.visual. and visual., must end up under vision_tower. with the block
  // number kept. Counting single names leaves open which other weights this layout carries.
  auto vision = keysOf(Policy::prepareTarget(source, Policy::TargetLayout::vision));
  EXPECT_EQ(std::count(vision.begin(), vision.end(), "vision_tower.blocks.0.attn.qkv.weight"), 1);
  EXPECT_EQ(std::count(vision.begin(), vision.end(), "vision_tower.blocks.1.attn.qkv.weight"), 1);
  // The two MTP keys go and the vision keys stay: 8 - 2 = 6.
  EXPECT_EQ(Policy::targetWeights(source.weights).size(), 6u);
}

TEST(SwitchQwen35Policy, NormConventions) {
  // Reads the first element only, which is enough because each tensor starts with equal values.
  // at() throws if prepare did not produce the expected name, so these checks cover renaming as
  // well.
  auto normValue = [](const ModelCheckpoint& c, const std::string& key) { return c.weights.at(key).toVector<float>()[0]; };
  // Builds a final norm, a layer norm and a projection, all zero, so a shift by one shows up as 1
  // and an untouched tensor as 0. md applies to the whole checkpoint; finalMd, when given, is
  // attached to the final norm alone, which lets the two disagree.
  auto withFormat = [](const std::string& ns, ModelCheckpoint::Metadata md, ModelCheckpoint::Metadata finalMd = {}) {
    Weights w{{ns + ".norm.weight", tensor::zeros({2})}, {ns + ".layers.0.input_layernorm.weight", tensor::zeros({2})},
              {ns + ".fc.weight", tensor::zeros({2, 2})}};
    std::map<std::string, ModelCheckpoint::Metadata> perWeight;
    if (!finalMd.empty()) perWeight[ns + ".norm.weight"] = finalMd;
    return ModelCheckpoint(w, md, perWeight);
  };
  Policy embedded(Policy::Layout::embedded);
  // The last two arguments of prepare are the MTP layer count and the expert count; 0 experts
  // suits these dense weights.
  auto mlx = embedded.prepare(withFormat("mtp", {{"format", "MLX"}}), 1, 0);
  EXPECT_EQ(normValue(mlx, "mtp.norm.weight"), 0.0f);
  // With format pt the norms are taken as offsets from one, so 0 becomes 1. This must reach the
  // layer norms as well as the final norm, and must leave fc, which is no norm, at 0.
  auto pt = embedded.prepare(withFormat("mtp", {{"format", "pt"}}), 1, 0);
  EXPECT_EQ(normValue(pt, "mtp.norm.weight"), 1.0f);
  EXPECT_EQ(normValue(pt, "mtp.layers.0.input_layernorm.weight"), 1.0f);
  EXPECT_EQ(pt.weights.at("mtp.fc.weight").toVector<float>()[0], 0.0f);
  // With no metadata to go by, the policy's second constructor argument keeps the norm as it is.
  EXPECT_EQ(normValue(Policy(Policy::Layout::embedded, true).prepare(withFormat("mtp", {}), 1, 0), "mtp.norm.weight"), 0.0f);
  // Neither metadata nor the constructor flag is given here: norms under language_model.mtp are
  // left unshifted. The result is also renamed to plain mtp.
  auto nested = embedded.prepare(withFormat("language_model.mtp", {}), 1, 0);
  EXPECT_EQ(normValue(nested, "mtp.norm.weight"), 0.0f);
  Policy standalone(Policy::Layout::standalone);
  // A standalone checkpoint stores its norm without a prefix; prepare adds mtp. so that both
  // layouts give the same names.
  auto alone = standalone.prepare(ModelCheckpoint({{"norm.weight", tensor::zeros({2})}}, {}, {}), 1, 0);
  EXPECT_EQ(normValue(alone, "mtp.norm.weight"), 0.0f);

  EXPECT_EQ(failureOf([&] {
              // The checkpoint says offset while the final norm's own metadata says scale. Mixed
              // conventions are refused as a whole rather than settled tensor by tensor.
              embedded.prepare(withFormat("mtp", {{Policy::normMetadataKey, "offset"}}, {{Policy::normMetadataKey, "scale"}}), 1, 0);
            }),
            "Qwen MTP norm tensors declare conflicting conventions.");
  // Convention names are matched with case, and an unknown one is an error, not a fallback to a
  // default.
  EXPECT_EQ(failureOf([&] { embedded.prepare(withFormat("mtp", {{Policy::normMetadataKey, "Offset"}}), 1, 0); }),
            "Unsupported Qwen MTP norm convention 'Offset'.");
  // A checkpoint with target weights but no MTP weights raises a selection error instead of giving
  // an empty result.
  EXPECT_THROW(embedded.prepare(checkpointOf({"model.norm.weight"}), 1, 0), CheckpointComponent::SelectionError);
}

TEST(SwitchQwen35Policy, ExpertStacking) {
  Policy policy(Policy::Layout::embedded);
  // Each expert's tensors are filled with its own index, so the position of an expert in the stack
  // can be read back from the values.
  auto perExpert = [](int64_t experts) {
    Weights w;
    for (int64_t e = 0; e < experts; ++e)
      for (const char* p : {"gate_proj", "up_proj", "down_proj"})
        w["mtp.layers.0.mlp.experts." + std::to_string(e) + "." + p + ".weight"] = tensor::full({4, 6}, Array(float(e)));
    return w;
  };
  // Stacked in expert order; layer 0 is prepared even with no MTP layer count.
  auto stacked = policy.prepare(ModelCheckpoint(perExpert(3), {}, {}), 0, 3);
  // Nine per-expert tensors become three, and the per-expert names are gone from the result.
  EXPECT_EQ(keysOf(stacked), (std::vector<std::string>{"mtp.layers.0.mlp.switch_mlp.down_proj.weight",
                                                       "mtp.layers.0.mlp.switch_mlp.gate_proj.weight",
                                                       "mtp.layers.0.mlp.switch_mlp.up_proj.weight"}));
  Array up = stacked.weights.at("mtp.layers.0.mlp.switch_mlp.up_proj.weight");
  // Stacking adds a leading expert axis: three tensors of {4, 6} give {3, 4, 6}. The slice at
  // index 2 must therefore hold expert 2's fill value.
  EXPECT_EQ(up.shape(), (tensor::Shape{3, 4, 6}));
  EXPECT_EQ(tensor::slice(up, 0, 2, 3).toVector<float>()[0], 2.0f);

  auto missing = perExpert(3);
  missing.erase("mtp.layers.0.mlp.experts.2.up_proj.weight");
  EXPECT_EQ(failureOf([&] { policy.prepare(ModelCheckpoint(missing, {}, {}), 1, 3); }),
            "Incomplete or incompatible Qwen MTP experts at 'mtp.layers.0.mlp.experts.2.up_proj.weight'.");
  auto uneven = perExpert(3);
  uneven["mtp.layers.0.mlp.experts.1.gate_proj.weight"] = tensor::zeros({4, 5});
  // All names are present, so the error points at the experts' common prefix rather than at one
  // tensor.
  EXPECT_EQ(failureOf([&] { policy.prepare(ModelCheckpoint(uneven, {}, {}), 1, 3); }),
            "Incomplete or incompatible Qwen MTP experts at 'mtp.layers.0.mlp.experts'.");
  // A missing expert is named even when an earlier one has another shape.
  uneven.erase("mtp.layers.0.mlp.experts.2.gate_proj.weight");
  EXPECT_EQ(failureOf([&] { policy.prepare(ModelCheckpoint(uneven, {}, {}), 1, 3); }),
            "Incomplete or incompatible Qwen MTP experts at 'mtp.layers.0.mlp.experts.2.gate_proj.weight'.");
  auto both = perExpert(2);
  // The fused shape agrees with two experts of 4 + 4 rows, so only the presence of both forms
  // causes the refusal; neither takes precedence.
  both["mtp.layers.0.mlp.experts.gate_up_proj"] = tensor::zeros({2, 8, 6});
  EXPECT_EQ(failureOf([&] { policy.prepare(ModelCheckpoint(both, {}, {}), 1, 2); }),
            "Checkpoint contains competing Qwen MTP layouts or aliases.");

  // Fused forms, with experts counted as 0.
  EXPECT_EQ(failureOf([&] {
              // Axis 1 holds the gate and up rows together and is cut in half, which 7 rows do not
              // allow.
              policy.prepare(ModelCheckpoint({{"mtp.layers.0.mlp.experts.gate_up_proj", tensor::zeros({2, 7, 6})}}, {}, {}), 1, 0);
            }),
            "Incomplete or incompatible Qwen MTP experts at 'mtp.layers.0.mlp.experts.gate_up_proj'.");
  Weights fused{{"mtp.layers.0.mlp.experts.gate_up_proj", tensor::zeros({2, 8, 6})},
                {"mtp.layers.0.mlp.experts.gate_up_proj_scales", tensor::zeros({2, 8, 1})},
                {"mtp.layers.0.mlp.experts.down_proj", tensor::zeros({2, 6, 4})}};
  // The 8 fused rows split into 4 for gate and 4 for up, and the scales split along the same axis.
  // down_proj is not shared, so it keeps its shape and is only renamed. Two weights, two scales
  // and down_proj make the five entries.
  auto split = policy.prepare(ModelCheckpoint(fused, {}, {}), 1, 0);
  EXPECT_EQ(split.weights.at("mtp.layers.0.mlp.switch_mlp.gate_proj.weight").shape(), (tensor::Shape{2, 4, 6}));
  EXPECT_EQ(split.weights.at("mtp.layers.0.mlp.switch_mlp.up_proj.scales").shape(), (tensor::Shape{2, 4, 1}));
  EXPECT_EQ(split.weights.at("mtp.layers.0.mlp.switch_mlp.down_proj.weight").shape(), (tensor::Shape{2, 6, 4}));
  EXPECT_EQ(split.weights.size(), 5u);
}

TEST(SwitchQwen35Policy, ExpertQuantizationMerge) {
  Policy policy(Policy::Layout::embedded);
  Weights w;
  for (int e = 0; e < 2; ++e)
    w["mtp.layers.0.mlp.experts." + std::to_string(e) + ".down_proj.weight"] = tensor::zeros({4, 6});
  BaseConfiguration::PerLayerQuantization plan;
  plan.quantization = BaseConfiguration::Quantization(64, 4);
  // Only expert 0 has an entry of its own. Expert 1 takes the default, which has the same values,
  // so the two count as equal and can merge.
  plan.perLayerQuantization["mtp.layers.0.mlp.experts.0.down_proj"] = BaseConfiguration::Quantization(64, 4);
  auto merged = policy.prepare(ModelCheckpoint(w, {}, {}, plan), 1, 2);
  const auto& map = merged.perLayerQuantization->perLayerQuantization;
  EXPECT_EQ(map.count("mtp.layers.0.mlp.experts.0.down_proj"), 0u);
  // The entry must move to the stacked name, since the per-expert path no longer matches a weight.
  // The assertion stops the test before at() would throw.
  ASSERT_EQ(map.count("mtp.layers.0.mlp.switch_mlp.down_proj"), 1u);
  EXPECT_EQ(std::get<BaseConfiguration::Quantization>(map.at("mtp.layers.0.mlp.switch_mlp.down_proj")).bits, 4);

  // Now expert 1 asks for 8 bits against 4 for expert 0. One stacked tensor has room for a single
  // setting, so the merge fails and names the stacked path.
  plan.perLayerQuantization["mtp.layers.0.mlp.experts.1.down_proj"] = BaseConfiguration::Quantization(64, 8);
  EXPECT_EQ(failureOf([&] { policy.prepare(ModelCheckpoint(w, {}, {}, plan), 1, 2); }),
            "Qwen MTP experts at 'mtp.layers.0.mlp.switch_mlp.down_proj' have different quantization settings.");
}

TEST(SwitchQwen35Drafting, TokenShapes) {
  // A one-dimensional input is read as one sequence: the column is its last token, 7, as a batch
  // of one.
  Array row(std::vector<int32_t>{5, 6, 7});
  Array column = normalizedMTPColumn(row);
  EXPECT_EQ(column.shape(), (tensor::Shape{1, 1}));
  EXPECT_EQ(column.item<int32_t>(), 7);
  // In two dimensions the first axis is the batch, so {2, 1} keeps both tokens, and {2, 3} below
  // gives the last token of each row, 3 and 6.
  Array twoByOne(std::vector<int32_t>{1, 2}, {2, 1});
  EXPECT_EQ(normalizedMTPColumn(twoByOne).toVector<int32_t>(), (std::vector<int32_t>{1, 2}));
  Array twoByThree(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(normalizedMTPColumn(twoByThree).toVector<int32_t>(), (std::vector<int32_t>{3, 6}));
  EXPECT_EQ(normalizedMTPTokenBatch(twoByThree).shape(), (tensor::Shape{2, 3}));
  EXPECT_EQ(normalizedMTPTokenBatch(row).shape(), (tensor::Shape{1, 3}));
}

TEST(SwitchQwen35Drafting, SeedAndBlock) {
  // Embedding rows are one-hot, so the embedding as a linear map picks the hidden's argmax.
  std::vector<float> eye(16, 0.0f);
  for (int i = 0; i < 4; ++i) eye[size_t(i * 4 + i)] = 1.0f;
  tensor::nn::Embedding target(Array(eye, {4, 4}));
  // A head that maps feature i to token (i + 1) % 4.
  std::vector<float> shift(16, 0.0f);
  // The weight is indexed as output row, then input column. Feature 3 wraps round to token 0, at
  // index 0 * 4 + 3.
  for (int i = 0; i < 4; ++i) shift[size_t(((i + 1) % 4) * 4 + i)] = 1.0f;
  tensor::nn::Linear head(Array(shift, {4, 4}));
  MTPSampler greedy = [](const Array& logits) { return tensor::argMax(logits, -1); };

  // Position 0 peaks at feature 2 and position 1 at feature 1. A seed of 1 without a head thus
  // shows that the last position is used; the head shifts it to 2.
  Array hidden = tensor::reshape(Array(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0}), {1, 2, 4});
  EXPECT_EQ(sampleMTPSeed(hidden, target, nullptr, greedy).item<int32_t>(), 1);
  EXPECT_EQ(sampleMTPSeed(hidden, target, &head, greedy).item<int32_t>(), 2);

  std::vector<int64_t> positions;
  std::vector<KVCachePtr> cache{std::make_shared<KVCacheSimple>()};
  // Records the position of each call and ignores the hidden state and the cache, so the drafted
  // tokens depend only on the embedding and the head.
  MTPForward forward = [&](const Array& e, const Array&, std::vector<KVCachePtr>&, int64_t position) {
    positions.push_back(position);
    return e; // the embedding itself: the next token is the head's shift of this one
  };
  Array last(std::vector<int32_t>{0});
  // The block size counts the token already known, so a size of 2 drafts one token with a single
  // forward call at the given position.
  Array one = draftMTPTokenBlock(target, &head, target, last, hidden, 7, 2, greedy, cache, forward);
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 1}));
  EXPECT_EQ(positions, (std::vector<int64_t>{7}));
  positions.clear();
  // Size 4 drafts three tokens, each fed back as the next input: 0 gives 1, then 2, then 3. The
  // position moves on by one per call, from 3 to 5.
  Array block = draftMTPTokenBlock(target, &head, target, last, hidden, 3, 4, greedy, cache, forward);
  EXPECT_EQ(block.toVector<int32_t>(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(positions, (std::vector<int64_t>{3, 4, 5}));
}

} // namespace
} // namespace pellucor
