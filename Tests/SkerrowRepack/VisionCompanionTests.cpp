// Vision companions: remote install bound to its text pack, the verifier, the local writer, and
// the refusal of a companion cut from another checkpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/InstallLock.h"
#include "SkerrowRepackCore/RemoteVisionCompanionInstaller.h"
#include "SkerrowRepackCore/RepackCommand.h"
#include "TestSupport.h"

namespace skerrow::testing {
namespace {

// Adds companion options and a local copy of the checkpoint to the hub fixture. Each test first
// installs a text pack, because a companion is bound to one.
class VisionCompanion : public HubTest {
 protected:
  // Overwrite is passed as true here, unlike the default in options, so these installs may replace
  // an existing output. As with the text options, 1024 is not a multiple of 700, which keeps range
  // and tile edges apart.
  RemoteVisionCompanionOptions visionOptions(const std::string& text, const std::string& out, bool resume = false) {
    auto o = RemoteVisionCompanionOptions::fromSource(SupportedModelSource::defaultRow(), text, out, std::nullopt, true, resume,
                                                      hub.baseURL());
    o.rangeChunkBytes = 1024;
    o.writeTileBytes = 700;
    o.minFreeReserveBytes = 0;
    return o;
  }
  /// The fixture checkpoint as files in a local folder, for the local writer.
  std::string localCheckpoint() {
    const std::string local = dir + "/checkpoint";
    Posix::createDirectory(local);
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before the writer reads them. Binary mode keeps them identical to what the hub serves.
    for (const auto& [name, f] : fixture.files) std::ofstream(local + "/" + name, std::ios::binary) << f.bytes;
    return local;
  }
};

TEST_F(VisionCompanion, InstallsBoundToItsTextPackAndVerifies) {
  const std::string text = dir + "/G.tarnel", companion = dir + "/G.vision.tarnel";
  install(options(text));
  // A kill in the middle of the copy is resumed.
  auto crashing = visionOptions(text, companion);
  // Throwing from the stage hook at the first "afterRange" stops the run once some data has been
  // copied but before the companion is finished. The second run needs that partial state to have
  // anything to reuse.
  crashing.stageHookForTesting = [](const std::string& s) {
    if (s == "afterRange") throw SimulatedCrash();
  };
  RepackAudit audit;
  EXPECT_THROW(RemoteVisionCompanionInstaller(crashing, audit).run(nullptr), SimulatedCrash);
  RepackAudit audit2;
  // Resume is true and no hook is set, so this run finishes the job. A nonzero reusedBytes shows
  // that it continued from the interrupted copy instead of starting again.
  auto result = RemoteVisionCompanionInstaller(visionOptions(text, companion, true), audit2).run(nullptr);
  EXPECT_GT(result.reusedBytes, 0u);
  EXPECT_EQ(result.tensorCount, static_cast<int64_t>(fixture.visionTensorCount));

  auto manifest = TarnelVisionManifestCodec::decode(readAll(companion + "/manifest.json"));
  ASSERT_FALSE(manifest.tensors.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // this prefix.
  EXPECT_EQ(manifest.tensors.front().name.rfind("vision_tower.patch_embedder.", 0), 0u);
  EXPECT_EQ(manifest.modelID, kGemmaRepo);
  std::vector<std::string> order;
  for (const auto& t : manifest.tensors) order.push_back(t.name);
  // Compares positions in the manifest, not the names themselves. If layer 0 were absent, find
  // would return end and the check would fail.
  EXPECT_LT(std::find(order.begin(), order.end(), "vision_tower.encoder.layers.0.attn.weight"),
            std::find(order.begin(), order.end(), "vision_tower.encoder.layers.10.attn.weight"));
  int calls = 0;
  // Passing the text pack's path makes the verifier check the binding as well as the companion.
  // The callback only counts its calls.
  auto v = VisionPackVerifier::verify(companion, std::nullopt, text, true, [&](uint64_t, uint64_t) { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(v.sourceRevision, kCommit);
  // Two separate functions derive the lock path and must agree, or a reader and a writer would
  // lock different files. The trailing slash on one side shows that it does not change the result.
  EXPECT_EQ(TarnelVisionLockPathsV1::useLockURL(companion + "/"), VisionPackMutationLock::lockPath(companion));

  // Rewriting the text pack's manifest breaks the binding.
  {
    // A trailing space leaves the JSON's meaning unchanged but alters the file's bytes, so the
    // failure below shows that the binding covers the exact bytes.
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
  // The replacement is served under the same repository and commit as the installed text pack, so
  // neither name can reveal the change; only the checkpoint's contents can.
  Fixture other = makeGemmaFixture(shape, "other");
  hub.setRepository(kGemmaRepo, kCommit, other.files);
  std::ostringstream out, err;
  // The command reads its environment through this function, so it is pointed at the loopback hub
  // without changing the process environment. Every other variable appears unset.
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HF_ENDPOINT") return hub.baseURL();
    return std::nullopt;
  };
  int status = runRepackCommand({"x", "--write-vision", "--model", "gemma4", "--text-model", text, "--output", companion},
                                out, err, env);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(),
            "vision-write failed: install state is incompatible: vision companion belongs to a different text checkpoint\n");
  // A refusal must leave nothing behind, neither a staging folder nor a finished companion.
  EXPECT_EQ(Posix::entryKind(companion + ".partial"), Posix::EntryKind::absent);
  EXPECT_EQ(Posix::entryKind(companion), Posix::EntryKind::absent);
}

// A caller may hand the installer the metadata, the processor configuration and the byte
// provider itself; the hub then serves only what that provider asks for.
TEST_F(VisionCompanion, OverridesStandInForTheDownloads) {
  const std::string text = dir + "/G.tarnel", companion = dir + "/G.vision.tarnel";
  install(options(text));
  auto o = visionOptions(text, companion);
  RepackAudit fetching;
  Posix::createDirectory(dir + "/meta");
  // This fetch uses the hub itself. It runs before the request log is cleared, so its JSON
  // downloads do not count against the installer.
  RemoteSnapshot snapshot = RemoteSnapshot::fetch(remoteMetadataSource(o, std::nullopt, dir + "/meta"), dir + "/meta", true,
                                                  &fetching, o.knownIndexSHA256);
  // Wraps the real range provider and forwards each call unchanged, counting the calls on the way.
  // The installer therefore still receives genuine tensor bytes.
  struct Counting : SourceByteProvider {
    HTTPRangeSourceByteProvider inner;
    int copies = 0;
    Counting(HTTPRangeSourceByteProvider p) : inner(std::move(p)) {}
    void copy(const std::vector<CoalescedRangeCopy>& c, const std::set<std::string>& s, const std::string& p,
              const std::string& t, RepackAudit& a, const std::function<void(uint64_t)>& progress,
              const std::function<void(const RemoteCompletedRange&)>& done) override {
      ++copies;
      inner.copy(c, s, p, t, a, progress, done);
    }
  };
  // The provider is built for the commit the snapshot resolved to, so its ranges come from the
  // same revision as the metadata. The test keeps a shared pointer to read the count after the
  // run.
  auto provider = std::make_shared<Counting>(HTTPRangeSourceByteProvider(
      remoteMetadataSource(o, snapshot.resolvedCommit, dir + "/meta"), snapshot.remoteFiles, o.writeTileBytes));
  const std::string processor = "{\"processor_class\": \"given\"}";
  RepackAudit audit;
  RemoteVisionCompanionInstaller installer(o, audit);
  installer.snapshotOverride = snapshot;
  installer.processorOverride = processor;
  installer.sourceProvider = provider;
  hub.clearRequests();
  installer.run(nullptr);
  EXPECT_EQ(provider->copies, 1);
  EXPECT_EQ(readAll(companion + "/processor_config.json"), processor);
  // Metadata and processor configuration were both supplied, so no JSON path may show up among the
  // requests made during the run.
  for (const auto& r : hub.requests())
    EXPECT_EQ(r.path.find(".json"), std::string::npos) << r.method << " " << r.path;
  VisionPackVerifier::verify(companion, std::nullopt, text, true, nullptr);
}

TEST_F(VisionCompanion, LocalWriterMatchesTheRemoteInstall) {
  const std::string text = dir + "/G.tarnel";
  install(options(text));
  const std::string local = localCheckpoint();
  RepackAudit audit;
  // Only a source whose index digest is a Gemma 4 row's is written: an unknown digest is refused
  // even when the text pack it is bound to was made from it, and so is a text-only row's.
  const std::string digest = LoopbackHub::sha256Hex(fixture.files["model.safetensors.index.json"].bytes);
  const std::string refused = "source fingerprint " + digest + " for model.safetensors.index.json is not in known set";
  // The empty entry tries the digest with no pin added; "qwen36" then pins the same digest to
  // another row. Both must give the same message, and ADD_FAILURE lets the loop go on to the
  // second case if the first fails.
  for (const char* row : {"", "qwen36"}) {
    if (*row) SupportedModelSource::setPinsForTesting(row, "", digest);
    try {
      VisionPackWriter::write({local, text, dir + "/L.vision.tarnel", kCommit, false}, audit);
      ADD_FAILURE() << row;
    } catch (const RepackError& e) {
      EXPECT_EQ(e.what(), refused) << row;
    }
    EXPECT_EQ(Posix::entryKind(dir + "/L.vision.tarnel.partial"), Posix::EntryKind::absent);
  }
  // TearDown resets only the gemma4 row, so this one has to be undone here. The digest is then
  // pinned to gemma4, which makes the same source acceptable.
  SupportedModelSource::setPinsForTesting("qwen36", "", "");
  SupportedModelSource::setPinsForTesting("gemma4", "", digest);
  auto written = VisionPackWriter::write({local, text, dir + "/L.vision.tarnel", kCommit, false}, audit);
  RepackAudit audit2;
  auto remote = RemoteVisionCompanionInstaller(visionOptions(text, dir + "/R.vision.tarnel"), audit2).run(nullptr);
  // Equal digests mean byte-identical manifests, although one companion was made from local files
  // and the other over HTTP, under different output names.
  EXPECT_EQ(written.manifestSha256, remote.manifestSha256);
  VisionPackVerifier::verify(dir + "/L.vision.tarnel", std::nullopt, text, true, nullptr);
  try {
    // The output now exists and the last field, overwrite, is false, so a repeat must be refused
    // with a hint at the option.
    VisionPackWriter::write({local, text, dir + "/L.vision.tarnel", kCommit, false}, audit);
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_NE(std::string(e.what()).find("; pass --overwrite"), std::string::npos);
  }
}

// An old companion that cannot be removed after the exchange is reported, with the new one in
// place and the old one left at the partial path.
TEST_F(VisionCompanion, AnOldCompanionThatCannotBeRemovedIsReported) {
  const std::string text = dir + "/G.tarnel", companion = dir + "/L.vision.tarnel";
  install(options(text));
  const std::string local = localCheckpoint();
  SupportedModelSource::setPinsForTesting("gemma4", "", LoopbackHub::sha256Hex(fixture.files["model.safetensors.index.json"].bytes));
  RepackAudit audit;
  VisionPackWriter::write({local, text, companion, kCommit, false}, audit);
  // This extra file is the obstacle: once it is immutable it cannot be unlinked, so the folder
  // holding it cannot be removed either. The folder itself can still be renamed.
  std::ofstream(companion + "/pinned") << "x";
  struct Immutable {
    std::string path;
    bool set = false;
    bool flag(bool on) {
      // Read-only access is enough for these ioctls, and an immutable file cannot be opened for
      // writing. The current flags are read first so that only the immutable bit changes.
      FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      int flags = 0;
      if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    // Clears the flag even when an assertion fails; otherwise the next run could not empty its
    // scratch folder. It acts only when set is true, so the temporary used below leaves the flag
    // on.
    ~Immutable() {
      if (set) flag(false);
    }
  } moved{companion + ".partial/pinned"};
  // Setting the flag needs file system support and a Linux privilege, so the test is skipped where
  // either is missing.
  if (!Immutable{companion + "/pinned"}.flag(true)) GTEST_SKIP() << "the file system keeps no immutable flag here";
  moved.set = true;  // the flag travels with the old companion to the partial path
  // The last field is now true, so the new companion is exchanged with the old one and the error
  // comes from the removal that follows.
  EXPECT_THROW(VisionPackWriter::write({local, text, companion, kCommit, true}, audit), RepackError);
  // The throw does not undo the exchange: the companion at the final path must still verify
  // against its text pack.
  VisionPackVerifier::verify(companion, std::nullopt, text, true, nullptr);
  EXPECT_EQ(Posix::entryKind(companion + ".partial/pinned"), Posix::EntryKind::regular);
}

}  // namespace
}  // namespace skerrow::testing
