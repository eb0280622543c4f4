// The hub cache as huggingface_hub keeps it, and the environment that places it: where the cache
// lies and which hub is asked (HF_HUB_CACHE, HF_HOME, HF_ENDPOINT, ...), the blobs/refs/snapshots
// layout with its relative links and lock files, and snapshots whose links appear only once
// every file is in place.
#include "Hub/DownloadError.h"
#include "Hub/HubClient.h"
#include "Hub/HubEnvironment.h"
#include "Hub/HubError.h"

#include "HubTestFiles.h"
#include "LoopbackHub.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace hub;
using hubtest::readFile;
using hubtest::scratch;
using skerrow::testing::LoopbackHub;
namespace fs = std::filesystem;

namespace {

HubEnvironment::Lookup variables(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";

struct HubCache : ::testing::Test {
  LoopbackHub server;
  std::string weights = std::string(200000, 'w');
  fs::path cache;
  void SetUp() override {
    cache = scratch() / "hub";
    std::map<std::string, LoopbackHub::File> files;
    files["config.json"] = {"{\"model_type\":\"llama\"}", "", 0, false};
    files["model.safetensors"] = {weights, "", 0, true};
    files["tokenizer.json"] = {"{\"v\":1}", "", 0, false};
    files["nested/deeper/chat.jinja"] = {"{{ x }}", "", 0, false};
    server.setRepository("org/model", kCommit, files);
  }
  HubClient client(int attempts = 4) const {
    auto env = HubEnvironment::read(variables({{"HF_ENDPOINT", server.baseURL() + "/"}, {"HF_HUB_CACHE", cache.string()}}));
    auto o = env.clientOptions();
    o.retry.firstDelay = std::chrono::milliseconds(5);
    o.retry.maxAttempts = attempts;
    return HubClient(o);
  }
};

} // namespace

TEST(HubEnvironment, FindsTheCacheAndTheHubAsHuggingFaceHubDoes) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string cache;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub"},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "~/hf"}}, "/h/hf/hub"},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}}, "/old"},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}, {"HF_HUB_CACHE", "~"}}, "/h"},
      {{{"HOME", "/h"}, {"HF_HOME", ""}}, "/h/.cache/huggingface/hub"},  // empty counts as unset
  };
  for (const auto& c : cases) {
    auto env = HubEnvironment::read(variables(c.vars));
    EXPECT_EQ(env.cacheDirectory, fs::path(c.cache)) << c.cache;
    EXPECT_EQ(env.endpoint, "https://huggingface.co");
    EXPECT_FALSE(env.offline);
    EXPECT_FALSE(env.token);
  }
  auto env = HubEnvironment::read(variables({{"HOME", "/h"},
                                             {"HF_ENDPOINT", "http://mirror.test:8080//"},
                                             {"HF_TOKEN", "hf_x"},
                                             {"HF_HUB_OFFLINE", "True"},
                                             {"HF_HUB_DOWNLOAD_TIMEOUT", "300"},
                                             {"HF_HUB_ETAG_TIMEOUT", "1500000000"}}));
  EXPECT_EQ(env.endpoint, "http://mirror.test:8080");
  EXPECT_EQ(env.token, "hf_x");
  EXPECT_TRUE(env.offline);
  auto o = env.clientOptions();
  EXPECT_EQ(o.endpoint, "http://mirror.test:8080");
  EXPECT_EQ(o.cacheDirectory, fs::path("/h/.cache/huggingface/hub"));
  EXPECT_EQ(o.stallSeconds, 300);
  EXPECT_EQ(o.connectTimeoutSeconds, 1000000000) << "a huge timeout is kept within reach";
  EXPECT_TRUE(o.offline);
  for (const char* off : {"0", "false", "no", "off", "maybe"})
    EXPECT_FALSE(HubEnvironment::read(variables({{"HF_HUB_OFFLINE", off}})).offline) << off;
  for (const char* bad : {"0", "-5", "soon", "10s"})
    EXPECT_FALSE(HubEnvironment::read(variables({{"HF_HUB_DOWNLOAD_TIMEOUT", bad}})).downloadTimeoutSeconds) << bad;
}

TEST_F(HubCache, LaysOutBlobsRefsAndSnapshotsAsHuggingFaceHubDoes) {
  fs::path snap = client().snapshot({"org/model", "main", {}, 4, false});
  fs::path repo = cache / "models--org--model";
  EXPECT_EQ(snap, repo / "snapshots" / kCommit);
  EXPECT_EQ(readFile(repo / "refs" / "main"), kCommit) << "the commit alone, no line break";
  // Large files are stored under their SHA-256, the others under their git blob id; each
  // snapshot entry is a relative link that climbs out of the snapshot to blobs/.
  const std::string weightsBlob = LoopbackHub::sha256Hex(weights);
  const std::string configBlob = LoopbackHub::gitBlobSha1("{\"model_type\":\"llama\"}");
  EXPECT_EQ(fs::read_symlink(snap / "model.safetensors"), fs::path("../../blobs") / weightsBlob);
  EXPECT_EQ(fs::read_symlink(snap / "config.json"), fs::path("../../blobs") / configBlob);
  EXPECT_EQ(fs::read_symlink(snap / "nested/deeper/chat.jinja"),
            fs::path("../../../../blobs") / LoopbackHub::gitBlobSha1("{{ x }}"));
  EXPECT_EQ(readFile(snap / "nested/deeper/chat.jinja"), "{{ x }}");
  std::set<std::string> blobs;
  for (const auto& e : fs::directory_iterator(repo / "blobs")) blobs.insert(e.path().filename().string());
  EXPECT_EQ(blobs.size(), 4u) << "no unfinished blob is left";
  EXPECT_TRUE(blobs.count(weightsBlob));
  EXPECT_TRUE(fs::exists(cache / ".locks" / "models--org--model" / (weightsBlob + ".lock")));
  EXPECT_FALSE(server.requests().empty()) << "HF_ENDPOINT names the hub that is asked";

  // A second call finds every blob in place and fetches nothing.
  server.clearRequests();
  EXPECT_EQ(client().snapshot({"org/model", "main", {}, 4, false}), snap);
  for (const auto& r : server.requests()) EXPECT_NE(r.path.find("/api/"), std::string::npos) << r.path;

  // Offline, the snapshot comes from the cache alone.
  auto offline = HubEnvironment::read(variables({{"HF_ENDPOINT", "http://127.0.0.1:9"}, {"HF_HUB_CACHE", cache.string()},
                                                 {"HF_HUB_OFFLINE", "1"}}));
  EXPECT_EQ(HubClient(offline.clientOptions()).snapshot({"org/model", "main", {}, 4, false}), snap);
}

TEST_F(HubCache, ASnapshotLinksItsFilesOnlyOnceAllAreInPlace) {
  LoopbackHub::Fault gone;
  gone.remaining = 100;
  gone.status = 404;
  server.setFault("tokenizer.json", gone);
  EXPECT_THROW(client(1).snapshot({"org/model", "main", {}, 1, false}), DownloadError);
  fs::path repo = cache / "models--org--model";
  EXPECT_TRUE(fs::exists(repo / "blobs" / LoopbackHub::sha256Hex(weights))) << "what arrived is kept";
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / kCommit / "model.safetensors")))
      << "a snapshot with weights but without its tokenizer would look complete";
  server.clearFaults();
  server.clearRequests();
  fs::path snap = client().snapshot({"org/model", "main", {}, 1, false});
  EXPECT_EQ(readFile(snap / "tokenizer.json"), "{\"v\":1}");
  for (const auto& r : server.requests())
    EXPECT_EQ(r.path.find("model.safetensors"), std::string::npos) << "the kept blob is not fetched again";
}

TEST_F(HubCache, WaitsForAnotherProcessThatHoldsABlobsLock) {
  // huggingface_hub holds <cache>/.locks/<repo folder>/<blob>.lock while it fetches a blob.
  const std::string blob = LoopbackHub::sha256Hex(weights);
  fs::path lock = cache / ".locks" / "models--org--model" / (blob + ".lock");
  fs::create_directories(lock.parent_path());
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::jthread downloader([&] {
    client().snapshot({"org/model", "main", {"model.safetensors"}, 1, false});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load()) << "the download waits while the other holder works";
  // The other holder finishes the blob; nothing is fetched after the lock is released.
  fs::create_directories(cache / "models--org--model" / "blobs");
  std::ofstream(cache / "models--org--model" / "blobs" / blob, std::ios::binary) << weights;
  server.clearRequests();
  ::close(fd);
  downloader.join();
  EXPECT_TRUE(done.load());
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find("model.safetensors"), std::string::npos) << r.path;
}

// The cache is shared: what another program put there stays as it is. A snapshot file kept as a
// copy (huggingface_hub on a disk without links), a link of another form to a complete blob and a
// ref that already names the commit are neither fetched again, replaced nor rewritten.
TEST_F(HubCache, KeepsWhatAnotherProgramPutInTheCache) {
  const fs::path repo = cache / "models--org--model";
  const fs::path snap = repo / "snapshots" / kCommit;
  const std::string config = "{\"model_type\":\"llama\"}";
  const fs::path configBlob = repo / "blobs" / LoopbackHub::gitBlobSha1(config);
  fs::create_directories(snap);
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  std::ofstream(repo / "refs" / "main", std::ios::binary) << kCommit;
  std::ofstream(snap / "model.safetensors", std::ios::binary) << weights;
  std::ofstream(configBlob, std::ios::binary) << config;
  fs::create_symlink(fs::absolute(configBlob), snap / "config.json");
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(repo / "refs" / "main", earlier);
  fs::last_write_time(snap / "model.safetensors", earlier);

  EXPECT_EQ(client().snapshot({"org/model", "main", {}, 2, false}), snap);
  EXPECT_EQ(fs::last_write_time(repo / "refs" / "main"), earlier) << "a ref that names the commit is not written";
  EXPECT_FALSE(fs::exists(repo / "refs" / "main.tmp"));
  EXPECT_FALSE(fs::is_symlink(snap / "model.safetensors")) << "the copy is not replaced by a link";
  EXPECT_EQ(fs::last_write_time(snap / "model.safetensors"), earlier);
  EXPECT_EQ(fs::read_symlink(snap / "config.json"), fs::absolute(configBlob)) << "the other program's link stays";
  EXPECT_FALSE(fs::exists(repo / "blobs" / LoopbackHub::sha256Hex(weights))) << "the copy is not fetched again";
  for (const auto& r : server.requests())
    if (r.path.find("/resolve/") != std::string::npos)
      EXPECT_TRUE(r.path.find("tokenizer.json") != std::string::npos || r.path.find("chat.jinja") != std::string::npos)
          << "fetched again: " << r.path;
  EXPECT_EQ(readFile(snap / "tokenizer.json"), "{\"v\":1}") << "what is missing still comes";
}

// The weights are linked last: a snapshot whose linking stops part way (a crash, a power cut, an
// entry that cannot be replaced) holds no weight file before every other file is in, so it never
// passes for a complete model.
TEST_F(HubCache, ASnapshotStoppedWhileItsFilesAreLinkedHoldsNoWeightsYet) {
  const fs::path snap = cache / "models--org--model" / "snapshots" / kCommit;
  fs::create_directories(snap / "tokenizer.json" / "in-the-way");
  EXPECT_ANY_THROW(client().snapshot({"org/model", "main", {}, 2, false}));
  EXPECT_TRUE(fs::exists(snap / "config.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(snap / "model.safetensors")));
  fs::remove_all(snap / "tokenizer.json");
  EXPECT_EQ(client().snapshot({"org/model", "main", {}, 2, false}), snap);
  EXPECT_EQ(readFile(snap / "model.safetensors"), weights);
}

// Writers of one ref at the same time (two Brindles, or another program beside us) each put a
// whole ref in place and leave nothing else in refs/: a file another program keeps there under a
// name of its own is not touched, and a write that fails takes its temporary file with it.
TEST_F(HubCache, WritersOfOneRefAtOnceEachSucceedAndLeaveOnlyTheRef) {
  const fs::path refs = cache / "models--org--model" / "refs";
  auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(refs)) names.insert(e.path().filename().string());
    return names;
  };
  const std::string other(40, 'f');
  fs::create_directories(refs);
  std::ofstream(refs / "main.tmp", std::ios::binary) << "another program's";
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < 500; ++i) try {
            writeCacheFileAtomically(refs / "main", w ? kCommit : other);
          } catch (const std::exception&) {
            ++failures;
          }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string ref = readFile(refs / "main");
  EXPECT_TRUE(ref == kCommit || ref == other) << ref;
  EXPECT_EQ(entries(), (std::set<std::string>{"main", "main.tmp"}));
  EXPECT_EQ(readFile(refs / "main.tmp"), "another program's");

  // Downloads of the model at once all answer the snapshot and write the same ref, also while
  // they link the same snapshot's entries side by side.
  for (int round = 0; round < 12; ++round) {
    fs::remove(refs / "main");
    fs::remove_all(cache / "models--org--model" / "snapshots");
    std::vector<std::jthread> downloads;
    for (int d = 0; d < 4; ++d)
      downloads.emplace_back([&] {
        try {
          client().snapshot({"org/model", "main", {}, 2, false});
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readFile(refs / "main"), kCommit);
  EXPECT_EQ(entries(), (std::set<std::string>{"main", "main.tmp"}));

  // A ref whose place is taken (here by a folder) is not written, and nothing of the try is left;
  // the refusal keeps its errno for the caller's sentence.
  fs::create_directories(refs / "v1" / "in-the-way");
  try {
    writeCacheFileAtomically(refs / "v1", kCommit);
    ADD_FAILURE() << "written over a folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_TRUE(e.code() == std::errc::is_a_directory || e.code() == std::errc::directory_not_empty) << e.what();
    EXPECT_EQ(e.path1(), refs / "v1");
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"main", "main.tmp", "v1"}));
}
