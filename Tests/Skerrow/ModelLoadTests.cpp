// Loading a tiny pack end to end: integrity policies, resident tensors, streamed experts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/Streaming/StreamerError.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/ModelTileExpertSource.h"
#include "Skerrow/Runtime/Inference/NextLayerExpertPrefetcher.h"
#include "Skerrow/Runtime/Inference/RoutedExpertStreaming.h"
#include "SkerrowFormat/TarnelResidentIndex.h"

namespace skerrow::testing {
namespace {

using ModelLoadKind = ModelError::Kind;

Model loadPack(const Pack& pack, ModelIntegrityPolicy policy, int64_t slots = 4, ModelLoadStats* stats = nullptr) {
  return Model::load(pack.dir, Device::systemDefault(), pack.arch, ExpertStreamingMode::pread(slots), ExpertCachePolicy::lru,
                     policy, stats);
}

template <class F>
ModelError loadError(F&& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e;
  }
  ADD_FAILURE() << "no ModelError";
  return ModelError::notATarnelDirectory();
}

void expectExpertBytes(const TensorView& view, int64_t layer, int64_t expert, uint64_t stride) {
  ASSERT_EQ(view.length, stride);
  EXPECT_EQ(view.shape[0], static_cast<uint32_t>(layer));
  EXPECT_EQ(view.shape[1], static_cast<uint32_t>(expert));
  const uint8_t* p = view.data();
  for (uint64_t i = 0; i < stride; i += 97)
    ASSERT_EQ(p[i], expertByte(layer, expert, i)) << "layer " << layer << " expert " << expert << " byte " << i;
  EXPECT_EQ(p[stride - 1], expertByte(layer, expert, stride - 1));
}

class ModelLoadTest : public ::testing::TestWithParam<ModelIntegrityPolicy> {};

TEST_P(ModelLoadTest, LoadsResidentTensorsAndStreamsChosenExperts) {
  Pack pack = writePack(scratchDir());
  ModelLoadStats stats;
  Model model = loadPack(pack, GetParam(), 4, &stats);
  EXPECT_EQ(model.modelID(), "test/tiny-tarnel");
  EXPECT_EQ(model.sharedExpertWeightBits(), 8);
  EXPECT_GT(stats.eagerSha256Nanos, 0u);
  EXPECT_EQ(stats.receiptValidationNanos > 0, GetParam() == ModelIntegrityPolicy::sizeCheckTrustedReceipt);

  for (const auto& t : pack.tensors) {
    TensorView v = model.resident(t.name);
    ASSERT_EQ(v.length, t.size);
    EXPECT_EQ(v.dtype, t.dtype);
    for (uint64_t i = 0; i < t.size; ++i) ASSERT_EQ(v.data()[i], residentByte(t.name, "w", i)) << t.name;
    EXPECT_EQ(v.scaleLength, t.scaleSize);
    const auto* base = static_cast<const uint8_t*>(v.buffer->contents());
    for (uint64_t i = 0; i < t.scaleSize; ++i) ASSERT_EQ(base[v.scaleOffset + i], residentByte(t.name, "s", i));
    for (uint64_t i = 0; i < t.biasSize; ++i) ASSERT_EQ(base[v.biasOffset + i], residentByte(t.name, "b", i));
  }
  EXPECT_EQ(model.lmHead(), model.embedding());  // tied embeddings
  EXPECT_EQ(model.router(1).length, 256u);
  EXPECT_EQ(loadError([&] { model.qProj(0); }).kind(), ModelLoadKind::tensorNotFound);

  EXPECT_EQ(model.openLayerFileCount(), 0);
  // Layer 1, experts 3 and 0: read from their physical ranks (reversed), compared with the bytes written.
  auto plan = model.planRoutedExperts(1, {3, 0});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cachePlan.misses, (std::vector<int64_t>{0, 1}));
  auto views = model.fetchRoutedExperts(*plan);
  ASSERT_EQ(views.size(), 2u);
  expectExpertBytes(views[0], 1, 3, 16384);
  expectExpertBytes(views[1], 1, 0, 16384);
  // A second routing of the same layer: 0 is a hit, 2 is read; the async form overlaps the caller.
  auto second = model.planRoutedExperts(1, {0, 2});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cachePlan.hits, 1);
  auto pending = model.fetchRoutedExpertsAsync(*second);
  auto layer0 = model.fetchRoutedExperts(0, {1, 2});  // another layer's read meanwhile
  auto secondViews = pending.get();
  expectExpertBytes(secondViews[0], 1, 0, 16384);
  expectExpertBytes(secondViews[1], 1, 2, 16384);
  expectExpertBytes(layer0[0], 0, 1, 16384);
  expectExpertBytes(layer0[1], 0, 2, 16384);
  expectExpertBytes(model.routedExpert(1, 1), 1, 1, 16384);
  EXPECT_EQ(model.openLayerFileCount(), 2);
  EXPECT_EQ(model.routedExpertPhysicalOffsets(0), (std::vector<uint64_t>{3 * 16384, 2 * 16384, 16384, 0}));
  MoEExpertOffsets offsets = model.routedExpertOffsets(0);
  EXPECT_EQ(offsets.gateWOff, 0u);
  EXPECT_EQ(offsets.gateSOff, 1024u);
  EXPECT_EQ(offsets.downBOff, 3 * 1024u + 5 * 64u);
  EXPECT_EQ(model.routedExpertAdviceByteEstimate(0, 3), 3u * 16384u);
  EXPECT_EQ(model.routedExpertAdviceByteEstimate(7, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, ModelLoadTest,
                         ::testing::Values(ModelIntegrityPolicy::fullSha256, ModelIntegrityPolicy::sizeCheckTrustedReceipt));

TEST(ModelLoad, FamilyLookupUsesTheBaselineArchitecture) {
  Pack pack = writePack(scratchDir());
  // The tiny pack names gemma4 but is not the 26B architecture.
  ModelError e = loadError([&] {
    Model::load(pack.dir, Device::systemDefault(), ExpertStreamingMode::pread(4), ExpertCachePolicy::lfu);
  });
  EXPECT_EQ(e.kind(), ModelLoadKind::archMismatch);
  EXPECT_STREQ(e.what(), "manifest.arch.hiddenSize = 64; expected 2816");
}

TEST(ModelLoad, IntegrityFailures) {
  const auto full = ModelIntegrityPolicy::fullSha256;
  const auto trusted = ModelIntegrityPolicy::sizeCheckTrustedReceipt;
  {
    std::string dir = scratchDir() + "/none";
    std::filesystem::create_directories(dir);
    EXPECT_EQ(loadError([&] { Model::load(dir, nullptr, tinyArch(), {4}, ExpertCachePolicy::lru); }).kind(), ModelLoadKind::partialInstall);
    EXPECT_STREQ(loadError([&] { Model::load(dir + "/", nullptr, tinyArch(), {4}, ExpertCachePolicy::lru); }).what(),
                 ("model.tarnel directory at " + dir + " is missing manifest.json").c_str());
  }
  for (auto policy : {full, trusted}) {
    SCOPED_TRACE(policy == full ? "full" : "trusted");
    Pack pack = writePack(scratchDir());
    flipByte(pack.dir + "/model_weights.bin", 16500);
    ModelLoadStats stats;
    ModelError e = loadError([&] { loadPack(pack, policy, 4, &stats); });
    EXPECT_EQ(e.kind(), ModelLoadKind::checksumMismatch);
    EXPECT_STREQ(e.what(), "SHA-256 of model_weights.bin does not match manifest.files[model_weights.bin].sha256");
    EXPECT_GT(stats.manifestSha256Nanos, 0u);
    EXPECT_EQ(stats.receiptValidationNanos > 0, policy == trusted);
    EXPECT_EQ(stats.eagerSha256Nanos, 0u);  // the failed phase is not recorded
  }
  {
    Pack pack = writePack(scratchDir());
    std::filesystem::remove(pack.dir + "/verified-install.json");
    EXPECT_STREQ(loadError([&] { loadPack(pack, trusted); }).what(),
                 "trusted install receipt invalid: verified-install.json is missing");
    writeFile(pack.dir + "/verified-install.json", "{ not json");
    EXPECT_NO_THROW(loadPack(pack, full));  // the full policy never reads the receipt
  }
  {
    // A flipped byte in a layer file: caught at that layer's first use under the full policy
    // only; the trusted policy compares sizes.
    Pack pack = writePack(scratchDir());
    flipByte(pack.dir + "/packed_experts/layer_01.bin", 5);
    Model model = loadPack(pack, full);
    EXPECT_NO_THROW(model.fetchRoutedExperts(0, {0}));
    EXPECT_EQ(loadError([&] { model.fetchRoutedExperts(1, {0}); }).kind(), ModelLoadKind::checksumMismatch);
    EXPECT_EQ(loadError([&] { model.ensureLayerOpened(1); }).kind(), ModelLoadKind::checksumMismatch);  // hashed again
    EXPECT_NO_THROW(loadPack(pack, trusted).fetchRoutedExperts(1, {0}));
  }
  {
    Pack pack = writePack(scratchDir());
    std::filesystem::resize_file(pack.dir + "/packed_experts/layer_01.bin", 4 * 16384 - 1);
    EXPECT_STREQ(loadError([&] { loadPack(pack, trusted); }).what(),
                 "trusted install receipt invalid: packed_experts/layer_01.bin size 65535 != 65536");
    Model model = loadPack(pack, full);
    EXPECT_EQ(loadError([&] { model.ensureLayerOpened(1); }).kind(), ModelLoadKind::checksumMismatch);
  }
  {
    // The layout one byte longer than the manifest says fails before the weights are hashed.
    Pack pack = writePack(scratchDir());
    writeFile(pack.dir + "/packed_experts/layout.json", readFile(pack.dir + "/packed_experts/layout.json") + " ");
    ModelLoadStats stats;
    ModelError e = loadError([&] { loadPack(pack, full, 4, &stats); });
    EXPECT_EQ(e.kind(), ModelLoadKind::tensorSizeMismatch);
    EXPECT_EQ(stats.eagerSha256Nanos, 0u);
  }
}

// A stride far past what an expert of the model holds would make every slot and every read that
// large (a pack of sparse layer files can claim any size): it is refused when the model loads.
// The tiny model's experts (hidden 64, width 32) hold at most 81,920 bytes a stride.
TEST(ModelLoad, AStridePastWhatAnExpertHoldsIsRefused) {
  struct Case {
    uint64_t stride;
    const char* text;
  } cases[] = {{81920, nullptr},
               {98304, "resident index is corrupt: packed_experts/layout.json: expert stride 98304 is more than the "
                       "81920 bytes an expert of this model takes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stride);
    PackSpec setup;
    setup.stride = c.stride;
    Pack pack = writePack(scratchDir(), setup);
    if (!c.text) {
      EXPECT_NO_THROW(loadPack(pack, ModelIntegrityPolicy::sizeCheckTrustedReceipt));
      continue;
    }
    for (auto policy : {ModelIntegrityPolicy::fullSha256, ModelIntegrityPolicy::sizeCheckTrustedReceipt})
      EXPECT_STREQ(loadError([&] { loadPack(pack, policy); }).what(), c.text);
  }
}

TEST(ModelLoad, ResidentSizesMustAddUpToTheWeightsFile) {
  // indexSize + residentSize one byte short of the file: the weights are re-listed with their
  // new digest so that only the index check can fail.
  PackSpec plain;
  plain.writeReceipt = false;
  Pack pack = writePack(scratchDir(), plain);
  std::string weights = readFile(pack.dir + "/model_weights.bin");
  uint64_t resident;
  std::memcpy(&resident, weights.data() + 8, 8);
  resident -= 1;
  std::memcpy(weights.data() + 8, &resident, 8);
  PackSpec setup;
  setup.writeReceipt = false;
  setup.editManifest = [&](TarnelManifestV1& m) { m.files["model_weights.bin"].sha256 = sha256Hex(weights); };
  pack = writePack(pack.dir, setup);
  writeFile(pack.dir + "/model_weights.bin", weights);
  const uint64_t total = weights.size();
  ModelError e = loadError([&] { loadPack(pack, ModelIntegrityPolicy::fullSha256); });
  EXPECT_EQ(std::string(e.what()), "resident index is corrupt: model_weights.bin size " + std::to_string(total) +
                                       " != indexSize 16384 + residentSize " + std::to_string(resident) + " = " +
                                       std::to_string(total - 1));
}

// The format lets a tensor start anywhere in the payload, but a packed weight at an odd offset
// stopped the process at the first token ("fused q/k/v: odd weight offset"): the load refuses it.
TEST(ModelLoad, TensorsAtOddOffsetsAreRefused) {
  const Pack written = writePack(scratchDir());
  const std::vector<WeightTensor> tensors = residentTensorsOf(written.dir);
  const std::string embedding = "language_model.model.embed_tokens.weight";
  struct Case {
    const char* why;
    std::function<void(std::vector<WeightTensor>&)> edit;
    const char* text;
  } cases[] = {
      {"a byte in front of every tensor", [](auto& t) { t.insert(t.begin(), {"aa.byte", 0, "x", "", ""}); },
       "resident index is corrupt: the weights of tensor language_model.model.embed_tokens.weight lie at an odd offset"},
      {"scales one byte longer", [&](auto& t) { t[0].scales += "x"; },
       "resident index is corrupt: the biases of tensor language_model.model.embed_tokens.weight lie at an odd offset"},
      {"weights one byte longer", [&](auto& t) { t[0].weights += "x"; },
       "resident index is corrupt: the scales of tensor language_model.model.embed_tokens.weight lie at an odd offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(tensors[0].name, embedding);
    auto edited = tensors;
    c.edit(edited);
    const std::string file = residentFileFromBytes(edited);
    PackSpec setup;
    setup.writeReceipt = false;
    setup.editManifest = [&](TarnelManifestV1& m) { m.files["model_weights.bin"] = {file.size(), sha256Hex(file)}; };
    Pack pack = writePack(written.dir, setup);
    writeFile(pack.dir + "/model_weights.bin", file);
    EXPECT_STREQ(loadError([&] { loadPack(pack, ModelIntegrityPolicy::fullSha256); }).what(), c.text);
  }
}

TEST(ModelLoad, LayerStreamersOpenLazilyAndReleaseForVision) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 8);
  Model copy = model;  // copies share the streamer table
  copy.beginOpeningRoutedExpertStreamer(0);
  model.ensureLayerOpened(1);
  EXPECT_EQ(model.openLayerFileCount(), 2);
  auto keep = model.prepareExpertResidencyForVision(VisionResidencyPolicy::keepReady, 7);
  EXPECT_EQ(keep.releasedLayerCount, 0);
  EXPECT_EQ(keep.remainingOpenLayerCount, 2);
  EXPECT_EQ(keep.remainingSlotScratchBytes, 2u * 8u * 16384u);
  EXPECT_EQ(keep.gpuDrainNanoseconds, 7u);
  auto release = copy.prepareExpertResidencyForVision(VisionResidencyPolicy::onDemand, 0);
  EXPECT_EQ(release.releasedLayerCount, 2);
  EXPECT_EQ(release.releasedSlotScratchBytes, 2u * 8u * 16384u);
  EXPECT_EQ(release.remainingOpenLayerCount, 0);
  EXPECT_EQ(model.openLayerFileCount(), 0);
  // Reopened on the next use, with cold caches but without verifying again.
  flipByte(pack.dir + "/packed_experts/layer_00.bin", 100);
  auto views = model.fetchRoutedExperts(0, {2});
  EXPECT_EQ(views[0].data()[0], expertByte(0, 2, 0));
}

// Slots given back for want of memory stay given back when the vision tower's release closes the
// layers and their next use opens them again; before, each image handed the cache every slot the
// load had sized it without.
TEST(ModelLoad, WithheldSlotsStayWithheldAcrossAReleaseForVision) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::sizeCheckTrustedReceipt, 4);
  const uint64_t slot = model.expertSlotBytes();
  model.ensureLayerOpened(1);
  ASSERT_EQ(model.withholdExpertSlots(3 * slot, 1), 3 * slot);  // 2 slots of layer 0, 1 of layer 1
  const int64_t layer0 = model.routedExpertStreamer(0)->withheldSlotCount();
  model.prepareExpertResidencyForVision(VisionResidencyPolicy::onDemand, 0);
  EXPECT_EQ(model.openLayerFileCount(), 0);
  model.fetchRoutedExperts(0, {0});
  model.fetchRoutedExperts(1, {0});
  EXPECT_EQ(model.withheldExpertSlotBytes(), 3 * slot);
  EXPECT_EQ(model.routedExpertStreamer(0)->withheldSlotCount(), layer0);
  EXPECT_FALSE(model.planRoutedExperts(0, {0, 1, 2, 3}));  // four experts no longer fit
  EXPECT_EQ(model.readmitExpertSlots(3 * slot), 3 * slot);
  EXPECT_TRUE(model.planRoutedExperts(0, {0, 1, 2, 3}));
}

// Slots withheld from a layer that is not open yet are counted, not opened for: the load gives
// back what the memory there is cannot hold without opening every layer file (or hashing it,
// under the full policy), and the layer withholds them when its first use opens it.
TEST(ModelLoad, SlotsWithheldFromClosedLayersOpenNoFile) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  const uint64_t slot = model.expertSlotBytes();
  std::filesystem::remove(pack.dir + "/packed_experts/layer_01.bin");  // a hash would fail now
  EXPECT_EQ(model.withholdExpertSlots(5 * slot, 1), 5 * slot);        // 3 of layer 0, 2 of layer 1
  EXPECT_EQ(model.openLayerFileCount(), 0);
  EXPECT_EQ(model.withheldExpertSlotBytes(), 5 * slot);
  EXPECT_EQ(model.unfilledExpertSlotBytes(), 3 * slot);
  EXPECT_EQ(model.withholdExpertSlots(slot, 1), slot);  // layer 1's third
  EXPECT_EQ(model.withholdExpertSlots(slot, 1), 0u);    // one usable slot a layer is kept
  EXPECT_EQ(model.readmitExpertSlots(slot), slot);      // layer 0's, the first of the fewest usable
  model.fetchRoutedExperts(0, {2});
  EXPECT_EQ(model.routedExpertStreamer(0)->withheldSlotCount(), 2);
  EXPECT_EQ(model.withheldExpertSlotBytes(), 5 * slot);
  EXPECT_FALSE(model.planRoutedExperts(0, {0, 1, 3}));  // two usable slots
  EXPECT_EQ(model.unfilledExpertSlotBytes(), 2 * slot);  // one of layer 0, one of layer 1
}

// An uncached read lands in the streamer's next slot: the expert that slot held on record is
// forgotten, so a later plan reads it again; before, the plan took the other expert's bytes as
// a hit.
TEST(ModelLoad, AnUncachedReadLeavesNoOtherExpertOnRecordInItsSlot) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  model.fetchRoutedExperts(1, {3, 0});  // slots 0 and 1
  expectExpertBytes(model.routedExpert(1, 1), 1, 1, 16384);  // the cursor's slot 0
  EXPECT_EQ(model.routedExpertStreamer(1)->residentExperts(), (std::set<int64_t>{0}));
  auto plan = model.planRoutedExperts(1, {3, 0});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cachePlan.hits, 1);
  auto views = model.fetchRoutedExperts(*plan);
  expectExpertBytes(views[0], 1, 3, 16384);
  expectExpertBytes(views[1], 1, 0, 16384);
}

// The read-advice estimate of a layer opens it as every operation naming a layer does, so a
// missing layer file is reported there; with no miss it opens nothing.
TEST(ModelLoad, TheAdviceEstimateOpensItsLayer) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  std::filesystem::remove(pack.dir + "/packed_experts/layer_01.bin");
  EXPECT_EQ(model.routedExpertAdviceByteEstimate(1, 0), 0u);
  EXPECT_EQ(loadError([&] { model.routedExpertAdviceByteEstimate(1, 3); }).kind(), ModelLoadKind::missingFile);
  EXPECT_EQ(model.routedExpertAdviceByteEstimate(0, 3), 3u * 16384u);
  EXPECT_EQ(model.openLayerFileCount(), 1);
}

// A reinstall moves a new pack into the loaded one's place. Whatever sits at the path then, a
// loaded model reads its experts from the files it verified, through the directory it opened:
// the newcomer's experts beside the old resident weights would be another model's.
TEST(ModelLoad, ExpertsComeFromTheLoadedDirectoryAfterItsPathIsReplaced) {
  namespace fs = std::filesystem;
  const std::string dir = scratchDir();
  Pack pack = writePack(dir + "/model.tarnel");
  Model model = loadPack(pack, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  fs::copy(pack.dir, dir + "/new.tarnel", fs::copy_options::recursive);
  for (const char* layer : {"layer_00.bin", "layer_01.bin"}) {
    const std::string path = dir + "/new.tarnel/packed_experts/" + layer;
    std::string bytes = readFile(path);
    for (char& b : bytes) b = static_cast<char>(~b);
    writeFile(path, bytes);
  }
  fs::rename(pack.dir, dir + "/old.tarnel");
  fs::rename(dir + "/new.tarnel", pack.dir);
  auto views = model.fetchRoutedExperts(0, {1, 2});
  expectExpertBytes(views[0], 0, 1, 16384);
  expectExpertBytes(views[1], 0, 2, 16384);
  std::vector<uint8_t> early(16384);
  model.routedExpertStreamer(1)->readEarly(3, early.data());
  for (uint64_t i = 0; i < early.size(); i += 97) ASSERT_EQ(early[i], expertByte(1, 3, i)) << i;
}

TEST(ModelLoad, AsynchronousOpeningOfAMissingLayerFileReportsOnTheNextUse) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256);
  std::filesystem::remove(pack.dir + "/packed_experts/layer_01.bin");
  model.beginOpeningRoutedExpertStreamer(1);
  ModelError e = loadError([&] { model.planRoutedExperts(1, {0}); });
  EXPECT_STREQ(e.what(), "model.tarnel is missing required file packed_experts/layer_01.bin");
}

TEST(ModelLoad, EarlyReadsOverlapTheCurrentLayerAndAreAdoptedWithoutCopy) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  NextLayerExpertPrefetcher prefetcher(model, {{"SKERROW_EARLY_EXPERT_READS", "2"}});
  ASSERT_EQ(prefetcher.stagingCount(), 2u);
  prefetcher.beginForward();
  // Layer 0 runs while the guessed experts of layer 1 are read on the prefetcher's queue.
  const float scores[] = {0.1f, 0.9f, 0.2f, 0.8f};
  auto next = model.routedExpertStreamer(1);
  auto guess = NextLayerExpertPrefetcher::choose(scores, 4, next->residentExperts(), 2);
  EXPECT_EQ(guess, (std::vector<int64_t>{1, 3}));
  auto layer0 = model.fetchRoutedExperts(0, {0, 1});
  prefetcher.issue(1, guess, next);
  expectExpertBytes(layer0[1], 0, 1, 16384);
  // Layer 1 chooses 3 and 2: 3 was read early and is adopted, 2 is read on demand.
  auto plan = model.planRoutedExperts(1, {3, 2});
  ASSERT_TRUE(plan);
  auto adopted = prefetcher.adopt(*plan, *next);
  EXPECT_EQ(adopted, (std::set<int64_t>{0}));
  auto views = model.fetchRoutedExperts(*plan, adopted, [&] { prefetcher.waitForAdopted(); });
  expectExpertBytes(views[0], 1, 3, 16384);
  expectExpertBytes(views[1], 1, 2, 16384);
  EXPECT_EQ(next->residentExperts(), (std::set<int64_t>{2, 3}));
  prefetcher.beginForward();
  EXPECT_EQ(prefetcher.stats().reads, 2u);
  EXPECT_EQ(prefetcher.stats().used, 1u);
  EXPECT_EQ(prefetcher.stats().forwards, 2u);
  EXPECT_DOUBLE_EQ(*prefetcher.stats().precision(), 0.5);
}

// A decode step's guesses of a layer's experts fill only its empty slots, never one holding an
// expert, and a second read of the layer goes to other slots and leaves an expert already being
// read alone; the guesses routing then chooses are counted.
TEST(ModelLoad, GuessesFillOnlyEmptySlots) {
  Pack pack = writePack(scratchDir(), {.layers = 2, .experts = 8});
  Model model = loadPack(pack, ModelIntegrityPolicy::sizeCheckTrustedReceipt, 4);
  auto streamer = model.routedExpertStreamer(1);
  model.fetchRoutedExperts(1, {0, 1});
  ExpertPrefetches guesses;
  EXPECT_TRUE(guesses.start(model, 1, {4, 0}));     // 0 is held: 4 takes an empty slot
  EXPECT_TRUE(guesses.start(model, 1, {4, 5, 6}));  // 4 is on its way: 5 takes the last empty slot
  EXPECT_FALSE(guesses.start(model, 1, {6, 7}));    // no empty slot left
  guesses.await(1);
  EXPECT_EQ(streamer->residentExperts(), (std::set<int64_t>{0, 1, 4, 5}));
  auto plan = model.planRoutedExperts(1, {4, 5});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->cachePlan.hits, 2);
  const std::vector<TensorView> views = model.routedExpertBuffers(*plan);
  expectExpertBytes(views[0], 1, 4, 16384);
  expectExpertBytes(views[1], 1, 5, 16384);
  guesses.settle(1, {4, 7});
  EXPECT_EQ(guesses.stats(), (ExpertPrefetchStats{2, 1}));
}

TEST(EarlyReads, GuessAndSwitch) {
  const float scores[] = {0.5f, 0.9f, 0.9f, 0.1f};
  using P = NextLayerExpertPrefetcher;
  EXPECT_EQ(P::choose(scores, 4, {}, 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(P::choose(scores, 4, {1}, 2), (std::vector<int64_t>{2, 0}));
  EXPECT_TRUE(P::choose(scores, 4, {}, 0).empty());
  const float withNaN[] = {NAN, 0.2f, 0.9f};  // a NaN first keeps every later id behind it
  EXPECT_EQ(P::choose(withNaN, 3, {}, 3), (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(P::readsPerLayer({}), 1);
  std::pair<const char*, int64_t> cases[] = {{"4", 4}, {"+3", 3}, {"8", 8}, {"0", 1}, {"9", 1}, {"-2", 1}, {" 3", 1}, {"abc", 1}, {"", 1},
                                             // a whole number is read whatever its leading zeros; one past 64 bits is none
                                             {"00000000000000000000004", 4}, {"-0000000000000000000000", 1},
                                             {"99999999999999999999", 1}, {"+", 1}};
  for (auto [text, n] : cases) EXPECT_EQ(P::readsPerLayer({{"SKERROW_EARLY_EXPERT_READS", text}}), n) << text;
}

// An early read is adopted at the first miss of its expert in the plan: two reads of one expert
// both go there (the second takes the slot's place from the first), and a second miss of that
// expert is read on demand.
TEST(ModelLoad, EarlyReadsAreAdoptedAtTheFirstMissOfTheirExpert) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  NextLayerExpertPrefetcher prefetcher(model, {{"SKERROW_EARLY_EXPERT_READS", "2"}});
  auto streamer = model.routedExpertStreamer(1);
  prefetcher.issue(1, {2, 2}, streamer);
  auto plan = model.planRoutedExperts(1, {2, 2});
  ASSERT_TRUE(plan);
  auto adopted = prefetcher.adopt(*plan, *streamer);
  EXPECT_EQ(adopted, (std::set<int64_t>{0}));
  EXPECT_EQ(prefetcher.stats().used, 1u);
  EXPECT_TRUE(std::all_of(prefetcher.pending().begin(), prefetcher.pending().end(), [](const auto& p) { return p.adopted; }));
  auto views = model.fetchRoutedExperts(*plan, adopted, [&] { prefetcher.waitForAdopted(); });
  expectExpertBytes(views[0], 1, 2, 16384);
  expectExpertBytes(views[1], 1, 2, 16384);
  prefetcher.issue(1, {3}, streamer);  // the staging buffers, exchanged, serve again
  auto next = model.planRoutedExperts(1, {3});
  ASSERT_TRUE(next);
  auto again = prefetcher.adopt(*next, *streamer);
  expectExpertBytes(model.fetchRoutedExperts(*next, again, [&] { prefetcher.waitForAdopted(); })[0], 1, 3, 16384);
}

TEST(ModelLoad, AFailedEarlyReadIsReportedByTheNextIssue) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::fullSha256, 4);
  NextLayerExpertPrefetcher prefetcher(model, {});
  EXPECT_EQ(prefetcher.stagingCount(), 1u);
  auto streamer = model.routedExpertStreamer(1);
  prefetcher.issue(1, {9}, streamer);  // outside the layer file
  auto plan = model.planRoutedExperts(1, {1});
  EXPECT_TRUE(prefetcher.adopt(*plan, *streamer).empty());
  EXPECT_NO_THROW(model.fetchRoutedExperts(*plan));
  EXPECT_THROW(prefetcher.beginForward(), StreamerError);
  EXPECT_THROW(prefetcher.issue(1, {}, streamer), StreamerError);  // pending unchanged: again
}

}  // namespace
}  // namespace skerrow::testing

namespace skerrow::testing {
namespace {

// The prefill's streamed tiles reach the model's expert cache through the tile source: plans
// keep clear of the slots a running tile reads, and fetched views hold the experts' bytes.
TEST(ModelLoad, ModelServesStreamedPrefillTiles) {
  Pack pack = writePack(scratchDir());
  Model model = loadPack(pack, ModelIntegrityPolicy::sizeCheckTrustedReceipt, 4);
  ModelTileExpertSource source(model);
  auto plan = source.planRoutedExperts(1, {3, 0}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->layer, 1);
  EXPECT_EQ(plan->misses, (std::vector<int64_t>{0, 1}));
  auto slots = source.fetchRoutedExperts(*plan);
  ASSERT_EQ(slots.size(), 2u);
  auto bytes = [](const SlotView& s) { return static_cast<const uint8_t*>(s.buffer->contents()) + s.offset; };
  for (uint64_t i = 0; i < 16384; i += 211) {
    ASSERT_EQ(bytes(slots[0])[i], expertByte(1, 3, i));
    ASSERT_EQ(bytes(slots[1])[i], expertByte(1, 0, i));
  }
  std::set<int64_t> busy(plan->assignedSlots.begin(), plan->assignedSlots.end());
  auto next = source.planRoutedExperts(1, {1, 2}, busy);
  ASSERT_TRUE(next);
  for (int64_t s : next->assignedSlots) EXPECT_FALSE(busy.count(s)) << s;
  // Four slots, two busy, three new experts: no plan keeps clear of the busy slots.
  EXPECT_FALSE(source.planRoutedExperts(1, {1, 2, 3}, {0, 1, 2}));
  auto direct = source.fetchRoutedExperts(0, {2});
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(bytes(direct[0])[5], expertByte(0, 2, 5));
}

} // namespace
} // namespace skerrow::testing
