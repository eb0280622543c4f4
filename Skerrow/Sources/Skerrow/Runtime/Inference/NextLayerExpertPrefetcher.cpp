/*
 * Reads a few experts of a layer into staging buffers ahead of time and hands them over when that
 * layer's real plan misses them. choose() picks candidates by score, issue() queues the reads,
 * adopt() matches them to the plan's misses, and waitForAdopted() waits for their bytes. One batch
 * is pending at a time, and its buffers are reused by the next.
 */
#include "Skerrow/Runtime/Inference/NextLayerExpertPrefetcher.h"

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

int64_t NextLayerExpertPrefetcher::readsPerLayer(const std::map<std::string, std::string>& environment) {
  auto it = environment.find("SKERROW_EARLY_EXPERT_READS");
  if (it == environment.end() || it->second.empty()) return 1;
  const std::string& text = it->second;
  const bool negative = text[0] == '-';
  size_t i = (text[0] == '+' || negative) ? 1 : 0;
  if (i == text.size()) return 1;
  // Any number of leading zeros; a value past 64 bits is no number at all, like one out of range.
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 1;
    if (__builtin_mul_overflow(value, uint64_t(10), &value) || __builtin_add_overflow(value, uint64_t(text[i] - '0'), &value))
      return 1;
  }
  // "+4" and "0004" give 4, while "0", "9" and "-2" fall back to 1.
  return !negative && value >= 1 && value <= 8 ? static_cast<int64_t>(value) : 1;
}

// Keeps a list sorted by falling score, at most limit long; equal scores keep the lower index
// first. Scores {0.1, 0.9, 0.5, 0.9} with expert 1 resident and limit 2 give {3, 2}.
std::vector<int64_t> NextLayerExpertPrefetcher::choose(const float* scores, int64_t count, const std::set<int64_t>& resident,
                                                       int64_t limit) {
  std::vector<int64_t> r;
  if (limit <= 0) return r;
  for (int64_t i = 0; i < count; ++i) {
    if (resident.count(i)) continue;
    size_t j = 0;
    while (j < r.size() && !(scores[r[j]] < scores[i])) ++j;
    if (static_cast<int64_t>(j) >= limit) continue;
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(j), i);
    if (static_cast<int64_t>(r.size()) > limit) r.pop_back();
  }
  return r;
}

NextLayerExpertPrefetcher::NextLayerExpertPrefetcher(const Model& model, const std::map<std::string, std::string>& environment)
    : queue_(std::make_unique<SerialQueue>("skerrow.early-expert-read")) {
  const int64_t n = readsPerLayer(environment);
  auto streamer = model.routedExpertStreamer(0);
  for (int64_t i = 0; i < n; ++i) staging_.push_back(streamer->makeStagingBuffer());
}

NextLayerExpertPrefetcher::~NextLayerExpertPrefetcher() {
  // Queued reads write into the staging buffers, so they must end first. wait() does not rethrow a
  // read's failure, which must not leave a destructor.
  for (const auto& p : pending_) p.done.wait();
  queue_.reset();
}

void NextLayerExpertPrefetcher::waitAllAndThrow() const {
  // Waiting for all before the first get() means that a throw leaves no read running.
  for (const auto& p : pending_) p.done.wait();
  for (const auto& p : pending_) p.done.get();  // rethrows the first failure in list order
}

void NextLayerExpertPrefetcher::issue(int64_t layer, const std::vector<int64_t>& experts,
                                      const std::shared_ptr<PreadExpertStreamer>& streamer) {
  require(experts.size() <= staging_.size(), "more early reads than staging buffers");
  // The previous batch may still be writing to the same buffers.
  waitAllAndThrow();
  pending_.clear();
  pendingLayer_ = layer;
  for (size_t i = 0; i < experts.size(); ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    Pending record{experts[i], i, promise->get_future().share(), false};
    void* into = staging_[i]->pointer;
    const int64_t expert = experts[i];
    queue_->async([promise, streamer, expert, into] {
      // A failure is stored in the promise and surfaces in whichever thread calls get().
      try {
        streamer->readEarly(expert, into);
        promise->set_value();
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    pending_.push_back(std::move(record));
  }
  stats_.reads += experts.size();
}

// Returns positions in the plan's experts, not expert numbers: experts {7, 3, 9} with misses {0,
// 2} and a pending read of 9 give {2}. The futures are not checked here, so call waitForAdopted()
// before relying on the bytes.
std::set<int64_t> NextLayerExpertPrefetcher::adopt(const RoutedExpertFetchPlan& plan, PreadExpertStreamer& streamer) {
  stats_.misses += plan.cachePlan.misses.size();
  std::set<int64_t> filled;
  if (!pendingLayer_ || *pendingLayer_ != plan.layer) return filled;
  for (auto& record : pending_) {
    if (record.adopted) continue;
    for (int64_t m : plan.cachePlan.misses) {
      if (plan.cachePlan.experts[static_cast<size_t>(m)] != record.expert) continue;
      streamer.adoptStagedExpert(*staging_[record.staging], plan.cachePlan, m);
      record.adopted = true;
      filled.insert(m);
      break;
    }
  }
  stats_.used += filled.size();
  return filled;
}

// Failures of reads that were not adopted stay unreported until the next issue() or
// beginForward().
void NextLayerExpertPrefetcher::waitForAdopted() const {
  for (const auto& p : pending_)
    if (p.adopted) p.done.wait();
  for (const auto& p : pending_)
    if (p.adopted) p.done.get();
}

void NextLayerExpertPrefetcher::beginForward() {
  waitAllAndThrow();
  pending_.clear();
  pendingLayer_.reset();
  stats_.forwards += 1;
}

}  // namespace skerrow
