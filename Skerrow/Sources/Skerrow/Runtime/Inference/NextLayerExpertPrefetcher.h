#pragma once
// Early expert reads: while layer L computes, the experts that layer L + 1 is likely to choose
// are read into spare staging buffers on a background queue; when L + 1 plans its fetch, the
// misses that were read early are swapped into their slots without a copy.
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Skerrow/Infrastructure/Concurrency/SerialQueue.h"
#include "Skerrow/Runtime/Inference/Model.h"

namespace skerrow {

struct EarlyExpertReadStats {
  uint64_t forwards = 0, misses = 0, reads = 0, used = 0;
  std::optional<double> precision() const {
    if (reads == 0) return std::nullopt;
    return static_cast<double>(used) / static_cast<double>(reads);
  }
  bool operator==(const EarlyExpertReadStats&) const = default;
};

class NextLayerExpertPrefetcher {
 public:
  struct Pending {
    int64_t expert = 0;
    size_t staging = 0;
    std::shared_future<void> done;  // carries the read's error
    bool adopted = false;
  };

  /// Opens layer 0 and makes the staging buffers from its streamer. Throws.
  NextLayerExpertPrefetcher(const Model& model, const std::map<std::string, std::string>& environment);
  /// Waits for every pending read before the staging memory goes.
  ~NextLayerExpertPrefetcher();

  /// "SKERROW_EARLY_EXPERT_READS": 1 to 8, else 1.
  static int64_t readsPerLayer(const std::map<std::string, std::string>& environment);
  /// At most `limit` ids that are not resident, highest score first, lower id first on ties.
  static std::vector<int64_t> choose(const float* scores, int64_t count, const std::set<int64_t>& resident, int64_t limit);

  void issue(int64_t layer, const std::vector<int64_t>& experts, const std::shared_ptr<PreadExpertStreamer>& streamer);
  std::set<int64_t> adopt(const RoutedExpertFetchPlan& plan, PreadExpertStreamer& streamer);
  void beginForward();
  /// Waits for the adopted reads and throws the first adopted read's error (the fetch's
  /// beforeAdmitting step).
  void waitForAdopted() const;

  const EarlyExpertReadStats& stats() const { return stats_; }
  const std::vector<Pending>& pending() const { return pending_; }
  size_t stagingCount() const { return staging_.size(); }

 private:
  void waitAllAndThrow() const;
  std::vector<std::shared_ptr<ExpertStagingBuffer>> staging_;
  std::optional<int64_t> pendingLayer_;
  std::vector<Pending> pending_;
  EarlyExpertReadStats stats_;
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace skerrow
