/*
 * Gives install tests a fresh scratch folder and a local hub that serves a synthetic checkpoint,
 * so a whole install runs without an outside server. SetUp comes first: it builds the fixture,
 * loads it into the hub and sets process-wide overrides, and the options a test asks for then take
 * their base URL from that hub. A test adjusts the returned options and hands them to install, or
 * derives its own fixture class from HubTest.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "Fixture.h"
#include "LoopbackHub.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"
#include "SkerrowRepackCore/RemoteStreamingRepacker.h"
#include "SkerrowRepackCore/VisionPackPlan.h"

namespace skerrow::testing {

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kGemmaRepo = "mlx-community/gemma-4-26b-a4b-it-4bit";

// Call only while a test runs, since gtest's current_test_info is null otherwise. Slashes in
// parameterized names would become nested folders, so "Sizes/Copy.Works/0" turns into
// "Sizes_Copy.Works_0".
inline std::string scratchDirectory() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::string dir = std::string(BRINDLE_BINARY_DIR) + "/test-tmp/skerrow-repack/" + name;
  Posix::removeTree(dir, true);
  Posix::createDirectory(dir);
  return dir;
}

inline std::string readAll(const std::string& path) { return Posix::readFile(path, 1ull << 30, true); }

/// A loopback hub serving one synthetic Gemma 4 checkpoint, with test transport settings.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoteTransportSettings::allowPlainHTTPForTesting() = true;
    RemoteRetryPolicy::sleepOverrideForTesting() = [](uint64_t) {};
    fixture = makeGemmaFixture(shape);
    // The totals are read from the fixture just built, so this has to follow makeGemmaFixture.
    VisionPackPlan::expectedTotalsOverrideForTesting() = std::make_pair(fixture.visionTensorCount, fixture.visionBytes);
    hub.setRepository(kGemmaRepo, kCommit, fixture.files);
    dir = scratchDirectory();
  }
  void TearDown() override {
    // These settings outlive the fixture object, so they are reset here before the next test runs.
    SupportedModelSource::setPinsForTesting("gemma4", "", "");
    VisionPackPlan::expectedTotalsOverrideForTesting().reset();
  }
  RemoteStreamingRepackOptions options(const std::string& output, bool overwrite = false, bool resume = false,
                                       bool dryRun = false, std::optional<std::string> token = std::nullopt) {
    auto o = RemoteStreamingRepackOptions::fromSource(SupportedModelSource::defaultRow(), output, std::move(token), overwrite,
                                                      resume, dryRun, hub.baseURL());
    // 2048 is not a multiple of 1000, so range and tile boundaries do not line up.
    o.rangeChunkBytes = 2048;
    o.writeTileBytes = 1000;
    o.minFreeReserveBytes = 0;
    o.retryBaseDelayNs = 1000;
    return o;
  }
  RemoteStreamingRepackResult install(RemoteStreamingRepackOptions o) {
    RepackAudit audit;
    RemoteStreamingRepacker repacker(std::move(o), audit);
    return repacker.run(nullptr);
  }

  FixtureShape shape;
  Fixture fixture;
  LoopbackHub hub;
  std::string dir;
};

}  // namespace skerrow::testing
