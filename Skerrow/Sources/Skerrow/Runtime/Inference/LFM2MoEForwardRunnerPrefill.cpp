// The LFM2-MoE runner's chunked prefill: a chunk of up to 2048 tokens (as many as the memory left
// holds buffers for) goes through every layer in one pass, leaving key-value rows, conv states and snapshots as the decode step would; each
// expert layer waits once for its router scores and streams its experts in tiles. Where the expert
// cache cannot hold every expert the prompt goes layer by layer instead, over spans as long as the
// memory holds: each layer's operator over a span in chunks, then its experts once for the span;
// rows the memory cannot hold for the whole prompt may go to a file the kernel can write back and
// drop (spillsPromptRows).
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Compute/BlitCommandEncoder.h"
#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Tensor/Memory.h"

namespace skerrow {

namespace {
std::string layerName(int64_t layer, const char* suffix) { return "model.layers." + std::to_string(layer) + suffix; }
} // namespace

PrefillResult LFM2MoEForwardRunner::prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                                   PrefillOutputMode, const PrefillRuntimeConfig&, LogitBuffer& into,
                                                   const std::function<void(int64_t)>& onProgress) {
  const int64_t expected = continuationPosition();
  if (startPosition != expected || tokens.empty())
    throw PrefillError::prefillCursorMismatch("LFM2 prefill expected position " + std::to_string(expected) + ", got " +
                                              std::to_string(startPosition));
  std::vector<int32_t> all(pendingReplay_.begin(), pendingReplay_.end());
  const int64_t p = int64_t(all.size());
  all.insert(all.end(), tokens.begin(), tokens.end());
  const PrefillChunkRequest request = prefillChunkRequest();
  const int64_t total = int64_t(all.size());
  auto report = [&](int64_t done) {
    if (onProgress && done > p) onProgress(done - p);
  };
  // Where the cache cannot hold every expert, the prompt goes layer by layer over spans as long as
  // the memory holds, each layer's routed experts read once a span: chunk by chunk, each chunk
  // read again every expert it routes to that the cache had let go (a 1,024-token prompt in
  // chunks of 128 read 27.8 GB for a 5.2 GB model at 40 % of its size).
  if (!cacheHoldsEveryExpert()) {
    // Planned before the tokens to replay are taken: a prompt refused leaves them queued.
    const PromptSpans plan = planPromptSpans(total, request);
    pendingReplay_.clear();
    lastPrefillChunkTokens_ = plan.chunk, lastPromptSpanTokens_ = plan.span, lastPromptSpilled_ = bool(plan.spill);
    // The array library's allocator keeps freed blocks for reuse, a block of one size for a
    // request of the same: the products' scratch of a prompt's many sizes piled up there (85-90 MB
    // more at the peak of a 1,024-token prompt on the 8-layer pack, whatever its chunk or slots).
    // Under a limit it keeps no more than the plan's share while the prompt runs.
    struct KeptScratch {
      std::optional<size_t> before;
      ~KeptScratch() {
        if (before) tensor::setCacheLimit(*before);
      }
    } kept;
    if (memoryHeadroom && memoryHeadroom())
      kept.before = tensor::setCacheLimit(std::min(tensor::cacheLimit(), size_t(plan.scratchKept)));
    try {
      for (int64_t start = 0; start < total; start += plan.span) {
        const int64_t end = std::min(start + plan.span, total);
        std::vector<int32_t> span(all.begin() + start, all.begin() + end);
        prefillSpan(span, &into, end == total, plan.chunk, plan.spill.get(), [&](int64_t done) { report(start + done); });
        report(end);
        // What the span's host work freed goes back before the next span takes its rows.
        if (end < total) tensor::releaseFreeHeapMemory();
      }
    } catch (...) {
      releasePromptMemory();
      throw;
    }
    releasePromptMemory();
    fitExpertCache(true);
    fitDecodeRowBlocks();
    return {position_, PrefillSeed::logitsWritten()};
  }
  pendingReplay_.clear();
  // The expert slots not yet filled take their memory as the prompt reads into them. A chunk's
  // margin holds that many; beyond it (a cache sized for most of the memory, before its first
  // prompt) the chunk's buffers must fit beside them too, with the expert cache's margin.
  std::optional<uint64_t> headroom = memoryHeadroom ? memoryHeadroom() : std::nullopt;
  uint64_t unfilled = headroom ? model_.unfilledExpertSlotBytes() : 0;
  int64_t c = sizePrefillChunk(request, headroom);
  // Where the expert cache leaves the chunk fewer tokens than it wants (the prompt, up to 256), the
  // cache gives slots back for the prompt's buffers; fitExpertCache takes them again after it.
  const int64_t wanted = std::min<int64_t>({total, request.cap, 256});
  if (headroom && unfilled > prefillChunkMargin(*headroom)) {
    const uint64_t left = *headroom - std::min(*headroom, unfilled);
    // A cache of every expert leaves only its floor beside them once filled: no more than the
    // chunk wants there. The rest of a chunk's work (its products' scratch, what the allocators
    // keep) met the limit at 500-odd tokens (a 2048-token prompt at the pack's size was OOM-killed
    // in three runs of four; in chunks of 256 it was not, at 331-347 tokens/s).
    c = std::min({c, sizePrefillChunk(request, left, expertCacheMargin(left)), wanted});
  }
  if (headroom && c < wanted) {
    const uint64_t left = *headroom - std::min(*headroom, unfilled),
                   need = request.fixedBytes + uint64_t(wanted) * request.bytesPerToken + expertCacheMargin(left);
    std::optional<BackgroundLayerFill::Pause> pause;
    if (need > left) pause.emplace(layerFill_);
    if (need > left && model_.withholdExpertSlots(need - left, usableSlotsKept()) > 0) {
      headroom = memoryHeadroom();
      unfilled = headroom ? model_.unfilledExpertSlotBytes() : 0;
      const uint64_t now = headroom ? *headroom - std::min(*headroom, unfilled) : 0;
      c = std::max(c, std::min(wanted, sizePrefillChunk(request, now, expertCacheMargin(now))));
    }
  }
  lastPrefillChunkTokens_ = c, lastPromptSpanTokens_ = 0, lastPromptSpilled_ = false;
  try {
    for (int64_t start = 0;; start += c) {
      const int64_t end = std::min(start + c, total);
      std::vector<int32_t> chunk(all.begin() + start, all.begin() + end);
      prefillChunk(chunk, &into, start + c >= total, [&](int64_t done) { report(start + done); });
      report(end);
      if (start + c >= total) break;
    }
  } catch (...) {
    releasePromptMemory();
    throw;
  }
  releasePromptMemory();
  fitExpertCache(true);
  fitDecodeRowBlocks();
  return {position_, PrefillSeed::logitsWritten()};
}

// The conv states as they were before a chunk or span that stopped part way, once the expert
// tiles it committed have ended (they still read and write the prompt's buffers).
void LFM2MoEForwardRunner::abandonPrompt(const std::vector<uint8_t>& before, const std::vector<CommandBufferPtr>& tiles) {
  for (const CommandBufferPtr& tile : tiles) tile->waitUntilCompleted();
  restoreConvState(before);
}

// The chunks' buffers, and what the allocators keep of the products' scratch (the array library's
// cache, freed heap memory held for reuse), go back to the system once a prompt is over: the
// decode steps after it run without them.
void LFM2MoEForwardRunner::releasePromptMemory() {
  promptBuffers_.clear();
  tensor::clearCache();
  tensor::releaseFreeHeapMemory();
}

uint64_t LFM2MoEForwardRunner::promptBufferBytes() const {
  uint64_t bytes = 0;
  for (const auto& [name, buffer] : promptBuffers_) bytes += buffer ? buffer->length() : 0;
  return bytes;
}

bool LFM2MoEForwardRunner::cacheHoldsEveryExpert() const {
  if (model_.withheldExpertSlotBytes() > 0) return false;
  for (int64_t x = 0; x < cfg_.numLayers - cfg_.numDenseLayers; ++x)
    if (model_.routedExpertCacheSlotCount(x).value_or(0) < cfg_.numExperts) return false;
  return true;
}

uint64_t LFM2MoEForwardRunner::spanBytesPerToken(bool spilled) const {
  const ArchConfig& c = cfg_;
  const uint64_t d = uint64_t(c.hiddenSize), E = uint64_t(c.numExperts), K = uint64_t(c.topKExperts),
                 R = uint64_t(std::max<int64_t>(c.linearAttention.convKernelSize - 1, 1)), C = convState_.size();
  // The experts' input rows, scores, weights, the token and its snapshot slot; the routes' pairs
  // and groups on the host (about 64 bytes a route). Then what a file may hold: the rows, a partial
  // row per route, the span's buffer of snapshots (one every 8 positions at most).
  const uint64_t kept = d * 2 + E * 4 + K * 2 + 8 + K * 64, rows = d * 2 + K * d * 2 + (C * R * d * 2 + 7) / 8;
  return spilled ? kept : kept + rows;
}

// The rows a file may hold are those the kernels go through in order (the rows in and out of each
// operator and the expert sum, and the snapshots), and the experts' outputs, written once a layer
// and read once in order by their sum. The experts' input rows stay in memory: each tile gathers
// its tokens' rows from all over the span.
template <class Make>
void LFM2MoEForwardRunner::layoutSpanRows(PrefillBuffers& s, int64_t count, int64_t snapshots, Make&& make) const {
  const ArchConfig& c = cfg_;
  const uint64_t n = uint64_t(count), d = uint64_t(c.hiddenSize), E = uint64_t(c.numExperts), K = uint64_t(c.topKExperts),
                 R = uint64_t(std::max<int64_t>(c.linearAttention.convKernelSize - 1, 1));
  s.tokens = make(n * 4, "tokens", false);
  s.hidden = make(n * d * 2, "hidden", true);
  s.normed = make(n * d * 2, "normed", false);
  s.scores = make(n * E * 4, "scores", false);
  s.weights = make(n * K * 2, "weights", false);
  s.partials = make(n * K * d * 2, "partials", true);
  s.snapshotSlots = make(n * 4, "snapshotSlots", false);
  s.snapshots = make(uint64_t(convState_.size()) * uint64_t(snapshots) * R * d * 2, "snapshots", true);
}

uint64_t LFM2MoEForwardRunner::spanSpillBytes(int64_t count, int64_t snapshots) const {
  uint64_t bytes = 0;
  PrefillBuffers s;
  layoutSpanRows(s, count, snapshots, [&](uint64_t size, const char*, bool toFile) {
    if (toFile) bytes += (std::max<uint64_t>(size, 4) + SpillFile::kPage - 1) / SpillFile::kPage * SpillFile::kPage;
    return BufferPtr();
  });
  return bytes;
}

uint64_t LFM2MoEForwardRunner::promptContextBytes(int64_t count) const {
  const ArchConfig& c = cfg_;
  const uint64_t d = uint64_t(c.hiddenSize), kvd = uint64_t(c.numKVHeads * c.headDim),
                 R = uint64_t(std::max<int64_t>(c.linearAttention.convKernelSize - 1, 1)), C = convState_.size(),
                 A = kCache_.size();
  // The key and value rows written into caches whose pages fill as they are written, and the
  // conv snapshots kept at the positions the prompt passes (every 8 below 1024, every 64 above).
  uint64_t snapshots = 0;
  for (int64_t at = position_; at < position_ + count; ++at) snapshots += isSnapshotPosition(at);
  return uint64_t(count) * A * 2 * kvd * 2 + snapshots * C * R * d * 2;
}

LFM2MoEForwardRunner::PromptSpans LFM2MoEForwardRunner::planPromptSpans(int64_t total, const PrefillChunkRequest& request) {
  const uint64_t perToken = spanBytesPerToken(), context = promptContextBytes(total);
  // What the memory left holds beside a chunk of `chunk` tokens, what the whole prompt leaves in
  // the context (the slots still to fill take theirs as the span reads into them) and a reserve
  // (what the allocator may keep of freed scratch, and a margin), and what it lacks for a span of
  // `want` tokens.
  struct Room {
    int64_t fit = 0;
    uint64_t lacks = 0;
  };
  uint64_t perRow = perToken;
  auto room = [&](int64_t chunk, uint64_t reserve, int64_t want) -> Room {
    const std::optional<uint64_t> headroom = memoryHeadroom ? memoryHeadroom() : std::nullopt;
    if (!headroom) return {total, 0};
    const uint64_t left = *headroom - std::min(*headroom, model_.unfilledExpertSlotBytes()),
                   spend = promptChunkBytes(chunk) + reserve + context, need = spend + uint64_t(want) * perRow;
    const int64_t fit = left > spend ? int64_t(std::min<uint64_t>((left - spend) / perRow, uint64_t(total))) : 0;
    return {fit, need > left ? need - left : 0};
  };
  const std::optional<uint64_t> headroom = memoryHeadroom ? memoryHeadroom() : std::nullopt;
  // Rows the memory cannot hold for the whole prompt may go to a file where that makes the spans
  // fewer (spillsPromptRows; on the 8-layer pack at 30 % of its size, 8,192 tokens all in memory
  // took 5 spans: 5 reads of every expert, 9.7 GB). The file's pages in use take memory too
  // (promptSpillWindow()): a few of its rows at a time as the kernels go through them, and what
  // was written before the writeback has taken it.
  std::shared_ptr<SpillFile> spill;
  auto withWindow = [&](uint64_t reserve) { return reserve + (spill ? promptSpillWindow() : 0); };
  // The file's rows are read back as the memory lets them go (at 40 % of the 8-layer pack, 8,192
  // tokens in one span with the file read 1.3 GB more than the two spans in memory did, and 22 %
  // slower): they go there only where that saves two reads of the experts.
  auto spansOf = [&](int64_t fit) { return fit > 0 ? (total + fit - 1) / fit : total + 3; };
  auto spillWhereShorter = [&](int64_t chunk, uint64_t reserve) {
    const int64_t inMemory = room(chunk, reserve, total).fit;
    if (spill || !spillsPromptRows || inMemory >= total) return;
    perRow = spanBytesPerToken(true);
    if (spansOf(room(chunk, reserve + promptSpillWindow(), total).fit) + 2 <= spansOf(inMemory))
      spill = SpillFile::make(SpillFile::directoriesNear(model_.directoryURL()),
                              spanSpillBytes(total, int64_t(snapshotsAhead(total).size())));
    if (!spill) perRow = perToken;
  };
  // Where the spans came out no fewer by two than with every row in memory, they stay there.
  auto keepRowsWhereNotShorter = [&](int64_t chunk, uint64_t reserve, int64_t span) {
    if (!spill) return span;
    perRow = perToken;
    const int64_t inMemory = room(chunk, reserve, total).fit;
    if (spansOf(span) + 2 > spansOf(inMemory)) return spill.reset(), inMemory;
    perRow = spanBytesPerToken(true);
    return span;
  };
  const uint64_t reserve = promptScratchKept + (headroom ? prefillSpanMargin(*headroom) : 0);
  int64_t chunk = std::clamp<int64_t>(std::min<int64_t>(request.cap, 256), 1, total);
  Room r = room(chunk, reserve, total);
  // Read this way, a prompt's experts are let go as soon as its tokens have run through them: slots
  // beyond what its tiles need spare it no read, and go back for a longer span (fitExpertCache
  // takes them again after the prompt, and fills them with the experts it used most).
  if (r.fit < total) {
    const BackgroundLayerFill::Pause pause(layerFill_);
    if (model_.withholdExpertSlots(r.lacks, usableSlotsKept()) > 0) r = room(chunk, reserve, total);
  }
  // Then shorter chunks, whose buffers and products' scratch take less, down to a few tokens while
  // the span would not even hold its chunk.
  int64_t span = r.fit;
  while (span < total) {
    const int64_t least = span < chunk ? kPromptChunkLeast : std::min(chunk, kPrefillChunkLeast),
                  shorter = std::max(chunk / 2, std::min(chunk, least)), fit = room(shorter, reserve, total).fit;
    if (shorter == chunk || (fit <= span && span >= chunk)) break;
    chunk = shorter, span = fit;
  }
  spillWhereShorter(chunk, reserve);
  if (spill) span = keepRowsWhereNotShorter(chunk, reserve, room(chunk, withWindow(reserve), total).fit);
  PromptSpans plan{0, chunk, promptScratchKept};
  if (span < chunk) {
    // Not even a span of one chunk of a few tokens beside the reserve: the reserve shrinks to what
    // chunks of a few tokens keep of freed scratch and half the margin, and the chunk is the
    // longest of 16 tokens or fewer whose span holds it. (At 25 % of the 8-layer pack the process
    // took 11-16 MB a span more than counted, freed heap memory and pages of the file read: with
    // the expert cache's floor of 17 MB as the margin a 4,096-token prompt was OOM-killed in one
    // run of two.) Below that the limit cannot hold what the prompt must keep, and the prompt is
    // refused before anything is taken. Rows in a file need its window beside them: where not
    // even a few tokens fit with it, they stay in memory.
    plan.scratchKept = promptScratchKeptLeast;
    const uint64_t tight = promptScratchKeptLeast + (headroom ? prefillSpanMargin(*headroom) / 2 : 0);
    spillWhereShorter(std::min(total, kPrefillChunkLeast), tight);
    for (chunk = std::min(total, kPrefillChunkLeast);; chunk /= 2) {
      const Room few = room(chunk, withWindow(tight), chunk);
      if (few.fit >= chunk) break;
      if (chunk / 2 >= kPromptChunkLeast) continue;
      if (!spill) throw GeneratorError::promptOutgrowsMemory(few.lacks);
      spill.reset(), perRow = perToken;
      chunk = 2 * std::min(total, kPrefillChunkLeast);
    }
    plan.chunk = chunk, span = keepRowsWhereNotShorter(chunk, tight, room(chunk, withWindow(tight), total).fit);
  }
  plan.spill = spill;
  const int64_t spans = (total + span - 1) / span;
  plan.span = (total + spans - 1) / spans;
  return plan;
}

void LFM2MoEForwardRunner::checkPromptTokens(const std::vector<int32_t>& tokens) const {
  const int64_t n = int64_t(tokens.size());
  if (n == 0 || position_ + n > maxContext_) throw GeneratorError::contextOverflow(position_, n, maxContext_);
  for (int32_t t : tokens)
    if (t < 0 || t >= cfg_.vocabSize) throw ModelError::indexCorrupt("token " + std::to_string(t) + " outside the vocabulary");
}

std::vector<int64_t> LFM2MoEForwardRunner::snapshotsAhead(int64_t n) const {
  std::vector<int64_t> at;
  for (int64_t i = 0; i < n; ++i)
    if (isSnapshotPosition(position_ + i)) at.push_back(position_ + i);
  return at;
}

void LFM2MoEForwardRunner::markSnapshots(PrefillBuffers& b, int64_t n, const std::vector<int64_t>& snapshotAt) {
  auto* slots = b.snapshotSlots->at<int32_t>(0);
  std::fill(slots, slots + n, -1);
  for (size_t j = 0; j < snapshotAt.size(); ++j) slots[snapshotAt[j] - position_] = int32_t(j);
}

void LFM2MoEForwardRunner::keepSnapshots(const PrefillBuffers& b, const std::vector<int64_t>& snapshotAt) {
  const uint64_t slotBytes = uint64_t(convState_.size()) *
                             uint64_t(std::max<int64_t>(cfg_.linearAttention.convKernelSize - 1, 1)) *
                             uint64_t(cfg_.hiddenSize) * 2;
  for (size_t j = 0; j < snapshotAt.size(); ++j) {
    const auto* at = b.snapshots->at<uint8_t>(j * slotBytes);
    convSnapshots_[snapshotAt[j]] = std::vector<uint8_t>(at, at + slotBytes);
  }
}

// Sizes every buffer of an n-token chunk and hands each to `make` (which allocates it, or only
// counts its bytes).
template <class Make>
LFM2MoEForwardRunner::PrefillBuffers LFM2MoEForwardRunner::layoutPrefillBuffers(int64_t count, int64_t snapshots,
                                                                                  Make&& make) const {
  const ArchConfig& c = cfg_;
  const uint64_t n = uint64_t(count), d = uint64_t(c.hiddenSize), I = uint64_t(c.intermediateSize),
                 qd = uint64_t(c.numHeads * c.headDim), kvd = uint64_t(c.numKVHeads * c.headDim),
                 E = uint64_t(c.numExperts), K = uint64_t(c.topKExperts), Im = uint64_t(c.moeIntermediateSize),
                 R = uint64_t(std::max<int64_t>(c.linearAttention.convKernelSize - 1, 1)), C = convState_.size(),
                 tile = std::min<uint64_t>(n, 256);
  auto buf = [&](uint64_t elements, uint64_t size, const char* name) {
    return make(std::max<uint64_t>(elements, 1) * size, name);
  };
  PrefillBuffers b;
  b.tokens = buf(n, 4, "tokens");
  b.hidden = buf(n * d, 2, "hidden");
  b.normed = buf(n * d, 2, "normed");
  b.projected = buf(n * d, 2, "projected");
  b.bcx = buf(3 * n * d, 2, "bcx");
  b.conv = buf(n * d, 2, "conv");
  b.query = buf(n * qd, 2, "query");
  b.key = buf(n * kvd, 2, "key");
  b.value = buf(n * kvd, 2, "value");
  b.attn = buf(n * qd, 2, "attn");
  b.gate = buf(I * tile, 2, "gate");
  b.up = buf(I * tile, 2, "up");
  b.act = buf(I * tile, 2, "act");
  b.scores = buf(E * n, 4, "scores");
  b.weights = buf(K * n, 2, "weights");
  b.partials = buf(K * n * d, 2, "partials");
  const uint64_t tileRows = streamedTileScratchRows(n * K);
  b.gateUpAct = buf(Im * 3 * tileRows, 2, "gateUpAct");
  b.down = buf(d * tileRows, 2, "down");
  b.snapshotSlots = buf(n, 4, "snapshotSlots");
  b.snapshots = buf(C * uint64_t(snapshots) * R * d, 2, "snapshots");
  return b;
}

LFM2MoEForwardRunner::PrefillBuffers LFM2MoEForwardRunner::makePrefillBuffers(int64_t count, int64_t snapshots) {
  // A buffer kept from an earlier chunk is taken where it is long enough; every kernel writes what
  // it reads of these before reading it, and the snapshot slots are set below.
  return layoutPrefillBuffers(count, snapshots, [&](uint64_t bytes, const char* name) {
    BufferPtr& kept = promptBuffers_[name];
    if (!kept || kept->length() < bytes) {
      kept.reset();
      kept = makeBuffer(bytes, std::string("lfm2.prefill.") + name);
    }
    return kept;
  });
}

uint64_t LFM2MoEForwardRunner::promptChunkBytes(int64_t count) const {
  // Snapshots fall every 8 positions at most; the tiles' scratch stops growing at 256 tokens. Beside
  // the buffers, the widest product over the whole chunk (the conv's input projection to three
  // widths), the dense block's of at most 256 rows and an expert tile's take their scratch.
  const ArchConfig& c = cfg_;
  const uint64_t d = uint64_t(c.hiddenSize), qd = uint64_t(c.numHeads * c.headDim), I = uint64_t(c.intermediateSize),
                 Im = uint64_t(c.moeIntermediateSize), K = uint64_t(c.topKExperts);
  const uint64_t n = uint64_t(count), rows = streamedTileScratchRows(n * K);
  uint64_t total = productScratchBytes(n, std::max(d, qd), std::max(3 * d, qd)) +
                   productScratchBytes(std::min<uint64_t>(n, 256), std::max(d, I), std::max(d, I)) +
                   productScratchBytes(rows, std::max(d, Im), 2 * Im + d);
  layoutPrefillBuffers(count, count / 8 + 1, [&](uint64_t bytes, const char*) {
    total += bytes;
    return BufferPtr();
  });
  return total;
}

PrefillChunkRequest LFM2MoEForwardRunner::prefillChunkRequest() const {
  return skerrow::prefillChunkRequest([&](int64_t count) { return promptChunkBytes(count); }, prefillChunkTokens_);
}

void LFM2MoEForwardRunner::encodeProjection(CommandBuffer& cb, const char* kind, const TensorView& w,
                                            const BufferPtr& x, uint64_t xOffset, const BufferPtr& y, uint64_t yOffset,
                                            uint32_t m, uint32_t n, uint32_t k) {
  const bool tensorOps = usesTensorQMM && !exactQMMKinds.count(kind) && prefillTensorQMM_ && m > 0 && n > 0 && k > 0 &&
                         k % 64 == 0 && w.scaleOffset % 2 == 0 && w.biasOffset % 2 == 0;
  if (!tensorOps && k % 64) throw ModelError::indexCorrupt("projection width " + std::to_string(k) + " is not a multiple of 64");
  const PipelinePtr& p = tensorOps ? prefillTensorQMM_->pipeline : prefillQMM_->pso;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(w.buffer, w.offset, 0);
  e->setBuffer(w.buffer, w.scaleOffset, 1);
  e->setBuffer(w.buffer, w.biasOffset, 2);
  e->setBuffer(x, xOffset, 3);
  e->setBuffer(y, yOffset, 4);
  if (BufferPtr blocks = rowBlocksOf(w)) e->setBuffer(blocks, 0, 8);
  e->setValue(m, 5);
  e->setValue(n, 6);
  e->setValue(k, 7);
  if (tensorOps) e->dispatchThreadgroups({(n + 31) / 32, (m + 63) / 64, 1}, {4 * p->threadExecutionWidth(), 1, 1});
  else e->dispatchThreadgroups({(n + 7) / 8, (m + 7) / 8, 1}, {8, 8, 1});
  e->endEncoding();
}

void LFM2MoEForwardRunner::encodePrefillRMS(CommandBuffer& cb, const PrefillBuffers& b, const std::string& weight,
                                            uint32_t n) {
  TensorView w = tensor(weight);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(prefillRMS_->psoBF16W);
  e->setBuffer(b.hidden, 0, 0);
  e->setBuffer(w.buffer, w.offset, 1);
  e->setBuffer(b.normed, 0, 2);
  e->setValue(n, 3);
  e->setValue(uint32_t(cfg_.hiddenSize), 4);
  e->setValue(eps_, 5);
  e->dispatchThreadgroups({n, 1, 1}, {threadsPerGroup256(*prefillRMS_->psoBF16W), 1, 1});
  e->endEncoding();
}

void LFM2MoEForwardRunner::encodeShortConvBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t n) {
  const uint32_t d = uint32_t(cfg_.hiddenSize), K = uint32_t(cfg_.linearAttention.convKernelSize),
                 R = std::max<uint32_t>(K - 1, 1), C = uint32_t(convState_.size());
  encodeProjection(cb, "conv", tensor(layerName(L, ".conv.in_proj.weight")), b.normed, 0, b.bcx, 0, n, 3 * d, d);
  auto state = convState_.find(L);
  if (state == convState_.end()) return;
  const uint64_t index = uint64_t(std::distance(convState_.begin(), state));
  TensorView w = tensor(layerName(L, ".conv.conv.weight"));
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(convBlock_);
    e->setBuffer(b.bcx, 0, 0);
    e->setBuffer(w.buffer, w.offset, 1);
    e->setBuffer(state->second, 0, 2);
    e->setBuffer(b.conv, 0, 3);
    e->setValue(d, 4);
    e->setValue(K, 5);
    e->setValue(n, 6);
    e->setBuffer(b.snapshotSlots, 0, 7);
    e->setBuffer(b.snapshots, index * R * d * 2, 8);
    e->setValue(C * R * d, 9);
    e->dispatchThreads({d, 1, 1}, {256, 1, 1});
    e->endEncoding();
  }
  encodeProjection(cb, "conv", tensor(layerName(L, ".conv.out_proj.weight")), b.conv, 0, b.projected, 0, n, d, d);
}

void LFM2MoEForwardRunner::encodeAttentionBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t n) {
  const ArchConfig& c = cfg_;
  auto kIt = kCache_.find(L), vIt = vCache_.find(L);
  if (kIt == kCache_.end() || vIt == vCache_.end())
    throw ModelError::indexCorrupt("layer " + std::to_string(L) + " has no KV cache");
  const uint32_t d = uint32_t(c.hiddenSize), H = uint32_t(c.numHeads), G = uint32_t(c.numKVHeads),
                 Dh = uint32_t(c.headDim);
  const std::string a = "model.layers." + std::to_string(L) + ".self_attn.";
  TensorView q = tensor(a + "q_proj.weight"), k = tensor(a + "k_proj.weight"), v = tensor(a + "v_proj.weight"),
             o = tensor(a + "out_proj.weight"), qn = tensor(a + "q_layernorm.weight"), kn = tensor(a + "k_layernorm.weight");
  encodeProjection(cb, "attention", q, b.normed, 0, b.query, 0, n, H * Dh, d);
  encodeProjection(cb, "attention", k, b.normed, 0, b.key, 0, n, G * Dh, d);
  encodeProjection(cb, "attention", v, b.normed, 0, b.value, 0, n, G * Dh, d);
  auto norm = [&](const BufferPtr& rows, const TensorView& w, uint32_t heads) {
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(prefillHeadNorm_->psoBF16W);
    e->setBuffer(rows, 0, 0);
    e->setBuffer(w.buffer, w.offset, 1);
    e->setBuffer(rows, 0, 2);
    e->setValue(n, 3);
    e->setValue(Dh, 4);
    e->setValue(heads, 5);
    e->setValue(heads * Dh, 6);
    e->setValue(eps_, 7);
    e->dispatchThreadgroups({heads, n, 1}, {threadsPerGroup256(*prefillHeadNorm_->psoBF16W), 1, 1});
    e->endEncoding();
  };
  norm(b.query, qn, H);
  norm(b.key, kn, G);
  auto rotate = [&](const BufferPtr& rows, uint32_t heads) {
    const PipelinePtr& p = prefillRoPE_->psoDefaultNeox;
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(p);
    e->setBuffer(rows, 0, 0);
    e->setValue(uint32_t(position_), 1);
    e->setValue(Dh, 2);
    e->setValue(heads, 3);
    e->setValue(heads * Dh, 4);
    e->setValue(float(c.fullRopeTheta), 5);
    e->dispatchThreads({Dh / 2, heads, n}, {std::min(p->maxTotalThreadsPerThreadgroup(), Dh / 2), 1, 1});
    e->endEncoding();
  };
  rotate(b.query, H);
  rotate(b.key, G);
  if (std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(cb)) {
    const uint64_t row = uint64_t(G) * Dh * 2, at = uint64_t(position_) * row;
    blit->copyFromBuffer(b.key, 0, kIt->second, at, uint64_t(n) * row);
    blit->copyFromBuffer(b.value, 0, vIt->second, at, uint64_t(n) * row);
    blit->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(attentionPrefill_);
    e->setBuffer(b.query, 0, 0);
    e->setBuffer(kIt->second, 0, 1);
    e->setBuffer(vIt->second, 0, 2);
    e->setBuffer(b.attn, 0, 3);
    e->setValue(G, 4);
    e->setValue(G ? H / G : 0, 5);
    e->setValue(uint32_t(position_), 6);
    e->setValue(float(c.attentionScale), 7);
    e->setValue(Dh, 8);
    e->dispatchThreadgroups({G, n, 1}, {32 * (G ? H / G : 1), 1, 1});
    e->endEncoding();
  }
  encodeProjection(cb, "attention", o, b.attn, 0, b.projected, 0, n, d, H * Dh);
}

void LFM2MoEForwardRunner::encodeDenseFFNBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t n) {
  const uint32_t d = uint32_t(cfg_.hiddenSize), I = uint32_t(cfg_.intermediateSize);
  TensorView g = tensor(layerName(L, ".feed_forward.gate_proj.weight")),
             u = tensor(layerName(L, ".feed_forward.up_proj.weight")),
             dn = tensor(layerName(L, ".feed_forward.down_proj.weight"));
  for (uint32_t r0 = 0; r0 < n; r0 += 256) {
    const uint32_t m = std::min<uint32_t>(256, n - r0);
    const uint64_t rowOffset = uint64_t(r0) * d * 2;
    encodeProjection(cb, "dense", g, b.normed, rowOffset, b.gate, 0, m, I, d);
    encodeProjection(cb, "dense", u, b.normed, rowOffset, b.up, 0, m, I, d);
    if (auto* e = cb.makeComputeCommandEncoder()) {
      e->setComputePipelineState(siluMul_);
      e->setBuffer(b.gate, 0, 0);
      e->setBuffer(b.up, 0, 1);
      e->setBuffer(b.act, 0, 2);
      e->setValue(m * I, 3);
      e->dispatchThreads({m * I, 1, 1}, {256, 1, 1});
      e->endEncoding();
    }
    encodeProjection(cb, "dense", dn, b.act, 0, b.projected, rowOffset, m, d, I);
  }
}

void LFM2MoEForwardRunner::encodeRouterBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t n) {
  encodeRouter(cb, L, b.normed, b.scores, 0, n);
}

void LFM2MoEForwardRunner::encodeRouter(CommandBuffer& cb, int64_t L, const BufferPtr& x, const BufferPtr& scores,
                                        uint64_t scoresOffset, uint32_t n) {
  TensorView w = tensor(layerName(L, ".feed_forward.gate.weight"));
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t E = uint32_t(cfg_.numExperts);
  e->setComputePipelineState(routerBlock_);
  e->setBuffer(w.buffer, w.offset, 0);
  e->setBuffer(x, 0, 1);
  e->setBuffer(scores, scoresOffset, 2);
  e->setValue(E, 3);
  e->setValue(uint32_t(cfg_.hiddenSize), 4);
  e->dispatchThreadgroups({(E + 7) / 8, n, 1}, {256, 1, 1});
  e->endEncoding();
}

PrefillMoEGroupedRoutes LFM2MoEForwardRunner::prefillRoutes(int64_t L, const PrefillBuffers& b, int64_t n) {
  TensorView bias = tensor(layerName(L, ".feed_forward.expert_bias"));
  const int64_t E = cfg_.numExperts, K = cfg_.topKExperts, x = L - cfg_.numDenseLayers;
  std::vector<PrefillTokenExpertPair> pairs =
      routeChunkTokens(b.scores->at<float>(0), reinterpret_cast<const float*>(bias.data()), n, E, K, 1e-6f,
                       b.weights->at<uint16_t>(0), routerIndices_, routerWeights_);
  const std::vector<uint64_t> keys = residencyGroupKeys(model_, x, E);
  const int64_t slots = model_.routedExpertCacheSlotCount(x).value_or(0);
  return PrefillMoEGrouping::groupTokenExpertPairs(pairs, n, K, E, tileExpertCountForSlots(slots), keys);
}

std::vector<CommandBufferPtr> LFM2MoEForwardRunner::encodeRoutedTiles(int64_t L, const PrefillMoEGroupedRoutes& routes,
                                                                      const PrefillBuffers& b) {
  StreamedTileCounters counters;
  const std::string label = "prefill-moe.layer" + std::to_string(L);
  std::vector<CommandBufferPtr> tiles =
      encodeStreamedExpertTiles(model_, *ctx_.device(), *groupedMoE_, L - cfg_.numDenseLayers, routes,
                                {b.normed, b.partials, b.gateUpAct, b.down}, uint32_t(cfg_.hiddenSize),
                                uint32_t(cfg_.moeIntermediateSize), uint32_t(cfg_.topKExperts),
                                [&] { return makeCommandBuffer(label); }, {}, counters);
  promptExpertReads_ += counters.misses;
  return tiles;
}

void LFM2MoEForwardRunner::encodeEmbeddingBlock(CommandBuffer& cb, const PrefillBuffers& b, uint32_t rows) {
  TensorView table = tensor("model.embed_tokens.weight");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(embedBlock_);
  e->setBuffer(table.buffer, table.offset, 0);
  e->setBuffer(table.buffer, table.scaleOffset, 1);
  e->setBuffer(table.buffer, table.biasOffset, 2);
  e->setBuffer(b.hidden, 0, 3);
  e->setBuffer(b.tokens, 0, 4);
  e->setValue(uint32_t(cfg_.hiddenSize), 5);
  e->dispatchThreads({uint32_t(cfg_.hiddenSize), rows, 1}, {256, 1, 1});
  e->endEncoding();
}

void LFM2MoEForwardRunner::encodeExpertReduce(CommandBuffer& cb, const PrefillBuffers& b, const BufferPtr& out,
                                              uint32_t rows) {
  const uint32_t d = uint32_t(cfg_.hiddenSize);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(moeReduce_->reducePSO);
    e->setBuffer(b.partials, 0, 0);
    e->setBuffer(b.weights, 0, 1);
    e->setBuffer(out, 0, 2);
    e->setValue(rows, 3);
    e->setValue(uint32_t(cfg_.topKExperts), 4);
    e->setValue(d, 5);
    e->dispatchThreads({d, rows, 1}, {16, 16, 1});
    e->endEncoding();
  }
  encodeResidualAdd(cb, b.hidden, out, rows * d);
}

void LFM2MoEForwardRunner::finishPrompt(const CommandBufferPtr& cb, const std::vector<CommandBufferPtr>& tiles,
                                        const PrefillBuffers& b, uint64_t headRow, Buffer* into) {
  if (into) {
    const uint64_t d = uint64_t(cfg_.hiddenSize);
    if (std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb)) {
      blit->copyFromBuffer(b.hidden, headRow * d * 2, hidden_, 0, d * 2);
      blit->endEncoding();
    }
    encodeRMS(*cb, hidden_, tensor("model.embedding_norm.weight"), normed_);
    encodeLMHead(*cb, tensor("model.embed_tokens.weight"), BufferPtr(BufferPtr(), into));
  }
  cb->commit();
  cb->waitUntilCompleted();
  for (const CommandBufferPtr& tile : tiles) tile->waitUntilCompleted();
  checkCommandBufferError(*cb);
  for (const CommandBufferPtr& tile : tiles) checkCommandBufferError(*tile);
}

void LFM2MoEForwardRunner::streamRoutedLayer(int64_t L, const PrefillBuffers& b, int64_t rows, int64_t tokens,
                                             std::vector<CommandBufferPtr>& tiles) {
  const ArchConfig& c = cfg_;
  const int64_t x = L - c.numDenseLayers;
  layerFill_.claim(x);
  if (prefetches_.has(x)) prefetches_.await(x);
  PrefillMoEGroupedRoutes routes = prefillRoutes(L, b, rows);
  std::vector<CommandBufferPtr> layerTiles = encodeRoutedTiles(L, routes, b);
  tiles.insert(tiles.end(), layerTiles.begin(), layerTiles.end());
  // The layer's reads are done (its tiles compute on): when the prompt's tokens route to nearly
  // every expert, the next layer's missing experts are read into its empty slots now, while this
  // layer and the next one's operator compute, rather than after its routing. (The last layer's
  // too, which routes a row at most: the decode steps will want them.)
  if (prefetchesNextLayer && L + 1 < c.numLayers && !layerFill_.covers(x + 1) &&
      promptRoutesNearlyEveryExpert(tokens, c.numExperts, c.topKExperts)) {
    std::vector<int64_t> all(static_cast<size_t>(c.numExperts));
    for (int64_t e = 0; e < c.numExperts; ++e) all[size_t(e)] = e;
    prefetches_.start(model_, x + 1, all, false);
  }
}

void LFM2MoEForwardRunner::prefillSpan(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits, int64_t chunk,
                                       SpillFile* spill, const std::function<void(int64_t)>& progress) {
  const ArchConfig& c = cfg_;
  const int64_t n = int64_t(tokens.size()), N = c.numLayers, Nd = c.numDenseLayers, start = position_;
  checkPromptTokens(tokens);
  const std::vector<int64_t> snapshotAt = snapshotsAhead(n);
  const uint64_t d = uint64_t(c.hiddenSize), K = uint64_t(c.topKExperts), Im = uint64_t(c.moeIntermediateSize),
                 tileRows = streamedTileScratchRows(uint64_t(n) * K);
  // The span's own rows, routes and expert outputs (their pages go back to the system with them,
  // or to the file, which rows of the next span use again); each chunk's operator works in the
  // prompt buffers of a chunk, over the span's rows.
  auto own = [&](uint64_t bytes, const char* name) { return makeBuffer(std::max<uint64_t>(bytes, 4), std::string("lfm2.span.") + name); };
  PrefillBuffers s = makePrefillBuffers(std::min(chunk, n), 0);
  const PrefillBuffers work = s;
  uint64_t spilled = 0, partialsAt = 0;
  layoutSpanRows(s, n, int64_t(snapshotAt.size()), [&](uint64_t bytes, const char* name, bool toFile) {
    if (!spill || !toFile) return own(bytes, name);
    bytes = std::max<uint64_t>(bytes, 4);
    BufferPtr rows = spill->buffer(spilled, bytes);
    if (!rows) throw ModelError::residentBufferWrapFailed();
    if (std::string_view(name) == "partials") partialsAt = spilled;
    spilled += (bytes + SpillFile::kPage - 1) / SpillFile::kPage * SpillFile::kPage;
    return rows;
  });
  s.gateUpAct = own(Im * 3 * tileRows * 2, "gateUpAct");
  s.down = own(d * tileRows * 2, "down");
  std::memcpy(s.tokens->contents(), tokens.data(), size_t(n) * 4);
  markSnapshots(s, n, snapshotAt);
  auto rowsOf = [](const BufferPtr& whole, uint64_t offset) {
    return Buffer::wrap(whole->at<uint8_t>(offset), whole->length() - offset, [whole](void*, size_t) {});
  };

  std::vector<CommandBufferPtr> tiles;
  CommandBufferPtr cb = makeCommandBuffer("prefill-embed");
  encodeEmbeddingBlock(*cb, s, uint32_t(n));
  const std::vector<uint8_t> before = snapshotConvState();
  try {
    for (int64_t L = 0; L < N; ++L) {
      // The operator chunk by chunk in position order (each conv state and key-value cache takes
      // its rows in turn); a dense layer's feed-forward block with it.
      for (int64_t r0 = 0; r0 < n; r0 += chunk) {
        const uint32_t m = uint32_t(std::min(chunk, n - r0));
        PrefillBuffers b = work;
        b.hidden = rowsOf(s.hidden, uint64_t(r0) * d * 2);
        b.snapshotSlots = rowsOf(s.snapshotSlots, uint64_t(r0) * 4);
        b.snapshots = s.snapshots;
        position_ = start + r0;
        encodePrefillRMS(*cb, b, layerName(L, ".operator_norm.weight"), m);
        if (c.fullAttentionLayerMask[size_t(L)] == shortConvLayer) encodeShortConvBlock(*cb, L, b, m);
        else encodeAttentionBlock(*cb, L, b, m);
        encodeResidualAdd(*cb, b.hidden, b.projected, m * uint32_t(d));
        if (L >= Nd) continue;
        encodePrefillRMS(*cb, b, layerName(L, ".ffn_norm.weight"), m);
        encodeDenseFFNBlock(*cb, L, b, m);
        encodeResidualAdd(*cb, b.hidden, b.projected, m * uint32_t(d));
      }
      position_ = start;
      if (L < Nd) continue;
      // The routed experts over the whole span: each one the span's tokens route to is read once
      // and runs all of them.
      encodePrefillRMS(*cb, s, layerName(L, ".ffn_norm.weight"), uint32_t(n));
      encodeRouterBlock(*cb, L, s, uint32_t(n));
      commitAndWait(cb);
      if (progress) progress((L + 1) * n / N);
      // The expert outputs before are summed (the wait above): their pages go unwritten, and this
      // layer's take fresh ones, with no read of the old from the disk.
      if (spill) spill->discard(partialsAt, s.partials->length());
      streamRoutedLayer(L, s, n, n, tiles);
      // The experts' input rows are spent: the sum of their outputs goes there.
      cb = makeCommandBuffer("prefill-layer." + std::to_string(L + 1));
      encodeExpertReduce(*cb, s, s.normed, uint32_t(n));
    }
    finishPrompt(cb, tiles, s, uint64_t(n - 1), emitsLogits ? into : nullptr);
  } catch (...) {
    // A span stopped part way (a turn cancelled from the progress callback, a failed read) has
    // moved the conv states of the layers it ran on: they go back to where the span began, so
    // the runner holds exactly its committed tokens and the next prompt resumes there.
    abandonPrompt(before, tiles);
    position_ = start;
    throw;
  }
  keepSnapshots(s, snapshotAt);
  fedTokens_.insert(fedTokens_.end(), tokens.begin(), tokens.end());
  position_ = start + n;
}

void LFM2MoEForwardRunner::prefillChunk(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits,
                                        const std::function<void(int64_t)>& progress) {
  const ArchConfig& c = cfg_;
  const int64_t n = int64_t(tokens.size()), N = c.numLayers, Nd = c.numDenseLayers;
  checkPromptTokens(tokens);
  const std::vector<int64_t> snapshotAt = snapshotsAhead(n);
  PrefillBuffers b = makePrefillBuffers(n, int64_t(snapshotAt.size()));
  std::memcpy(b.tokens->contents(), tokens.data(), size_t(n) * 4);
  markSnapshots(b, n, snapshotAt);

  const uint32_t M = uint32_t(n), d = uint32_t(c.hiddenSize);
  std::vector<CommandBufferPtr> tiles;
  CommandBufferPtr cb = makeCommandBuffer("prefill-embed");
  encodeEmbeddingBlock(*cb, b, M);
  // The last layer's feed-forward block feeds the head alone, which reads the chunk's last row
  // (every cache and convolution state is made before it): where its expert cache holds every
  // expert, it runs in the chunk that gives the logits, for that row only, moved to the first.
  // The products give a row the values it has among any number of others, so the logits are
  // those of the whole block. A cache that holds fewer keeps what the chunk's tokens route to
  // (the decode steps then find those in its slots: at 40 % of the 8-layer pack's size, with
  // that layer's routing left to the head's row, decoding after a 128-token prompt fell from
  // 19-21 to 14-16 tokens/s).
  const int64_t lastLayer = N - 1;
  const bool headRowOnly = lastLayerRunsForTheHeadRowAlone(model_, lastLayer - Nd, c.numExperts);
  uint64_t headRow = uint64_t(n - 1);
  const std::vector<uint8_t> before = snapshotConvState();
  try {
    for (int64_t L = 0; L < N; ++L) {
      encodePrefillRMS(*cb, b, layerName(L, ".operator_norm.weight"), M);
      if (c.fullAttentionLayerMask[size_t(L)] == shortConvLayer) encodeShortConvBlock(*cb, L, b, M);
      else encodeAttentionBlock(*cb, L, b, M);
      encodeResidualAdd(*cb, b.hidden, b.projected, M * d);
      uint32_t rows = M;
      int64_t tokensIn = n;
      if (L == lastLayer && headRowOnly) {
        if (!emitsLogits || !into) {
          // The block is left out, not its report: a chunk reports after every expert layer.
          if (L >= Nd && progress) progress((L + 1) * n / N);
          break;
        }
        if (n > 1) {
          if (std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb)) {
            blit->copyFromBuffer(b.hidden, headRow * d * 2, b.hidden, 0, uint64_t(d) * 2);
            blit->endEncoding();
          }
          headRow = 0, rows = 1, tokensIn = 1;
        }
      }
      encodePrefillRMS(*cb, b, layerName(L, ".ffn_norm.weight"), rows);
      if (L < Nd) {
        encodeDenseFFNBlock(*cb, L, b, rows);
        encodeResidualAdd(*cb, b.hidden, b.projected, rows * d);
        continue;
      }
      encodeRouterBlock(*cb, L, b, rows);
      commitAndWait(cb);
      if (progress) progress((L + 1) * n / N);
      streamRoutedLayer(L, b, tokensIn, n, tiles);
      cb = makeCommandBuffer("prefill-layer." + std::to_string(L + 1));
      encodeExpertReduce(*cb, b, b.projected, rows);
    }
    finishPrompt(cb, tiles, b, headRow, emitsLogits ? into : nullptr);
  } catch (...) {
    // As a span stopped part way: the chunk's tokens are not taken, nor their conv states.
    abandonPrompt(before, tiles);
    throw;
  }
  keepSnapshots(b, snapshotAt);
  fedTokens_.insert(fedTokens_.end(), tokens.begin(), tokens.end());
  position_ += n;
}

} // namespace skerrow
