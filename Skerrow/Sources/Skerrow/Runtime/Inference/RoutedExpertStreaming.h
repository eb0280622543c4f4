#pragma once
// Routed-expert pieces shared by the Flint and LFM2-MoE runners: next-layer prefetch tasks of the
// decode step, the eight-entry binding of a step's experts, the biased top-k routing of a prefill
// chunk's device scores, and the streaming of a chunk's token-expert pairs through the layer's
// slot cache in tiles (each tile read into slots no unfinished tile reads, then run on the device
// in micro-batches of 32 pairs without waiting).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"
#include "Skerrow/Runtime/Inference/Model.h"

namespace skerrow {

/// Expert buffers whose contents start at the expert's record (slots inside a larger buffer are
/// wrapped without copying).
std::vector<BufferPtr> expertRecordBuffers(const std::vector<TensorView>& views);
/// Entry j is the buffer of expert j mod n, so the chosen experts fill the first n entries.
std::vector<BufferPtr> eightEntryBinding(const std::vector<BufferPtr>& buffers);

/// How the guesses of the next layer's experts fared: experts read early, and how many of them
/// the layer's routing then chose.
struct ExpertPrefetchStats {
  uint64_t read = 0, used = 0;
  bool operator==(const ExpertPrefetchStats&) const = default;
};

/// Background reads of predicted experts; a layer may have several in flight (each into slots the
/// others do not read into, of experts the others do not read). A guess fills slots that hold no
/// expert and takes none that holds one (Benchmarks/README.md, 2027-01-01: guesses that did cost
/// more than they spared).
class ExpertPrefetches {
public:
  ~ExpertPrefetches();
  /// Starts a read of the experts that miss the layer's cache and are not being read, best first,
  /// as many as there are empty slots; nothing when nothing is to be read. Planning errors are
  /// thrown. `counted`: whether the reads count in stats() (a prompt's guesses do not, as no
  /// routing of a decode step settles them).
  bool start(const Model& model, int64_t expertLayer, const std::vector<int64_t>& experts, bool counted = true);
  bool has(int64_t expertLayer) const {
    auto it = tasks_.find(expertLayer);
    return it != tasks_.end() && !it->second.empty();
  }
  /// Whether start() may read anything for the layer now: it has no task and an empty slot.
  bool couldStart(const Model& model, int64_t expertLayer) const;
  /// Waits for the layer's task, if any (its failure is dropped); returns the nanoseconds waited.
  uint64_t await(int64_t expertLayer);
  /// Counts which of the layer's early reads are among `chosen`, the experts its routing picked.
  void settle(int64_t expertLayer, const std::vector<int64_t>& chosen);
  size_t size() const { return tasks_.size(); }
  const ExpertPrefetchStats& stats() const { return stats_; }

private:
  struct Task {
    std::future<std::vector<TensorView>> done;
    std::vector<int64_t> experts, slots;
  };
  std::map<int64_t, std::vector<Task>> tasks_;
  std::map<int64_t, std::vector<int64_t>> guessed_;
  ExpertPrefetchStats stats_;
};

/// Reads every expert layer's experts into its empty slots on a thread of its own, layer after
/// layer and each layer's in file order, from when it starts: the first prompt after a load then
/// finds them in their slots, read while the model was being made ready and while the layers
/// before computed, where it would otherwise wait for each layer's reads in turn. Meant for a
/// cache with a slot for every expert, where a prompt evicts none that it routes to. The runner
/// claims a layer before it plans or reads into its slots: a layer the fill is reading is waited
/// for, one it has not begun is left to the runner.
class BackgroundLayerFill {
public:
  BackgroundLayerFill() = default;
  ~BackgroundLayerFill() { stop(); }
  BackgroundLayerFill(const BackgroundLayerFill&) = delete;
  BackgroundLayerFill& operator=(const BackgroundLayerFill&) = delete;

  /// Starts filling expert layers 0 … expertLayers − 1 (once).
  void start(const Model& model, int64_t expertLayers);
  /// Before the caller plans or reads into the layer's slots: waits for the fill's read of it if
  /// one is under way, and leaves the layer to the caller from then on.
  void claim(int64_t expertLayer);
  /// Whether the fill has yet to read the layer or is reading it (early reads of the caller's own
  /// then leave it alone).
  bool covers(int64_t expertLayer) const;
  /// Leaves every layer not begun to the caller and waits for the one under way.
  void stop();
  /// While one lives, no layer is begun and none is being read: slots may be withheld and
  /// readmitted (which no read may be in flight for). The fill goes on into the empty slots after.
  class Pause {
  public:
    explicit Pause(BackgroundLayerFill& fill);
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

  private:
    BackgroundLayerFill& fill_;
  };
  /// Waits until every layer is read or claimed.
  void wait();
  /// Experts the fill read.
  uint64_t expertsRead() const;

private:
  enum class State : uint8_t { waiting, reading, done };
  void run(Model model);
  /// Under lock_.
  bool anyReading() const;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::thread thread_;
  uint64_t read_ = 0;
  int pauses_ = 0;
};

/// Whether a prompt chunk of `tokens` tokens, each routed to `topK` of `experts`, chooses nine in
/// ten of a layer's experts or more as likely as not (1 − (1 − k/E)^n ≥ 0.9): then reading the
/// next layer's experts before its routing reads hardly any that it leaves.
bool promptRoutesNearlyEveryExpert(int64_t tokens, int64_t experts, int64_t topK);

/// Whether a prompt may run its last layer's feed-forward block for the head's row alone (the
/// block feeds nothing else): the layer routes to no experts (`lastExpertLayer` < 0), or its cache
/// holds every one of its `experts` with no slot withheld. A cache that holds fewer keeps what the
/// chunk's tokens route to, for the decode steps that follow.
bool lastLayerRunsForTheHeadRowAlone(const Model& model, int64_t lastExpertLayer, int64_t experts);

/// Tiles bind at most half the layer's slots and at most 16 experts (1 below two slots).
int64_t tileExpertCountForSlots(int64_t slots);

/// The tile grouping keys of expert layer `expertLayer` (opened first): 0 for each of its
/// `experts` that sits in the slot cache now, 1 for one that must be read.
std::vector<uint64_t> residencyGroupKeys(const Model& model, int64_t expertLayer, int64_t experts);

/// Routes `count` tokens whose scores (f32, `experts` per token) are given: the biased top-k of
/// each token (lower expert first on ties), weights = unbiased score / (sum + epsilon) written as
/// halves into `weights` (`topK` per token), and the token-major pairs.
std::vector<PrefillTokenExpertPair> routeChunkTokens(const float* scores, const float* bias, int64_t count,
                                                     int64_t experts, int64_t topK, float epsilon, uint16_t* weights,
                                                     std::vector<int64_t>& indexScratch,
                                                     std::vector<float>& weightScratch);

/// The pairs of a tile that one dispatch of its expert products takes (rows of the scratch
/// buffers, gate, up and activation of the intermediate width and the down product of the hidden
/// width, the runners size from it): all the chunk's pairs (`pairs`), from 32 up to 256. More
/// rows a dispatch let the pool take more experts' products at once.
uint64_t streamedTileScratchRows(uint64_t pairs);

/// Where the tiles read and write.
struct StreamedTileBuffers {
  BufferPtr normed, partials, gateUpAct, down;
};

/// What the tiles of a layer cost.
struct StreamedTileCounters {
  uint64_t hits = 0, misses = 0, expertIONanos = 0, gpuWaitNanos = 0;
};

/// Encodes and commits one command buffer per tile of `routes` for expert layer `expertLayer`
/// and returns them in tile order without waiting for the last ones. A tile that cannot get slots
/// outside those of unfinished tiles waits for the oldest in flight and plans again; with none
/// in flight it fails with ModelError::indexCorrupt("prefill tile of <n> experts does not fit the
/// cache"). `committed` receives each tile's buffer as soon as it is committed.
std::vector<CommandBufferPtr> encodeStreamedExpertTiles(const Model& model, const Device& device,
                                                        const PrefillGroupedRoutedMoE& grouped, int64_t expertLayer,
                                                        const PrefillMoEGroupedRoutes& routes,
                                                        const StreamedTileBuffers& buffers, uint32_t hiddenSize,
                                                        uint32_t intermediateSize, uint32_t topK,
                                                        const std::function<CommandBufferPtr()>& makeCommandBuffer,
                                                        const std::function<void(const CommandBufferPtr&)>& committed,
                                                        StreamedTileCounters& counters);

uint64_t monotonicNanos();

} // namespace skerrow
