/*
 * Checks how load progress is throttled, capped and finished, how the selected weight files are
 * counted in bytes, and how a reporter is bound to a scope. The reporter tests push updates
 * through a handler that appends to a Recorder, then compare what was recorded. The byte count
 * test fills one scratch directory step by step, so its later expectations depend on the files
 * written earlier.
 */
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "LoadFixtures.h"

#include <gtest/gtest.h>

using namespace pellucor;

namespace {
struct Recorder {
  std::vector<Progress> published;
  ProgressHandler handler() {
    // The handler captures this, so the Recorder must stay in place and outlive the reporter
    // holding the handler. Declaring it before the reporter ensures that.
    return [this](const Progress& p) { published.push_back(p); };
  }
};
tensor::LoadProgress file(const std::string& url, int64_t completed) { return {url, completed, 0}; }
} // namespace

TEST(LoadProgress, ThrottleTable) {
  // Each row: total, a list of (reader, completed) updates, the completed values published.
  struct Step {
    std::string reader; // "w:<n>" is a worker, anything else a file
    int64_t completed;
  };
  struct Case {
    int64_t total;
    std::vector<Step> steps;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {{"a", 0}, {"a", 5}}, {0}},                                   // empty model: 0 of 0, then nothing
      {1500, {{"a", 1}, {"a", 2}, {"a", 3}}, {1, 2, 3}},               // step 1
      {10000000, {{"a", 5000}, {"a", 14999}, {"a", 15000}}, {5000, 15000}}, // step 10000
      {100, {{"a", 100}}, {99}},                                       // capped below the total
      {1000, {{"a", 600}, {"w:1", 300}}, {600, 900}},                  // file and worker add up
      {1000, {{"a", 100}, {"a", 50}, {"a", 101}}, {100, 101}},          // a drop publishes nothing
      {-5, {{"a", 3}}, {0}},                                            // negative total is 0
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Recorder r;
    ModelLoadProgressReporter reporter(cases[i].total, r.handler());
    for (const auto& s : cases[i].steps) {
      // rfind with position 0 is a starts-with test. For "w:1" the number 1 is passed as the
      // second argument, and its 300 is added to the 600 of file a, giving 900.
      if (s.reader.rfind("w:", 0) == 0) reporter.update(file("ignored", s.completed), std::stoull(s.reader.substr(2)));
      else reporter.update(file(s.reader, s.completed));
    }
    std::vector<int64_t> completed;
    for (const auto& p : r.published) {
      completed.push_back(p.completedUnitCount);
      EXPECT_EQ(p.totalUnitCount, std::max<int64_t>(cases[i].total, 0));
    }
    EXPECT_EQ(completed, cases[i].expected);
  }
}

TEST(LoadProgress, FinishPublishesTheTotalOnce) {
  Recorder r;
  ModelLoadProgressReporter reporter(500, r.handler());
  // The update reaches 500 of 500 but is published as 499; finish() alone reports 500. The second
  // finish() and the late update of b publish nothing, hence two entries.
  reporter.update(file("a", 500));
  reporter.finish();
  reporter.finish();
  reporter.update(file("b", 10));
  ASSERT_EQ(r.published.size(), 2u);
  EXPECT_EQ(r.published[0], (Progress{500, 499}));
  EXPECT_EQ(r.published[1], (Progress{500, 500}));

  Recorder empty;
  ModelLoadProgressReporter zero(0, empty.handler());
  // A total of 0 finishes as 1 of 1, so a fraction taken from it is 1 and not 0/0.
  zero.finish();
  ASSERT_EQ(empty.published.size(), 1u);
  EXPECT_EQ(empty.published[0], (Progress{1, 1}));
}

TEST(LoadProgress, ByteCountOfTheSelectedFiles) {
  auto dir = loadfixtures::scratchDirectory("bytecount");
  EXPECT_EQ(safetensorsByteCount((dir / "missing").string()), 0);
  EXPECT_EQ(safetensorsByteCount(dir.string()), 0);
  loadfixtures::writeText(dir / "model.safetensors", std::string(100, 'x'));
  loadfixtures::writeText(dir / "other.safetensors", std::string(30, 'x'));
  EXPECT_EQ(safetensorsByteCount(dir.string()), 100);
  EXPECT_EQ(safetensorsByteCount(dir.string(), WeightFileSelection::allFilesPresent), 130);
  // A broken index turns the count into 0 rather than an exception, unlike safetensorWeightURLs,
  // which throws on one.
  loadfixtures::writeText(dir / "model.safetensors.index.json", "{broken");
  EXPECT_EQ(safetensorsByteCount(dir.string()), 0);
}

TEST(LoadProgress, ScopeBindsPerThreadAndRestores) {
  EXPECT_FALSE(ModelLoadProgressScope::reporter());
  auto outer = std::make_shared<ModelLoadProgressReporter>(1, ProgressHandler{});
  {
    ModelLoadProgressScope::Binding bind(outer);
    EXPECT_EQ(ModelLoadProgressScope::reporter(), outer);
    {
      auto inner = std::make_shared<ModelLoadProgressReporter>(2, ProgressHandler{});
      ModelLoadProgressScope::Binding bindInner(inner);
      EXPECT_EQ(ModelLoadProgressScope::reporter(), inner);
    }
    EXPECT_EQ(ModelLoadProgressScope::reporter(), outer);
  }
  EXPECT_FALSE(ModelLoadProgressScope::reporter());
}
