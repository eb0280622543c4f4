#include "Tensor/Fast.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/Types.h"
#include "Tensor/Autograd.h"
#include "Tensor/kernels/fast/FastKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace tensor::fast {
namespace {

Array castBack(const Array& y, Dtype t) { return t == float32 ? y : asType(y, t); }
Array f32(const Array& a) { return a.dtype() == float32 ? a : asType(a, float32); }
// Norms and rotations take 16-bit arrays as they are and convert inside their kernels.
Array staged(const Array& a) { return kernels::stagedFloatType(a.dtype()) ? a : asType(a, float32); }
Dtype stagedType(Dtype t) { return kernels::stagedFloatType(t) ? t : float32; }

void requireFloat(const char* op, const Array& a, const char* what) {
  if (!a.valid()) throw Error(op, std::string("Missing ") + what);
  if (!isFloating(a.dtype())) throw Error(op, std::string(what) + " must be a float array, got " + dtypeName(a.dtype()));
}

fk::ElemType elemType(Dtype t) {
  return t == float16 ? fk::ElemType::f16 : t == bfloat16 ? fk::ElemType::bf16 : fk::ElemType::f32;
}

// ---- weighted sums ----------------------------------------------------------------------------

// Σₖ w[o, k]·x[o, k, :] for every o: each product rounded to the element type (as the multiply
// it stands for rounds it), the sum kept in float32 and added to in the order of k (as the sum
// over that axis adds), then rounded once.
class WeightedSumPrim : public Primitive {
public:
  const char* name() const override { return "weightedSum"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array xHolder, wHolder;
    const Array& x = contiguousRef(in[0], xHolder);
    const Array& w = contiguousRef(in[1], wHolder);
    const Dtype t = x.dtype();
    allocateOutput(out[0]);
    const int64_t k = x.shape(-2), d = x.shape(-1), outer = out[0].size() / std::max<int64_t>(d, 1);
    const int64_t es = int64_t(dtypeSize(t));
    const char* xp = static_cast<const char*>(x.rawData());
    auto fill = [&](int64_t o, int64_t j, int64_t c0, int64_t len, float* row) {
      const char* src = xp + ((o * k + j) * d + c0) * es;
      if (t == float32) std::memcpy(row, src, size_t(len) * sizeof(float));
      else kernels::sixteenBitToFloatN(t, src, row, len);
    };
    const kernels::RowFill rows(fill);
    kernels::weightedRowSum(t, outer, k, d, w.rawData(), rows, nullptr, out[0].mutableRawData());
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    auto forward = [](const std::vector<Array>& p) {
      return std::vector<Array>{sum(multiply(p[0], expandDims(p[1], -1)), -2)};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
};

// ---- norms ----------------------------------------------------------------------------------

class NormPrim : public Primitive {
public:
  NormPrim(bool layer, bool weight, bool bias, float eps) : layer_(layer), weight_(weight), bias_(bias), eps_(eps) {}
  /// An rmsNorm with a weight and no bias, which the operations after it can take in.
  bool weightedRms() const { return !layer_ && weight_ && !bias_; }
  float eps() const { return eps_; }
  const char* name() const override { return layer_ ? "layerNorm" : "rmsNorm"; }
  // Each row is normed on its own; the weight and bias are vectors.
  std::vector<size_t> rowInputs(const std::vector<Array>&, const Shape&) const override { return {0}; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    if (!layer_ && in[0].dtype() != float32 && out[0].dtype() == in[0].dtype()) {
      // A 16-bit rmsNorm (a model's every norm) reads and writes its rows directly.
      Array xHolder, wHolder;
      const Array& x = contiguousRef(in[0], xHolder);
      const Array* w = weight_ ? &contiguousRef(in[1], wHolder) : nullptr;
      donateOrAllocate(x, out[0]);
      const int64_t n = x.shape(-1), rows = n ? x.size() / n : 0;
      fk::rmsNorm16(x.rawData(), elemType(x.dtype()), w ? w->rawData() : nullptr,
                    w ? elemType(w->dtype()) : fk::ElemType::f32, eps_, rows, n, out[0].mutableRawData());
      return;
    }
    Array x = kernels::denseFloat32(in[0]);
    Array w = weight_ ? kernels::denseFloat32(in[1]) : Array();
    Array b = bias_ ? kernels::denseFloat32(in[weight_ ? 2 : 1]) : Array();
    std::optional<kernels::FloatOutput> staged;
    float* yp;
    if (out[0].dtype() == float32) {
      donateOrAllocate(in[0], out[0]);
      yp = out[0].mutableData<float>();
    } else {
      yp = staged.emplace(out[0]).data();
    }
    const int64_t n = x.shape(-1), rows = n ? x.size() / n : 0;
    // The kernels read a row fully before writing it, so the output may alias the input.
    if (layer_)
      fk::layerNorm(x.data<float>(), weight_ ? w.data<float>() : nullptr, bias_ ? b.data<float>() : nullptr, eps_, rows, n, yp);
    else
      fk::rmsNorm(x.data<float>(), weight_ ? w.data<float>() : nullptr, eps_, rows, n, yp);
    if (staged) staged->finish();
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    // The backward pass is the plain formula, differentiated operation by operation.
    auto forward = [this](const std::vector<Array>& p) {
      Array x = p[0];
      Array y;
      if (layer_) {
        Array xc = subtract(x, mean(x, -1, true));
        y = multiply(xc, rsqrt(add(mean(square(xc), -1, true), eps_)));
      } else {
        y = multiply(x, rsqrt(add(mean(square(x), -1, true), eps_)));
      }
      if (weight_) y = multiply(y, p[1]);
      if (bias_) y = add(y, p[weight_ ? 2 : 1]);
      return std::vector<Array>{y};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }

private:
  bool layer_, weight_, bias_;
  float eps_;
};

void checkNormParam(const char* op, const Array& x, const std::optional<Array>& p, const char* what) {
  if (!p) return;
  requireFloat(op, *p, what);
  if (p->ndim() != 1 || p->shape(0) != x.shape(-1))
    throw Error(op, std::string(what) + " has shape " + shapeToString(p->shape()) + ", expected (" +
                        std::to_string(x.shape(-1)) + ")");
}

// ---- rope -----------------------------------------------------------------------------------

class RopePrim : public Primitive {
public:
  RopePrim(fk::RopeArgs a, bool offsetArray, bool freqs) : a_(a), offsetArray_(offsetArray), freqs_(freqs) {}
  const char* name() const override { return "rope"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    if (normEps_) {
      // The norm and the rotation as the two operations they stand for.
      auto forward = [this](const std::vector<Array>& p) {
        StepFusionOff plain;
        auto rotation = std::make_shared<RopePrim>(*this);
        rotation->normEps_.reset();
        std::vector<Array> inputs(p.begin(), p.end() - 1);
        inputs[0] = rmsNorm(p[0], p.back(), *normEps_);
        return std::vector<Array>{makeArray(p[0].shape(), p[0].dtype(), std::move(rotation), std::move(inputs))};
      };
      return detail::compositeVjp(forward, in, cot, argnums);
    }
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "Only the input has a gradient");
    // A rotation's transpose is the rotation by the opposite angles.
    auto back = std::make_shared<RopePrim>(*this);
    back->a_.scale = -a_.scale;
    std::vector<Array> inputs = in;
    inputs[0] = asType(cot[0], float32);
    return {makeArray(in[0].shape(), float32, back, inputs)};
  }
  // What a rotation reads besides its rows: the positions, the frequencies and the weight of
  // the norm taken in. Holds the storage its kernel arguments point into, so it stays where it
  // was made.
  struct Args {
    fk::RopeArgs a;
    Dtype type = float32;  // the rows'
    int64_t oneOffset = 0;
    std::vector<int64_t> offsets;
    std::vector<float> freqs;
    Array normWeight, weightHolder;
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
  };
  void readArgs(const std::vector<Array>& in, Args& r) const {
    // One offset (a decode step's position) is read in place; a list of them is copied.
    r.oneOffset = scalarOffset_;
    size_t at = 1;
    r.a = a_;
    r.a.offsets = &r.oneOffset;
    r.a.offsetCount = 1;
    if (offsetArray_) {
      const Array& o = in[at++];
      if (o.size() == 1 && isInteger(o.dtype())) {
        kernels::dispatchReal(o.dtype(), name(), [&](auto v) {
          r.oneOffset = kernels::convert<int64_t>(*static_cast<const decltype(v)*>(o.rawData()));
        });
      } else {
        r.offsets = o.toVector<int64_t>();
        r.a.offsets = r.offsets.data();
        r.a.offsetCount = int64_t(r.offsets.size());
      }
    }
    if (freqs_) r.freqs = in[at++].toVector<float>();
    r.a.freqs = freqs_ ? r.freqs.data() : nullptr;
    r.type = in[0].dtype();
    if (normEps_) r.normWeight = contiguousRef(in.back(), r.weightHolder);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Args r;
    readArgs(in, r);
    if (in[0].dtype() != float32 && out[0].dtype() == in[0].dtype()) {
      // 16-bit rows are rotated in float scratch and rounded straight into the output.
      Array holder;
      const Array& x16 = contiguousRef(in[0], holder);
      donateOrAllocate(x16, out[0]);
      if (!normEps_ || r.a.L < 2) {
        rotateHeads(r, x16.rawData(), 0, 0, r.a.heads, out[0].mutableRawData(), true);
        return;
      }
      // A prompt's per-head norm and rotation in one piece of work, a head's rows at a time
      // (normed, then rotated while they are in this core's cache), where the two were a hand-off
      // each; the positions' angles found once for every head.
      std::shared_ptr<const std::vector<float>> angles = fk::promptAngles(r.a);
      if (angles) r.a.angles = angles->data();
      const int64_t heads = r.a.heads, rowBytes = r.a.D * int64_t(dtypeSize(r.type));
      const char* x = static_cast<const char*>(x16.rawData());
      char* y = static_cast<char*>(out[0].mutableRawData());
      parallelFor(r.a.batch * heads, std::max<int64_t>(1, 4096 / std::max<int64_t>(r.a.L * r.a.D, 1)),
                  [&](int64_t i0, int64_t i1) {
                    for (int64_t i = i0; i < i1;) {
                      const int64_t b = i / heads, h0 = i % heads, h1 = std::min(heads, h0 + (i1 - i));
                      rotateHeads(r, x, b, h0, h1, y + (b * heads + h0) * r.a.L * rowBytes);
                      i += h1 - h0;
                    }
                  });
      return;
    }
    Array x = kernels::denseFloat32(in[0]);
    kernels::FloatOutput y(out[0]);
    fk::rope(x.data<float>(), r.a, y.data());
    y.finish();
  }
  // The rows of batch entry b's heads [h0, h1) (all entries when whole) of the row-contiguous
  // input x into y (of x's type, contiguous): what evalCpu writes there. Safe on any thread.
  // `atHeads`: x holds those heads' rows alone.
  void rotateHeads(const Args& r, const void* x, int64_t b, int64_t h0, int64_t h1, void* y, bool whole = false,
                   bool atHeads = false) const {
    fk::RopeArgs a = r.a;
    if (!whole) {
      if (a.offsetCount > 1) a.offsets += b;
      a.offsetCount = 1;
      a.batch = 1;
      a.heads = h1 - h0;
      const int64_t first = atHeads ? 0 : ((b * r.a.heads + h0) * a.L) * a.D;
      x = static_cast<const char*>(x) + first * int64_t(dtypeSize(r.type));
    }
    if (r.type == float32) {
      fk::rope(static_cast<const float*>(x), a, static_cast<float*>(y));
      return;
    }
    const fk::ElemType t = elemType(r.type);
    if (normEps_) {
      // The per-head norm taken in: normalised into the output, then rotated there.
      fk::rmsNorm16(x, t, r.normWeight.rawData(), elemType(r.normWeight.dtype()), *normEps_, a.batch * a.heads * a.L,
                    a.D, y);
      x = y;
    }
    fk::rope16(x, t, a, y);
  }
  int64_t scalarOffset_ = 0;
  // Present when the input is an rmsNorm's input, whose weight is the last input: the norm is
  // computed here (a decode step's per-head norm of queries and keys, one operation fewer).
  std::optional<float> normEps_;

private:
  fk::RopeArgs a_;
  bool offsetArray_, freqs_;
};

Array ropeImpl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
               const Array* offsetArray, int offset, const std::optional<Array>& freqs) {
  const char* op = "rope";
  requireFloat(op, x, "The input");
  if (x.ndim() < 2) throw Error(op, "The input needs at least 2 dimensions (positions, features), got " + shapeToString(x.shape()));
  const int64_t D = x.shape(-1), L = x.shape(-2);
  if (dims <= 0 || dims % 2 != 0 || dims > D)
    throw Error(op, "Rotated dimensions " + std::to_string(dims) + " must be even, positive and at most " + std::to_string(D));
  if (freqs) {
    requireFloat(op, *freqs, "freqs");
    if (freqs->ndim() != 1 || freqs->shape(0) != dims / 2)
      throw Error(op, "freqs must have shape (" + std::to_string(dims / 2) + "), got " + shapeToString(freqs->shape()));
  } else if (!base) {
    throw Error(op, "Either a base or custom frequencies are needed");
  }
  fk::RopeArgs a;
  a.batch = x.ndim() >= 3 ? x.shape(0) : 1;
  a.L = L;
  a.D = D;
  a.heads = a.batch * L * D != 0 ? x.size() / (a.batch * L * D) : 1;
  a.dims = dims;
  a.traditional = traditional;
  a.base = base ? *base : 10000.f;
  a.scale = scale;
  std::vector<Array> inputs;
  inputs.reserve(4);
  std::optional<fused::PendingRmsNorm> norm;
  if (x.dtype() == float16 || x.dtype() == bfloat16) norm = fused::pendingRmsNorm(x);
  inputs.push_back(norm ? norm->x : staged(x));
  if (offsetArray) {
    if (!isInteger(offsetArray->dtype())) throw Error(op, "The offset array must hold integers");
    if (offsetArray->size() != 1 && (offsetArray->ndim() != 1 || offsetArray->shape(0) != a.batch))
      throw Error(op, "The offset array must hold one value or one per entry of the first axis (" + std::to_string(a.batch) +
                          "), got " + shapeToString(offsetArray->shape()));
    inputs.push_back(*offsetArray);
  }
  if (freqs) inputs.push_back(f32(*freqs));
  auto prim = std::make_shared<RopePrim>(a, offsetArray != nullptr, bool(freqs));
  prim->scalarOffset_ = offset;
  if (norm) {
    inputs.push_back(norm->weight);
    prim->normEps_ = norm->eps;
  }
  return castBack(makeArray(x.shape(), stagedType(x.dtype()), std::move(prim), std::move(inputs)), x.dtype());
}

// ---- attention ------------------------------------------------------------------------------


// The query rows [first, first + count) of each head (all of them by default).
struct QueryRows {
  int64_t first = 0, count = -1;
};

class AttentionPrim : public Primitive {
public:
  AttentionPrim(float scale, bool causal, bool mask, bool sinks, int groupSize = 0, bool lastRowStep = false)
      : scale_(scale), causal_(causal), mask_(mask), sinks_(sinks), groupSize_(groupSize), lastRowStep_(lastRowStep) {}
  const char* name() const override { return groupSize_ ? "quantizedAttention" : "scaledDotProductAttention"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    if (groupSize_) throw Error(name(), "Attention over quantized keys and values has no gradient");
    for (int a : argnums)
      if (a > 2 && !(sinks_ && a == int(in.size()) - 1)) throw Error(name(), "The mask has no gradient");
    auto forward = [this](const std::vector<Array>& p) {
      Array q = f32(p[0]), k = f32(p[1]), v = f32(p[2]);
      const int64_t H = q.shape(1), L = q.shape(2), Hkv = k.shape(1), S = k.shape(2);
      auto expandHeads = [&](const Array& a) {
        if (Hkv == H) return a;
        Shape s = a.shape();
        Array e = broadcastTo(expandDims(a, 2), {s[0], Hkv, H / Hkv, s[2], s[3]});
        return reshape(e, {s[0], H, s[2], s[3]});
      };
      k = expandHeads(k);
      v = expandHeads(v);
      Array scores = multiply(matmul(q, swapAxes(k, -1, -2)), scale_);
      size_t at = 3;
      if (mask_) scores = add(scores, p[at++]);
      if (causal_) {
        Array visible = lessEqual(reshape(arange(0, int(S)), {1, S}), add(reshape(arange(0, int(L)), {L, 1}), int(S - L)));
        scores = where(visible, scores, Array(-std::numeric_limits<float>::infinity(), float32));
      }
      if (sinks_) {
        Shape s = scores.shape();
        Array sink = broadcastTo(reshape(p[at], {1, H, 1, 1}), {s[0], s[1], s[2], 1});
        Array probs = softmax(concatenate({sink, scores}, -1), -1);
        return std::vector<Array>{matmul(slice(probs, -1, 1, S + 1), v)};
      }
      return std::vector<Array>{matmul(softmax(scores, -1), v)};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array k = in[1].strides().back() == 1 || in[1].shape(-1) == 1 ? in[1] : contiguousInput(in[1]);
    Array v = in[2].strides().back() == 1 || in[2].shape(-1) == 1 ? in[2] : contiguousInput(in[2]);
    size_t at = 3;
    // Quantized: the scales and biases of the keys, then of the values, each pair in one layout.
    Array groups[4];
    if (groupSize_) {
      for (int i = 0; i < 4; ++i, ++at) groups[i] = in[at];
      for (int i = 0; i < 4; i += 2)
        if (groups[i].strides() != groups[i + 1].strides() || groups[i].strides().back() != 1) {
          groups[i] = contiguousInput(groups[i]);
          groups[i + 1] = contiguousInput(groups[i + 1]);
        }
    }
    Array mask = mask_ ? in[at++] : Array();
    Array sinks = sinks_ ? contiguousInput(in[at++]) : Array();
    // 16-bit queries are widened by the items that read them (a prompt's were widened here, on
    // one thread: 0.1 ms a layer at 128 tokens) and the result rounded into a 16-bit output, which
    // spares a decode step a conversion operation on either side of each attention.
    const bool sixteen =
        (in[0].dtype() == bfloat16 || in[0].dtype() == float16) && in[0].size() > 0 && in[0].isRowContiguous();
    std::optional<kernels::FloatInput> widened;
    if (!sixteen) widened.emplace(in[0]);
    const Queries q{sixteen ? in[0].rawData() : widened->data(), sixteen ? elemType(in[0].dtype()) : fk::ElemType::f32};
    const int64_t L = in[0].shape(2), S = k.shape(2);
    if (!lastRowStep_ || L < 2) {
      attend(in[0].shape(), q, k, v, S, scale_, causal_, mask_ ? &mask : nullptr, sinks_ ? &sinks : nullptr,
             out[0], nullptr, groupSize_ ? groups : nullptr, groupSize_);
      return;
    }
    // The last query row apart (LastRowAsStep), as a decoding step reads it: the rows before it
    // over the positions up to theirs, and the last one over every position (in one piece of work
    // for a short prompt, see attendWithLastRow).
    fk::AttentionArgs last = args(in[0].shape(), q, k, v, S, scale_, true, nullptr, nullptr, out[0], nullptr, nullptr, 0,
                                  QueryRows{L - 1, 1});
    fk::AttentionArgs before = args(in[0].shape(), q, k, v, S - 1, scale_, true, nullptr, nullptr, out[0], nullptr,
                                    nullptr, 0, QueryRows{0, L - 1});
    attendWithLastRow(before, last);
  }

  // The rows before a prompt's last and the last row as a decoding step: one piece of work for
  // prompts under 32 rows, where the second hand-off and its wait weighed most; two for longer
  // ones, whose last-row items appended to the many others' were measured slower (512 rows on 4
  // threads: 3-5 %).
  static void attendWithLastRow(fk::AttentionArgs& before, const fk::AttentionArgs& last) {
    if (before.L < 31) {
      before.then = &last;
      return fk::attention(before);
    }
    fk::attention(before);
    fk::attention(last);
  }

  // Queries in place: float, or 16-bit ones that the attention widens.
  struct Queries {
    const void* data;
    fk::ElemType type = fk::ElemType::f32;
  };

  // Attention of float queries q of shape qShape (contiguous), which `prepare` may yet be making
  // (see fk::AttentionArgs), over the first S positions of k and v (last axis contiguous) into
  // `out` (allocated here unless `rows` are some of the queries': then it is already).
  static void attend(const Shape& qShape, Queries q, const Array& k, const Array& v, int64_t S, float scale,
                     bool causal, const Array* mask, const Array* sinks, Array& out,
                     const FunctionRef<void(int64_t, int64_t)>* prepare = nullptr, const Array* groups = nullptr,
                     int groupSize = 0, QueryRows rows = {}) {
    fk::attention(args(qShape, q, k, v, S, scale, causal, mask, sinks, out, prepare, groups, groupSize, rows));
  }
  // The kernel's arguments of attend (out allocated).
  static fk::AttentionArgs args(const Shape& qShape, Queries q, const Array& k, const Array& v, int64_t S, float scale,
                                bool causal, const Array* mask, const Array* sinks, Array& out,
                                const FunctionRef<void(int64_t, int64_t)>* prepare = nullptr,
                                const Array* groups = nullptr, int groupSize = 0, QueryRows rows = {}) {
    fk::AttentionArgs a;
    a.B = qShape[0], a.H = qShape[1], a.L = qShape[2], a.D = qShape[3];
    if (rows.count >= 0) {
      a.layoutRows = a.L, a.firstRow = rows.first, a.L = rows.count;
      if (!out.node()->buffer) allocateOutput(out);
    } else {
      allocateOutput(out);
    }
    // 8-bit codes come four to a 32-bit word: strides in words are 4 codes each.
    const int64_t perItem = groups ? 4 : 1;
    a.Hkv = k.shape(1), a.S = S, a.Dv = v.shape(3) * perItem;
    if (q.type == fk::ElemType::f32) a.q = static_cast<const float*>(q.data);
    else a.q16 = q.data, a.qType = q.type;
    a.prepare = prepare;
    // Read from the nodes: k and v may be outputs of the operation calling (written already).
    a.k = k.node()->bytes(), a.kType = groups ? fk::ElemType::u8 : elemType(k.dtype());
    a.v = v.node()->bytes(), a.vType = groups ? fk::ElemType::u8 : elemType(v.dtype());
    a.kStrideB = k.shape(0) == 1 ? 0 : k.strides()[0] * perItem, a.kStrideH = k.strides()[1] * perItem,
    a.kStrideS = k.strides()[2] * perItem;
    a.vStrideB = v.shape(0) == 1 ? 0 : v.strides()[0] * perItem, a.vStrideH = v.strides()[1] * perItem,
    a.vStrideS = v.strides()[2] * perItem;
    if (groups)
      for (int i = 0; i < 2; ++i) {
        const Array& s = groups[2 * i];
        fk::AttentionArgs::Groups& g = i == 0 ? a.kGroups : a.vGroups;
        g.scales = s.node()->bytes(), g.biases = groups[2 * i + 1].node()->bytes();
        g.type = elemType(s.dtype());
        g.group = groupSize;
        g.strideB = s.shape(0) == 1 ? 0 : s.strides()[0], g.strideH = s.strides()[1], g.strideS = s.strides()[2];
      }
    a.scale = scale;
    a.causal = causal;
    if (mask) {
      a.mask = mask->data<float>();
      for (int d = 0; d < 4; ++d) a.maskStride[d] = mask->shape(d) == 1 ? 0 : mask->strides()[d];
    }
    a.sinks = sinks ? sinks->data<float>() : nullptr;
    if (out.dtype() == float32) {
      a.out = out.mutableData<float>();
    } else {
      a.out16 = out.mutableRawData();
      a.outType = elemType(out.dtype());
    }
    return a;
  }

private:
  float scale_;
  bool causal_, mask_, sinks_;
  int groupSize_;
  bool lastRowStep_;
};

// Writes new positions into a key-value cache's buffers and attends over everything they then
// hold, as one operation: a decode step's cache writes and attention were three, each a hand-off
// of a few kilobytes. Outputs: the attention, then the key and value buffers (the inputs' own
// storage when no one else holds it).
class AppendAttentionPrim : public Primitive {
public:
  AppendAttentionPrim(int64_t at, float scale, bool causal, bool lastRowStep)
      : at_(at), scale_(scale), causal_(causal), lastRowStep_(lastRowStep) {}
  const char* name() const override { return "appendAttention"; }

  // Where the queries and the new keys come from: an input of their own, or the rotation that
  // makes them (a decode step's rope, taken in so that it is no operation of its own), run here
  // over its inputs.
  struct Source {
    std::shared_ptr<Primitive> rotation;
    size_t first = 0, count = 1;
    Shape shape;
    Dtype dtype = float32;
  };
  Source query, key;

  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const Rows q(query, in), keys(key, in), values(Source{}, {in[2]});
    // The buffers, taken over in place when no one else holds them.
    for (int i : {1, 2}) donateOrCopy(in[size_t(i + 2)], out[size_t(i)]);
    const int64_t B = q.shape[0], H = q.shape[1], L = q.shape[2], D = q.shape[3];
    const int64_t Bk = keys.shape[0], Hkv = keys.shape[1], Lk = keys.shape[2];
    const int64_t G = H / Hkv, capacity = out[1].shape(2);
    const int64_t kRow = keys.shape[3] * int64_t(out[1].itemsize()), vRow = values.shape[3] * int64_t(dtypeSize(values.type));
    char* kBuffer = static_cast<char*>(out[1].mutableRawData());
    char* vBuffer = static_cast<char*>(out[2].mutableRawData());
    kernels::FloatScratch queries(B * H * L * D);
    float* qf = queries.data();
    // A head's new keys and values go to positions [at, at + L) of its buffers, its queries
    // (rounded to their own type first, as a rotation's output is) into the float queries.
    auto prepare = [&](int64_t b, int64_t kvh) {
      const int64_t head = b * Hkv + kvh;
      char* kDst = kBuffer + (head * capacity + at_) * kRow;
      char* vDst = vBuffer + (head * capacity + at_) * vRow;
      // The cache's lines for the rows are most often in memory only: asked for first, they
      // come while the queries are made.
      if (b < Bk) {
        for (int64_t o = 0; o < Lk * kRow; o += 64) __builtin_prefetch(kDst + o, 1);
        for (int64_t o = 0; o < Lk * vRow; o += 64) __builtin_prefetch(vDst + o, 1);
      }
      float* qDst = qf + (b * H + kvh * G) * L * D;
      const int64_t n = G * L * D;
      if (q.type == float32) {
        q.make(b, kvh * G, (kvh + 1) * G, qDst);
      } else {
        thread_local std::vector<uint16_t> made;
        made.resize(size_t(n));
        q.make(b, kvh * G, (kvh + 1) * G, made.data());
        kernels::sixteenBitToFloatN(q.type, made.data(), qDst, n);
      }
      if (b < Bk) {
        keys.make(b, kvh, kvh + 1, kDst);
        values.make(b, kvh, kvh + 1, vDst);
      }
    };
    const FunctionRef<void(int64_t, int64_t)> prepareRef(prepare);
    if (!lastRowStep_ || L < 2 || Lk != L) {
      AttentionPrim::attend(q.shape, {qf}, out[1], out[2], at_ + Lk, scale_, causal_, nullptr, nullptr, out[0], &prepareRef);
      return;
    }
    // The last query row apart (LastRowAsStep): the rows before it over the positions up to
    // theirs, as when they were all the new rows, and the last one over every position, as a
    // decoding step reads it, in one piece of work. The first's prepare writes every new row into
    // the buffers; the last row's items wait for their head's.
    fk::AttentionArgs last = AttentionPrim::args(q.shape, {qf}, out[1], out[2], at_ + Lk, scale_, causal_, nullptr, nullptr,
                                                 out[0], nullptr, nullptr, 0, QueryRows{L - 1, 1});
    fk::AttentionArgs before = AttentionPrim::args(q.shape, {qf}, out[1], out[2], at_ + Lk - 1, scale_, causal_, nullptr,
                                                   nullptr, out[0], &prepareRef, nullptr, 0, QueryRows{0, L - 1});
    AttentionPrim::attendWithLastRow(before, last);
  }

private:
  // The rows of a Source ([batch, heads, L, D], contiguous), made a few heads at a time.
  struct Rows {
    Rows(const Source& s, const std::vector<Array>& in)
        : rotation(static_cast<const RopePrim*>(s.rotation.get())),
          shape(rotation ? s.shape : in[s.first].shape()),
          type(rotation ? s.dtype : in[s.first].dtype()) {
      if (!rotation) {
        take(in[s.first]);
        return;
      }
      std::vector<Array> args(in.begin() + std::ptrdiff_t(s.first), in.begin() + std::ptrdiff_t(s.first + s.count));
      rotation->readArgs(args, rotationArgs);
      take(args[0]);
      // The items rotate a head or two each, all at once: the positions' angles are found here.
      if (shape[2] > 1 && (angles = fk::promptAngles(rotationArgs.a))) rotationArgs.a.angles = angles->data();
    }
    // Batch entry b's heads [h0, h1) into y, in the rows' type.
    void make(int64_t b, int64_t h0, int64_t h1, void* y) const {
      if (!rotation) return gather(b, h0, h1, y);
      if (!strided) return rotation->rotateHeads(rotationArgs, data, b, h0, h1, y);
      // Rows of heads laid out apart (a transposed view of [B, L, H, D]) are gathered here, on
      // the thread that rotates them, where a dense copy of every head was made first on the
      // calling thread.
      thread_local std::vector<char> rows;
      rows.resize(size_t((h1 - h0) * shape[2] * shape[3] * elementBytes));
      gather(b, h0, h1, rows.data());
      rotation->rotateHeads(rotationArgs, rows.data(), b, h0, h1, y, false, true);
    }
    const RopePrim* rotation;
    RopePrim::Args rotationArgs;
    std::shared_ptr<const std::vector<float>> angles;
    Shape shape;
    Dtype type;
    Array holder;
    const void* data = nullptr;
    // Element strides of batch entries, heads and rows, when their rows are dense but the
    // heads are not laid out one after another, and the size of an element there.
    int64_t strides[3] = {}, elementBytes = 0;
    bool strided = false;

  private:
    void take(const Array& a) {
      a.eval();
      const Strides& st = a.strides();
      // Up to 2^16 elements (a short prompt's), which a dense copy makes on the calling thread
      // alone; more are copied on the pool, in long runs, faster than rows gathered one by one.
      strided = !a.isRowContiguous() && a.ndim() == 4 && (st[3] == 1 || a.shape(3) == 1) && a.size() > 0 &&
                a.size() <= (int64_t(1) << 16);
      if (!strided) {
        data = contiguousRef(a, holder).rawData();
        return;
      }
      data = a.rawData();
      for (int d = 0; d < 3; ++d) strides[d] = st[d];
      elementBytes = int64_t(dtypeSize(a.dtype()));
    }
    // Batch entry b's heads [h0, h1) as they are, one after another, into y.
    void gather(int64_t b, int64_t h0, int64_t h1, void* y) const {
      const int64_t es = strided ? elementBytes : int64_t(dtypeSize(type)), row = shape[3] * es;
      if (!strided) {
        std::memcpy(y, static_cast<const char*>(data) + (b * shape[1] + h0) * shape[2] * row, size_t((h1 - h0) * shape[2] * row));
        return;
      }
      char* out = static_cast<char*>(y);
      for (int64_t h = h0; h < h1; ++h)
        for (int64_t l = 0; l < shape[2]; ++l, out += row)
          std::memcpy(out, static_cast<const char*>(data) + (b * strides[0] + h * strides[1] + l * strides[2]) * es, size_t(row));
    }
  };

  int64_t at_;
  float scale_;
  bool causal_, lastRowStep_;
};

// ---- gated delta ----------------------------------------------------------------------------

class GatedDeltaPrim : public Primitive {
public:
  GatedDeltaPrim(bool perKey, bool state, bool mask) : perKey_(perKey), state_(state), mask_(mask) {}
  const char* name() const override { return "gatedDelta"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array q = contiguousInput(in[0]), k = contiguousInput(in[1]), v = contiguousInput(in[2]);
    Array g = contiguousInput(in[3]), beta = contiguousInput(in[4]);
    size_t at = 5;
    Array state = state_ ? contiguousInput(in[at++]) : Array();
    Array mask = mask_ ? contiguousInput(in[at++]) : Array();
    allocateOutput(out[0]);
    allocateOutput(out[1]);
    float* st = out[1].mutableData<float>();
    if (state_) std::copy_n(state.data<float>(), state.size(), st);
    else std::fill_n(st, out[1].size(), 0.f);
    fk::GatedDeltaArgs a;
    a.B = q.shape(0), a.T = q.shape(1), a.Hk = q.shape(2), a.Dk = q.shape(3);
    a.Hv = v.shape(2), a.Dv = v.shape(3);
    a.q = q.data<float>(), a.k = k.data<float>(), a.v = v.data<float>();
    a.g = g.data<float>(), a.gPerKey = perKey_, a.beta = beta.data<float>();
    a.mask = mask_ ? mask.data<uint8_t>() : nullptr;
    a.state = st;
    a.y = out[0].mutableData<float>();
    fk::gatedDelta(a);
  }
  // The gradient of the rule written token by token in array operations.
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    const bool perKey = perKey_, hasState = state_, hasMask = mask_;
    auto forward = [perKey, hasState, hasMask](const std::vector<Array>& p) {
      const int64_t B = p[0].shape(0), T = p[0].shape(1), Hk = p[0].shape(2), Dk = p[0].shape(3);
      const int64_t Hv = p[2].shape(2), Dv = p[2].shape(3);
      Array q = p[0], k = p[1];
      if (Hv != Hk) q = repeat(q, Hv / Hk, 2), k = repeat(k, Hv / Hk, 2);
      size_t at = 5;
      Array s = hasState ? p[at++] : zeros({B, Hv, Dv, Dk}, float32);
      std::optional<Array> mask;
      if (hasMask) mask = p[at];
      std::vector<Array> ys;
      auto token = [](const Array& a, int64_t t) { return squeeze(slice(a, 1, t, t + 1), 1); };
      for (int64_t t = 0; t < T; ++t) {
        Array kt = expandDims(token(k, t), 2), qt = expandDims(token(q, t), 2); // [B, Hv, 1, Dk]
        Array gt = perKey ? expandDims(token(p[3], t), 2) : reshape(token(p[3], t), {B, Hv, 1, 1});
        Array decayed = multiply(s, gt);
        Array delta = multiply(subtract(token(p[2], t), sum(multiply(decayed, kt), -1)),
                               expandDims(token(p[4], t), -1)); // [B, Hv, Dv]
        Array next = add(decayed, multiply(expandDims(delta, -1), kt));
        Array y = sum(multiply(next, qt), -1);
        if (mask) {
          Array real = reshape(asType(token(*mask, t), bool_), {B, 1, 1, 1});
          next = where(real, next, s);
          y = where(squeeze(real, -1), y, zeros({}, float32));
        }
        s = next;
        ys.push_back(expandDims(y, 1));
      }
      Array y = T ? concatenate(ys, 1) : zeros({B, 0, Hv, Dv}, float32);
      return std::vector<Array>{y, s};
    };
    return detail::compositeVjp(forward, in, cot, argnums);
  }

private:
  bool perKey_, state_, mask_;
};

} // namespace

namespace fused {

std::optional<PendingRmsNorm> pendingRmsNorm(const Array& y) {
  std::vector<Array> in;
  std::shared_ptr<Primitive> p = pendingPrimitive(y, in);
  std::optional<Dtype> narrow;
  if (p && std::string_view(p->name()) == "asType" && in.size() == 1 && in[0].dtype() == float32 &&
      (y.dtype() == bfloat16 || y.dtype() == float16)) {
    // A float32 norm rounded to 16 bits: the norm itself is one operation further up.
    narrow = y.dtype();
    const Array normed = in[0];
    p = pendingPrimitive(normed, in);
    if (!p || normed.dtype() != float32) return std::nullopt;
  }
  const auto* norm = dynamic_cast<const NormPrim*>(p.get());
  if (!norm || !norm->weightedRms() || in.size() != 2 || in[0].dtype() != (narrow ? float32 : y.dtype()))
    return std::nullopt;
  return PendingRmsNorm{in[0], in[1], norm->eps(), narrow};
}

RmsNormRows::RmsNormRows(const Array& x, const Array& weight, float eps, std::optional<Dtype> narrow)
    : eps_(eps), rows_(x.shape(-1) ? x.size() / x.shape(-1) : 0), n_(x.shape(-1)), narrow_(narrow) {
  if (x.dtype() == float32) {
    x_ = kernels::denseFloat32(x);
    // A 16-bit weight is widened by each thread that makes the rows (the values are exact):
    // widened here, the rows' makers on every other core read it from this one's cache.
    if (weight.dtype() == bfloat16 || weight.dtype() == float16) w_ = contiguousInput(weight);
    else wide_.emplace(weight);
    return;
  }
  x_ = contiguousInput(x), w_ = contiguousInput(weight);
}

void RmsNormRows::rows(float* out, int64_t b, int64_t e) const {
  if (e <= b) return;
  const int64_t at = b * n_, size = (e - b) * n_;
  if (x_.dtype() == float32) {
    const float* w = wide_ ? wide_->data() : nullptr;
    if (!w) {
      thread_local std::vector<float> widened;
      widened.resize(size_t(w_.size()));
      kernels::sixteenBitToFloatN(w_.dtype(), w_.rawData(), widened.data(), w_.size());
      w = widened.data();
    }
    fk::rmsNorm(x_.data<float>() + at, w, eps_, e - b, n_, out + at);
    if (narrow_) kernels::roundToSixteenBitN(*narrow_, out + at, out + at, size);
    return;
  }
  // The norm's own 16-bit kernel, into storage this thread keeps, then widened.
  thread_local std::vector<uint16_t> rounded;
  rounded.resize(size_t(size));
  fk::rmsNorm16(static_cast<const uint16_t*>(x_.rawData()) + at, elemType(x_.dtype()), w_.rawData(), elemType(w_.dtype()),
                eps_, e - b, n_, rounded.data());
  kernels::sixteenBitToFloatN(x_.dtype(), rounded.data(), out + at, size);
}

} // namespace fused

Array weightedSum(const Array& x, const Array& weights) {
  const bool fused = x.valid() && weights.valid() && x.ndim() >= 2 && x.dtype() == weights.dtype() &&
                     (x.dtype() == float32 || x.dtype() == bfloat16 || x.dtype() == float16) &&
                     weights.shape() == Shape(x.shape().begin(), x.shape().end() - 1);
  if (!fused) return sum(multiply(x, expandDims(weights, -1)), -2);
  Shape shape(x.shape().begin(), x.shape().end() - 2);
  shape.push_back(x.shape(-1));
  return makeArray(shape, x.dtype(), std::make_shared<WeightedSumPrim>(), {x, weights});
}

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps) {
  const char* op = "rmsNorm";
  requireFloat(op, x, "The input");
  if (x.ndim() < 1) throw Error(op, "The input needs at least 1 dimension");
  checkNormParam(op, x, weight, "The weight");
  std::vector<Array> inputs;
  inputs.reserve(2);
  inputs.push_back(staged(x));
  if (weight) inputs.push_back(staged(*weight));
  return castBack(makeArray(x.shape(), stagedType(x.dtype()), std::make_shared<NormPrim>(false, bool(weight), false, eps),
                            std::move(inputs)),
                  x.dtype());
}

Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  const char* op = "layerNorm";
  requireFloat(op, x, "The input");
  if (x.ndim() < 1) throw Error(op, "The input needs at least 1 dimension");
  checkNormParam(op, x, weight, "The weight");
  checkNormParam(op, x, bias, "The bias");
  std::vector<Array> inputs;
  inputs.reserve(3);
  inputs.push_back(staged(x));
  if (weight) inputs.push_back(staged(*weight));
  if (bias) inputs.push_back(staged(*bias));
  return castBack(makeArray(x.shape(), stagedType(x.dtype()), std::make_shared<NormPrim>(true, bool(weight), bool(bias), eps),
                            std::move(inputs)),
                  x.dtype());
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs) {
  return ropeImpl(x, dims, traditional, base, scale, nullptr, offset, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs) {
  if (!offset.valid()) throw Error("rope", "Missing offset");
  return ropeImpl(x, dims, traditional, base, scale, &offset, 0, freqs);
}

namespace {
// The mask array a mask names, or null for none (or the causal one).
const Array* attentionMaskArray(const char* op, const AttentionMask& mask) {
  if (mask.kind == AttentionMask::Kind::array) {
    if (mask.arrays.empty() || !mask.arrays[0].valid()) throw Error(op, "The array mask is missing");
    return &mask.arrays[0];
  }
  return mask.kind == AttentionMask::Kind::arrays && !mask.arrays.empty() ? &mask.arrays[0] : nullptr;
}
// A Boolean or additive mask as the attention kernels read it: additive float32, broadcast to
// the scores' shape `full` [B, H, L, S].
Array attentionMaskInput(const char* op, Array m, const Shape& full) {
  if (m.ndim() > 4) throw Error(op, "The mask has more than 4 dimensions: " + shapeToString(m.shape()));
  if (m.dtype() == bool_)
    m = where(m, Array(0.0f, float32), Array(-std::numeric_limits<float>::infinity(), float32));
  else if (!isFloating(m.dtype()))
    throw Error(op, std::string("The mask must be Boolean or float, got ") + dtypeName(m.dtype()));
  else
    m = f32(m);
  for (int d = 0; d < m.ndim(); ++d) {
    const int64_t have = m.shape(d), want = full[size_t(4 - m.ndim() + d)];
    if (have != want && have != 1)
      throw Error(op, "The mask " + shapeToString(m.shape()) + " cannot be broadcast to " + shapeToString(full));
  }
  return broadcastTo(m, full);
}
} // namespace

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale, const AttentionMask& mask,
                                const std::optional<Array>& sinks) {
  const char* op = "scaledDotProductAttention";
  requireFloat(op, q, "The queries");
  requireFloat(op, k, "The keys");
  requireFloat(op, v, "The values");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    throw Error(op, "Queries, keys and values must be 4-D [B, H, L, D], got " + shapeToString(q.shape()) + ", " +
                        shapeToString(k.shape()) + ", " + shapeToString(v.shape()));
  const int64_t B = q.shape(0), H = q.shape(1), L = q.shape(2), D = q.shape(3);
  const int64_t Hkv = k.shape(1), S = k.shape(2);
  if (k.shape(3) != D) throw Error(op, "Keys have width " + std::to_string(k.shape(3)) + ", queries " + std::to_string(D));
  if (v.shape(1) != Hkv || v.shape(2) != S || v.shape(0) != k.shape(0))
    throw Error(op, "Values " + shapeToString(v.shape()) + " do not match keys " + shapeToString(k.shape()));
  if (k.shape(0) != B && k.shape(0) != 1) throw Error(op, "Key batch " + std::to_string(k.shape(0)) + " does not match " + std::to_string(B));
  if (Hkv == 0 || H % Hkv != 0)
    throw Error(op, "Query heads (" + std::to_string(H) + ") must be a multiple of key-value heads (" + std::to_string(Hkv) + ")");
  auto kvType = [](const Array& a) { return a.dtype() == float16 || a.dtype() == bfloat16 || a.dtype() == float32 ? a : asType(a, float32); };
  std::vector<Array> inputs;
  inputs.reserve(5);
  inputs.push_back(staged(q));
  inputs.push_back(kvType(k));
  inputs.push_back(kvType(v));
  const Array* maskArray = attentionMaskArray(op, mask);
  if (maskArray) inputs.push_back(attentionMaskInput(op, *maskArray, {B, H, L, S}));
  if (sinks) {
    requireFloat(op, *sinks, "The sinks");
    if (sinks->size() != H) throw Error(op, "Sinks must hold one value per query head (" + std::to_string(H) + ")");
    inputs.push_back(f32(reshape(*sinks, {H})));
  }
  const bool causal = mask.kind == AttentionMask::Kind::causal;
  // A causal prompt's last row read as a decoding step reads it (see AppendAttentionPrim).
  const bool lastRowStep = causal && !maskArray && !sinks && LastRowAsStep::active();
  Array y = makeArray({B, H, L, v.shape(3)}, stagedType(q.dtype()),
                      std::make_shared<AttentionPrim>(scale, causal, maskArray != nullptr, bool(sinks), 0, lastRowStep),
                      std::move(inputs));
  return castBack(y, q.dtype());
}

Array quantizedAttention(const Array& q, const QuantizedRows& k, const QuantizedRows& v, int groupSize, float scale,
                         const AttentionMask& mask) {
  const char* op = "quantizedAttention";
  requireFloat(op, q, "The queries");
  if (q.ndim() != 4) throw Error(op, "The queries must be 4-D [B, H, L, D], got " + shapeToString(q.shape()));
  if (groupSize < 8 || groupSize % 8 != 0) throw Error(op, "The group size must be a multiple of 8, got " + std::to_string(groupSize));
  const int64_t B = q.shape(0), H = q.shape(1), L = q.shape(2), D = q.shape(3);
  const QuantizedRows* rows[2] = {&k, &v};
  for (const QuantizedRows* r : rows) {
    for (const Array* a : {&r->codes, &r->scales, &r->biases})
      if (!a->valid() || a->ndim() != 4) throw Error(op, "Codes, scales and biases must be 4-D [B, Hkv, S, …]");
    if (r->codes.dtype() != uint32) throw Error(op, std::string("The codes must be uint32, got ") + dtypeName(r->codes.dtype()));
    requireFloat(op, r->scales, "The scales");
    if (r->biases.dtype() != r->scales.dtype() || r->biases.shape() != r->scales.shape())
      throw Error(op, "Biases must match the scales in type and shape");
    const Shape& c = r->codes.shape();
    const Shape& g = r->scales.shape();
    if (g[0] != c[0] || g[1] != c[1] || g[2] != c[2] || g[3] * groupSize != c[3] * 4)
      throw Error(op, "Scales " + shapeToString(g) + " do not match codes " + shapeToString(c) + " in groups of " +
                          std::to_string(groupSize));
  }
  const Shape& kc = k.codes.shape();
  const int64_t Hkv = kc[1], S = kc[2];
  if (kc[3] * 4 != D) throw Error(op, "Keys have width " + std::to_string(kc[3] * 4) + ", queries " + std::to_string(D));
  if (v.codes.shape(0) != kc[0] || v.codes.shape(1) != Hkv || v.codes.shape(2) != S)
    throw Error(op, "Values " + shapeToString(v.codes.shape()) + " do not match keys " + shapeToString(kc));
  if (kc[0] != B && kc[0] != 1) throw Error(op, "Key batch " + std::to_string(kc[0]) + " does not match " + std::to_string(B));
  if (Hkv == 0 || H % Hkv != 0)
    throw Error(op, "Query heads (" + std::to_string(H) + ") must be a multiple of key-value heads (" + std::to_string(Hkv) + ")");
  auto scaleType = [](const Array& a) { return a.dtype() == float16 || a.dtype() == bfloat16 || a.dtype() == float32 ? a : asType(a, float32); };
  std::vector<Array> inputs{staged(q), k.codes, v.codes, scaleType(k.scales), scaleType(k.biases), scaleType(v.scales),
                            scaleType(v.biases)};
  const Array* maskArray = attentionMaskArray(op, mask);
  if (maskArray) inputs.push_back(attentionMaskInput(op, *maskArray, {B, H, L, S}));
  const bool causal = mask.kind == AttentionMask::Kind::causal;
  Array y = makeArray({B, H, L, v.codes.shape(3) * 4}, stagedType(q.dtype()),
                      std::make_shared<AttentionPrim>(scale, causal, maskArray != nullptr, false, groupSize),
                      std::move(inputs));
  return castBack(y, q.dtype());
}

AppendAttention appendAndAttend(const Array& q, const Array& keys, const Array& values, const Array& keyBuffer,
                                const Array& valueBuffer, int64_t at, float scale, const AttentionMask& mask) {
  const char* op = "appendAndAttend";
  if (mask.kind != AttentionMask::Kind::none && mask.kind != AttentionMask::Kind::causal)
    throw Error(op, "Only no mask or the causal mask is taken");
  requireFloat(op, q, "The queries");
  for (const Array* a : {&keys, &values, &keyBuffer, &valueBuffer}) requireFloat(op, *a, "The keys and values");
  if (keyBuffer.ndim() != 4 || valueBuffer.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4)
    throw Error(op, "Keys, values and their buffers must be 4-D [B, Hkv, positions, D]");
  const int64_t L = keys.shape(2);
  for (const auto& [rows, buffer] : {std::pair{&keys, &keyBuffer}, std::pair{&values, &valueBuffer}})
    if (rows->shape(0) != buffer->shape(0) || rows->shape(1) != buffer->shape(1) || rows->shape(3) != buffer->shape(3) ||
        rows->shape(2) != L || at < 0 || at + L > buffer->shape(2))
      throw Error(op, "Rows " + shapeToString(rows->shape()) + " do not fit a buffer " + shapeToString(buffer->shape()) +
                          " at position " + std::to_string(at));
  const int64_t B = q.shape(0), H = q.shape(1), Hkv = keyBuffer.shape(1);
  if (q.ndim() != 4 || q.shape(3) != keyBuffer.shape(3) || keyBuffer.shape(2) != valueBuffer.shape(2))
    throw Error(op, "Queries " + shapeToString(q.shape()) + " do not match the key buffer " + shapeToString(keyBuffer.shape()));
  if (keyBuffer.shape(0) != B && keyBuffer.shape(0) != 1) throw Error(op, "Key batch does not match the queries'");
  if (Hkv == 0 || H % Hkv != 0)
    throw Error(op, "Query heads (" + std::to_string(H) + ") must be a multiple of key-value heads (" + std::to_string(Hkv) + ")");
  auto bufferType = [](const Array& a) { return a.dtype() == float16 || a.dtype() == bfloat16 || a.dtype() == float32 ? a : asType(a, float32); };
  const Array kb = bufferType(keyBuffer), vb = bufferType(valueBuffer);
  auto prim = std::make_shared<AppendAttentionPrim>(at, scale, mask.kind == AttentionMask::Kind::causal,
                                                    LastRowAsStep::active());
  // Inputs: the values and the buffers, then the queries and the keys or the inputs of the
  // rotations that make them.
  const Array qIn = staged(q), kIn = keys.dtype() == kb.dtype() ? keys : asType(keys, kb.dtype());
  std::vector<Array> inputs{qIn, kIn, values.dtype() == vb.dtype() ? values : asType(values, vb.dtype()), kb, vb};
  auto takeIn = [&](const Array& a, AppendAttentionPrim::Source& source, size_t slot) {
    source.first = slot;
    std::vector<Array> args;
    std::shared_ptr<Primitive> p = pendingPrimitive(a, args);
    if (!dynamic_cast<RopePrim*>(p.get()) || a.dtype() != stagedType(a.dtype())) return;
    source.rotation = std::move(p);
    source.first = inputs.size();
    source.count = args.size();
    source.shape = a.shape();
    source.dtype = a.dtype();
    inputs.insert(inputs.end(), args.begin(), args.end());
    inputs[slot] = inputs[2];  // the slot is then unused: the values, held anyway (not a buffer, which would then
                               // be held twice and never taken over)
  };
  takeIn(qIn, prim->query, 0);
  takeIn(kIn, prim->key, 1);
  std::vector<Array> outs = makeArrays({{B, H, q.shape(2), valueBuffer.shape(3)}, kb.shape(), vb.shape()},
                                       {stagedType(q.dtype()), kb.dtype(), vb.dtype()}, std::move(prim), std::move(inputs));
  return {castBack(outs[0], q.dtype()), outs[1], outs[2]};
}

std::pair<Array, Array> gatedDelta(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                   const std::optional<Array>& state, const std::optional<Array>& mask) {
  const char* op = "gatedDelta";
  for (const Array* a : {&q, &k, &v, &g, &beta}) requireFloat(op, *a, "Every input");
  if (q.ndim() != 4 || k.shape() != q.shape() || v.ndim() != 4)
    throw Error(op, "q and k must be [B, T, Hk, Dk] and v [B, T, Hv, Dv], got " + shapeToString(q.shape()) + ", " +
                        shapeToString(k.shape()) + ", " + shapeToString(v.shape()));
  const int64_t B = q.shape(0), T = q.shape(1), Hk = q.shape(2), Dk = q.shape(3), Hv = v.shape(2), Dv = v.shape(3);
  if (v.shape(0) != B || v.shape(1) != T) throw Error(op, "v " + shapeToString(v.shape()) + " does not match q " + shapeToString(q.shape()));
  if (Hk == 0 || Hv % Hk != 0) throw Error(op, "Value heads must be a multiple of key heads");
  const bool perKey = g.ndim() == 4;
  if (!(g.shape() == Shape{B, T, Hv} || g.shape() == Shape{B, T, Hv, Dk}))
    throw Error(op, "Unsupported gating shape " + shapeToString(g.shape()));
  if (beta.shape() != Shape{B, T, Hv}) throw Error(op, "beta must be " + shapeToString({B, T, Hv}) + ", got " + shapeToString(beta.shape()));
  std::vector<Array> inputs{f32(q), f32(k), f32(v), f32(g), f32(beta)};
  if (state) {
    if (state->shape() != Shape{B, Hv, Dv, Dk})
      throw Error(op, "The state must be " + shapeToString({B, Hv, Dv, Dk}) + ", got " + shapeToString(state->shape()));
    inputs.push_back(f32(*state));
  }
  if (mask) {
    if (mask->shape() != Shape{B, T}) throw Error(op, "Unsupported mask shape " + shapeToString(mask->shape()));
    inputs.push_back(asType(*mask, uint8));
  }
  std::vector<Array> outs = makeArrays({{B, T, Hv, Dv}, {B, Hv, Dv, Dk}}, {float32, float32},
                                       std::make_shared<GatedDeltaPrim>(perKey, bool(state), bool(mask)), inputs);
  return {castBack(outs[0], q.dtype()), outs[1]};
}

} // namespace tensor::fast
