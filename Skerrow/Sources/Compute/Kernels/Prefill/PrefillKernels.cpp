// Bodies of the prefill block kernels: one dispatch covers a block of token rows.
#include "Compute/CommandBuffer.h"
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/MoE/ExpertMatrices.h"
#include "Compute/Kernels/Prefill/PrefillTypes.h"

#include "Tensor/kernels/FloatStaging.h"

#include <algorithm>
#include <initializer_list>

namespace skerrow::kern {

// Every block is packed, rows × n values; each weight is a single row of n values used for all
// rows.
void postAttnSetupRows(uint16_t* hidden, const uint16_t* o, uint16_t* dense, uint16_t* routed, uint16_t* router,
                       const uint16_t* w5, const uint16_t* w6, const uint16_t* w7, uint32_t rows, uint32_t n, float eps);
void layerTailRows(const uint16_t* h2, const uint16_t* h1, uint16_t* hidden, const uint16_t* w3, const uint16_t* w4,
                   uint32_t rows, uint32_t n, float eps, float scalar);
// Works on one row: reads one scale per expert and fills k indices and k weights.
void selectTopKRow(const float* logits, uint32_t experts, const uint16_t* scale, uint32_t k, uint32_t* indices,
                   uint16_t* weights);

namespace {

// Elements a block of `rows` rows of `width` values `stride` apart spans.
uint64_t span(uint32_t rows, uint64_t stride, uint64_t width) { return rows == 0 ? 0 : (rows - 1) * stride + width; }

// Ids are scanned before the table is described, because the table's height is taken from them.
// Ids 5, 900 and 17 describe a table of 901 rows, which covers every row read below.
void embedBlock(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(5), dim = d.value<uint32_t>(6);
  float scale = d.value<float>(7);
  const auto* ids = d.buffer<uint32_t>(3, rows);
  auto* out = d.buffer<uint16_t>(4, uint64_t(rows) * dim);
  uint32_t maxId = 0;
  for (uint32_t t = 0; t < rows; ++t) maxId = std::max(maxId, ids[t]);
  auto q = affineMatrix(d, 0, 1, 2, int64_t(maxId) + 1, dim, 4);
  forEach(rows, 4, [&](int64_t t) {
    std::vector<float> row(dim);
    tensor::qk::dequantizeRows(q, ids[t], int64_t(ids[t]) + 1, row.data());
    // The scale is applied in float, so each value is rounded to half only once.
    for (uint32_t i = 0; i < dim; ++i) out[uint64_t(t) * dim + i] = f2h(row[i] * scale);
  });
}

void rmsNormBlock(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(3), dim = d.value<uint32_t>(4);
  float eps = d.value<float>(5);
  const auto* x = d.buffer<uint16_t>(0, uint64_t(rows) * dim);
  const auto* w = d.buffer<uint16_t>(1, dim);
  auto* out = d.buffer<uint16_t>(2, uint64_t(rows) * dim);
  // Rows go in groups of 8, the last one shorter: 20 rows make (20 + 7) / 8 = 3 groups, of 8, 8
  // and 4.
  forEach((int64_t(rows) + 7) / 8, 1, [&](int64_t b) {
    const uint64_t t = uint64_t(b) * 8;
    rmsNormRows(x + t * dim, std::min<int64_t>(8, int64_t(rows - t)), dim, w, eps, out + t * dim);
  });
}

// Y[m, n] = X[m, k] · Wᵀ, W an n × k int4 matrix (at 8, its rows in row blocks when given).
void qmmBlock(const Dispatch& d) {
  // The matrix is described as n × k, output size first, since each of its rows yields one output
  // column.
  uint32_t m = d.value<uint32_t>(5), n = d.value<uint32_t>(6), k = d.value<uint32_t>(7);
  auto q = affineMatrix(d, 0, 1, 2, n, k, 4);
  const auto unpacked = readBoundRowBlocks(d, 8, q);
  qmmHalf(q, d.buffer<uint16_t>(3, uint64_t(m) * k), k, m, d.buffer<uint16_t>(4, uint64_t(m) * n), n);
}

template <bool Weighted> void perHeadBlock(const Dispatch& d) {
  // Without a weight, everything after the input moves down one index. Encoders must bind
  // according to the variant they use.
  int base = Weighted ? 3 : 2;
  uint32_t rows = d.value<uint32_t>(base), dim = d.value<uint32_t>(base + 1), heads = d.value<uint32_t>(base + 2),
           stride = d.value<uint32_t>(base + 3);
  float eps = d.value<float>(base + 4);
  // Heads lie side by side within a row, so a row narrower than its heads would run into the next
  // one.
  if (uint64_t(heads) * dim > stride) d.fail("heads exceed the row stride");
  // The last row needs no padding after it: 3 rows of width 64 at stride 100 span 2 × 100 + 64 =
  // 264 values, not 300.
  auto* x = d.buffer<uint16_t>(0, span(rows, stride, uint64_t(heads) * dim));
  const uint16_t* w = Weighted ? d.buffer<uint16_t>(1, dim) : nullptr;
  auto* out = d.buffer<uint16_t>(Weighted ? 2 : 1, span(rows, stride, uint64_t(heads) * dim));
  forEach(int64_t(rows) * heads, 8, [&](int64_t u) {
    // One index covers rows and heads. With 8 heads of 128 values and a stride of 1024, u = 19 is
    // row 2, head 3, at 2048 + 384 = 2432.
    uint64_t off = uint64_t(u / heads) * stride + uint64_t(u % heads) * dim;
    rmsNormRow(x + off, dim, w, eps, out + off);
  });
}

// The kinds differ in how many pairs turn and over which width. For a head of 64, full turns 32
// pairs; proportional turns the number it is given but keeps the width of 64 for its angles;
// subdim given 16 turns 8 pairs as if the head were 16 wide.
enum class RopeKind { full, proportional, subdim };

template <RopeKind Kind> void ropeBlock(const Dispatch& d) {
  uint32_t start = d.value<uint32_t>(1), dim = d.value<uint32_t>(2), heads = d.value<uint32_t>(3),
           stride = d.value<uint32_t>(4);
  float theta = d.value<float>(5);
  // The row count comes from the grid's depth, so a dispatch has to put its rows there.
  uint32_t rows = d.threads.z;
  uint32_t pairs = dim / 2, spanDims = dim;
  if (Kind == RopeKind::proportional) pairs = d.value<uint32_t>(6);
  if (Kind == RopeKind::subdim) {
    spanDims = d.value<uint32_t>(6);
    pairs = spanDims / 2;
  }
  // Checked before any memory is touched. The doubling is done in 64 bits, as a pair count of 2^31
  // would otherwise wrap to 0 and pass.
  if (dim % 2 || spanDims > dim || spanDims % 2 || 2ull * pairs > dim || uint64_t(heads) * dim > stride)
    d.fail("rotary dimensions out of range");
  // Rotation is in place: this buffer is both input and output, so encoding the kernel twice would
  // rotate twice.
  auto* x = d.buffer<uint16_t>(0, span(rows, stride, uint64_t(heads) * dim));
  // A row's angles are worked out once for all of its heads.
  forEach(int64_t(rows), 1, [&](int64_t t) {
    // Positions continue from the block's start, so with a start of 100 row 3 is rotated for
    // position 103.
    const float position = float(uint64_t(start) + uint64_t(t));
    const int64_t half = Kind == RopeKind::subdim ? spanDims / 2 : dim / 2, dims = Kind == RopeKind::subdim ? spanDims : dim;
    // Kept per thread to avoid an allocation for every row. It holds two floats per pair, refilled
    // for each row because the position changes.
    thread_local std::vector<float> angles;
    angles.resize(2 * size_t(pairs));
    ropeAngles(pairs, dims, position, theta, angles.data());
    for (uint32_t h = 0; h < heads; ++h) ropeApply(x + uint64_t(t) * stride + uint64_t(h) * dim, half, pairs, angles.data());
  });
}

void postAttnBlock(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(8), n = d.value<uint32_t>(9);
  // The epsilon sits at index 15; indices 10 to 14 are not read by this kernel.
  float eps = d.value<float>(15);
  if (n == 0 || n > 4096) d.fail("hidden size out of range");
  uint64_t all = uint64_t(rows) * n;
  postAttnSetupRows(d.buffer<uint16_t>(0, all), d.buffer<uint16_t>(1, all), d.buffer<uint16_t>(2, all),
                    d.buffer<uint16_t>(3, all), d.buffer<uint16_t>(4, all), d.buffer<uint16_t>(5, n),
                    d.buffer<uint16_t>(6, n), d.buffer<uint16_t>(7, n), rows, n, eps);
}

void layerTailBlock(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(5), n = d.value<uint32_t>(6);
  if (n == 0 || n > 4096) d.fail("hidden size out of range");
  uint64_t all = uint64_t(rows) * n;
  // The first two blocks are inputs and the third is written. Epsilon and the scalar are at
  // indices 10 and 11, apart from the sizes at 5 and 6.
  layerTailRows(d.buffer<uint16_t>(0, all), d.buffer<uint16_t>(1, all), d.buffer<uint16_t>(2, all),
                d.buffer<uint16_t>(3, n), d.buffer<uint16_t>(4, n), rows, n, d.value<float>(10), d.value<float>(11));
}

void routerBlock(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(8), experts = d.value<uint32_t>(9), dim = d.value<uint32_t>(10),
           topK = d.value<uint32_t>(11), stride = d.value<uint32_t>(12);
  // Selecting more experts than exist, or reading rows wider than their stride, is refused here,
  // before any row is processed.
  if (topK == 0 || topK > 64 || topK > experts || experts > 256 || dim > stride) d.fail("bad router shape");
  auto q = affineMatrix(d, 0, 1, 2, experts, dim, routerWeightBits(d, 13));
  const auto* hidden = d.buffer<uint16_t>(3, span(rows, stride, dim));
  const auto* eff = d.buffer<uint16_t>(4, dim);
  const auto* scale = d.buffer<uint16_t>(5, experts);
  auto* indices = d.buffer<uint32_t>(6, uint64_t(rows) * topK);
  auto* weights = d.buffer<uint16_t>(7, uint64_t(rows) * topK);
  forEach(rows, 1, [&](int64_t t) {
    std::vector<float> x(dim), logits(experts);
    // The two factors use different 16-bit formats, half for the hidden values and bfloat for the
    // scale, so each needs its own conversion.
    for (uint32_t i = 0; i < dim; ++i) x[i] = h2f(hidden[uint64_t(t) * stride + i]) * bf2f(eff[i]);
    gemvRangeFloat(q, x.data(), logits.data(), 0, experts, nullptr, ProductInput::exact);
    // Outputs are packed by topK even when the hidden rows are strided: with topK 4, row 2 fills
    // entries 8 to 11.
    selectTopKRow(logits.data(), experts, scale, topK, indices + uint64_t(t) * topK, weights + uint64_t(t) * topK);
  });
}

// Reads every rank of every row, so the down passes of all the block's tiles must have finished
// first. Two ranks with weights 0.75 and 0.25 and values 4 and 8 give 3 + 2 = 5.
void reduceTokenMajor(const Dispatch& d) {
  uint32_t rows = d.value<uint32_t>(3), topK = d.value<uint32_t>(4), dim = d.value<uint32_t>(5);
  const auto* partials = d.buffer<uint16_t>(0, uint64_t(rows) * topK * dim);
  const auto* w = d.buffer<uint16_t>(1, uint64_t(rows) * topK);
  auto* out = d.buffer<uint16_t>(2, uint64_t(rows) * dim);
  forEach(rows, 4, [&](int64_t t) {
    // Each value's sum over the ranks in rank order, a row at a time.
    thread_local std::vector<float> sum, part;
    // The buffer outlives the row, so the sum must be cleared each time; `part` is overwritten in
    // full and need not be.
    sum.assign(dim, 0.f);
    part.resize(dim);
    for (uint32_t r = 0; r < topK; ++r) {
      const float wr = h2f(w[uint64_t(t) * topK + r]);
      toFloat(partials + (uint64_t(t) * topK + r) * dim, dim, part.data());
      for (uint32_t i = 0; i < dim; ++i) sum[i] += wr * part[i];
    }
    toHalf(sum.data(), dim, out + uint64_t(t) * dim);
  });
}

// ---- streamed grouped routed experts -----------------------------------------------------------

inline float saturate(float v, bool on) { return on ? std::clamp(v, -65504.0f, 65504.0f) : v; }

struct PairRun {
  uint32_t expert, first, count;  // pairs [first, first + count) of the dispatch
};

// The dispatch's pairs (sorted by expert) as products: each expert's run of pairs, cut into pieces
// of at most `piece` rows counted from the run's first pair (0: whole runs). The encoder cuts its
// dispatches at such pieces, so a piece, and the path its products take, is the same whichever
// dispatch, tile or slot count holds it.
std::vector<PairRun> runsOf(const PrefillTokenExpertPair* pairs, uint32_t count, uint32_t piece) {
  std::vector<PairRun> runs;
  for (uint32_t i = 0; i < count; ++i) {
    // A new run starts with a count of 0, and the line after counts the current pair. Experts 3,
    // 3, 3, 3, 3, 7 with pieces of 2 give runs of 2, 2 and 1 for expert 3 and 1 for expert 7.
    // Counting restarts with each dispatch, which works because a dispatch begins on a piece
    // boundary.
    if (runs.empty() || runs.back().expert != pairs[i].expert || (piece && runs.back().count == piece))
      runs.push_back({pairs[i].expert, i, 0});
    ++runs.back().count;
  }
  return runs;
}

// Maps an expert id to its index in the argument buffer. The function has no return after the loop
// and relies on d.fail not returning.
uint32_t localSlot(const Dispatch& d, const PrefillGroupedRoutedMoEStreamedParams& p, uint32_t expert) {
  for (uint32_t i = 0; i < p.expertCount && i < 16; ++i)
    if (p.expertIDs[i] == expert) return i;
  d.fail("route expert " + std::to_string(expert) + " is not bound in tile");
}

// The dispatch's pieces and the matrices of each one's expert.
struct Pieces {
  // The vectors run in parallel: matrices[i] belongs to runs[i], and an expert cut into several
  // pieces appears once for each.
  std::vector<PairRun> runs;
  std::vector<ExpertMatrices> matrices;
};

Pieces piecesOf(const Dispatch& d, const PrefillGroupedRoutedMoEStreamedParams& p, const PrefillTokenExpertPair* pairs) {
  // When no piece length is bound at index 11 the fallback of 0 keeps each expert's run whole.
  Pieces out{runsOf(pairs, p.pairCount, d.valueOr<uint32_t>(11, 0)), {}};
  out.matrices.reserve(out.runs.size());
  for (const PairRun& run : out.runs)
    out.matrices.push_back(expertMatrices(d, 9, 16, localSlot(d, p, run.expert), p.expertOffsets, p.hiddenSize,
                                          p.intermediateSize));
  return out;
}

// y = x · Wᵀ for every piece of a dispatch and each matrix of `sets` (its outputs `setStride`
// floats after the previous set's), as one piece of work where the kernels allow. Every piece
// takes the path a prompt's rows take whatever its length, so a token's values do not depend on
// how many others reach its expert (which the chunk's length and the tiles decide).
void pieceProducts(const Pieces& pieces, std::initializer_list<tensor::qk::QMatrix ExpertMatrices::*> sets,
                   const float* x, int64_t width, float* y, int64_t rowsOut, int64_t setStride) {
  const bool round = roundsProductInput();
  std::vector<tensor::qk::Run> runs;
  runs.reserve(pieces.runs.size() * sets.size());
  int64_t s = 0;
  for (tensor::qk::QMatrix ExpertMatrices::*set : sets) {
    for (size_t i = 0; i < pieces.runs.size(); ++i) {
      const PairRun& r = pieces.runs[i];
      const float* in = x + uint64_t(r.first) * uint64_t(width);
      // With 10 rows of 100 outputs and a set stride of 1000, the piece starting at row 4 writes
      // its first set at 400 and its second at 1400. Both sets read the same input rows.
      float* out = y + s * setStride + int64_t(r.first) * rowsOut;
      // The run keeps a pointer into `pieces`, which therefore has to stay unchanged until the
      // products below are done.
      runs.push_back({in, width, int64_t(r.count), &(pieces.matrices[i].*set), out, rowsOut, round});
    }
    ++s;
  }
  tensor::qk::qmmRunsRowwise(runs.data(), int64_t(runs.size()));
}

void groupedPhase1(const Dispatch& d) {
  auto p = d.value<PrefillGroupedRoutedMoEStreamedParams>(10);
  if (p.expertCount == 0 || p.expertCount > 16 || p.hiddenStride < p.hiddenSize) d.fail("bad parameter record");
  uint32_t hidden = p.hiddenSize, inter = p.intermediateSize;
  bool silu = d.pipeline.boolConstant(77), sat = d.pipeline.boolConstant(78);
  // The binding holds the routes of more than this dispatch, so its length is checked from the
  // start of the list and the pointer then moved to the first pair.
  const auto* pairs = d.buffer<PrefillTokenExpertPair>(1, uint64_t(p.pairStart) + p.pairCount) + p.pairStart;
  // The highest token used decides how much of the hidden block must be bound.
  uint32_t maxToken = 0;
  for (uint32_t i = 0; i < p.pairCount; ++i) maxToken = std::max(maxToken, pairs[i].token);
  const auto* x = d.buffer<uint16_t>(0, span(maxToken + 1, p.hiddenStride, hidden));
  auto* scratch = d.buffer<uint16_t>(7, uint64_t(p.pairCount) * 3 * inter);
  const Pieces pieces = piecesOf(d, p, pairs);
  const uint64_t rows = p.pairCount;
  // Every value is written before it is read: storage that is not cleared first.
  tensor::kernels::FloatScratch xf(int64_t(rows * hidden)), gu(int64_t(2 * rows * inter));
  // Gathers the input in pair order, so that each expert's rows are adjacent. A token routed to
  // several experts is copied once for each of its pairs in the dispatch.
  forEach(int64_t(rows), 8, [&](int64_t i) {
    toFloat(x + uint64_t(pairs[i].token) * p.hiddenStride, hidden, xf.data() + uint64_t(i) * hidden);
  });
  // Gate results fill the first rows × inter floats of `gu` and up results the second, which is
  // how g and u are set below.
  pieceProducts(pieces, {&ExpertMatrices::gate, &ExpertMatrices::up}, xf.data(), hidden, gu.data(), inter,
                int64_t(rows * inter));
  float *g = gu.data(), *u = gu.data() + rows * inter;
  forEach(int64_t(rows), 4, [&](int64_t i) {
    uint16_t* row = scratch + uint64_t(i) * 3 * inter;
    float *gi = g + uint64_t(i) * inter, *ui = u + uint64_t(i) * inter;
    // Only the activation is read after (by the down products): the gate and up thirds of the
    // row are left as they are.
    if (silu && !sat) {
      siluProduct(gi, ui, inter, row + 2 * inter);
    } else {
      thread_local std::vector<float> act;
      act.resize(inter);
      // The clamp comes before the conversion to half: a product of 70000 would turn into infinity
      // there, but is held at 65504.
      for (uint32_t r = 0; r < inter; ++r) act[r] = saturate((silu ? kern::silu(gi[r]) : geluTanh(gi[r])) * ui[r], sat);
      toHalf(act.data(), inter, row + 2 * inter);
    }
  });
}

void groupedDown(const Dispatch& d) {
  auto p = d.value<PrefillGroupedRoutedMoEStreamedParams>(10);
  if (p.expertCount == 0 || p.expertCount > 16 || p.topK == 0) d.fail("bad parameter record");
  uint32_t hidden = p.hiddenSize, inter = p.intermediateSize;
  bool sat = d.pipeline.boolConstant(78);
  const auto* pairs = d.buffer<PrefillTokenExpertPair>(1, uint64_t(p.pairStart) + p.pairCount) + p.pairStart;
  uint64_t maxRow = 0;
  for (uint32_t i = 0; i < p.pairCount; ++i) {
    // A rank beyond topK would land in another token's rows: with topK 4, token 2 at rank 4 gives
    // row 12, which is token 3 at rank 0.
    if (pairs[i].rank >= p.topK) d.fail("route rank " + std::to_string(pairs[i].rank) + " is out of range");
    maxRow = std::max(maxRow, uint64_t(pairs[i].token) * p.topK + pairs[i].rank);
  }
  // Sized by the highest row this dispatch writes, not by the whole block.
  auto* partials = d.buffer<uint16_t>(5, (maxRow + 1) * hidden);
  const auto* scratch = d.buffer<uint16_t>(7, uint64_t(p.pairCount) * 3 * inter);
  auto* down = d.buffer<uint16_t>(8, uint64_t(p.pairCount) * hidden);
  const Pieces pieces = piecesOf(d, p, pairs);
  const uint64_t rows = p.pairCount;
  tensor::kernels::FloatScratch a(int64_t(rows * inter)), y(int64_t(rows * hidden));
  forEach(int64_t(rows), 8, [&](int64_t i) {
    // Skips the gate and up thirds of the row; the first pass fills only the last third.
    toFloat(scratch + uint64_t(i) * 3 * inter + 2 * inter, inter, a.data() + uint64_t(i) * inter);
  });
  // With a single set the set stride is multiplied by 0, so its value has no effect.
  pieceProducts(pieces, {&ExpertMatrices::down}, a.data(), inter, y.data(), hidden, 0);
  forEach(int64_t(rows), 8, [&](int64_t i) {
    const auto& pair = pairs[i];
    uint16_t* dst = down + uint64_t(i) * hidden;
    float* yi = y.data() + uint64_t(i) * hidden;
    if (sat)
      for (uint32_t c = 0; c < hidden; ++c) yi[c] = saturate(yi[c], true);
    toHalf(yi, hidden, dst);
    // Moves results from expert order to token order for the reduction. Rows are written in
    // parallel, so each token and rank may occur only once among the pairs.
    std::memcpy(partials + (uint64_t(pair.token) * p.topK + pair.rank) * hidden, dst, uint64_t(hidden) * 2);
  });
}

} // namespace

// Connects kernel names to their bodies. A name must equal the string that a wrapper passes when
// it asks for its pipeline.
void registerPrefillKernels(KernelRegistry& r) {
  auto add = [&](const char* name, KernelFn fn, std::vector<ConstantDeclaration> c = {}) {
    r.add({"prefill", name, fn, std::move(c), 1024});
  };
  add("prefill_embed_lookup_int4_block", embedBlock);
  add("prefill_rmsnorm_bf16w_block", rmsNormBlock);
  add("prefill_dequant_int4_qmm_f16_block", qmmBlock);
  add("prefill_rmsnorm_bf16w_perhead_block", perHeadBlock<true>);
  add("prefill_rmsnorm_no_scale_perhead_block", perHeadBlock<false>);
  add("prefill_rope_default_neox_block", ropeBlock<RopeKind::full>);
  add("prefill_rope_proportional_neox_block", ropeBlock<RopeKind::proportional>);
  add("prefill_rope_neox_subdim_block", ropeBlock<RopeKind::subdim>);
  add("prefill_post_attn_setup_block", postAttnBlock);
  add("prefill_router_gemma4_block", routerBlock);
  add("prefill_moe_reduce_token_major", reduceTokenMajor);
  add("prefill_layer_tail_block", layerTailBlock);
  // Declares the constants each body reads: the first pass needs the activation choice and the
  // clamp, the down pass only the clamp.
  add("prefill_grouped_routed_moe_batched_phase1", groupedPhase1, {{77, kBoolConstant}, {78, kBoolConstant}});
  add("prefill_grouped_routed_moe_batched_down", groupedDown, {{78, kBoolConstant}});
  // The same body under a second name, so both names need identical bindings and a change to
  // qmmBlock affects both.
  r.add({"tensorops", "mpp_prefill_affine_threadgroup_f16", qmmBlock, {}, 1024});
}

} // namespace skerrow::kern
