/*
 * Adds up the byte counts that the readers of one load report and hands the sum to a handler as a
 * single rising value. One lock guards all the counters and is held during handler calls, so
 * reports from several threads reach the handler one at a time; finish() closes the reporter for
 * good. A thread-local slot, filled by a scoped binding, lets code on the loading thread find its
 * reporter. A separate helper sums the weight file sizes of a directory.
 */
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace pellucor {
namespace {
thread_local std::shared_ptr<ModelLoadProgressReporter> currentReporter;
}

ModelLoadProgressReporter::WorkerId ModelLoadProgressReporter::newWorkerId() {
  static std::atomic<WorkerId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ModelLoadProgressReporter::ModelLoadProgressReporter(int64_t totalUnitCount, ProgressHandler handler)
    : totalUnitCount_(std::max<int64_t>(totalUnitCount, 0)), handler_(std::move(handler)) {}

void ModelLoadProgressReporter::update(const tensor::LoadProgress& progress, std::optional<WorkerId> worker) {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return;
  Reader key = worker ? Reader(*worker) : Reader(progress.url);
  // Counts are running totals, so a new report replaces the reader's last one: 10 and then 30
  // bytes from one file count as 30, not 40.
  completedByReader_[key] = progress.completedUnitCount;
  int64_t sum = 0;
  for (const auto& [reader, count] : completedByReader_) {
    if (__builtin_add_overflow(sum, count, &sum)) sum = INT64_MAX;
  }
  // Stays one below the total even when the readers report more than expected, which leaves the
  // full value to finish().
  int64_t candidate = std::min(sum, std::max<int64_t>(totalUnitCount_ - 1, 0));
  if (didPublish_) {
    // A total of 5,000,000 gives steps of 5,000; below 2,000 a gain of 1 is enough. The first
    // update skips this test, so even 0 is published.
    int64_t step = totalUnitCount_ >= 2000 ? totalUnitCount_ / 1000 : 1;
    if (candidate < lastPublished_ + step) return;
  }
  lastPublished_ = candidate;
  didPublish_ = true;
  if (handler_) handler_(Progress{totalUnitCount_, std::min(totalUnitCount_, candidate)});
}

void ModelLoadProgressReporter::finish() {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_) return;
  finished_ = true;
  if (totalUnitCount_ != 0) {
    lastPublished_ = totalUnitCount_;
    didPublish_ = true;
    if (handler_) handler_(Progress{totalUnitCount_, totalUnitCount_});
  } else if (handler_) {
    // With a zero total the fraction would stay 0.0, so an empty load ends as 1 of 1.
    handler_(Progress{1, 1});
  }
}

void ModelLoadProgressReporter::setPreparationHandler(ProgressHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  preparation_ = std::move(handler);
}

void ModelLoadProgressReporter::prepared(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> guard(lock_);
  if (finished_ || !preparation_) return;
  total = std::max<int64_t>(total, 0);
  preparation_(Progress{total, std::clamp<int64_t>(done, 0, total)});
}

std::shared_ptr<ModelLoadProgressReporter> ModelLoadProgressScope::reporter() { return currentReporter; }

ModelLoadProgressScope::Binding::Binding(std::shared_ptr<ModelLoadProgressReporter> reporter)
    : previous_(std::move(currentReporter)) {
  // The old reporter was moved into previous_ before this line overwrites the slot. Nested
  // bindings must end in reverse order, on the thread that made them.
  currentReporter = std::move(reporter);
}

ModelLoadProgressScope::Binding::~Binding() { currentReporter = std::move(previous_); }

int64_t safetensorsByteCount(const std::string& directory, WeightFileSelection selection) {
  std::error_code ec;
  if (!std::filesystem::exists(directory, ec)) return 0;
  std::vector<std::string> files;
  try {
    files = safetensorWeightURLs(directory, selection, {});
  } catch (...) {
    files.clear();
  }
  int64_t total = 0;
  for (const auto& f : files) {
    uint64_t size = std::filesystem::file_size(f, ec);
    if (ec) continue;
    if (__builtin_add_overflow(total, static_cast<int64_t>(size), &total)) return INT64_MAX;
  }
  return total;
}

} // namespace pellucor
