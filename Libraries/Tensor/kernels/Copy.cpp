// Strided copies with dtype conversion: behind contiguous(), asType(), host copies and slice
// updates.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"

#include <cstring>

namespace tensor::kernels {

void collapseAxes(Axes& shape, std::initializer_list<Axes*> strides) {
  // Axis a is read before position w <= a is written, so the merge can run in place.
  size_t w = 0;
  for (size_t a = 0; a < shape.size(); ++a) {
    const int64_t d = shape[a];
    if (d == 1) continue;
    if (w > 0) {
      bool merge = true;
      for (Axes* s : strides)
        if ((*s)[w - 1] != (*s)[a] * d) merge = false;
      if (merge) {
        shape[w - 1] *= d;
        for (Axes* s : strides) (*s)[w - 1] = (*s)[a];
        continue;
      }
    }
    shape[w] = d;
    for (Axes* s : strides) (*s)[w] = (*s)[a];
    ++w;
  }
  if (w == 0) {
    shape.resize(1);
    shape[0] = 1;
    for (Axes* s : strides) {
      s->resize(1);
      (*s)[0] = 1;
    }
    return;
  }
  shape.resize(w);
  for (Axes* s : strides) s->resize(w);
}

namespace {

// n contiguous values from s to d in bulk (a plain copy, or a vector conversion between float32
// and a 16-bit float); false when the pair of types has no bulk path.
template <typename S, typename D> bool copyContiguous(const S* s, D* d, int64_t n) {
  if constexpr (std::is_same_v<S, D>) std::memcpy(d, s, size_t(n) * sizeof(S));
  else if constexpr (std::is_same_v<S, Half> && std::is_same_v<D, float>) halfToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, Half>) floatToHalfN(s, d, n);
  else if constexpr (std::is_same_v<S, BFloat16> && std::is_same_v<D, float>) bfloat16ToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, BFloat16>) floatToBfloat16N(s, d, n);
  else return false;
  return true;
}

// Only these two loops depend on the pair of types; the walk over the shape around them
// (copyWith) is shared by all pairs.
//
// `rows` rows of n values, read and written with element strides ss and ds, the rows rs and rd
// elements apart.
template <typename S, typename D>
void convertRows(const void* vs, int64_t ss, void* vd, int64_t ds, int64_t n, int64_t rows,
                 int64_t rs, int64_t rd) {
  for (int64_t r = 0; r < rows; ++r) {
    const S* s = static_cast<const S*>(vs) + r * rs;
    D* d = static_cast<D*>(vd) + r * rd;
    if (ss == 1 && ds == 1) {
      if (copyContiguous(s, d, n)) continue;
      for (int64_t i = 0; i < n; ++i) d[i] = convert<D>(s[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) d[i * ds] = convert<D>(s[i * ss]);
    }
  }
}

// A tile of a transpose: rows [r0, r1) by columns [c0, c1), the source's rows contiguous and
// its columns sInner apart, the destination's columns contiguous and its rows dRow apart.
template <typename S, typename D>
void convertTile(const void* vs, int64_t sInner, void* vd, int64_t dRow, int64_t r0, int64_t r1,
                 int64_t c0, int64_t c1) {
  const S* s0 = static_cast<const S*>(vs);
  D* d0 = static_cast<D*>(vd);
  for (int64_t r = r0; r < r1; ++r)
    for (int64_t c = c0; c < c1; ++c) d0[r * dRow + c] = convert<D>(s0[r + c * sInner]);
}

struct CopyKernels {
  int64_t srcSize, dstSize; // bytes per element
  void (*rows)(const void*, int64_t, void*, int64_t, int64_t, int64_t, int64_t, int64_t);
  void (*tile)(const void*, int64_t, void*, int64_t, int64_t, int64_t, int64_t, int64_t);
};

template <typename S, typename D> constexpr CopyKernels copyKernels() {
  return {int64_t(sizeof(S)), int64_t(sizeof(D)), &convertRows<S, D>, &convertTile<S, D>};
}

// Pairs whose conversion keeps every bit (a dtype to itself, between the signed and unsigned
// integers of one width, bool to a byte) copy as unsigned integers of the width.
template <typename S, typename D> constexpr bool keepsBits() {
  if constexpr (std::is_same_v<S, D>) return true;
  else if constexpr (std::is_same_v<S, bool>) return std::is_integral_v<D> && sizeof(D) == 1;
  else if constexpr (std::is_integral_v<S> && std::is_integral_v<D> && !std::is_same_v<D, bool>)
    return sizeof(S) == sizeof(D);
  else return false;
}

template <size_t N> using Bits = std::conditional_t<N == 1, uint8_t, std::conditional_t<N == 2, uint16_t,
                                 std::conditional_t<N == 4, uint32_t, uint64_t>>>;

void copyWith(const char* src, char* dst, Axes shape, Axes ss, Axes ds, const CopyKernels& k) {
  collapseAxes(shape, {&ss, &ds});
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  int64_t inner = shape.back();
  int64_t rows = n / (inner ? inner : 1);
  if (n == 0) return;
  int64_t sInner = ss.back(), dInner = ds.back();
  int nd = int(shape.size());
  if (nd >= 2 && sInner != 1 && dInner == 1 && ss[nd - 2] == 1 && inner >= 16 && shape[nd - 2] >= 16) {
    // A transpose: copy 32x32 tiles so both sides stay in cache.
    int64_t rowsN = shape[nd - 2], outer = rows / rowsN;
    Axes outerShape(shape.data(), shape.size() - 2);
    Axes so(ss.data(), ss.size() - 2), dO(ds.data(), ds.size() - 2);
    if (outerShape.empty()) {
      outerShape.push_back(1);
      so.push_back(0);
      dO.push_back(0);
    }
    const int64_t T = 32;
    int64_t tr = (rowsN + T - 1) / T, tc = (inner + T - 1) / T;
    int64_t dRow = ds[nd - 2];
    parallelFor(outer * tr * tc, 4, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        int64_t o = t / (tr * tc), r0 = (t / tc) % tr * T, c0 = t % tc * T;
        int64_t offS = 0, offD = 0, rem = o;
        for (int a = int(outerShape.size()) - 1; a >= 0; --a) {
          int64_t i = rem % outerShape[a];
          rem /= outerShape[a];
          offS += i * so[a];
          offD += i * dO[a];
        }
        k.tile(src + offS * k.srcSize, sInner, dst + offD * k.dstSize, dRow, r0,
               std::min(rowsN, r0 + T), c0, std::min(inner, c0 + T));
      }
    });
    return;
  }
  const Axes* st[2] = {&ss, &ds};
  if (rows == 1) {
    // One long row: split the row itself over the pool.
    parallelFor(inner, 1 << 15, [&](int64_t b, int64_t e) {
      k.rows(src + b * sInner * k.srcSize, sInner, dst + b * dInner * k.dstSize, dInner, e - b, 1, 0, 0);
    });
    return;
  }
  int64_t grain = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(inner, 1));
  parallelFor(rows, grain, [&](int64_t b, int64_t e) {
    forEachRowBlock<2>(shape, st, b, e, [&](const int64_t* off, int64_t count) {
      k.rows(src + off[0] * k.srcSize, sInner, dst + off[1] * k.dstSize, dInner, inner, count,
             ss[nd - 2], ds[nd - 2]);
    });
  });
}

} // namespace

void copyGeneral(const void* src, Dtype st, const Axes& srcStrides, void* dst, Dtype dt,
                 const Axes& dstStrides, const Axes& shape) {
  CopyKernels k;
  dispatchAll(st, [&](auto s) {
    using S = decltype(s);
    dispatchAll(dt, [&](auto d) {
      using D = decltype(d);
      if constexpr (keepsBits<S, D>()) k = copyKernels<Bits<sizeof(S)>, Bits<sizeof(S)>>();
      else k = copyKernels<S, D>();
    });
  });
  copyWith(static_cast<const char*>(src), static_cast<char*>(dst), shape, srcStrides, dstStrides, k);
}

void copyGeneral(const void* src, Dtype st, const Strides& srcStrides, void* dst, Dtype dt,
                 const Strides& dstStrides, const Shape& shape) {
  copyGeneral(src, st, Axes(srcStrides), dst, dt, Axes(dstStrides), Axes(shape));
}

void copyStrided(const void* src, Dtype st, const Shape& shape, const Strides& srcStrides,
                 void* dst, Dtype dt) {
  copyGeneral(src, st, Axes(srcStrides), dst, dt, rowMajorAxes(shape), Axes(shape));
}

} // namespace tensor::kernels
