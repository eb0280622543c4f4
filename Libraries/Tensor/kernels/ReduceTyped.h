#pragma once
// The typed part of the reductions. Reduce.cpp compiles it for the model floats,
// ReduceOtherTypes.cpp for the other element types at a quick level (see isModelFloatT). The
// templates are file-local, so each of the two keeps the copies it compiled.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Reduce.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/Types.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tensor::kernels {

/// reduce() and argReduce() over a dense (outer, r, inner) view, for the element types other
/// than the model floats (ReduceOtherTypes.cpp).
void reduceOtherTypes(ReduceOp op, Dtype inT, const void* in, Dtype outT, void* out, int64_t outer,
                      int64_t r, int64_t inner);
void argReduceOtherTypes(bool isMax, Dtype inT, const void* in, uint32_t* out, int64_t outer,
                         int64_t r, int64_t inner);

namespace {

template <typename A> struct SumOp {
  static A init() { return A(0); }
  static A step(A acc, A x) { return acc + x; }
};
template <typename A> struct ProdOp {
  static A init() { return A(1); }
  static A step(A acc, A x) { return acc * x; }
};
template <typename A> struct MaxOp {
  static A init() {
    if constexpr (std::numeric_limits<A>::has_infinity) return -std::numeric_limits<A>::infinity();
    else return std::numeric_limits<A>::lowest();
  }
  static A step(A acc, A x) {
    if constexpr (std::is_floating_point_v<A>) {
      if (x != x || acc != acc) return std::numeric_limits<A>::quiet_NaN();
    }
    return x > acc ? x : acc;
  }
};
template <typename A> struct MinOp {
  static A init() {
    if constexpr (std::numeric_limits<A>::has_infinity) return std::numeric_limits<A>::infinity();
    else return std::numeric_limits<A>::max();
  }
  static A step(A acc, A x) {
    if constexpr (std::is_floating_point_v<A>) {
      if (x != x || acc != acc) return std::numeric_limits<A>::quiet_NaN();
    }
    return x < acc ? x : acc;
  }
};
struct AllOp {
  static bool init() { return true; }
  static bool step(bool acc, bool x) { return acc && x; }
};
struct AnyOp {
  static bool init() { return false; }
  static bool step(bool acc, bool x) { return acc || x; }
};

// Reduces n dense values with 8 independent accumulators (vectorizable without reassociation).
template <typename Op, typename A, typename T> A reduceRow(const T* p, int64_t n) {
  A acc[8];
  for (auto& a : acc) a = Op::init();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] = Op::step(acc[k], convert<A>(p[i + k]));
  for (; i < n; ++i) acc[0] = Op::step(acc[0], convert<A>(p[i]));
  A r = acc[0];
  for (int k = 1; k < 8; ++k) r = Op::step(r, acc[k]);
  return r;
}

template <typename Op, typename A, typename T> A reduceRowFast(const T* p, int64_t n) {
  if constexpr (std::is_same_v<T, float> && std::is_same_v<Op, SumOp<float>>) {
    if (useAvx2()) return avx2::sum(p, n);
  } else if constexpr (std::is_same_v<T, float> && std::is_same_v<Op, MaxOp<float>>) {
    if (useAvx2()) return avx2::max(p, n);
  }
  return reduceRow<Op, A, T>(p, n);
}

template <typename Op, typename A, typename T, typename O>
void reduceTyped(const T* in, O* out, int64_t outer, int64_t r, int64_t inner) {
  if (inner == 1) {
    if (outer == 1) {
      // One value from a long row: partial results per chunk, combined in order.
      int64_t chunk = 1 << 16;
      int64_t nChunks = std::max<int64_t>(1, (r + chunk - 1) / chunk);
      // One slot per chunk that threads can write side by side: std::vector<bool> packs its
      // values into shared words, so for the boolean reductions the slots are bytes.
      using Slot = std::conditional_t<std::is_same_v<A, bool>, unsigned char, A>;
      std::vector<Slot> partial(size_t(nChunks), Slot(Op::init()));
      parallelFor(nChunks, 1, [&](int64_t b, int64_t e) {
        for (int64_t c = b; c < e; ++c) {
          int64_t s = c * chunk, len = std::min(chunk, r - s);
          partial[size_t(c)] = Slot(reduceRowFast<Op, A, T>(in + s, len));
        }
      });
      A acc = Op::init();
      for (Slot v : partial) acc = Op::step(acc, A(v));
      out[0] = convert<O>(acc);
      return;
    }
    parallelFor(outer, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(r, 1)), [&](int64_t b, int64_t e) {
      for (int64_t o = b; o < e; ++o) out[o] = convert<O>(reduceRowFast<Op, A, T>(in + o * r, r));
    });
    return;
  }
  // Column reduction: accumulate whole rows of `inner` values.
  parallelFor(outer * ((inner + 255) / 256), std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(r * 256, 1)),
              [&](int64_t b, int64_t e) {
    int64_t blocks = (inner + 255) / 256;
    A acc[256];
    for (int64_t t = b; t < e; ++t) {
      int64_t o = t / blocks, i0 = (t % blocks) * 256, len = std::min<int64_t>(256, inner - i0);
      for (int64_t i = 0; i < len; ++i) acc[i] = Op::init();
      const T* base = in + o * r * inner + i0;
      for (int64_t k = 0; k < r; ++k) {
        const T* row = base + k * inner;
        for (int64_t i = 0; i < len; ++i) acc[i] = Op::step(acc[i], convert<A>(row[i]));
      }
      for (int64_t i = 0; i < len; ++i) out[o * inner + i0 + i] = convert<O>(acc[i]);
    }
  });
}

template <typename T> void reduceDispatch(ReduceOp op, const T* in, void* out, Dtype outT, int64_t outer, int64_t r, int64_t inner) {
  using C = ComputeT<T>;
  if (op == ReduceOp::all || op == ReduceOp::any) {
    if (op == ReduceOp::all) reduceTyped<AllOp, bool, T, bool>(in, static_cast<bool*>(out), outer, r, inner);
    else reduceTyped<AnyOp, bool, T, bool>(in, static_cast<bool*>(out), outer, r, inner);
    return;
  }
  if constexpr (isComplexT<T>) {
    if (op != ReduceOp::sum) throw Error("reduce", "Only sums of complex64 arrays are supported");
    reduceTyped<SumOp<Complex64>, Complex64, T, Complex64>(in, static_cast<Complex64*>(out), outer, r, inner);
  } else {
    dispatchAll(outT, [&](auto ov) {
      using O = decltype(ov);
      if constexpr (std::is_same_v<O, T> || (std::is_same_v<T, bool> && std::is_same_v<O, int32_t>)) {
        using A = std::conditional_t<std::is_same_v<T, bool>, int32_t, C>;
        O* o = static_cast<O*>(out);
        switch (op) {
        case ReduceOp::sum: reduceTyped<SumOp<A>, A, T, O>(in, o, outer, r, inner); break;
        case ReduceOp::prod: reduceTyped<ProdOp<A>, A, T, O>(in, o, outer, r, inner); break;
        case ReduceOp::max: reduceTyped<MaxOp<A>, A, T, O>(in, o, outer, r, inner); break;
        case ReduceOp::min: reduceTyped<MinOp<A>, A, T, O>(in, o, outer, r, inner); break;
        default: break;
        }
      } else {
        throw Error("reduce", "Unexpected output dtype");
      }
    });
  }
}

// Index of the first extreme (or first NaN) of one long dense row: the extreme of each block is
// found with the vector reductions, blocks split over the pool, and only the block holding the
// answer is scanned again for its position.
template <typename T> uint32_t argExtremeLongRow(bool isMax, const T* p, int64_t r) {
  using C = ComputeT<T>;
  // A block's largest value; only the value is kept (the position is found by comparing, to
  // which the sign of a zero makes no difference), so 16-bit logits are widened in registers.
  auto blockMax = [](const T* s, int64_t n) -> C {
    if constexpr (std::is_same_v<T, BFloat16>) {
      if (useAvx2()) return avx2::maxBf16(reinterpret_cast<const uint16_t*>(s), n);
    } else if constexpr (std::is_same_v<T, Half>) {
      if (useAvx2()) return avx2::maxHalf(reinterpret_cast<const uint16_t*>(s), n);
    }
    return reduceRowFast<MaxOp<C>, C, T>(s, n);
  };
  constexpr int64_t kBlock = 1 << 13;
  const int64_t blocks = (r + kBlock - 1) / kBlock;
  std::vector<C> extremes(static_cast<size_t>(blocks));
  parallelFor(blocks, 2, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const T* s = p + k * kBlock;
      const int64_t n = std::min(kBlock, r - k * kBlock);
      extremes[size_t(k)] = isMax ? blockMax(s, n) : reduceRowFast<MinOp<C>, C, T>(s, n);
    }
  });
  int64_t at = 0;
  for (int64_t k = 0; k < blocks; ++k) {
    const C x = extremes[size_t(k)];
    if (x != x) { // the first NaN wins
      at = k;
      break;
    }
    if (isMax ? x > extremes[size_t(at)] : x < extremes[size_t(at)]) at = k;
  }
  const C want = extremes[size_t(at)];
  const T* s = p + at * kBlock;
  const int64_t n = std::min(kBlock, r - at * kBlock);
  for (int64_t i = 0; i < n; ++i) {
    const C x = load(s[i]);
    if (want != want ? x != x : x == want) return uint32_t(at * kBlock + i);
  }
  return uint32_t(at * kBlock); // not reached: the block holds its own extreme
}

// argReduce over a dense (outer, r, inner) view of one element type.
template <typename T>
void argReduceTyped(bool isMax, const T* p, uint32_t* o, int64_t outer, int64_t r, int64_t inner) {
  using C = ComputeT<T>;
  if constexpr (std::is_floating_point_v<C>) {
    // A few long rows (a vocabulary's logits): each row split over the pool.
    if (inner == 1 && r >= (1 << 15) && outer <= 4) {
      for (int64_t t = 0; t < outer; ++t) o[t] = argExtremeLongRow(isMax, p + t * r, r);
      return;
    }
  }
  parallelFor(outer * inner, std::max<int64_t>(1, 4096 / std::max<int64_t>(r, 1)), [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      int64_t oi = t / inner, ii = t % inner;
      const T* base = p + oi * r * inner + ii;
      C best = load(base[0]);
      int64_t bi = 0;
      bool bestNan = false;
      if constexpr (std::is_floating_point_v<C>) bestNan = best != best;
      for (int64_t k = 1; k < r && !bestNan; ++k) {
        C x = load(base[k * inner]);
        if constexpr (std::is_floating_point_v<C>) {
          if (x != x) { // NaN wins, like numpy
            bi = k;
            bestNan = true;
            break;
          }
        }
        if (isMax ? x > best : x < best) {
          best = x;
          bi = k;
        }
      }
      o[t] = uint32_t(bi);
    }
  });
}

} // namespace
} // namespace tensor::kernels
