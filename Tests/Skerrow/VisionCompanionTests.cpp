// The vision companion: its location beside a text pack, the store's checks against the loaded
// text pack and the install receipt, tensor-group mapping, and the use lease against a writer's
// exclusive lock.
#include <gtest/gtest.h>

#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Vision/VisionPackError.h"
#include "Skerrow/Vision/VisionPackUseLease.h"
#include "Skerrow/Vision/VisionWeightStore.h"
#include "VisionImageFixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace skerrow {
namespace {

using testing::TempDir;

// This hash and the digest below are both written into the companion and passed to the store, so
// by default the two sides agree. A test makes them differ by changing one side.
const std::string kSnapshot = "snap-1";
const std::string kTextManifestSha = std::string(64, 'a');

// A companion held in memory, so that a test can edit its manifest, receipt or payload before
// write() turns it into files.
struct Companion {
  std::string dir;
  TarnelVisionManifestV1 manifest;
  TarnelVisionReceiptV1 receipt;
  std::string weights, processor = R"({"image_processor_type":"Gemma4ImageProcessor"})";

  // Writes the four files of a companion and works on a copy of the receipt, so the object can be
  // edited and written again. It does not recompute the payload entries: an edit to them reaches
  // the disk as it stands.
  void write() const {
    std::filesystem::create_directories(dir);
    std::string manifestBytes = TarnelVisionManifestCodec::encode(manifest);
    testing::writeFile(dir + "/manifest.json", testing::Bytes(manifestBytes.begin(), manifestBytes.end()));
    TarnelVisionReceiptV1 r = receipt;
    // Filled in only if the test left it empty, so a test can set a digest of its own. The file
    // entry for manifest.json on the next line is recomputed on each write.
    if (r.manifestSha256.empty()) r.manifestSha256 = Sha256Verifier::hashData(manifestBytes);
    r.files["manifest.json"] = {manifestBytes.size(), Sha256Verifier::hashData(manifestBytes)};
    std::string receiptBytes = TarnelVisionReceiptCodec::encode(r);
    testing::writeFile(dir + "/verified-install.json", testing::Bytes(receiptBytes.begin(), receiptBytes.end()));
    testing::writeFile(dir + "/vision_weights.bin", testing::Bytes(weights.begin(), weights.end()));
    testing::writeFile(dir + "/processor_config.json", testing::Bytes(processor.begin(), processor.end()));
  }
};

// Two bf16 tensors of 8 values, one aligned region apart.
Companion makeCompanion(const std::string& dir) {
  Companion c;
  c.dir = dir;
  // The second tensor starts at 16384 and is 16 bytes long, so the file has 16400 bytes. The gap
  // between the two stays zero.
  c.weights.assign(16384 + 16, '\0');
  // The first tensor holds the bytes 1 to 16 and the second 100 to 115, so one byte read back
  // tells which tensor was mapped and at what position.
  for (int i = 0; i < 16; ++i) c.weights[size_t(i)] = char(i + 1), c.weights[16384 + size_t(i)] = char(100 + i);
  auto& m = c.manifest;
  m.modelID = "google/gemma-4-26B-A4B-it";
  m.sourceRevision = "rev1";
  m.sourceIndexSha256 = std::string(64, 'b');
  m.processorConfigSha256 = Sha256Verifier::hashData(c.processor);
  m.compatibleTextSourceSnapshotHash = kSnapshot;
  m.compatibleTextManifestSha256 = kTextManifestSha;
  // The digest must be taken after the weights are filled in above.
  m.files["vision_weights.bin"] = {c.weights.size(), Sha256Verifier::hashData(c.weights)};
  m.files["processor_config.json"] = {c.processor.size(), m.processorConfigSha256};
  TarnelVisionTensorRegionV1 a, b;
  a.name = "vision_tower.encoder.layers.0.a";
  // Eight values of 2 bytes give the 16 bytes of the region; the second tensor has the same size.
  a.offset = 0, a.size = 16, a.shape = {8};
  b.name = "vision_tower.encoder.layers.0.b";
  b.executionPosition = 1, b.offset = 16384, b.size = 16, b.shape = {8};
  m.tensors = {a, b};
  auto& r = c.receipt;
  r.companionDirectoryPath = dir;
  r.compatibleTextManifestSha256 = kTextManifestSha;
  r.sourceRepoID = m.modelID;
  r.sourceRevision = m.sourceRevision;
  r.verificationTimestamp = "2026-12-17T00:00:00Z";
  r.toolVersion = "test";
  // This is a copy. A later change to the receipt's entries leaves the manifest as it was, and the
  // mismatch cases below depend on that.
  r.files = m.files;
  return c;
}

// Returns the message of the refusal, or "<opened>" if the store opened. Exceptions of other types
// pass through and fail the test.
std::string openError(const std::string& dir, const std::string& snapshot = kSnapshot,
                      const std::string& textSha = kTextManifestSha) {
  try {
    VisionWeightStore::open(dir, snapshot, textSha);
  } catch (const VisionPackError& e) {
    return e.what();
  }
  return "<opened>";
}

} // namespace

TEST(VisionCompanion, LocationAndPresence) {
  TempDir tmp;
  const std::string base = tmp.path.string();
  // The companion's name comes from replacing the .tarnel ending, and a trailing slash on the text
  // path makes no difference.
  EXPECT_EQ(VisionPackLocation::companionURL(base + "/gemma.tarnel"), base + "/gemma.vision.tarnel");
  EXPECT_EQ(VisionPackLocation::companionURL(base + "/gemma.tarnel/"), base + "/gemma.vision.tarnel");
  // A name with nothing before the ending and a name without the ending are both refused, since no
  // companion name can be made from them.
  for (const std::string& bad : {base + "/.tarnel", base + "/gemma"}) {
    try {
      VisionPackLocation::companionURL(bad);
      ADD_FAILURE() << bad;
    } catch (const VisionPackError& e) {
      EXPECT_EQ(e.kind(), VisionPackError::Kind::invalidTextModelPath);
      EXPECT_EQ(std::string(e.what()), "text model path is not a .tarnel directory: " + bad);
    }
  }
  // The presence check answers false for a path that companionURL would refuse. It needs a
  // manifest.json inside the directory but does not parse it: an empty directory is not enough,
  // while a one-byte file is.
  EXPECT_FALSE(VisionPackLocation::packLooksPresent(base + "/gemma"));
  EXPECT_FALSE(VisionPackLocation::packLooksPresent(base + "/gemma.tarnel"));
  std::filesystem::create_directories(base + "/gemma.vision.tarnel");
  EXPECT_FALSE(VisionPackLocation::packLooksPresent(base + "/gemma.tarnel"));
  testing::writeFile(base + "/gemma.vision.tarnel/manifest.json", {'x'});
  EXPECT_TRUE(VisionPackLocation::packLooksPresent(base + "/gemma.tarnel"));
}

TEST(VisionCompanion, StoreOpensAndMapsTensorGroups) {
  TempDir tmp;
  Companion c = makeCompanion((tmp.path / "gemma.vision.tarnel").string());
  c.write();
  testing::writeFile(c.dir + "/.DS_Store", {'x'});  // ignored
  auto store = VisionWeightStore::open(c.dir, kSnapshot, std::string(64, 'A'));  // digest case ignored
  auto names = store->tensorNames("vision_tower.encoder.layers.0.");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(store->tensorNames("nothing").empty());
  // The tensors are asked for in reverse. The region lists them in the order of the request, while
  // their offsets follow the file, so names[0] is still at 0 and names[1] at 16384.
  auto region = store->mapRegion({names[1], names[0]}, Device::systemDefault());
  EXPECT_EQ(region.tensors[0].name, names[1]);
  EXPECT_EQ(region.offset(names[0]), 0);
  EXPECT_EQ(region.offset(names[1]), 16384);
  const auto* bytes = region.resident->buffer()->at<uint8_t>(0);
  EXPECT_EQ(bytes[0], 1);
  // The fourth byte of the second tensor, 100 + 3.
  EXPECT_EQ(bytes[16384 + 3], 103);
  // Offsets count from the start of the mapped region, not of the file. Mapped alone, the second
  // tensor moves from 16384 to 0.
  auto single = store->mapRegion({names[1]}, Device::systemDefault());
  EXPECT_EQ(single.offset(names[1]), 0);
  EXPECT_EQ(single.resident->buffer()->at<uint8_t>(0)[0], 100);
  // Returns the message of a refused mapping. The third argument of mapRegion is the largest
  // region the caller accepts.
  auto regionError = [&](std::vector<std::string> n, uint64_t max) {
    try {
      store->mapRegion(n, Device::systemDefault(), max);
    } catch (const VisionPackError& e) {
      return std::string(e.what());
    }
    return std::string("<mapped>");
  };
  EXPECT_EQ(regionError({}, UINT64_MAX), "vision companion metadata is invalid: empty mapped tensor group");
  EXPECT_EQ(regionError({"x"}, UINT64_MAX), "vision companion metadata is invalid: missing tensor x");
  // The limit applies to the whole span from the start of the first tensor to the end of the last,
  // padding included: 16384 + 16 = 16400 bytes, although the tensors hold just 32.
  EXPECT_EQ(regionError(names, 100), "vision tensor " + names[0] + " region 16400 exceeds the compute maximum 100");
  try {
    // A region knows only the tensors it was mapped with, so asking it for the other one throws
    // instead of returning an offset outside its memory.
    single.offset(names[0]);
    ADD_FAILURE();
  } catch (const VisionPackError& e) {
    EXPECT_EQ(std::string(e.what()), "vision companion metadata is invalid: tensor " + names[0] + " is outside mapped region");
  }
}

TEST(VisionCompanion, StoreRefusals) {
  TempDir tmp;
  const std::string dir = (tmp.path / "gemma.vision.tarnel").string();
  EXPECT_EQ(openError(dir), "no vision companion pack at " + dir);
  // Each case edits the companion before it is written, or its files after.
  struct Case {
    // Runs on the companion in memory, so its edit is written out together with digests computed
    // from the edited manifest.
    std::function<void(Companion&)> before;
    // Runs once the files exist, and so can make the disk disagree with a manifest and receipt
    // that were correct when written.
    std::function<void()> after;
    std::string text;
    // The snapshot passed to the store. The case that uses "SNAP-1" shows that letter case counts
    // here, unlike in the text manifest's digest.
    std::string snapshot = kSnapshot;
  };
  auto none = [](Companion&) {};
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {none, nothing, "vision companion does not match the loaded text artifact", "SNAP-1"},
      {[](Companion& c) { c.receipt.sourceRevision = "REV1"; }, nothing,
       "vision companion receipt is invalid: path or manifest binding mismatch"},
      {[&](Companion& c) { c.receipt.companionDirectoryPath = tmp.path.string() + "/other.vision.tarnel"; }, nothing,
       "vision companion receipt is invalid: path or manifest binding mismatch"},
      {[](Companion& c) { c.receipt.files["vision_weights.bin"].size += 1; }, nothing,
       "vision companion receipt is invalid: payload entry mismatch for vision_weights.bin"},
      {none, [&] { std::filesystem::resize_file(dir + "/vision_weights.bin", 16399); },
       "vision_weights.bin size 16399 does not match manifest size 16400"},
      {none,
       [&] {
         // Swaps a single byte and keeps the length, so a comparison of sizes cannot notice the
         // change and the digest has to.
         std::string edited = makeCompanion(dir).processor;
         edited[2] = 'X';
         testing::writeFile(dir + "/processor_config.json", testing::Bytes(edited.begin(), edited.end()));
       },
       "vision companion metadata is invalid: processor_config.json does not match its manifest hash"},
      {none, [&] { std::filesystem::remove(dir + "/vision_weights.bin"); },
       "vision companion directory does not match the v1 contract: " +
           TarnelVisionFormatV1::entryDifference({"manifest.json", "processor_config.json", "verified-install.json",
                                                   "vision_weights.bin"},
                                                  {"manifest.json", "processor_config.json", "verified-install.json"})},
      {none, [&] { testing::writeFile(dir + "/notes.txt", {'x'}); },
       "vision companion directory does not match the v1 contract: " +
           TarnelVisionFormatV1::entryDifference({"manifest.json", "processor_config.json", "verified-install.json",
                                                   "vision_weights.bin"},
                                                  {"manifest.json", "notes.txt", "processor_config.json",
                                                   "verified-install.json", "vision_weights.bin"})},
  };
  for (const auto& c : cases) {
    // The directory is rebuilt from nothing because a case may leave a stray or shortened file
    // behind, and an extra entry alone is enough for a refusal.
    std::filesystem::remove_all(dir);
    Companion comp = makeCompanion(dir);
    c.before(comp);
    comp.write();
    c.after();
    EXPECT_EQ(openError(dir, c.snapshot), c.text);
  }
  // A companion reached through a linked parent directory is the same companion.
  std::filesystem::remove_all(dir);
  // The receipt records the direct path while the store is given the one through the link, so this
  // opens only if the comparison sees through links.
  makeCompanion(dir).write();
  std::filesystem::create_directory_symlink(tmp.path, tmp.path / "link");
  EXPECT_EQ(openError((tmp.path / "link" / "gemma.vision.tarnel").string()), "<opened>");
  // A companion path naming a regular file.
  testing::writeFile(tmp.path / "file.vision.tarnel", {'x'});
  EXPECT_EQ(openError((tmp.path / "file.vision.tarnel").string()),
            "no vision companion pack at " + (tmp.path / "file.vision.tarnel").string());
}

TEST(VisionCompanion, UseLeaseAgainstWritersExclusiveLock) {
  TempDir tmp;
  const std::string companion = (tmp.path / "gemma.vision.tarnel").string();
  std::filesystem::create_directories(companion);
  const std::string lockPath = VisionPackUseLease::lockURL(companion);
  // The lock file lies beside the companion under a hidden name, so it does not count as an extra
  // entry of the directory. The expected path is made canonical because the temporary directory
  // may itself be reached through a link.
  EXPECT_EQ(lockPath, std::filesystem::canonical(tmp.path).string() + "/.gemma.vision.tarnel.use.lock");
  {
    // Shared leases do not exclude one another, so two can be held at the same time.
    auto first = VisionPackUseLease::acquireShared(companion);
    auto second = VisionPackUseLease::acquireShared(companion);
    EXPECT_TRUE(first->holdsLock());
    struct stat st {};
    ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
    // The lock file may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A writer cannot take the exclusive lock while readers hold theirs.
    int writer = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    // flock belongs to the open file description, so a second open in the same process conflicts
    // just as another process would. LOCK_NB makes the call return at once instead of waiting.
    EXPECT_EQ(::flock(writer, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(writer);
  }
  // Released: the writer gets it, and a reader times out while it is held.
  int writer = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  // Both leases went out of scope above, which released the shared locks. The lock file itself
  // stays, since this open does not create it.
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  try {
    // The wait is bounded: 250 milliseconds appear in the message as 0.25 seconds.
    VisionPackUseLease::acquireShared(companion, std::chrono::milliseconds(250));
    ADD_FAILURE() << "lease taken under an exclusive lock";
  } catch (const VisionPackError& e) {
    EXPECT_EQ(std::string(e.what()), "vision companion metadata is invalid: vision companion at " + lockPath +
                                         " is being modified; timed out after 0.25 seconds");
  }
  // Dropped within the timeout: the reader gets in.
  std::thread release([&] {
    // The unlock comes after 100 milliseconds, well inside the 3000 the reader waits. The thread
    // uses the writer's descriptor, which is why it is joined before that descriptor is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(writer, LOCK_UN);
  });
  auto lease = VisionPackUseLease::acquireShared(companion, std::chrono::milliseconds(3000));
  release.join();
  EXPECT_TRUE(lease->holdsLock());
  // The lease has to go before the lock file is replaced by a link below.
  lease.reset();
  ::close(writer);
  // A symbolic link at the lock path is refused.
  std::filesystem::remove(lockPath);
  // The target does not exist, so an open that followed the link with creation allowed would make
  // it. The check after the refusal shows that nothing was created; ELOOP is how the open reports
  // the link.
  std::filesystem::create_symlink(tmp.path / "elsewhere", lockPath);
  try {
    VisionPackUseLease::acquireShared(companion);
    ADD_FAILURE();
  } catch (const VisionPackError& e) {
    EXPECT_EQ(std::string(e.what()),
              "vision companion metadata is invalid: could not open use lock at " + lockPath + ": errno " +
                  std::to_string(ELOOP));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "elsewhere"));
}

} // namespace skerrow
