// lastRows: the rows of a result still to be computed, built anew over those rows where the
// operations keep their rows apart, and plainly cut everywhere else.
#include "RandomData.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/Quantized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tensor;
using tensortest::randArray;

namespace {

// The most rows (second-to-last axis) any product still to be computed under `y` is built over.
int64_t productRows(const Array& y) {
  std::vector<Array> inputs;
  const std::shared_ptr<Primitive> p = pendingPrimitive(y, inputs);
  if (!p) return 0;
  const std::string name = p->name();
  int64_t rows = name == "quantizedMatmul" || name == "matmul" || name == "addmm" ? y.shape(-2) : 0;
  for (const Array& a : inputs)
    if (a.ndim() >= 2) rows = std::max(rows, productRows(a));
  return rows;
}

float maxRelativeDiff(const Array& a, const Array& b) {
  const std::vector<float> x = asType(a, float32).toVector<float>(), y = asType(b, float32).toVector<float>();
  EXPECT_EQ(x.size(), y.size());
  float scale = 0, diff = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    scale = std::max(scale, std::abs(y[i]));
    diff = std::max(diff, std::abs(x[i] - y[i]));
  }
  return scale > 0 ? diff / scale : diff;
}

TEST(LastRows, RowWiseOperationsAreBuiltOverTheRowsWantedAndTheOthersAreCut) {
  constexpr int64_t L = 16, K = 128, N = 96;
  const Array x = randArray({1, L, K}, 1), x2 = randArray({1, L, K}, 2), w = randArray({N, K}, 3, float32, 0.1f);
  const Array normWeight = randArray({K}, 4), column = randArray({1, L, 1}, 5), bias = randArray({N}, 6);
  const Array residual = randArray({1, L, N}, 7);
  const QuantizedWeight q = quantize(w, 64, 4);
  auto qmm = [&](const Array& in) { return quantizedMatmul(in, q.weight, q.scales, q.biases, true, 64, 4); };
  Array heldElsewhere; // a product another handle keeps: computed whole, so only cut

  struct Case {
    const char* name;
    std::function<Array()> build; // a fresh graph each call
    int64_t rows;                 // lastRows(build(), 1)'s largest product
  };
  const std::vector<Case> cases = {
      // A model's output head: the final norm and the quantized product, over a residual sum.
      {"normed quantized head", [&] { return qmm(fast::rmsNorm(add(x, x2), normWeight, 1e-5f)); }, 1},
      // The residual the product takes in is cut with its input.
      {"quantized product with its residual", [&] { return add(qmm(x), residual); }, 1},
      // A float head under a soft cap and a cast, with operands broadcast along the rows and across them.
      {"float head, soft cap, broadcast operands",
       [&] {
         Array logits = add(add(matmul(x, transpose(w)), bias), column);
         return asType(multiply(tanh(divide(logits, Array(30.f))), Array(30.f)), bfloat16);
       },
       1},
      {"addmm with a term of its own rows", [&] { return addmm(residual, x, transpose(w)); }, 1},
      // A sum along the rows mixes them: the whole product is needed, and only the end is cut.
      {"rows mixed by a running sum", [&] { return cumsum(matmul(x, transpose(w)), -2); }, L},
      {"product held elsewhere",
       [&] {
         heldElsewhere = matmul(x, transpose(w));
         return multiply(heldElsewhere, Array(2.f));
       },
       L},
  };
  for (const Case& c : cases) {
    const Array whole = c.build();
    const Array expected = slice(whole, 1, L - 1, L);
    eval(expected);
    Array last = lastRows(c.build(), 1);
    EXPECT_EQ(last.shape(), (Shape{1, 1, N})) << c.name;
    EXPECT_EQ(productRows(last), c.rows) << c.name;
    EXPECT_LT(maxRelativeDiff(last, expected), 2e-3f) << c.name;
  }
  // The handle kept elsewhere still holds its every row.
  EXPECT_EQ(heldElsewhere.shape(), (Shape{1, L, N}));
  EXPECT_LT(maxRelativeDiff(heldElsewhere, matmul(x, transpose(w))), 1e-6f);

  const Array y = matmul(x, transpose(w));
  EXPECT_EQ(lastRows(y, L).node(), y.node()); // all the rows: the array itself
  EXPECT_THROW(lastRows(y, 0), Error);
  EXPECT_THROW(lastRows(reshape(y, {-1}), 1), Error);
}

} // namespace
