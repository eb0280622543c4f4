// Matrix products, addmm and einsum against float64 loops.
#include "Reference.h"

using namespace tensor;
using namespace reftest;

namespace {

// Naive batched product with numpy's vector and broadcasting rules.
Ref matmulRef(const Ref& a0, const Ref& b0) {
  // Copies, because the vector promotion below rewrites the shapes; the values keep their order
  // throughout.
  Ref a = a0, b = b0;
  bool av = a.shape.size() == 1, bv = b.shape.size() == 1;
  // A vector on the left becomes one row, on the right one column: {4}@{4, 3} runs as {1, 4}@{4,
  // 3}, so M = 1, K = 4, N = 3. K is read from a alone, so the caller must pass matching inner
  // axes.
  if (av) a.shape = {1, a.shape[0]};
  if (bv) b.shape = {b.shape[0], 1};
  int64_t M = a.shape[a.shape.size() - 2], K = a.shape.back(), N = b.shape.back();
  Shape ba(a.shape.begin(), a.shape.end() - 2), bb(b.shape.begin(), b.shape.end() - 2);
  Shape batch = broadcast(ba, bb);
  Shape os = batch;
  os.push_back(M);
  os.push_back(N);
  Ref out{os, std::vector<double>(size_t(shapeSize(os)))};
  // Base offsets of each batch's matrices (broadcast batch axes read index 0).
  auto base = [&](const Ref& x, const std::vector<int64_t>& bidx) {
    std::vector<int64_t> idx(x.shape.size(), 0);
    // Batch axes align from the right, and off skips the leading ones this operand lacks. For {2,
    // 1, 3, 4}@{5, 4, 2} the batch is {2, 5}; at bidx {1, 3}, a reads index {1, 0} and starts at
    // 12, while b has off = 1, reads index 3 and starts at 24.
    size_t off = bidx.size() - (x.shape.size() - 2);
    for (size_t d = 0; d + 2 < x.shape.size(); ++d) idx[d] = x.shape[d] == 1 ? 0 : bidx[off + d];
    return ravel(idx, x.shape);
  };
  for (int64_t bi = 0; bi < shapeSize(batch); ++bi) {
    auto bidx = unravel(bi, batch);
    int64_t oa = base(a, bidx), ob = base(b, bidx);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) {
        // With K = 0 the sum stays 0, so {3, 0}@{0, 2} expects a 3×2 result of zeros, not an empty
        // one.
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += a.v[size_t(oa + m * K + k)] * b.v[size_t(ob + k * N + n)];
        out.v[size_t((bi * M + m) * N + n)] = s;
      }
  }
  // Drops the axes added for vectors. They have length 1, so the values need no reordering:
  // {4}@{4, 3} ends as {3}, and {6}@{6} as a scalar with shape {}.
  Shape fs = batch;
  if (!av) fs.push_back(M);
  if (!bv) fs.push_back(N);
  out.shape = fs;
  return out;
}

} // namespace

TEST(Linalg, MatmulMatchesReference) {
  struct Case {
    Shape a, b;
  };
  std::vector<Case> cases = {
      {{3, 4}, {4, 5}}, {{1, 7}, {7, 3}}, {{4}, {4, 3}}, {{3, 4}, {4}}, {{6}, {6}},
      {{2, 3, 4}, {4, 5}}, {{2, 1, 3, 4}, {5, 4, 2}}, {{64, 80}, {80, 96}}, {{100, 3}, {3, 200}},
      {{0, 4}, {4, 3}}, {{3, 0}, {0, 2}}, {{2, 70, 65}, {2, 65, 33}}, {{1, 300}, {300, 257}},
      // A low-rank side (adapter factors and their gradients), and batches of small products.
      {{300, 1024}, {1024, 8}}, {{8, 300}, {300, 520}}, {{200, 8}, {8, 600}}, {{4, 60, 128}, {4, 128, 60}},
  };
  // The returned value, not the requested one, is used as the second path to test and is set again
  // at the end.
  Isa best = setKernelIsa(Isa::avx512);
  for (Isa isa : {Isa::portable, best}) {
  setKernelIsa(isa);
  for (Dtype t : {float32, float16, bfloat16, float64}) {
    if (isa == Isa::portable && t != float32 && t != float16) continue;
    for (const auto& c : cases) {
      for (Layout la : {Layout::dense, Layout::transposed, Layout::strided}) {
        for (Layout lb : {Layout::dense, Layout::transposed}) {
          Array a = make(c.a, t, 21, la, -1, 1), b = make(c.b, t, 22, lb, -1, 1);
          // The reference reads the operands back from the arrays, so rounding them to a 16-bit
          // type affects both sides alike and is not counted as product error.
          Ref expect = matmulRef(toRef(a), toRef(b));
          Array got = matmul(a, b);
          EXPECT_EQ(got.dtype(), t);
          int64_t K = c.a.back();
          // The allowance grows with the square root of the number of terms summed: float32 with K
          // = 1024 gets 1e-5 · 32 · 2 = 6.4e-4. The floor of 1 keeps it above zero when K is 0.
          double tol = (t == float32 ? 1e-5 : tolFor(t)) * std::sqrt(double(std::max<int64_t>(K, 1))) * 2;
          EXPECT_TRUE(near(expect, got, tol,
                           std::string("matmul ") + dtypeName(t) + " " + shapeToString(c.a) + "@" +
                               shapeToString(c.b) + " " + layoutName(la) + "/" + layoutName(lb) + " " +
                               isaName(isa)));
        }
      }
    }
  }
  }
  setKernelIsa(best);
  // Refused in turn: inner axes 4 and 5, batch axes 2 and 3 that cannot broadcast, integer
  // operands, and a scalar operand.
  EXPECT_THROW(matmul(zeros({3, 4}), zeros({5, 2})), Error);
  EXPECT_THROW(matmul(zeros({2, 3, 4}), zeros({3, 4, 2})), Error);
  EXPECT_THROW(matmul(zeros({3}, int32), zeros({3}, int32)), Error);
  EXPECT_THROW(matmul(Array(1.0f), zeros({3})), Error);
}

TEST(Linalg, AddmmAndOuter) {
  // Each addend shape broadcasts to the 3×5 product: full size, a plain row, a row with a unit
  // axis, and a scalar.
  for (Shape cs : std::vector<Shape>{{3, 5}, {5}, {1, 5}, {}}) {
    Array c = make(cs, float32, 30), a = make({3, 4}, float32, 31, Layout::transposed), b = make({4, 5}, float32, 32);
    Ref p = matmulRef(toRef(a), toRef(b)), rc = toRef(c);
    Ref expect = p;
    // The fourth argument of addmm scales the product and the fifth the addend, hence 2.0 on p and
    // 0.5 on rc.
    for (int64_t i = 0; i < p.size(); ++i) expect.v[size_t(i)] = 0.5 * at(rc, unravel(i, p.shape)) + 2.0 * p.v[size_t(i)];
    EXPECT_TRUE(near(expect, addmm(c, a, b, 2.0f, 0.5f), 1e-5, "addmm " + shapeToString(cs)));
  }
  Array big = make({100, 120}, float32, 33), bc = make({120}, float32, 34), bb = make({120, 120}, float32, 35);
  Ref p = matmulRef(toRef(big), toRef(bb));
  Ref rc = toRef(bc);
  // With no factors passed, both terms count once, so the addend row is simply added to every row
  // of the product.
  for (int64_t i = 0; i < p.size(); ++i) p.v[size_t(i)] += at(rc, unravel(i, p.shape));
  EXPECT_TRUE(near(p, addmm(bc, big, bb), 1e-4, "addmm blas"));
  // Four values cannot broadcast along the five columns of the 3×5 product.
  EXPECT_THROW(addmm(zeros({4}), zeros({3, 4}), zeros({4, 5})), Error);
  EXPECT_EQ(outer(arange(2), arange(3)).toVector<int>(), (std::vector<int>{0, 0, 0, 0, 1, 2}));
}

// The expected values come from the library's own matmul, sum and outer rather than from loops, so
// a failure here can also stem from those operations.
TEST(Linalg, EinsumPatterns) {
  struct Case {
    const char* subscripts;
    std::vector<Shape> shapes;
    std::function<Array(const std::vector<Array>&)> ref;
  };
  std::vector<Case> cases = {
      {"ij,jk->ik", {{3, 4}, {4, 5}}, [](auto& x) { return matmul(x[0], x[1]); }},
      {"bhqd,bhkd->bhqk", {{2, 3, 4, 8}, {2, 3, 5, 8}}, [](auto& x) { return matmul(x[0], swapAxes(x[1], -1, -2)); }},
      {"bhqk,bhkd->bhqd", {{2, 3, 4, 5}, {2, 3, 5, 8}}, [](auto& x) { return matmul(x[0], x[1]); }},
      {"ij->ji", {{3, 4}}, [](auto& x) { return transpose(x[0]); }},
      {"ij->i", {{3, 4}}, [](auto& x) { return sum(x[0], 1); }},
      {"i,j->ij", {{3}, {4}}, [](auto& x) { return outer(x[0], x[1]); }},
      {"bi,bi->b", {{5, 7}, {5, 7}}, [](auto& x) { return sum(multiply(x[0], x[1]), 1); }},
      {"btd,de->bte", {{2, 3, 4}, {4, 6}}, [](auto& x) { return matmul(x[0], x[1]); }},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, [](auto& x) { return matmul(matmul(x[0], x[1]), x[2]); }},
      {"bij,bjk->bik", {{1, 3, 4}, {2, 4, 5}}, [](auto& x) { return matmul(x[0], x[1]); }},
  };
  for (const auto& c : cases) {
    std::vector<Array> ops;
    unsigned seed = 40;
    // A new seed per operand keeps equal shapes, as in "bi,bi->b", from receiving the same values,
    // which would hide swapped or reused operands.
    for (const Shape& s : c.shapes) ops.push_back(make(s, float32, seed++));
    Array want = c.ref(ops);
    EXPECT_TRUE(near(toRef(want), einsum(c.subscripts, ops), 1e-5, c.subscripts));
  }
  // Refused in turn: subscripts without an output part, j standing for both 3 and 2, a letter
  // repeated within one operand, an output letter no input has, and three letters for a two-axis
  // array.
  EXPECT_THROW(einsum("ij,jk", {zeros({2, 2}), zeros({2, 2})}), Error);
  EXPECT_THROW(einsum("ij,jk->ik", {zeros({2, 3}), zeros({2, 2})}), Error);
  EXPECT_THROW(einsum("ii->i", {zeros({2, 2})}), Error);
  EXPECT_THROW(einsum("ij->z", {zeros({2, 2})}), Error);
  EXPECT_THROW(einsum("ijk->i", {zeros({2, 2})}), Error);
}
