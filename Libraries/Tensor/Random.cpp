/*
 * Turns a two-word key into arrays of random values: raw bits, uniform, normal, truncated normal,
 * integer, Gumbel and categorical draws, and further keys. The public functions check their
 * arguments first and settle the key next, so a call that fails its checks takes no key from the
 * random state. They then build an array around a primitive, whose evalCpu runs the kernel for the
 * requested kind. Because a missing key is filled in when the function is called, the order of
 * calls decides which key each result gets, not the order of evaluation. Narrower float and
 * integer types are drawn in a wider type and converted afterwards.
 */
#include "Tensor/Random.h"

#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/random/RandomKernels.h"

#include <cstring>
#include <string>

namespace tensor::random {

namespace {

// The kind fixes which output types evalCpu can write, and the callers of fill must keep to them:
// uint8, uint16 or uint32 for bits, float32 or float64 for uniform01, normal and truncatedNormal,
// int64 for randInt, float32 for gumbel and uint32 for split.
enum class Kind { bits, uniform01, normal, truncatedNormal, randInt, gumbel, split };

// Fills its output from the key in input 0 (and per-element bounds in inputs 1 and 2).
class RandomFill : public Primitive {
public:
  // A stride of 0 makes the kernel read one bound for all elements, 1 a bound per element; kinds
  // without bounds leave it at 0.
  RandomFill(Kind kind, int64_t boundStride = 0) : kind_(kind), boundStride_(boundStride) {}
  const char* name() const override { return "RandomFill"; }

  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // The two words are read side by side through a raw pointer, so a key that is a strided view
    // has to be made contiguous first.
    Array keyArray = contiguousInput(in[0]);
    const uint32_t* k = keyArray.data<uint32_t>();
    const KeyWords key{k[0], k[1]};
    Array& y = out[0];
    allocateOutput(y);
    const int64_t n = y.size();
    switch (kind_) {
    // The generator yields whole 32-bit words while the output may hold smaller elements, so the
    // words go to a scratch buffer first. Five uint8 elements need (5 + 3) / 4 = 2 words, of which
    // the first 5 bytes are copied.
    case Kind::bits: {
      std::vector<uint32_t> words((y.nbytes() + 3) / 4);
      kernels::randomBits32(key.k0, key.k1, int64_t(words.size()), words.data());
      std::memcpy(y.mutableRawData(), words.data(), y.nbytes());
      break;
    }
    case Kind::uniform01:
      if (y.dtype() == float64)
        kernels::randomUniform(key.k0, key.k1, n, 0.0, 1.0, y.mutableData<double>());
      else
        kernels::randomUniform(key.k0, key.k1, n, 0.0f, 1.0f, y.mutableData<float>());
      break;
    case Kind::normal:
      if (y.dtype() == float64)
        kernels::randomNormal(key.k0, key.k1, n, y.mutableData<double>());
      else
        kernels::randomNormal(key.k0, key.k1, n, y.mutableData<float>());
      break;
    case Kind::truncatedNormal: {
      // Bounds are read as double even for a float32 result, which holds because truncatedNormal
      // converts them to float64 whatever type was asked for.
      Array lo = contiguousInput(in[1]), hi = contiguousInput(in[2]);
      if (y.dtype() == float64)
        kernels::randomTruncatedNormal(key.k0, key.k1, n, lo.data<double>(), hi.data<double>(), boundStride_,
                                       y.mutableData<double>());
      else
        kernels::randomTruncatedNormal(key.k0, key.k1, n, lo.data<double>(), hi.data<double>(), boundStride_,
                                       y.mutableData<float>());
      break;
    }
    case Kind::randInt: {
      Array lo = contiguousInput(in[1]), hi = contiguousInput(in[2]);
      kernels::randomInt(key.k0, key.k1, n, lo.data<int64_t>(), hi.data<int64_t>(), boundStride_,
                         y.mutableData<int64_t>());
      break;
    }
    case Kind::gumbel:
      kernels::randomGumbel(key.k0, key.k1, n, y.mutableData<float>());
      break;
    // n counts words, two to a key, so an output of shape {3, 2} has n = 6 and the loop runs three
    // times. Key i depends only on the parent key and i, so asking for more keys leaves the
    // earlier ones as they were.
    case Kind::split: {
      uint32_t* dst = y.mutableData<uint32_t>();
      for (int64_t i = 0; i < n / 2; ++i) {
        const KeyWords sub = splitKeyWords(key, uint64_t(i));
        dst[2 * i] = sub.k0;
        dst[2 * i + 1] = sub.k1;
      }
      break;
    }
    }
  }

private:
  Kind kind_;
  int64_t boundStride_;
};

// argMax along `axis` of input 0 (float32) plus Gumbel noise of its shape from the key in input 1:
// categorical's draw, without the noise made whole (see gumbelArgMax).
class GumbelArgMax : public Primitive {
public:
  explicit GumbelArgMax(int axis) : axis_(axis) {}
  const char* name() const override { return "gumbelArgMax"; }

  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array logits = contiguousInput(in[0]);
    Array keyArray = contiguousInput(in[1]);
    const uint32_t* k = keyArray.data<uint32_t>();
    allocateOutput(out[0]);
    // The shape is folded to three sizes around the axis: {2, 3, 4} with axis 1 gives outer 2, r 3
    // and inner 4, hence 2 · 4 = 8 drawn indices. For the last axis inner stays 1.
    int64_t outer = 1, inner = 1;
    const int64_t r = logits.shape()[size_t(axis_)];
    for (int i = 0; i < axis_; ++i) outer *= logits.shape()[size_t(i)];
    for (int i = axis_ + 1; i < logits.ndim(); ++i) inner *= logits.shape()[size_t(i)];
    kernels::gumbelArgMax(k[0], k[1], logits.data<float>(), outer, r, inner, out[0].mutableData<uint32_t>());
  }

private:
  int axis_;
};

Array keyArray(KeyWords words) { return Array(std::vector<uint32_t>{words.k0, words.k1}, Shape{2}, uint32); }

// The key an operation uses: the given one (checked) or a fresh one from the current state.
Array resolveKey(const char* op, const std::optional<Array>& key) {
  // The state is advanced here, while the result is being built, so evaluating that result later
  // does not touch it.
  if (!key) return keyArray(currentRandomState().nextKey());
  if (!key->valid() || key->dtype() != uint32 || key->shape() != Shape{2})
    throw Error(op, "A key must be a uint32 array of shape (2), got " +
                        (key->valid() ? std::string(dtypeName(key->dtype())) + " " + shapeToString(key->shape())
                                      : std::string("an empty array")));
  return *key;
}

void checkShape(const char* op, const Shape& shape) {
  for (int64_t d : shape)
    if (d < 0) throw Error(op, "Invalid shape " + shapeToString(shape));
  shapeSize(shape);
}

void checkFloat(const char* op, Dtype dtype) {
  if (!isFloating(dtype)) throw Error(op, std::string("Expected a floating-point dtype, got ") + dtypeName(dtype));
}

// Bounds broadcast against `shape`: a single value (stride 0) or one per element (stride 1).
std::pair<std::vector<Array>, int64_t> bounds(const char* op, const Array& low, const Array& high, const Shape& shape,
                                              Dtype dtype) {
  // The broadcast must give back exactly the requested shape, so a bound can never enlarge the
  // result: a bound of shape {3, 1} against {4} would give {3, 4} and is refused.
  for (const Array* b : {&low, &high}) {
    if (!b->valid()) throw Error(op, "Empty bound");
    if (broadcastShapes(b->shape(), shape, op) != shape)
      throw Error(op, "Bounds of shape " + shapeToString(b->shape()) + " do not broadcast to " + shapeToString(shape));
  }
  // One stride serves both bounds, so the single-value form is used only when both have one
  // element. A scalar low with a per-element high has both expanded to the full shape.
  if (low.size() == 1 && high.size() == 1)
    return {{reshape(asType(low, dtype), {1}), reshape(asType(high, dtype), {1})}, 0};
  // The kernel steps through the bounds by element, so the broadcast views are laid out in full.
  return {{contiguous(broadcastTo(asType(low, dtype), shape)), contiguous(broadcastTo(asType(high, dtype), shape))}, 1};
}

// The key goes in first and the bounds after it, low before high, which is the order evalCpu reads
// its inputs in.
Array fill(Kind kind, const Shape& shape, Dtype dtype, Array key, std::vector<Array> extra = {}, int64_t stride = 0) {
  std::vector<Array> inputs{std::move(key)};
  for (Array& a : extra) inputs.push_back(std::move(a));
  return makeArray(shape, dtype, std::make_shared<RandomFill>(kind, stride), std::move(inputs));
}

} // namespace

Array key(uint64_t seed) { return keyArray(keyWordsFromSeed(seed)); }

// Row i of the {num, 2} result is a key in the form the other functions accept.
Array split(const Array& key, int num) {
  if (num < 0) throw Error("split", "The number of keys must not be negative");
  return fill(Kind::split, {num, 2}, uint32, resolveKey("split", key));
}

Array bits(const Shape& shape, int width, const std::optional<Array>& key) {
  checkShape("bits", shape);
  // bool_ is only a marker here for an unsupported width, which the next line turns into an error.
  Dtype dtype = width == 1 ? uint8 : width == 2 ? uint16 : width == 4 ? uint32 : bool_;
  if (dtype == bool_) throw Error("bits", "Width must be 1, 2 or 4 bytes, got " + std::to_string(width));
  return fill(Kind::bits, shape, dtype, resolveKey("bits", key));
}

Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype, const std::optional<Array>& key) {
  checkShape("uniform", shape);
  checkFloat("uniform", dtype);
  for (const Array* b : {&low, &high})
    if (!b->valid() || broadcastShapes(b->shape(), shape, "uniform") != shape)
      throw Error("uniform", "Bounds must broadcast to the shape " + shapeToString(shape));
  // 16-bit types are computed in float32 and converted at the end.
  const Dtype work = dtype == float64 ? float64 : float32;
  Array u = fill(Kind::uniform01, shape, work, resolveKey("uniform", key));
  Array lo = asType(low, work), hi = asType(high, work);
  // Scales the unit draw to the bounds: low 2, high 6 and a draw of 0.25 give 2 + 4 · 0.25 = 3.
  Array r = add(lo, multiply(subtract(hi, lo), u));
  // Float16 values just below 1 lie about 0.0005 apart, so a float32 draw of 0.9999 becomes 1 here
  // and has to be caught by the comparison with high below. When low equals high no value is less
  // than high, and every element takes low.
  if (dtype != work) r = asType(r, dtype);
  // Rounding (in the arithmetic or the conversion) may reach `high`; such draws take `low`.
  return where(less(r, asType(high, dtype)), r, asType(low, dtype));
}

Array uniform(const Shape& shape, Dtype dtype, const std::optional<Array>& key) {
  checkShape("uniform", shape);
  checkFloat("uniform", dtype);
  // Only these two types can be filled directly. The others go through the overload with bounds,
  // which catches draws that conversion rounds up to 1; the key is passed on unresolved, so just
  // one is taken from the state.
  if (dtype == float32 || dtype == float64) return fill(Kind::uniform01, shape, dtype, resolveKey("uniform", key));
  return uniform(Array(0.0f), Array(1.0f), shape, dtype, key);
}

Array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<Array>& key) {
  checkShape("normal", shape);
  checkFloat("normal", dtype);
  const Dtype work = dtype == float64 ? float64 : float32;
  Array z = fill(Kind::normal, shape, work, resolveKey("normal", key));
  // Scale is applied before loc, both in the working type: a draw of -0.5 with scale 2 and loc 10
  // gives 9. The default values skip their operation.
  if (scale != 1.0f) z = multiply(z, Array(scale, work));
  if (loc != 0.0f) z = add(z, Array(loc, work));
  return dtype == work ? z : asType(z, dtype);
}

Array truncatedNormal(const Array& lower, const Array& upper, const Shape& shape, Dtype dtype,
                      const std::optional<Array>& key) {
  checkShape("truncatedNormal", shape);
  checkFloat("truncatedNormal", dtype);
  auto [b, stride] = bounds("truncatedNormal", lower, upper, shape, float64);
  const Dtype work = dtype == float64 ? float64 : float32;
  Array z = fill(Kind::truncatedNormal, shape, work, resolveKey("truncatedNormal", key), std::move(b), stride);
  return dtype == work ? z : asType(z, dtype);
}

Array randInt(const Array& low, const Array& high, const Shape& shape, Dtype dtype, const std::optional<Array>& key) {
  checkShape("randInt", shape);
  if (!isInteger(dtype)) throw Error("randInt", std::string("Expected an integer dtype, got ") + dtypeName(dtype));
  auto [b, stride] = bounds("randInt", low, high, shape, int64);
  // Values are drawn in int64 against int64 bounds, and a narrower type is reached only by the
  // conversion after it.
  Array r = fill(Kind::randInt, shape, int64, resolveKey("randInt", key), std::move(b), stride);
  return dtype == int64 ? r : asType(r, dtype);
}

Array bernoulli(const Array& p, const Shape& shape, const std::optional<Array>& key) {
  checkShape("bernoulli", shape);
  if (!p.valid() || broadcastShapes(p.shape(), shape, "bernoulli") != shape)
    throw Error("bernoulli", "Probabilities must broadcast to the shape " + shapeToString(shape));
  const Dtype work = p.dtype() == float64 ? float64 : float32;
  // An element is true where its uniform draw falls below p: a draw of 0.3 is true for p = 0.7 and
  // false for p = 0.2. Float64 probabilities are compared with float64 draws, other types in
  // float32.
  return less(fill(Kind::uniform01, shape, work, resolveKey("bernoulli", key)), asType(p, work));
}

Array bernoulli(const Array& p, const std::optional<Array>& key) {
  // Tested before p.shape() is used as the result's shape.
  if (!p.valid()) throw Error("bernoulli", "Empty array");
  return bernoulli(p, p.shape(), key);
}

Array gumbel(const Shape& shape, Dtype dtype, const std::optional<Array>& key) {
  checkShape("gumbel", shape);
  checkFloat("gumbel", dtype);
  // The noise is generated in float32 for every dtype, so a float64 result holds the float32
  // values of the same key.
  Array g = fill(Kind::gumbel, shape, float32, resolveKey("gumbel", key));
  return dtype == float32 ? g : asType(g, dtype);
}

namespace {
// Shared by the categorical overloads, hence the fixed name in its errors. With three dimensions,
// -1 becomes 2, while 3 and -4 throw.
int normalisedAxis(const Array& logits, int axis) {
  if (!logits.valid() || logits.ndim() == 0) throw Error("categorical", "Logits must have at least one dimension");
  const int nd = logits.ndim();
  if (axis < -nd || axis >= nd)
    throw Error("categorical", "Axis " + std::to_string(axis) + " is out of range for logits " +
                                   shapeToString(logits.shape()));
  return axis < 0 ? axis + nd : axis;
}
} // namespace

// The index of the largest logit plus Gumbel noise is distributed as the softmax of the logits, so
// they need no normalising: logits 0 and ln 3 are picked with probabilities 1/4 and 3/4.
Array categorical(const Array& logits, int axis, const std::optional<Array>& key) {
  const int ax = normalisedAxis(logits, axis);
  // Logits whose sum with float32 noise is float32 (the model floats) are drawn from without
  // the noise made whole; the noise of the same key, the same sums and the same index.
  if (promoteTypes(logits.dtype(), float32) == float32 && logits.shape()[size_t(ax)] > 0) {
    // The result has the logits' shape without the sampled axis, one index for each remaining
    // position.
    Shape s;
    for (int i = 0; i < logits.ndim(); ++i)
      if (i != ax) s.push_back(logits.shape()[size_t(i)]);
    return makeArray(s, uint32, std::make_shared<GumbelArgMax>(ax),
                     {asType(logits, float32), resolveKey("gumbel", key)});
  }
  // Logits that promote to another type, and a sampled axis of size 0, take this path with the
  // noise as a whole array.
  return argMax(add(logits, gumbel(logits.shape(), float32, key)), ax);
}

Array categorical(const Array& logits, int axis, int numSamples, const std::optional<Array>& key) {
  const int ax = normalisedAxis(logits, axis);
  if (numSamples < 0) throw Error("categorical", "The number of samples must not be negative");
  // The sampled axis moves to the end and the samples get an axis before it, so each sample has
  // its own noise over the same logits. Logits {2, 5} on the last axis with 3 samples use noise
  // {2, 3, 5} and return {2, 3}.
  Array rows = moveAxis(logits, ax, -1);
  Shape noiseShape(rows.shape().begin(), rows.shape().end() - 1);
  noiseShape.push_back(numSamples);
  noiseShape.push_back(rows.shape().back());
  return argMax(add(expandDims(rows, -2), gumbel(noiseShape, float32, key)), -1);
}

Array categorical(const Array& logits, int axis, const Shape& shape, const std::optional<Array>& key) {
  const int ax = normalisedAxis(logits, axis);
  checkShape("categorical", shape);
  Array rows = moveAxis(logits, ax, -1);
  Shape batch(rows.shape().begin(), rows.shape().end() - 1);
  // The requested shape must contain the batch shape as its broadcast: logits {2, 5} on the last
  // axis have batch {2}, so shape {4, 2} gives noise {4, 2, 5} and eight separate draws, while
  // shape {1} is refused because it would grow to {2}.
  if (broadcastShapes(batch, shape, "categorical") != shape)
    throw Error("categorical", "Shape " + shapeToString(shape) + " does not broadcast with the logits' rows " +
                                   shapeToString(batch));
  Shape noiseShape = shape;
  noiseShape.push_back(rows.shape().back());
  return argMax(add(rows, gumbel(noiseShape, float32, key)), -1);
}

} // namespace tensor::random
