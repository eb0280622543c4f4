// Matrix products and einsum.
#include "Tensor/kernels/Matmul.h"
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tensor {
using namespace detail;

namespace {

// Deferred node for alpha * (a · b) + beta * c. product() builds it with all inputs in one
// floating dtype, a and b at least 2-D, and c, when present, already broadcast to the output
// shape, so neither evaluation nor the gradient checks shapes again.
class MatmulPrim : public Primitive {
public:
  MatmulPrim(float alpha, float beta, bool hasC) : alpha_(alpha), beta_(beta), hasC_(hasC) {}
  const char* name() const override { return hasC_ ? "addmm" : "matmul"; }
  // Each row of a·b is a row of a times all of b; the term added (addmm) may have rows of its own.
  std::vector<size_t> rowInputs(const std::vector<Array>& in, const Shape& output) const override {
    // lastRows() uses this list to shrink a product before it is computed: for a (5, 3) and b (3,
    // 4), the last 2 output rows need the last 2 rows of a but the whole of b, so input 1 is left
    // out.
    std::vector<size_t> cut{0};
    if (hasC_ && in[2].ndim() >= 2 && in[2].shape(-2) == output[output.size() - 2]) cut.push_back(2);
    return cut;
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::matmul(in[0], in[1], hasC_ ? &in[2] : nullptr, alpha_, beta_, out[0]);
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    const Array& g = cot[0];
    std::vector<Array> r;
    for (int a : argnums) {
      Array d;
      // With a (2, 3), b (3, 4) and g (2, 4), g · bᵀ is (2, 3) and aᵀ · g is (3, 4), matching the
      // operands. Swapping the last two axes leaves batch axes in place.
      if (a == 0) d = matmul(g, swapAxes(in[1], -1, -2));
      else if (a == 1) d = matmul(swapAxes(in[0], -1, -2), g);
      else d = beta_ == 1.0f ? g : multiply(g, beta_);
      // alpha scales the product alone, so the addend (index 2), which has already been scaled by
      // beta, must skip this.
      if (a < 2 && alpha_ != 1.0f) d = multiply(d, alpha_);
      // An operand whose batch axes were broadcast gets a gradient with too many axes: a (3, 4)
      // against b (8, 4, 5) yields (8, 3, 4), which is summed back to (3, 4).
      r.push_back(sumToShape(d, in[size_t(a)].shape()));
    }
    return r;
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
  // A 1-D left operand becomes one row and a 1-D right operand one column. The flags are kept so
  // that the added axis can be removed from the result.
  bool aVec = a0.ndim() == 1, bVec = b0.ndim() == 1;
  Array a = aVec ? reshape(a0, {1, a0.shape()[0]}) : a0;
  Array b = bVec ? reshape(b0, {b0.shape()[0], 1}) : b0;
  int64_t K = a.shape(-1);
  if (b.shape(-2) != K)
    throw Error(name, "Last dimension of the first operand (" + std::to_string(K) +
                          ") does not match the second operand's rows (" + std::to_string(b.shape(-2)) +
                          "): shapes " + shapeToString(a0.shape()) + " and " + shapeToString(b0.shape()));
  // Only the axes before the last two broadcast; rows and columns must match exactly.
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  Shape batch = broadcastShapes(ba, bb, name);
  Shape outShape = batch;
  outShape.push_back(a.shape(-2));
  outShape.push_back(b.shape(-1));
  std::vector<Array> inputs{castTo(a, t), castTo(b, t)};
  if (c) {
    requireArray(*c, name);
    // Broadcasting must not enlarge the product: for outShape (2, 3), an addend of shape (3) fits,
    // while (4, 2, 3) broadcasts to itself and is rejected.
    if (broadcastShapes(c->shape(), outShape, name) != outShape)
      throw Error(name, "The addend of shape " + shapeToString(c->shape()) + " does not broadcast to " +
                            shapeToString(outShape));
    inputs.push_back(broadcastTo(castTo(*c, t), outShape));
  }
  Array r = makeArray(outShape, t, std::make_shared<MatmulPrim>(alpha, beta, c != nullptr), std::move(inputs));
  // Two vectors have no batch axes, so batch is empty and the (1, 1) result becomes a 0-d scalar.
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

// The -1 flattens inputs of any rank, and broadcasting (m, 1) against (1, n) gives (m, n). As an
// elementwise multiply it avoids product() and its floating-point requirement.
Array outer(const Array& a, const Array& b) {
  requireArray(a, "outer");
  requireArray(b, "outer");
  return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1}));
}

} // namespace tensor

namespace tensor {
namespace {

// letters[i] names axis i of value, with no letter repeated. Every step that drops or reorders
// axes must change both together.
struct Term {
  std::string letters;
  Array value;
};

// Sums out letters of t that are not in `keep`.
Term reduceUnused(Term t, const std::string& keep) {
  std::vector<int> axes;
  std::string rest;
  for (size_t i = 0; i < t.letters.size(); ++i) {
    if (keep.find(t.letters[i]) == std::string::npos) axes.push_back(int(i));
    else rest += t.letters[i];
  }
  // The guard is needed because sum() reads an empty axis list as all axes, which would collapse a
  // term that has nothing to drop.
  if (!axes.empty()) {
    t.value = sum(t.value, axes);
    t.letters = rest;
  }
  return t;
}

// order must hold exactly the letters of t, each once. perm[i] is the current axis that moves to
// place i: letters "ab" with order "ba" give {1, 0}.
Array permuteTo(const Term& t, const std::string& order) {
  std::vector<int> perm;
  for (char c : order) perm.push_back(int(t.letters.find(c)));
  return transpose(t.value, perm);
}

// Contracts two terms into one over the letters `out` keeps (plus those later terms need).
Term contract(Term a, Term b, const std::string& keep) {
  // Letters found in one term only and not kept are summed first, which shrinks the matmul.
  // Afterwards a letter of a that is missing from b is known to be kept, so it can be classed as
  // free below.
  a = reduceUnused(a, b.letters + keep);
  b = reduceUnused(b, a.letters + keep);
  std::string batch, freeA, freeB, summed;
  // For "ij,jk" with "ik" kept, j is summed, i is free in a and k is free in b. A letter in both
  // terms that is also kept becomes a batch axis.
  for (char c : a.letters) {
    bool inB = b.letters.find(c) != std::string::npos, kept = keep.find(c) != std::string::npos;
    if (inB && kept) batch += c;
    else if (inB) summed += c;
    else freeA += c;
  }
  for (char c : b.letters)
    if (a.letters.find(c) == std::string::npos) freeB += c;
  auto dim = [](const Term& t, char c) { return t.value.shape()[t.letters.find(c)]; };
  Shape batchShape;
  // Empty groups leave their size at 1, so "i,j->ij" runs as a (1, M, 1) by (1, 1, N) product.
  int64_t B = 1, M = 1, N = 1, K = 1;
  for (char c : batch) {
    // Batch letters may stretch from size 1, whereas summed letters below need equal sizes, since
    // both operands are reshaped with the same K.
    int64_t d = std::max(dim(a, c), dim(b, c));
    if (dim(a, c) != dim(b, c) && dim(a, c) != 1 && dim(b, c) != 1)
      throw Error("einsum", std::string("Sizes of '") + c + "' differ between operands");
    batchShape.push_back(d);
    B *= d;
  }
  for (char c : summed) {
    if (dim(a, c) != dim(b, c)) throw Error("einsum", std::string("Sizes of '") + c + "' differ between operands");
    K *= dim(a, c);
  }
  Shape outShape = batchShape;
  for (char c : freeA) { M *= dim(a, c); outShape.push_back(dim(a, c)); }
  for (char c : freeB) { N *= dim(b, c); outShape.push_back(dim(b, c)); }
  // Each group must be adjacent and in the same order on both sides, because the reshape to three
  // axes merges neighbours.
  Array av = permuteTo(a, batch + freeA + summed);
  Array bv = permuteTo(b, batch + summed + freeB);
  // Broadcast batch axes, then flatten to (B, M, K) and (B, K, N).
  Shape sa = batchShape, sb = batchShape;
  for (char c : freeA) sa.push_back(dim(a, c));
  for (char c : summed) { sa.push_back(dim(a, c)); sb.push_back(dim(b, c)); }
  for (char c : freeB) sb.push_back(dim(b, c));
  av = reshape(broadcastTo(av, sa), {B, M, K});
  bv = reshape(broadcastTo(bv, sb), {B, K, N});
  // The letters follow the order in which outShape was filled, which keeps the Term invariant for
  // the next contraction.
  Term r{batch + freeA + freeB, reshape(matmul(av, bv), outShape)};
  return r;
}

} // namespace

// Parses the subscripts, checks them against the operands, then folds the terms from left to right
// with contract(). Two or more operands pass through matmul and so need a floating promoted dtype;
// a single operand is just summed and transposed. Letters are case-sensitive.
Array einsum(const std::string& subscripts, const std::vector<Array>& operands) {
  size_t arrow = subscripts.find("->");
  if (arrow == std::string::npos) throw Error("einsum", "Subscripts need an explicit output (\"...->...\")");
  std::string lhs = subscripts.substr(0, arrow), out = subscripts.substr(arrow + 2);
  std::vector<std::string> inputs;
  std::string cur;
  for (char c : lhs) {
    if (c == ',') { inputs.push_back(cur); cur.clear(); }
    else if (c != ' ') cur += c;
  }
  // The last subscript has no comma after it. It may be empty, which matches a 0-d operand.
  inputs.push_back(cur);
  std::string outClean;
  for (char c : out)
    if (c != ' ') outClean += c;
  if (inputs.size() != operands.size())
    throw Error("einsum", "Expected " + std::to_string(inputs.size()) + " operands, got " + std::to_string(operands.size()));
  std::vector<Term> terms;
  for (size_t i = 0; i < inputs.size(); ++i) {
    requireArray(operands[i], "einsum");
    const std::string& s = inputs[i];
    for (char c : s)
      if (!std::isalpha(static_cast<unsigned char>(c))) throw Error("einsum", "Only letters are supported in subscripts");
    if (int(s.size()) != operands[i].ndim())
      throw Error("einsum", "Subscript \"" + s + "\" does not match an operand of " + std::to_string(operands[i].ndim()) + " dimensions");
    for (size_t j = 0; j < s.size(); ++j)
      if (s.find(s[j], j + 1) != std::string::npos) throw Error("einsum", "Repeated subscripts within an operand are not supported");
    terms.push_back({s, operands[i]});
  }
  for (char c : outClean) {
    bool found = false;
    for (auto& s : inputs) found = found || s.find(c) != std::string::npos;
    if (!found) throw Error("einsum", std::string("Output subscript '") + c + "' is in no operand");
  }
  Term acc = terms[0];
  for (size_t i = 1; i < terms.size(); ++i) {
    // Letters that later operands use must survive this step. In "ij,jk,kl->il" the first
    // contraction keeps "ilkl", so j is summed and k stays for the last operand.
    std::string keep = outClean;
    for (size_t j = i + 1; j < terms.size(); ++j) keep += terms[j].letters;
    acc = contract(acc, terms[i], keep);
  }
  // With one operand the loop never runs, so this does the summing for cases such as "ij->j". The
  // transpose after it puts the letters in the requested order.
  acc = reduceUnused(acc, outClean);
  return permuteTo(acc, outClean);
}

} // namespace tensor
