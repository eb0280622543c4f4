// Text installs against the loopback hub: the finished pack, dry runs, kill-and-resume,
// transfer faults, redirects and where the token may travel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "SkerrowFormat/TarnelManifest.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "SkerrowFormat/TarnelResidentIndex.h"
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"
#include "SkerrowRepackCore/RepackCommand.h"
#include "SkerrowRepackCore/Sha256Stream.h"
#include "SkerrowRepackCore/VerifiedInstallTool.h"
#include "TestSupport.h"

namespace skerrow::testing {
namespace {

using nlohmann::json;

std::string expectedSlice(const std::string& tensor, uint64_t offset, uint64_t size) {
  std::string s(size, '\0');
  fillTensorBytes(tensor, offset, s.data(), size);
  return s;
}

class TextInstall : public HubTest {};

LoopbackHub::Fault fault(int remaining, int status, std::string retryAfter = "", uint64_t cutAfter = UINT64_MAX,
                         std::string contentRange = "") {
  LoopbackHub::Fault f;
  f.remaining = remaining;
  f.status = status;
  f.retryAfter = std::move(retryAfter);
  f.cutAfter = cutAfter;
  f.contentRange = std::move(contentRange);
  return f;
}

TEST_F(TextInstall, ProducesAVerifiablePackWithTheSourceBytesInPlace) {
  const std::string out = dir + "/g.tarnel";
  RepackAudit audit;
  RemoteStreamingRepacker repacker(options(out), audit);
  auto result = repacker.run(nullptr);
  EXPECT_EQ(result.resolvedCommit, kCommit);
  EXPECT_GT(result.rangeRequestCount, 3);
  EXPECT_EQ(Posix::entryKind(out + ".partial"), Posix::EntryKind::absent);
  EXPECT_EQ(Posix::entryKind(out + ".resume.json"), Posix::EntryKind::absent);

  // The format module accepts what the repacker wrote.
  TarnelManifestV1 manifest = TarnelManifestCodec::decode(readAll(out + "/manifest.json"));
  EXPECT_EQ(manifest.modelID, kGemmaRepo);
  auto layout = TarnelPackedExpertsLayoutCodec::decode(readAll(out + "/packed_experts/layout.json"));
  TarnelV1StructuralValidator::crossValidate(manifest, layout);
  std::string weights = readAll(out + "/model_weights.bin");
  auto* bytes = reinterpret_cast<const uint8_t*>(weights.data());
  auto header = TarnelResidentIndexCodec::decodeHeader(bytes, weights.size());
  auto entries = TarnelResidentIndexCodec::decodeRegion(bytes, weights.size(), header);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().name, "language_model.model.embed_tokens.weight");
  EXPECT_EQ(weights.substr(entries.front().fileOffset, entries.front().sizeBytes),
            expectedSlice("language_model.model.embed_tokens.weight", 0, entries.front().sizeBytes));

  // Expert 2's down projection of layer 1 sits at its blob offset.
  const auto& expert = layout.layers[1].experts[2];
  const auto& down = expert.tensors.at("down");
  std::string layer = readAll(out + "/packed_experts/" + layout.layers[1].file);
  EXPECT_EQ(layer.substr(expert.offset + down.offset, down.size),
            expectedSlice("language_model.model.layers.1.experts.switch_glu.down_proj.weight", 2 * down.size, down.size));

  // Receipt: final path, and which source files were checked against which published digest.
  json receipt = json::parse(readAll(out + "/verified-install.json"));
  EXPECT_EQ(receipt["modelDirectoryPath"], out);
  EXPECT_EQ(receipt["sourceRevision"], kCommit);
  EXPECT_EQ(receipt["manifestSha256"], Sha256Stream::hex(readAll(out + "/manifest.json")));
  EXPECT_EQ(receipt["sourceVerification"]["tokenizer.json"],
            "sha256 " + LoopbackHub::sha256Hex(fixture.files["tokenizer.json"].bytes));
  EXPECT_EQ(receipt["sourceVerification"]["config.json"], "git-blob-sha1 " + LoopbackHub::gitBlobSha1(fixture.configJSON));
  EXPECT_TRUE(receipt["files"].contains("tokenizer/chat_template.jinja"));
  EXPECT_FALSE(receipt["files"].contains("tokenizer/special_tokens_map.json"));

  // verify-install re-hashes and catches a flipped byte.
  std::ostringstream o, e;
  EXPECT_EQ(runRepackCommand({"x", "--verify-install", "--input-tarnel", out}, o, e, processEnvironment()), 0) << e.str();
  EXPECT_NE(o.str().find("Receipt: " + out + "/verified-install.json"), std::string::npos);
  {
    int fd = ::open((out + "/packed_experts/layer_01.bin").c_str(), O_RDWR);
    char c;
    ASSERT_EQ(::pread(fd, &c, 1, 100), 1);
    c = static_cast<char>(c ^ 1);
    ASSERT_EQ(::pwrite(fd, &c, 1, 100), 1);
    ::close(fd);
  }
  std::ostringstream o2, e2;
  EXPECT_EQ(runRepackCommand({"x", "--verify-install", "--input-tarnel", out}, o2, e2, processEnvironment()), 1);
  EXPECT_EQ(e2.str(), "verification failed: configuration invalid: packed_experts/layer_01.bin SHA mismatch\n");

  // Two experts naming one region are refused before any data file is hashed.
  json layoutJSON = json::parse(readAll(out + "/packed_experts/layout.json"));
  layoutJSON["layers"][0]["experts"][1]["offset"] = 0;
  Posix::atomicWrite(layoutJSON.dump(), out + "/packed_experts/layout.json", out + "/packed_experts");
  try {
    VerifiedInstallTool::verify({out});
    FAIL();
  } catch (const RepackError& err) {
    EXPECT_STREQ(err.what(), "configuration invalid: packed_experts/layer_00.bin expert 1 shares its region with another expert");
  }

  // A malformed entry anywhere in layout.json is reported before any value is checked: here the
  // first layer's index is out of range and the second has no expert list.
  layoutJSON["layers"][0]["layer"] = 99;
  layoutJSON["layers"][1].erase("experts");
  Posix::atomicWrite(layoutJSON.dump(), out + "/packed_experts/layout.json", out + "/packed_experts");
  try {
    VerifiedInstallTool::verify({out});
    FAIL();
  } catch (const RepackError& err) {
    EXPECT_EQ(std::string(err.what()).rfind("configuration invalid: packed_experts/layout.json invalid: ", 0), 0u)
        << err.what();
  }
}

TEST_F(TextInstall, DryRunNeverChangesAnything) {
  const std::string out = dir + "/sub/g.tarnel";
  auto result = install(options(out, false, false, true));
  EXPECT_TRUE(result.dryRun);
  EXPECT_EQ(result.plan.layers.size(), static_cast<size_t>(shape.layers));  // the plan it sized
  EXPECT_EQ(Posix::entryKind(dir + "/sub"), Posix::EntryKind::absent);  // not even the parent or the lock file

  // With a saved download, a dry run with --resume leaves the checkpoint byte for byte.
  const std::string out2 = dir + "/h.tarnel";
  auto crashing = options(out2);
  int ranges = 0;
  crashing.stageHookForTesting = [&](const std::string& s) {
    if (s == "afterRange" && ++ranges == 2) throw SimulatedCrash();
  };
  EXPECT_THROW(install(crashing), SimulatedCrash);
  std::string before = readAll(out2 + ".resume.json");
  auto dry = install(options(out2, false, true, true));
  EXPECT_GT(dry.reusedBytes, 0u);
  EXPECT_EQ(readAll(out2 + ".resume.json"), before);
}

TEST_F(TextInstall, SurvivesAKillAtEveryStage) {
  const std::string reference = dir + "/reference.tarnel";
  install(options(reference));
  const std::string want = readAll(reference + "/model_weights.bin") + readAll(reference + "/packed_experts/layer_00.bin");
  for (std::string stage : {"afterSnapshot", "afterReserve", "afterFirstCheckpoint", "afterRange", "afterCopy",
                            "beforeManifest", "beforePromote", "afterPromote"}) {
    SCOPED_TRACE(stage);
    const std::string out = dir + "/" + stage + ".tarnel";
    auto crashing = options(out);
    crashing.stageHookForTesting = [&](const std::string& s) {
      if (s == stage) throw SimulatedCrash();
    };
    EXPECT_THROW(install(crashing), SimulatedCrash);
    // The application's rule: --resume when both pieces of a saved download exist.
    bool saved = Posix::entryKind(out + ".partial") == Posix::EntryKind::directory &&
                 Posix::entryKind(out + ".resume.json") == Posix::EntryKind::regular;
    std::string notice;
    auto next = options(out, true, saved);
    next.notice = [&](const std::string& line) { notice = line; };
    install(next);
    if (stage == "afterSnapshot" || stage == "afterReserve" || stage == "afterPromote") {
      EXPECT_NE(notice.find("discarded an incomplete saved download"), std::string::npos);
    }
    EXPECT_EQ(readAll(out + "/model_weights.bin") + readAll(out + "/packed_experts/layer_00.bin"), want);
    EXPECT_EQ(Posix::entryKind(out + ".resume.json"), Posix::EntryKind::absent);
    VerifiedInstallTool::verify({out});
  }
}

// The bytes downloaded only grow, and each range is recorded complete before the next one is
// fetched: at every checkpoint write the checkpoint holds exactly the bytes reported so far.
TEST_F(TextInstall, DownloadProgressGrowsAndEachRangeIsRecordedBeforeTheNext) {
  const std::string out = dir + "/g.tarnel";
  std::vector<uint64_t> downloaded;
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, uint64_t>> atCheckpoint;  // (bytes in the checkpoint, bytes reported)
  auto o = options(out);
  o.stageHookForTesting = [&](const std::string& stage) {
    if (stage != "afterRange") return;
    uint64_t recorded = 0;
    for (const auto& r : RemoteInstallCheckpoint::load(out + ".resume.json").completedRanges) recorded += r.sourceBytes;
    atCheckpoint.emplace_back(recorded, downloaded.empty() ? 0 : downloaded.back());
  };
  RepackAudit audit;
  RemoteStreamingRepacker(std::move(o), audit).run([&](const ModelInstallProgress& p) {
    if (p.stage != ModelInstallProgress::Stage::copyingPayload) return;
    downloaded.push_back(p.b);
    total = p.c;
  });
  ASSERT_GT(atCheckpoint.size(), 3u);
  EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
  EXPECT_EQ(downloaded.back(), total);
  for (auto [recorded, reported] : atCheckpoint) EXPECT_EQ(recorded, reported);
}

TEST_F(TextInstall, ResumeFetchesOnlyMissingAndDamagedRanges) {
  const std::string out = dir + "/g.tarnel";
  auto crashing = options(out);
  int ranges = 0;
  crashing.stageHookForTesting = [&](const std::string& s) {
    if (s == "afterRange" && ++ranges == 4) throw SimulatedCrash();
  };
  EXPECT_THROW(install(crashing), SimulatedCrash);
  auto checkpoint = RemoteInstallCheckpoint::load(out + ".resume.json");
  ASSERT_EQ(checkpoint.completedRanges.size(), 4u);
  // Damage the bytes of one completed range: it must be fetched again, the others kept.
  auto result = install(options(out, false, true));
  EXPECT_GT(result.reusedBytes, 0u);
  EXPECT_LT(result.downloadedThisRunBytes, result.remoteBytesToDownload);
  VerifiedInstallTool::verify({out});

  const std::string out2 = dir + "/h.tarnel";
  ranges = 0;
  auto again = options(out2);
  again.stageHookForTesting = crashing.stageHookForTesting;
  EXPECT_THROW(install(again), SimulatedCrash);
  {
    int fd = ::open((out2 + ".partial/model_weights.bin").c_str(), O_RDWR);
    char c = 0x55;
    ASSERT_EQ(::pwrite(fd, &c, 1, 16384 + 3), 1);  // inside the first resident tensor
    ::close(fd);
  }
  auto second = install(options(out2, false, true));
  EXPECT_EQ(readAll(out2 + "/model_weights.bin"), readAll(out + "/model_weights.bin"));
  EXPECT_GT(second.downloadedThisRunBytes, result.downloadedThisRunBytes);
}

// A saved download whose files no longer match the plan (a layer file cut short) is rebuilt empty
// and fetched whole, with a checkpoint that lists none of the old ranges; a checkpoint naming a
// range the plan does not have is refused and leaves the saved download byte for byte.
TEST_F(TextInstall, ResumeRebuildsAPartialDirectoryThatNoLongerMatchesAndRefusesUnknownRanges) {
  auto crashAfter = [&](const std::string& out, int count) {
    auto crashing = options(out);
    auto ranges = std::make_shared<int>(0);
    crashing.stageHookForTesting = [ranges, count](const std::string& s) {
      if (s == "afterRange" && ++*ranges == count) throw SimulatedCrash();
    };
    EXPECT_THROW(install(crashing), SimulatedCrash);
  };
  const std::string out = dir + "/g.tarnel";
  crashAfter(out, 3);
  ASSERT_EQ(::truncate((out + ".partial/packed_experts/layer_00.bin").c_str(), 100), 0);
  std::vector<size_t> listed;
  auto resumed = options(out, false, true);
  resumed.stageHookForTesting = [&](const std::string& s) {
    if (s == "afterRange") listed.push_back(RemoteInstallCheckpoint::load(out + ".resume.json").completedRanges.size());
  };
  auto result = install(resumed);
  EXPECT_EQ(result.reusedBytes, 0u);
  EXPECT_EQ(result.downloadedThisRunBytes, result.remoteBytesToDownload);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), 1u);
  VerifiedInstallTool::verify({out});

  const std::string out2 = dir + "/h.tarnel";
  crashAfter(out2, 2);
  auto checkpoint = RemoteInstallCheckpoint::load(out2 + ".resume.json");
  checkpoint.completedRanges.front().id = "range-99999999";
  std::sort(checkpoint.completedRanges.begin(), checkpoint.completedRanges.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  checkpoint.write(out2 + ".resume.json", dir);
  const std::string savedCheckpoint = readAll(out2 + ".resume.json");
  const std::string savedLayer = readAll(out2 + ".partial/packed_experts/layer_00.bin");
  try {
    install(options(out2, false, true));
    ADD_FAILURE() << "resumed";
  } catch (const RepackError& e) {
    EXPECT_NE(std::string(e.what()).find("checkpoint contains an unknown range"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readAll(out2 + ".resume.json"), savedCheckpoint);
  EXPECT_EQ(readAll(out2 + ".partial/packed_experts/layer_00.bin"), savedLayer);
}

TEST_F(TextInstall, SavedDownloadRulesAndDiscard) {
  const std::string out = dir + "/g.tarnel";
  auto crashing = options(out);
  crashing.stageHookForTesting = [](const std::string& s) {
    if (s == "afterRange") throw SimulatedCrash();
  };
  EXPECT_THROW(install(crashing), SimulatedCrash);
  try {
    install(options(out));
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_STREQ(e.what(), "install state is incompatible: saved download exists; resume or discard it");
  }
  std::ostringstream o, e;
  EXPECT_EQ(runRepackCommand({"x", "--discard-partial", "--output", out}, o, e, processEnvironment()), 0);
  EXPECT_EQ(o.str(), "Discarded saved download for " + out + "\n");
  EXPECT_EQ(Posix::entryKind(out + ".partial"), Posix::EntryKind::absent);
  try {
    install(options(out, false, true));
    FAIL();
  } catch (const RepackError& err) {
    EXPECT_EQ(std::string(err.what()), "no resumable install state exists for " + out + ".resume.json");
  }
  // A fresh run that fails before its first checkpoint leaves nothing behind.
  hub.setFault("model-00001-of-00002.safetensors", fault(100, 404));
  EXPECT_THROW(install(options(out)), RepackError);
  EXPECT_EQ(Posix::entryKind(out + ".partial"), Posix::EntryKind::absent);
}

// A configuration that parses but describes a model the engine cannot run is refused with the
// engine's reason before any payload byte is fetched, instead of after the download with a pack
// that will not load; nothing is left behind.
TEST_F(TextInstall, APackTheEngineCannotLoadIsRefusedBeforeTheDownload) {
  const struct {
    const char* key;
    json value;
  } cases[] = {
      {"top_k_experts", 8},         // more experts per token than the layer has
      {"head_dim", 0},              // no attention width
      {"layer_types", {"full_attention"}},  // one layer kind for two layers
      {"vocab_size", 0},            // no vocabulary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json config = json::parse(fixture.configJSON);
    config["text_config"][c.key] = c.value;
    auto files = fixture.files;
    files["config.json"].bytes = config.dump(2);
    hub.setRepository(kGemmaRepo, kCommit, files);
    const std::string out = dir + "/" + c.key + ".tarnel";
    try {
      install(options(out));
      ADD_FAILURE() << "installed";
    } catch (const RepackError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("configuration invalid: checkpoint would make a pack the engine cannot load: ", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(Posix::entryKind(out), Posix::EntryKind::absent);
    EXPECT_EQ(Posix::entryKind(out + ".partial"), Posix::EntryKind::absent);
    EXPECT_EQ(Posix::entryKind(out + ".resume.json"), Posix::EntryKind::absent);
  }
}

// The disk an install still needs: outputs less what saved ranges already hold, never below
// zero, plus one range chunk; a total past 64 bits (a server may claim any sizes) is refused
// rather than wrapping to a small figure that any disk satisfies.
TEST(DiskNeed, CountsWhatIsLeftAndOneRangeChunk) {
  auto ranges = [](std::vector<uint64_t> sizes) {
    std::vector<RemoteCompletedRange> out;
    for (uint64_t size : sizes) out.push_back({"range-00000000", std::string(64, 'a'), size, size});
    return out;
  };
  const struct {
    uint64_t outputs;
    std::vector<uint64_t> saved;
    int64_t chunk;
    std::optional<uint64_t> need;
  } cases[] = {
      {1000, {}, 64, 1064},
      {1000, {300, 200}, 64, 564},
      {100, {300}, 64, 64},
      {UINT64_MAX - 64, {}, 64, UINT64_MAX},
      {UINT64_MAX - 10, {}, 64, std::nullopt},
      {10, {UINT64_MAX, 1}, 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs);
    try {
      EXPECT_EQ(remainingInstallBytes(c.outputs, ranges(c.saved), c.chunk), c.need);
    } catch (const RepackError& e) {
      EXPECT_EQ(c.need, std::nullopt);
      EXPECT_EQ(std::string(e.what()), "configuration invalid: disk-space requirement overflows UInt64");
    }
  }
}

// What a caller learns of an output path's saved download before it starts an install.
TEST(SavedCheckpoint, ReportsTheSavedDownloadOfAnOutputPath) {
  const std::string out = scratchDirectory() + "/g.tarnel";
  RemoteInstallCheckpoint saved;
  saved.repoID = kGemmaRepo;
  saved.requestedRevision = "main";
  saved.resolvedCommit = kCommit;
  saved.sourceIndexSHA256 = std::string(64, 'a');
  saved.planFingerprint = std::string(64, 'b');
  saved.totalSourceBytes = 10;
  const std::string together = "install state at " + out + ".partial is corrupt: partial directory and checkpoint must exist together";
  struct Case {
    bool partial, checkpoint;
    std::string revision, error;
  };
  const std::vector<Case> cases{{false, false, "main", ""},
                                {true, false, "main", together},
                                {false, true, "main", together},
                                {true, true, "main", ""},
                                {true, true, "v2", "install state is incompatible: saved download belongs to a different source"}};
  for (const Case& c : cases) {
    Posix::removeTree(out + ".partial", true);
    ::unlink((out + ".resume.json").c_str());
    if (c.partial) Posix::createDirectory(out + ".partial");
    if (c.checkpoint) saved.write(out + ".resume.json", parentPath(out));
    SCOPED_TRACE(std::to_string(c.partial) + std::to_string(c.checkpoint) + c.revision);
    try {
      auto found = RemoteStreamingRepacker::savedCheckpoint(out, kGemmaRepo, c.revision);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(found.has_value(), c.partial);
      if (found) {
        EXPECT_EQ(*found, saved);
      }
    } catch (const RepackError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(TextInstall, TokenOnlyReachesTheHubOrigin) {
  install(options(dir + "/g.tarnel", false, false, false, std::string("hf_secret")));
  int hubRequests = 0, storageRequests = 0;
  for (const auto& r : hub.requests()) {
    if (r.port == hub.storagePort()) {
      ++storageRequests;
      EXPECT_EQ(r.header("Authorization"), "") << r.path;
    } else {
      ++hubRequests;
      EXPECT_EQ(r.header("Authorization"), "Bearer hf_secret") << r.path;
    }
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  }
  EXPECT_GT(storageRequests, 0);
  EXPECT_GT(hubRequests, 0);
  hub.clearRequests();
  install(options(dir + "/h.tarnel", false, false, false, std::string("")));
  for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), "");
}

struct FaultCase {
  const char* name;
  LoopbackHub::Fault fault;
  int redirects;
  const char* error;  // empty: the install succeeds
  uint64_t retries;
};

class TransferFaults : public HubTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransferFaults, AreRetriedOrReported) {
  const auto& c = GetParam();
  const std::string shard = "model-00002-of-00002.safetensors";
  hub.setFault(shard, c.fault);
  hub.setSameHostRedirects("config.json", c.redirects);
  RepackAudit audit;
  RemoteStreamingRepacker repacker(options(dir + "/g.tarnel"), audit);
  if (std::string(c.error).empty()) {
    repacker.run(nullptr);
    EXPECT_EQ(audit.remoteRangeRetries, c.retries);
    for (const auto& r : audit.remoteRetries) EXPECT_EQ(r.label.rfind("downloadRangeToTempFile:", 0), 0u);
  } else {
    try {
      repacker.run(nullptr);
      FAIL();
    } catch (const RepackError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferFaults,
    ::testing::Values(FaultCase{"ServerBusy", fault(2, 503, "0"), 0, "", 2},
                      FaultCase{"CutTransfer", fault(1, 0, "", 4), 0, "", 1},
                      FaultCase{"RetryAfterBeyondCap", fault(1, 503, "7200"), 0, "remote Retry-After 7200 exceeds 3600-second cap", 0},
                      FaultCase{"NotFound", fault(1, 404), 0, "remote HTTP 404: http://127.0.0.1", 0},
                      FaultCase{"WrongContentRange", fault(1, 0, "", UINT64_MAX, "bytes 0-1/2"), 0, "wrong Content-Range bytes 0-1/2", 0},
                      FaultCase{"FiveRedirectsFollowed", fault(0, 0), 5, "", 0},
                      FaultCase{"SixthRedirectRefused", fault(0, 0), 6, "remote redirect rejected for", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextInstall, PinsAreCheckedAndUnpinnedRowsResolveOnce) {
  // A pinned commit is what the install asks for; one the hub does not have stops it.
  SupportedModelSource::setPinsForTesting("gemma4", std::string(40, 'f'), "");
  try {
    install(options(dir + "/a.tarnel"));
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_NE(std::string(e.what()).find("/resolve/ffff"), std::string::npos) << e.what();
  }
  // A pinned index digest that differs is refused before planning.
  SupportedModelSource::setPinsForTesting("gemma4", kCommit, std::string(64, '0'));
  try {
    install(options(dir + "/b.tarnel"));
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_EQ(e.errorCase(), RepackError::Case::sourceFingerprintRejected);
  }
  // The right pins install; the checkpoint of an unpinned install records the commit it resolved.
  SupportedModelSource::setPinsForTesting("gemma4", kCommit, Sha256Stream::hex(fixture.files["model.safetensors.index.json"].bytes));
  EXPECT_EQ(install(options(dir + "/c.tarnel")).resolvedCommit, kCommit);
  SupportedModelSource::setPinsForTesting("gemma4", "", "");
  auto crashing = options(dir + "/d.tarnel");
  crashing.stageHookForTesting = [](const std::string& s) {
    if (s == "afterFirstCheckpoint") throw SimulatedCrash();
  };
  EXPECT_THROW(install(crashing), SimulatedCrash);
  auto cp = RemoteInstallCheckpoint::load(dir + "/d.tarnel.resume.json");
  EXPECT_EQ(cp.requestedRevision, "main");
  EXPECT_EQ(cp.resolvedCommit, kCommit);
  hub.clearRequests();
  install(options(dir + "/d.tarnel", false, true));
  for (const auto& r : hub.requests())
    if (r.port != hub.storagePort()) {
      EXPECT_NE(r.path.find("/resolve/" + kCommit + "/"), std::string::npos) << r.path;
    }
}

// The commit a HEAD reports is taken when it is 40 characters long, whatever the characters; any
// other length stops the resolution.
TEST_F(TextInstall, HeadResolutionTakesAFortyCharacterCommit) {
  struct Case {
    std::string commit;
    bool accepted;
  };
  const std::vector<Case> cases = {{kCommit, true},
                                   {std::string(40, 'z'), true},
                                   {"release-2026-12-31_snapshot.of.the-model", true},
                                   {kCommit.substr(0, 39), false},
                                   {kCommit + "0", false}};
  for (const auto& c : cases) {
    hub.setRepository(kGemmaRepo, c.commit, fixture.files);
    HuggingFaceRemoteSource source{kGemmaRepo, "main", std::nullopt, std::nullopt, catalogueDownloadSession(),
                                   hub.baseURL(), dir, RemoteRetryPolicy{1, 0, 0, 0}};
    if (c.accepted) {
      EXPECT_EQ(source.resolveFileInfo("config.json", nullptr).resolvedCommit, c.commit);
    } else {
      try {
        source.resolveFileInfo("config.json", nullptr);
        ADD_FAILURE() << c.commit;
      } catch (const RepackError& e) {
        EXPECT_STREQ(e.what(), "remote protocol invalid: missing full X-Repo-Commit for config.json");
      }
    }
  }
}

class UnindexedInstall : public HubTest {
 protected:
  void SetUp() override {
    shape.withIndex = false;
    HubTest::SetUp();
  }
};

TEST_F(UnindexedInstall, WritesTheCanonicalIndexOfItsShards) {
  auto result = install(options(dir + "/g.tarnel"));
  EXPECT_EQ(result.resolvedCommit, kCommit);
  json manifest = json::parse(readAll(dir + "/g.tarnel/manifest.json"));
  EXPECT_EQ(manifest["sourceSnapshotHash"].get<std::string>().substr(0, 7), "sha256:");
}

}  // namespace
}  // namespace skerrow::testing
