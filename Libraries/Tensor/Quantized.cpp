#include "Tensor/Quantized.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Autograd.h"
#include "Tensor/Fast.h"

#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/WeightMemory.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/fast/FastKernelsIsa.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>


namespace tensor {

int defaultQuantizationGroupSize(QuantizationMode mode) {
  switch (mode) {
  case QuantizationMode::affine: return 64;
  case QuantizationMode::nvfp4: return 16;
  default: return 32;
  }
}

int defaultQuantizationBits(QuantizationMode mode) { return mode == QuantizationMode::mxfp8 ? 8 : 4; }

namespace {

// ---- argument checks ------------------------------------------------------------------------

qk::Mode toQk(QuantizationMode m) {
  switch (m) {
  case QuantizationMode::affine: return qk::Mode::affine;
  case QuantizationMode::mxfp4: return qk::Mode::mxfp4;
  case QuantizationMode::mxfp8: return qk::Mode::mxfp8;
  case QuantizationMode::nvfp4: return qk::Mode::nvfp4;
  }
  return qk::Mode::affine;
}

void checkFormat(const char* op, int groupSize, int bits, QuantizationMode mode) {
  const std::string name = quantizationModeName(mode);
  if (mode == QuantizationMode::affine) {
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
      throw Error(op, std::to_string(bits) + "-bit affine quantization is not supported (2, 3, 4, 5, 6 or 8 bits)");
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
      throw Error(op, "Group size " + std::to_string(groupSize) + " is not supported for affine quantization (32, 64 or 128)");
    return;
  }
  const int wantBits = defaultQuantizationBits(mode);
  const int wantGroup = defaultQuantizationGroupSize(mode);
  if (bits != wantBits)
    throw Error(op, std::to_string(bits) + "-bit " + name + " quantization is not supported (" + std::to_string(wantBits) + " bits)");
  if (groupSize != wantGroup)
    throw Error(op, "Group size " + std::to_string(groupSize) + " is not supported for " + name + " (" + std::to_string(wantGroup) + ")");
}

qk::ScaleType scaleTypeOf(Dtype t) {
  switch (t) {
  case Dtype::float32: return qk::ScaleType::f32;
  case Dtype::float16: return qk::ScaleType::f16;
  case Dtype::bfloat16: return qk::ScaleType::bf16;
  default: return qk::ScaleType::u8;
  }
}

void checkScales(const char* op, const Array& w, const Array& scales, const std::optional<Array>& biases,
                 QuantizationMode mode, int64_t groups, bool groupsOnLastAxis) {
  if (!scales.valid()) throw Error(op, "Missing scales");
  if (mode == QuantizationMode::affine) {
    if (scales.dtype() != float32 && scales.dtype() != float16 && scales.dtype() != bfloat16)
      throw Error(op, std::string("Affine scales must be float16, bfloat16 or float32, got ") + dtypeName(scales.dtype()));
    if (!biases || !biases->valid()) throw Error(op, "Affine quantization needs biases");
    if (biases->shape() != scales.shape() || biases->dtype() != scales.dtype())
      throw Error(op, "Biases " + shapeToString(biases->shape()) + " must match the scales " + shapeToString(scales.shape()));
  } else {
    if (scales.dtype() != uint8)
      throw Error(op, std::string(quantizationModeName(mode)) + " scales must be uint8, got " + dtypeName(scales.dtype()));
    if (biases && biases->valid())
      throw Error(op, std::string(quantizationModeName(mode)) + " quantization has no biases");
  }
  Shape expect = w.shape();
  if (groupsOnLastAxis) expect.back() = groups;
  if (scales.shape() != expect)
    throw Error(op, "Scales have shape " + shapeToString(scales.shape()) + ", expected " + shapeToString(expect));
}

void checkGlobalScale(const char* op, const std::optional<Array>& g, QuantizationMode mode, int64_t experts) {
  if (!g) return;
  if (mode == QuantizationMode::affine) throw Error(op, "A global scale is only used by the fp quantization modes");
  if (!isFloating(g->dtype())) throw Error(op, "The global scale must be a float array");
  if (g->size() != 1 && g->size() != experts)
    throw Error(op, "The global scale must hold one value" + std::string(experts > 1 ? " or one per expert" : ""));
}

Shape broadcastShapes(const char* op, const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw Error(op, "Shapes " + shapeToString(a) + " and " + shapeToString(b) + " cannot be broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Flat index into the batch axes of `sub` (its first subN axes, right-aligned, broadcast) for
// every flat index of `full`.
kernels::Axes broadcastIndex(const Shape& full, const int64_t* sub, size_t subN) {
  const int64_t n = shapeSize(full);
  kernels::Axes out(static_cast<size_t>(n));
  const size_t nd = full.size(), off = nd - subN;
  kernels::Axes st(nd, 0);
  int64_t s = 1;
  for (size_t i = nd; i-- > off;) {
    st[i] = sub[i - off] == 1 ? 0 : s;
    s *= sub[i - off];
  }
  kernels::Axes idx(nd, 0);
  for (int64_t f = 0; f < n; ++f) {
    int64_t o = 0;
    for (size_t d = 0; d < nd; ++d) o += idx[d] * st[d];
    out[size_t(f)] = o;
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < full[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

Shape batchOf(const Shape& s, int keep) { return Shape(s.begin(), s.end() - keep); }

size_t scaleBytes(Dtype t) { return dtypeSize(t); }

// ---- rows repacked for the integer kernels ---------------------------------------------------
// Made when a model load asks for them (prepareQuantizedWeight) or a product first reads the
// weight, and kept with the codes' buffer. Only weights mapped from a file are repacked: their
// mapped pages are dropped once the copy exists, so the copy takes their place in memory instead
// of adding to it (a kernel that still reads the original rows, such as an embedding lookup,
// brings back just the pages it touches).

struct PackedRowSet {
  struct Entry {
    const void* codes;
    const void* scales;
    const void* biases;
    int64_t rows, cols;
    std::unique_ptr<HugePageMemory> memory;
    qk::PackedLayout layout;
  };
  std::unordered_map<const void*, Entry> byCodes;
  // Matrices of one size stacked in the buffer (a mixture's experts, which take turns, so that
  // the buffer's last entry seldom is the one wanted): the entry of the matrix at byte offset
  // i · stride is read from slots[i] without the lock. Set up once, under the lock, before the set
  // is published in the buffer's repackedIndex.
  int64_t stride = 0, slotCount = 0;
  std::unique_ptr<std::atomic<const Entry*>[]> slots;
};

// Slots at most of a stacked buffer's (8 bytes each).
constexpr int64_t kMaxPackedSlots = int64_t(1) << 16;

std::mutex& packedRowsMutex() {
  static std::mutex m;
  return m;
}

// The bytes of one mapped array (the codes, scales or biases of q) already dropped as the rows
// that use them are packed, so the copy and the original are never both whole in memory.
struct MappedRows {
  const uint8_t* data;
  int64_t rowBytes;
  bool mapped;
  int64_t droppedRows = 0;
  void dropBefore(int64_t row) {
    if (!mapped || row <= droppedRows) return;
    dropMappedPages(data + droppedRows * rowBytes, size_t((row - droppedRows) * rowBytes));
    droppedRows = row;
  }
};

// q's rows repacked (q.packed and q.layout), or left as they are where they are not repacked.
void packedRows(const Array& w, const Array& scales, const Array* biases, qk::QMatrix& q) {
  Buffer& codes = *w.node()->buffer;
  if (!codes.mappedFile || !qk::packsRows(q)) return;
  auto found = [&](const PackedRowSet::Entry& e) {
    if (e.scales != q.scales || e.biases != q.biases || e.rows != q.rows || e.cols != q.cols) return;
    q.packed = e.memory->data();
    q.layout = e.layout;
  };
  // Most products find the matrix the previous one over this buffer used, without the lock.
  if (auto* last = static_cast<const PackedRowSet::Entry*>(codes.repackedLast.load(std::memory_order_acquire));
      last && last->codes == q.w)
    return found(*last);
  const int64_t offset = reinterpret_cast<const uint8_t*>(q.w) - static_cast<const uint8_t*>(codes.ptr);
  auto slotOf = [&](const PackedRowSet& set) -> std::atomic<const PackedRowSet::Entry*>* {
    if (set.stride <= 0 || offset < 0 || offset % set.stride != 0 || offset / set.stride >= set.slotCount) return nullptr;
    return &set.slots[size_t(offset / set.stride)];
  };
  if (auto* stacked = static_cast<const PackedRowSet*>(codes.repackedIndex.load(std::memory_order_acquire)))
    if (auto* slot = slotOf(*stacked))
      if (const PackedRowSet::Entry* e = slot->load(std::memory_order_acquire); e && e->codes == q.w) return found(*e);
  std::lock_guard<std::mutex> lock(packedRowsMutex());
  if (!codes.repacked) codes.repacked = std::make_shared<PackedRowSet>();
  auto& set = *static_cast<PackedRowSet*>(codes.repacked.get());
  // A second matrix of the buffer: its matrices are taken to be stacked, each the size of this one.
  const int64_t matrixBytes = q.rows * q.cols * q.bits / 8;
  if (!set.slots && !set.byCodes.empty() && matrixBytes > 0 && int64_t(codes.bytes) / matrixBytes >= 2 &&
      int64_t(codes.bytes) / matrixBytes <= kMaxPackedSlots) {
    set.stride = matrixBytes;
    set.slotCount = int64_t(codes.bytes) / matrixBytes;
    set.slots.reset(new std::atomic<const PackedRowSet::Entry*>[size_t(set.slotCount)]);
    for (int64_t i = 0; i < set.slotCount; ++i) set.slots[size_t(i)].store(nullptr, std::memory_order_relaxed);
    codes.repackedIndex.store(&set, std::memory_order_release);
  }
  auto remember = [&](const PackedRowSet::Entry& e) {
    codes.repackedLast.store(&e, std::memory_order_release);
    if (auto* slot = slotOf(set)) slot->store(&e, std::memory_order_release);
  };
  if (auto it = set.byCodes.find(q.w); it != set.byCodes.end()) {
    remember(it->second);
    return found(it->second);
  }
  // A matrix alone in its buffer goes into panel blocks where they are on; a mixture's stacked
  // experts keep row blocks, which their gathered kernels read.
  const bool panels = int64_t(codes.bytes) == matrixBytes && qk::packsPanelBlocks(q);
  const int64_t blockRows = panels ? qk::PanelBlocks::kRows : qk::RowBlocks::kRows;
  const int64_t total = panels ? qk::PanelBlocks(q).totalBytes() : qk::RowBlocks(q).totalBytes();
  PackedRowSet::Entry entry{q.w, q.scales, q.biases, q.rows, q.cols, std::make_unique<HugePageMemory>(size_t(total)),
                            panels ? qk::PackedLayout::panelBlocks : qk::PackedLayout::rowBlocks};
  if (!entry.memory->data()) return;
  const int64_t scaleRow = q.groups() * q.scaleBytes();
  MappedRows sources[3] = {{q.rowCodes(0), q.rowBytes(), true},
                           {static_cast<const uint8_t*>(q.scales), scaleRow, scales.node()->buffer->mappedFile},
                           {static_cast<const uint8_t*>(q.biases), scaleRow, biases && biases->node()->buffer->mappedFile}};
  // Slices of about 4 MiB of codes, each dropped from the mapping once packed.
  const int64_t blocks = (q.rows + blockRows - 1) / blockRows;
  const int64_t slice = std::max<int64_t>(16, (int64_t(4) << 20) / std::max<int64_t>(1, q.rowBytes() * blockRows));
  uint8_t* out = entry.memory->data();
  auto pack = [&](int64_t b0, int64_t b1) {
    if (panels) qk::packPanelBlocks(q, out, b0, b1);
    else qk::packRowBlocks(q, out, b0, b1);
  };
  for (int64_t b0 = 0; b0 < blocks; b0 += slice) {
    const int64_t b1 = std::min(blocks, b0 + slice);
    if (inParallelRegion()) pack(b0, b1);
    else parallelFor(b1 - b0, panels ? 4 : 16, [&](int64_t b, int64_t e) { pack(b0 + b, b0 + e); });
    for (MappedRows& m : sources) m.dropBefore(std::min(q.rows, b1 * blockRows));
  }
  const PackedRowSet::Entry& added = set.byCodes.emplace(q.w, std::move(entry)).first->second;
  remember(added);
  found(added);
}

// A packed matrix of a batch of them. `repack`: the product may read rows repacked for the
// integer kernels (a product with the weight's rows as outputs, of 16-bit input).
qk::QMatrix matrixAt(const Array& w, const Array& scales, const Array* biases, QuantizationMode mode,
                     int bits, int groupSize, int64_t index, float outScale, bool repack = false) {
  const int64_t rows = w.shape(-2), words = w.shape(-1);
  const int64_t cols = words * 32 / bits;
  const int64_t groups = cols / groupSize;
  qk::QMatrix q;
  q.w = w.data<uint32_t>() + index * rows * words;
  const size_t sb = scaleBytes(scales.dtype());
  q.scales = static_cast<const char*>(scales.rawData()) + size_t(index * rows * groups) * sb;
  q.biases = biases ? static_cast<const char*>(biases->rawData()) + size_t(index * rows * groups) * sb : nullptr;
  q.scaleType = scaleTypeOf(scales.dtype());
  q.mode = toQk(mode);
  q.bits = bits;
  q.groupSize = groupSize;
  q.rows = rows;
  q.cols = cols;
  q.outScale = outScale;
  if (repack) packedRows(w, scales, biases, q);
  return q;
}

std::vector<float> globalScales(const std::vector<Array>& in, size_t at) {
  return in[at].toVector<float>();
}

// Indices as int64, checked against their range.
std::vector<int64_t> readIndices(const char* op, const Array& a, int64_t limit) {
  std::vector<int64_t> v = a.toVector<int64_t>();
  for (int64_t i : v)
    if (i < 0 || i >= limit)
      throw Error(op, "Index " + std::to_string(i) + " is out of range for " + std::to_string(limit) + " batch entries");
  return v;
}

// ---- primitives -----------------------------------------------------------------------------

class QuantizePrim : public Primitive {
public:
  QuantizePrim(int gs, int bits, QuantizationMode mode, bool global) : gs_(gs), bits_(bits), mode_(mode), global_(global) {}
  const char* name() const override { return "quantize"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array x = contiguousInput(in[0]);
    for (Array& o : out) allocateOutput(o);
    const int64_t cols = x.shape(-1), rows = x.size() / std::max<int64_t>(cols, 1);
    float g = global_ ? globalScales(in, 1)[0] : 0.f;
    if (global_ && !(g > 0 && std::isfinite(g))) throw Error("quantize", "The global scale must be positive and finite");
    qk::quantize(x.data<float>(), rows, cols, toQk(mode_), bits_, gs_, scaleTypeOf(out[1].dtype()), g,
                 out[0].mutableData<uint32_t>(), out[1].mutableRawData(),
                 out.size() > 2 ? out[2].mutableRawData() : nullptr);
  }

private:
  int gs_, bits_;
  QuantizationMode mode_;
  bool global_;
};

class DequantizePrim : public Primitive {
public:
  DequantizePrim(int gs, int bits, QuantizationMode mode, bool biases, bool global)
      : gs_(gs), bits_(bits), mode_(mode), biases_(biases), global_(global) {}
  const char* name() const override { return "dequantize"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array w = contiguousInput(in[0]), s = contiguousInput(in[1]);
    Array b = biases_ ? contiguousInput(in[2]) : Array();
    float outScale = global_ ? globalScales(in, biases_ ? 3 : 2)[0] / qk::kGlobalScaleDivisor : 1.f;
    allocateOutput(out[0]);
    // Viewed as one matrix of all rows: scales and biases follow the rows.
    const int64_t rows = w.size() / std::max<int64_t>(w.shape(-1), 1);
    qk::QMatrix q;
    q.w = w.data<uint32_t>();
    q.scales = s.rawData();
    q.biases = biases_ ? b.rawData() : nullptr;
    q.scaleType = scaleTypeOf(s.dtype());
    q.mode = toQk(mode_);
    q.bits = bits_;
    q.groupSize = gs_;
    q.rows = rows;
    q.cols = w.shape(-1) * 32 / bits_;
    q.outScale = outScale;
    float* dst = out[0].mutableData<float>();
    parallelFor(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(q.cols, 1)),
                [&](int64_t r0, int64_t r1) { qk::dequantizeRows(q, r0, r1, dst + r0 * q.cols); });
  }

private:
  int gs_, bits_;
  QuantizationMode mode_;
  bool biases_, global_;
};

// Shared by the plain and the gathered quantized products.
struct QmmParams {
  bool transpose;
  int gs, bits;
  QuantizationMode mode;
  bool biases, global;
  bool twoBytePrompt = false;  // qk::QMatrix::twoBytePromptInput
  /// Built under SixteenBitModel: float32 input is a 16-bit model's activations.
  bool sixteenBitModel = SixteenBitModel::type().has_value();
};

// 16-bit inputs (a 16-bit model's activations, also where it keeps them in float32) carry no more
// precision than the 8-bit rounding of the integer decode kernels keeps; other float32 inputs keep
// theirs.
bool roundInput(const Array& x, const QmmParams& p) {
  return x.dtype() == float16 || x.dtype() == bfloat16 || (p.sixteenBitModel && x.dtype() == float32);
}

// n float32 values rounded into 16-bit type t (bfloat16 or float16).
void narrowN(Dtype t, const float* src, void* dst, int64_t n) { kernels::floatToSixteenBitN(t, src, dst, n); }

// Rows of float32 results written into a 16-bit output of the same layout: elements [c0, c1) of m
// rows `ld` apart, from element `at`. On the pool when called outside it with enough of them.
void narrowRows(const float* y, Dtype t, void* out, int64_t at, int64_t m, int64_t ld, int64_t c0, int64_t c1) {
  const int64_t es = int64_t(dtypeSize(t));
  parallelFor(m, std::max<int64_t>(1, 16384 / std::max<int64_t>(c1 - c0, 1)), [&](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      const int64_t o = at + j * ld + c0;
      narrowN(t, y + o, static_cast<char*>(out) + o * es, c1 - c0);
    }
  });
}

// Elements a band's finishing passes take at a time (their buffers on the stack).
constexpr int64_t kBandSpan = 512;

// Rows [b, e) of a band `w` elements wide, a span of up to kBandSpan elements at a time, as
// fn(j0, j1, c, len): rows [j0, j1) from column c of the band, len elements each. Whole rows of a
// band narrower than a span go together: a short prompt's panels finish bands of 32 columns, and
// a pass a row spent more on its calls and short loops than on its elements. A wider row goes a
// span at a time, alone. The passes are element by element, so the bits are the same either way.
template <class F>
void forBandSpans(int64_t b, int64_t e, int64_t w, const F& fn) {
  const int64_t together = w > 0 ? kBandSpan / w : 0;
  if (together >= 2) {
    for (int64_t j0 = b; j0 < e; j0 += together) fn(j0, std::min(e, j0 + together), int64_t(0), w);
    return;
  }
  for (int64_t j = b; j < e; ++j)
    for (int64_t c = 0; c < w; c += kBandSpan) fn(j, j + 1, c, std::min(kBandSpan, w - c));
}

// Rows [j0, j1) of elements [c, c + len) of a strided band (rows `ld` elements apart from element
// `at`, `es` bytes an element) into consecutive rows of `to`, and back.
void gatherBand(const void* from, int64_t es, int64_t at, int64_t ld, int64_t j0, int64_t j1, int64_t c, int64_t len,
                void* to) {
  for (int64_t j = j0; j < j1; ++j)
    std::memcpy(static_cast<char*>(to) + (j - j0) * len * es, static_cast<const char*>(from) + (at + j * ld + c) * es,
                size_t(len * es));
}
void scatterBand(const void* from, void* to, int64_t es, int64_t at, int64_t ld, int64_t j0, int64_t j1, int64_t c,
                 int64_t len) {
  for (int64_t j = j0; j < j1; ++j)
    std::memcpy(static_cast<char*>(to) + (at + j * ld + c) * es, static_cast<const char*>(from) + (j - j0) * len * es,
                size_t(len * es));
}

// narrowRows, plus the same elements of `res` (of type t, laid out as the output): each value
// rounded as the add of the rounded product and res rounds it.
void narrowAddRows(const float* y, Dtype t, void* out, const void* res, int64_t at, int64_t m, int64_t ld, int64_t c0,
                   int64_t c1) {
  const int64_t es = int64_t(dtypeSize(t));
  parallelFor(m, std::max<int64_t>(1, 16384 / std::max<int64_t>(c1 - c0, 1)), [&](int64_t b, int64_t e) {
    alignas(64) float sum[kBandSpan], other[kBandSpan];
    alignas(64) uint16_t res16[kBandSpan], out16[kBandSpan];
    forBandSpans(b, e, c1 - c0, [&](int64_t j0, int64_t j1, int64_t c, int64_t len) {
      const int64_t n = (j1 - j0) * len, o = at + j0 * ld + c0 + c;
      const bool one = j1 - j0 == 1;  // a row's span is read and written in place
      if (!one) gatherBand(y, 4, at + c0, ld, j0, j1, c, len, sum);
      if (!one) gatherBand(res, es, at + c0, ld, j0, j1, c, len, res16);
      kernels::roundToSixteenBitN(t, one ? y + o : sum, sum, n);
      kernels::sixteenBitToFloatN(t, one ? static_cast<const char*>(res) + o * es : static_cast<const void*>(res16), other, n);
      for (int64_t i = 0; i < n; ++i) sum[i] += other[i];
      if (one) return narrowN(t, sum, static_cast<char*>(out) + o * es, n);
      narrowN(t, sum, out16, n);
      scatterBand(out16, out, es, at + c0, ld, j0, j1, c, len);
    });
  });
}

// What a decode step's product takes over from the operations around it: the rmsNorm of its
// input (its weight an input of the product's), and the add of a residual to its output (the
// last input). Each saves an operation that would read one core's rows on another.
struct StepFusion {
  std::optional<float> normEps;
  size_t normAt = 0;     // the norm's weight
  // The norm taken in is a float32 one over a float32 input, rounded to this 16-bit type (a
  // float32 residual stream's norm narrowed for the product): the product reads its rows as it
  // would read that 16-bit input.
  std::optional<Dtype> normNarrow;
  size_t residualAt = 0; // 0: none
  // The residual taken in is float32 and the product's own values are of this 16-bit type: each
  // value is rounded to it, then added to the residual in float32 (the output is float32), as an
  // add of the 16-bit product to a float32 stream computes it.
  std::optional<Dtype> roundedBeforeResidual;
  /// Built under LastRowAsStep: the last input row is computed as a product of that row alone
  /// (a decoding step's), the rows before it as a product of those rows.
  bool lastRowStep = false;
  bool any() const { return normEps || residualAt; }
};

// Whether the product rounds its input as a 16-bit one: the input is, or the norm taken in is
// rounded to 16 bits.
bool roundsInput(const Array& x, const QmmParams& p, const StepFusion& f) { return roundInput(x, p) || f.normNarrow; }

// The norm a product took in, as the operations it stands for.
Array normTakenIn(const StepFusion& f, const Array& x, const Array& weight) {
  const Array y = fast::rmsNorm(x, weight, *f.normEps);
  return f.normNarrow ? asType(y, *f.normNarrow) : y;
}

// Whether a product of m input rows over one batch entry takes its last row apart (lastRowStep).
bool splitsLastRow(const StepFusion& f, int64_t m, size_t entries) { return f.lastRowStep && m >= 2 && entries == 1; }

// The runs' products, their last row apart when `split`.
void productRuns(const qk::Run* runs, size_t count, bool transpose, bool split, const qk::RunRangeFn* done) {
  if (split) return qk::qmmRunsLastRowApart(runs, int64_t(count), done);
  qk::qmmRuns(runs, int64_t(count), transpose, done);
}

// A product's input rows as float32: x itself, or rmsNorm(x)·weight when the norm was taken in.
// A decode step's normed or 16-bit rows are made where they are read: make() writes them, on
// each thread of the product for itself when its kernel takes them so (qk::RowsFn), else once
// by the kernel first; data() makes them on this thread.
//
// `onDemand` (a product that takes its last row apart, whose kernels write its rows as they read
// them): a 16-bit input is widened, and the norm taken in made, where the rows are read, rows
// [b, e) by fill() (qk::Run::fill), not here before the product: a prompt's input widened on the
// pool was a hand-off of its own, and a norm made here kept the pool waiting.
class ProductInput {
public:
  ProductInput(const std::vector<Array>& in, const StepFusion& f, bool onDemand = false) {
    const Array& x = in[0];
    const int64_t K = x.ndim() ? x.shape(-1) : 0;
    const bool fewRows = K > 0 && x.size() / K < qk::kGemmRows;
    if (onDemand && K > 0 && (f.normEps || x.dtype() == bfloat16 || x.dtype() == float16)) {
      if (f.normEps) norm_.emplace(x, in[f.normAt], *f.normEps, f.normNarrow);
      else half_ = contiguousInput(x);
      width_ = K;
      data_ = rows_.emplace(x.size()).data();
      fill_.emplace(widen_);
      return;
    }
    if (f.normEps) norm_.emplace(x, in[f.normAt], *f.normEps, f.normNarrow);
    else if (fewRows && (x.dtype() == bfloat16 || x.dtype() == float16)) half_ = contiguousInput(x);
    else {
      data_ = plain_.emplace(x).data();
      return;
    }
    size_ = x.size();
    made_ = true;
  }
  const qk::RowsFn* make() const { return made_ ? &make_ : nullptr; }
  /// Writes rows [b, e) of data(), where they are made on demand; null when data() holds them.
  const RangeFn* fill() const { return fill_ ? &*fill_ : nullptr; }
  const float* data() {
    if (!data_) {
      data_ = rows_.emplace(size_).data();
      (*this)(rows_->data());
    }
    return data_;
  }
  // Writes the rows (of a product that makes them).
  void operator()(float* rows) const {
    if (norm_) return (*norm_)(rows);
    kernels::sixteenBitToFloatN(half_.dtype(), half_.rawData(), rows, size_);
  }

private:
  std::optional<kernels::FloatInput> plain_;
  std::optional<fast::fused::RmsNormRows> norm_;
  Array half_;
  int64_t size_ = 0;
  bool made_ = false;  // the rows are made (by make()), not read in place
  const qk::RowsFn make_{*this};
  std::optional<kernels::FloatScratch> rows_;
  const float* data_ = nullptr;
  int64_t width_ = 0;
  const std::function<void(int64_t, int64_t)> widen_ = [this](int64_t b, int64_t e) {
    if (norm_) return norm_->rows(rows_->data(), b, e);
    kernels::sixteenBitToFloatN(half_.dtype(), static_cast<const char*>(half_.rawData()) + b * width_ * 2,
                                rows_->data() + b * width_, (e - b) * width_);
  };
  std::optional<RangeFn> fill_;
};

// The input of a product about to be built: the pending rmsNorm it reads, taken in, when the
// product has a few rows (a decode step); then the norm's input takes x's place, first in
// `inputs`, and its weight goes to the end.
void takeNorm(const Array& x, std::vector<Array>& inputs, StepFusion& f) {
  const int64_t K = x.ndim() ? x.shape(-1) : 0;
  // (A product that takes its last row apart counts the rows before it.)
  if (x.ndim() < 2 || K == 0 || x.size() / K - (f.lastRowStep ? 1 : 0) >= qk::kGemmRows) return;
  const std::optional<fast::fused::PendingRmsNorm> norm = fast::fused::pendingRmsNorm(x);
  if (!norm || !kernels::stagedFloatType(norm->x.dtype())) return;
  inputs[0] = norm->x;
  f.normEps = norm->eps;
  f.normNarrow = norm->narrow;
  f.normAt = inputs.size();
  inputs.push_back(norm->weight);
}

// The plain operations a fused product stands for, to differentiate: the norm, the product as
// `product` computes it from the remaining inputs, the add.
std::vector<Array> unfusedForward(const StepFusion& f, const std::vector<Array>& p,
                                  const std::function<std::vector<Array>(std::vector<Array>)>& product) {
  StepFusionOff plain;
  const size_t plainInputs = f.normEps ? f.normAt : f.residualAt ? f.residualAt : p.size();
  std::vector<Array> inputs(p.begin(), p.begin() + std::ptrdiff_t(plainInputs));
  if (f.normEps) inputs[0] = normTakenIn(f, p[0], p[f.normAt]);
  std::vector<Array> ys = product(std::move(inputs));
  if (f.residualAt) ys[0] = add(ys[0], p[f.residualAt]);
  return ys;
}

// silu(g) · u as separate operations: what the fused gate and up product stands for.
Array gatedSiluOf(const Array& g, const Array& u) { return multiply(multiply(g, sigmoid(g)), u); }

class QuantizedMatmulPrim : public Primitive {
public:
  QuantizedMatmulPrim(QmmParams p, Shape outBatch, StepFusion f = {})
      : p_(p), outBatch_(std::move(outBatch)), f_(f) {}
  const char* name() const override { return "quantizedMatmul"; }
  // A row of x (normed in here when the norm was taken in) times the matrix, plus that row of
  // the residual taken in.
  std::vector<size_t> rowInputs(const std::vector<Array>&, const Shape&) const override {
    std::vector<size_t> cut{0};
    if (f_.residualAt) cut.push_back(f_.residualAt);
    return cut;
  }
  const QmmParams& params() const { return p_; }
  const StepFusion& fusion() const { return f_; }
  const Shape& outBatch() const { return outBatch_; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    if (f_.any()) {
      auto forward = [&](const std::vector<Array>& p) {
        return unfusedForward(f_, p, [&](std::vector<Array> inputs) {
          const Dtype t = f_.roundedBeforeResidual ? *f_.roundedBeforeResidual : out[0].dtype();
          return std::vector<Array>{makeArray(out[0].shape(), t, std::make_shared<QuantizedMatmulPrim>(p_, outBatch_),
                                              std::move(inputs))};
        });
      };
      return detail::compositeVjp(forward, in, cot, argnums);
    }
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "The quantized weight has no gradient");
    // d(x·Wᵀ)/dx is the product with W itself: the same quantized matrix, the other way round.
    std::optional<Array> biases, global;
    if (p_.biases) biases = in[3];
    if (p_.global) global = in[p_.biases ? 4 : 3];
    Array g = quantizedMatmul(cot[0], in[1], in[2], biases, !p_.transpose, p_.gs, p_.bits, p_.mode, global);
    return {detail::sumToShape(g, in[0].shape())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const int64_t M = in[0].shape(-2), K = in[0].shape(-1);
    const kernels::Axes xi = broadcastIndex(outBatch_, in[0].shape().data(), in[0].shape().size() - 2);
    // One entry reads the rows as they are made; several read them at their offsets, and so do
    // the two parts of a product that takes its last row apart.
    const bool split = p_.transpose && splitsLastRow(f_, M, xi.size());
    ProductInput x(in, f_, split);
    // The weights by reference: a count raised and dropped here is a line the building thread
    // writes too (it raises the same counts for the next step).
    Array wHolder, sHolder, bHolder;
    const Array& w = contiguousRef(in[1], wHolder);
    const Array& s = contiguousRef(in[2], sHolder);
    const Array& b = p_.biases ? contiguousRef(in[3], bHolder) : bHolder;
    float outScale = p_.global ? globalScales(in, p_.biases ? 4 : 3)[0] / qk::kGlobalScaleDivisor : 1.f;
    const kernels::FloatOutput y(out[0]);
    const int64_t N = out[0].shape(-1);
    const kernels::Axes wi = broadcastIndex(outBatch_, w.shape().data(), w.shape().size() - 2);
    kernels::SmallVector<qk::QMatrix, 4> mats;
    kernels::SmallVector<qk::Run, 4> runs;
    const qk::RowsFn* make = xi.size() == 1 && !split ? x.make() : nullptr;
    const float* xp = make ? nullptr : x.data();
    float* yp = y.data();
    for (size_t i = 0; i < xi.size(); ++i) {
      // Consecutive entries over the same matrix with adjacent inputs (grouped-query heads
      // sharing a key-value head) become one run, so the matrix is read once for all of them.
      if (i > 0 && wi[i] == wi[i - 1] && xi[i] == xi[i - 1] + 1 && runs.back().x + runs.back().m * K == xp + xi[i] * M * K) {
        runs.back().m += M;
        continue;
      }
      mats.push_back(matrixAt(w, s, p_.biases ? &b : nullptr, p_.mode, p_.bits, p_.gs, wi[i], outScale,
                              p_.transpose && roundsInput(in[0], p_, f_)));
      mats.back().twoBytePromptInput = p_.twoBytePrompt;
      runs.push_back(qk::Run{make ? nullptr : xp + xi[i] * M * K, K, M, nullptr, yp + int64_t(i) * M * N, N,
                             roundsInput(in[0], p_, f_), make, x.fill()});
    }
    for (size_t i = 0; i < runs.size(); ++i) runs[i].w = &mats[i];
    // The residual taken in is added to each band where it was computed.
    Array resHolder;
    const Array& res = f_.residualAt ? contiguousRef(in[f_.residualAt], resHolder) : resHolder;
    auto product = [&](const qk::RunRangeFn* done) { productRuns(runs.data(), runs.size(), p_.transpose, split, done); };
    if (out[0].dtype() == float32 && !res.valid()) return product(nullptr);
    if (out[0].dtype() == float32) {
      const float* rp = res.data<float>();
      const std::optional<Dtype> rounded = f_.roundedBeforeResidual;
      auto addBand = [&](int64_t i, int64_t c0, int64_t c1) {
        const qk::Run& r = runs[size_t(i)];
        for (int64_t j = 0; j < r.m; ++j) {
          float* row = r.y + j * r.ldy;
          if (rounded) kernels::roundToSixteenBitN(*rounded, row + c0, row + c0, c1 - c0);
          for (int64_t c = c0; c < c1; ++c) row[c] += rp[(r.y - yp) + j * r.ldy + c];
        }
      };
      const qk::RunRangeFn added(addBand);
      return product(&added);
    }
    // 16-bit output: each band is rounded into it where it was computed.
    const Dtype t = out[0].dtype();
    void* o = out[0].mutableRawData();
    auto narrowBand = [&](int64_t i, int64_t c0, int64_t c1) {
      const qk::Run& r = runs[size_t(i)];
      if (res.valid()) narrowAddRows(yp, t, o, res.rawData(), r.y - yp, r.m, r.ldy, c0, c1);
      else narrowRows(yp, t, o, r.y - yp, r.m, r.ldy, c0, c1);
    };
    const qk::RunRangeFn done(narrowBand);
    product(&done);
  }

private:
  QmmParams p_;
  Shape outBatch_;
  StepFusion f_;
};

// Several products of one input, each with its own 2-D matrix of one format: the rows of every
// output are split into bands together, so a decode step hands the thread pool one job where
// separate products would hand it one each. Inputs: x, then (w, scales[, biases]) per matrix.
class QuantizedMatmulSharedPrim : public Primitive {
public:
  // How each weight's product takes a prompt's rows (QuantizedWeight's flags).
  struct PromptInput {
    bool exact = false, twoBytes = false;
  };
  QuantizedMatmulSharedPrim(QmmParams p, int64_t count, StepFusion f = {}, std::vector<PromptInput> promptInput = {})
      : p_(p), count_(count), f_(f), promptInput_(std::move(promptInput)) {}
  const char* name() const override { return "quantizedMatmul"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    if (f_.any()) {
      auto forward = [&](const std::vector<Array>& p) {
        return unfusedForward(f_, p, [&](std::vector<Array> inputs) {
          std::vector<Shape> shapes;
          std::vector<Dtype> types;
          for (const Array& o : out) shapes.push_back(o.shape()), types.push_back(o.dtype());
          return makeArrays(std::move(shapes), std::move(types),
                            std::make_shared<QuantizedMatmulSharedPrim>(p_, count_, StepFusion{}, promptInput_),
                            std::move(inputs));
        });
      };
      return detail::compositeVjp(forward, in, cot, argnums);
    }
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "The quantized weight has no gradient");
    const size_t stride = p_.biases ? 3 : 2;
    std::optional<Array> g;
    for (size_t i = 0; i < cot.size(); ++i) {
      if (!cot[i].valid()) continue;
      const size_t at = 1 + i * stride;
      std::optional<Array> biases;
      if (p_.biases) biases = in[at + 2];
      Array gi = quantizedMatmul(cot[i], in[at], in[at + 1], biases, false, p_.gs, p_.bits, p_.mode);
      g = g ? add(*g, gi) : gi;
    }
    if (!g) return {zerosLike(in[0])};
    return {detail::sumToShape(*g, in[0].shape())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const int64_t K = in[0].shape(-1), M = in[0].size() / std::max<int64_t>(K, 1);
    const bool split = splitsLastRow(f_, in[0].shape(-2), in[0].size() / std::max<int64_t>(K * in[0].shape(-2), 1));
    ProductInput x(in, f_, split);
    const qk::RowsFn* make = split ? nullptr : x.make();
    const float* xp = make ? nullptr : x.data();
    const size_t stride = p_.biases ? 3 : 2;
    const size_t count = static_cast<size_t>(count_);
    kernels::SmallVector<Array, 4> held(3 * count);
    kernels::SmallVector<const Array*, 4> ws(count), ss(count), bs(count, nullptr);
    kernels::FloatOutputs ys(count);
    kernels::SmallVector<qk::QMatrix, 4> mats(count);
    kernels::SmallVector<qk::Run, 4> runs(count);
    for (size_t k = 0; k < count; ++k) {
      const size_t at = 1 + k * stride;
      ws[k] = &contiguousRef(in[at], held[3 * k]);
      ss[k] = &contiguousRef(in[at + 1], held[3 * k + 1]);
      if (p_.biases) bs[k] = &contiguousRef(in[at + 2], held[3 * k + 2]);
      ys.emplace(k, out[k]);
    }
    for (size_t k = 0; k < count; ++k) {
      mats[k] = matrixAt(*ws[k], *ss[k], bs[k], p_.mode, p_.bits, p_.gs, 0, 1.f, roundsInput(in[0], p_, f_));
      const PromptInput input = k < promptInput_.size() ? promptInput_[k] : PromptInput{};
      mats[k].exactPromptInput = input.exact;
      mats[k].twoBytePromptInput = input.twoBytes;
      runs[k] = qk::Run{xp, K, M, &mats[k], ys[k].data(), mats[k].rows, roundsInput(in[0], p_, f_), make, x.fill()};
    }
    // 16-bit outputs: each band is rounded into its output where it was computed.
    kernels::SmallVector<void*, 4> dst(count, nullptr);
    for (int64_t i = 0; i < count_; ++i)
      if (out[size_t(i)].dtype() != float32) dst[size_t(i)] = out[size_t(i)].mutableRawData();
    auto narrowBand = [&](int64_t i, int64_t c0, int64_t c1) {
      const qk::Run& r = runs[size_t(i)];
      float* y = ys[size_t(i)].data();
      if (dst[size_t(i)]) narrowRows(y, out[size_t(i)].dtype(), dst[size_t(i)], r.y - y, r.m, r.ldy, c0, c1);
    };
    const qk::RunRangeFn done(narrowBand);
    productRuns(runs.data(), count, true, split, &done);
  }

private:
  QmmParams p_;
  int64_t count_;
  StepFusion f_;
  std::vector<PromptInput> promptInput_;  // a weight each, or empty
};

// silu(g) · u of n float products into dst of type t, each product first rounded to t as its
// own output would be.
void siluBand(Dtype t, const float* g, const float* u, char* dst, int64_t n) {
  if (t == Dtype::float32) return kernels::siluMultiplyN(t, g, u, dst, n);
  const int64_t es = int64_t(dtypeSize(t));
  constexpr int64_t kSpan = 512;
  alignas(64) uint16_t g16[kSpan], u16[kSpan];
  for (int64_t c = 0; c < n; c += kSpan) {
    const int64_t len = std::min(kSpan, n - c);
    narrowN(t, g + c, g16, len);
    narrowN(t, u + c, u16, len);
    kernels::siluMultiplyN(t, g16, u16, dst + c * es, len);
  }
}

// siluBand over elements [c0, c1) of rows [j0, j1) of g and u (rows `ld` apart) into the same
// elements of dst (a band a short prompt's panel finishes), whole rows of a narrow band at once.
void siluRows(Dtype t, const float* g, const float* u, char* dst, int64_t ld, int64_t j0, int64_t j1, int64_t c0,
              int64_t c1) {
  const int64_t es = int64_t(dtypeSize(t));
  if (t == Dtype::float32 || (c1 - c0) * 2 > kBandSpan || j1 - j0 == 1) {
    for (int64_t j = j0; j < j1; ++j) siluBand(t, g + j * ld + c0, u + j * ld + c0, dst + (j * ld + c0) * es, c1 - c0);
    return;
  }
  alignas(64) float gs[kBandSpan], us[kBandSpan];
  alignas(64) uint16_t out16[kBandSpan];
  forBandSpans(j0, j1, c1 - c0, [&](int64_t b, int64_t e, int64_t c, int64_t len) {
    gatherBand(g, 4, c0, ld, b, e, c, len, gs);
    gatherBand(u, 4, c0, ld, b, e, c, len, us);
    siluBand(t, gs, us, reinterpret_cast<char*>(out16), (e - b) * len);
    scatterBand(out16, dst, es, c0, ld, b, e, c, len);
  });
}

// silu(x · Gᵀ) · (x · Uᵀ) for a gate and an up matrix of one shape and format, in x's type: for a
// few input rows each thread finishes the band of rows it computed (rounded to the output type as
// the two products' outputs, then the gated activation as siluMultiply takes it), so the two
// float outputs never travel between cores and the activation needs no pass of its own.
// Inputs: x, then (w, scales[, biases]) of the gate, then of the up matrix.
class QuantizedGatedSiluPrim : public Primitive {
public:
  explicit QuantizedGatedSiluPrim(QmmParams p, StepFusion f = {}) : p_(p), f_(f) {}
  const char* name() const override { return "quantizedMatmul"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    const size_t stride = p_.biases ? 3 : 2;
    auto forward = [&](const std::vector<Array>& full) {
      StepFusionOff plain;
      std::vector<Array> a(full.begin(), full.begin() + std::ptrdiff_t(f_.normEps ? f_.normAt : full.size()));
      if (f_.normEps) a[0] = normTakenIn(f_, full[0], full[f_.normAt]);
      auto weight = [&](size_t at) {
        return QuantizedWeight{a[at], a[at + 1], p_.biases ? std::optional<Array>(a[at + 2]) : std::nullopt};
      };
      std::vector<Array> gu = quantizedMatmulShared(a[0], {weight(1), weight(1 + stride)}, p_.gs, p_.bits, p_.mode);
      return std::vector<Array>{gatedSiluOf(gu[0], gu[1])};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const int64_t K = in[0].shape(-1), M = in[0].size() / std::max<int64_t>(K, 1);
    const bool split = splitsLastRow(f_, in[0].shape(-2), in[0].size() / std::max<int64_t>(K * in[0].shape(-2), 1));
    ProductInput x(in, f_, split);
    const qk::RowsFn* make = split ? nullptr : x.make();
    const float* xp = make ? nullptr : x.data();
    const size_t stride = p_.biases ? 3 : 2;
    const bool round = roundsInput(in[0], p_, f_);
    Array held[6];
    size_t h = 0;
    auto matrix = [&](size_t at) {
      const Array& w = contiguousRef(in[at], held[h]);
      const Array& s = contiguousRef(in[at + 1], held[h + 1]);
      const Array* b = p_.biases ? &contiguousRef(in[at + 2], held[h + 2]) : nullptr;
      h += 3;
      qk::QMatrix q = matrixAt(w, s, b, p_.mode, p_.bits, p_.gs, 0, 1.f, round);
      q.twoBytePromptInput = p_.twoBytePrompt;
      return q;
    };
    const qk::QMatrix gate = matrix(1), up = matrix(1 + stride);
    const int64_t N = gate.rows;
    allocateOutput(out[0]);
    const Dtype t = out[0].dtype();
    const int64_t es = int64_t(dtypeSize(t));
    char* o = static_cast<char*>(out[0].mutableRawData());
    // Not zeroed: every band writes its rows before reading them. Clearing the two buffers here
    // would pull each of their lines back from the cores that wrote them last time, which took
    // longer than the rest of the operation's setup together.
    const kernels::FloatScratch ygBuf(M * N), yuBuf(M * N);
    float* const yg = ygBuf.data();
    float* const yu = yuBuf.data();
    // Rows [r0, r1) of each input row: the two products rounded to t as their own outputs would
    // be, then the activation.
    auto finish = [&](int64_t j, int64_t r0, int64_t r1) {
      siluBand(t, yg + j * N + r0, yu + j * N + r0, o + (j * N + r0) * es, r1 - r0);
    };
    // Few rows on the integer kernels: each thread finishes the bands it computed.
    auto pair = [&](int64_t j0, int64_t m, const qk::RowsFn* made) {
      qk::qmmTPair(made ? nullptr : xp + j0 * K, K, m, gate, up, yg + j0 * N, yu + j0 * N, N, round, [&](int64_t r0, int64_t r1) {
        siluRows(t, yg, yu, o, N, j0, j0 + m, r0, r1);
      }, made);
    };
    const int64_t before = split ? M - 1 : M; // the rows on the products' own kernels
    if (before < qk::kGemmRows && !qk::takesPromptPanels(before, gate, round)) {
      if (const RangeFn* fill = x.fill()) parallelFor(M, std::max<int64_t>(1, 16384 / std::max<int64_t>(K, 1)), *fill);
      if (!split) return pair(0, M, make);
      pair(0, M - 1, nullptr);
      return pair(M - 1, 1, nullptr);
    }
    // Otherwise a band of rows is finished by the thread on which the later of its two products
    // came in (a piece of work less than a pass of its own); a band of all the rows, which comes
    // in on this thread once both products are whole, on the pool.
    const qk::Run runs[2] = {{xp, K, M, &gate, yg, N, round, make, x.fill()}, {xp, K, M, &up, yu, N, round, make, x.fill()}};
    const std::unique_ptr<std::atomic<int32_t>[]> seen(new std::atomic<int32_t>[size_t(N / 4 + 1)]());
    auto bandDone = [&](int64_t, int64_t r0, int64_t r1) {
      if (seen[size_t(r0 / 4)].fetch_add(1, std::memory_order_acq_rel) == 0) return;
      if (r0 > 0 || r1 < N || inParallelRegion()) return siluRows(t, yg, yu, o, N, 0, M, r0, r1);
      parallelFor(M, std::max<int64_t>(1, 16384 / std::max<int64_t>(N, 1)), [&](int64_t b, int64_t e) {
        for (int64_t j = b; j < e; ++j) finish(j, 0, N);
      });
    };
    const qk::RunRangeFn bandDoneFn(bandDone);
    if (split) return qk::qmmRunsLastRowApart(runs, 2, &bandDoneFn);
    qk::qmmRuns(runs, 2, true, &bandDoneFn);
  }

private:
  QmmParams p_;
  StepFusion f_;
};

// Groups the output entries of a gathered product by right-hand matrix, gathers each group's
// left-hand rows into one block, and hands the blocks to `compute`.
struct GatherPlan {
  std::vector<int64_t> order;   // output entries, grouped by rhs
  std::vector<int64_t> starts;  // group boundaries into order (size groups + 1)
};

GatherPlan planGather(const std::vector<int64_t>& rhs, bool sorted) {
  GatherPlan p;
  p.order.resize(rhs.size());
  std::iota(p.order.begin(), p.order.end(), int64_t(0));
  if (!sorted)
    std::stable_sort(p.order.begin(), p.order.end(), [&](int64_t a, int64_t b) { return rhs[a] < rhs[b]; });
  for (size_t i = 0; i < p.order.size(); ++i)
    if (i == 0 || rhs[p.order[i]] != rhs[p.order[i - 1]]) p.starts.push_back(int64_t(i));
  p.starts.push_back(int64_t(p.order.size()));
  return p;
}

// The products of a gathered batch: entries grouped by expert, one run per group. A group whose
// entries' rows follow one another in the input (each expert of a decode step, a group of one;
// every group of a prompt, whose rows were sorted by expert before the product) reads them where
// they are, so the experts of one token share its row and its rounding; the others' rows are
// gathered into one block a group. Outputs go to a block of rows per group (not zeroed: every
// value is written before it is read; clearing it pulled its lines back from the cores that wrote
// them in the previous product).
struct GatheredProduct {
  // `E` experts; `sets` blocks of outputs (one per weight the entries are multiplied with).
  // `direct`: where the outputs of a one-block product go when its entries come in expert order
  // (a prompt's): in place, with nothing to put back in order after.
  GatheredProduct(const std::vector<Array>& in, size_t lhsAt, int64_t E, int64_t N, int sets, float* direct = nullptr)
      : x(in[0]), M(in[0].shape(-2)), K(in[0].shape(-1)), N(N) {
    lhs = readIndices("gatherQuantizedMM", in[lhsAt], in[0].size() / std::max<int64_t>(M * K, 1));
    rhs = readIndices("gatherQuantizedMM", in[lhsAt + 1], E);
    order = planGather(rhs, false);
    groups = int64_t(order.starts.size()) - 1;
    const int64_t entries = int64_t(lhs.size());
    bool inOrder = true;
    for (int64_t i = 0; i < entries && inOrder; ++i) inOrder = order.order[size_t(i)] == i;
    if (direct && sets == 1 && inOrder) direct_ = direct;
    else ys.emplace(entries * M * N * sets);
    // The rows of the other groups, copied on the pool: a prompt's come to tens of megabytes a
    // layer, which one thread copying them left the others waiting on.
    rowsInPlace.assign(size_t(groups), 1);
    std::vector<int64_t> gathered;
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t s = order.starts[g], first = lhs[size_t(order.order[size_t(s)])];
      for (int64_t i = s + 1; i < order.starts[g + 1] && rowsInPlace[size_t(g)]; ++i)
        rowsInPlace[size_t(g)] = lhs[size_t(order.order[size_t(i)])] == first + (i - s);
      if (!rowsInPlace[size_t(g)])
        for (int64_t i = s; i < order.starts[g + 1]; ++i) gathered.push_back(i);
    }
    if (gathered.empty()) return;
    xs.emplace(entries * M * K);
    const float* xp = x.data();
    parallelFor(int64_t(gathered.size()), rowGrain(M * K), [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        const int64_t i = gathered[size_t(t)], from = lhs[size_t(order.order[size_t(i)])] * M * K;
        std::copy(xp + from, xp + from + M * K, xs->data() + i * M * K);
      }
    });
  }
  // Entries a task when copying rows of `floats` each: some 16 KiB.
  static int64_t rowGrain(int64_t floats) { return std::max<int64_t>(1, 4096 / std::max<int64_t>(floats, 1)); }
  bool outputsInPlace() const { return direct_ != nullptr; }
  // The outputs of block `set` into y in entry order (on the pool).
  void scatter(int set, float* y) const {
    parallelFor(int64_t(order.order.size()), rowGrain(M * N), [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) std::copy(outputs(i, set), outputs(i, set) + M * N, y + order.order[size_t(i)] * M * N);
    });
  }
  int64_t entriesOf(int64_t g) const { return order.starts[g + 1] - order.starts[g]; }
  int64_t expertOf(int64_t g) const { return rhs[order.order[order.starts[g]]]; }
  // Run of group g over `q`, its outputs in block `set` of the outputs.
  qk::Run run(int64_t g, const qk::QMatrix* q, int set, bool round) const {
    const float* input = rowsInPlace[size_t(g)] ? x.data() + lhs[order.order[order.starts[g]]] * M * K
                                                : xs->data() + order.starts[g] * M * K;
    return qk::Run{input, K, entriesOf(g) * M, q, outputs(order.starts[g], set), N, round};
  }
  // The outputs of entry slot i (in group order) for block `set`.
  float* outputs(int64_t i, int set) const {
    if (direct_) return direct_ + i * M * N;
    return ys->data() + (int64_t(set) * int64_t(lhs.size()) + i) * M * N;
  }

  const kernels::FloatInput x;
  const int64_t M, K, N;
  std::vector<int64_t> lhs, rhs;
  GatherPlan order;
  int64_t groups = 0;
  std::vector<uint8_t> rowsInPlace;  // a group's rows read from x as they lie
  std::optional<kernels::FloatScratch> xs, ys;  // xs only when a group gathers its rows
  float* direct_ = nullptr;
};

class GatherQmmPrim : public Primitive {
public:
  explicit GatherQmmPrim(QmmParams p) : p_(p) {}
  const char* name() const override { return "gatherQuantizedMM"; }
  // The input's gradient: each entry's cotangent times its expert's matrix the other way round
  // (the same packed weights), summed into the input rows the entry read.
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "The quantized weight has no gradient");
    const Array& x = in[0];
    size_t at = 3;
    std::optional<Array> biases, global;
    if (p_.biases) biases = in[at++];
    const Array& lhsIn = in[at];
    const Array& rhsIn = in[at + 1];
    if (p_.global) global = in[at + 2];
    const int64_t M = x.shape(-2), K = x.shape(-1), N = cot[0].shape(-1);
    const int64_t rows = x.size() / std::max<int64_t>(M * K, 1), entries = lhsIn.size();
    const Array lhs = asType(reshape(lhsIn, {entries}), int32), rhs = asType(reshape(rhsIn, {entries}), int32);
    Array part = gatherQuantizedMM(reshape(cot[0], {entries, M, N}), in[1], in[2], biases, std::nullopt, rhs,
                                   !p_.transpose, p_.gs, p_.bits, p_.mode, false, global);
    Array grad = scatterAdd(zeros({rows, M, K}, float32), lhs, asType(part, float32), 0);
    return {asType(reshape(grad, x.shape()), x.dtype())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array wHolder, sHolder, bHolder;
    const Array& w = contiguousRef(in[1], wHolder);
    const Array& s = contiguousRef(in[2], sHolder);
    size_t at = 3;
    const Array& b = p_.biases ? contiguousRef(in[at++], bHolder) : bHolder;
    const int64_t E = w.size() / std::max<int64_t>(w.shape(-2) * w.shape(-1), 1);
    kernels::FloatOutput y(out[0]);
    GatheredProduct gp(in, at, E, out[0].shape(-1), 1, y.data());
    std::vector<float> gsv = p_.global ? globalScales(in, at + 2) : std::vector<float>{};
    std::vector<qk::QMatrix> mats(static_cast<size_t>(gp.groups));
    std::vector<qk::Run> runs(static_cast<size_t>(gp.groups));
    for (int64_t g = 0; g < gp.groups; ++g) {
      const int64_t e = gp.expertOf(g);
      float outScale = gsv.empty() ? 1.f : gsv[gsv.size() == 1 ? 0 : e] / qk::kGlobalScaleDivisor;
      mats[g] = matrixAt(w, s, p_.biases ? &b : nullptr, p_.mode, p_.bits, p_.gs, e, outScale,
                         p_.transpose && roundInput(in[0], p_));
      mats[g].twoBytePromptInput = p_.twoBytePrompt;
      runs[g] = gp.run(g, &mats[g], 0, roundInput(in[0], p_));
    }
    if (!p_.transpose || !qk::qmmTShortRuns(runs.data(), gp.groups, 1)) qk::qmmRuns(runs.data(), gp.groups, p_.transpose);
    if (!gp.outputsInPlace()) gp.scatter(0, y.data());
    y.finish();
  }

private:
  QmmParams p_;
};

// The fused expert operations' gradients: the same arithmetic as separate gathered products
// (which have the input's gradient), built again from the operation's inputs.
Array gatheredProductAt(const std::vector<Array>& p, size_t at, bool biases, const std::optional<Array>& lhs,
                        const Array& rhs, const QmmParams& q) {
  return gatherQuantizedMM(p[0], p[at], p[at + 1], biases ? std::optional<Array>(p[at + 2]) : std::nullopt, lhs, rhs,
                           true, q.gs, q.bits, q.mode);
}

// silu(x · Gₑᵀ) · (x · Uₑᵀ) for each entry's expert e: the gate and up products of all the
// entries in one piece of work on the pool, and the activation of each band of rows on the thread
// that finished the second of its two products, while they are in that core's cache.
class GatherGatedSiluPrim : public Primitive {
public:
  explicit GatherGatedSiluPrim(QmmParams p) : p_(p) {}
  const char* name() const override { return "gatherQuantizedGatedSilu"; }
  const QmmParams& params() const { return p_; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    const QmmParams q = p_;
    auto forward = [q](const std::vector<Array>& p) {
      const size_t stride = q.biases ? 3 : 2, lhsAt = 1 + 2 * stride;
      return std::vector<Array>{gatedSiluOf(gatheredProductAt(p, 1, q.biases, p[lhsAt], p[lhsAt + 1], q),
                                            gatheredProductAt(p, 1 + stride, q.biases, p[lhsAt], p[lhsAt + 1], q))};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const size_t stride = p_.biases ? 3 : 2;
    Array holders[6];
    const Array* held[6] = {};
    for (size_t i = 0; i < 2 * stride; ++i) held[i] = &contiguousRef(in[1 + i], holders[i]);
    const Array& w = *held[0];
    const int64_t N = w.shape(-2), E = w.size() / std::max<int64_t>(w.shape(-2) * w.shape(-1), 1);
    GatheredProduct gp(in, 1 + 2 * stride, E, N, 2);
    const bool round = roundInput(in[0], p_);
    const int64_t groups = gp.groups, M = gp.M;
    std::vector<qk::QMatrix> mats(static_cast<size_t>(2 * groups));
    std::vector<qk::Run> runs(static_cast<size_t>(2 * groups));
    for (int set = 0; set < 2; ++set)
      for (int64_t g = 0; g < groups; ++g) {
        const Array* const* h = held + set * stride;
        mats[size_t(set * groups + g)] = matrixAt(*h[0], *h[1], p_.biases ? h[2] : nullptr, p_.mode, p_.bits, p_.gs,
                                                  gp.expertOf(g), 1.f, round);
        runs[size_t(set * groups + g)] = gp.run(g, &mats[size_t(set * groups + g)], set, round);
      }
    allocateOutput(out[0]);
    const Dtype t = out[0].dtype();
    const int64_t es = int64_t(dtypeSize(t));
    char* o = static_cast<char*>(out[0].mutableRawData());
    // The gate and up runs of a group split their rows alike (one shape): a band's count reaches
    // two when both of its products are in.
    const int64_t bands = (N + 3) / 4 + 1;  // a slot per block of four rows a band may start at
    std::vector<std::atomic<uint8_t>> arrived(size_t(groups * bands));
    auto finish = [&](int64_t g, int64_t r0, int64_t r1) {
      for (int64_t i = gp.order.starts[g]; i < gp.order.starts[g + 1]; ++i)
        for (int64_t j = 0; j < M; ++j) {
          const float* gv = gp.outputs(i, 0) + j * N + r0;
          const float* uv = gp.outputs(i, 1) + j * N + r0;
          char* dst = o + ((gp.order.order[size_t(i)] * M + j) * N + r0) * es;
          siluBand(t, gv, uv, dst, r1 - r0);
        }
    };
    auto done = [&](int64_t run, int64_t r0, int64_t r1) {
      const int64_t g = run % groups;
      if (arrived[size_t(g * bands + r0 / 4)].fetch_add(1, std::memory_order_acq_rel) == 1)
        finish(g, r0, r1);
    };
    // A decode step's experts: the gate and up rows of a band read together, then finished.
    const qk::RunRangeFn finishFn(finish);
    if (qk::qmmTShortRuns(runs.data(), 2 * groups, 2, &finishFn)) return;
    const qk::RunRangeFn doneFn(done);
    qk::qmmRuns(runs.data(), 2 * groups, true, &doneFn);
  }

private:
  QmmParams p_;
};

// The weighted sum of a decode step's expert products (one output row an entry, `ld` floats apart
// in the order of `slot`, entry o · k + j at slot[o · k + j]), each read as its own operation would
// have stored it (rounded to t), as fast::weightedSum takes it. On the pool, a band of 64 output
// columns at a time by the thread that brings in the band's last rows (bandIn), which for most
// bands computed all of them: the sum reads them from its own cache, and no thread takes more
// than its share of the sums.
class ExpertBandSum {
public:
  static constexpr int64_t kBand = 64;
  ExpertBandSum(Dtype t, int64_t k, int64_t width, int64_t groups, const float* outputs, int64_t ld,
                std::vector<int64_t> slot, const void* weights, const void* residual, void* out)
      : t_(t), k_(k), outer_(int64_t(slot.size()) / std::max<int64_t>(k, 1)), width_(width), groups_(groups),
        outputs_(outputs), ld_(ld), slot_(std::move(slot)), weights_(weights), residual_(residual), out_(out),
        arrived_(size_t((width + kBand - 1) / kBand)) {}
  // Rows [r0, r1) of one group's products are in.
  void bandIn(int64_t r0, int64_t r1) {
    for (int64_t b = r0 / kBand; b * kBand < r1; ++b) {
      const int64_t c0 = b * kBand, c1 = std::min(width_, c0 + kBand), in = std::min(r1, c1) - std::max(r0, c0);
      if (arrived_[size_t(b)].fetch_add(in, std::memory_order_acq_rel) + in == groups_ * (c1 - c0))
        kernels::weightedRowSumColumns(t_, 0, outer_, k_, width_, weights_, rows(), residual_, out_, c0, c1);
    }
  }
  // The whole sum, once every product is in.
  void all() { kernels::weightedRowSum(t_, outer_, k_, width_, weights_, rows(), residual_, out_); }

  // Columns [c0, c0 + len) of entry (o, j)'s product (RowFill).
  void operator()(int64_t o, int64_t j, int64_t c0, int64_t len, float* row) const {
    const float* y = outputs_ + slot_[size_t(o * k_ + j)] * ld_ + c0;
    if (t_ == float32) {
      std::memcpy(row, y, size_t(len) * sizeof(float));
      return;
    }
    alignas(64) uint16_t rounded[256];
    for (int64_t i = 0; i < len; i += 256) {
      const int64_t m = std::min<int64_t>(256, len - i);
      narrowN(t_, y + i, rounded, m);
      kernels::sixteenBitToFloatN(t_, rounded, row + i, m);
    }
  }


private:
  kernels::RowFill rows() { return kernels::RowFill(*this); }

  Dtype t_;
  int64_t k_, outer_, width_, groups_;
  const float* outputs_;
  int64_t ld_;
  std::vector<int64_t> slot_;
  const void* weights_;
  const void* residual_;
  void* out_;
  std::vector<std::atomic<int64_t>> arrived_;
};

// Σⱼ weights[o, j] · (x[o, j] · W_{e(o, j)}ᵀ), one input row an entry (a token's chosen experts
// and their router weights): gatherQuantizedMM's products, then the sum that fast::weightedSum
// takes of them, over the float outputs where they are, with its rounding (each product to the
// output type, each weighted term again, the sum in float). One operation, and for a decode step
// one piece of work on the pool for the products and the sum together, where the sum on its own
// was an operation of a few microseconds to a layer and then a piece of work of its own.
// With `residual`, the last input is added to the sum as an add of the two would (the sum rounded
// to the output type first): the layer's residual connection, one operation fewer again.
class GatherQmmWeightedSumPrim : public Primitive {
public:
  GatherQmmWeightedSumPrim(QmmParams p, bool residual) : p_(p), residual_(residual) {}
  const char* name() const override { return "gatherQuantizedMMWeightedSum"; }
  const QmmParams& params() const { return p_; }
  bool residual() const { return residual_; }
  // Inputs: x, w, scales[, biases], lhs, rhs, the weights[, the residual].
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    const QmmParams q = p_;
    const bool residual = residual_;
    auto forward = [q, residual](const std::vector<Array>& p) {
      const size_t at = q.biases ? 4 : 3;
      Array y = squeeze(gatheredProductAt(p, 1, q.biases, p[at], p[at + 1], q), -2);
      Array out = fast::weightedSum(y, asType(p[at + 2], y.dtype()));
      return std::vector<Array>{residual ? add(out, p[at + 3]) : out};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array wHolder, sHolder, bHolder;
    const Array& w = contiguousRef(in[1], wHolder);
    const Array& s = contiguousRef(in[2], sHolder);
    size_t at = 3;
    const Array& b = p_.biases ? contiguousRef(in[at++], bHolder) : bHolder;
    const int64_t E = w.size() / std::max<int64_t>(w.shape(-2) * w.shape(-1), 1);
    const int64_t N = out[0].shape(-1);
    GatheredProduct gp(in, at, E, N, 1);
    Array weightsHolder, residualHolder;
    const Array& weights = contiguousRef(in[at + 2], weightsHolder);
    const char* rp = residual_ ? static_cast<const char*>(contiguousRef(in[at + 3], residualHolder).rawData()) : nullptr;
    const bool round = roundInput(in[0], p_);
    std::vector<qk::QMatrix> mats(static_cast<size_t>(gp.groups));
    std::vector<qk::Run> runs(static_cast<size_t>(gp.groups));
    for (int64_t g = 0; g < gp.groups; ++g) {
      mats[g] = matrixAt(w, s, p_.biases ? &b : nullptr, p_.mode, p_.bits, p_.gs, gp.expertOf(g), 1.f, round);
      runs[g] = gp.run(g, &mats[g], 0, round);
    }
    const int64_t entries = int64_t(gp.lhs.size());
    std::vector<int64_t> slot(static_cast<size_t>(entries));
    for (int64_t i = 0; i < entries; ++i) slot[size_t(gp.order.order[size_t(i)])] = i;
    allocateOutput(out[0]);
    ExpertBandSum sum(out[0].dtype(), weights.shape(-1), N, gp.groups, gp.outputs(0, 0), N, std::move(slot),
                      weights.rawData(), rp, out[0].mutableRawData());
    // A decode step's experts: their products a band of output columns at a time across all of them.
    auto bandIn = [&](int64_t, int64_t r0, int64_t r1) { sum.bandIn(r0, r1); };
    const qk::RunRangeFn bandInFn(bandIn);
    if (qk::qmmTShortRuns(runs.data(), gp.groups, 1, &bandInFn, ExpertBandSum::kBand)) return;
    qk::qmmRuns(runs.data(), gp.groups, true);
    sum.all();
  }

private:
  QmmParams p_;
  bool residual_;
};

// A decode step's experts end to end: silu(x · Gₑᵀ) · (x · Uₑᵀ) for each entry's expert e, then
// the weighted sum of the entries' down products, with the bits of gatherQuantizedGatedSilu
// followed by gatherQuantizedMMWeightedSum over its output (the hidden rows rounded to the input's
// type), in one piece of work on the pool: threads done with the gate and up rows go on to the
// down rows of the experts whose hidden rows are in, where each operation had a piece of work
// and the pool waited for the last thread of the first and then for this thread to set up the
// second. Each entry reads its own hidden row (one row an entry), with the expert it had.
// Inputs: x, the gate and up matrices (w, scales[, biases] each), the entries' lhs and rhs, the
// down matrix (w, scales[, biases]), the weights[, the residual, as for the weighted sum].
class GatherSwitchGluPrim : public Primitive {
public:
  GatherSwitchGluPrim(QmmParams gateUp, QmmParams down, bool residual) : pa_(gateUp), pd_(down), residual_(residual) {}
  const char* name() const override { return "gatherQuantizedSwitchGlu"; }
  // Inputs: x, the gate and up matrices, lhs, rhs, the down matrix, the weights[, the residual].
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    const QmmParams a = pa_, d = pd_;
    const bool residual = residual_;
    auto forward = [a, d, residual](const std::vector<Array>& p) {
      const size_t sa = a.biases ? 3 : 2, sd = d.biases ? 3 : 2, lhsAt = 1 + 2 * sa, downAt = lhsAt + 2;
      const Array& rhs = p[lhsAt + 1];
      Array hidden = gatedSiluOf(gatheredProductAt(p, 1, a.biases, p[lhsAt], rhs, a),
                                 gatheredProductAt(p, 1 + sa, a.biases, p[lhsAt], rhs, a));
      Array y = squeeze(gatherQuantizedMM(hidden, p[downAt], p[downAt + 1],
                                          d.biases ? std::optional<Array>(p[downAt + 2]) : std::nullopt, std::nullopt,
                                          rhs, true, d.gs, d.bits, d.mode),
                        -2);
      Array out = fast::weightedSum(y, asType(p[downAt + sd], y.dtype()));
      return std::vector<Array>{residual ? add(out, p[downAt + sd + 1]) : out};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
  const QmmParams& gateUpParams() const { return pa_; }
  const QmmParams& downParams() const { return pd_; }
  bool residual() const { return residual_; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const size_t sa = pa_.biases ? 3 : 2, sd = pd_.biases ? 3 : 2, lhsAt = 1 + 2 * sa, downAt = lhsAt + 2;
    Array holders[9];
    const Array* held[9] = {};
    for (size_t i = 0; i < 2 * sa; ++i) held[i] = &contiguousRef(in[1 + i], holders[i]);
    for (size_t i = 0; i < sd; ++i) held[2 * sa + i] = &contiguousRef(in[downAt + i], holders[2 * sa + i]);
    const Array &gw = *held[0], &dw = *held[2 * sa];
    auto experts = [](const Array& w) { return w.size() / std::max<int64_t>(w.shape(-2) * w.shape(-1), 1); };
    const int64_t NA = gw.shape(-2), NB = dw.shape(-2), EB = experts(dw);
    GatheredProduct gp(in, lhsAt, experts(gw), NA, 2);
    const bool round = roundInput(in[0], pa_);
    const int64_t groups = gp.groups, M = gp.M, entries = int64_t(gp.lhs.size());
    std::vector<qk::QMatrix> mats(static_cast<size_t>(3 * groups));
    std::vector<qk::Run> runs(static_cast<size_t>(3 * groups));
    const kernels::FloatScratch hiddenBuf(entries * M * NA), downBuf(entries * M * NB);
    float* const hidden = hiddenBuf.data();
    float* const down = downBuf.data();
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t e = gp.expertOf(g);
      if (e >= EB) throw Error(name(), "Index " + std::to_string(e) + " is out of range for " + std::to_string(EB) + " batch entries");
      for (int set = 0; set < 2; ++set) {
        const Array* const* h = held + set * sa;
        const size_t at = size_t(set * groups + g);
        mats[at] = matrixAt(*h[0], *h[1], pa_.biases ? h[2] : nullptr, pa_.mode, pa_.bits, pa_.gs, e, 1.f, round);
        runs[at] = gp.run(g, &mats[at], set, round);
      }
      const Array* const* h = held + 2 * sa;
      const size_t at = size_t(2 * groups + g);
      mats[at] = matrixAt(*h[0], *h[1], pd_.biases ? h[2] : nullptr, pd_.mode, pd_.bits, pd_.gs, e, 1.f, round);
      const int64_t s = gp.order.starts[g];
      runs[at] = qk::Run{hidden + s * M * NA, NA, gp.entriesOf(g) * M, &mats[at], down + s * M * NB, NB, round};
    }
    Array weightsHolder, residualHolder;
    const Array& weights = contiguousRef(in[downAt + sd], weightsHolder);
    const char* rp = residual_ ? static_cast<const char*>(contiguousRef(in[downAt + sd + 1], residualHolder).rawData()) : nullptr;
    std::vector<int64_t> slot(static_cast<size_t>(entries));
    for (int64_t i = 0; i < entries; ++i) slot[size_t(gp.order.order[size_t(i)])] = i;
    allocateOutput(out[0]);
    const Dtype t = out[0].dtype();
    // The hidden rows of group g, rows [r0, r1): the gated activation in t, then as the floats
    // the down products read.
    auto hiddenRows = [&](int64_t g, int64_t r0, int64_t r1) {
      for (int64_t i = gp.order.starts[g]; i < gp.order.starts[g + 1]; ++i)
        for (int64_t j = 0; j < M; ++j) {
          const float* gv = gp.outputs(i, 0) + j * NA;
          const float* uv = gp.outputs(i, 1) + j * NA;
          float* h = hidden + (i * M + j) * NA;
          if (t == float32) {
            siluBand(t, gv + r0, uv + r0, reinterpret_cast<char*>(h + r0), r1 - r0);
            continue;
          }
          alignas(64) uint16_t rounded[256];
          for (int64_t c = r0; c < r1; c += 256) {
            const int64_t len = std::min<int64_t>(256, r1 - c);
            siluBand(t, gv + c, uv + c, reinterpret_cast<char*>(rounded), len);
            kernels::sixteenBitToFloatN(t, rounded, h + c, len);
          }
        }
    };
    ExpertBandSum sum(t, weights.shape(-1), NB, groups, down, NB, std::move(slot), weights.rawData(), rp,
                      out[0].mutableRawData());
    auto bandDone = [&](int64_t, int64_t r0, int64_t r1) { sum.bandIn(r0, r1); };
    const qk::RunRangeFn hiddenFn(hiddenRows), bandDoneFn(bandDone);
    if (!qk::qmmTShortRunsChained(runs.data(), 2 * groups, 2, hiddenFn, runs.data() + 2 * groups, groups, bandDoneFn))
      throw Error(name(), "The experts' products take a few input rows each");
  }

private:
  QmmParams pa_, pd_;
  bool residual_;
};

// Element offset of batch entry `index` (flat, row-major over the batch axes) of a strided array
// whose last two axes are the matrix.
int64_t batchElementOffset(const Array& x, int64_t index) {
  int64_t off = 0;
  for (int d = x.ndim() - 3; d >= 0; --d) {
    const int64_t n = x.shape(d);
    off += (index % n) * (n == 1 ? 0 : x.strides()[size_t(d)]);
    index /= n;
  }
  return off;
}

class GatherMMPrim : public Primitive {
public:
  const char* name() const override { return "gatherMM"; }
  // Inputs a [..., M, K], b [..., K, N] and the two index arrays of the output's batch shape.
  // Every output entry i adds a·b of its own pair, so a batch entry's gradient is the sum over
  // the entries that read it: a's from the cotangent times bᵀ (a product of the same kind),
  // b's from aᵀ times the cotangent.
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    const Array &a = in[0], &b = in[1];
    const int64_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
    const int64_t na = a.size() / std::max<int64_t>(M * K, 1), nb = b.size() / std::max<int64_t>(K * N, 1);
    const int64_t entries = in[2].size();
    const Array lhs = asType(reshape(in[2], {entries}), int32), rhs = asType(reshape(in[3], {entries}), int32);
    const Array dy = reshape(cot[0], {entries, M, N});
    std::vector<Array> grads;
    for (int arg : argnums) {
      if (arg == 0) {
        Array part = gatherMM(dy, swapAxes(b, -1, -2), std::nullopt, rhs);
        grads.push_back(reshape(scatterAdd(zeros({na, M, K}, float32), lhs, part, 0), a.shape()));
      } else if (arg == 1) {
        Array read = take(reshape(a, {na, M, K}), lhs, 0);
        Array part = matmul(swapAxes(read, -1, -2), dy);
        grads.push_back(asType(reshape(scatterAdd(zeros({nb, K, N}, float32), rhs, part, 0), b.shape()), b.dtype()));
      } else {
        throw Error(name(), "The indices have no gradient");
      }
    }
    return grads;
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array a = contiguousInput(in[0]);
    // The right-hand side is read in place when each matrix is row-major or transposed (a
    // transposed view of stacked expert weights is the usual case), never copied whole.
    Array bm = in[1];
    const int64_t M = a.shape(-2), K = a.shape(-1), N = bm.shape(-1);
    const int64_t rs = bm.strides()[size_t(bm.ndim() - 2)], cs = bm.strides()[size_t(bm.ndim() - 1)];
    bool trans = false;
    if ((cs == 1 || N == 1) && (rs == N || K == 1)) trans = false;
    else if ((rs == 1 || K == 1) && (cs == K || N == 1)) trans = true;
    else bm = contiguousInput(bm);
    const int64_t na = a.size() / std::max<int64_t>(M * K, 1), nb = bm.size() / std::max<int64_t>(K * N, 1);
    std::vector<int64_t> lhs = readIndices("gatherMM", in[2], na);
    std::vector<int64_t> rhs = readIndices("gatherMM", in[3], nb);
    allocateOutput(out[0]);
    GatherPlan plan = planGather(rhs, false);
    const int64_t groups = int64_t(plan.starts.size()) - 1;
    const float* ap = a.data<float>();
    float* yp = out[0].mutableData<float>();
    const fk::ElemType bt = bm.dtype() == float16 ? fk::ElemType::f16 : bm.dtype() == bfloat16 ? fk::ElemType::bf16 : fk::ElemType::f32;
    const size_t bsz = dtypeSize(bm.dtype());
    // Stored rows of one matrix: K rows of N, or N rows of K when transposed.
    const int64_t rows = trans ? N : K, rowLen = trans ? K : N;
    if (trans && bt != fk::ElemType::f32 && kernels::useAvx2()) {
      // 16-bit experts stored transposed (the usual [E, out, in]): each thread takes blocks of 32
      // of a chosen expert's rows and reads them in place for every input row of that expert,
      // two rows at a time, widened in registers as a dense product of one row does (each output
      // has that product's bits, on any number of threads). Converting each expert whole and
      // handing it to OpenBLAS took many times the product itself in a decoding step, and
      // OpenBLAS's threads beside the pool's made a prompt on several threads slower than on one.
      constexpr int64_t block = 32;
      const int64_t blocks = (N + block - 1) / block;
      parallelFor(groups * blocks, 1, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t g = t / blocks, n0 = (t % blocks) * block, len = std::min(block, N - n0);
          const int64_t e = rhs[plan.order[plan.starts[g]]];
          const char* src = static_cast<const char*>(bm.rawData()) + size_t(batchElementOffset(bm, e) + n0 * K) * bsz;
          const auto* w = reinterpret_cast<const uint16_t*>(src);
          const bool bf16 = bt == fk::ElemType::bf16;
          // The group's input rows in order: (entry, m) for each entry, then each of its M rows.
          const int64_t first = plan.starts[g] * M, last = plan.starts[g + 1] * M;
          auto input = [&](int64_t r) { return ap + (lhs[plan.order[r / M]] * M + r % M) * K; };
          auto output = [&](int64_t r) { return yp + (plan.order[r / M] * M + r % M) * N + n0; };
          int64_t r = first;
          for (; r + 2 <= last; r += 2)
            kernels::avx2::gemvHalfTPair(input(r), input(r + 1), w, K, bf16, len, K, output(r), output(r + 1));
          if (r < last) kernels::avx2::gemvHalfT(input(r), w, K, bf16, len, K, 1.f, 0.f, output(r));
        }
      });
      return;
    }
    // One float product per expert, by OpenBLAS on its own threads (outside our parallel
    // regions); half-precision experts are converted one at a time.
    std::vector<float> wb(bt == fk::ElemType::f32 ? 0 : static_cast<size_t>(K * N)), xs, ys;
    const fk::BlockOps& ops = fk::blockOps();
    for (int64_t g = 0; g < groups; ++g) {
      const int64_t e = rhs[plan.order[plan.starts[g]]];
      const char* src = static_cast<const char*>(bm.rawData()) + size_t(batchElementOffset(bm, e)) * bsz;
      const float* wp = reinterpret_cast<const float*>(src);
      if (bt != fk::ElemType::f32) {
        parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(rowLen, 1)), [&](int64_t r0, int64_t r1) {
          ops.convert(src + size_t(r0 * rowLen) * bsz, bt, rowLen, int(r1 - r0), int(rowLen), wb.data() + r0 * rowLen);
        });
        wp = wb.data();
      }
      const int64_t cnt = plan.starts[g + 1] - plan.starts[g];
      xs.resize(size_t(cnt * M * K));
      ys.resize(size_t(cnt * M * N));
      for (int64_t i = 0; i < cnt; ++i) {
        const int64_t l = lhs[plan.order[plan.starts[g] + i]];
        std::copy(ap + l * M * K, ap + (l + 1) * M * K, xs.data() + i * M * K);
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, trans ? CblasTrans : CblasNoTrans, int(cnt * M), int(N), int(K), 1.f,
                  xs.data(), int(K), wp, int(rowLen), 0.f, ys.data(), int(N));
      for (int64_t i = 0; i < cnt; ++i)
        std::copy(ys.data() + i * M * N, ys.data() + (i + 1) * M * N, yp + plan.order[plan.starts[g] + i] * M * N);
    }
  }
};

class HadamardPrim : public Primitive {
public:
  explicit HadamardPrim(float scale) : scale_(scale) {}
  const char* name() const override { return "hadamardTransform"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array x = contiguousInput(in[0]);
    allocateOutput(out[0]);
    const int64_t n = x.shape(-1), rows = n ? x.size() / n : 0;
    float* y = out[0].mutableData<float>();
    std::copy_n(x.data<float>(), x.size(), y);
    fk::hadamard(y, rows, n, scale_);
  }

private:
  float scale_;
};

Array castBack(const Array& y, Dtype t) { return t == float32 ? y : asType(y, t); }

// Default (x [..., M, K] shape checks) for the quantized products; returns the weight's logical
// (K, N) and validates the packed shapes.
void checkQuantizedOperands(const char* op, const Array& x, const Array& w, const Array& scales,
                            const std::optional<Array>& biases, bool transpose, int gs, int bits,
                            QuantizationMode mode, int64_t& N) {
  checkFormat(op, gs, bits, mode);
  if (!x.valid() || !w.valid()) throw Error(op, "Missing operand");
  if (!isFloating(x.dtype())) throw Error(op, std::string("The input must be a float array, got ") + dtypeName(x.dtype()));
  if (w.dtype() != uint32) throw Error(op, std::string("Packed weights must be uint32, got ") + dtypeName(w.dtype()));
  if (w.ndim() < 2) throw Error(op, "Packed weights need at least 2 dimensions, got " + shapeToString(w.shape()));
  if (x.ndim() < 1) throw Error(op, "The input needs at least 1 dimension");
  const int64_t unpacked = w.shape(-1) * 32 / bits;
  if ((w.shape(-1) * 32) % bits != 0) throw Error(op, "Packed width does not hold whole codes");
  const int64_t K = transpose ? unpacked : w.shape(-2);
  N = transpose ? w.shape(-2) : unpacked;
  if (x.shape(-1) != K)
    throw Error(op, "Input width " + std::to_string(x.shape(-1)) + " does not match the weight's " + std::to_string(K) +
                        " (weight " + shapeToString(w.shape()) + ", " + std::to_string(bits) + " bits)");
  if (unpacked % gs != 0)
    throw Error(op, "Group size " + std::to_string(gs) + " does not divide the width " + std::to_string(unpacked));
  checkScales(op, w, scales, biases, mode, unpacked / gs, true);
}

} // namespace

const char* quantizationModeName(QuantizationMode mode) {
  switch (mode) {
  case QuantizationMode::affine: return "affine";
  case QuantizationMode::mxfp4: return "mxfp4";
  case QuantizationMode::mxfp8: return "mxfp8";
  case QuantizationMode::nvfp4: return "nvfp4";
  }
  return "?";
}

QuantizationMode quantizationModeFromString(const std::string& name) {
  for (QuantizationMode m : {QuantizationMode::affine, QuantizationMode::mxfp4, QuantizationMode::mxfp8, QuantizationMode::nvfp4})
    if (name == quantizationModeName(m)) return m;
  throw Error("quantize", "Unknown quantization mode \"" + name + "\" (affine, mxfp4, mxfp8 or nvfp4)");
}

int quantizedBits(int64_t packedWidth, int64_t inputDims) {
  if (packedWidth <= 0 || inputDims <= 0 || (packedWidth * 32) % inputDims != 0)
    throw Error("quantizedBits", "Packed width " + std::to_string(packedWidth) + " does not fit " +
                                     std::to_string(inputDims) + " inputs");
  int64_t bits = packedWidth * 32 / inputDims;
  if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
    throw Error("quantizedBits", std::to_string(bits) + " bits per weight is not a supported width");
  return int(bits);
}

QuantizedWeight quantize(const Array& w, int groupSize, int bits, QuantizationMode mode,
                         const std::optional<Array>& globalScale) {
  const char* op = "quantize";
  checkFormat(op, groupSize, bits, mode);
  if (!w.valid()) throw Error(op, "Missing weight");
  if (!isFloating(w.dtype())) throw Error(op, std::string("Only float arrays can be quantized, got ") + dtypeName(w.dtype()));
  if (w.ndim() < 2) throw Error(op, "The weight needs at least 2 dimensions, got " + shapeToString(w.shape()));
  const int64_t cols = w.shape(-1);
  if (cols % groupSize != 0)
    throw Error(op, "Group size " + std::to_string(groupSize) + " does not divide the last axis (" + std::to_string(cols) + ")");
  checkGlobalScale(op, globalScale, mode, 1);
  Shape ws = w.shape(), ss = w.shape();
  ws.back() = cols * bits / 32;
  ss.back() = cols / groupSize;
  const bool affine = mode == QuantizationMode::affine;
  const Dtype st = affine ? w.dtype() : uint8;
  std::vector<Shape> shapes{ws, ss};
  std::vector<Dtype> types{uint32, st};
  if (affine) shapes.push_back(ss), types.push_back(st);
  std::vector<Array> inputs{asType(w, float32)};
  if (globalScale) inputs.push_back(asType(*globalScale, float32));
  std::vector<Array> outs = makeArrays(shapes, types, std::make_shared<QuantizePrim>(groupSize, bits, mode, bool(globalScale)), inputs);
  QuantizedWeight q{outs[0], outs[1], std::nullopt};
  if (affine) q.biases = outs[2];
  return q;
}

Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases, int groupSize,
                 int bits, QuantizationMode mode, const std::optional<Array>& globalScale,
                 std::optional<Dtype> dtype) {
  const char* op = "dequantize";
  checkFormat(op, groupSize, bits, mode);
  if (!w.valid() || w.dtype() != uint32) throw Error(op, "Packed weights must be uint32");
  if (w.ndim() < 1) throw Error(op, "Packed weights need at least 1 dimension");
  const int64_t cols = w.shape(-1) * 32 / bits;
  if ((w.shape(-1) * 32) % bits != 0 || cols % groupSize != 0)
    throw Error(op, "Group size " + std::to_string(groupSize) + " does not divide the width " + std::to_string(cols));
  checkScales(op, w, scales, biases, mode, cols / groupSize, true);
  checkGlobalScale(op, globalScale, mode, 1);
  const Dtype outType = dtype ? *dtype : (mode == QuantizationMode::affine ? scales.dtype() : bfloat16);
  if (!isFloating(outType)) throw Error(op, "The result type must be a float type");
  Shape shape = w.shape();
  shape.back() = cols;
  std::vector<Array> inputs{w, scales};
  const bool hasB = mode == QuantizationMode::affine;
  if (hasB) inputs.push_back(*biases);
  if (globalScale) inputs.push_back(asType(*globalScale, float32));
  Array y = makeArray(shape, float32, std::make_shared<DequantizePrim>(groupSize, bits, mode, hasB, bool(globalScale)), inputs);
  return castBack(y, outType);
}

void prepareQuantizedWeight(const Array& w, const Array& scales, const std::optional<Array>& biases, int groupSize,
                            int bits, QuantizationMode mode) {
  if (mode != QuantizationMode::affine || !biases || w.ndim() < 2 || !w.isEvaluated() || !scales.isEvaluated() ||
      !biases->isEvaluated() || !w.isRowContiguous() || !scales.isRowContiguous() || !biases->isRowContiguous())
    return;
  checkFormat("prepareQuantizedWeight", groupSize, bits, mode);
  if (w.dtype() != uint32 || w.shape(-1) * 32 % (int64_t(bits) * groupSize) != 0) return;
  checkScales("prepareQuantizedWeight", w, scales, biases, mode, w.shape(-1) * 32 / bits / groupSize, true);
  const int64_t matrices = w.size() / std::max<int64_t>(1, w.shape(-2) * w.shape(-1));
  for (int64_t i = 0; i < matrices; ++i) matrixAt(w, scales, &*biases, mode, bits, groupSize, i, 1.f, true);
}

Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                      bool transpose, int groupSize, int bits, QuantizationMode mode,
                      const std::optional<Array>& globalScale, std::optional<Dtype> resultType,
                      bool twoBytePromptInput) {
  const char* op = "quantizedMatmul";
  const Dtype result = resultType ? *resultType : x.dtype();
  if (result != x.dtype() && result != float32) throw Error(op, "The result type must be x's or float32");
  int64_t N = 0;
  checkQuantizedOperands(op, x, w, scales, biases, transpose, groupSize, bits, mode, N);
  checkGlobalScale(op, globalScale, mode, 1);
  const bool vector = x.ndim() == 1;
  Array x2 = vector ? reshape(x, {1, x.shape(0)}) : x;
  Shape outBatch = broadcastShapes(op, batchOf(x2.shape(), 2), batchOf(w.shape(), 2));
  Shape shape = outBatch;
  shape.push_back(x2.shape(-2));
  shape.push_back(N);
  const bool hasB = mode == QuantizationMode::affine;
  // 16-bit inputs and outputs are converted inside the product, not by operations around it.
  const bool native = kernels::stagedFloatType(x.dtype());
  std::vector<Array> inputs;
  inputs.reserve(5);
  inputs.push_back(native ? x2 : asType(x2, float32));
  inputs.push_back(w);
  inputs.push_back(scales);
  if (hasB) inputs.push_back(*biases);
  if (globalScale) inputs.push_back(asType(*globalScale, float32));
  QmmParams p{transpose, groupSize, bits, mode, hasB, bool(globalScale),
              (twoBytePromptInput || TwoBytePromptInput::active()) && transpose};
  StepFusion f;
  f.lastRowStep = LastRowAsStep::active();
  if (native && !vector && transpose) takeNorm(x2, inputs, f);
  Array y = makeArray(std::move(shape), native ? result : float32,
                      std::make_shared<QuantizedMatmulPrim>(p, std::move(outBatch), f), std::move(inputs));
  if (vector) y = reshape(y, {N});
  return native ? y : castBack(y, result);
}

std::vector<Array> quantizedMatmulShared(const Array& x, const std::vector<QuantizedWeight>& weights, int groupSize,
                                         int bits, QuantizationMode mode) {
  const char* op = "quantizedMatmulShared";
  if (weights.empty()) return {};
  const bool vector = x.ndim() == 1;
  Array x2 = vector ? reshape(x, {1, x.shape(0)}) : x;
  const bool hasB = mode == QuantizationMode::affine;
  const bool native = kernels::stagedFloatType(x.dtype());
  std::vector<Array> inputs;
  inputs.reserve(1 + 3 * weights.size());
  inputs.push_back(native ? x2 : asType(x2, float32));
  std::vector<Shape> shapes;
  std::vector<Dtype> types;
  std::vector<QuantizedMatmulSharedPrim::PromptInput> promptInput;
  shapes.reserve(weights.size());
  types.reserve(weights.size());
  for (const QuantizedWeight& q : weights) {
    promptInput.push_back({q.exactPromptInput, q.twoBytePromptInput || TwoBytePromptInput::active()});
    int64_t N = 0;
    checkQuantizedOperands(op, x2, q.weight, q.scales, q.biases, true, groupSize, bits, mode, N);
    if (q.weight.ndim() != 2) throw Error(op, "Each packed weight must be one matrix, got " + shapeToString(q.weight.shape()));
    inputs.push_back(q.weight);
    inputs.push_back(q.scales);
    if (hasB) inputs.push_back(*q.biases);
    Shape shape = x2.shape();
    shape.back() = N;
    shapes.push_back(std::move(shape));
    if (q.resultType && (!native || !kernels::stagedFloatType(*q.resultType)))
      throw Error(op, "A result type needs input and result of float types");
    types.push_back(q.resultType ? *q.resultType : native ? x.dtype() : float32);
  }
  QmmParams p{true, groupSize, bits, mode, hasB, false};
  StepFusion f;
  f.lastRowStep = LastRowAsStep::active();
  if (native && !vector) takeNorm(x2, inputs, f);
  std::vector<Array> ys = makeArrays(std::move(shapes), std::move(types),
                                     std::make_shared<QuantizedMatmulSharedPrim>(p, int64_t(weights.size()), f,
                                                                                 std::move(promptInput)),
                                     std::move(inputs));
  for (Array& y : ys) {
    if (vector) y = reshape(y, {y.shape(-1)});
    if (!native) y = castBack(y, x.dtype());
  }
  return ys;
}

Array quantizedGatedSilu(const Array& x, const QuantizedWeight& gate, const QuantizedWeight& up, int groupSize, int bits,
                         QuantizationMode mode) {
  if (!kernels::stagedFloatType(x.dtype()) || gate.weight.shape() != up.weight.shape()) {
    std::vector<Array> gu = quantizedMatmulShared(x, {gate, up}, groupSize, bits, mode);
    return gatedSiluOf(gu[0], gu[1]);
  }
  const char* op = "quantizedGatedSilu";
  const bool vector = x.ndim() == 1;
  Array x2 = vector ? reshape(x, {1, x.shape(0)}) : x;
  const bool hasB = mode == QuantizationMode::affine;
  std::vector<Array> inputs;
  inputs.reserve(7);
  inputs.push_back(x2);
  int64_t N = 0;
  for (const QuantizedWeight* q : {&gate, &up}) {
    checkQuantizedOperands(op, x2, q->weight, q->scales, q->biases, true, groupSize, bits, mode, N);
    if (q->weight.ndim() != 2) throw Error(op, "Each packed weight must be one matrix, got " + shapeToString(q->weight.shape()));
    inputs.push_back(q->weight);
    inputs.push_back(q->scales);
    if (hasB) inputs.push_back(*q->biases);
  }
  Shape shape = x2.shape();
  shape.back() = N;
  StepFusion f;
  f.lastRowStep = LastRowAsStep::active();
  if (!vector) takeNorm(x2, inputs, f);
  Array y = makeArray(std::move(shape), x.dtype(),
                      std::make_shared<QuantizedGatedSiluPrim>(
                          QmmParams{true, groupSize, bits, mode, hasB, false, TwoBytePromptInput::active()}, f),
                      std::move(inputs));
  return vector ? reshape(y, {N}) : y;
}

namespace {

// The indices an absent index array stands for, at the index shape: entry i names the batch entry
// (row-major over `batch`, which broadcasts to `indexShape`) it reads. Made here as data: as
// operations (a range, a reshape and a broadcast) they were three more of a decode step's graph
// for each gathered product, two products a layer. Past `kMadeIndices` entries, null.
constexpr int64_t kMadeIndices = int64_t(1) << 16;
std::optional<Array> batchIndices(const Shape& batch, const Shape& indexShape) {
  const int64_t n = shapeSize(indexShape);
  if (n > kMadeIndices) return std::nullopt;
  std::vector<int32_t> v(static_cast<size_t>(n));
  const size_t lead = indexShape.size() - batch.size();
  for (int64_t i = 0; i < n; ++i) {
    int64_t rest = i, index = 0, stride = 1;
    for (size_t d = indexShape.size(); d-- > lead;) {
      const int64_t extent = batch[d - lead], at = rest % indexShape[d];
      rest /= indexShape[d];
      if (extent != 1) index += at * stride;
      stride *= extent;
    }
    v[size_t(i)] = int32_t(index);
  }
  return Array(v, indexShape);
}

// The broadcast index shape of a gathered product and its two index arrays at that shape.
void gatherIndices(const char* op, const Array& a, const Array& b, int keepA, int keepB,
                   const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices,
                   Array& lhs, Array& rhs, Shape& indexShape) {
  auto check = [&](const Array& i) {
    if (!isInteger(i.dtype())) throw Error(op, std::string("Indices must be integers, got ") + dtypeName(i.dtype()));
  };
  const Shape aBatch = batchOf(a.shape(), keepA), bBatch = batchOf(b.shape(), keepB);
  if (lhsIndices) check(*lhsIndices);
  if (rhsIndices) check(*rhsIndices);
  indexShape = broadcastShapes(op, lhsIndices ? lhsIndices->shape() : aBatch, rhsIndices ? rhsIndices->shape() : bBatch);
  auto indices = [&](const std::optional<Array>& given, const Shape& batch) {
    if (given) return broadcastTo(*given, indexShape);
    if (auto made = batchIndices(batch, indexShape)) return *made;
    return broadcastTo(reshape(arange(0, int(shapeSize(batch))), batch), indexShape);
  };
  lhs = indices(lhsIndices, aBatch);
  rhs = indices(rhsIndices, bBatch);
}

} // namespace

Array gatherMM(const Array& a, const Array& b, const std::optional<Array>& lhsIndices,
               const std::optional<Array>& rhsIndices, bool sortedIndices) {
  const char* op = "gatherMM";
  (void)sortedIndices; // grouping is done either way; sorted input keeps its order
  if (!a.valid() || !b.valid()) throw Error(op, "Missing operand");
  if (a.ndim() < 2 || b.ndim() < 2) throw Error(op, "Both operands need at least 2 dimensions");
  if (!isFloating(a.dtype()) || !isFloating(b.dtype())) throw Error(op, "Both operands must be float arrays");
  if (a.shape(-1) != b.shape(-2))
    throw Error(op, "Inner dimensions differ: " + shapeToString(a.shape()) + " and " + shapeToString(b.shape()));
  Array lhs, rhs;
  Shape ishape;
  gatherIndices(op, a, b, 2, 2, lhsIndices, rhsIndices, lhs, rhs, ishape);
  Shape shape = ishape;
  shape.push_back(a.shape(-2));
  shape.push_back(b.shape(-1));
  Dtype outType = promoteTypes(a.dtype(), b.dtype());
  Dtype bt = b.dtype() == float64 ? float32 : b.dtype();
  Array y = makeArray(shape, float32, std::make_shared<GatherMMPrim>(),
                      {asType(a, float32), asType(b, bt), lhs, rhs});
  return castBack(y, outType);
}

Array gatherQuantizedMM(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                        const std::optional<Array>& lhsIndices, const std::optional<Array>& rhsIndices,
                        bool transpose, int groupSize, int bits, QuantizationMode mode, bool sortedIndices,
                        const std::optional<Array>& globalScale) {
  const char* op = "gatherQuantizedMM";
  (void)sortedIndices;
  int64_t N = 0;
  checkQuantizedOperands(op, x, w, scales, biases, transpose, groupSize, bits, mode, N);
  if (x.ndim() < 2) throw Error(op, "The input needs at least 2 dimensions");
  const int64_t experts = shapeSize(batchOf(w.shape(), 2));
  checkGlobalScale(op, globalScale, mode, experts);
  Array lhs, rhs;
  Shape ishape;
  gatherIndices(op, x, w, 2, 2, lhsIndices, rhsIndices, lhs, rhs, ishape);
  Shape shape = ishape;
  shape.push_back(x.shape(-2));
  shape.push_back(N);
  const bool hasB = mode == QuantizationMode::affine;
  // 16-bit inputs and outputs are converted inside the product, not by operations around it.
  const bool native = kernels::stagedFloatType(x.dtype());
  std::vector<Array> inputs{native ? x : asType(x, float32), w, scales};
  if (hasB) inputs.push_back(*biases);
  inputs.push_back(lhs);
  inputs.push_back(rhs);
  if (globalScale) inputs.push_back(asType(*globalScale, float32));
  QmmParams p{transpose, groupSize, bits, mode, hasB, bool(globalScale), TwoBytePromptInput::active() && transpose};
  Array y = makeArray(shape, native ? x.dtype() : float32, std::make_shared<GatherQmmPrim>(p), inputs);
  return native ? y : castBack(y, x.dtype());
}

Array gatherQuantizedGatedSilu(const Array& x, const QuantizedWeight& gate, const QuantizedWeight& up,
                               const Array& rhsIndices, int groupSize, int bits, QuantizationMode mode) {
  auto unfused = [&] {
    auto product = [&](const QuantizedWeight& q) {
      return gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhsIndices, true, groupSize, bits, mode);
    };
    return gatedSiluOf(product(gate), product(up));
  };
  if (!kernels::stagedFloatType(x.dtype()) || gate.weight.shape() != up.weight.shape() ||
      gate.scales.shape() != up.scales.shape() || bool(gate.biases) != bool(up.biases))
    return unfused();
  const char* op = "gatherQuantizedMM";
  int64_t N = 0;
  for (const QuantizedWeight* q : {&gate, &up})
    checkQuantizedOperands(op, x, q->weight, q->scales, q->biases, true, groupSize, bits, mode, N);
  if (x.ndim() < 2) throw Error(op, "The input needs at least 2 dimensions");
  Array lhs, rhs;
  Shape ishape;
  gatherIndices(op, x, gate.weight, 2, 2, std::nullopt, rhsIndices, lhs, rhs, ishape);
  Shape shape = ishape;
  shape.push_back(x.shape(-2));
  shape.push_back(N);
  const bool hasB = mode == QuantizationMode::affine;
  std::vector<Array> inputs{x};
  for (const QuantizedWeight* q : {&gate, &up}) {
    inputs.push_back(q->weight);
    inputs.push_back(q->scales);
    if (hasB) inputs.push_back(*q->biases);
  }
  inputs.push_back(lhs);
  inputs.push_back(rhs);
  return makeArray(shape, x.dtype(), std::make_shared<GatherGatedSiluPrim>(QmmParams{true, groupSize, bits, mode, hasB, false}),
                   std::move(inputs));
}

Array gatherQuantizedMMWeightedSum(const Array& x, const QuantizedWeight& w, const Array& rhsIndices,
                                   const Array& weights, int groupSize, int bits, QuantizationMode mode) {
  auto unfused = [&] {
    Array y = squeeze(gatherQuantizedMM(x, w.weight, w.scales, w.biases, std::nullopt, rhsIndices, true, groupSize,
                                        bits, mode),
                      -2);
    return fast::weightedSum(y, asType(weights, y.dtype()));
  };
  const char* op = "gatherQuantizedMM";
  if (x.ndim() < 3 || x.shape(-2) != 1) throw Error(op, "A weighted sum of experts takes one input row an entry");
  if (!kernels::stagedFloatType(x.dtype())) return unfused();
  int64_t N = 0;
  checkQuantizedOperands(op, x, w.weight, w.scales, w.biases, true, groupSize, bits, mode, N);
  Array lhs, rhs;
  Shape ishape;
  gatherIndices(op, x, w.weight, 2, 2, std::nullopt, rhsIndices, lhs, rhs, ishape);
  // Weights that do not name one value an entry: the sum on its own says what is wrong.
  if (ishape.empty() || weights.shape() != ishape || !isFloating(weights.dtype())) return unfused();
  Shape shape(ishape.begin(), ishape.end() - 1);
  shape.push_back(N);
  const bool hasB = mode == QuantizationMode::affine;
  const QmmParams params{true, groupSize, bits, mode, hasB, false};
  // The hidden rows of the experts' gated products, wanted only here, each entry reading its own
  // with the expert it had there: the two operations as one.
  std::vector<Array> gated;
  if (x.node().use_count() == 1 && shapeSize(ishape) < qk::kGemmRows && batchOf(x.shape(), 2) == ishape)
    if (const std::shared_ptr<Primitive> prim = pendingPrimitive(x, gated);
        dynamic_cast<const GatherGatedSiluPrim*>(prim.get()) && gated.back().node() == rhs.node()) {
      const QmmParams gateUp = static_cast<const GatherGatedSiluPrim&>(*prim).params();
      gated.push_back(w.weight);
      gated.push_back(w.scales);
      if (hasB) gated.push_back(*w.biases);
      gated.push_back(asType(weights, x.dtype()));
      return makeArray(shape, x.dtype(), std::make_shared<GatherSwitchGluPrim>(gateUp, params, false), std::move(gated));
    }
  std::vector<Array> inputs{x, w.weight, w.scales};
  if (hasB) inputs.push_back(*w.biases);
  inputs.push_back(lhs);
  inputs.push_back(rhs);
  inputs.push_back(asType(weights, x.dtype()));
  return makeArray(shape, x.dtype(), std::make_shared<GatherQmmWeightedSumPrim>(params, false), std::move(inputs));
}

namespace detail {

std::optional<Array> addIntoQuantizedProduct(const Array& a, const Array& b) {
  if (!a.valid() || !b.valid() || a.shape() != b.shape() || a.ndim() < 2) return std::nullopt;
  if (!kernels::stagedFloatType(a.dtype()) || !kernels::stagedFloatType(b.dtype()) || a.node()->weakScalar ||
      b.node()->weakScalar)
    return std::nullopt;
  // A 16-bit product added to a float32 residual stream: the product takes the add in, rounding
  // its values to its own type first.
  const bool widened = a.dtype() != b.dtype();
  if (widened && (a.dtype() == float32) == (b.dtype() == float32)) return std::nullopt;
  for (const Array* product : {&b, &a}) {
    const Array& other = product == &b ? a : b;
    if (widened && product->dtype() == float32) continue;
    // Only a product no other handle holds: one still wanted for itself would be computed
    // twice, once with the residual and once without.
    if (product->node().use_count() != 1) continue;
    std::vector<Array> inputs;
    const std::shared_ptr<Primitive> prim = pendingPrimitive(*product, inputs);
    if (const auto* sum = dynamic_cast<const GatherQmmWeightedSumPrim*>(prim.get()); sum && !sum->residual() && !widened) {
      inputs.push_back(other);
      return makeArray(product->shape(), product->dtype(), std::make_shared<GatherQmmWeightedSumPrim>(sum->params(), true),
                       std::move(inputs));
    }
    if (const auto* glu = dynamic_cast<const GatherSwitchGluPrim*>(prim.get()); glu && !glu->residual() && !widened) {
      inputs.push_back(other);
      return makeArray(product->shape(), product->dtype(),
                       std::make_shared<GatherSwitchGluPrim>(glu->gateUpParams(), glu->downParams(), true),
                       std::move(inputs));
    }
    const auto* qmm = dynamic_cast<const QuantizedMatmulPrim*>(prim.get());
    if (!qmm || qmm->fusion().residualAt || !qmm->params().transpose) continue;
    // One matrix for one run of input rows.
    if (product->size() != product->shape(-2) * product->shape(-1)) continue;
    StepFusion f = qmm->fusion();
    f.residualAt = inputs.size();
    if (widened) f.roundedBeforeResidual = product->dtype();
    inputs.push_back(other);
    return makeArray(product->shape(), other.dtype(),
                     std::make_shared<QuantizedMatmulPrim>(qmm->params(), qmm->outBatch(), f), std::move(inputs));
  }
  return std::nullopt;
}

bool repackedIntoPanelBlocks(const Array& w) {
  const Buffer& codes = *w.node()->buffer;
  std::lock_guard<std::mutex> lock(packedRowsMutex());
  const auto* set = static_cast<const PackedRowSet*>(codes.repacked.get());
  return set && std::any_of(set->byCodes.begin(), set->byCodes.end(),
                            [](const auto& e) { return e.second.layout == qk::PackedLayout::panelBlocks; });
}

} // namespace detail

Array hadamardTransform(const Array& x, std::optional<float> scale) {
  const char* op = "hadamardTransform";
  if (!x.valid()) throw Error(op, "Missing operand");
  if (!isFloating(x.dtype())) throw Error(op, "The input must be a float array");
  if (x.ndim() < 1) throw Error(op, "The input needs at least 1 dimension");
  const int64_t n = x.shape(-1);
  if (n <= 0 || (n & (n - 1)) != 0)
    throw Error(op, "The last axis (" + std::to_string(n) + ") must be a positive power of two");
  const float s = scale ? *scale : float(1.0 / std::sqrt(double(n)));
  Array y = makeArray(x.shape(), float32, std::make_shared<HadamardPrim>(s), {asType(x, float32)});
  return castBack(y, x.dtype());
}

} // namespace tensor
