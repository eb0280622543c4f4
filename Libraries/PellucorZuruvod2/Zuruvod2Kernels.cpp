/*
 * Implements the CPU bodies of a family of named kernels for attention, convolution, depth mixing,
 * message blending and expert layers. A body reads its template values and inputs from the
 * KernelContext, does its arithmetic in float, rounds to the activation type T at chosen steps and
 * writes its outputs from thread pool tasks. Some bodies form chains: the split attention feeds
 * the reduction, down feeds blend and then norm, and gate-up feeds expert down. Bodies keep
 * nothing between calls; convolution state comes in as an input and leaves as an output.
 * registerBodies() ties names to bodies, and the two classes at the end build the matching
 * handles.
 */
#include "PellucorZuruvod2/Zuruvod2Kernels.h"

#include "Tensor/Error.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace pellucor {

using tensor::Array;
using tensor::Dtype;
using tensor::fast::KernelContext;
namespace qk = tensor::qk;

namespace {

// Process-wide switch behind the two functions at the end. The kernel bodies do not consult it; it
// only answers callers that ask.
std::atomic<bool> kernelsEnabled{true};

// ---- Element access ---------------------------------------------------------------------------

inline float roundTo(Dtype dtype, float x) {
  // A round trip through the 16-bit format gives the value it would have after being stored and
  // read back; float32 passes unchanged. With bfloat16 steps of 1/128 just above 1, 1.01 becomes
  // 1.0078125.
  switch (dtype) {
  case Dtype::bfloat16: return tensor::bfloat16ToFloat(tensor::floatToBfloat16(x));
  case Dtype::float16: return tensor::halfToFloat(tensor::floatToHalf(x));
  default: return x;
  }
}

/// n consecutive elements at `p` (of `dtype`) as floats.
inline void loadFloats(Dtype dtype, const void* p, int64_t n, float* out) {
  switch (dtype) {
  case Dtype::float32: std::copy_n(static_cast<const float*>(p), n, out); break;
  case Dtype::bfloat16: {
    const auto* s = static_cast<const uint16_t*>(p);
    for (int64_t i = 0; i < n; ++i) {
      // A bfloat16 is the upper half of a float32, so shifting it up by 16 bits is an exact
      // conversion: 0x3F80 becomes 0x3F800000, which is 1.0.
      const uint32_t bits = uint32_t(s[i]) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      out[i] = f;
    }
    break;
  }
  case Dtype::float16: {
    const auto* s = static_cast<const uint16_t*>(p);
    for (int64_t i = 0; i < n; ++i) out[i] = tensor::halfToFloat(s[i]);
    break;
  }
  // Integer and other types are refused instead of having their bytes read as floats.
  default: throw tensor::Error("zuruvod2 kernel", "float inputs are needed");
  }
}

/// n floats stored at `p` as `dtype` (rounded to nearest).
inline void storeFloats(Dtype dtype, const float* values, int64_t n, void* p) {
  switch (dtype) {
  case Dtype::float32: std::copy_n(values, n, static_cast<float*>(p)); break;
  case Dtype::bfloat16: {
    auto* d = static_cast<uint16_t*>(p);
    for (int64_t i = 0; i < n; ++i) d[i] = tensor::floatToBfloat16(values[i]);
    break;
  }
  case Dtype::float16: {
    auto* d = static_cast<uint16_t*>(p);
    for (int64_t i = 0; i < n; ++i) d[i] = tensor::floatToHalf(values[i]);
    break;
  }
  default: throw tensor::Error("zuruvod2 kernel", "float outputs are needed");
  }
}

/// An input read through its strides: the element at a multi-index, and whole rows of the last
/// axis when that axis is dense.
class Strided {
public:
  // Shape and strides are copied, but the data is only pointed to, so the array has to outlive
  // this reader.
  explicit Strided(const Array& a)
      : base_(static_cast<const char*>(a.rawData())), dtype_(a.dtype()), size_(tensor::dtypeSize(a.dtype())),
        shape_(a.shape()), strides_(a.strides()) {}
  int ndim() const { return int(shape_.size()); }
  // Negative axes count from the end: with four axes, -1 becomes 3.
  int64_t dim(int axis) const { return shape_[size_t(axis < 0 ? axis + ndim() : axis)]; }
  Dtype dtype() const { return dtype_; }
  /// The address of the element at `index` (one entry per axis).
  const void* at(std::initializer_list<int64_t> index) const {
    // The offset is summed in elements and turned into bytes once at the end. Axes left out of the
    // index contribute nothing, as if their entry were 0.
    int64_t off = 0;
    size_t axis = 0;
    for (int64_t i : index) off += i * strides_[axis++];
    return base_ + off * int64_t(size_);
  }
  /// The last axis from `index` (all axes but the last) on, as n floats.
  void row(std::initializer_list<int64_t> index, int64_t n, float* out) const {
    int64_t off = 0;
    size_t axis = 0;
    for (int64_t i : index) off += i * strides_[axis++];
    // A stride of 1 allows one bulk conversion. With any other stride, such as in a transposed
    // input, the elements are gathered one at a time.
    const int64_t step = strides_.back();
    if (step == 1) return loadFloats(dtype_, base_ + off * int64_t(size_), n, out);
    for (int64_t k = 0; k < n; ++k) loadFloats(dtype_, base_ + (off + k * step) * int64_t(size_), 1, out + k);
  }
  /// The same row as floats: in place when it is float32 and dense, else copied into `scratch`.
  const float* rowFloats(std::initializer_list<int64_t> index, int64_t n, float* scratch) const {
    // The result points either into the input or into the scratch buffer, so it is valid only
    // until that scratch is reused. Callers that hold several rows at once give each its own
    // scratch slice.
    if (dtype_ == Dtype::float32 && strides_.back() == 1) return static_cast<const float*>(at(index));
    row(index, n, scratch);
    return scratch;
  }
  /// Every element in row-major order, as floats.
  std::vector<float> all() const {
    // A scalar has no axes, so the product stays 1 and one float is returned. With an axis of
    // length 0 the product is 0 and the result is empty.
    int64_t n = 1;
    for (int64_t d : shape_) n *= d;
    std::vector<float> out(static_cast<size_t>(n));
    // Also the path for scalars, which count as dense; the code below relies on that when it takes
    // shape_.back().
    if (dense()) {
      loadFloats(dtype_, base_, n, out.data());
      return out;
    }
    std::vector<int64_t> index(shape_.size(), 0);
    const int64_t last = shape_.back();
    for (int64_t done = 0; done < n; done += last) {
      int64_t off = 0;
      for (size_t a = 0; a + 1 < shape_.size(); ++a) off += index[a] * strides_[a];
      const int64_t step = strides_.back();
      if (step == 1) {
        loadFloats(dtype_, base_ + off * int64_t(size_), last, out.data() + done);
      } else {
        for (int64_t k = 0; k < last; ++k)
          loadFloats(dtype_, base_ + (off + k * step) * int64_t(size_), 1, out.data() + done + k);
      }
      // Advances the leading axes like an odometer, the last of them fastest. For shape [2, 3, 4]
      // the row index goes (0,0), (0,1), (0,2), and then the overflow of axis 1 resets it and
      // carries to (1,0).
      for (int a = int(shape_.size()) - 2; a >= 0; --a) {
        if (++index[size_t(a)] < shape_[size_t(a)]) break;
        index[size_t(a)] = 0;
      }
    }
    return out;
  }

private:
  /// Row-major without gaps (axes of one element may have any stride).
  bool dense() const {
    // Walks from the last axis, expecting each stride to equal the product of the later lengths.
    // Shape [1, 3, 4] with strides [99, 4, 1] passes, because the stride of a length-1 axis is
    // never multiplied by anything but 0.
    int64_t expected = 1;
    for (int a = int(shape_.size()) - 1; a >= 0; --a) {
      if (shape_[size_t(a)] != 1 && strides_[size_t(a)] != expected) return false;
      expected *= shape_[size_t(a)];
    }
    return true;
  }
  const char* base_;
  Dtype dtype_;
  size_t size_;
  tensor::Shape shape_;
  tensor::Strides strides_;
};

inline float dot(const float* a, const float* b, int64_t n) {
  // Eight partial sums keep the loop vectorised without reassociating one long chain.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The index carries over from the blocked loop into the tail loop: for n = 19 the blocks cover 0
  // to 15 and the tail adds 16 to 18.
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  // The partial sums are joined in a fixed tree. Float addition is not associative, so another
  // order could change the last bits of the results of the kernels that use it.
  float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline void axpy(float alpha, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// ---- Decode attention: prologue ---------------------------------------------------------------

/// Scales x by `scale` (float32), clips its L2 norm to `threshold`, rounds to T; then times tau
/// (rounded again) when given: the query, relative and key clips of the array path.
void clipRow(Dtype t, float* x, const float* scale, int64_t n, float threshold, const float* tau) {
  // The squares are summed in double, so long rows lose little precision before the norm is
  // narrowed to float.
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = scale ? x[i] * scale[i] : x[i];
    sum += double(x[i]) * x[i];
  }
  const float norm = std::sqrt(float(sum));
  // Only shrinks, as the factor is capped at 1: with a threshold of 2, a norm of 10 gives 0.2 and
  // a norm of 1 gives 1. The 1e-6 keeps the division finite for a zero row, which stays zero.
  const float f = std::min(threshold / (norm + 1e-6f), 1.0f);
  for (int64_t i = 0; i < n; ++i) {
    // Clipping and tau are rounded separately; folding both factors into one product would skip a
    // rounding step and change 16-bit results.
    x[i] = roundTo(t, x[i] * f);
    if (tau) x[i] = roundTo(t, x[i] * *tau);
  }
}

void attentionPrologue(KernelContext& c) {
  // Prepares one new token per batch row. Keys and values first go through a four-tap convolution
  // over the three stored inputs and the new one; then queries, relative queries and keys are
  // norm-clipped and values are divided by their RMS. FULL selects the variant with per-token taps
  // and tau.
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("DH"), H = c.templateInt("HQ"), KV = c.templateInt("HKV"), DR = c.templateInt("DR");
  const bool full = c.templateBool("FULL");
  const Strided q(c.input("q")), r(c.input("r")), k(c.input("k")), v(c.input("v"));
  const int64_t B = q.dim(0), C = KV * D;
  // Small inputs are expanded to dense floats once, before the tasks start, and are then only read
  // by the threads.
  const std::vector<float> qScale = Strided(c.input("q_scale")).all(), rScale = Strided(c.input("r_scale")).all();
  const std::vector<float> params = Strided(c.input("params")).all();
  const float tau = Strided(c.input("tau_in")).all().at(0);
  // The order in params is fixed: the query and key threshold, the relative query threshold, then
  // the divisor of the convolution. at() throws when the list is too short.
  const float qkThreshold = params.at(0), relThreshold = params.at(1), divisor = params.at(2);
  // Weights as w[i][c], tap i on the input i steps back (i = 0 the token itself).
  auto taps = [&](const Array& weight) {
    // Brings both weight layouts into one order. The conv1d layout stores the oldest tap first for
    // each channel, so the tap index is reversed: with C = 2, channel 1 takes tap 0 from element 7
    // and tap 3 from element 4.
    const Strided w(weight);
    std::vector<float> out(static_cast<size_t>(4 * C));
    const std::vector<float> all = w.all();
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t i = 0; i < 4; ++i)
        out[size_t(i * C + ch)] = full ? all[size_t(i * C + ch)]           // static_weight [4, C]
                                       : all[size_t(ch * 4 + (3 - i))];     // conv1d.weight [C, 4, 1]
    return out;
  };
  const std::vector<float> kWeight = taps(c.input("k_weight")), vWeight = taps(c.input("v_weight"));
  const Strided kState(c.input("k_state")), vState(c.input("v_state"));
  std::optional<Strided> kTaps, vTaps;
  // The per-token taps are read only in the FULL variant, so the other one does not touch these
  // two inputs.
  if (full) kTaps.emplace(c.input("k_taps")), vTaps.emplace(c.input("v_taps"));

  Array& qOut = c.output("q_out");
  Array& rOut = c.output("r_out");
  Array& kOut = c.output("k_out");
  Array& vOut = c.output("v_out");
  Array& kStateOut = c.output("k_state_out");
  Array& vStateOut = c.output("v_state_out");
  const size_t es = tensor::dtypeSize(t);
  char* qo = static_cast<char*>(qOut.mutableRawData());
  char* ro = static_cast<char*>(rOut.mutableRawData());
  char* ko = static_cast<char*>(kOut.mutableRawData());
  char* vo = static_cast<char*>(vOut.mutableRawData());
  char* kso = static_cast<char*>(kStateOut.mutableRawData());
  char* vso = static_cast<char*>(vStateOut.mutableRawData());
  // The state may be stored in another type than T, so its byte offsets need their own element
  // size.
  const size_t stateEs = tensor::dtypeSize(kStateOut.dtype());

  tensor::parallelFor(B, 1, [&](int64_t b0, int64_t b1) {
    // Buffers belong to one task and are reused for its batch rows. The row buffer is sized for
    // the wider of a query head and a relative query head, since it serves both in turn.
    std::vector<float> x(static_cast<size_t>(C)), s(static_cast<size_t>(3 * C)), y(static_cast<size_t>(C)), tapRow(static_cast<size_t>(4 * KV)), row(static_cast<size_t>(std::max(D, DR) * H));
    for (int64_t b = b0; b < b1; ++b) {
      // Part 0 handles keys and part 1 values. Both use the same convolution and differ only in
      // their inputs and in the normalisation at the end.
      for (int part = 0; part < 2; ++part) {
        const Strided& in = part == 0 ? k : v;
        const Strided& state = part == 0 ? kState : vState;
        const std::vector<float>& w = part == 0 ? kWeight : vWeight;
        in.row({b, 0}, C, x.data());
        // State rows are ordered oldest first: row 0 is the input three steps back and row 2 the
        // previous one.
        for (int64_t j = 0; j < 3; ++j) state.row({b, j}, C, s.data() + j * C);
        // The state as the array path sees it: rounded to the activation type.
        for (float& e : s) e = roundTo(t, e);
        // Four taps for each key head, laid out head by head.
        if (full) (part == 0 ? *kTaps : *vTaps).row({b, 0}, 4 * KV, tapRow.data());
        for (int64_t ch = 0; ch < C; ++ch) {
          // p2 is the most recent past input, so it pairs with tap 1, while p0 is the oldest and
          // pairs with tap 3.
          const float p0 = s[size_t(ch)], p1 = s[size_t(C + ch)], p2 = s[size_t(2 * C + ch)], xt = x[size_t(ch)];
          float out;
          if (full) {
            // Channels of one head share their dynamic taps: with D = 64, channel 130 belongs to
            // head 2 and reads the taps from offset 8.
            const float* tp = tapRow.data() + (ch / D) * 4;
            const float a = xt * (w[size_t(ch)] + tp[0]) + p2 * (w[size_t(C + ch)] + tp[1]) +
                            p1 * (w[size_t(2 * C + ch)] + tp[2]) + p0 * (w[size_t(3 * C + ch)] + tp[3]);
            // Here the token is added to the unrounded sum, whereas the static branch rounds the
            // sum first. The two branches round at different places, so they cannot be merged
            // without changing results.
            out = (a + xt) / divisor;
          } else {
            const float a = p0 * w[size_t(3 * C + ch)] + p1 * w[size_t(2 * C + ch)] + p2 * w[size_t(C + ch)] +
                            xt * w[size_t(ch)];
            // The token itself is added as a residual and the total is scaled down by the divisor;
            // the sum is rounded to T before that addition.
            out = (roundTo(t, a) + xt) / divisor;
          }
          y[size_t(ch)] = roundTo(t, out);
        }
        // Next state: the last two rows, then the token's projection before the convolution.
        char* so = (part == 0 ? kso : vso) + size_t(b * 3 * C) * stateEs;
        // Dropping row 0 shifts the window by one step. With s holding [a, b, c] and a new input
        // x, the stored state is [b, c, x].
        storeFloats(kStateOut.dtype(), s.data() + C, 2 * C, so);
        storeFloats(kStateOut.dtype(), x.data(), C, so + size_t(2 * C) * stateEs);
        // Keys clipped (no scale), values divided by their RMS.
        char* o = (part == 0 ? ko : vo) + size_t(b * C) * es;
        for (int64_t h = 0; h < KV; ++h) {
          float* e = y.data() + h * D;
          if (part == 0) {
            // Clips each head on its own, in place in y, so the store after the loop writes the
            // finished values.
            clipRow(t, e, nullptr, D, qkThreshold, nullptr);
          } else {
            double sum = 0;
            for (int64_t i = 0; i < D; ++i) sum += double(e[i]) * e[i];
            // The 1e-6 under the root keeps the factor finite: a head of zeros gets a factor of
            // about 1000 and stays zero.
            const float inv = 1.0f / std::sqrt(float(sum / double(D)) + 1e-6f);
            for (int64_t i = 0; i < D; ++i) e[i] = roundTo(t, e[i] * inv);
          }
        }
        storeFloats(t, y.data(), C, o);
      }
      // Queries and relative queries: scaled, clipped, times tau on global layers.
      const float* tauPtr = full ? &tau : nullptr;
      // The row buffer is filled, processed and stored for the queries, and only then reused for
      // the relative queries.
      q.row({b, 0}, H * D, row.data());
      for (int64_t h = 0; h < H; ++h)
        clipRow(t, row.data() + h * D, qScale.data() + h * D, D, qkThreshold, tauPtr);
      storeFloats(t, row.data(), H * D, qo + size_t(b * H * D) * es);
      r.row({b, 0}, H * DR, row.data());
      for (int64_t h = 0; h < H; ++h)
        clipRow(t, row.data() + h * DR, rScale.data() + h * DR, DR, relThreshold, tauPtr);
      storeFloats(t, row.data(), H * DR, ro + size_t(b * H * DR) * es);
    }
  });
}

// ---- Decode attention: single pass, split and reduction -------------------------------------

struct DecodeAttention {
  Dtype t;
  int64_t D, H, KV, R, DR, window, S, ring, keep, evicted;
  float scale;
  std::vector<float> tableCopy; // [DR, R] rounded to T, unless the input is dense float32
  const float* table = nullptr;
  std::vector<float> q, rel, sinks, gate;

  // Gathers what the single-pass and the split kernel have in common. It is built once per call
  // before the tasks start, and since its methods are const, the threads share it without locking.
  explicit DecodeAttention(KernelContext& c) {
    t = c.templateDtype("T");
    D = c.templateInt("D"), H = c.templateInt("HQ"), KV = c.templateInt("HKV"), R = c.templateInt("R");
    DR = c.templateInt("DR"), window = c.templateInt("WINDOW");
    // The sizes: key count, ring index (−1: none), pinned keys, evicted tokens (32-bit integers).
    const Array& p = c.input("params");
    // Type and count are checked first, because the sizes are then read through a raw int32
    // pointer.
    if (p.dtype() != tensor::int32 || p.size() < 4) throw tensor::Error("zuruvod2_decode_attention", "params must hold four int32 sizes");
    const int32_t* pi = p.data<int32_t>();
    // The stride is honoured so that a non-dense list is read correctly; the four values lie at
    // multiples of it.
    const int64_t ps = p.strides().back();
    S = pi[0], ring = pi[ps], keep = pi[2 * ps], evicted = pi[3 * ps];
    scale = Strided(c.input("scale")).all().at(0);
    const Array& tableIn = c.input("table");
    // The table is used in place only when no conversion, gathering or rounding is needed.
    // Otherwise the pointer refers to this object's own tableCopy, so a copied object would still
    // point into the first one.
    if (tableIn.dtype() == Dtype::float32 && tableIn.isRowContiguous() && t == Dtype::float32) {
      table = tableIn.data<float>();
    } else {
      tableCopy = Strided(tableIn).all();
      for (float& e : tableCopy) e = roundTo(t, e);
      table = tableCopy.data();
    }
    q = Strided(c.input("q")).all();
    rel = Strided(c.input("rel")).all();
    sinks = Strided(c.input("sinks")).all();
    gate = Strided(c.input("gate")).all();
  }
  /// Distance of key slot j from the query, as the decode masks give it for one query.
  int64_t distance(int64_t j) const {
    // Without a ring the newest key is in the last slot: with S = 10, slot 9 has distance 0 and
    // slot 0 has distance 9.
    int64_t d = S - 1 - j;
    if (ring >= 0) {
      const int64_t span = S - keep;
      // In a ring, the slot just before the ring index is the newest. With S = 10, keep = 2 and
      // ring = 5 the span is 8: slot 4 gets 12 % 8 = 4 + 8 - 4 - 8, that is 0, slot 3 gets 1, and
      // slot 5, the oldest, gets 7. The second modulo keeps the result non-negative when the first
      // remainder is negative.
      d = span > 0 ? ((ring + span - 1 - j) % span + span) % span : 0;
    }
    // Pinned keys stay in place while later ones are evicted, so their distance grows by the
    // evicted count: with S = 10 and 20 evicted tokens, slot 0 is 29 steps away. This overrides
    // the ring formula.
    if (keep > 0 && j < keep) d = S - 1 - j + evicted;
    return d;
  }
  /// Distances the keys can have lie below this (and only those below R carry a bias).
  int64_t biasLimit() const { return std::min(R, S + std::max<int64_t>(evicted, 0)); }
  /// The logit bias of query head (b, h) for every distance below biasLimit() (rounded to T).
  void biasRow(int64_t b, int64_t h, float* out) const {
    const float* rv = rel.data() + (b * H + h) * DR;
    // Entries from the limit on are not written. logits() does not read them, since its distances
    // stay below S plus the evicted count and it looks up a bias only below R.
    const int64_t limit = biasLimit();
    // Row by row of the table, so the distances run along memory.
    std::fill_n(out, limit, 0.0f);
    // Computes the product of the relative query with the table as a weighted sum of table rows.
    // Each row has R entries, of which the first limit ones are used.
    for (int64_t i = 0; i < DR; ++i) axpy(rv[i], table + i * R, out, limit);
    if (t != Dtype::float32)
      for (int64_t e = 0; e < limit; ++e) out[e] = roundTo(t, out[e]);
  }
  /// Logits of the G query heads of (b, kvh) over keys [j0, j1); −∞ for keys out of sight.
  void logits(const Strided& keys, int64_t b, int64_t kvh, int64_t j0, int64_t j1, const std::vector<float>& bias,
              float* out, float* keyRow) const {
    // Consecutive query heads share one key head: with H = 16 and KV = 4, key head 2 serves query
    // heads 8 to 11.
    const int64_t G = H / KV;
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t d = distance(j);
      // A window of 0 or less means no limit. Otherwise only distances below the window are
      // visible, so a window of 4 admits distances 0 to 3.
      const bool visible = d >= 0 && (window <= 0 || d < window);
      if (!visible) {
        // Negative infinity turns into a softmax weight of exactly 0, and the key row need not be
        // read. The output holds G rows of j1 - j0 logits.
        for (int64_t g = 0; g < G; ++g) out[g * (j1 - j0) + (j - j0)] = -std::numeric_limits<float>::infinity();
        continue;
      }
      // The key row is converted once and then used for the G query heads.
      const float* key = keys.rowFloats({b, kvh, j, 0}, D, keyRow);
      for (int64_t g = 0; g < G; ++g) {
        const int64_t h = kvh * G + g;
        float l = dot(q.data() + (b * H + h) * D, key, D) * scale;
        // Keys at a distance of R or more take part without a bias.
        if (d < R) l += bias[size_t(g * R + d)];
        out[g * (j1 - j0) + (j - j0)] = l;
      }
    }
  }
};

void decodeAttentionSingle(KernelContext& c) {
  // Answers one query per head in a single pass: biases, logits, a softmax that includes a sink
  // logit, the weighted sum of values, then the gate. The work item is one key head of one batch
  // row, so each key and value row is fetched once for its G query heads.
  const DecodeAttention a(c);
  const Strided keys(c.input("k")), values(c.input("v"));
  const int64_t B = keys.dim(0), G = a.H / a.KV, S = a.S;
  Array& out = c.output("out");
  char* o = static_cast<char*>(out.mutableRawData());
  const size_t es = tensor::dtypeSize(a.t);
  // A split across threads pays off only for long caches.
  const int64_t itemCost = G * S * a.D * 2 + G * a.biasLimit() * a.DR;
  // The grain is the number of items that together cost about 262144 operations: an item cost of
  // 65536 groups four items into a task, and a larger cost than the target leaves one item per
  // task.
  tensor::parallelFor(B * a.KV, std::max<int64_t>(1, (int64_t(1) << 18) / std::max<int64_t>(itemCost, 1)),
                      [&](int64_t n0, int64_t n1) {
    std::vector<float> bias(static_cast<size_t>(G * a.R)), l(static_cast<size_t>(G * S)), row(static_cast<size_t>(a.D)), acc(static_cast<size_t>(G * a.D));
    for (int64_t n = n0; n < n1; ++n) {
      // Items run key head fastest: with KV = 4, item 6 is batch row 1, key head 2.
      const int64_t b = n / a.KV, kvh = n % a.KV;
      for (int64_t g = 0; g < G; ++g) a.biasRow(b, kvh * G + g, bias.data() + g * a.R);
      a.logits(keys, b, kvh, 0, S, bias, l.data(), row.data());
      std::fill(acc.begin(), acc.end(), 0.0f);
      std::vector<float> weight(static_cast<size_t>(G * S));
      for (int64_t g = 0; g < G; ++g) {
        const int64_t h = kvh * G + g;
        const float sink = a.sinks[size_t(b * a.H + h)];
        // Starting from the sink keeps the maximum finite when every key is hidden. Subtracting
        // the maximum makes the largest exponent 0, so exp() cannot overflow.
        float m = sink;
        for (int64_t j = 0; j < S; ++j) m = std::max(m, l[size_t(g * S + j)]);
        // The sink takes part in the sum but has no value, so the key weights add up to less than
        // 1. A sink of 0 and a single key logit of 0 give that key a weight of 0.5; with no
        // visible key the weighted sum is zero.
        double sum = std::exp(double(sink - m));
        for (int64_t j = 0; j < S; ++j) {
          const float e = std::exp(l[size_t(g * S + j)] - m);
          weight[size_t(g * S + j)] = e;
          sum += e;
        }
        // The probabilities are rounded to T before they weigh the values, as the array path does.
        const float inv = float(1.0 / sum);
        // Very small probabilities can round to 0 here, which the next loop uses to skip value
        // rows.
        for (int64_t j = 0; j < S; ++j) weight[size_t(g * S + j)] = roundTo(a.t, weight[size_t(g * S + j)] * inv);
      }
      for (int64_t j = 0; j < S; ++j) {
        // A value row is read only if at least one of the G heads gives it a non-zero weight, so
        // hidden keys cost no memory traffic.
        bool any = false;
        for (int64_t g = 0; g < G; ++g) any = any || weight[size_t(g * S + j)] != 0.0f;
        if (!any) continue;
        // The scratch row that served the keys is free again, because logits() has finished before
        // the values are read.
        const float* value = values.rowFloats({b, kvh, j, 0}, a.D, row.data());
        for (int64_t g = 0; g < G; ++g) axpy(weight[size_t(g * S + j)], value, acc.data() + g * a.D, a.D);
      }
      for (int64_t g = 0; g < G; ++g) {
        const int64_t h = kvh * G + g;
        float* y = acc.data() + g * a.D;
        const float* gt = a.gate.data() + (b * a.H + h) * a.D;
        // The weighted sum is rounded before the gate is applied and again afterwards. The gate
        // input is a logit; its sigmoid scales each element between 0 and 1.
        for (int64_t i = 0; i < a.D; ++i) y[i] = roundTo(a.t, roundTo(a.t, y[i]) * sigmoid(gt[i]));
        storeFloats(a.t, y, a.D, o + size_t((b * a.H + h) * a.D) * es);
      }
    }
  });
}

void decodeAttentionSplit(KernelContext& c) {
  // Does a share of the decode attention over the key range of one split and leaves normalisation,
  // sink and gate to decodeAttentionReduce. For each query head and split it writes an
  // unnormalised value sum plus the largest logit and the sum of exponentials relative to it.
  const DecodeAttention a(c);
  const Strided keys(c.input("k")), values(c.input("v"));
  const int64_t B = keys.dim(0), G = a.H / a.KV, S = a.S, per = c.templateInt("PER"), splits = c.templateInt("SPLITS");
  float* partial = c.output("partial").mutableData<float>();
  float* stats = c.output("stats").mutableData<float>();
  tensor::parallelFor(B * a.KV * splits, 1, [&](int64_t n0, int64_t n1) {
    std::vector<float> bias(static_cast<size_t>(G * a.R)), l(static_cast<size_t>(G * per)), row(static_cast<size_t>(a.D));
    for (int64_t n = n0; n < n1; ++n) {
      // The split index runs fastest, so the pieces of one key head are neighbouring items.
      const int64_t sp = n % splits, kvh = (n / splits) % a.KV, b = n / (splits * a.KV);
      // Ranges are clamped to the key count: with S = 10 and PER = 4 the splits cover [0, 4), [4,
      // 8) and [8, 10), and a fourth would be empty. The keys are covered completely only when PER
      // times SPLITS reaches S.
      const int64_t j0 = std::min(S, sp * per), j1 = std::min(S, j0 + per), len = j1 - j0;
      // The bias row does not depend on the split, so each split computes it again instead of
      // waiting for another task.
      for (int64_t g = 0; g < G; ++g) a.biasRow(b, kvh * G + g, bias.data() + g * a.R);
      a.logits(keys, b, kvh, j0, j1, bias, l.data(), row.data());
      for (int64_t g = 0; g < G; ++g) {
        // Results are ordered by query head and then split, so the reduction finds the pieces of
        // one head side by side. Each slot is written by exactly one item, so no locking is
        // needed.
        const int64_t h = kvh * G + g, slot = (b * a.H + h) * splits + sp;
        float* acc = partial + slot * a.D;
        std::fill_n(acc, a.D, 0.0f);
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t j = 0; j < len; ++j) m = std::max(m, l[size_t(g * len + j)]);
        float sum = 0;
        // An empty split or one without visible keys keeps a maximum of negative infinity. Going
        // on would compute infinity minus infinity, which is NaN; skipping leaves a sum of 0 and a
        // zero vector.
        if (m > -std::numeric_limits<float>::infinity())
          for (int64_t j = 0; j < len; ++j) {
            const float e = std::exp(l[size_t(g * len + j)] - m);
            if (e == 0.0f) continue;
            sum += e;
            axpy(e, values.rowFloats({b, kvh, j0 + j, 0}, a.D, row.data()), acc, a.D);
          }
        // Both numbers are needed to rescale this split later: the maximum is the exponent that
        // was taken out, the sum is what remains.
        stats[slot * 2] = m;
        stats[slot * 2 + 1] = sum;
      }
    }
  });
}

// Joins the splits of each query head. Every split used its own maximum, so its sums are first
// brought to a common maximum that also includes the sink; the joined vector is then divided by
// the total and gated.
void decodeAttentionReduce(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), splits = c.templateInt("SPLITS");
  const Array& partialIn = c.input("partial");
  const float* partial = partialIn.data<float>();
  const float* stats = c.input("stats").data<float>();
  const std::vector<float> sinks = Strided(c.input("sinks")).all(), gate = Strided(c.input("gate")).all();
  // The first axis counts query heads times splits, so dividing by the splits gives the number of
  // output rows.
  const int64_t rows = partialIn.shape(0) / splits; // B·H
  Array& out = c.output("out");
  char* o = static_cast<char*>(out.mutableRawData());
  const size_t es = tensor::dtypeSize(t);
  tensor::parallelFor(rows, 1, [&](int64_t r0, int64_t r1) {
    std::vector<float> y(static_cast<size_t>(D));
    for (int64_t n = r0; n < r1; ++n) {
      const float sink = sinks[size_t(n)];
      float m = sink;
      for (int64_t s = 0; s < splits; ++s) m = std::max(m, stats[(n * splits + s) * 2]);
      // The sink enters only the denominator. With a sink of 0 and split maxima of 2 and 1 the
      // common maximum is 2, the splits are scaled by 1 and 0.368, and the sink adds 0.135.
      double denom = std::exp(double(sink - m));
      std::fill(y.begin(), y.end(), 0.0f);
      for (int64_t s = 0; s < splits; ++s) {
        const float ms = stats[(n * splits + s) * 2], ls = stats[(n * splits + s) * 2 + 1];
        // A sum of 0 marks a split that contributed no key, and its vector is zero as well.
        if (ls == 0.0f) continue;
        const float f = std::exp(ms - m);
        denom += double(ls) * f;
        axpy(f, partial + (n * splits + s) * D, y.data(), D);
      }
      const float inv = float(1.0 / denom);
      const float* gt = gate.data() + n * D;
      // Only the finished sum is rounded here, while the single pass rounds each probability
      // first. The two routes can therefore differ slightly when T is a 16-bit type.
      for (int64_t i = 0; i < D; ++i) y[size_t(i)] = roundTo(t, roundTo(t, y[size_t(i)] * inv) * sigmoid(gt[i]));
      storeFloats(t, y.data(), D, o + size_t(n * D) * es);
    }
  });
}

// ---- Prompt attention -----------------------------------------------------------------------

/// The 32-bit integers of a small list input.
std::vector<int64_t> integers(const Array& a) {
  // The values are read through a raw int32 pointer below, so other integer types are refused
  // rather than converted.
  if (a.dtype() != tensor::int32) throw tensor::Error("zuruvod2 kernel", "integer parameters must be int32");
  const int32_t* p = a.data<int32_t>();
  // A scalar has no strides to ask for, so its step is 0 and its one element is read. Otherwise
  // the last axis' stride is followed, which fits a flat list.
  const int64_t step = a.ndim() == 0 ? 0 : a.strides().back();
  std::vector<int64_t> out(static_cast<size_t>(a.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = p[int64_t(i) * step];
  return out;
}

// Attention for L query positions at once, with one bias per distance already computed in rel. For
// each query row it lists the visible keys, scores only those, normalises them together with a
// sink logit and adds up the values. Unlike the decode kernels it applies no gate.
void relativeAttention(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), H = c.templateInt("HQ"), KV = c.templateInt("HKV"), R = c.templateInt("R");
  const int64_t window = c.templateInt("WINDOW");
  const Strided q(c.input("q")), keys(c.input("k")), values(c.input("v")), rel(c.input("rel")), sinksIn(c.input("sinks"));
  const std::vector<int64_t> sizes = integers(c.input("sizes")), keyStart = integers(c.input("key_start"));
  if (sizes.size() < 4) throw tensor::Error("zuruvod2_relative_attention", "sizes must hold L, S, keep, evicted");
  // The last L of the S keys belong to the queries of this call; the keys before them come from
  // earlier positions.
  const int64_t L = sizes[0], S = sizes[1], keep = sizes[2], evicted = sizes[3], B = q.dim(0), G = H / KV;
  const float scale = Strided(c.input("scale")).all().at(0);
  Array& out = c.output("out");
  char* o = static_cast<char*>(out.mutableRawData());
  const size_t es = tensor::dtypeSize(t);
  // One work item per (b, key head, query row), serving the G query heads that share the key
  // head so each key and value row is read once for all of them.
  const int64_t typicalKeys = window > 0 ? std::min(window, S) : S;
  // An estimate of the work per query row, used only for grouping. A window of 128 with D = 64 and
  // G = 4 costs 65536, so a task gets two rows.
  const int64_t rowCost = std::max<int64_t>(1, typicalKeys * D * 2 * G);
  tensor::parallelFor(B * KV * L, std::max<int64_t>(1, (int64_t(1) << 17) / rowCost), [&](int64_t n0, int64_t n1) {
    // The logits buffer has room for S keys per head, the most a row can see; the row loop then
    // packs it by the actual count.
    std::vector<float> qRows(static_cast<size_t>(G * D)), relRows(static_cast<size_t>(G * R)),
        scratch(static_cast<size_t>(D)), acc(static_cast<size_t>(G * D)), logits(static_cast<size_t>(G * S));
    std::vector<const float*> qv(static_cast<size_t>(G)), bias(static_cast<size_t>(G));
    std::vector<float> sink(static_cast<size_t>(G)), maxima(static_cast<size_t>(G)), inv(static_cast<size_t>(G));
    std::vector<int64_t> visible;
    visible.reserve(static_cast<size_t>(S));
    for (int64_t n = n0; n < n1; ++n) {
      // Query positions run fastest: with L = 5 and KV = 2, item 7 is position 2 of key head 1 in
      // batch row 0.
      const int64_t i = n % L, kvh = (n / L) % KV, b = n / (L * KV);
      for (int64_t g = 0; g < G; ++g) {
        const int64_t h = kvh * G + g;
        // Each query and bias row gets its own slice of scratch, because the G pointers stay in
        // use through the whole key loop.
        qv[size_t(g)] = q.rowFloats({b, h, i, 0}, D, qRows.data() + g * D);
        bias[size_t(g)] = rel.rowFloats({b, i, h, 0}, R, relRows.data() + g * R);
        loadFloats(sinksIn.dtype(), sinksIn.at({b, i, h}), 1, &sink[size_t(g)]);
        // The sink seeds the maximum, so the maximum is defined even for a row that sees no key.
        maxima[size_t(g)] = sink[size_t(g)];
      }
      // The diagonal is the slot of the query's own key: with S = 10, L = 4 and i = 1 it is 7.
      // Keys below the batch row's start are hidden whatever their distance; a negative start
      // counts as 0.
      const int64_t diagonal = S - L + i, first = std::max<int64_t>(keyStart[size_t(b)], 0);
      // Pinned keys are further back than their slot suggests, by the number of tokens evicted
      // after them.
      auto distanceOf = [&](int64_t j) { return diagonal - j + (j < keep ? evicted : 0); };
      visible.clear();
      auto consider = [&](int64_t j) {
        const int64_t d = distanceOf(j);
        // The one test of visibility. The two loops below only narrow the candidates, so their
        // bounds may be generous but must not leave out a visible key.
        if (j >= first && d >= 0 && (window <= 0 || d < window)) visible.push_back(j);
      };
      // Pinned keys are tried separately, because the evicted count shifts their distance.
      // Stopping after the diagonal leaves out pinned slots that lie ahead of the query.
      const int64_t pinnedEnd = std::min(keep, diagonal + 1);
      for (int64_t j = 0; j < pinnedEnd; ++j) consider(j);
      // Other keys start at the edge of the window: with a diagonal of 7 and a window of 4 the
      // loop runs over slots 4 to 7. Starting no lower than keep also prevents a pinned key from
      // being listed twice.
      const int64_t lo = std::max<int64_t>(keep, window > 0 ? diagonal - window + 1 : 0);
      for (int64_t j = std::max<int64_t>(lo, 0); j <= std::min(diagonal, S - 1); ++j) consider(j);
      // From here on buffers are indexed by position in the visible list, not by key slot, and
      // logits has G rows of V entries.
      const int64_t V = int64_t(visible.size());
      for (int64_t k = 0; k < V; ++k) {
        const int64_t j = visible[size_t(k)], d = distanceOf(j);
        const float* key = keys.rowFloats({b, kvh, j, 0}, D, scratch.data());
        for (int64_t g = 0; g < G; ++g) {
          float l = dot(qv[size_t(g)], key, D) * scale;
          // The bias row has R entries, so keys at a distance of R or more go without one.
          if (d < R) l += bias[size_t(g)][d];
          logits[size_t(g * V + k)] = l;
          maxima[size_t(g)] = std::max(maxima[size_t(g)], l);
        }
      }
      for (int64_t g = 0; g < G; ++g) {
        const float m = maxima[size_t(g)];
        // The sink counts in the sum but adds no value. When no key is visible the sum is exactly
        // 1 and the output row is zero.
        double sum = std::exp(double(sink[size_t(g)] - m));
        float* lg = logits.data() + g * V;
        for (int64_t k = 0; k < V; ++k) {
          lg[k] = std::exp(lg[k] - m);
          sum += lg[k];
        }
        inv[size_t(g)] = float(1.0 / sum);
      }
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int64_t k = 0; k < V; ++k) {
        // The key pass is over, so its scratch can now hold value rows. Each row is read once and
        // spread over the G heads.
        const float* value = values.rowFloats({b, kvh, visible[size_t(k)], 0}, D, scratch.data());
        for (int64_t g = 0; g < G; ++g) {
          // The probability rounded to T before it weighs the value, as the array path does.
          const float p = roundTo(t, logits[size_t(g * V + k)] * inv[size_t(g)]);
          // Probabilities that rounded to 0 are skipped, since they would add nothing.
          if (p != 0.0f) axpy(p, value, acc.data() + g * D, D);
        }
      }
      for (int64_t g = 0; g < G; ++g) {
        float* y = acc.data() + g * D;
        for (int64_t e = 0; e < D; ++e) y[e] = roundTo(t, y[e]);
        // The output is ordered batch row, position, query head, although the items run by key
        // head; each item writes G neighbouring rows of its own.
        storeFloats(t, y, D, o + size_t(((b * L + i) * H + kvh * G + g) * D) * es);
      }
    }
  });
}

// ---- Depth readout --------------------------------------------------------------------------

void depthAttention(KernelContext& c) {
  // For each row, every query takes a softmax over K + 1 source vectors, the K blocks and the
  // partial one, and returns their weighted mean. A source serves as both key and value, and there
  // is no sink, so the weights add up to 1.
  const int64_t K = c.templateInt("K"), D = c.templateInt("D"), Q = c.templateInt("Q");
  const Strided blocks(c.input("blocks")), partial(c.input("partial"));
  const std::vector<float> queries = Strided(c.input("queries")).all();
  const float scale = Strided(c.input("scale")).all().at(0);
  // The number of queries follows from the data and may be several groups of Q.
  const int64_t rows = partial.dim(0), NQ = int64_t(queries.size()) / D;
  if (NQ % Q != 0) throw tensor::Error("zuruvod2_depth_attention", "the queries do not form whole groups");
  float* out = c.output("out").mutableData<float>();
  // Sets the grain: K = 7 with two queries and D = 512 costs 16384 per row, so a task gets four
  // rows.
  const int64_t cost = std::max<int64_t>(1, (K + 1) * NQ * D * 2);
  tensor::parallelFor(rows, std::max<int64_t>(1, (int64_t(1) << 16) / cost), [&](int64_t r0, int64_t r1) {
    std::vector<float> scratch(static_cast<size_t>((K + 1) * D)), weights(static_cast<size_t>(K + 1));
    std::vector<const float*> sources(static_cast<size_t>(K + 1));
    for (int64_t r = r0; r < r1; ++r) {
      // The K + 1 source pointers are used together by all queries, so each has its own scratch
      // slice.
      for (int64_t i = 0; i < K; ++i) sources[size_t(i)] = blocks.rowFloats({i, r, 0}, D, scratch.data() + i * D);
      sources[size_t(K)] = partial.rowFloats({r, 0}, D, scratch.data() + K * D);
      for (int64_t j = 0; j < NQ; ++j) {
        const float* query = queries.data() + j * D;
        // The maximum is taken out before the exponentials, so the largest weight is exp(0) = 1
        // before the division and large scores do not overflow.
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i <= K; ++i) {
          weights[size_t(i)] = dot(sources[size_t(i)], query, D) * scale;
          m = std::max(m, weights[size_t(i)]);
        }
        double sum = 0;
        for (float& w : weights) {
          w = std::exp(w - m);
          sum += w;
        }
        float* y = out + (r * NQ + j) * D;
        std::fill_n(y, D, 0.0f);
        for (int64_t i = 0; i <= K; ++i) axpy(float(weights[size_t(i)] / sum), sources[size_t(i)], y, D);
      }
    }
  });
}

// ---- Row convolution ------------------------------------------------------------------------

void rowConvolution(KernelContext& c) {
  // Runs a four-tap convolution along the time axis of each batch row, adds the unconvolved input,
  // divides by the divisor and optionally adds a base row. The input of a time step is either one
  // row of x, when K is 0, or a weighted sum of K rows of x. Time is cut into blocks that run
  // independently.
  const Dtype t = c.templateDtype("T"), ot = c.templateDtype("OT");
  const int64_t C = c.templateInt("C"), K = c.templateInt("K"), heads = c.templateInt("HEADS");
  const bool sorted = c.templateBool("SORTED"), hasState = c.templateBool("HAS_STATE"),
             hasBase = c.templateBool("HAS_BASE"), dyn = c.templateBool("DYN");
  const Strided x(c.input("x")), state(c.input("state")), base(c.input("base")), taps(c.input("taps"));
  const int64_t L = integers(c.input("params")).at(0);
  const float divisor = Strided(c.input("divisor")).all().at(0);
  const std::vector<float> w = Strided(c.input("conv_weight")).all(); // static [C, 4], dynamic [4, C]
  std::vector<float> weights;
  std::vector<int64_t> order;
  int64_t B = 0;
  if (K > 0) {
    weights = Strided(c.input("weights")).all();
    // With K above 0, x is a flat list of rows, so the batch size comes from the weights, which
    // hold B times L times K values.
    B = int64_t(weights.size()) / (L * K);
    // When the rows of x are stored in another order, this list gives the row for each (batch row,
    // time, k) triple; otherwise the triple's own number is the row.
    if (sorted) {
      const Array& o = c.input("order");
      // uint32 lists are read straight through as contiguous data; other types go to integers(),
      // which throws unless they are int32.
      if (o.dtype() == tensor::uint32) {
        const uint32_t* p = o.data<uint32_t>();
        order.assign(p, p + o.size());
      } else {
        order = integers(o);
      }
    }
  } else {
    B = x.dim(0);
  }
  Array& outArray = c.output("out");
  Array& stateOut = c.output("state_out");
  char* out = static_cast<char*>(outArray.mutableRawData());
  char* so = static_cast<char*>(stateOut.mutableRawData());
  const size_t oes = tensor::dtypeSize(ot), tes = tensor::dtypeSize(t);
  // Blocks hold 16 time steps, rounded up in number: L = 40 gives three blocks that start at 0, 16
  // and 32, the last with 8 steps.
  const int64_t RB = 16, blocks = (L + RB - 1) / RB;
  tensor::parallelFor(B * blocks, 1, [&](int64_t n0, int64_t n1) {
    // Holds the inputs of one block plus the three steps before it, which its first outputs need.
    std::vector<float> in(static_cast<size_t>((RB + 3) * C)), scratch(static_cast<size_t>(C)), y(static_cast<size_t>(C)),
        tapRow(static_cast<size_t>(heads * 4));
    // The input of time t (state rows before 0), rounded to T, into `dst`.
    auto input = [&](int64_t b, int64_t time, float* dst) {
      // Negative times come from the state, oldest first: time -1 is state row 2 and time -3 is
      // row 0. Without a state the past counts as zeros.
      if (time < 0) {
        if (hasState) state.row({b, 3 + time}, C, dst);
        else std::fill_n(dst, C, 0.0f);
      } else if (K == 0) {
        x.row({b, time}, C, dst);
      } else {
        std::fill_n(dst, C, 0.0f);
        for (int64_t k = 0; k < K; ++k) {
          // Weights stay in triple order even when the rows are sorted: with K = 2, the second row
          // at time 2 of batch row 0 is number 5 and uses weight 5 with row order[5].
          const int64_t i = (b * L + time) * K + k, row = sorted ? order[size_t(i)] : i;
          axpy(weights[size_t(i)], x.rowFloats({row, 0}, C, scratch.data()), dst, C);
        }
      }
      // The mixed input is rounded before it is used, so the convolution and the stored state work
      // with the same T values.
      for (int64_t d = 0; d < C; ++d) dst[d] = roundTo(t, dst[d]);
    };
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t b = n / blocks, t0 = (n % blocks) * RB, t1 = std::min(L, t0 + RB);
      // Each block computes its three preceding inputs again instead of taking them from its
      // neighbour. That costs a little double work but leaves no order between tasks.
      for (int64_t time = t0 - 3; time < t1; ++time) input(b, time, in.data() + (time - (t0 - 3)) * C);
      // Only the block that reaches the end writes the state, so each batch row's state has a
      // single writer.
      if (t1 == L) {
        // The next state: the inputs of the last three times (state rows when L < 3).
        std::vector<float> last(static_cast<size_t>(3 * C));
        for (int64_t j = 0; j < 3; ++j) {
          const int64_t time = L - 3 + j;
          if (time >= t0 - 3) std::copy_n(in.data() + (time - (t0 - 3)) * C, C, last.data() + j * C);
          else input(b, time, last.data() + j * C);
        }
        storeFloats(t, last.data(), 3 * C, so + size_t(b * 3 * C) * tes);
      }
      for (int64_t time = t0; time < t1; ++time) {
        // The buffer starts three steps before the block, so index time - t0 is already the input
        // three steps back. With t0 = 16 and time = 18 that is buffer row 2, which holds time 15.
        const float* p0 = in.data() + (time - t0) * C;
        const float *p1 = p0 + C, *p2 = p1 + C, *xt = p2 + C;
        if (dyn) taps.row({b, time}, heads * 4, tapRow.data());
        for (int64_t d = 0; d < C; ++d) {
          float v;
          if (dyn) {
            // The C channels are divided evenly among the heads, and the channels of one head
            // share its four taps.
            const float* tp = tapRow.data() + (d / (C / heads)) * 4;
            // The dynamic weights are stored tap by tap with the newest first, and this sum is not
            // rounded before the input is added.
            const float a = xt[d] * (w[size_t(d)] + tp[0]) + p2[d] * (w[size_t(C + d)] + tp[1]) +
                            p1[d] * (w[size_t(2 * C + d)] + tp[2]) + p0[d] * (w[size_t(3 * C + d)] + tp[3]);
            v = roundTo(t, (a + xt[d]) / divisor);
          } else {
            // The static weights are stored channel by channel with the oldest tap first, so tap 3
            // belongs to the current input. The sum is rounded before the input is added.
            const float a = p0[d] * w[size_t(d * 4)] + p1[d] * w[size_t(d * 4 + 1)] + p2[d] * w[size_t(d * 4 + 2)] +
                            xt[d] * w[size_t(d * 4 + 3)];
            v = roundTo(t, (roundTo(t, a) + xt[d]) / divisor);
          }
          y[size_t(d)] = v;
        }
        // The base is added after the last rounding to T. The total is rounded only by the store,
        // in the output type OT, which may be wider.
        if (hasBase) {
          base.row({b, time}, C, scratch.data());
          for (int64_t d = 0; d < C; ++d) y[size_t(d)] += scratch[size_t(d)];
        }
        storeFloats(ot, y.data(), C, out + size_t((b * L + time) * C) * oes);
      }
    }
  });
}

// ---- Prompt prologue ------------------------------------------------------------------------

void prefillPrologue(KernelContext& c) {
  // Prepares queries, relative queries, keys and values for many positions at once. It applies the
  // same clipping and RMS scaling as attentionPrologue but takes keys and values as they come,
  // without a convolution or state.
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("DH"), H = c.templateInt("HQ"), KV = c.templateInt("HKV"), DR = c.templateInt("DR");
  const bool full = c.templateBool("FULL");
  const Strided q(c.input("q")), r(c.input("r")), k(c.input("k")), v(c.input("v"));
  const std::vector<float> qScale = Strided(c.input("q_scale")).all(), rScale = Strided(c.input("r_scale")).all();
  const std::vector<float> tau = Strided(c.input("tau_in")).all(), thresholds = Strided(c.input("thresholds")).all();
  const int64_t L = integers(c.input("length")).at(0), B = q.dim(0);
  // With FULL, each position has its own tau; the check comes before the tasks, which index the
  // list directly.
  if (full && int64_t(tau.size()) < L) throw tensor::Error("zuruvod2_prefill_prologue", "tau_in needs one value per position");
  const float qkThreshold = thresholds.at(0), relThreshold = thresholds.at(1);
  char* qo = static_cast<char*>(c.output("q_out").mutableRawData());
  char* ro = static_cast<char*>(c.output("r_out").mutableRawData());
  char* ko = static_cast<char*>(c.output("k_out").mutableRawData());
  char* vo = static_cast<char*>(c.output("v_out").mutableRawData());
  const size_t es = tensor::dtypeSize(t);
  // A rough cost per position: 16 query heads, 4 key heads and D = 64 give 7680, so a task gets
  // four positions.
  const int64_t cost = std::max<int64_t>(1, (2 * H + 2 * KV) * D * 3);
  tensor::parallelFor(B * L, std::max<int64_t>(1, (int64_t(1) << 15) / cost), [&](int64_t n0, int64_t n1) {
    // One buffer serves the four parts in turn, so it has the size of the largest.
    std::vector<float> row(static_cast<size_t>(std::max(H * std::max(D, DR), KV * D)));
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t b = n / L, i = n % L;
      // Position i selects the tau, shared by all batch rows. Outside FULL the null pointer makes
      // clipRow skip that step.
      const float* tauPtr = full ? &tau[size_t(i)] : nullptr;
      q.row({b, i}, H * D, row.data());
      for (int64_t h = 0; h < H; ++h) clipRow(t, row.data() + h * D, qScale.data() + h * D, D, qkThreshold, tauPtr);
      storeFloats(t, row.data(), H * D, qo + size_t(n * H * D) * es);
      r.row({b, i}, H * DR, row.data());
      for (int64_t h = 0; h < H; ++h) clipRow(t, row.data() + h * DR, rScale.data() + h * DR, DR, relThreshold, tauPtr);
      storeFloats(t, row.data(), H * DR, ro + size_t(n * H * DR) * es);
      k.row({b, i}, KV * D, row.data());
      // Keys have neither a scale nor a tau, only the threshold they share with the queries.
      for (int64_t h = 0; h < KV; ++h) clipRow(t, row.data() + h * D, nullptr, D, qkThreshold, nullptr);
      storeFloats(t, row.data(), KV * D, ko + size_t(n * KV * D) * es);
      v.row({b, i}, KV * D, row.data());
      for (int64_t h = 0; h < KV; ++h) {
        float* e = row.data() + h * D;
        double sum = 0;
        for (int64_t j = 0; j < D; ++j) sum += double(e[j]) * e[j];
        // Divides by the root mean square of the head; the 1e-6 keeps the factor finite when the
        // head is zero.
        const float inv = 1.0f / std::sqrt(float(sum / double(D)) + 1e-6f);
        for (int64_t j = 0; j < D; ++j) e[j] = roundTo(t, e[j] * inv);
      }
      storeFloats(t, row.data(), KV * D, vo + size_t(n * KV * D) * es);
    }
  });
}

// ---- Expert routing ---------------------------------------------------------------------------

void expertRouting(KernelContext& c) {
  // Picks K experts for each row by biased sigmoid scores and writes their ids and normalised
  // weights. The bias influences only which experts are chosen, while the weights come from the
  // unbiased scores.
  const Array& logitsIn = c.input("logits");
  const int64_t E = logitsIn.shape(-1), K = c.templateInt("K"), rows = logitsIn.size() / E;
  const float* logits = logitsIn.data<float>();
  const std::vector<float> bias = Strided(c.input("bias")).all();
  const float eps = Strided(c.input("eps")).all().at(0), routeScale = Strided(c.input("scale")).all().at(0);
  uint32_t* inds = c.output("inds").mutableData<uint32_t>();
  float* weights = c.output("weights").mutableData<float>();
  tensor::parallelFor(rows, 64, [&](int64_t r0, int64_t r1) {
    // The scores are kept twice, because the selection overwrites the biased copy as it goes.
    std::vector<float> score(static_cast<size_t>(E)), biased(static_cast<size_t>(E));
    for (int64_t r = r0; r < r1; ++r) {
      const float* l = logits + r * E;
      for (int64_t e = 0; e < E; ++e) {
        score[size_t(e)] = sigmoid(l[e]);
        biased[size_t(e)] = score[size_t(e)] + bias[size_t(e)];
      }
      float sum = 0;
      // Takes the maximum K times, which costs K times E steps per row. Scores 0.5, 0.9 and 0.6
      // with biases 0.5, 0 and 0 compare as 1.0, 0.9 and 0.6, so K = 2 yields experts 0 and 1 in
      // that order.
      for (int64_t k = 0; k < K; ++k) {
        int64_t best = -1;
        for (int64_t e = 0; e < E; ++e)
          if (biased[size_t(e)] > -std::numeric_limits<float>::infinity() &&
              (best < 0 || biased[size_t(e)] > biased[size_t(best)]))
            best = e;
        // When no candidate is left, for example because K exceeds E, expert 0 is written so that
        // the id stays within range.
        if (best < 0) best = 0;
        inds[r * K + k] = uint32_t(best);
        weights[r * K + k] = score[size_t(best)];
        sum += score[size_t(best)];
        // Marks the expert as taken. The comparison above is strict, so among equal scores the
        // lower index is taken first.
        biased[size_t(best)] = -std::numeric_limits<float>::infinity();
      }
      // Scores 0.5 and 0.9 become about 0.357 and 0.643, then are multiplied by the scale. The eps
      // keeps the division defined when the scores add up to 0.
      for (int64_t k = 0; k < K; ++k) weights[r * K + k] = weights[r * K + k] / (sum + eps) * routeScale;
    }
  });
}

// ---- Decoding depth mix ----------------------------------------------------------------------

/// Row `index` of a contiguous input of rows of n elements, as floats: in place when it is
/// float32, else copied into `scratch`.
inline const float* denseSpan(const Array& a, int64_t offset, int64_t n, float* scratch) {
  // The offset counts elements from the start of the data and no strides are consulted, so the
  // input has to be contiguous.
  const char* p = static_cast<const char*>(a.rawData()) + size_t(offset) * tensor::dtypeSize(a.dtype());
  if (a.dtype() == tensor::float32) return reinterpret_cast<const float*>(p);
  loadFloats(a.dtype(), p, n, scratch);
  return scratch;
}
// The scratch must have room for n floats, and the returned pointer lasts only until it is
// overwritten.
inline const float* denseRow(const Array& a, int64_t index, int64_t n, float* scratch) {
  return denseSpan(a, index * n, n, scratch);
}

// Expands the whole input to reach its first element, which suits the scalars it is used for; an
// empty input throws.
inline float firstFloat(const Array& a) { return Strided(a).all().at(0); }

inline float sumOfSquares(const float* x, int64_t n) { return dot(x, x, n); }

/// A contiguous input as floats: in place when it is float32, else a copy.
class FloatView {
public:
  // The pointer leads either into the array, which must then outlive the view, or into the view's
  // own copy.
  explicit FloatView(const Array& a) {
    if (a.dtype() == tensor::float32) {
      data_ = a.data<float>();
    } else {
      copy_.resize(static_cast<size_t>(a.size()));
      loadFloats(a.dtype(), a.rawData(), a.size(), copy_.data());
      data_ = copy_.data();
    }
    size_ = a.size();
  }
  const float* data() const { return data_; }
  int64_t size() const { return size_; }

private:
  const float* data_ = nullptr;
  int64_t size_ = 0;
  std::vector<float> copy_;
};

/// tanh or the logistic function of n floats in place, through the array library's SIMD kernels
/// where the CPU has them (the values its tanh and sigmoid operations give).
inline void mapInPlace(tensor::kernels::UnaryOp op, float* x, int64_t n) {
  // The SIMD kernel reports whether it did the work; if not, the scalar loop does. Any operation
  // other than tanh is treated as the logistic function there, so only these two may be passed.
  if (tensor::kernels::unaryFloat32Simd(op, x, x, n)) return;
  for (int64_t i = 0; i < n; ++i) x[i] = op == tensor::kernels::UnaryOp::tanh ? std::tanh(x[i]) : sigmoid(x[i]);
}

/// out[j] = a · B[row0 + j] for j < rows, B a contiguous input of rows of K elements.
void rowsDot(const float* a, int64_t K, const Array& B, int64_t row0, int64_t rows, float* out, float* scratch) {
#if defined(__x86_64__)
  // With AVX2 the whole block of rows goes through one library call, for float32 as well as the
  // two 16-bit types. Other cases fall through to the loop below.
  if (tensor::kernels::useAvx2()) {
    if (B.dtype() == tensor::float32)
      return tensor::kernels::avx2::gemmRow(a, B.data<float>() + row0 * K, K, true, rows, K, 1.0f, 0.0f, out);
    if (B.dtype() == tensor::bfloat16 || B.dtype() == tensor::float16)
      return tensor::kernels::avx2::gemvHalfT(a, static_cast<const uint16_t*>(B.rawData()) + row0 * K, K,
                                              B.dtype() == tensor::bfloat16, rows, K, 1.0f, 0.0f, out);
  }
#endif
  // The scratch must hold a full row of K floats, because a 16-bit row is converted before its
  // product.
  for (int64_t j = 0; j < rows; ++j) out[j] = dot(a, denseRow(B, row0 + j, K, scratch), K);
}

/// out[j] = Σ_k a[k]·B[row0 + k, c0 + j] for j < len: K rows of a contiguous input of rows of
/// `ld` elements, from column c0.
void columnsDot(const float* a, int64_t K, const Array& B, int64_t row0, int64_t ld, int64_t c0, int64_t len,
                float* out, float* scratch) {
#if defined(__x86_64__)
  // Only float32 takes the fast route here; 16-bit inputs are converted span by span in the loop
  // below.
  if (tensor::kernels::useAvx2() && B.dtype() == tensor::float32)
    return tensor::kernels::avx2::gemmRow(a, B.data<float>() + row0 * ld + c0, ld, false, len, K, 1.0f, 0.0f, out);
#endif
  // The loop adds to the output, so it has to start from zero. Rows are walked in memory order
  // instead of forming each column's product separately.
  std::fill_n(out, len, 0.0f);
  for (int64_t k = 0; k < K; ++k) axpy(a[k], denseSpan(B, (row0 + k) * ld + c0, len, scratch), out, len);
}

// Does one decoding step of the depth mix. The new residual is the base plus a four-tap
// convolution of the input; it is normalised and then joins the K stored blocks as the last source
// of a softmax mix, once per query. The residual, its normalised form, the shifted state and the
// mixes are written in the same pass.
void depthMix(KernelContext& c) {
  const Dtype t = c.templateDtype("T"), to = c.templateDtype("TO");
  const int64_t K = c.templateInt("K"), D = c.templateInt("D"), Q = c.templateInt("Q"), NW = c.templateInt("NW");
  const bool hasBase = c.templateBool("HAS_BASE"), hasConv = c.templateBool("HAS_CONV"),
             normOut = c.templateBool("NORM_OUT"), f32Copy = c.templateBool("F32_COPY");
  const Array &blocks = c.input("blocks"), &base = c.input("base"), &x = c.input("x"), &state = c.input("state");
  const std::vector<float> params = Strided(c.input("params")).all();
  const float scale = params.at(0), eps = params.at(1), divisor = params.at(2);
  const FloatView queries(c.input("queries")), convWeight(c.input("conv_weight")), normWeight(c.input("norm_weight"));
  // Sizes are checked up front because the loops use raw pointers. The convolution and output norm
  // weights matter only when their flags are set.
  if (queries.size() < Q * D || (hasConv && convWeight.size() < 4 * D) || (normOut && normWeight.size() < NW * D))
    throw tensor::Error("zuruvod2_depth_mix", "queries must be [Q, D], conv_weight [D, 4] and norm_weight [NW, D]");
  Array& residualOut = c.output("residual_out");
  const int64_t rows = residualOut.shape(0);
  float* residual = residualOut.mutableData<float>();
  float* normed = c.output("normed_out").mutableData<float>();
  Array& readoutOut = c.output("readout");
  char* readout = static_cast<char*>(readoutOut.mutableRawData());
  // The optional outputs are requested only when their flag is set, and the null pointers below
  // stand for their absence.
  float* readoutF32 = f32Copy ? c.output("readout_f32").mutableData<float>() : nullptr;
  char* stateOut = hasConv ? static_cast<char*>(c.output("state_out").mutableRawData()) : nullptr;
  const size_t toSize = tensor::dtypeSize(to), tSize = tensor::dtypeSize(t);
  // Counts the mix plus a fixed share for the convolution and norms: K = 3, Q = 2 and D = 256 cost
  // 6144, so a task gets five rows.
  const int64_t cost = std::max<int64_t>(1, (K + 1) * Q * D * 2 + 8 * D);
  tensor::parallelFor(rows, std::max<int64_t>(1, (int64_t(1) << 15) / cost), [&](int64_t r0, int64_t r1) {
    // The scratch has K rows for the blocks followed by four for the three state rows and the
    // input, so the two groups do not overlap.
    std::vector<float> scratch(static_cast<size_t>((K + 4) * D)), r(static_cast<size_t>(D)),
        y(static_cast<size_t>(D)), w(static_cast<size_t>(K + 1));
    std::vector<const float*> sources(static_cast<size_t>(K));
    for (int64_t row = r0; row < r1; ++row) {
      // The new residual: the base plus the convolved input, the state shifted by the input.
      if (hasBase) {
        // Borrows the first block slice for a moment; the base is copied out before the blocks are
        // loaded there.
        const float* b = denseRow(base, row, D, scratch.data());
        std::copy_n(b, D, r.data());
      } else {
        std::fill(r.begin(), r.end(), 0.0f);
      }
      if (hasConv) {
        float* s = scratch.data() + K * D; // three state rows, then the input
        loadFloats(state.dtype(), static_cast<const char*>(state.rawData()) + size_t(row * 3 * D) * tensor::dtypeSize(state.dtype()),
                   3 * D, s);
        // A float32 input is used in place and the fourth slice stays untouched, so the code below
        // goes through xt rather than through s.
        const float* xt = denseRow(x, row, D, s + 3 * D);
        for (int64_t d = 0; d < D; ++d) {
          const float* wd = convWeight.data() + d * 4;
          // The weights are stored channel by channel with the oldest tap first; the state rows
          // are also oldest first.
          const float a = s[d] * wd[0] + s[D + d] * wd[1] + s[2 * D + d] * wd[2] + xt[d] * wd[3];
          // Three steps round to T: the tap sum, the scaled sum with the input, and later the
          // stored outputs. The addition to the base stays in float.
          r[size_t(d)] += roundTo(t, (roundTo(t, a) + xt[d]) / divisor);
        }
        char* so = stateOut + size_t(row * 3 * D) * tSize;
        // The oldest state row drops out and the raw input becomes the newest, before any
        // convolution.
        storeFloats(t, s + D, 2 * D, so);
        storeFloats(t, xt, D, so + size_t(2 * D) * tSize);
      }
      std::copy(r.begin(), r.end(), residual + row * D);
      // The inverse RMS of the residual, with eps keeping it finite for a zero row. It is used
      // again below to score the residual.
      const float inv = 1.0f / std::sqrt(sumOfSquares(r.data(), D) / float(D) + eps);
      float* n = normed + row * D;
      for (int64_t d = 0; d < D; ++d) n[d] = r[size_t(d)] * inv;
      // Blocks are stored block by block, so with five rows, block 2 of row 3 is at index 13.
      for (int64_t i = 0; i < K; ++i) sources[size_t(i)] = denseRow(blocks, i * rows + row, D, scratch.data() + i * D);
      for (int64_t j = 0; j < Q; ++j) {
        const float* q = queries.data() + j * D;
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i < K; ++i) m = std::max(m, w[size_t(i)] = dot(sources[size_t(i)], q, D) * scale);
        // The residual is scored in its normalised form by scaling the product with the inverse
        // RMS, which saves forming the product with n.
        m = std::max(m, w[size_t(K)] = dot(r.data(), q, D) * scale * inv);
        float sum = 0;
        // Stores each exponential and adds it in one step. The maximum includes the residual's
        // score, so no exponent is above 0.
        for (float& e : w) sum += (e = std::exp(e - m));
        for (float& e : w) e /= sum;
        // Assigns rather than adds, which clears the previous query's result. The residual enters
        // the mix normalised, matching the way it was scored.
        for (int64_t d = 0; d < D; ++d) y[size_t(d)] = w[size_t(K)] * n[d];
        for (int64_t i = 0; i < K; ++i) axpy(w[size_t(i)], sources[size_t(i)], y.data(), D);
        if (normOut) {
          const float yInv = 1.0f / std::sqrt(sumOfSquares(y.data(), D) / float(D) + eps);
          // Each query has its own norm weight row when NW is above 1; otherwise they share the
          // first.
          const float* nw = normWeight.data() + (NW > 1 ? j : 0) * D;
          for (int64_t d = 0; d < D; ++d) y[size_t(d)] = roundTo(t, y[size_t(d)] * yInv * nw[d]);
        }
        storeFloats(to, y.data(), D, readout + size_t((row * Q + j) * D) * toSize);
        // The float32 copy receives the same values before the conversion to TO, for readers that
        // need full precision.
        if (readoutF32) std::copy(y.begin(), y.end(), readoutF32 + (row * Q + j) * D);
      }
    }
  });
}

// ---- Message kernels --------------------------------------------------------------------------

/// The 32-bit scalar (or first element) of an integer input.
inline int64_t firstInteger(const Array& a) { return integers(a).at(0); }

/// in / √(mean(in²) + 1e-6), rounded to T, into `out`.
inline void normalizedRow(Dtype t, const float* in, int64_t n, float* out) {
  // The 1e-6 under the root keeps the factor finite, so a zero row stays zero.
  const float inv = 1.0f / std::sqrt(sumOfSquares(in, n) / float(n) + 1e-6f);
  for (int64_t i = 0; i < n; ++i) out[i] = roundTo(t, in[i] * inv);
}

/// The rows a message kernel blends for stream s of `row`: the input row (`shared`: every stream
/// reads row 0 of the input's stream axis; `perRow`: the input is [rows, Q, D] instead of
/// [S, rows, D]) and the message row first + s.
struct MessageRows {
  // Both arrays are held by reference, so this object must not outlive the kernel call that made
  // it.
  const Array& input;
  const Array& messages;
  int64_t first, D, mstride, rows;
  bool shared;
  const float* in(int64_t s, int64_t row, float* scratch) const {
    // Streams are the outer axis: with three rows, stream 2 of row 1 is at index 7, or at index 1
    // when the streams share one input.
    return denseRow(input, (shared ? 0 : s) * rows + row, D, scratch);
  }
  const float* inPerRow(int64_t s, int64_t row, int64_t q, float* scratch) const {
    // Here the stream axis is the inner one. With q = 1 there is a single row for all streams, so
    // the stream number is dropped.
    return denseRow(input, row * q + (q == 1 ? 0 : s), D, scratch);
  }
  const float* message(int64_t s, int64_t row, float* scratch) const {
    // The bank has mstride message rows for each row: with mstride = 8, first = 4, row 2 and
    // stream 1, index 21 is read.
    return denseRow(messages, row * mstride + first + s, D, scratch);
  }
};

// Collects the inputs shared by the message kernels and checks the range once, so the row
// accessors need no checks inside the tasks. The name is used for the error text.
MessageRows messageRows(KernelContext& c, const char* name, int64_t D, int64_t S, int64_t rows, bool shared) {
  const Array& messages = c.input("messages");
  const int64_t mstride = c.templateInt("MSTRIDE"), first = firstInteger(c.input("first"));
  // The S streams read the rows from first to first + S - 1, which must stay inside one row's
  // share of the bank.
  if (first < 0 || first + S > mstride || messages.size() < rows * mstride * D)
    throw tensor::Error(name, "the message rows lie outside the bank");
  return MessageRows{c.input("input"), messages, first, D, mstride, rows, shared};
}

// First stage of the message blend. For each stream and row it normalises the input and the
// message, joins them into a pair of length 2D and multiplies that by the stream's down matrix,
// giving R values that messageBlend reads as h.
void messageDown(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), S = c.templateInt("S"), R = c.templateInt("R");
  Array& hOut = c.output("h");
  const int64_t rows = hOut.shape(1);
  const MessageRows m = messageRows(c, "zuruvod2_message_down", D, S, rows, c.templateBool("SHARED"));
  const Array& down = c.input("down");
  float* h = hOut.mutableData<float>();
  // Work items of (stream, row, chunk of controller units), each with its own pair.
  const int64_t chunk = std::max<int64_t>(8, std::min<int64_t>(R, (int64_t(1) << 14) / std::max<int64_t>(1, 2 * D)));
  // With D = 512 a chunk has 16 units, so R = 40 is cut into chunks of 16, 16 and 8. Splitting the
  // units lets even a single row occupy several threads.
  const int64_t chunks = (R + chunk - 1) / chunk;
  tensor::parallelFor(S * rows * chunks, 1, [&](int64_t n0, int64_t n1) {
    std::vector<float> pair(static_cast<size_t>(2 * D)), scratch(static_cast<size_t>(2 * D));
    // Chunks of one stream and row are neighbours, so the pair is rebuilt only when the unit
    // changes. A task that starts in the middle of a unit builds its own.
    int64_t built = -1;
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t unit = n / chunks, s = unit / rows, row = unit % rows, o0 = (n % chunks) * chunk;
      if (unit != built) {
        // The input is normalised into the pair before the same scratch is reused for the message;
        // fetching both first could overwrite the input.
        normalizedRow(t, m.in(s, row, scratch.data()), D, pair.data());
        normalizedRow(t, m.message(s, row, scratch.data()), D, pair.data() + D);
        built = unit;
      }
      float* out = h + (s * rows + row) * R + o0;
      const int64_t count = std::min(R, o0 + chunk) - o0;
      // The down matrices are stacked by stream, each with R rows of 2D elements, so stream s
      // starts at row s * R.
      rowsDot(pair.data(), 2 * D, down, s * R + o0, count, out, scratch.data());
      for (int64_t o = 0; o < count; ++o) out[o] = roundTo(t, out[o]);
    }
  });
}

// Second stage: expands h into forget and gain values, takes their tanh and writes (1 - forget) *
// input + gain * message. Columns are cut into pieces of 256, and each piece also leaves its sum
// of squares, so messageNorm gets the norm without reading the blend an extra time.
void messageBlend(KernelContext& c) {
  const int64_t D = c.templateInt("D"), S = c.templateInt("S"), R = c.templateInt("R");
  Array& blendOut = c.output("blend");
  // D = 600 gives three pieces of 256, 256 and 88 columns. messageNorm reads the sums with its own
  // template value C, which has to equal this count.
  const int64_t rows = blendOut.shape(1), C = (D + 255) / 256;
  const MessageRows m = messageRows(c, "zuruvod2_message_blend", D, S, rows, c.templateBool("SHARED"));
  const Array &hIn = c.input("h"), &forget = c.input("forget"), &gain = c.input("gain");
  const float* h = hIn.data<float>();
  float* blend = blendOut.mutableData<float>();
  float* sums = c.output("sums").mutableData<float>();
  // The grain grows as the pieces get cheaper: R = 8 gives four pieces per task.
  tensor::parallelFor(S * rows * C, std::max<int64_t>(1, (int64_t(1) << 14) / std::max<int64_t>(1, 2 * R * 256)),
                      [&](int64_t n0, int64_t n1) {
    std::vector<float> f(256), g(256), scratch(static_cast<size_t>(D));
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t unit = n / C, s = unit / rows, row = unit % rows, d0 = (n % C) * 256, len = std::min<int64_t>(256, D - d0);
      const float* hr = h + (s * rows + row) * R;
      // Only the piece's columns of the stream's R matrix rows are read, starting at column d0.
      columnsDot(hr, R, forget, s * R, D, d0, len, f.data(), scratch.data());
      columnsDot(hr, R, gain, s * R, D, d0, len, g.data(), scratch.data());
      mapInPlace(tensor::kernels::UnaryOp::tanh, f.data(), len);
      mapInPlace(tensor::kernels::UnaryOp::tanh, g.data(), len);
      // The whole row is fetched and then shifted to the piece, because 16-bit rows are converted
      // from their first column on.
      const float* in = m.in(s, row, scratch.data()) + d0;
      float* b = blend + (s * rows + row) * D + d0;
      // The input's share is written before the message is fetched, as both may use the same
      // scratch.
      for (int64_t d = 0; d < len; ++d) b[d] = (1.0f - f[size_t(d)]) * in[d];
      const float* msg = m.message(s, row, scratch.data()) + d0;
      for (int64_t d = 0; d < len; ++d) b[d] += g[size_t(d)] * msg[d];
      // Each piece has its own slot, so tasks do not add to a common total.
      sums[(s * rows + row) * C + n % C] = sumOfSquares(b, len);
    }
  });
}

// Third stage: adds up the partial sums of squares of each blended row, divides the row by its RMS
// and applies the stream's norm weight. The blend itself is read only in the final multiplication.
void messageNorm(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), S = c.templateInt("S"), C = c.templateInt("C"), NW = c.templateInt("NW");
  const bool f32Copy = c.templateBool("F32_COPY");
  const Array& blendIn = c.input("blend");
  const int64_t rows = blendIn.shape(1);
  const float* blend = blendIn.data<float>();
  const float* sums = c.input("sums").data<float>();
  const FloatView normWeight(c.input("norm_weight"));
  const float eps = firstFloat(c.input("eps"));
  Array& outArray = c.output("out");
  char* out = static_cast<char*>(outArray.mutableRawData());
  float* outF32 = f32Copy ? c.output("out_f32").mutableData<float>() : nullptr;
  const size_t es = tensor::dtypeSize(t);
  tensor::parallelFor(S * rows, std::max<int64_t>(1, (int64_t(1) << 14) / std::max<int64_t>(1, 4 * D)),
                      [&](int64_t n0, int64_t n1) {
    std::vector<float> y(static_cast<size_t>(D));
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t s = n / rows;
      float total = 0;
      // The pieces are added in a fixed order, so the total does not depend on which thread
      // finished first.
      for (int64_t k = 0; k < C; ++k) total += sums[n * C + k];
      const float inv = 1.0f / std::sqrt(total / float(D) + eps);
      const float* b = blend + n * D;
      // One weight row per stream when NW is above 1, otherwise one for all streams.
      const float* nw = normWeight.data() + (NW > 1 ? s : 0) * D;
      for (int64_t d = 0; d < D; ++d) y[size_t(d)] = roundTo(t, nw[d] * b[d] * inv);
      storeFloats(t, y.data(), D, out + size_t(n * D) * es);
      // The copy holds the values after rounding to T, so it agrees with the stored output and
      // only saves the reader a conversion.
      if (outF32) std::copy(y.begin(), y.end(), outF32 + n * D);
    }
  });
}

// Writes the normalised input and message side by side, the same pair that messageDown builds
// internally, and stops there without a matrix product.
void messagePair(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), S = c.templateInt("S"), Q = c.templateInt("Q");
  Array& pairOut = c.output("pair");
  const int64_t rows = pairOut.shape(1);
  // Sharing is passed as false because this kernel reads through inPerRow, which handles a single
  // common row through Q = 1 instead.
  const MessageRows m = messageRows(c, "zuruvod2_message_pair", D, S, rows, false);
  char* pair = static_cast<char*>(pairOut.mutableRawData());
  const size_t es = tensor::dtypeSize(t);
  tensor::parallelFor(S * rows, std::max<int64_t>(1, (int64_t(1) << 14) / std::max<int64_t>(1, 8 * D)),
                      [&](int64_t n0, int64_t n1) {
    std::vector<float> p(static_cast<size_t>(2 * D)), scratch(static_cast<size_t>(D));
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t s = n / rows, row = n % rows;
      // The two halves are made one after the other, since both fetches use the same scratch.
      normalizedRow(t, m.inPerRow(s, row, Q, scratch.data()), D, p.data());
      normalizedRow(t, m.message(s, row, scratch.data()), D, p.data() + D);
      storeFloats(t, p.data(), 2 * D, pair + size_t(n * 2 * D) * es);
    }
  });
}

// Blends and normalises in one go, with forget and gain values supplied as inputs before their
// tanh. As each item handles a whole row, it needs no partial sums such as messageBlend leaves for
// messageNorm.
void messageBlendNorm(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), S = c.templateInt("S"), Q = c.templateInt("Q"), NW = c.templateInt("NW");
  Array& outArray = c.output("out");
  const int64_t rows = outArray.shape(1);
  const MessageRows m = messageRows(c, "zuruvod2_message_blend_norm", D, S, rows, false);
  const Array &f = c.input("f"), &g = c.input("g");
  const FloatView normWeight(c.input("norm_weight"));
  const float eps = firstFloat(c.input("eps"));
  char* out = static_cast<char*>(outArray.mutableRawData());
  const size_t es = tensor::dtypeSize(t);
  tensor::parallelFor(S * rows, std::max<int64_t>(1, (int64_t(1) << 14) / std::max<int64_t>(1, 16 * D)),
                      [&](int64_t n0, int64_t n1) {
    std::vector<float> o(static_cast<size_t>(D)), fs(static_cast<size_t>(D)), gs(static_cast<size_t>(D)),
        scratch(static_cast<size_t>(D));
    for (int64_t n = n0; n < n1; ++n) {
      const int64_t s = n / rows, row = n % rows;
      // f and g are copied even when they are float32, because tanh is then applied in place and
      // the inputs must stay unchanged.
      loadFloats(f.dtype(), static_cast<const char*>(f.rawData()) + size_t(n * D) * tensor::dtypeSize(f.dtype()), D, fs.data());
      loadFloats(g.dtype(), static_cast<const char*>(g.rawData()) + size_t(n * D) * tensor::dtypeSize(g.dtype()), D, gs.data());
      mapInPlace(tensor::kernels::UnaryOp::tanh, fs.data(), D);
      mapInPlace(tensor::kernels::UnaryOp::tanh, gs.data(), D);
      const float* in = m.inPerRow(s, row, Q, scratch.data());
      // Finished before the message is fetched into the same scratch.
      for (int64_t d = 0; d < D; ++d) o[size_t(d)] = (1.0f - fs[size_t(d)]) * in[d];
      const float* msg = m.message(s, row, scratch.data());
      for (int64_t d = 0; d < D; ++d) o[size_t(d)] += gs[size_t(d)] * msg[d];
      // The norm is taken of the unrounded blend; rounding happens once, after the weight and the
      // factor are applied.
      const float inv = 1.0f / std::sqrt(sumOfSquares(o.data(), D) / float(D) + eps);
      const float* nw = normWeight.data() + (NW > 1 ? s : 0) * D;
      for (int64_t d = 0; d < D; ++d) o[size_t(d)] = roundTo(t, nw[d] * o[size_t(d)] * inv);
      storeFloats(t, o.data(), D, out + size_t(n * D) * es);
    }
  });
}

// ---- Fused expert gate-up and down ----------------------------------------------------------

/// The quantized projection inputs of the expert kernels (w, scales, biases, global_scale) and
/// their template values, as matrices of the array library's quantized products.
struct ExpertWeights {
  // The arrays are held by reference and the matrices made from them point into their data, so
  // both are valid only during the kernel call.
  const Array &w, &scales, &biases;
  std::vector<float> globalScale;
  qk::Mode mode;
  qk::ScaleType scaleType;
  int bits, groupSize;
  bool affine;

  ExpertWeights(KernelContext& c, const char* name)
      : w(c.input("w")), scales(c.input("scales")), biases(c.input("biases")), bits(c.templateInt("BITS")),
        groupSize(c.templateInt("GS")), affine(c.templateBool("AFFINE")) {
    // Words, rows and experts are later addressed by plain arithmetic on this three-axis layout.
    if (w.dtype() != tensor::uint32 || w.ndim() != 3) throw tensor::Error(name, "w must hold packed 32-bit words [E, out, in]");
    // The list stays empty without HAS_GS, and matrix() then uses a factor of 1.
    if (c.templateBool("HAS_GS")) globalScale = Strided(c.input("global_scale")).all();
    // Without affine, the format follows from the two sizes: 8 bits mean mxfp8, otherwise groups
    // of 16 mean nvfp4 and other groups mxfp4. The bit width is tested first.
    mode = affine ? qk::Mode::affine : bits == 8 ? qk::Mode::mxfp8 : groupSize == 16 ? qk::Mode::nvfp4 : qk::Mode::mxfp4;
    switch (scales.dtype()) {
    case Dtype::float32: scaleType = qk::ScaleType::f32; break;
    case Dtype::float16: scaleType = qk::ScaleType::f16; break;
    case Dtype::bfloat16: scaleType = qk::ScaleType::bf16; break;
    case Dtype::uint8: scaleType = qk::ScaleType::u8; break;
    default: throw tensor::Error(name, "scales of an unsupported type");
    }
    // Byte scales and affine mode exclude each other, and affine mode also needs one bias per
    // scale. Any other combination would be read in the wrong format.
    if (affine != (scaleType != qk::ScaleType::u8) || (affine && biases.size() != scales.size()))
      throw tensor::Error(name, "affine experts need float scales and biases, the fp formats scale bytes");
  }
  int64_t experts() const { return w.shape(0); }
  /// Expert e's matrix [out, in].
  qk::QMatrix matrix(int64_t e) const {
    // The column count follows from the packed words: 512 words at 4 bits hold 4096 columns, which
    // makes 64 groups of 64.
    const int64_t rows = w.shape(1), words = w.shape(2), cols = words * 32 / bits, groups = cols / groupSize;
    const size_t sb = tensor::dtypeSize(scales.dtype());
    qk::QMatrix q;
    // Experts lie one after another, so expert e starts e whole matrices in, counted in words here
    // and in groups for the scales.
    q.w = w.data<uint32_t>() + e * rows * words;
    q.scales = static_cast<const char*>(scales.rawData()) + size_t(e * rows * groups) * sb;
    q.biases = affine ? static_cast<const char*>(biases.rawData()) + size_t(e * rows * groups) * sb : nullptr;
    q.scaleType = scaleType;
    q.mode = mode;
    q.bits = bits;
    q.groupSize = groupSize;
    q.rows = rows;
    q.cols = cols;
    q.outScale = globalScale.empty() ? 1.0f : globalScale.at(size_t(e)) / qk::kGlobalScaleDivisor;
    return q;
  }
};

/// The routed pairs' expert ids, each checked against the expert count.
std::vector<int64_t> expertIds(const Array& indices, int64_t pairs, int64_t experts, const char* name) {
  // The ids are unsigned, so after widening to 64 bits only the upper bound needs a check. It
  // happens before matrix() turns an id into an address.
  if (indices.dtype() != tensor::uint32 || indices.size() < pairs) throw tensor::Error(name, "indices must be uint32 [R, KE]");
  const uint32_t* p = indices.data<uint32_t>();
  std::vector<int64_t> ids(p, p + pairs);
  for (int64_t e : ids)
    if (e >= experts) throw tensor::Error(name, "an expert index is out of range");
  return ids;
}

/// y[p] = x[row of p] · W_{ids[p]}ᵀ for every routed pair, one run per pair in one pass over the
/// pool (the array library's quantized products; 16-bit inputs are read as its gathered product
/// reads them).
void expertProducts(const ExpertWeights& weights, const std::vector<int64_t>& ids, const float* x, int64_t rowOf,
                    int64_t width, bool roundInput, float* y, int64_t outWidth) {
  const int64_t pairs = int64_t(ids.size());
  // Sized in advance because each run keeps a pointer to its matrix; growing the vector would move
  // the elements and leave those pointers dangling.
  std::vector<qk::QMatrix> mats(static_cast<size_t>(pairs));
  std::vector<qk::Run> runs(static_cast<size_t>(pairs));
  for (int64_t p = 0; p < pairs; ++p) {
    mats[size_t(p)] = weights.matrix(ids[size_t(p)]);
    if (mats[size_t(p)].cols != width) throw tensor::Error("zuruvod2 expert kernel", "the input width does not fit the experts");
    // rowOf is the number of neighbouring pairs that share an input row: with 4, pair 6 reads row
    // 1, and with 1 each pair has an input row of its own. Each run writes a separate output row.
    runs[size_t(p)] = qk::Run{x + (p / rowOf) * width, width, 1, &mats[size_t(p)], y + p * outWidth, outWidth, roundInput};
  }
  qk::qmmRuns(runs.data(), pairs, true);
}

// First half of the expert layer: multiplies each input row with the fused gate and up matrix of
// its KE experts and combines the two halves into the activation that expertDown takes. The
// activation is capped gate times sigmoid of the gate times capped up.
void expertGateUp(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t din = c.templateInt("DIN"), I = c.templateInt("I"), KE = c.templateInt("KE");
  const ExpertWeights weights(c, "zuruvod2_expert_gate_up");
  Array& actOut = c.output("act");
  const int64_t rows = actOut.shape(0), pairs = rows * KE;
  const std::vector<int64_t> ids = expertIds(c.input("indices"), pairs, weights.experts(), "zuruvod2_expert_gate_up");
  const std::vector<float> caps = Strided(c.input("caps")).all();
  // Entry 0 caps the gate and entry 1 the up values; both are read below.
  if (caps.size() < 2) throw tensor::Error("zuruvod2_expert_gate_up", "caps must hold the gate and up caps");
  const Array& xIn = c.input("x");
  std::vector<float> x(static_cast<size_t>(rows * din)), y(static_cast<size_t>(pairs * 2 * I));
  loadFloats(xIn.dtype(), xIn.rawData(), rows * din, x.data());
  expertProducts(weights, ids, x.data(), KE, din, t != Dtype::float32, y.data(), 2 * I);
  // Rows alternate gate and up; each is rounded to T as the products' output is.
  const int64_t n = pairs * I;
  std::vector<float> gate(static_cast<size_t>(n)), up(static_cast<size_t>(n)), cappedGate(static_cast<size_t>(n)),
      act(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    // Undoes the interleaving: columns 0 and 1 of the product become gate 0 and up 0, columns 2
    // and 3 gate 1 and up 1.
    gate[size_t(j)] = roundTo(t, y[size_t(2 * j)]);
    up[size_t(j)] = roundTo(t, y[size_t(2 * j + 1)]);
  }
  // cap·tanh(v / cap), a cap of 0 leaving v as it is (a negative cap caps at its magnitude).
  auto capped = [&](std::vector<float>& v, float cap) {
    // Returns before the division, which a cap of 0 would turn into infinities or NaN. With a cap
    // of 10, a value of 20 becomes 10 * tanh(2), about 9.64, and small values barely change.
    if (cap == 0) return;
    for (float& e : v) e /= cap;
    mapInPlace(tensor::kernels::UnaryOp::tanh, v.data(), n);
    for (float& e : v) e *= cap;
  };
  // The gate is needed twice, capped as a factor and uncapped inside the sigmoid, so the copy is
  // made before either step changes it.
  cappedGate = gate;
  capped(cappedGate, caps[0]);
  capped(up, caps[1]);
  mapInPlace(tensor::kernels::UnaryOp::sigmoid, gate.data(), n);
  // The three factors are multiplied in float and rounded once.
  for (int64_t j = 0; j < n; ++j) act[size_t(j)] = roundTo(t, cappedGate[size_t(j)] * gate[size_t(j)] * up[size_t(j)]);
  storeFloats(t, act.data(), n, actOut.mutableRawData());
}

/// Steps shared by the down kernel and the epilogue, for one row: m = Σ_k outputs_k·weights_k
/// rounded to T, the four-tap convolution of m over the state (rounded at the taps and after the
/// divisor), then residual + y in T; the next state is (s1, s2, m).
void expertEpilogueRow(Dtype t, int64_t D, int64_t KE, const std::function<const float*(int64_t k)>& output,
                       const float* weights, const float* residual, const float* s, const float* w, float divisor,
                       char* hidden, char* stateOut) {
  // Buffers for one row: mb collects the mixed expert output and starts at zero, since axpy adds
  // to it.
  std::vector<float> mb(static_cast<size_t>(D), 0.0f), y(static_cast<size_t>(D));
  // Each expert's vector is used up before the next is requested, so output(k) may convert on
  // demand.
  for (int64_t k = 0; k < KE; ++k) axpy(weights[k], output(k), mb.data(), D);
  for (float& e : mb) e = roundTo(t, e);
  for (int64_t d = 0; d < D; ++d) {
    const float* wd = w + d * 4;
    // The weights run from the oldest tap to the newest, and the mixed output takes the place of
    // the newest input.
    const float a = s[d] * wd[0] + s[D + d] * wd[1] + s[2 * D + d] * wd[2] + mb[size_t(d)] * wd[3];
    // Rounds after the tap sum, after the division and after the residual is added. Leaving out a
    // step would change the results for 16-bit types.
    y[size_t(d)] = roundTo(t, residual[d] + roundTo(t, (roundTo(t, a) + mb[size_t(d)]) / divisor));
  }
  const size_t es = tensor::dtypeSize(t);
  storeFloats(t, y.data(), D, hidden);
  // The state gets the mixed output from before the convolution, so the next step convolves
  // unfiltered inputs.
  storeFloats(t, s + D, 2 * D, stateOut);
  storeFloats(t, mb.data(), D, stateOut + size_t(2 * D) * es);
}

/// The epilogue inputs of a kernel: weights [R, KE], residual [R, D], state [R, 3, D], the
/// convolution weight [D, 4] and the divisor; the outputs hidden and state_out.
struct EpilogueIO {
  // The weights are copied to dense floats, while residual and state stay references and are
  // converted row by row in run().
  std::vector<float> weights, w;
  float divisor;
  const Array &residual, &state;
  char *hidden, *stateOut;
  int64_t rows;
  EpilogueIO(KernelContext& c, int64_t D, int64_t KE, const char* name)
      : weights(Strided(c.input("weights")).all()), w(Strided(c.input("conv_weight")).all()),
        divisor(firstFloat(c.input("divisor"))), residual(c.input("residual")), state(c.input("state")),
        hidden(static_cast<char*>(c.output("hidden").mutableRawData())),
        stateOut(static_cast<char*>(c.output("state_out").mutableRawData())), rows(c.output("hidden").shape(0)) {
    // Checked before any task starts, because run() reads the rows at computed offsets without
    // further checks.
    if (int64_t(weights.size()) < rows * KE || int64_t(w.size()) < 4 * D || residual.size() < rows * D ||
        state.size() < rows * 3 * D)
      throw tensor::Error(name, "weights [R, KE], residual [R, D], state [R, 3, D] and conv_weight [D, 4] are needed");
  }
  /// Runs the epilogue of every row, `output(row, k)` giving the row's expert outputs.
  void run(Dtype t, int64_t D, int64_t KE, const std::function<const float*(int64_t row, int64_t k, float* scratch)>& output) {
    const size_t es = tensor::dtypeSize(t);
    // Rows are independent and each has its own place in both outputs, so they can run in any
    // order.
    tensor::parallelFor(rows, 1, [&](int64_t r0, int64_t r1) {
      std::vector<float> s(static_cast<size_t>(3 * D)), res(static_cast<size_t>(D)), scratch(static_cast<size_t>(KE * D));
      for (int64_t row = r0; row < r1; ++row) {
        loadFloats(state.dtype(), static_cast<const char*>(state.rawData()) + size_t(row * 3 * D) * tensor::dtypeSize(state.dtype()),
                   3 * D, s.data());
        const float* r = denseRow(residual, row, D, res.data());
        // Gives each expert its own slice of the scratch, so converted vectors do not overwrite
        // each other. The callback may ignore it and return a pointer to data of its own.
        expertEpilogueRow(t, D, KE, [&](int64_t k) { return output(row, k, scratch.data() + k * D); },
                          weights.data() + row * KE, r, s.data(), w.data(), divisor, hidden + size_t(row * D) * es,
                          stateOut + size_t(row * 3 * D) * es);
      }
    });
  }
};

// Second half of the expert layer: multiplies each pair's activation with its expert's down
// matrix, then hands the results to the epilogue, which mixes them by routing weight, convolves
// and adds the residual.
void expertDown(KernelContext& c) {
  const Dtype t = c.templateDtype("T");
  const int64_t K = c.templateInt("K"), D = c.templateInt("D"), KE = c.templateInt("KE");
  const ExpertWeights weights(c, "zuruvod2_expert_down");
  EpilogueIO io(c, D, KE, "zuruvod2_expert_down");
  // Routed pairs are numbered row by row, so expert k of row r is pair r * KE + k throughout.
  const int64_t pairs = io.rows * KE;
  const std::vector<int64_t> ids = expertIds(c.input("indices"), pairs, weights.experts(), "zuruvod2_expert_down");
  const Array& actIn = c.input("act");
  if (actIn.size() < pairs * K) throw tensor::Error("zuruvod2_expert_down", "act must be [R, KE, K]");
  std::vector<float> act(static_cast<size_t>(pairs * K)), y(static_cast<size_t>(pairs * D));
  loadFloats(actIn.dtype(), actIn.rawData(), pairs * K, act.data());
  // Each pair has its own activation row, hence 1 where the gate-up kernel passes KE.
  expertProducts(weights, ids, act.data(), 1, K, t != Dtype::float32, y.data(), D);
  // Each expert's output rounded to T, as the products' output is, then the epilogue.
  for (float& e : y) e = roundTo(t, e);
  // The products are already floats in y, so the callback returns a pointer into it and needs no
  // scratch.
  io.run(t, D, KE, [&](int64_t row, int64_t k, float*) { return y.data() + (row * KE + k) * D; });
}

// ---- Expert epilogue ------------------------------------------------------------------------

void expertEpilogue(KernelContext& c) {
  // Runs the same epilogue as expertDown on expert outputs that were computed elsewhere.
  const Dtype t = c.templateDtype("T");
  const int64_t D = c.templateInt("D"), KE = c.templateInt("KE");
  EpilogueIO io(c, D, KE, "zuruvod2_expert_epilogue");
  const Array& outputs = c.input("outputs");
  if (outputs.size() < io.rows * KE * D) throw tensor::Error("zuruvod2_expert_epilogue", "outputs must be [R, KE, D]");
  // float32 outputs are used in place; others are converted into the slice that run() provides for
  // expert k.
  io.run(t, D, KE, [&](int64_t row, int64_t k, float* scratch) { return denseRow(outputs, row * KE + k, D, scratch); });
}

void registerBodies() {
  // Both kernel classes call this from their constructors, so the flag makes sure that the bodies
  // are registered once, also when two threads construct them at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    using tensor::fast::registerKernel;
    // The names must match those given to customKernel below, since they are what links a handle
    // to its body.
    registerKernel("zuruvod2_attention_prologue", attentionPrologue);
    registerKernel("zuruvod2_decode_attention", decodeAttentionSingle);
    registerKernel("zuruvod2_decode_attention_split", decodeAttentionSplit);
    registerKernel("zuruvod2_decode_attention_reduce", decodeAttentionReduce);
    registerKernel("zuruvod2_expert_routing", expertRouting);
    registerKernel("zuruvod2_relative_attention", relativeAttention);
    registerKernel("zuruvod2_depth_attention", depthAttention);
    registerKernel("zuruvod2_row_convolution", rowConvolution);
    registerKernel("zuruvod2_prefill_prologue", prefillPrologue);
    registerKernel("zuruvod2_depth_mix", depthMix);
    registerKernel("zuruvod2_message_down", messageDown);
    registerKernel("zuruvod2_message_blend", messageBlend);
    registerKernel("zuruvod2_message_norm", messageNorm);
    registerKernel("zuruvod2_message_pair", messagePair);
    registerKernel("zuruvod2_message_blend_norm", messageBlendNorm);
    registerKernel("zuruvod2_expert_epilogue", expertEpilogue);
    registerKernel("zuruvod2_expert_gate_up", expertGateUp);
    registerKernel("zuruvod2_expert_down", expertDown);
  });
}

using tensor::fast::customKernel;

} // namespace

// Builds the handles for prompt processing and routing. The input and output names listed here are
// the ones the bodies ask for by string, so renaming one means changing both places.
Zuruvod2Kernels::Zuruvod2Kernels()
    : depthAttention(customKernel("zuruvod2_depth_attention", {"blocks", "partial", "queries", "scale"}, {"out"})),
      relativeAttention(customKernel("zuruvod2_relative_attention",
                                     {"q", "k", "v", "rel", "sinks", "key_start", "sizes", "scale"}, {"out"}, false)),
      expertRouting(customKernel("zuruvod2_expert_routing", {"logits", "bias", "eps", "scale"}, {"inds", "weights"})),
      rowConvolution(customKernel("zuruvod2_row_convolution",
                                  {"x", "order", "weights", "state", "base", "conv_weight", "taps", "params", "divisor"},
                                  {"out", "state_out"}, false)),
      messagePair(customKernel("zuruvod2_message_pair", {"input", "messages", "first"}, {"pair"})),
      messageBlendNorm(customKernel("zuruvod2_message_blend_norm",
                                    {"input", "messages", "first", "f", "g", "norm_weight", "eps"}, {"out"})),
      prefillPrologue(customKernel("zuruvod2_prefill_prologue",
                                   {"q", "r", "k", "v", "q_scale", "r_scale", "tau_in", "length", "thresholds"},
                                   {"q_out", "r_out", "k_out", "v_out"}, false)) {
  registerBodies();
}

const Zuruvod2Kernels& Zuruvod2Kernels::shared() {
  // Built on the first call; the language guarantees that concurrent first calls construct it only
  // once.
  static const Zuruvod2Kernels kernels;
  return kernels;
}

namespace {
// Shared by the single-pass and the split kernel, because DecodeAttention reads the same inputs
// for both.
const std::vector<std::string> decodeAttentionInputs{"q", "k", "v", "rel", "table", "sinks", "gate", "params", "scale"};
}

// Builds the handles for the decoding step. The split handle's partial and stats outputs are
// inputs of the reduce handle, which takes the sinks and the gate as well.
Zuruvod2DecodeKernels::Zuruvod2DecodeKernels()
    : single(customKernel("zuruvod2_decode_attention", decodeAttentionInputs, {"out"}, false)),
      split(customKernel("zuruvod2_decode_attention_split", decodeAttentionInputs, {"partial", "stats"}, false)),
      reduce(customKernel("zuruvod2_decode_attention_reduce", {"partial", "stats", "sinks", "gate"}, {"out"}, false)),
      attentionPrologue(customKernel("zuruvod2_attention_prologue",
                                     {"q", "r", "k", "v", "k_taps", "v_taps", "k_weight", "v_weight", "k_state",
                                      "v_state", "q_scale", "r_scale", "tau_in", "params"},
                                     {"q_out", "r_out", "k_out", "v_out", "k_state_out", "v_state_out"}, false)),
      expertEpilogue(customKernel("zuruvod2_expert_epilogue",
                                  {"outputs", "weights", "residual", "state", "conv_weight", "divisor"},
                                  {"hidden", "state_out"})),
      expertGateUp(customKernel("zuruvod2_expert_gate_up",
                                {"x", "w", "scales", "biases", "global_scale", "indices", "caps"}, {"act"})),
      expertDown(customKernel("zuruvod2_expert_down",
                              {"act", "w", "scales", "biases", "global_scale", "indices", "weights", "residual",
                               "state", "conv_weight", "divisor"},
                              {"hidden", "state_out"})),
      depthMix(customKernel("zuruvod2_depth_mix",
                            {"blocks", "base", "x", "state", "conv_weight", "queries", "norm_weight", "params"},
                            {"residual_out", "normed_out", "readout", "readout_f32", "state_out"})),
      messageDown(customKernel("zuruvod2_message_down", {"input", "messages", "first", "down"}, {"h"})),
      messageBlend(customKernel("zuruvod2_message_blend", {"input", "messages", "first", "h", "forget", "gain"},
                                {"blend", "sums"})),
      messageNorm(customKernel("zuruvod2_message_norm", {"blend", "sums", "norm_weight", "eps"}, {"out", "out_f32"})) {
  // Makes the bodies available even when this class is the first of the two to be constructed.
  registerBodies();
}

const Zuruvod2DecodeKernels& Zuruvod2DecodeKernels::shared() {
  // Separate from the other set, so a program that never decodes does not build these handles.
  static const Zuruvod2DecodeKernels kernels;
  return kernels;
}

// Relaxed ordering is enough because the flag protects no other data; a reader may see a change
// slightly late.
bool zuruvod2KernelsEnabled() { return kernelsEnabled.load(std::memory_order_relaxed); }
void setZuruvod2KernelsEnabled(bool enabled) { kernelsEnabled.store(enabled, std::memory_order_relaxed); }

} // namespace pellucor
