#pragma once
// One progress value for the weight reading of a model: every reader (a file read by the array
// library, or a work item of the concurrent checkpoint loader) reports its own completed bytes;
// the reporter publishes their sum, throttled to about a thousand steps, strictly increasing,
// capped below the total until finish(), which publishes the total exactly once.
#include "PellucorCommon/Loading/WeightFiles.h"
#include "Tensor/io/Safetensors.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace pellucor {

/// A progress value handed to a handler.
struct Progress {
  int64_t totalUnitCount = 0;
  int64_t completedUnitCount = 0;
  double fractionCompleted() const {
    return totalUnitCount > 0 ? double(completedUnitCount) / double(totalUnitCount) : 0.0;
  }
  bool operator==(const Progress&) const = default;
};
using ProgressHandler = std::function<void(const Progress&)>;

/// The handlers of a load, kept apart: download progress, weight-reading progress, and the
/// progress of the work on the read weights before the model can answer (copying them into
/// memory of their own, readying quantized rows for the products), in bytes, from none to all.
struct LoadProgressHandlers {
  ProgressHandler download;
  ProgressHandler weights;
  ProgressHandler preparation;
  static LoadProgressHandlers forDownload(ProgressHandler handler) { return {std::move(handler), {}, {}}; }
  static LoadProgressHandlers forWeights(ProgressHandler handler) { return {{}, std::move(handler), {}}; }
};

class ModelLoadProgressReporter {
public:
  /// A fresh identity for one unit of work of a loader.
  using WorkerId = uint64_t;
  static WorkerId newWorkerId();

  /// A negative total counts as 0.
  ModelLoadProgressReporter(int64_t totalUnitCount, ProgressHandler handler);

  /// Records the completed bytes of one reader: the worker when given, else the file.
  /// The handler is called under the reporter's lock; it must not call back into it.
  void update(const tensor::LoadProgress& progress, std::optional<WorkerId> worker = std::nullopt);
  /// Publishes the total once; later updates and finishes do nothing.
  void finish();
  /// The handler of the preparation after the reading (absent: preparation is not reported).
  void setPreparationHandler(ProgressHandler handler);
  /// Reports the preparation: `done` of `total` bytes; nothing after finish().
  void prepared(int64_t done, int64_t total);

  int64_t totalUnitCount() const { return totalUnitCount_; }

private:
  using Reader = std::variant<std::string, WorkerId>;
  const int64_t totalUnitCount_;
  ProgressHandler handler_;
  ProgressHandler preparation_;
  std::mutex lock_;
  std::map<Reader, int64_t> completedByReader_;
  int64_t lastPublished_ = 0;
  bool didPublish_ = false;
  bool finished_ = false;
};

/// The reporter of the load running on this thread, if any. A loader that hands work to other
/// threads reads it here and passes it on explicitly.
class ModelLoadProgressScope {
public:
  static std::shared_ptr<ModelLoadProgressReporter> reporter();

  /// Binds `reporter` for the current thread until destroyed (restores the previous one).
  class Binding {
  public:
    explicit Binding(std::shared_ptr<ModelLoadProgressReporter> reporter);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

  private:
    std::shared_ptr<ModelLoadProgressReporter> previous_;
  };
};

/// Total size of the weight files `selection` chooses in `directory`; never throws (a missing
/// directory or failed listing gives 0, an unreadable file size counts 0).
int64_t safetensorsByteCount(const std::string& directory, WeightFileSelection selection = WeightFileSelection::automatic);

} // namespace pellucor
