// Matrix products and einsum.
#include "Tensor/kernels/Matmul.h"
#include "Tensor/ops/OpsCommon.h"

#include <map>

namespace tensor {
using namespace detail;

namespace {

class MatmulPrim : public Primitive {
public:
  MatmulPrim(float alpha, float beta, bool hasC) : alpha_(alpha), beta_(beta), hasC_(hasC) {}
  const char* name() const override { return hasC_ ? "addmm" : "matmul"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::matmul(in[0], in[1], hasC_ ? &in[2] : nullptr, alpha_, beta_, out[0]);
  }

private:
  float alpha_, beta_;
  bool hasC_;
};

// Shapes a and b to (batch..., M, K) and (batch..., K, N) views and builds the product.
Array product(const Array& a0, const Array& b0, const Array* c, float alpha, float beta, const char* name) {
  requireArray(a0, name);
  requireArray(b0, name);
  if (a0.ndim() == 0 || b0.ndim() == 0) throw Error(name, "Needs arrays of at least one dimension");
  Dtype t = promoteTypes(a0.dtype(), b0.dtype());
  if (!isFloating(t))
    throw Error(name, std::string("Only floating-point arrays are supported, got ") + dtypeName(t));
  bool aVec = a0.ndim() == 1, bVec = b0.ndim() == 1;
  Array a = aVec ? reshape(a0, {1, a0.shape()[0]}) : a0;
  Array b = bVec ? reshape(b0, {b0.shape()[0], 1}) : b0;
  int64_t K = a.shape(-1);
  if (b.shape(-2) != K)
    throw Error(name, "Last dimension of the first operand (" + std::to_string(K) +
                          ") does not match the second operand's rows (" + std::to_string(b.shape(-2)) +
                          "): shapes " + shapeToString(a0.shape()) + " and " + shapeToString(b0.shape()));
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape batch = broadcastShapes(ba, bb, name);
  Shape outShape = batch;
  outShape.push_back(a.shape(-2));
  outShape.push_back(b.shape(-1));
  std::vector<Array> inputs{castTo(a, t), castTo(b, t)};
  if (c) {
    requireArray(*c, name);
    if (broadcastShapes(c->shape(), outShape, name) != outShape)
      throw Error(name, "The addend of shape " + shapeToString(c->shape()) + " does not broadcast to " +
                            shapeToString(outShape));
    inputs.push_back(broadcastTo(castTo(*c, t), outShape));
  }
  Array r = makeArray(outShape, t, std::make_shared<MatmulPrim>(alpha, beta, c != nullptr), std::move(inputs));
  if (aVec && bVec) return reshape(r, Shape(batch));
  if (aVec) return squeeze(r, -2);
  if (bVec) return squeeze(r, -1);
  return r;
}

} // namespace

Array matmul(const Array& a, const Array& b) { return product(a, b, nullptr, 1.0f, 0.0f, "matmul"); }

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  return product(a, b, &c, alpha, beta, "addmm");
}

Array outer(const Array& a, const Array& b) {
  requireArray(a, "outer");
  requireArray(b, "outer");
  return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1}));
}

} // namespace tensor
