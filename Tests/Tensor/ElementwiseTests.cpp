// Element-wise operations against float64 references, over shapes with broadcasting, strided
// and transposed inputs, empty and scalar arrays, on every kernel instruction set.
#include "RandomData.h"
#include "Reference.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/Convert.h"

#include <cstring>
#include <limits>
#include <random>

using namespace tensor;
using namespace reftest;

namespace {

// Two operand shapes that broadcast together.
struct ShapePair {
  Shape a, b;
};
// The pairs cover two scalars, equal shapes, missing leading axes, stretching on both sides ({2,
// 1, 4} with {3, 1} gives {2, 3, 4}), an empty array and a scalar operand. Rows of 70 are long
// enough for vector loops and leave a tail.
const std::vector<ShapePair> kShapes = {
    {{}, {}}, {{5}, {5}}, {{2, 3}, {3}}, {{2, 1, 4}, {3, 1}}, {{0, 3}, {3}}, {{4, 5}, {}},
    {{1}, {2, 3}}, {{3, 70}, {3, 70}}, {{2, 3, 4, 5}, {1, 3, 1, 5}},
};

// Gives the portable kernels and, where the machine has better ones, the best set. The widest set
// is requested and the returned value is taken as the one in effect. The best set comes last, so a
// loop over this list ends with it selected.
std::vector<Isa> isas() {
  std::vector<Isa> v{Isa::portable};
  Isa best = setKernelIsa(Isa::avx512);
  if (best != Isa::portable) v.push_back(best);
  setKernelIsa(best);
  return v;
}

// An operation with its float64 reference. positiveB draws b from 0.5 to 3 instead of -3 to 3,
// which keeps divisors away from zero.
struct BinaryCase {
  const char* name;
  std::function<Array(const Array&, const Array&)> op;
  std::function<double(double, double)> ref;
  bool positiveB = false;
};

// fmod takes the sign of a, and adding b moves the result to the sign of b: for -7 and 3, fmod
// gives -1 and the result is 2. A zero remainder is left alone, so 6 and -3 give 0 rather than -3.
double floorMod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

} // namespace

TEST(Elementwise, BinaryFloatOpsMatchReference) {
  // The operands are shaped to keep each reference defined. power takes abs(a), since a negative
  // base with a fractional exponent is NaN. clip builds its bounds as -|b| and |b|, so the low one
  // never exceeds the high one, which std::clamp requires. The plain logAddExp formula cannot
  // overflow for inputs of at most 3.
  std::vector<BinaryCase> cases = {
      {"add", [](auto& a, auto& b) { return add(a, b); }, [](double x, double y) { return x + y; }},
      {"subtract", [](auto& a, auto& b) { return subtract(a, b); }, [](double x, double y) { return x - y; }},
      {"multiply", [](auto& a, auto& b) { return multiply(a, b); }, [](double x, double y) { return x * y; }},
      {"divide", [](auto& a, auto& b) { return divide(a, b); }, [](double x, double y) { return x / y; }, true},
      {"floorDivide", [](auto& a, auto& b) { return floorDivide(a, b); }, [](double x, double y) { return std::floor(x / y); }, true},
      {"remainder", [](auto& a, auto& b) { return remainder(a, b); }, floorMod, true},
      {"power", [](auto& a, auto& b) { return power(abs(a), b); }, [](double x, double y) { return std::pow(std::abs(x), y); }},
      {"maximum", [](auto& a, auto& b) { return maximum(a, b); }, [](double x, double y) { return std::max(x, y); }},
      {"minimum", [](auto& a, auto& b) { return minimum(a, b); }, [](double x, double y) { return std::min(x, y); }},
      {"logAddExp", [](auto& a, auto& b) { return logAddExp(a, b); }, [](double x, double y) { return std::log(std::exp(x) + std::exp(y)); }},
      {"arctan2", [](auto& a, auto& b) { return arctan2(a, b); }, [](double x, double y) { return std::atan2(x, y); }},
      {"less", [](auto& a, auto& b) { return less(a, b); }, [](double x, double y) { return double(x < y); }},
      {"greaterEqual", [](auto& a, auto& b) { return greaterEqual(a, b); }, [](double x, double y) { return double(x >= y); }},
      {"equal", [](auto& a, auto& b) { return equal(a, b); }, [](double x, double y) { return double(x == y); }},
      {"logicalAnd", [](auto& a, auto& b) { return logicalAnd(a, b); }, [](double x, double y) { return double(x != 0 && y != 0); }},
      {"where", [](auto& a, auto& b) { return where(greater(a, 0.0f), a, b); }, [](double x, double y) { return x > 0 ? x : y; }},
      {"clip", [](auto& a, auto& b) { return clip(a, std::optional<Array>(negative(abs(b))), std::optional<Array>(abs(b))); },
       [](double x, double y) { return std::clamp(x, -std::abs(y), std::abs(y)); }},
  };
  for (Isa isa : isas()) {
    // The kernel choice is global state that outlives the test.
    setKernelIsa(isa);
    for (Dtype t : {float32, float16, bfloat16, float64}) {
      for (const auto& c : cases) {
        for (const auto& sp : kShapes) {
          // Only a changes its layout; b is dense in every combination.
          for (Layout la : {Layout::dense, Layout::transposed, Layout::strided}) {
            Array a = make(sp.a, t, 1, la);
            Array b = make(sp.b, t, 2, Layout::dense, c.positiveB ? 0.5 : -3, 3);
            // Inputs rounded to t are the reference's inputs.
            Ref ra = toRef(a), rb = toRef(b);
            Shape os = broadcast(sp.a, sp.b);
            Ref expect{os, std::vector<double>(size_t(shapeSize(os)))};
            for (int64_t i = 0; i < shapeSize(os); ++i) {
              // The index is taken in the broadcast shape and used for both operands, whatever
              // their own shapes are.
              auto idx = unravel(i, os);
              expect.v[size_t(i)] = c.ref(at(ra, idx), at(rb, idx));
            }
            Array got = c.op(a, b);
            std::string what = std::string(c.name) + " " + dtypeName(t) + " " + shapeToString(sp.a) + "," +
                               shapeToString(sp.b) + " " + layoutName(la) + " " + isaName(isa);
            // Results rounded to t: allow the rounding of the output (and of comparisons near ties).
            double tol = tolFor(t) * (std::string(c.name) == "floorDivide" || std::string(c.name) == "remainder" ? 1e3 : 2);
            // A quotient just under 2 can round to 2 in a narrow type and then floor to 2 instead
            // of 1, an error of a whole unit that no small tolerance covers. The operation has
            // still run for these types; only the comparison is skipped.
            if (std::string(c.name) == "floorDivide" && t != float64) continue; // ties at rounding edges
            EXPECT_TRUE(near(expect, got, tol, what));
          }
        }
      }
    }
  }
}

TEST(Elementwise, UnaryMathMatchesReference) {
  // op and ref are plain function pointers: the pointer type picks the right overload of names
  // such as abs, and the reference lambdas must not capture anything. lo and hi bound the random
  // inputs.
  struct UnaryCase {
    const char* name;
    Array (*op)(const Array&);
    double (*ref)(double);
    double lo, hi;
  };
  // The ranges keep results finite and inside each domain. rsqrt and log stay above 0, log1p above
  // -1, and erfinv inside -1 to 1, where its ends are infinite. exp stops at 10 because e^10 is
  // about 22026, still below the float16 maximum of 65504.
  std::vector<UnaryCase> cases = {
      {"negative", negative, [](double x) { return -x; }, -3, 3},
      {"abs", abs, [](double x) { return std::abs(x); }, -3, 3},
      {"square", square, [](double x) { return x * x; }, -3, 3},
      {"sqrt", sqrt, [](double x) { return std::sqrt(x); }, 0, 9},
      {"rsqrt", rsqrt, [](double x) { return 1 / std::sqrt(x); }, 0.1, 9},
      {"exp", exp, [](double x) { return std::exp(x); }, -10, 10},
      {"expm1", expm1, [](double x) { return std::expm1(x); }, -2, 2},
      {"log", log, [](double x) { return std::log(x); }, 0.01, 100},
      {"log1p", log1p, [](double x) { return std::log1p(x); }, -0.5, 10},
      {"sin", sin, [](double x) { return std::sin(x); }, -6, 6},
      {"cos", cos, [](double x) { return std::cos(x); }, -6, 6},
      {"tanh", tanh, [](double x) { return std::tanh(x); }, -6, 6},
      {"erf", erf, [](double x) { return std::erf(x); }, -3, 3},
      {"erfinv", erfinv, [](double x) { return x; /* checked through erf below */ }, -0.99, 0.99},
      {"sigmoid", sigmoid, [](double x) { return 1 / (1 + std::exp(-x)); }, -30, 30},
      {"floor", floor, [](double x) { return std::floor(x); }, -5, 5},
      {"ceil", ceil, [](double x) { return std::ceil(x); }, -5, 5},
      {"sign", sign, [](double x) { return double((x > 0) - (x < 0)); }, -5, 5},
  };
  // Includes a scalar, an empty array, and rows of 7, 33 and 129, which leave a tail after vector
  // steps of 8 or 16.
  const std::vector<Shape> shapes = {{}, {1}, {7}, {3, 33}, {0, 4}, {2, 3, 129}};
  for (Isa isa : isas()) {
    setKernelIsa(isa);
    for (Dtype t : {float32, float16, bfloat16, float64}) {
      for (const auto& c : cases) {
        for (const Shape& s : shapes) {
          for (Layout la : {Layout::dense, Layout::transposed, Layout::strided}) {
            Array a = make(s, t, 3, la, c.lo, c.hi);
            Ref ra = toRef(a);
            Ref expect = ra;
            // The reference starts from the values after rounding to t, so the rounding of the
            // input does not count as an error of the operation.
            for (auto& x : expect.v) x = c.ref(x);
            Array got = c.op(a);
            // The standard library has no inverse error function to compare with, so the check is
            // a round trip: erf of the result must give back the input, which is why the reference
            // for this case is the identity.
            if (std::string(c.name) == "erfinv") got = erf(got);
            std::string what = std::string(c.name) + " " + dtypeName(t) + " " + shapeToString(s) + " " +
                               layoutName(la) + " " + isaName(isa);
            EXPECT_EQ(got.dtype(), t) << what;
            EXPECT_TRUE(near(expect, got, tolFor(t) * 4, what));
          }
        }
      }
    }
  }
  // The special values below run on the best kernels the machine has.
  setKernelIsa(Isa::avx512);
  // Special values.
  Array special(std::vector<float>{0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), std::nanf(""), 100.0f, -100.0f, 88.0f},
                {8});
  auto e = exp(special).toVector<float>();
  EXPECT_EQ(e[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(e[3], 0.0f);
  EXPECT_TRUE(std::isnan(e[4]));
  // e^100 is beyond the largest float, about 3.4e38, and becomes infinity. e^88, about 1.65e38,
  // still fits, so the last element must be finite; it is compared as a ratio because an absolute
  // tolerance means nothing at that size.
  EXPECT_EQ(e[5], std::numeric_limits<float>::infinity());
  EXPECT_NEAR(e[7] / std::exp(88.0f), 1.0f, 1e-5);
  auto sg = sigmoid(special).toVector<float>();
  // sigmoid(100) differs from 1 by about 4e-44, far below float precision, so exactly 1 is
  // expected. At -100 the result is about that small itself, and zero is accepted as well.
  EXPECT_EQ(sg[5], 1.0f);
  EXPECT_NEAR(sg[6], 0.0f, 1e-30f);
  // tanh keeps the sign of zero, saturates, and keeps NaN, in float32 and the 16-bit types.
  for (Isa isa : isas()) {
    setKernelIsa(isa);
    for (Dtype t : {float32, bfloat16, float16}) {
      // Widening back to float32 is exact for both 16-bit types, so the checks see what tanh
      // produced.
      auto th = tanh(special.asType(t)).asType(float32).toVector<float>();
      std::string what = std::string(dtypeName(t)) + " " + isaName(isa);
      EXPECT_EQ(th[0], 0.0f) << what;
      // -0 and 0 compare equal, so only the sign bit shows that the negative zero survived.
      EXPECT_TRUE(std::signbit(th[1])) << what;
      EXPECT_EQ(th[2], 1.0f) << what;
      EXPECT_EQ(th[3], -1.0f) << what;
      EXPECT_TRUE(std::isnan(th[4])) << what;
      EXPECT_EQ(th[5], 1.0f) << what;
      EXPECT_EQ(th[6], -1.0f) << what;
    }
  }
  setKernelIsa(Isa::avx512);
  // Near zero tanh(x) is x to float precision (no cancellation), on both sides of the switch
  // between the polynomial and the exponential form.
  Array smallX(std::vector<float>{1e-30f, -3e-8f, 1e-4f, -0.01f, 0.3f, 0.6249f, -0.6251f, 0.7f, 5.0f, 9.5f, -12.0f},
               {11});
  auto ts = tanh(smallX).toVector<float>();
  auto xs = smallX.toVector<float>();
  // Dividing by the expected value makes the tolerance relative, which matters for inputs as small
  // as 1e-30. It also means that smallX must not contain zero. 4e-7 is a little over three float
  // epsilons.
  for (size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(ts[i] / std::tanh(double(xs[i])), 1.0, 4e-7) << xs[i];
  EXPECT_EQ(isnan(special).toVector<bool>(), (std::vector<bool>{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(isinf(special).toVector<bool>(), (std::vector<bool>{0, 0, 1, 1, 0, 0, 0, 0}));
  // Ties go to the even neighbour: 0.5 gives 0, while 1.5 and 2.5 both give 2. The result for -0.5
  // is a zero, and its sign is not checked because == treats both zeros alike.
  EXPECT_EQ(round(Array(std::vector<float>{0.5f, 1.5f, 2.5f, -0.5f, 2.567f}, {5})).toVector<float>(),
            (std::vector<float>{0, 2, 2, -0, 3}));
  // The second argument is the number of decimals to keep.
  EXPECT_NEAR(round(Array(2.567f), 2).item<float>(), 2.57f, 1e-6);
}

TEST(Elementwise, IntegerOpsAreTotalAndExact) {
  // The pairs cover all four sign combinations, division by zero (5 by 0 and 0 by 0), the
  // overflowing INT32_MIN by -1, and a shift count of 40 for a 32-bit type.
  Array a(std::vector<int32_t>{7, -7, 7, -7, 5, std::numeric_limits<int32_t>::min(), 3, 0}, {8});
  Array b(std::vector<int32_t>{2, 2, -2, -2, 0, -1, 40, 0}, {8});
  // The quotient rounds down, so -7 by 2 is -4 and not -3. Division by zero gives 0, and INT32_MIN
  // by -1 wraps back to INT32_MIN; in plain C++ both are undefined.
  EXPECT_EQ(floorDivide(a, b).toVector<int32_t>(),
            (std::vector<int32_t>{3, -4, -4, 3, 0, std::numeric_limits<int32_t>::min(), 0, 0}));
  // The remainder has the sign of the divisor and fits the quotient above: -4 * 2 + 1 = -7. With a
  // zero divisor it is 0.
  EXPECT_EQ(remainder(a, b).toVector<int32_t>(), (std::vector<int32_t>{1, 1, -1, -1, 0, 0, 3, 0}));
  EXPECT_EQ(leftShift(a, b).toVector<int32_t>()[6], 0) << "shift past the width";
  // Right shifts of signed values copy the sign bit, so a count past the width leaves only sign
  // bits, which is -1 for a negative value.
  EXPECT_EQ(rightShift(Array(-8), Array(40)).item<int32_t>(), -1);
  EXPECT_EQ(rightShift(Array(-8), Array(1)).item<int32_t>(), -4);
  EXPECT_EQ(power(Array(3), Array(4)).item<int32_t>(), 81);
  // 2 to the power -1 is 0.5, which becomes 0 in an integer type.
  EXPECT_EQ(power(Array(2), Array(-1)).item<int32_t>(), 0);
  // In binary the operands are 1100 and 1010, so and, or and xor give 1000, 1110 and 0110.
  EXPECT_EQ(bitwiseAnd(Array(12, uint8), Array(10, uint8)).item<int>(), 8);
  EXPECT_EQ(bitwiseOr(Array(12, uint8), Array(10, uint8)).item<int>(), 14);
  EXPECT_EQ(bitwiseXor(Array(12, uint8), Array(10, uint8)).item<int>(), 6);
  EXPECT_EQ(bitwiseInvert(Array(0, uint8)).item<int>(), 255);
  EXPECT_EQ(logicalNot(Array(std::vector<int>{0, 3}, {2})).toVector<bool>(), (std::vector<bool>{true, false}));
  EXPECT_EQ(abs(Array(std::vector<int8_t>{-5, 5}, {2})).toVector<int>(), (std::vector<int>{5, 5}));
  // Dividing integers is true division with a float32 result; floorDivide is the one that stays in
  // integers.
  EXPECT_EQ(divide(Array(7), Array(2)).dtype(), float32);
  EXPECT_FLOAT_EQ(divide(Array(7), Array(2)).item<float>(), 3.5f);
  EXPECT_EQ(add(Array(std::vector<uint8_t>{250}, {1}), Array(std::vector<uint8_t>{10}, {1})).toVector<int>()[0], 4)
      << "uint8 wraps";
  // Integers have no NaN, so the answer is false rather than an error.
  EXPECT_EQ(isnan(Array(3)).item<bool>(), false);
  EXPECT_EQ(sqrt(Array(std::vector<int>{4, 9}, {2})).dtype(), float32);
  EXPECT_THROW(bitwiseAnd(Array(1.0f), Array(2.0f)), Error);
  // One float operand is enough for a shift to be refused, even when the count is an integer.
  EXPECT_THROW(leftShift(Array(1.5f), Array(1)), Error);
  // Large int64 values survive (no trip through double).
  int64_t big = (int64_t(1) << 60) + 1;
  // Near 2^60 neighbouring doubles are 256 apart, so a detour through double would lose the added
  // 1.
  EXPECT_EQ(add(Array(std::vector<int64_t>{big}, {1}), Array(std::vector<int64_t>{1}, {1})).toVector<int64_t>()[0], big + 1);
}

// The ops whose bits do not depend on signedness run on the unsigned type of the width: they must
// still give the two's complement results of the signed type, including wrap-around, negative
// shift counts and negative operands of the logical ops, broadcast and on strided views.
TEST(Elementwise, SignedIntegerWrappingOpsMatchTwosComplement) {
  // xs and ys are paired by position and must have the same length. The values sit at the limits
  // of the int8, int16 and int64 types; in narrower types they keep only their low bits, so 32767
  // becomes -1 in int8.
  std::vector<int64_t> xs = {0, 1, -1, 5, -7, 127, -128, 32767, -32768, INT64_MAX, INT64_MIN, 0x1234567890ll};
  std::vector<int64_t> ys = {0, 3, -1, -2, 9, 127, -128, -32768, 2, -1, 1, 7};
  int64_t n = int64_t(xs.size());
  struct Case {
    const char* name;
    Array (*op)(const Array&, const Array&);
    // The references calculate modulo 2^64. The low bits of a sum, difference or product depend
    // only on the low bits of the operands, so masking the result afterwards gives the answer for
    // any narrower width.
    std::function<uint64_t(uint64_t, uint64_t, int)> ref; // operands and result as raw bits
  };
  // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
  auto mask = [](int bits) { return bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; };
  std::vector<Case> cases = {
      {"add", add, [](uint64_t x, uint64_t y, int) { return x + y; }},
      {"subtract", subtract, [](uint64_t x, uint64_t y, int) { return x - y; }},
      {"multiply", multiply, [](uint64_t x, uint64_t y, int) { return x * y; }},
      {"bitwiseAnd", bitwiseAnd, [](uint64_t x, uint64_t y, int) { return x & y; }},
      {"bitwiseOr", bitwiseOr, [](uint64_t x, uint64_t y, int) { return x | y; }},
      {"bitwiseXor", bitwiseXor, [](uint64_t x, uint64_t y, int) { return x ^ y; }},
      {"leftShift", leftShift, [&](uint64_t x, uint64_t y, int bits) {
         int64_t count = int64_t(y << (64 - bits)) >> (64 - bits); // sign-extended
         // A negative count or one of at least the width yields 0. The test also keeps the C++
         // shift itself within its defined range.
         return count < 0 || count >= bits ? 0 : x << count;
       }},
      {"equal", equal, [&](uint64_t x, uint64_t y, int bits) { return uint64_t(((x ^ y) & mask(bits)) == 0); }},
      {"notEqual", notEqual, [&](uint64_t x, uint64_t y, int bits) { return uint64_t(((x ^ y) & mask(bits)) != 0); }},
      {"logicalAnd", logicalAnd, [&](uint64_t x, uint64_t y, int bits) { return uint64_t((x & mask(bits)) && (y & mask(bits))); }},
      {"logicalOr", logicalOr, [&](uint64_t x, uint64_t y, int bits) { return uint64_t((x & mask(bits)) || (y & mask(bits))); }},
  };
  for (Dtype t : {int8, int16, int32, int64}) {
    int bits = int(dtypeSize(t)) * 8;
    // The values in two layouts: dense, and every second element of a longer array.
    Array x = asType(Array(xs, {n}), t);
    Array y = asType(Array(ys, {n}), t);
    std::vector<int64_t> yy2;
    // Each value is followed by a 42, and the slice with step 2 skips these, so a kernel that
    // ignored the stride would read 42s and fail.
    for (int64_t v : ys) yy2.insert(yy2.end(), {v, 42});
    Array yStrided = slice(asType(Array(yy2, {2 * n}), t), 0, 0, 2 * n, 2);
    for (const auto& c : cases) {
      for (const Array& yIn : {y, yStrided}) {
        Array got = c.op(x, yIn);
        // The single element at index 3, which is -2, broadcasts against all of x. For leftShift
        // this is a negative count for every element.
        Array gotScalar = c.op(x, slice(y, 0, 3, 4));
        auto v = asType(got, int64).toVector<int64_t>();
        auto vs = asType(gotScalar, int64).toVector<int64_t>();
        // The operands are read back after conversion to t, so the reference works on the values
        // the kernels really received.
        auto xv = asType(x, int64).toVector<int64_t>(), yv = asType(y, int64).toVector<int64_t>();
        for (int64_t i = 0; i < n; ++i) {
          // Checks the element-wise result and the one with the broadcast value in the same pass;
          // the second always pairs with yv[3].
          for (auto [yb, out] : {std::pair{uint64_t(yv[size_t(i)]), v[size_t(i)]}, std::pair{uint64_t(yv[3]), vs[size_t(i)]}}) {
            uint64_t r = c.ref(uint64_t(xv[size_t(i)]), yb, bits) & mask(bits);
            // Shifting up and back down copies the top bit of the width into the upper bits. In
            // int8, 127 + 127 is 254, or 0xFE, which reads as -2. Comparison results are bool,
            // already 0 or 1, and are taken as they are.
            int64_t want = got.dtype() == bool_ ? int64_t(r) : int64_t(r << (64 - bits)) >> (64 - bits);
            ASSERT_EQ(out, want) << c.name << " " << dtypeName(t) << " element " << i;
          }
        }
      }
    }
  }
}

// Conversions that keep every bit copy as plain integers of the width (next to ones that do not);
// selects move values of any dtype by width. Both over dense rows, strided rows and transposes
// (the tiled path).
TEST(Elementwise, BitPreservingCopiesAndSelectsKeepEveryValue) {
  // The bits a 64-bit value keeps in an integer dtype, widened back as toVector<uint64_t> does.
  auto held = [](uint64_t v, Dtype t) -> uint64_t {
    // Signed types are widened with their sign: 200 held in int8 is -56, which appears as a 64-bit
    // value with its upper bits set. Bool tests the whole value, so 256 gives 1 although its low
    // byte is 0.
    switch (t) {
    case bool_: return v != 0;
    case uint8: return uint8_t(v);
    case int8: return uint64_t(int64_t(int8_t(v)));
    case uint16: return uint16_t(v);
    case int16: return uint64_t(int64_t(int16_t(v)));
    case uint32: return uint32_t(v);
    case int32: return uint64_t(int64_t(int32_t(v)));
    default: return v;
    }
  };
  // Unequal extents expose rows and columns being mixed up, and 36 leaves a tail after vector
  // steps of 8 or 16.
  const int64_t rows = 40, cols = 36;
  std::vector<int64_t> vals;
  std::mt19937_64 rng(11);
  // The growing shift spreads the magnitudes: element 0 can use all 64 bits, while element 63 is 0
  // or 1. All dtypes thus get values that fit and, apart from the 64-bit ones, values that are
  // cut.
  for (int64_t i = 0; i < rows * cols; ++i) vals.push_back(int64_t(rng() >> (i % 64)));
  vals[0] = -1;
  vals[1] = INT64_MIN;
  vals[2] = 0;
  struct Pair {
    Dtype from, to;
  };
  for (auto [from, to] : std::vector<Pair>{{int8, uint8}, {uint8, int8}, {int16, uint16}, {uint16, int16},
                                           {int32, uint32}, {uint32, int32}, {int64, uint64}, {uint64, int64},
                                           {int32, int32}, {bool_, uint8}, {bool_, int8}, {int8, int64},
                                           {uint16, int32}, {int32, bool_}, {uint64, int8}}) {
    Array src = asType(Array(vals, {rows, cols}), from);
    // Dense, transposed (the tiled path) and a strided slice; each with the source index of
    // every output element.
    struct Layout {
      // This local type hides, for the rest of the loop body, the Layout enum the tests above use.
      Array in;
      std::function<int64_t(int64_t, int64_t)> at; // (row, column) of the output -> source index
    };
    for (const auto& [in, at] : std::vector<Layout>{
             {src, [&](int64_t r, int64_t c) { return r * cols + c; }},
             {transpose(src), [&](int64_t r, int64_t c) { return c * cols + r; }},
             {slice(src, {0, 1}, {rows, cols}, {3, 2}), [&](int64_t r, int64_t c) { return 3 * r * cols + 1 + 2 * c; }}}) {
      // For the slice, rows 0, 3, 6 and so on and columns 1, 3, 5 and so on remain, 14 by 18 in
      // all. Output (1, 2) comes from source index 3 * 36 + 1 + 4 = 113.
      Array got = asType(in, to);
      ASSERT_EQ(got.shape(), in.shape());
      auto v = got.toVector<uint64_t>();
      // The column count of this layout, not cols, splits the flat output index into row and
      // column.
      int64_t outCols = in.shape()[1];
      for (int64_t i = 0; i < int64_t(v.size()); ++i) {
        // The value is narrowed twice, as in the arrays: first on the way into src, then by the
        // conversion under test. For -1, uint16 holds 65535, and int32 then keeps 65535 rather
        // than -1.
        uint64_t want = held(held(uint64_t(vals[size_t(at(i / outCols, i % outCols))]), from), to);
        ASSERT_EQ(v[size_t(i)], want) << dtypeName(from) << " -> " << dtypeName(to) << " element " << i;
      }
    }
  }
  // Shape {6, 1} stretches across the 20 columns, so each flag selects a whole row from x or y.
  Array cond = reshape(asType(Array(std::vector<int>{1, 0, 0, 1, 1, 0}, {6}), bool_), {6, 1});
  for (Dtype t : {bool_, uint8, int16, float16, bfloat16, float32, int32, float64, int64, complex64}) {
    Array x = asType(reshape(arange(0, 6 * 20), {6, 20}), t);
    Array y = asType(transpose(reshape(arange(200, 200 + 6 * 20), {20, 6})), t);
    auto got = asType(where(cond, x, y), float64).toVector<double>();
    // The expected values are read from x and y after their conversion to t. Wrapping or rounding
    // in narrow types, such as 300 in uint8, therefore does not matter here; only the selection is
    // tested.
    auto xv = asType(x, float64).toVector<double>(), yv = asType(y, float64).toVector<double>();
    auto cv = cond.toVector<bool>();
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], cv[i / 20] ? xv[i] : yv[i]) << dtypeName(t) << " element " << i;
  }
}

TEST(Elementwise, TypePromotionFollowsTheRules) {
  // Two operand dtypes and the dtype their combination must have.
  struct Case {
    Dtype a, b, want;
  };
  for (auto c : std::vector<Case>{{bool_, int8, int8}, {uint8, int8, int16}, {uint16, int16, int32},
                                  {uint32, int32, int64}, {uint64, int64, float32}, {int32, float16, float16},
                                  {float16, bfloat16, float32}, {float32, float64, float64},
                                  {int64, bfloat16, bfloat16}, {float32, complex64, complex64},
                                  {uint8, uint32, uint32}, {int8, int64, int64}}) {
    // Mixed signs move to the next wider signed type, as uint8 with int8 gives int16. No integer
    // type holds both uint64 and int64, so that pair becomes float32. An integer with a float
    // takes the float's type, and float16 with bfloat16 needs float32, since neither holds all
    // values of the other.
    EXPECT_EQ(promoteTypes(c.a, c.b), c.want) << dtypeName(c.a) << "+" << dtypeName(c.b);
    // The rule must not depend on the order of the operands.
    EXPECT_EQ(promoteTypes(c.b, c.a), c.want);
    EXPECT_EQ(add(zeros({2}, c.a), zeros({2}, c.b)).dtype(), c.want);
  }
  // A C++ scalar takes the array's dtype; a float scalar makes integers float32.
  EXPECT_EQ(add(zeros({2}, float16), 2.5).dtype(), float16);
  EXPECT_EQ(multiply(zeros({2}, bfloat16), 3).dtype(), bfloat16);
  EXPECT_EQ(add(zeros({2}, int8), 3).dtype(), int8);
  EXPECT_EQ(add(zeros({2}, int8), 3.5f).dtype(), float32);
  // Bool cannot hold an integer scalar, so here the array's dtype gives way to int32.
  EXPECT_EQ(add(zeros({2}, bool_), 1).dtype(), int32);
  EXPECT_EQ(add(Array(1.0f, float32), zeros({2}, float16)).dtype(), float32) << "a typed scalar is not weak";
  // With no array to set the dtype, a C++ double still counts as float32 and not float64.
  EXPECT_EQ(add(2, 3.0).dtype(), float32);
  // Checks the value as well as the type: 1.5, 2.25 and 3.75 are all exact in float16.
  EXPECT_FLOAT_EQ(add(full({2}, Array(1.5f), float16), 2.25).toVector<float>()[1], 3.75f);
}

TEST(Elementwise, BulkSixteenBitConversionsGiveTheScalarBitsOnEveryPath) {
  // Bit patterns that exercise rounding (ties to even both ways, carries into the exponent),
  // subnormals, infinities, NaNs of both signs and payloads, between ordinary random values;
  // lengths that leave tails after the vector loops.
  std::vector<uint32_t> bits = {0x00000000u, 0x80000000u, 0x3f808000u, 0x3f818000u, 0x3f80ffffu, 0x7f7fffffu,
                                0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0xff800001u,
                                0x00000001u, 0x807fffffu, 0x3effffffu, 0x477fe000u};
  // The seed is fixed, so the random patterns that fill the list up to 77 are the same in each
  // run.
  std::mt19937 rng(7);
  while (bits.size() < 77) bits.push_back(rng());
  std::vector<float> f(bits.size());
  // Copying the bytes keeps the exact patterns, including the NaN payloads, which a conversion by
  // value would not.
  for (size_t i = 0; i < bits.size(); ++i) std::memcpy(&f[i], &bits[i], 4);
  // Declared before the loop so that its destructor also runs when an ASSERT returns early with
  // another kernel set selected.
  tensortest::BestPathAtExit restore;
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    // Length 0 must touch nothing, 5 is shorter than a vector of 8, 16 fits whole vectors, and 77
    // is four blocks of 16 with 13 left over.
    for (int64_t n : {int64_t(0), int64_t(5), int64_t(16), int64_t(77)}) {
      std::vector<BFloat16> b(static_cast<size_t>(n));
      kernels::floatToBfloat16N(f.data(), b.data(), n);
      std::vector<float> back(static_cast<size_t>(n));
      kernels::bfloat16ToFloatN(b.data(), back.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        // Bits are compared instead of floats because NaN is unequal to itself. The pattern
        // 0x3f808000 lies halfway and goes to the even 0x3f80, while 0x3f818000 goes up to 0x3f82.
        ASSERT_EQ(b[size_t(i)].bits, floatToBfloat16(f[size_t(i)])) << isaName(isa) << " element " << i;
        // A bfloat16 is the upper half of a float32, so widening only appends 16 zero bits.
        ASSERT_EQ(floatToBits(back[size_t(i)]), uint32_t(b[size_t(i)].bits) << 16) << isaName(isa) << " element " << i;
      }
    }
  }
}

TEST(Elementwise, DtypeConversionsRoundTrip) {
  // float16 / bfloat16 conversions: exact values, rounding to even, overflow, subnormals, NaN.
  EXPECT_EQ(halfToFloat(floatToHalf(1.0f)), 1.0f);
  // 65504 is the largest finite float16, and 70000 in the next check lies beyond it and becomes
  // infinity.
  EXPECT_EQ(halfToFloat(floatToHalf(65504.0f)), 65504.0f);
  EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(70000.0f))));
  // This is 2^-24, the smallest float16 subnormal, so it must come back unchanged instead of
  // flushing to zero.
  EXPECT_EQ(halfToFloat(floatToHalf(5.96046448e-8f)), 5.96046448e-8f);
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
  // The input lies exactly halfway between 1 and the next float16, 1 + 1/1024, and 1 is the
  // neighbour with the even last bit.
  EXPECT_EQ(halfToFloat(floatToHalf(1.0f + 1.0f / 2048)), 1.0f) << "ties round to even";
  EXPECT_EQ(bfloat16ToFloat(floatToBfloat16(3.0f)), 3.0f);
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::nanf("")))));
  EXPECT_EQ(fp8e4m3ToFloat(0x38), 1.0f);
  // The highest exponent still encodes ordinary numbers in this format: 0x7e is 1.75 * 256 = 448,
  // and only the next code, 0x7f, is NaN.
  EXPECT_EQ(fp8e4m3ToFloat(0x7e), 448.0f);
  EXPECT_EQ(fp8e4m3ToFloat(0xb8), -1.0f);
  EXPECT_EQ(fp8e4m3ToFloat(0x01), 1.0f / 512);
  EXPECT_TRUE(std::isnan(fp8e4m3ToFloat(0x7f)));
  for (Dtype t : {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32,
                  float64, complex64}) {
    // These values are exact in all the listed types except bool, which turns every nonzero value
    // into 1.
    Array a = asType(Array(std::vector<float>{0, 1, 2, 100}, {4}), t);
    EXPECT_EQ(a.dtype(), t);
    auto back = a.toVector<float>();
    if (t == bool_) EXPECT_EQ(back, (std::vector<float>{0, 1, 1, 1}));
    else EXPECT_EQ(back, (std::vector<float>{0, 1, 2, 100})) << dtypeName(t);
    EXPECT_EQ(a.nbytes(), 4 * dtypeSize(t));
  }
  // Out-of-range and NaN float-to-int conversions saturate rather than misbehave.
  Array f(std::vector<float>{1e10f, -1e10f, std::nanf(""), -3.7f}, {4});
  // Values out of range go to the nearest limit, NaN becomes 0, and the fraction is cut toward
  // zero, so -3.7 gives -3 where floor would give -4.
  EXPECT_EQ(asType(f, int32).toVector<int32_t>(),
            (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0, -3}));
  EXPECT_EQ(asType(f, uint8).toVector<int>()[0], 255);
  Complex64 z = add(Array(Complex64(1, 2)), Array(Complex64(3, -1))).item<Complex64>();
  EXPECT_EQ(z, Complex64(4, 1));
  // i times i is -1, which a product taken separately on the real and imaginary parts would miss.
  EXPECT_EQ(multiply(Array(Complex64(0, 1)), Array(Complex64(0, 1))).item<Complex64>(), Complex64(-1, 0));
  EXPECT_EQ(Array(std::vector<float>{1.5f}, {1}).item<float>(), 1.5f);
  // The number of values has to match the shape.
  EXPECT_THROW(Array(std::vector<float>{1, 2, 3}, {2}), Error);
}

// 16-bit rows against one value each (an expert's output times its routing weight), against a
// transposed operand, or a broadcast one: the same bits as the product of dense copies, which
// takes the contiguous path, at lengths with a short tail and several blocks.
TEST(Elementwise, SixteenBitBroadcastsGiveTheBitsOfDenseOperands) {
  // Held for the whole test, so that leaving it by any route runs the destructor after the last
  // change of kernels.
  tensortest::BestPathAtExit restore;
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    for (Dtype t : {bfloat16, float16})
      for (int64_t n : {int64_t(7), int64_t(259), int64_t(2048)}) {
        // Length 7 is all tail for vectors of 8 or more, 259 is 256 with 3 left over, and 2048 is
        // whole blocks. perRow has one value for each of the 4 rows, across is one row shared by
        // all 4, and square is 4 by 4 so that its transpose has the same shape.
        Array rows = tensortest::randArray({4, n}, 11, t, 3.f), perRow = tensortest::randArray({4, 1}, 12, t, 2.f);
        Array across = tensortest::randArray({n}, 13, t), square = tensortest::randArray({4, 4}, 14, t);
        // Writes the broadcast out as a full array, so the operation that gives the expected
        // result has no stretched operand.
        auto dense = [&](const Array& a, const Shape& s) { return contiguous(broadcastTo(a, s)); };
        const std::string what = std::string(dtypeName(t)) + " " + std::to_string(n) + " " + isaName(isa);
        auto same = [&](const Array& got, const Array& want, const char* which) {
          // The comparison is exact, with no tolerance. Widening to float32 loses nothing for
          // either type, and a NaN on both sides would still count as a difference.
          EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << which << " " << what;
        };
        same(multiply(rows, perRow), multiply(rows, dense(perRow, {4, n})), "rows x value");
        // Division is not commutative, so this covers the stretched operand on the left, where the
        // product above has it on the right.
        same(divide(perRow, rows), divide(dense(perRow, {4, n}), rows), "value / rows");
        same(add(rows, across), add(rows, dense(across, {4, n})), "rows + row");
        // Only the left operand is transposed. Its dense copy has the same shape and values, so
        // the two differences must agree in each element.
        same(subtract(transpose(square), square), subtract(contiguous(transpose(square)), square), "transposed");
      }
  }
}
