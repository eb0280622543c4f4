// Planning without the network: headers, classification errors, the canonical index, range
// coalescing, the checkpoint file and the retry policy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/RangeCopyPlanner.h"
#include "SkerrowRepackCore/Remote/HttpUtil.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"
#include "SkerrowRepackCore/RepackPlan.h"
#include "TestSupport.h"

namespace skerrow::testing {
namespace {

SourceTensor tensor(const std::string& name, SourceTensor::Dtype dtype, std::vector<uint64_t> shape, uint64_t size,
                    uint64_t offset = 100) {
  return {name, "s.safetensors", dtype, std::move(shape), offset, size};
}

ArchInfo tinyGemma() {
  ArchInfo a;
  a.family = RepackModelFamily::gemma4;
  a.numLayers = 2;
  a.numExperts = 4;
  return a;
}

std::string planError(const std::vector<SourceTensor>& tensors) {
  IndexLoader::SourceMetadata m;
  try {
    RepackPlan::build(m, {Safetensors::Header{tensors}}, tinyGemma(), "/out.partial");
  } catch (const RepackError& e) {
    return e.what();
  }
  return "";
}

TEST(RepackPlanning, RefusesSilentChangesToTheCheckpoint) {
  using D = SourceTensor::Dtype;
  // A routed-expert tensor whose layer is out of range.
  EXPECT_EQ(planError({tensor("language_model.model.layers.7.experts.switch_glu.gate_proj.weight", D::u32, {4, 8, 8}, 1024)}),
            "configuration invalid: routed-expert tensor language_model.model.layers.7.experts.switch_glu.gate_proj.weight "
            "names no layer below 2");
  // Scales without their weight.
  EXPECT_EQ(planError({tensor("language_model.model.layers.0.mlp.up_proj.scales", D::bf16, {8, 1}, 16)}),
            "configuration invalid: quantization companion language_model.model.layers.0.mlp.up_proj.scales has no weight "
            "language_model.model.layers.0.mlp.up_proj.weight");
  // A resident tensor of rank 5.
  EXPECT_EQ(planError({tensor("language_model.model.x", D::bf16, {1, 1, 1, 1, 2}, 4)}),
            "shape mismatch for language_model.model.x: rank 5 exceeds 4: [1, 1, 1, 1, 2]");
  EXPECT_EQ(planError({tensor("lm_head.weight", D::bf16, {2}, 4)}), "unknown tensor prefix: lm_head.weight");
  // Towers are dropped, not refused.
  EXPECT_EQ(planError({tensor("vision_tower.x.weight", D::bf16, {2}, 4), tensor("vision_tower.x.scales", D::bf16, {2}, 4)}), "");
}

TEST(RepackPlanning, CanonicalIndexEscapesNamesAndSortsThem) {
  std::string bytes = IndexLoader::canonicalIndexData({{"b", "model-00001.safetensors"}, {"a", "model-00000.safetensors"}}, 10);
  EXPECT_EQ(bytes.size(), 105u);
  EXPECT_LT(bytes.find("\"a\""), bytes.find("\"b\""));
  std::string quoted = IndexLoader::canonicalIndexData({{"we\"ird\\name", "s"}}, 1);
  auto parsed = nlohmann::json::parse(quoted);
  EXPECT_EQ(parsed["weight_map"]["we\"ird\\name"], "s");
}

TEST(RangePlanning, CoalescesWithinTheChunkAndFingerprintsRelativePaths) {
  std::vector<RangeCopy> copies{{"A", 0, 40, "/p/f", 0}, {"A", 50, 40, "/p/f", 40}, {"A", 95, 35, "/p/g", 0}};
  auto ranges = RangeCopyPlanner::build(copies, 100);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].id, "range-00000000");
  EXPECT_EQ(ranges[0].size, 90u);
  EXPECT_EQ(ranges[1].sourceOffset, 95u);
  EXPECT_EQ(RangeCopyPlanner::build({{"A", 0, 250, "/p/f", 0}}, 100).size(), 3u);
  EXPECT_THROW(RangeCopyPlanner::validateDestinations({{"A", 0, 10, "/p/f", 0}, {"A", 0, 5, "/p/f", 5}}, "/p"), RepackError);
  for (const char* bad : {"/p", "/p/", "/p//x", "/p/./x", "/pp/x"})
    EXPECT_THROW(RangeCopyPlanner::relativeDestinationPath(bad, "/p"), RepackError) << bad;
  EXPECT_EQ(RangeCopyPlanner::relativeDestinationPath("/p/e\xCC\x81", "/p/"), "\xC3\xA9");
}

TEST(InstallCheckpoint, RoundTripsAndRejectsBrokenFiles) {
  const std::string dir = scratchDirectory();
  RemoteInstallCheckpoint c;
  c.repoID = "o/n";
  c.requestedRevision = "main";
  c.resolvedCommit = std::string(40, 'a');
  c.sourceIndexSHA256 = std::string(64, 'b');
  c.planFingerprint = std::string(64, 'c');
  c.totalSourceBytes = 10;
  c.completedRanges = {{"range-00000000", std::string(64, 'd'), 10, 12}};
  c.write(dir + "/c.json", dir);
  std::string text = readAll(dir + "/c.json");
  EXPECT_EQ(text.rfind("{\"completedRanges\"", 0), 0u);
  EXPECT_NE(text.find("o\\/n"), std::string::npos);
  EXPECT_EQ(RemoteInstallCheckpoint::load(dir + "/c.json"), c);
  c.completedRanges[0].sourceBytes = 11;
  try {
    c.write(dir + "/c.json", dir);
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "install state at " + dir + "/c.json is corrupt: completed range byte totals are invalid");
  }
}

TEST(RetryPolicy, BacksOffHonoursRetryAfterAndStopsOnOtherErrors) {
  RemoteRetryPolicy p{4, 1000000000ull, 16000000000ull, 3600000000000ull};
  std::vector<uint64_t> waits;
  RepackAudit audit;
  int calls = 0;
  auto now = [] { return std::chrono::system_clock::from_time_t(0); };
  auto op = [&]() -> int {
    ++calls;
    throw RepackError::remoteHTTPResponse("u", 503, calls == 2 ? std::optional<std::string>(" 120\r\n") : std::nullopt);
  };
  EXPECT_THROW(p.runWith<int>("l", &audit, now, [] { return 0; }, [&](uint64_t ns) { waits.push_back(ns); }, op), RepackError);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(waits, (std::vector<uint64_t>{1000000000ull, 120000000000ull, 4000000000ull}));
  EXPECT_EQ(audit.remoteRetries.size(), 3u);
  EXPECT_EQ(audit.remoteRetries[2].attempt, 3);
  calls = 0;
  auto notFound = [&]() -> int {
    ++calls;
    throw RepackError::remoteHTTPResponse("u", 404, std::nullopt);
  };
  EXPECT_THROW(p.runWith<int>("l", nullptr, now, [] { return 0; }, [](uint64_t) {}, notFound), RepackError);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(RemoteRetryPolicy::retryAfterDelay("5.5", now()), RepackError);
  EXPECT_EQ(RemoteRetryPolicy::retryAfterDelay("Thu, 01 Jan 1970 00:00:10 GMT", now()), 10000000000ull);
}

TEST(HttpRules, RedactionOriginsAndRedirects) {
  EXPECT_EQ(redactedURLString("https://user:pw@hub.example/a/b?token=1#f"), "https://hub.example/a/b");
  EXPECT_EQ(ParsedURL::parse("HTTPS://Hub.Example/x")->origin(), ParsedURL::parse("https://hub.example:443/y")->origin());
  EXPECT_NE(ParsedURL::parse("https://hub.example:8443/")->origin(), ParsedURL::parse("https://hub.example/")->origin());
  EXPECT_EQ(normalizedETag(std::string(" \"ABC\" ")), "abc");
  EXPECT_FALSE(normalizedETag(std::string("W/\"abc\"")).has_value());
  EXPECT_EQ(parseDecimalInteger("-0"), 0u);
  EXPECT_FALSE(parseDecimalInteger("-1").has_value());
  EXPECT_FALSE(parseDecimalInteger("18446744073709551616").has_value());

  RemoteTransportSettings::allowPlainHTTPForTesting() = false;
  HttpRequest r;
  r.url = "https://hub.example/f";
  r.setHeader("Authorization", "Bearer t");
  r.setHeader("Range", "bytes=0-9");
  RemoteRedirectPolicy policy(r, 5);
  auto same = policy.nextRequest(r.url, "https://HUB.example/g");
  EXPECT_EQ(same.header("Authorization"), "Bearer t");
  auto other = policy.nextRequest(same.url, "https://cdn.example/h");
  EXPECT_FALSE(other.header("Authorization").has_value());
  EXPECT_EQ(other.header("Range"), "bytes=0-9");
  auto back = policy.nextRequest(other.url, "https://hub.example/i");
  EXPECT_FALSE(back.header("Authorization").has_value());  // dropped for good
  EXPECT_THROW(policy.nextRequest(back.url, "http://hub.example/j"), RepackError);
  RemoteMetadataRedirectPolicy meta(r, 5);
  EXPECT_FALSE(meta.redirectedRequest("https://hub.example:444/x", r.url).has_value());
  EXPECT_TRUE(meta.redirectedRequest("/relative", r.url).has_value());
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
}

}  // namespace
}  // namespace skerrow::testing
