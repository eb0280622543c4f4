// The snapshot downloader and the hub cache client against the loopback hub on 127.0.0.1.
#include "Hub/DownloadError.h"
#include "Hub/HubClient.h"
#include "Hub/HubError.h"
#include "Hub/Sha256.h"
#include "Hub/FileTransfer.h"
#include "Hub/SnapshotDownloader.h"

#include "HubTestFiles.h"
#include "LoopbackHub.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace hub;
using hubtest::readFile;
using hubtest::scratch;
using skerrow::testing::LoopbackHub;
namespace fs = std::filesystem;

namespace {

// Fills n bytes with a pattern that repeats every 251 bytes: from seed 'w' (119) the first values
// are 119, 126, 133. Within one period all bytes differ, so a resumed file whose second part was
// joined at a wrong offset fails the comparison, unless the shift is a multiple of 251. A run of
// one letter would hide such a fault.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}

// Forty lower-case hexadecimal digits, the form isCommitHash accepts. It also names the snapshot
// folder in the cache tests.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// GoogleTest builds a new fixture for each test, so every test has its own server, request log and
// faults. Changes a test makes to the repository or the listing need no undoing for the next one.
struct Hub : ::testing::Test {
  LoopbackHub server;
  std::string weights = bytes(300000, 'w');
  void SetUp() override {
    std::map<std::string, LoopbackHub::File> files;
    files["config.json"] = {"{\"model_type\":\"llama\"}", "", 0, false};
    // The last field is set for the weights alone: the tests below look for their transfer at the
    // storage port and for their blob under a SHA-256 name.
    files["model.safetensors"] = {weights, "", 0, true};
    files["tokenizer.json"] = {"{\"v\":1}", "", 0, false};
    files["README.md"] = {"# card", "", 0, false};
    files["dir/chat.jinja"] = {"{{ x }}", "", 0, false};
    server.setRepository("org/model", kCommit, files);
  }
  // Points the downloader at this test's server and cuts the first retry delay to 5 ms, so that
  // tests which provoke retries stay quick. Tests that need a cut to be final lower maxAttempts on
  // their copy.
  SnapshotSettings settings() const {
    SnapshotSettings s;
    s.endpoint = server.baseURL();
    s.retry.firstDelay = std::chrono::milliseconds(5);
    return s;
  }
  // Counts file fetches since the log was last cleared. Listing calls go through /api/ and are
  // left out. The name is matched as a substring of the path, so pass one that is not part of
  // another file's name.
  int requestsFor(const std::string& file) const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path.find(file) != std::string::npos && r.path.find("/api/") == std::string::npos) ++n;
    return n;
  }
};

} // namespace

TEST_F(Hub, DownloadsPagedListingIntoDestination) {
  // Five files at two a page make three pages, so the weights and the tokenizer arrive only if the
  // links to the next pages are followed.
  server.setListingPageSize(2);
  fs::path dest = scratch() / "org" / "model";
  std::vector<double> progress;
  SnapshotDownloader::download("org/model", std::nullopt, dest, [&](double f) { progress.push_back(f); }, {}, settings());
  EXPECT_EQ(readFile(dest / "model.safetensors"), weights);
  EXPECT_EQ(readFile(dest / "config.json"), "{\"model_type\":\"llama\"}");
  EXPECT_TRUE(fs::exists(dest / "dir/chat.jinja"));
  EXPECT_FALSE(fs::exists(dest / "README.md"));
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest)));
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // Progress may repeat a value but must not fall, and it has to end at exactly 1.0 and not merely
  // close to it.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
  // Four of the five files: README.md is in the repository but is not selected.
  EXPECT_EQ(SnapshotDownloader::listFiles("org/model", std::nullopt, settings()).size(), 4u);
}

TEST_F(Hub, ListingFailuresAndEmptySelections) {
  fs::path dest = scratch() / "org" / "model";
  server.setListingOverride(404, "");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Couldn't list model files: HTTP 404");
  }
  // The listing answers properly, but neither file is of a kind the downloader selects. That gives
  // an error kind of its own, apart from a listing that failed.
  server.setListingOverride(200, R"([{"type":"file","path":"README.md"},{"type":"file","path":"tokenizer.model"}])");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::noFiles);
    EXPECT_STREQ(e.what(), "No downloadable model files were found in the repository.");
  }
  // Neither failure leaves a staging folder behind, since no file was ever due to be fetched.
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest)));
  // An object in place of the array is a bad answer from the hub, so this one is expected as
  // HubError and not as DownloadError.
  server.setListingOverride(200, "{\"error\":1}");
  EXPECT_THROW(SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings()), HubError);
}

TEST_F(Hub, ResumesAfterACutConnection) {
  fs::path dest = scratch() / "org" / "model";
  LoopbackHub::Fault cut;
  // The fault hits a single request: the first transfer of the weights breaks off after 100000
  // bytes and the retry is served normally.
  cut.remaining = 1;
  cut.cutAfter = 100000;
  server.setFault("model.safetensors", cut);
  SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
  EXPECT_EQ(readFile(dest / "model.safetensors"), weights);
  bool resumed = false;
  // Range offsets count from zero. Bytes 0 to 99999 are on disk, so the first one missing is
  // number 100000.
  for (const auto& r : server.requests())
    if (r.header("Range") == "bytes=100000-") resumed = true;
  EXPECT_TRUE(resumed) << "the retry asks only for the missing bytes";
}

TEST_F(Hub, InterruptedDownloadResumesOnTheNextCall) {
  fs::path dest = scratch() / "org" / "model";
  auto s = settings();
  // With one attempt the cut ends the call. With the default settings the same call would resume
  // by itself, as in the test before, and leave nothing for a second call to take up.
  s.retry.maxAttempts = 1;
  LoopbackHub::Fault cut;
  cut.remaining = 1;
  cut.cutAfter = 120000;
  server.setFault("model.safetensors", cut);
  EXPECT_THROW(SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, s), DownloadError);
  fs::path staging = SnapshotDownloader::stagingDirectory(dest);
  // The unfinished file carries the suffix .incomplete, so it can't be taken for a finished staged
  // file, and its length is the offset the next call resumes from.
  EXPECT_EQ(fs::file_size(staging / "model.safetensors.incomplete"), 120000u);
  EXPECT_FALSE(fs::exists(dest));
  // The log is emptied so that the request checks below see the second call alone.
  server.clearRequests();
  // The fraction goes on from what the first call left, never back to the files before it.
  std::vector<double> progress;
  SnapshotDownloader::download("org/model", std::nullopt, dest, [&](double f) { progress.push_back(f); }, {}, s);
  EXPECT_EQ(readFile(dest / "model.safetensors"), weights);
  ASSERT_FALSE(progress.empty());
  // The total is the four selected files: 300000 bytes of weights, 22 of config.json and 7 each
  // for tokenizer.json and dir/chat.jinja, together 300036. With 120000 bytes already there, the
  // first report has to be about 0.4 or more.
  EXPECT_GE(progress.front(), 120000.0 / 300036.0);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << i;
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  EXPECT_EQ(requestsFor("config.json"), 0) << "verified staged files are not fetched again";
  bool resumed = false;
  for (const auto& r : server.requests())
    if (r.header("Range") == "bytes=120000-") resumed = true;
  EXPECT_TRUE(resumed);
}

TEST_F(Hub, SizeAndChecksumMismatchesAreRefused) {
  fs::path dest = scratch() / "org" / "model";
  std::map<std::string, LoopbackHub::File> files;
  // The body has 12 bytes while the listing below promises 10. The listing is overridden apart
  // from the repository, which is how the two can disagree.
  files["dir/w.json"] = {"123456789012", "", 0, false};
  server.setRepository("org/model", kCommit, files);
  server.setListingOverride(200, R"([{"type":"file","path":"dir/w.json","size":10}])");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    // name() keeps the path within the repository, whereas the HTTP 404 message further down shows
    // only the last part, gone.json.
    EXPECT_EQ(e.name(), "dir/w.json");
    EXPECT_EQ(e.reason(), "size mismatch (got 12 bytes, expected 10)");
  }
  // Unlike the partial file of a cut connection, this one is removed: its bytes are known to be
  // wrong, and resuming would only add to them.
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest) / "dir/w.json.incomplete"));
  // A body far longer than listed (a server that sends another file, or never stops) is cut off a
  // mebibyte past the listed size, not taken to its end first.
  files["dir/big.json"] = {std::string(3u << 20, 'b'), "", 0, false};
  server.setRepository("org/model", kCommit, files);
  server.setListingOverride(200, R"([{"type":"file","path":"dir/big.json","size":10}])");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.name(), "dir/big.json");
    // The limit is the listed 10 bytes plus one mebibyte, 1048576, which makes 1048586. The body
    // of 3 MiB passes it long before its end.
    EXPECT_EQ(e.reason(), "size mismatch (got more than 1048586 bytes, expected 10)");
  }
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest) / "dir/big.json.incomplete"));
  // The size is now right, so the refusal can only come from the digest: sixty-four letters a are
  // not the SHA-256 of these 12 bytes.
  server.setListingOverride(200, R"([{"type":"file","path":"dir/w.json","size":12,"lfs":{"oid":")" +
                                     std::string(64, 'a') + R"("}}])");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.reason(), "SHA-256 checksum mismatch");
  }
  // The listing names a file that the repository does not hold, so the listing succeeds and the
  // fetch itself gets the 404.
  server.setListingOverride(200, R"([{"type":"file","path":"dir/gone.json","size":3}])");
  try {
    SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Failed downloading gone.json: HTTP 404");
  }
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest) / "dir/gone.json.incomplete"));
  // After four failed downloads nothing has been published: the destination appears only when
  // every file has passed its checks.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Hub, CancellationKeepsStagedFilesAndAResumeFetchesTheRest) {
  fs::path dest = scratch() / "org" / "model";
  std::stop_source stop;
  fs::path staging = SnapshotDownloader::stagingDirectory(dest);
  EXPECT_THROW(SnapshotDownloader::download("org/model", std::nullopt, dest,
                                            [&](double) {
                                              // The stop is asked for from inside the progress
                                              // callback, at the first report made after
                                              // config.json has its final name in staging. That
                                              // puts the cancel between files, with some done and
                                              // some still to come.
                                              if (fs::exists(staging / "config.json")) stop.request_stop();
                                            },
                                            stop.get_token(), settings()),
               CancellationError);
  EXPECT_TRUE(fs::exists(staging / "config.json"));
  // The server's files are held in a std::map, sorted by name with tokenizer.json last, so it must
  // still be missing when the stop takes effect.
  EXPECT_FALSE(fs::exists(staging / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(dest));
  server.clearRequests();
  SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
  EXPECT_EQ(requestsFor("config.json"), 0);
  EXPECT_EQ(readFile(dest / "model.safetensors"), weights);
}

// A stop during the digest of a downloaded or staged file (a model's weights take seconds to
// digest) ends it, keeping the file for the next try; before, a quit waited for the whole digest.
TEST_F(Hub, AStopDuringADigestEndsItAndKeepsTheFile) {
  const fs::path file = scratch() / "weights.bin.incomplete";
  // Within this test the name bytes means this string and hides the helper function above.
  const std::string bytes(3u << 20, 'w');
  { std::ofstream(file, std::ios::binary) << bytes; }
  const std::string digest = sha256Hex(bytes);
  std::stop_source stop;
  // The stop is set before either call. Size and digest are both correct, so a CancellationError
  // can only come from looking at the token, and a check that ignored it would simply pass.
  stop.request_stop();
  EXPECT_THROW(FileTransfer::verify(file, int64_t(bytes.size()), digest, "weights.bin", stop.get_token()),
               CancellationError);
  EXPECT_THROW(SnapshotDownloader::canReuseStagedFile(file, int64_t(bytes.size()), digest, stop.get_token()),
               CancellationError);
  // Cancelling must not count as a failed check, which would remove the file and cost the whole
  // download again.
  EXPECT_EQ(fs::file_size(file), bytes.size());
  // Without a stop both accept the file.
  EXPECT_NO_THROW(FileTransfer::verify(file, int64_t(bytes.size()), digest, "weights.bin"));
  EXPECT_TRUE(SnapshotDownloader::canReuseStagedFile(file, int64_t(bytes.size()), digest));
}

TEST_F(Hub, HostileListingNamesNeverLeaveTheDestination) {
  fs::path root = scratch();
  fs::path dest = root / "org" / "model";
  std::map<std::string, LoopbackHub::File> files;
  // Only ok.json is a canonical relative path. The others climb with .., start at the root, or
  // hold an empty or . segment.
  for (const char* name : {"../evil.json", "a//b.json", "/abs.json", "./c.json", "ok.json", "x/../../up.json"})
    files[name] = {"{}", "", 0, false};
  server.setRepository("org/model", kCommit, files);
  SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
  std::vector<std::string> found;
  // The walk starts at the scratch root and not at the destination, because ../evil.json and
  // x/../../up.json would both land in org/, one level above the model.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), root).string());
  // The exact list also shows that bad names are passed over: they neither fail the download nor
  // keep the good file from being published.
  EXPECT_EQ(found, std::vector<std::string>{"org/model/ok.json"});
}

TEST_F(Hub, PublishingReplacesAnOlderSnapshotWhole) {
  fs::path dest = scratch() / "org" / "model";
  fs::create_directories(dest);
  // A file of the older model that the new listing lacks. It has to go, as a mix of two versions
  // would load the wrong parts.
  std::ofstream(dest / "old.json") << "{}";
  fs::create_directories(SnapshotDownloader::stagingDirectory(dest));
  // A leftover in staging from an earlier try. Staged files are reused, so one that the listing no
  // longer names must be cleared out before staging becomes the model.
  std::ofstream(SnapshotDownloader::stagingDirectory(dest) / "stale.json") << "{}";
  SnapshotDownloader::download("org/model", std::nullopt, dest, {}, {}, settings());
  EXPECT_FALSE(fs::exists(dest / "old.json"));
  EXPECT_FALSE(fs::exists(dest / "stale.json"));
  EXPECT_TRUE(fs::exists(dest / "config.json"));
  EXPECT_FALSE(fs::exists(SnapshotDownloader::stagingDirectory(dest)));
}

// A listing whose pages link on past its last file: the client stops at the first empty page with
// an error, instead of asking for pages of nothing until its byte limit (millions of them).
TEST_F(Hub, ClientRefusesAListingThatGoesOnWithEmptyPages) {
  server.setListingPageSize(2);
  server.setEndlessListing(true);
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.retry.firstDelay = std::chrono::milliseconds(5);
  // A small byte limit ends the listing soon even if the empty page goes unnoticed. The message
  // checked below tells the two endings apart.
  o.maxListingBytes = 4096;
  HubClient client(o);
  try {
    client.listFiles("org/model", "main");
    ADD_FAILURE() << "listed";
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("goes on with an empty page"), std::string::npos) << e.what();
  }
  int pages = 0;
  for (const auto& r : server.requests())
    if (r.path.find("/tree/") != std::string::npos) ++pages;
  EXPECT_EQ(pages, 4); // five files two a page, then one empty page
}

// A listing page of nested brackets is refused as it is read: its value tree would be some forty
// times the page (600 MB for 16 MB), and a listing may be 32 MB. Both listers are measured by the
// process's peak memory while they read it.
TEST_F(Hub, AListingNestedMillionsDeepIsRefusedWithoutBuildingIt) {
  // The brackets are balanced, which makes this valid JSON of 16 MB. It is therefore refused for
  // its depth and not as a syntax error.
  const std::string deep = std::string(8'000'000, '[') + std::string(8'000'000, ']');
  server.setListingOverride(200, deep);
  HubClient::Options o;
  o.endpoint = server.baseURL();
  HubClient client(o);
  // Reads the process's peak resident memory in kB from the VmHWM line. std::stol skips the blanks
  // before the number and stops at the unit; -1 means the line was not found, which the assertion
  // below catches.
  auto peakKB = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  // The temporary stream is destroyed at the end of the statement, which flushes the write, so the
  // reset is done before the peak is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  // Taken after the 16 MB string exists, so that string is part of the starting figure and not of
  // the growth.
  const long before = peakKB();
  ASSERT_GT(before, 0);
  EXPECT_THROW(SnapshotDownloader::remoteFiles(deep, std::nullopt), HubError);
  EXPECT_THROW(client.listFiles("org/model", kCommit), HubError);
  // 100 MiB leaves room for several copies of the 16 MB page, but not for a value tree of some 600
  // MB.
  EXPECT_LT(peakKB() - before, 100 * 1024) << "kB more at the peak";
}

TEST_F(Hub, ClientFillsTheCacheAndKeepsTheTokenOnTheHubOrigin) {
  fs::path cache = scratch() / "hub";
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.cacheDirectory = cache;
  o.token = "hf_secret";
  o.retry.firstDelay = std::chrono::milliseconds(5);
  HubClient client(o);
  int64_t lastDone = 0, lastTotal = 0;
  // The patterns choose three of the five files; README.md and dir/chat.jinja match neither. The
  // last field of the request is the offline switch, used further down.
  fs::path snap = client.snapshot({"org/model", "main", {"*.json", "*.safetensors"}, 4, false},
                                  [&](int64_t done, int64_t total) {
                                    lastDone = done;
                                    lastTotal = total;
                                  });
  fs::path repo = cache / "models--org--model";
  EXPECT_EQ(snap, repo / "snapshots" / kCommit);
  EXPECT_EQ(readFile(repo / "refs" / "main"), kCommit);
  EXPECT_TRUE(fs::is_symlink(snap / "model.safetensors"));
  EXPECT_EQ(readFile(snap / "model.safetensors"), weights);
  // These are the first nine characters of ../../blobs/. A relative target keeps the links valid
  // when the whole cache folder is moved.
  EXPECT_EQ(fs::read_symlink(snap / "config.json").string().substr(0, 9), "../../blo");
  EXPECT_FALSE(fs::exists(snap / "README.md"));
  EXPECT_FALSE(fs::exists(snap / "dir/chat.jinja"));
  EXPECT_EQ(lastDone, lastTotal);
  for (const auto& r : server.requests()) {
    // The storage server is on the same address and differs only in its port, which is enough to
    // make it another origin. A client that compared host names alone would send the token along.
    if (r.port == server.storagePort())
      EXPECT_EQ(r.header("Authorization"), "") << "the token never reaches another origin";
    else
      EXPECT_EQ(r.header("Authorization"), "Bearer hf_secret");
  }
  // Offline: the cached snapshot answers without the hub.
  EXPECT_EQ(client.snapshot({"org/model", "main", {}, 1, true}), snap);
  // Offline, a repository that is not in the cache is an error, not a reason to ask the hub. The
  // two calls after it are online and are refused for the form of their names.
  EXPECT_THROW(client.snapshot({"org/other", "main", {}, 1, true}), HubError);
  EXPECT_THROW(client.snapshot({"../x", "main", {}, 1, false}), HubError);
  EXPECT_THROW(client.snapshot({"org/model", "../main", {}, 1, false}), HubError);
}

TEST_F(Hub, CacheClientResumesCancelledBlobsAndRefusesBadDigests) {
  fs::path cache = scratch() / "hub";
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.cacheDirectory = cache;
  o.retry.firstDelay = std::chrono::milliseconds(5);
  HubClient client(o);
  LoopbackHub::Fault cut;
  cut.remaining = 1;
  cut.cutAfter = 50000;
  server.setFault("model.safetensors", cut);
  // One attempt makes the cut final for this client, so the 50000 bytes are left for the other
  // client to find.
  o.retry.maxAttempts = 1;
  HubClient once(o);
  EXPECT_THROW(once.snapshot({"org/model", "main", {"model.safetensors"}, 1, false}), DownloadError);
  fs::path blobs = cache / "models--org--model" / "blobs";
  // The partial blob is named after the digest the file should have. Any later call that wants the
  // same content looks under the same name and can go on from there.
  fs::path partial = blobs / (LoopbackHub::sha256Hex(weights) + ".incomplete");
  EXPECT_EQ(fs::file_size(partial), 50000u);
  server.clearRequests();
  fs::path snap = client.snapshot({"org/model", "main", {"model.safetensors"}, 1, false});
  EXPECT_EQ(readFile(snap / "model.safetensors"), weights);
  bool resumed = false;
  for (const auto& r : server.requests()) resumed = resumed || r.header("Range") == "bytes=50000-";
  EXPECT_TRUE(resumed);

  // A listing whose digest does not match the bytes leaves no blob behind.
  server.setListingOverride(200, R"([{"type":"file","path":"tokenizer.json","size":7,"oid":")" + std::string(40, 'e') +
                                     R"(","lfs":{"oid":")" + std::string(64, 'f') + R"(","size":7}}])");
  // The listed size of 7 is right for tokenizer.json, so the blob fails on its digest alone.
  EXPECT_THROW(client.snapshot({"org/model", "main", {}, 2, false}), DownloadError);
  EXPECT_FALSE(fs::exists(blobs / std::string(64, 'f')));

  // Cancellation from the progress callback.
  server.setListingOverride(0, "");
  // With the blobs still cached there would be little to fetch. An empty cache makes the progress
  // callback report new bytes.
  fs::remove_all(cache);
  std::stop_source stop;
  EXPECT_THROW(client.snapshot({"org/model", "main", {}, 1, false},
                               [&](int64_t done, int64_t) {
                                 // A report of zero bytes does not trigger the stop, so the cancel
                                 // comes once some data has been counted.
                                 if (done > 0) stop.request_stop();
                               },
                               stop.get_token()),
               CancellationError);
}

// A cancel while the server is silent: whatever it sends afterwards is not written, so the partial
// file holds what had come by the cancel (the figure the app shows as "Stopped at ...").
TEST_F(Hub, ACancelledBlobTakesNothingThatArrivesAfterTheCancel) {
  fs::path cache = scratch() / "hub";
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.cacheDirectory = cache;
  HubClient client(o);
  LoopbackHub::Fault hold;
  hold.remaining = 1;
  // The server sends 50000 bytes and then falls silent with the connection open, until
  // releaseHolds lets the rest go.
  hold.holdAfter = 50000;
  server.setFault("model.safetensors", hold);
  const fs::path partial = cache / "models--org--model" / "blobs" / (LoopbackHub::sha256Hex(weights) + ".incomplete");
  std::stop_source stop;
  // An exception that leaves a thread's function ends the process, so it is caught there and
  // carried over. It is read only after join, so it needs no lock.
  std::exception_ptr failure;
  std::thread fetch([&] {
    try {
      client.snapshot({"org/model", "main", {"model.safetensors"}, 1, false}, {}, stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Waits up to 2000 times 5 ms, ten seconds, until all 50000 bytes are on disk. The test for
  // existence comes first because file_size throws on a missing file.
  for (int i = 0; i < 2000 && !(fs::exists(partial) && fs::file_size(partial) >= 50000); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The stop must come before the release. The other way round, the remaining bytes could be
  // written before the cancel and the size below would vary.
  stop.request_stop();
  server.releaseHolds();
  fetch.join();
  // This has to be fatal: rethrowing an empty exception_ptr is undefined behaviour.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
  EXPECT_EQ(fs::file_size(partial), 50000u);
}

TEST_F(Hub, AnUnansweredRepositorySaysWhatHappenedAndWhatToDo) {
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.cacheDirectory = scratch() / "hub";
  o.retry.firstDelay = std::chrono::milliseconds(1);
  HubClient client(o);
  struct Case {
    const char* repo;
    int listingStatus; // 0: the listing answers
    const char* says;
    // Left empty by the cases in which the status alone decides the sentence.
    const char* body = "";
  };
  // The first case uses no override: the server does not hold org/other and answers 404 itself.
  // The last has status 200, so the web page has to be recognised by its content.
  for (const Case& c : {Case{"org/other", 0, "org/other was not found on Hugging Face (HTTP 404). Check the model's name."},
                        Case{"org/model", 403, "Hugging Face refused access to org/model (HTTP 403): the model is gated, "
                                               "private or withdrawn. Choose another model, or set HF_TOKEN to a token "
                                               "that has access."},
                        Case{"org/model", 503, "Hugging Face could not answer for org/model (HTTP 503). Try again later."},
                        // A network's sign-in page in place of the listing ("not valid JSON" before).
                        Case{"org/model", 200, "A web page came instead of Hugging Face's answer for org/model: a sign-in "
                                               "page of this network, or a proxy, may be in the way. Open a web page in "
                                               "a browser to check, then try again.",
                             "<html><head><title>Sign in</title></head></html>"}}) {
    SCOPED_TRACE(c.says);
    server.setListingOverride(c.listingStatus, c.body);
    try {
      client.snapshot({c.repo, "main", {}, 1, false});
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_STREQ(e.what(), c.says);
    }
  }
  server.setListingOverride(0, "");
}

// A hub that cannot be reached at all: the sentence names the host and says what to do, in the
// listing's failure and in a file's.
TEST_F(Hub, AnUnreachableHubSaysWhichHostAndWhatToDo) {
  // Finds a port that refuses connections. The zeroed address asks for port 0, so the kernel picks
  // a free one; getsockname reads it back, and the socket is closed without ever listening.
  const int closedPort = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // EXPECT and not ASSERT: a fatal check returns without a value, which a lambda returning int
    // cannot do.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // nothing listens there now
    return int(ntohs(address.sin_port));
  }();
  const std::string host = "127.0.0.1:" + std::to_string(closedPort);
  HubClient::Options o;
  o.endpoint = "http://" + host;
  o.cacheDirectory = scratch() / "hub";
  o.retry.firstDelay = std::chrono::milliseconds(1);
  o.retry.maxAttempts = 2;
  try {
    HubClient(o).snapshot({"org/model", "main", {}, 1, false});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The message is checked in two pieces because the cause between the parentheses is not fixed
    // here.
    EXPECT_NE(text.find("Couldn't connect to " + host + " ("), std::string::npos) << text;
    EXPECT_NE(text.find("). Check the network connection, then try again."), std::string::npos) << text;
  }
}

// A cache on a full disk: a download that cannot fit is refused before any weights are asked
// for, with the room it needs and the room there is; a disk that fills while the files come
// stops the download at once (no retry), counts only what was written, keeps it, and the next
// attempt resumes from there.
TEST_F(Hub, AFullDiskIsRefusedWithTheRoomNeededAndCountsOnlyWhatWasWritten) {
  // 256 KiB are 262144 bytes, too few for the 300029 of the first download but enough for the
  // second, smaller model.
  brindletest::SmallDisk disk(scratch() / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  HubClient::Options o;
  o.endpoint = server.baseURL();
  o.cacheDirectory = disk.folder() / "hub";
  o.retry.firstDelay = std::chrono::milliseconds(1);
  HubClient client(o);
  int64_t counted = 0;
  // Keeps the highest count reported over both downloads. It must still be 0 after the first, or
  // the comparison with the partial file at the end would mean nothing.
  auto note = [&](int64_t done, int64_t) { counted = std::max(counted, done); };
  try {
    client.snapshot({"org/model", "main", {"*.json", "*.safetensors"}, 4, false}, note);
    FAIL() << "300 KB went onto a 256 KiB disk";
  } catch (const DiskFullError& e) {
    // The patterns select the weights, tokenizer.json (7 bytes) and config.json (22 bytes), so
    // 300029 bytes are needed, shown as 300 KB in the message.
    EXPECT_EQ(e.needed(), int64_t(weights.size() + 7 + 22));
    EXPECT_LE(e.available(), 256 * 1024);
    EXPECT_GT(e.available(), 0);
    EXPECT_EQ(e.folder(), o.cacheDirectory);
    EXPECT_NE(std::string(e.what()).find("Not enough disk space for the download: it needs 300 KB more, and "),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(requestsFor("model.safetensors"), 0) << "refused before the weights were asked for";
  EXPECT_EQ(counted, 0);

  // Room enough at the start; another program fills the disk while the weights come.
  const std::string smaller = bytes(150000, 's');
  // With 150000 bytes of weights and 22 of config.json the model now fits, so the check at the
  // start passes and the disk can only run full during the transfer.
  server.setRepository("org/model", kCommit,
                       {{"config.json", {"{\"model_type\":\"llama\"}", "", 0, false}},
                        {"model.safetensors", {smaller, "", 0, true}}});
  LoopbackHub::Fault hold;
  hold.remaining = 1;
  hold.holdAfter = 50000;
  server.setFault("model.safetensors", hold);
  server.clearRequests();
  const fs::path partial = o.cacheDirectory / "models--org--model" / "blobs" /
                           (LoopbackHub::sha256Hex(smaller) + ".incomplete");
  std::exception_ptr failure;
  std::thread fetch([&] {
    try {
      client.snapshot({"org/model", "main", {}, 2, false}, note);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  for (int i = 0; i < 2000 && !(fs::exists(partial) && fs::file_size(partial) >= 50000); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 100000 bytes are still to come and 8192 are left for them. The disk is filled while the server
  // holds back; after the release the download might finish first.
  disk.fillLeaving(8192);
  server.releaseHolds();
  fetch.join();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const DiskFullError& e) {
    // What is needed now is only the missing part of the weights. If the file had reached 58192
    // bytes, that would be 91808.
    EXPECT_EQ(e.needed(), int64_t(smaller.size() - fs::file_size(partial)));
    EXPECT_LT(e.available(), 8192 + 4096);
  } catch (const std::exception& e) {
    FAIL() << "not a full disk: " << e.what();
  }
  int transfers = 0;
  // Each comparison adds 0 or 1. Only the weights come from the storage port, so config.json does
  // not add to the count, and a retry would make it 2.
  for (const auto& r : server.requests()) transfers += r.port == server.storagePort();
  EXPECT_EQ(transfers, 1) << "a full disk is not retried";
  EXPECT_GE(fs::file_size(partial), 50000u) << "what was written stays for the next attempt";
  // The 22 bytes are config.json. Bytes that arrived but could not be written must not be in the
  // count.
  EXPECT_LE(counted, int64_t(fs::file_size(partial) + 22)) << "counted past what the disk took";

  disk.emptyFiller();
  server.clearRequests();
  // Read before the next call, which goes on writing to this file. The resumed request has to
  // start at exactly this length.
  const uint64_t kept = fs::file_size(partial);
  fs::path snap = client.snapshot({"org/model", "main", {}, 2, false});
  EXPECT_EQ(readFile(snap / "model.safetensors"), smaller);
  bool resumed = false;
  for (const auto& r : server.requests()) resumed = resumed || r.header("Range") == "bytes=" + std::to_string(kept) + "-";
  EXPECT_TRUE(resumed);
}
