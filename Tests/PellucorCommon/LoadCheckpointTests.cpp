#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "LoadFixtures.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;
namespace fs = std::filesystem;

namespace {
auto loadCheckpointAcceptAll = [](const std::string&) { return true; };

std::map<std::string, std::vector<float>> loadCheckpointValues(const ModelCheckpoint& c) {
  std::map<std::string, std::vector<float>> out;
  for (const auto& [name, array] : c.weights) out[name] = array.toVector<float>();
  return out;
}
} // namespace

TEST(LoadCheckpoint, MergesFilesInOrderWhateverTheReaderCount) {
  auto dir = scratchDirectory("checkpoint-order");
  writeTensors(dir / "1.safetensors", {"shared", "one.a", "one.b"}, 0, 4);
  writeTensors(dir / "2.safetensors", {"two.a"}, 1000, 4, {{"format", "second"}});
  writeTensors(dir / "3.safetensors", {"shared", "three.a"}, 2000, 4, {{"format", "third"}});
  std::vector<std::string> urls{(dir / "1.safetensors").string(), (dir / "2.safetensors").string(),
                                (dir / "3.safetensors").string()};
  ModelCheckpoint one = loadModelCheckpoint(urls, loadCheckpointAcceptAll, 1);
  EXPECT_EQ(one.weights.size(), 5u);
  EXPECT_EQ(one.weights.at("shared").toVector<float>()[0], 2000.0f); // the later file wins
  EXPECT_EQ(one.metadata("shared").at("format"), "third");
  EXPECT_TRUE(one.metadata("one.a").empty());
  EXPECT_EQ(one.metadata().at("format"), "second"); // first file with metadata
  // With tiny groups, 8 readers cut each file into several items that finish in any order.
  EXPECT_GT(planCheckpointLoad(urls, loadCheckpointAcceptAll, 8, 1).size(), urls.size());
  for (int round = 0; round < 5; ++round) {
    ModelCheckpoint eight = loadModelCheckpoint(urls, loadCheckpointAcceptAll, 8, 1);
    EXPECT_EQ(loadCheckpointValues(eight), loadCheckpointValues(one));
    EXPECT_EQ(eight.metadata("shared").at("format"), "third");
    EXPECT_EQ(eight.metadata().at("format"), "second");
  }

  EXPECT_TRUE(loadModelCheckpoint(std::vector<std::string>{}, loadCheckpointAcceptAll).weights.empty());
}

TEST(LoadCheckpoint, GroupSizeFollowsTheReaderCount) {
  auto dir = scratchDirectory("checkpoint-groups");
  // 8 tensors of 64 floats (256 bytes each): 2048 selected bytes.
  writeTensors(dir / "m.safetensors", {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}, 0, 64);
  std::vector<std::string> urls{(dir / "m.safetensors").string()};
  EXPECT_EQ(planCheckpointLoad(urls, loadCheckpointAcceptAll, 4, 1).size(), 4u);   // group size 512: 4 items
  EXPECT_EQ(planCheckpointLoad(urls, loadCheckpointAcceptAll, 16, 1).size(), 8u);  // one tensor per item
  EXPECT_EQ(planCheckpointLoad(urls, loadCheckpointAcceptAll, 4, 1024).size(), 2u); // the minimum wins
  EXPECT_EQ(planCheckpointLoad(urls, loadCheckpointAcceptAll).size(), 1u);          // small files are one item
}

TEST(LoadCheckpoint, PlansGroupsFromHeaders) {
  auto dir = scratchDirectory("checkpoint-plan");
  writeTensors(dir / "a.safetensors", {"x.0", "x.1", "y.0"});
  writeRawSafetensors(dir / "corrupt.safetensors", "{broken", 0);
  auto plan = planCheckpointLoad({(dir / "a.safetensors").string(), (dir / "corrupt.safetensors").string()},
                                 [](const std::string& n) { return n.rfind("x.", 0) == 0; });
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].names, (std::vector<std::string>{"x.0", "x.1"}));
  EXPECT_FALSE(plan[1].names);
  auto none = planCheckpointLoad({(dir / "a.safetensors").string()}, [](const std::string&) { return false; });
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].names, std::vector<std::string>{});
}

TEST(LoadCheckpoint, ExcludedNamespacesAreNeitherPlannedNorLoaded) {
  auto dir = scratchDirectory("checkpoint-exclude");
  writeTensors(dir / "m.safetensors", {"vision_tower.w", "vision_towers.w", "model.w"}, 0, 4, {{"k", "v"}});
  auto checkpoint = loadModelCheckpoint({(dir / "m.safetensors").string()}, std::vector<std::string>{"vision_tower"});
  EXPECT_EQ(checkpoint.weights.size(), 2u);
  EXPECT_EQ(checkpoint.weights.count("vision_tower.w"), 0u);
  // A file whose tensors are all rejected still gives its metadata.
  auto empty = loadModelCheckpoint({(dir / "m.safetensors").string()}, [](const std::string&) { return false; });
  EXPECT_TRUE(empty.weights.empty());
  EXPECT_EQ(empty.metadata().at("k"), "v");
}

TEST(LoadCheckpoint, BadFilesFailTheLoadAfterTheOthersRan) {
  auto dir = scratchDirectory("checkpoint-bad");
  writeTensors(dir / "good.safetensors", {"a"});
  writeRawSafetensors(dir / "bad.safetensors", R"({"b": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 4);
  EXPECT_THROW(loadModelCheckpoint({(dir / "good.safetensors").string(), (dir / "bad.safetensors").string()}, loadCheckpointAcceptAll),
               std::exception);
  EXPECT_THROW(loadModelCheckpoint({(dir / "missing.safetensors").string()}, loadCheckpointAcceptAll), std::exception);
}

// A file read as one unit of work moves the progress as its tensors come in, not once at its end,
// and the unit's closing report replaces its chunk counts: nothing is counted twice.
TEST(LoadCheckpoint, ReportsEveryChunkToTheScopedReporter) {
  auto dir = scratchDirectory("checkpoint-progress");
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h"};
  writeTensors(dir / "model.safetensors", names, 0, 1024);
  std::vector<Progress> published;
  auto reporter = std::make_shared<ModelLoadProgressReporter>(safetensorsByteCount(dir.string()),
                                                              [&](const Progress& p) { published.push_back(p); });
  {
    ModelLoadProgressScope::Binding bind(reporter);
    loadModelCheckpoint({(dir / "model.safetensors").string()}, loadCheckpointAcceptAll);
  }
  ASSERT_GE(published.size(), names.size());
  for (size_t i = 1; i < published.size(); ++i)
    EXPECT_GT(published[i].completedUnitCount, published[i - 1].completedUnitCount);
  EXPECT_EQ(published.back().completedUnitCount, int64_t(names.size()) * 1024 * 4);
  reporter->finish();
  EXPECT_EQ(published.back().completedUnitCount, published.back().totalUnitCount);
}

// A float8 tensor is read as one byte per value and handed out as bfloat16: the progress of its
// reading counts the bytes read from the file, never the size of the decoded array.
TEST(LoadCheckpoint, ProgressCountsTheFileBytesOfDecodedTensors) {
  auto dir = scratchDirectory("checkpoint-float8");
  const int64_t values = 1 << 20;
  const std::string header =
      R"({"e":{"dtype":"F8_E4M3","shape":[)" + std::to_string(values) + R"(],"data_offsets":[0,)" +
      std::to_string(values) + "]}}";
  writeRawSafetensors(dir / "model.safetensors", header, size_t(values));
  // The load's total as if a second file of the same size were still to come.
  const int64_t total = 2 * safetensorsByteCount(dir.string());
  std::vector<Progress> published;
  auto reporter = std::make_shared<ModelLoadProgressReporter>(total, [&](const Progress& p) { published.push_back(p); });
  ModelCheckpoint checkpoint;
  {
    ModelLoadProgressScope::Binding bind(reporter);
    checkpoint = loadModelCheckpoint({(dir / "model.safetensors").string()}, loadCheckpointAcceptAll);
  }
  EXPECT_EQ(checkpoint.weights.at("e").dtype(), tensor::bfloat16);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back().completedUnitCount, values); // half the load, not all of it
}
