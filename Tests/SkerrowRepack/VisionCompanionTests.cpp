// Vision companions: remote install bound to its text pack, the verifier, the local writer, and
// the refusal of a companion cut from another checkpoint.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/InstallLock.h"
#include "SkerrowRepackCore/RemoteVisionCompanionInstaller.h"
#include "SkerrowRepackCore/RepackCommand.h"
#include "TestSupport.h"

namespace skerrow::testing {
namespace {

class VisionCompanion : public HubTest {
 protected:
  RemoteVisionCompanionOptions visionOptions(const std::string& text, const std::string& out, bool resume = false) {
    auto o = RemoteVisionCompanionOptions::fromSource(SupportedModelSource::defaultRow(), text, out, std::nullopt, true, resume,
                                                      hub.baseURL());
    o.rangeChunkBytes = 1024;
    o.writeTileBytes = 700;
    o.minFreeReserveBytes = 0;
    return o;
  }
};

TEST_F(VisionCompanion, InstallsBoundToItsTextPackAndVerifies) {
  const std::string text = dir + "/G.tarnel", companion = dir + "/G.vision.tarnel";
  install(options(text));
  // A kill in the middle of the copy is resumed.
  auto crashing = visionOptions(text, companion);
  crashing.stageHookForTesting = [](const std::string& s) {
    if (s == "afterRange") throw SimulatedCrash();
  };
  RepackAudit audit;
  EXPECT_THROW(RemoteVisionCompanionInstaller(crashing, audit).run(nullptr), SimulatedCrash);
  RepackAudit audit2;
  auto result = RemoteVisionCompanionInstaller(visionOptions(text, companion, true), audit2).run(nullptr);
  EXPECT_GT(result.reusedBytes, 0u);
  EXPECT_EQ(result.tensorCount, static_cast<int64_t>(fixture.visionTensorCount));

  auto manifest = TarnelVisionManifestCodec::decode(readAll(companion + "/manifest.json"));
  ASSERT_FALSE(manifest.tensors.empty());
  EXPECT_EQ(manifest.tensors.front().name.rfind("vision_tower.patch_embedder.", 0), 0u);
  EXPECT_EQ(manifest.modelID, kGemmaRepo);
  std::vector<std::string> order;
  for (const auto& t : manifest.tensors) order.push_back(t.name);
  EXPECT_LT(std::find(order.begin(), order.end(), "vision_tower.encoder.layers.0.attn.weight"),
            std::find(order.begin(), order.end(), "vision_tower.encoder.layers.10.attn.weight"));
  int calls = 0;
  auto v = VisionPackVerifier::verify(companion, std::nullopt, text, true, [&](uint64_t, uint64_t) { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(v.sourceRevision, kCommit);
  EXPECT_EQ(TarnelVisionLockPathsV1::useLockURL(companion + "/"), VisionPackMutationLock::lockPath(companion));

  // Rewriting the text pack's manifest breaks the binding.
  {
    std::ofstream(text + "/manifest.json", std::ios::app) << " ";
  }
  try {
    VisionPackVerifier::verify(companion, std::nullopt, text, false, nullptr);
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_STREQ(e.what(), "install state is incompatible: vision companion text manifest binding changed");
  }
}

TEST_F(VisionCompanion, RefusesASourceOtherThanTheTextPacksCheckpoint) {
  const std::string text = dir + "/G.tarnel", companion = dir + "/G.vision.tarnel";
  install(options(text));
  Fixture other = makeGemmaFixture(shape, "other");
  hub.setRepository(kGemmaRepo, kCommit, other.files);
  std::ostringstream out, err;
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HF_ENDPOINT") return hub.baseURL();
    return std::nullopt;
  };
  int status = runRepackCommand({"x", "--write-vision", "--model", "gemma4", "--text-model", text, "--output", companion},
                                out, err, env);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(),
            "vision-write failed: install state is incompatible: vision companion belongs to a different text checkpoint\n");
  EXPECT_EQ(Posix::entryKind(companion + ".partial"), Posix::EntryKind::absent);
  EXPECT_EQ(Posix::entryKind(companion), Posix::EntryKind::absent);
}

TEST_F(VisionCompanion, LocalWriterMatchesTheRemoteInstall) {
  const std::string text = dir + "/G.tarnel";
  install(options(text));
  const std::string local = dir + "/checkpoint";
  Posix::createDirectory(local);
  for (const auto& [name, f] : fixture.files) std::ofstream(local + "/" + name, std::ios::binary) << f.bytes;
  RepackAudit audit;
  auto written = VisionPackWriter::write({local, text, dir + "/L.vision.tarnel", kCommit, false}, audit);
  RepackAudit audit2;
  auto remote = RemoteVisionCompanionInstaller(visionOptions(text, dir + "/R.vision.tarnel"), audit2).run(nullptr);
  EXPECT_EQ(written.manifestSha256, remote.manifestSha256);
  VisionPackVerifier::verify(dir + "/L.vision.tarnel", std::nullopt, text, true, nullptr);
  try {
    VisionPackWriter::write({local, text, dir + "/L.vision.tarnel", kCommit, false}, audit);
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_NE(std::string(e.what()).find("; pass --overwrite"), std::string::npos);
  }
}

}  // namespace
}  // namespace skerrow::testing
