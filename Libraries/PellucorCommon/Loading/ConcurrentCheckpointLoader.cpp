/*
 * Loads safetensors files in parallel and joins them into one checkpoint. planCheckpointLoad turns
 * the headers into work items, loadModelCheckpoint runs them on the thread pool, and
 * ConcurrentLoadState gathers their tensors, metadata and errors under one lock. The joining waits
 * until the items are done and goes by file index, which keeps the outcome independent of thread
 * timing.
 */
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"

#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "PellucorCommon/Loading/WeightFiles.h"
#include "Tensor/Eval.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/io/Safetensors.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

namespace pellucor {
namespace {

int defaultReaderCount() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 4.
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 4, 16);
}

// Shared by the running items. Results stay in one slot per file until result() joins them, so
// that a clash of names between files is not settled by whichever item ends first.
class ConcurrentLoadState {
public:
  explicit ConcurrentLoadState(size_t fileCount) : perFile_(fileCount), perFileMetadata_(fileCount) {}

  // file must be below the fileCount given at construction. Items of the same file add their
  // tensors to one slot, and each replaces the metadata with its own copy read from that file.
  void merge(size_t file, std::map<std::string, tensor::Array> weights, std::map<std::string, std::string> metadata) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [name, array] : weights) perFile_[file].insert_or_assign(name, std::move(array));
    perFileMetadata_[file] = std::move(metadata);
  }

  void recordError(std::exception_ptr error) {
    std::lock_guard<std::mutex> guard(lock_);
    // First means first in time, not in file order, so with several failing items the error that
    // is reported can differ between runs.
    if (!firstError_) firstError_ = std::move(error);
  }

  // Call it after the last merge or recordError, as it joins just what has arrived by then. A
  // recorded error takes precedence over any tensors that were read.
  ModelCheckpoint result() {
    std::lock_guard<std::mutex> guard(lock_);
    if (firstError_) std::rethrow_exception(firstError_);
    std::map<std::string, tensor::Array> weights;
    std::map<std::string, ModelCheckpoint::Metadata> weightMetadata;
    for (size_t f = 0; f < perFile_.size(); ++f) {
      for (auto& [name, array] : perFile_[f]) {
        // Later files win: a name found in files 0 and 2 gets the array of file 2, and the next
        // line gives it the metadata of the same file.
        weights.insert_or_assign(name, array);
        weightMetadata.insert_or_assign(name, perFileMetadata_[f]);
      }
    }
    // The checkpoint's own metadata goes the other way: the first file with a non-empty map
    // supplies it.
    ModelCheckpoint::Metadata metadata;
    for (const auto& m : perFileMetadata_)
      if (!m.empty()) { metadata = m; break; }
    return ModelCheckpoint(std::move(weights), std::move(metadata), std::move(weightMetadata));
  }

private:
  std::mutex lock_;
  std::vector<std::map<std::string, tensor::Array>> perFile_;
  std::vector<std::map<std::string, std::string>> perFileMetadata_;
  std::exception_ptr firstError_;
};

} // namespace

// Works in two passes, because the group size depends on the selected bytes of all files together:
// the first reads the headers and sums, the second cuts the files into items.
std::vector<CheckpointWorkItem> planCheckpointLoad(const std::vector<std::string>& urls,
                                                   const std::function<bool(const std::string&)>& isRead,
                                                   int readerCount, int64_t minimumGroupSize) {
  struct FilePlan {
    std::optional<std::vector<SafetensorSpan>> spans;
    int64_t selectedBytes = 0;
  };
  std::vector<FilePlan> files(urls.size());
  int64_t total = 0;
  for (size_t f = 0; f < urls.size(); ++f) {
    std::vector<SafetensorSpan> all;
    try {
      all = safetensorSpansInFileOrder(urls[f]);
    } catch (...) {
      continue; // read whole by one item, filtered then
    }
    std::vector<SafetensorSpan> selected;
    for (auto& s : all) {
      if (!isRead(s.name)) continue;
      files[f].selectedBytes += s.byteCount; // bounded by the file size (checked by the reader)
      selected.push_back(std::move(s));
    }
    files[f].spans = std::move(selected);
    // The sum over files is pinned at INT64_MAX on overflow, which keeps the group size positive.
    if (__builtin_add_overflow(total, files[f].selectedBytes, &total)) total = INT64_MAX;
  }
  int readers = readerCount > 0 ? readerCount : defaultReaderCount();
  // With the default minimum, 8 GiB for 16 readers gives groups of 512 MiB, while 2 GiB would give
  // 128 MiB and is raised to 256 MiB. The final 1 prevents a division by zero below when the total
  // and the minimum are both 0.
  int64_t groupSize = std::max<int64_t>(std::max(total / readers, minimumGroupSize), 1);

  std::vector<CheckpointWorkItem> items;
  for (size_t f = 0; f < urls.size(); ++f) {
    const FilePlan& plan = files[f];
    if (!plan.spans) {
      items.push_back({f, urls[f], std::nullopt});
      continue;
    }
    if (plan.spans->empty()) {
      // A file without selected tensors still gets an item, since its metadata is collected when
      // the item runs.
      items.push_back({f, urls[f], std::vector<std::string>{}});
      continue;
    }
    // Rounds down, so 1200 MiB at a group size of 512 MiB makes 2 groups, and a file smaller than
    // one group stays whole. The cap of 1 << 20 below keeps the count within int.
    int64_t groups = std::max<int64_t>(plan.selectedBytes / groupSize, 1);
    std::vector<int64_t> counts;
    counts.reserve(plan.spans->size());
    for (const auto& s : *plan.spans) counts.push_back(s.byteCount);
    for (auto [begin, end] : contiguousLoadGroups(counts, static_cast<int>(std::min<int64_t>(groups, 1 << 20)))) {
      std::vector<std::string> names;
      std::vector<int64_t> byteCounts;
      for (size_t i = begin; i < end; ++i) {
        names.push_back((*plan.spans)[i].name);
        byteCounts.push_back((*plan.spans)[i].byteCount);
      }
      items.push_back({f, urls[f], std::move(names), std::move(byteCounts)});
    }
  }
  return items;
}

ModelCheckpoint loadModelCheckpoint(const std::vector<std::string>& urls,
                                    const std::function<bool(const std::string&)>& isRead, int readerCount,
                                    int64_t minimumGroupSize) {
  std::vector<CheckpointWorkItem> items = planCheckpointLoad(urls, isRead, readerCount, minimumGroupSize);
  ConcurrentLoadState state(urls.size());
  std::shared_ptr<ModelLoadProgressReporter> reporter = ModelLoadProgressScope::reporter();

  auto runItem = [&](const CheckpointWorkItem& item) {
    // Errors are caught per item, so one bad file does not stop the others; result() rethrows
    // after the loop.
    try {
      // The reader reports every chunk it reads under this item's own key, and the item's last
      // report replaces them with the file bytes of its tensors (a tensor copied when the file is
      // opened is counted there; a decoded one by the bytes read, not by its decoded size): a
      // large file moves the progress as it is read, counted once. The callback holds the
      // reporter weakly, as the arrays may outlive the load.
      const auto worker = ModelLoadProgressReporter::newWorkerId();
      tensor::LoadProgressCallback chunks;
      if (reporter)
        chunks = [weak = std::weak_ptr<ModelLoadProgressReporter>(reporter), worker](const tensor::LoadProgress& p) {
          if (auto live = weak.lock()) live->update(p, worker);
        };
      tensor::SafetensorsContents contents = tensor::loadSafetensors(item.url, chunks);
      std::map<std::string, tensor::Array> selection;
      int64_t bytes = 0;
      if (item.names) {
        for (size_t i = 0; i < item.names->size(); ++i) {
          const std::string& name = (*item.names)[i];
          auto it = contents.arrays.find(name);
          if (it == contents.arrays.end()) continue;
          // byteCounts runs parallel to names, so index i serves both; the array's own size stands
          // in where no count was planned.
          bytes += i < item.byteCounts.size() ? item.byteCounts[i] : static_cast<int64_t>(it->second.nbytes());
          selection.emplace(name, it->second);
        }
      } else {
        for (auto& [name, array] : contents.arrays)
          if (isRead(name)) {
            bytes += static_cast<int64_t>(array.nbytes());
            selection.emplace(name, array);
          }
      }
      if (!selection.empty()) {
        std::vector<tensor::Array> arrays;
        arrays.reserve(selection.size());
        for (auto& [name, array] : selection) arrays.push_back(array);
        // Evaluated inside the try and before the final report and merge, so a failure here is
        // recorded like a failure to open the file, and the item is not reported as finished.
        tensor::eval(arrays);
      }
      if (reporter) {
        tensor::LoadProgress progress{item.url, bytes, bytes};
        reporter->update(progress, worker);
      }
      state.merge(item.file, std::move(selection), std::move(contents.metadata));
    } catch (...) {
      state.recordError(std::current_exception());
    }
  };

  // runItem uses locals by reference and result() follows directly, so this relies on parallelFor
  // returning after the last item has run.
  tensor::parallelFor(static_cast<int64_t>(items.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) runItem(items[static_cast<size_t>(i)]);
  });
  return state.result();
}

ModelCheckpoint loadModelCheckpoint(const std::vector<std::string>& urls,
                                    const std::vector<std::string>& excludedNamespaces) {
  CheckpointNameMapping mapping;
  for (const auto& ns : excludedNamespaces) mapping.rules.push_back(CheckpointNameMapping::ExcludePrefix{ns});
  // The rules here can drop a name but not change it, so having a value means "read it". The
  // mapping is captured by reference and merely read, which suits calls from several threads.
  return loadModelCheckpoint(urls, [&mapping](const std::string& name) { return mapping.mapName(name).has_value(); });
}

} // namespace pellucor
