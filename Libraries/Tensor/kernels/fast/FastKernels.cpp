#include "Tensor/kernels/fast/FastKernels.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/fast/FastKernelsIsa.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantKernels.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace tensor::fk {
namespace {

// ---- portable block operations --------------------------------------------------------------

float loadElem(const void* src, ElemType t, int64_t i) {
  switch (t) {
  case ElemType::f32: return static_cast<const float*>(src)[i];
  case ElemType::f16: return qk::halfToFloat(static_cast<const uint16_t*>(src)[i]);
  case ElemType::bf16: return qk::bf16ToFloat(static_cast<const uint16_t*>(src)[i]);
  case ElemType::u8: return float(static_cast<const uint8_t*>(src)[i]);
  }
  return 0;
}

void pConvert(const void* src, ElemType t, int64_t stride, int n, int d, float* dst) {
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < d; ++j) dst[int64_t(r) * d + j] = loadElem(src, t, int64_t(r) * stride + j);
}
float pDot(const float* x, const float* y, int n) {
  float s = 0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}
float pExpSum(float* x, int n, float m) {
  float s = 0;
  for (int i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    s += x[i];
  }
  return s;
}
void pScale(float* x, float c, int n) {
  for (int i = 0; i < n; ++i) x[i] *= c;
}
void pAxpy(float a, const float* x, float* y, int n) {
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

const char* elemPtr(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}
void pScoresDirect(const float* qs, int R, const void* k, ElemType t, int64_t stride, int n, int d, float* out, int ldo,
                   int) {
  for (int s = 0; s < n; ++s) {
    const void* kr = elemPtr(k, t, int64_t(s) * stride);
    for (int r = 0; r < R; ++r) {
      float acc = 0;
      for (int j = 0; j < d; ++j) acc += qs[int64_t(r) * d + j] * loadElem(kr, t, j);
      out[int64_t(r) * ldo + s] = acc;
    }
  }
}
void pAccumDirect(const float* p, int ldp, int R, const void* v, ElemType t, int64_t stride, int n, int dv, float* acc,
                  int) {
  for (int s = 0; s < n; ++s) {
    const void* vr = elemPtr(v, t, int64_t(s) * stride);
    for (int j = 0; j < dv; ++j) {
      float x = loadElem(vr, t, j);
      for (int r = 0; r < R; ++r) acc[int64_t(r) * dv + j] += p[int64_t(r) * ldp + s] * x;
    }
  }
}

void pWidenCodes(const CodeRows& k, int n, int d, float* dst, int) {
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < d; ++j) {
      const int64_t g = int64_t(r) * k.groupStride + j / k.group;
      dst[int64_t(r) * d + j] =
          loadElem(k.scales, k.type, g) * float(k.codes[int64_t(r) * k.stride + j]) + loadElem(k.biases, k.type, g);
    }
}
// The portable products over codes widen a block first (at most 64 rows).
void pScoresCodes(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  thread_local std::vector<float> rows;
  rows.resize(size_t(n) * size_t(d));
  pWidenCodes(k, n, d, rows.data(), avail);
  pScoresDirect(qs, R, rows.data(), ElemType::f32, d, n, d, out, ldo, n);
}
void pAccumCodes(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  thread_local std::vector<float> rows;
  rows.resize(size_t(n) * size_t(dv));
  pWidenCodes(v, n, dv, rows.data(), avail);
  pAccumDirect(p, ldp, R, rows.data(), ElemType::f32, dv, n, dv, acc, n);
}

void pGemmNT(int R, int n, int d, const float* a, const float* b, float* c, int ldc) {
  for (int r = 0; r < R; ++r)
    for (int s = 0; s < n; ++s) c[int64_t(r) * ldc + s] = pDot(a + int64_t(r) * d, b + int64_t(s) * d, d);
}
void pGemmAcc(int R, int dv, int n, const float* p, int ldp, const float* v, float* acc) {
  for (int r = 0; r < R; ++r)
    for (int s = 0; s < n; ++s) {
      const float w = p[int64_t(r) * ldp + s];
      if (w == 0.f) continue;
      for (int j = 0; j < dv; ++j) acc[int64_t(r) * dv + j] += w * v[int64_t(s) * dv + j];
    }
}

template <typename T>
T* buffer(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The largest of x[0, n) that is not NaN, or −∞, as a running std::max from −∞ gives it, in eight
// independent chains: a single one waits on each comparison before the next, and took twice the
// time on a block's row of 64 scores (28 against 15 ns on a Zen 3 core).
float rowMax(const float* x, int n) {
  float m[8];
  std::fill(m, m + 8, kNegInf);
  int s = 0;
  for (; s + 8 <= n; s += 8)
    for (int i = 0; i < 8; ++i) m[i] = std::max(m[i], x[s + i]);
  for (; s < n; ++s) m[0] = std::max(m[0], x[s]);
  for (int i = 1; i < 8; ++i) m[0] = std::max(m[0], m[i]);
  return m[0];
}

// n counters at zero, held by the calling thread from one call to the next.
// (`slot`: one set for each of the attentions run together, see AttentionArgs::then.)
std::atomic<int32_t>* zeroedCounters(size_t n, int slot = 0) {
  thread_local std::unique_ptr<std::atomic<int32_t>[]> counters[2];
  thread_local size_t capacity[2] = {0, 0};
  if (capacity[slot] < n) {
    counters[slot] = std::make_unique<std::atomic<int32_t>[]>(n);
    capacity[slot] = n;
  }
  for (size_t i = 0; i < n; ++i) counters[slot][i].store(0, std::memory_order_relaxed);
  return counters[slot].get();
}

} // namespace

const BlockOps& portableOps() {
  static const BlockOps ops{pConvert, pExpSum,  pScale,  pDot,     pAxpy,       pScoresDirect,
                            pConvert, pConvert, pGemmNT, pGemmAcc, pAccumDirect, pWidenCodes,
                            pScoresCodes, pAccumCodes, nullptr, nullptr};
  return ops;
}

const BlockOps& blockOps() {
#if defined(__x86_64__)
  if (kernelIsa() == Isa::avx512) return cpuFeatures().avx512Vnni ? avx512VnniOps() : avx512Ops();
  if (kernelIsa() == Isa::avx2) return avx2Ops();
#endif
  return portableOps();
}

// ---- attention ------------------------------------------------------------------------------

namespace {
// Whether a head's rows are in place for an item to read them (false: they could not be made).
class HeadReady {
public:
  template <class F>
  explicit HeadReady(const F& f)
      : object_(&f), call_([](const void* o, int64_t b, int64_t kvh) { return (*static_cast<const F*>(o))(b, kvh); }) {}
  bool operator()(int64_t b, int64_t kvh) const { return call_(object_, b, kvh); }

private:
  const void* object_;
  bool (*call_)(const void*, int64_t, int64_t);
};

// Sets up attention a and calls next(items, run, ready): run(begin, end) computes items [begin,
// end) (on any threads, in any order), ready(b, kvh) waits until head kvh of entry b has its rows
// made (or makes them). `slot` 0 or 1 keeps the scratch of two attentions run together apart;
// `ready` (when given) is called before each item of this one reads a head.
template <class Next>
void attentionItems(const AttentionArgs& a, int slot, const HeadReady* waitFor, const Next& next) {
  const BlockOps& ops = blockOps();
  const int64_t G = a.H / a.Hkv;
  const int64_t L = a.L, S = a.S, D = a.D, Dv = a.Dv;
  // Query and output rows a head in their layout, and where the L rows start among them.
  const int64_t LR = a.layoutRows ? a.layoutRows : L, R0 = a.firstRow;
  const int KB = 64;
  // Query rows per work item: all of them for short queries (decode), else blocks that keep a
  // work item's state (rows × Dv) small.
  const int64_t QB = L <= 8 ? L : std::clamp<int64_t>(64 / G, 1, L);
  const int64_t nq = (L + QB - 1) / QB;
  const int64_t base = a.B * a.Hkv * nq;
  // Split each head's keys into pieces when the heads and query blocks are too few to keep the
  // threads busy (decode, fewer than kFew of them): up to kItems items in all, each piece a whole
  // number of kPiece keys. The pieces follow from the shape alone, never from the thread count,
  // so the result is the same bits however many threads run it; the pool hands the items out as
  // threads come free. A piece is at least two blocks of keys, to keep the combining cheap.
  constexpr int64_t kFew = 32, kItems = 64, kPiece = 128;
  const int64_t units = (S + kPiece - 1) / kPiece;
  const int64_t wanted = base < kFew && S >= 2 * kPiece ? std::min<int64_t>((kItems + base - 1) / base, units) : 1;
  const int64_t chunkLen = std::max<int64_t>((units + wanted - 1) / wanted, 1) * kPiece;
  const int64_t nchunk = std::max<int64_t>((S + chunkLen - 1) / chunkLen, 1);
  // A prompt's query block is an item a query head (hs of them to a block) where the blocks are
  // too few to keep the threads busy: eight key-value heads gave 8 items a block whatever the
  // thread count. Each row's arithmetic is the same whichever item holds it (the value sums of
  // widths off the 16s take rows four at a time, so those keep theirs), so the split may follow
  // the thread count; where the blocks are many it would only pack each block of keys G times.
  // A block of one row (decoding) reads its keys once for all its heads: it stays one item.
  const int64_t hs = QB > 1 && Dv % 16 == 0 && base < 4 * threadCount() ? G : 1;
  const int64_t blocks = base * hs;

  // Partial results when keys are split: (max, sum, acc[Dv]) per (b, h, l, chunk). The item
  // that finishes a query block's last piece combines them, so the split costs no pass of the
  // pool of its own. The counters: per head whether its rows are made (see prepareHead), then
  // per query block how many of its pieces are done.
  thread_local std::vector<float> partialBufs[2];
  float* partial = nchunk > 1 ? buffer(partialBufs[slot], size_t(a.B * a.H * LR * nchunk * (Dv + 2))) : nullptr;
  // A head's rows are read by more than one item (or by the items of an attention run after this
  // one, which wait for them).
  const bool shared = nchunk * hs > 1 || a.then;
  std::atomic<int32_t>* headMade = shared ? zeroedCounters(size_t(a.B * a.Hkv + blocks), slot) : nullptr;
  std::atomic<int32_t>* piecesDone = shared ? headMade + a.B * a.Hkv : nullptr;

  // Output row `row` from its running max m, sum l and accumulator (scaled in place).
  auto finish = [&](float m, float l, float* acc, int64_t h, int64_t row) {
    if (a.sinks) {
      float sink = a.sinks[h];
      float mn = std::max(m, sink);
      float c = m == kNegInf ? 0.f : std::exp(m - mn);
      l = l * c + std::exp(sink - mn);
      for (int64_t j = 0; j < Dv; ++j) acc[j] *= c;
    }
    float inv = l > 0 ? 1.f / l : 0.f;
    if (a.outType == ElemType::f32) {
      float* out = a.out + row * Dv;
      for (int64_t j = 0; j < Dv; ++j) out[j] = acc[j] * inv;
      return;
    }
    for (int64_t j = 0; j < Dv; ++j) acc[j] *= inv;
    if (a.outType == ElemType::bf16)
      kernels::floatToBfloat16N(acc, static_cast<BFloat16*>(a.out16) + row * Dv, Dv);
    else
      kernels::floatToHalfN(acc, static_cast<Half*>(a.out16) + row * Dv, Dv);
  };

  const int kes = elemSize(a.kType), ves = elemSize(a.vType);
  // 8-bit keys or values are widened a block at a time into float rows, which the products then
  // read as they read float keys: the cache is never widened whole.
  const bool kCodes = a.kType == ElemType::u8, vCodes = a.vType == ElemType::u8;
  // A decode step over codes whose result is rounded to 16 bits takes the integer products where
  // the kernels have them: their 15-bit operands lose nothing the result keeps. On AVX-512 they
  // are the byte dot-product instructions' (and off when those are turned off); AVX2 takes them
  // with its own multiply-adds.
  const bool intCodes = a.outType != ElemType::f32 && ops.scoresCodesInt &&
                        (kernelIsa() == Isa::avx2 || qk::int8DotProductKernel());
  const auto scoresCodes = intCodes ? ops.scoresCodesInt : ops.scoresCodes;
  const auto accumCodes = intCodes ? ops.accumCodesInt : ops.accumCodes;
  // Block k0's rows of a head's codes.
  auto codeRows = [&](const AttentionArgs::Groups& g, const char* codes, int64_t b, int64_t kvh, int64_t k0,
                      int64_t stride) {
    const int64_t at = b * g.strideB + kvh * g.strideH + k0 * g.strideS;
    const int gs = g.type == ElemType::f32 ? 4 : 2;
    return CodeRows{reinterpret_cast<const uint8_t*>(codes), stride, static_cast<const char*>(g.scales) + at * gs,
                    static_cast<const char*>(g.biases) + at * gs, g.type, g.strideS, int(g.group)};
  };

  // Items run through the query blocks last-first, every head of a block side by side, and within
  // a block piece by piece, every head's first piece first: under a causal mask the late blocks
  // see the most keys, so the largest items are claimed first and each claimed range holds items
  // of about equal size; and the threads that start together make different heads' rows rather
  // than wait on one head's (the query heads of a key-value head come a round of heads apart).
  // `block` numbers the (query block, query head part, batch entry, head) an item is a piece of.
  struct Item {
    int64_t chunk, kvh, b, qb, block, part;
  };
  auto itemAt = [&](int64_t it) {
    const int64_t kvHeads = a.B * a.Hkv, heads = kvHeads * hs, perBlock = heads * nchunk;
    const int64_t rq = it / perBlock, head = it % heads, kv = head % kvHeads;
    return Item{it % perBlock / heads, kv % a.Hkv, kv / a.Hkv, nq - 1 - rq, rq * heads + head, head / kvHeads};
  };
  // The first rows of a decode item's keys and values, asked for ahead.
  auto askFirstRows = [&](int64_t it) {
    const auto [chunk, kvh, b, qb, block, part] = itemAt(it);
    (void)qb, (void)block, (void)part;
    const int64_t s0 = chunk * chunkLen;
    const int64_t rows = std::min<int64_t>(aheadRows(D * kes), std::min(S, s0 + chunkLen) - s0);
    const char* k = static_cast<const char*>(a.k) + (b * a.kStrideB + kvh * a.kStrideH + s0 * a.kStrideS) * kes;
    const char* v = static_cast<const char*>(a.v) + (b * a.vStrideB + kvh * a.vStrideH + s0 * a.vStrideS) * ves;
    for (int64_t r = 0; r < rows; ++r) {
      askRowAhead(k + r * a.kStrideS * kes, D * kes);
      askRowAhead(v + r * a.vStrideS * ves, Dv * ves);
    }
  };

  // A head's rows are made by the items that attend with them when those read no other head's
  // (a decode step's): by its only item, or, when its keys are split into pieces, by the first
  // piece to start while the others wait for it (about a microsecond; a pass of the pool of its
  // own costs several). Otherwise in a pass of their own first.
  const bool prepareInItems = a.prepare && nq == 1 && (a.B == 1 || (a.kStrideB != 0 && a.vStrideB != 0));
  enum : int32_t { kUnmade, kMaking, kMade, kFailed };
  // False when the head's rows could not be made (the maker's exception ends the call).
  auto prepareHead = [&](int64_t b, int64_t kvh) {
    if (!shared) {
      (*a.prepare)(b, kvh);
      return true;
    }
    std::atomic<int32_t>& state = headMade[b * a.Hkv + kvh];
    int32_t seen = kUnmade;
    if (state.compare_exchange_strong(seen, kMaking, std::memory_order_acquire)) {
      try {
        (*a.prepare)(b, kvh);
      } catch (...) {
        state.store(kFailed, std::memory_order_release);
        throw;
      }
      state.store(kMade, std::memory_order_release);
      return true;
    }
    while ((seen = state.load(std::memory_order_acquire)) == kMaking) cpuRelax();
    return seen == kMade;
  };
  if (a.prepare && !prepareInItems)
    parallelFor(a.B * a.Hkv, 1, [&](int64_t begin, int64_t end) {
      for (int64_t n = begin; n < end; ++n) (*a.prepare)(n / a.Hkv, n % a.Hkv);
    });

  // Output row `row` from its pieces' partial results; scratch holds Dv floats.
  auto combine = [&](int64_t row, float* scratch) {
    const float* p = partial + row * nchunk * (Dv + 2);
    float m = kNegInf;
    for (int64_t c = 0; c < nchunk; ++c) m = std::max(m, p[c * (Dv + 2)]);
    std::fill(scratch, scratch + Dv, 0.f);
    float l = 0;
    if (m != kNegInf)
      for (int64_t c = 0; c < nchunk; ++c) {
        const float* pc = p + c * (Dv + 2);
        if (pc[0] == kNegInf) continue;
        float w = std::exp(pc[0] - m);
        l += pc[1] * w;
        for (int64_t j = 0; j < Dv; ++j) scratch[j] += pc[2 + j] * w;
      }
    finish(m, l, scratch, (row / LR) % a.H, row);
  };

  auto run = [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> qsBuf, accBuf, mBuf, lBuf, kbBuf, vbBuf, scBuf;
    for (int64_t it = begin; it < end; ++it) {
      const auto [chunk, kvh, b, qb, block, part] = itemAt(it);
      const int64_t l0 = qb * QB, lq = std::min(QB, L - l0);
      // Decoding (one query position per item): every row sees the same keys, so the scores of
      // all rows come from one pass over the keys and values, read in place. Otherwise (many
      // query rows) a block of keys and values is converted once and the two products of the
      // block are matrix products.
      const bool direct = lq == 1;
      if (direct) {
        // The kernels ask for the rows ahead of those they read; an item's first rows are asked
        // for one item early (the first item of a range, as it starts), before its head's rows
        // are made, which then runs while they come.
        if (it == begin) askFirstRows(it);
        if (it + 1 < end) askFirstRows(it + 1);
      }
      // The query heads [g0, g0 + gn) of key-value head kvh: one of them, or all for a block of one
      // row, which the first part holds.
      if (direct && part > 0) continue;
      const int64_t g0 = hs > 1 && !direct ? part : 0, gn = hs > 1 && !direct ? 1 : G;
      if (prepareInItems && !prepareHead(b, kvh)) continue;
      if (waitFor && !(*waitFor)(b, kvh)) continue;
      const int64_t R = gn * lq;
      float* qs = buffer(qsBuf, size_t(R * D));
      float* acc = buffer(accBuf, size_t(R * Dv));
      float* mr = buffer(mBuf, size_t(R));
      float* lr = buffer(lBuf, size_t(R));
      float* kb = buffer(kbBuf, size_t(KB * D));
      float* vb = buffer(vbBuf, size_t(KB * Dv));
      float* sc = buffer(scBuf, size_t(R * KB));
      thread_local std::vector<float> kwBuf, vwBuf;
      float* kw = kCodes && !direct ? buffer(kwBuf, size_t(KB * D)) : nullptr;
      float* vw = vCodes && !direct ? buffer(vwBuf, size_t(KB * Dv)) : nullptr;
      for (int64_t r = 0; r < R; ++r) {
        int64_t h = kvh * G + g0 + r / lq, l = l0 + r % lq;
        const int64_t at = ((b * a.H + h) * LR + R0 + l) * D;
        const float* qsrc = a.q + at;
        if (a.q16) {
          ops.convert(static_cast<const uint16_t*>(a.q16) + at, a.qType, D, 1, int(D), qs + r * D);
          qsrc = qs + r * D;
        }
        for (int64_t j = 0; j < D; ++j) qs[r * D + j] = qsrc[j] * a.scale;
        mr[r] = kNegInf;
        lr[r] = 0;
      }
      std::fill(acc, acc + R * Dv, 0.f);
      const int64_t s0 = chunk * chunkLen;
      int64_t s1 = std::min(S, s0 + chunkLen);
      if (a.causal) s1 = std::min(s1, l0 + lq - 1 + (S - L) + 1);
      const void* kbase = static_cast<const char*>(a.k) + (b * a.kStrideB + kvh * a.kStrideH) * kes;
      const void* vbase = static_cast<const char*>(a.v) + (b * a.vStrideB + kvh * a.vStrideH) * ves;
      for (int64_t k0 = s0; k0 < s1; k0 += KB) {
        const int n = int(std::min<int64_t>(KB, s1 - k0));
        const char* kblk = static_cast<const char*>(kbase) + k0 * a.kStrideS * kes;
        const char* vblk = static_cast<const char*>(vbase) + k0 * a.vStrideS * ves;
        const int avail = int(s1 - k0);
        // Where the products read this block's keys and values: in place, or widened from codes.
        const void* kr = kblk;
        const void* vr = vblk;
        ElemType kt = a.kType, vt = a.vType;
        int64_t ks = a.kStrideS, vs = a.vStrideS;
        const CodeRows kc = kCodes ? codeRows(a.kGroups, kblk, b, kvh, k0, a.kStrideS) : CodeRows{};
        const CodeRows vc = vCodes ? codeRows(a.vGroups, vblk, b, kvh, k0, a.vStrideS) : CodeRows{};
        // A decode step reads codes as they are; a prompt's block widens them for its products.
        if (kCodes && !direct) {
          ops.widenCodes(kc, n, int(D), kw, avail);
          kr = kw, kt = ElemType::f32, ks = D;
        }
        if (vCodes && !direct) {
          ops.widenCodes(vc, n, int(Dv), vw, avail);
          vr = vw, vt = ElemType::f32, vs = Dv;
        }
        if (direct && kCodes) {
          scoresCodes(qs, int(R), kc, n, int(D), sc, KB, avail);
        } else if (direct) {
          ops.scoresDirect(qs, int(R), kr, kt, ks, n, int(D), sc, KB, avail);
        } else {
          ops.packKeys(kr, kt, ks, n, int(D), kb);
          ops.packValues(vr, vt, vs, n, int(Dv), vb);
          ops.gemmNT(int(R), n, int(D), qs, kb, sc, KB);
        }
        for (int64_t r = 0; r < R; ++r) {
          const int64_t h = kvh * G + g0 + r / lq, l = l0 + r % lq;
          float* srow = sc + r * KB;
          int nv = n;
          if (a.causal) nv = int(std::max<int64_t>(0, std::min<int64_t>(n, l + (S - L) - k0 + 1)));
          if (a.mask && nv > 0) {
            const float* mp = a.mask + b * a.maskStride[0] + h * a.maskStride[1] + l * a.maskStride[2];
            for (int s = 0; s < nv; ++s) srow[s] += mp[(k0 + s) * a.maskStride[3]];
          }
          float bm = rowMax(srow, nv);
          if (bm == kNegInf || std::isnan(bm)) {
            if (std::isnan(bm)) mr[r] = bm;
            std::fill(srow, srow + n, 0.f);  // this block adds nothing to the row
            continue;
          }
          const float mn = std::max(mr[r], bm);
          if (mr[r] != kNegInf && mn > mr[r]) {
            float c = std::exp(mr[r] - mn);
            lr[r] *= c;
            ops.scale(acc + r * Dv, c, int(Dv));
          }
          mr[r] = mn;
          lr[r] += ops.expSum(srow, nv, mn);
          std::fill(srow + nv, srow + n, 0.f);
        }
        if (direct && vCodes)
          accumCodes(sc, KB, int(R), vc, n, int(Dv), acc, avail);
        else if (direct)
          ops.accumDirect(sc, KB, int(R), vr, vt, vs, n, int(Dv), acc, avail);
        else
          ops.gemmAcc(int(R), int(Dv), n, sc, KB, vb, acc);
      }
      auto rowAt = [&](int64_t r) { return (b * a.H + kvh * G + g0 + r / lq) * LR + R0 + l0 + r % lq; };
      if (nchunk == 1) {
        for (int64_t r = 0; r < R; ++r) finish(mr[r], lr[r], acc + r * Dv, kvh * G + g0 + r / lq, rowAt(r));
        continue;
      }
      for (int64_t r = 0; r < R; ++r) {
        float* p = partial + (rowAt(r) * nchunk + chunk) * (Dv + 2);
        p[0] = mr[r];
        p[1] = lr[r];
        std::copy(acc + r * Dv, acc + (r + 1) * Dv, p + 2);
      }
      // The acquire half sees the other pieces' partial results; the release half hands this
      // one's to whichever piece finishes last.
      if (piecesDone[block].fetch_add(1, std::memory_order_acq_rel) == nchunk - 1)
        for (int64_t r = 0; r < R; ++r) combine(rowAt(r), acc);
    }
  };
  auto ready = [&](int64_t b, int64_t kvh) { return !prepareInItems || prepareHead(b, kvh); };
  next(blocks * nchunk, RangeFn(run), HeadReady(ready));
}
} // namespace

void attention(const AttentionArgs& a) {
  if (!a.then) return attentionItems(a, 0, nullptr, [](int64_t n, RangeFn run, HeadReady) { parallelFor(n, 1, run); });
  // Both attentions' items in one piece of work, the second's after the first's: a second item
  // reads a head once the first's items made its rows (or makes them itself, first to come).
  attentionItems(a, 0, nullptr, [&](int64_t n0, RangeFn run0, HeadReady ready0) {
    attentionItems(*a.then, 1, &ready0, [&](int64_t n1, RangeFn run1, HeadReady) {
      parallelFor(n0 + n1, 1, [&](int64_t b, int64_t e) {
        if (b < n0) run0(b, std::min(e, n0));
        if (e > n0) run1(std::max(b, n0) - n0, e - n0);
      });
    });
  });
}

// ---- norms ----------------------------------------------------------------------------------

namespace {
// One row: the sum of squares in float blocks, accumulated in double across blocks.
void rmsNormRow(const BlockOps& ops, const float* xr, const float* w, float eps, int64_t n, float* yr) {
  double ss = 0;
  for (int64_t i = 0; i < n; i += 1024) {
    int c = int(std::min<int64_t>(1024, n - i));
    ss += ops.dot(xr + i, xr + i, c);
  }
  float inv = float(1.0 / std::sqrt(ss / double(n) + double(eps)));
  if (w)
    for (int64_t i = 0; i < n; ++i) yr[i] = xr[i] * inv * w[i];
  else
    for (int64_t i = 0; i < n; ++i) yr[i] = xr[i] * inv;
}
} // namespace

void rmsNorm(const float* x, const float* w, float eps, int64_t rows, int64_t n, float* y) {
  const BlockOps& ops = blockOps();
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) rmsNormRow(ops, x + r * n, w, eps, n, y + r * n);
  });
}

void rmsNorm16(const void* x, ElemType t, const void* w, ElemType wt, float eps, int64_t rows, int64_t n, void* y) {
  const BlockOps& ops = blockOps();
  // Rows are widened one at a time into float scratch and the result rounded straight into y,
  // so a row costs no staging arrays; the values are those of the float kernel on widened data.
  // The weight widened once, on the stack for a model's rows (no allocation, no zeroing).
  constexpr int64_t kStack = 2048;
  float wStack[kStack];
  std::vector<float> wHeap;
  float* wf = wStack;
  if (w && n > kStack) {
    wHeap.resize(size_t(n));
    wf = wHeap.data();
  }
  if (w) ops.convert(w, wt, n, 1, int(n), wf);
  const float* wp = w ? wf : nullptr;
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    float stack[2 * kStack];
    std::vector<float> heap;
    float* xf = stack;
    if (n > kStack) {
      heap.resize(size_t(2 * n));
      xf = heap.data();
    }
    float* yf = xf + std::max(n, kStack);
    for (int64_t r = b; r < e; ++r) {
      ops.convert(static_cast<const uint16_t*>(x) + r * n, t, n, 1, int(n), xf);
      rmsNormRow(ops, xf, wp, eps, n, yf);
      uint16_t* yr = static_cast<uint16_t*>(y) + r * n;
      if (t == ElemType::bf16) kernels::floatToBfloat16N(yf, reinterpret_cast<BFloat16*>(yr), n);
      else kernels::floatToHalfN(yf, reinterpret_cast<Half*>(yr), n);
    }
  });
}

void layerNorm(const float* x, const float* w, const float* bias, float eps, int64_t rows, int64_t n, float* y) {
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const float* xr = x + r * n;
      float* yr = y + r * n;
      double sum = 0;
      for (int64_t i = 0; i < n; ++i) sum += xr[i];
      const float mean = float(sum / double(n));
      double var = 0;
      for (int64_t i = 0; i < n; ++i) {
        float d = xr[i] - mean;
        var += double(d) * d;
      }
      const float inv = float(1.0 / std::sqrt(var / double(n) + double(eps)));
      for (int64_t i = 0; i < n; ++i) {
        float v = (xr[i] - mean) * inv;
        if (w) v *= w[i];
        if (bias) v += bias[i];
        yr[i] = v;
      }
    }
  });
}

// ---- rotary embedding -----------------------------------------------------------------------

namespace {

// The inverse frequencies and the last position's angle table, kept per thread: a decode step
// rotates the queries and keys of every layer at the same position, so all but the first call of
// a step find the table made. Entries are compared by value (the frequencies too), never by
// address, so a table is reused only where it would be computed the same.
struct RopeTables {
  int64_t dims = -1;
  float base = 0.f;
  std::vector<float> freqs;  // the given wavelengths, empty when made from base
  std::vector<double> invFreq;
  double pos = -1.0;
  std::vector<float> cs;     // cos, sin of pos · invFreq[i], interleaved

  // Whether the frequencies set last are those of a.
  bool sameFrequencies(const RopeArgs& a) const {
    const bool given = a.freqs != nullptr;
    return dims == a.dims && given == !freqs.empty() &&
           (given ? std::equal(freqs.begin(), freqs.end(), a.freqs) : base == a.base);
  }
  const std::vector<double>& inverseFrequencies(const RopeArgs& a) {
    const int64_t half = a.dims / 2;
    const bool given = a.freqs != nullptr;
    if (!sameFrequencies(a)) {
      dims = a.dims;
      base = a.base;
      freqs.assign(a.freqs, a.freqs + (given ? half : 0));
      invFreq.resize(static_cast<size_t>(half));
      for (int64_t i = 0; i < half; ++i)
        invFreq[i] = given ? 1.0 / double(a.freqs[i]) : std::pow(double(a.base), -2.0 * double(i) / double(a.dims));
      pos = -1.0;
      cs.assign(static_cast<size_t>(2 * half), 0.f);
    }
    return invFreq;
  }
  // The angle table at position p for the frequencies set by inverseFrequencies.
  const float* angles(double p) {
    if (p != pos) {
      for (size_t i = 0; i < invFreq.size(); ++i) {
        const double th = p * invFreq[i];
        cs[2 * i] = float(std::cos(th));
        cs[2 * i + 1] = float(std::sin(th));
      }
      pos = p;
    }
    return cs.data();
  }
};

thread_local RopeTables ropeTables;

// The angle tables of a prompt's positions, kept for the next call: every layer rotates the
// queries and the keys of the same positions, and the cosines and sines of 512 positions made
// afresh by each of those calls were about half of their time. Compared by value as above.
class PromptAngles {
public:
  // The tables (cos, sin pairs, dims / 2 of them a position) of positions first + l for
  // l < count, as RopeTables::angles makes each.
  std::shared_ptr<const std::vector<float>> get(const RopeArgs& a, int64_t first, int64_t count) {
    std::lock_guard lock(mutex_);
    const int64_t half = a.dims / 2;
    if (table_ && frequencies_.sameFrequencies(a) && scale_ == a.scale && first_ == first && count_ >= count)
      return table_;
    const std::vector<double>& inv = frequencies_.inverseFrequencies(a);
    auto table = std::make_shared<std::vector<float>>(size_t(count * 2 * half));
    float* out = table->data();
    parallelFor(count, std::max<int64_t>(1, 256 / std::max<int64_t>(half, 1)), [&](int64_t b, int64_t e) {
      for (int64_t l = b; l < e; ++l) {
        const double p = double(first + l) * double(a.scale);
        for (int64_t i = 0; i < half; ++i) {
          const double th = p * inv[size_t(i)];
          out[(l * half + i) * 2] = float(std::cos(th));
          out[(l * half + i) * 2 + 1] = float(std::sin(th));
        }
      }
    });
    scale_ = a.scale, first_ = first, count_ = count;
    table_ = std::move(table);
    return table_;
  }

private:
  std::mutex mutex_;
  RopeTables frequencies_;  // the table's frequencies (its angles unused)
  int64_t first_ = 0, count_ = 0;
  float scale_ = 0.f;
  std::shared_ptr<const std::vector<float>> table_;
};

PromptAngles& sharedAngles() {
  static PromptAngles* p = new PromptAngles(); // lives for the process
  return *p;
}

bool positionsShared(const RopeArgs& a) { return a.batch == 1 || (a.offsets && a.offsetCount == 1) || !a.offsets; }

// Positions from which the angles come from a shared table rather than each thread's own.
constexpr int64_t kPromptAnglesFrom = 16;

} // namespace

namespace {
// One row of D: the first `dims` rotated by the angles cs (cos, sin pairs), the rest copied.
void ropeRow(const RopeArgs& a, const float* cs, const float* xr, float* yr) {
  const int64_t half = a.dims / 2;
  for (int64_t i = 0; i < half; ++i) {
    const float c = cs[2 * i], s = cs[2 * i + 1];
    const int64_t i0 = a.traditional ? 2 * i : i, i1 = a.traditional ? 2 * i + 1 : i + half;
    const float x0 = xr[i0], x1 = xr[i1];
    yr[i0] = x0 * c - x1 * s;
    yr[i1] = x0 * s + x1 * c;
  }
  for (int64_t i = a.dims; i < a.D; ++i) yr[i] = xr[i];
}

// Calls row(cs, offset of the row) for every (batch, head, position), one table of angles per
// (batch, position) shared by every head.
template <typename Row> void ropeRows(const RopeArgs& a, Row&& row) {
  // A prompt whose rows share their positions takes the shared table (see PromptAngles).
  std::shared_ptr<const std::vector<float>> held;
  const float* table = a.angles;
  if (!table && a.L >= kPromptAnglesFrom && positionsShared(a)) {
    held = sharedAngles().get(a, a.offsets ? a.offsets[0] : 0, a.L);
    table = held->data();
  }
  const int64_t half = a.dims / 2;
  parallelFor(a.batch * a.L, std::max<int64_t>(1, 4096 / std::max<int64_t>(a.heads * a.D, 1)), [&](int64_t b0, int64_t e0) {
    RopeTables& t = ropeTables;
    if (!table) t.inverseFrequencies(a);
    for (int64_t bl = b0; bl < e0; ++bl) {
      const int64_t b = bl / a.L, l = bl % a.L;
      const int64_t offset = a.offsets ? a.offsets[a.offsetCount == 1 ? 0 : b] : 0;
      const float* cs = table ? table + l * 2 * half : t.angles(double(offset + l) * double(a.scale));
      for (int64_t h = 0; h < a.heads; ++h) row(cs, ((b * a.heads + h) * a.L + l) * a.D);
    }
  });
}
} // namespace

std::shared_ptr<const std::vector<float>> promptAngles(const RopeArgs& a) {
  if (!positionsShared(a)) return nullptr;
  return sharedAngles().get(a, a.offsets ? a.offsets[0] : 0, a.L);
}

void rope(const float* x, const RopeArgs& a, float* y) {
  ropeRows(a, [&](const float* cs, int64_t off) { ropeRow(a, cs, x + off, y + off); });
}

void rope16(const void* x, ElemType t, const RopeArgs& a, void* y) {
  const BlockOps& ops = blockOps();
  // Each row is widened into scratch, rotated as by rope and rounded straight into y.
  ropeRows(a, [&](const float* cs, int64_t off) {
    constexpr int64_t kStack = 1024;
    float stack[2 * kStack];
    std::vector<float> heap;
    float* xf = stack;
    if (a.D > kStack) {
      heap.resize(size_t(2 * a.D));
      xf = heap.data();
    }
    float* yf = xf + std::max(a.D, kStack);
    ops.convert(static_cast<const uint16_t*>(x) + off, t, a.D, 1, int(a.D), xf);
    ropeRow(a, cs, xf, yf);
    uint16_t* yr = static_cast<uint16_t*>(y) + off;
    if (t == ElemType::bf16) kernels::floatToBfloat16N(yf, reinterpret_cast<BFloat16*>(yr), a.D);
    else kernels::floatToHalfN(yf, reinterpret_cast<Half*>(yr), a.D);
  });
}

// ---- Hadamard transform ---------------------------------------------------------------------

void hadamard(float* x, int64_t rows, int64_t n, float scale) {
  parallelFor(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      float* v = x + r * n;
      for (int64_t h = 1; h < n; h *= 2)
        for (int64_t i = 0; i < n; i += 2 * h)
          for (int64_t j = i; j < i + h; ++j) {
            float p = v[j], q = v[j + h];
            v[j] = p + q;
            v[j + h] = p - q;
          }
      if (scale != 1.f)
        for (int64_t i = 0; i < n; ++i) v[i] *= scale;
    }
  });
}

// ---- gated delta rule -----------------------------------------------------------------------

void gatedDelta(const GatedDeltaArgs& a) {
  const BlockOps& ops = blockOps();
  const int64_t ratio = a.Hv / a.Hk;
  const int Dk = int(a.Dk), Dv = int(a.Dv);
  parallelFor(a.B * a.Hv, 1, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const int64_t b = n / a.Hv, hv = n % a.Hv, hk = hv / ratio;
      float* S = a.state + n * a.Dv * a.Dk;
      for (int64_t t = 0; t < a.T; ++t) {
        float* y = a.y + ((b * a.T + t) * a.Hv + hv) * a.Dv;
        if (a.mask && !a.mask[b * a.T + t]) {
          std::fill(y, y + Dv, 0.f);
          continue;
        }
        const float* q = a.q + ((b * a.T + t) * a.Hk + hk) * a.Dk;
        const float* k = a.k + ((b * a.T + t) * a.Hk + hk) * a.Dk;
        const float* v = a.v + ((b * a.T + t) * a.Hv + hv) * a.Dv;
        const int64_t gi = (b * a.T + t) * a.Hv + hv;
        const float beta = a.beta[gi];
        const float* gk = a.gPerKey ? a.g + gi * a.Dk : nullptr;
        const float g = a.gPerKey ? 1.f : a.g[gi];
        for (int i = 0; i < Dv; ++i) {
          float* row = S + int64_t(i) * Dk;
          if (gk)
            for (int j = 0; j < Dk; ++j) row[j] *= gk[j];
          else
            ops.scale(row, g, Dk);
          const float kv = ops.dot(row, k, Dk);
          const float delta = (v[i] - kv) * beta;
          ops.axpy(delta, k, row, Dk);
          y[i] = ops.dot(row, q, Dk);
        }
      }
    }
  });
}

} // namespace tensor::fk
