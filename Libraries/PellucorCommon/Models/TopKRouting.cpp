/*
 * Picks the k best experts per row of router scores, either with one custom kernel or with a chain
 * of array operations. moeRouterTopK asks supportsFusedRouterTopK and takes the kernel for a
 * single row, the chain for the rest. The kernel turns each score into a 64-bit integer key,
 * partially sorts the keys, then writes indices and optionally normalised scores. Sums and
 * quotients are computed in float32 and rounded to the scores' own type at each step.
 */
#include "PellucorCommon/Models/TopKRouting.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/CustomKernel.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace pellucor {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr const char* kernelName = "router_topk_norm";

// Element access in the kernel's value type T, with T's own rounding of sums and quotients.
template <typename T> struct Element;
// Each specialisation loads to float, rounds a float to the precision of T and stores it back. For
// float and double, round is the identity, so double scores are ranked and summed in float
// precision.
template <> struct Element<float> {
  static float load(const void* p, int64_t i) { return static_cast<const float*>(p)[i]; }
  static float round(float v) { return v; }
  static void store(void* p, int64_t i, float v) { static_cast<float*>(p)[i] = v; }
};
template <> struct Element<double> {
  static float load(const void* p, int64_t i) { return float(static_cast<const double*>(p)[i]); }
  static float round(float v) { return v; }
  static void store(void* p, int64_t i, float v) { static_cast<double*>(p)[i] = double(v); }
};
template <> struct Element<tensor::Half> {
  static float load(const void* p, int64_t i) { return tensor::halfToFloat(static_cast<const uint16_t*>(p)[i]); }
  static float round(float v) { return tensor::halfToFloat(tensor::floatToHalf(v)); }
  static void store(void* p, int64_t i, float v) { static_cast<uint16_t*>(p)[i] = tensor::floatToHalf(v); }
};
template <> struct Element<tensor::BFloat16> {
  static float load(const void* p, int64_t i) {
    return tensor::bfloat16ToFloat(static_cast<const uint16_t*>(p)[i]);
  }
  static float round(float v) { return tensor::bfloat16ToFloat(tensor::floatToBfloat16(v)); }
  static void store(void* p, int64_t i, float v) { static_cast<uint16_t*>(p)[i] = tensor::floatToBfloat16(v); }
};

// Reads by the array's run-time dtype; the default case serves float32.
float loadAny(Dtype t, const void* p, int64_t i) {
  switch (t) {
  case Dtype::float16: return Element<tensor::Half>::load(p, i);
  case Dtype::bfloat16: return Element<tensor::BFloat16>::load(p, i);
  case Dtype::float64: return Element<double>::load(p, i);
  default: return Element<float>::load(p, i);
  }
}

// An order-preserving code of a float: all negatives below all non-negatives, -0 == +0, NaN on top.
uint32_t monotoneCode(float v) {
  // The only value that is unequal to itself is NaN, whatever its sign bit; +infinity codes to
  // 0xFF800000 and so stays below it.
  if (v != v) return 0xFFFFFFFFu;
  uint32_t b = 0;
  // Both zeros skip the copy and keep b = 0, so -0 and +0 share the code 0x80000000 and fall
  // through to the tie rule.
  if (v != 0.0f) std::memcpy(&b, &v, 4);
  // The arithmetic shift gives all ones for a negative and zero otherwise. Negatives then have
  // every bit flipped, which reverses their order, and the others only gain the top bit: -1
  // (0xBF800000) becomes 0x407FFFFF and 1 (0x3F800000) becomes 0xBF800000.
  const uint32_t sign = uint32_t(int32_t(b) >> 31);
  return b ^ (sign | 0x80000000u);
}

template <typename T>
void runRows(tensor::fast::KernelContext& ctx) {
  const Array& selection = ctx.input("selection");
  const Array& values = ctx.input("values");
  Array& inds = ctx.output("inds");
  Array& scores = ctx.output("scores");
  const int e = ctx.templateInt("E_"), k = ctx.templateInt("K_");
  const bool normalize = ctx.templateInt("NORMALIZE_") != 0, descending = ctx.templateInt("DESCENDING_") != 0;
  // The row count comes from the grid's second dimension, which fusedRouterTopK fills; the first
  // holds the expert count.
  const int64_t rows = ctx.grid()[1];
  const void* sel = selection.rawData();
  const void* val = values.rawData();
  uint32_t* outIndex = inds.mutableData<uint32_t>();
  void* outScore = scores.mutableRawData();
  std::vector<uint64_t> keys(size_t(e), 0);
  std::vector<float> chosen(size_t(k), 0.0f);
  for (int64_t row = 0; row < rows; ++row) {
    for (int t = 0; t < e; ++t) {
      // The low half of the key breaks ties and also carries the index. With scores [0.1, 0.5,
      // 0.5] and k = 1, ascending order stores t itself, so expert 2 wins; descending order stores
      // the complement, so expert 1 wins.
      const uint32_t tie = descending ? 0xFFFFFFFFu - uint32_t(t) : uint32_t(t);
      keys[size_t(t)] = (uint64_t(monotoneCode(loadAny(selection.dtype(), sel, row * e + t))) << 32) | tie;
    }
    // Keys are unique (the tie code holds the index): the k largest, best first, are exactly the
    // threads with fewer than k keys above them.
    std::vector<uint64_t> ranked = keys;
    // Only the first k places are put in order, which needs k <= e; fusedRouterTopK checks this
    // before dispatch.
    std::partial_sort(ranked.begin(), ranked.begin() + k, ranked.end(), std::greater<>());
    for (int above = 0; above < k; ++above) {
      const uint32_t low = uint32_t(ranked[size_t(above)] & 0xFFFFFFFFu);
      const int t = descending ? int(0xFFFFFFFFu - low) : int(low);
      // Rank 0 is the best expert. It goes to slot 0 in descending order and to slot k - 1 in
      // ascending order.
      const int slot = descending ? above : k - 1 - above;
      chosen[size_t(slot)] = loadAny(values.dtype(), val, row * e + t);
      outIndex[row * k + slot] = uint32_t(t);
    }
    // Adds in slot order and rounds after each addition, so in the 16-bit types the sum can depend
    // on the order of the results.
    float sum = 0.0f;
    for (int q = 0; q < k; ++q) sum = Element<T>::round(Element<T>::round(chosen[size_t(q)]) + sum);
    for (int q = 0; q < k; ++q) {
      const float v = Element<T>::round(chosen[size_t(q)]);
      Element<T>::store(outScore, row * k + q, normalize ? v / sum : v);
    }
  }
}

// T follows the dtype of the values, because the score output is created with that dtype and
// written through Element<T>.
void routerKernel(tensor::fast::KernelContext& ctx) {
  switch (ctx.input("values").dtype()) {
  case Dtype::float16: return runRows<tensor::Half>(ctx);
  case Dtype::bfloat16: return runRows<tensor::BFloat16>(ctx);
  case Dtype::float64: return runRows<double>(ctx);
  default: return runRows<float>(ctx);
  }
}

const tensor::fast::CustomKernel& sharedKernel() {
  // The static is initialised once, even with concurrent first calls, and the kernel function is
  // registered before the handle that names it is built.
  static const tensor::fast::CustomKernel kernel = [] {
    tensor::fast::registerKernel(kernelName, &routerKernel);
    return tensor::fast::customKernel(kernelName, {"selection", "values"}, {"inds", "scores"}, true, false);
  }();
  return kernel;
}

} // namespace

bool supportsFusedRouterTopK(const Array& array, int k) {
  if (array.ndim() == 0) return false;
  const int64_t e = array.shape(-1);
  // Size equal to e means that all leading axes have length 1, as in [1, 1, 64]. An empty last
  // axis passes this test but fails the next, since no k satisfies 1 <= k <= 0.
  if (e > maxFusedRouterExperts || array.size() != e) return false;
  if (k < 1 || k > e) return false;
  // Router scores are real; the kernel reads the floating kinds.
  return tensor::isFloating(array.dtype());
}

// Unlike moeRouterTopK, this accepts several rows and lets the ranking scores differ from the
// reported ones.
std::pair<Array, Array> fusedRouterTopK(const Array& selection, const Array& values, int k, bool normalize,
                                        FusedRouterTopKOrder order) {
  if (selection.shape() != values.shape() || selection.dtype() != values.dtype() || selection.ndim() == 0)
    fatalError("fusedRouterTopK: selection and values differ in shape or dtype");
  const int64_t e = selection.shape(-1);
  if (k < 1 || k > e || e > maxFusedRouterExperts || !tensor::isFloating(selection.dtype()))
    fatalError("fusedRouterTopK: needs 1 <= k <= experts <= 1024 and floating scores");
  // The check above guarantees e >= 1, so the division is defined.
  const int64_t rows = int64_t(selection.size()) / e;
  tensor::Shape outShape = selection.shape();
  outShape.back() = k;
  auto outs = sharedKernel()({selection, values},
                             {{"T", selection.dtype()},
                              {"E_", int(e)},
                              {"K_", k},
                              {"NORMALIZE_", normalize ? 1 : 0},
                              {"DESCENDING_", order == FusedRouterTopKOrder::descending ? 1 : 0}},
                             {int(e), int(rows), 1}, {int(e), 1, 1}, {outShape, outShape},
                             {tensor::uint32, values.dtype()});
  return {outs[0], outs[1]};
}

// Partitioning at e - k leaves the k largest scores in the last k positions: with e = 8 and k = 2,
// positions 6 and 7 are kept. The sum keeps its last axis with length 1, so it broadcasts over the
// k values.
std::pair<Array, Array> chainRouterTopK(const Array& scores, int k, bool normalize) {
  const int64_t e = scores.shape(-1);
  Array indices = tensor::argPartition(scores, int(e - k), -1);
  indices = tensor::slice(indices, -1, e - k, e);
  Array values = tensor::takeAlong(scores, indices, -1);
  if (normalize) values = tensor::divide(values, tensor::sum(values, -1, true));
  return {indices, values};
}

std::pair<Array, Array> moeRouterTopK(const Array& scores, int k, bool normalize) {
  if (supportsFusedRouterTopK(scores, k))
    return fusedRouterTopK(scores, scores, k, normalize, FusedRouterTopKOrder::ascending);
  return chainRouterTopK(scores, k, normalize);
}

} // namespace pellucor
