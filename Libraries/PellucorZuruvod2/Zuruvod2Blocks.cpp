/*
 * Computes the tensor steps of a decoder layer, mostly by widening inputs to float32, doing the
 * arithmetic there and rounding to the storage type at the end. The convolutions share one causal
 * scheme: convolutionWindow puts K − 1 earlier inputs in front of the new ones, the taps run over
 * shifted slices of that window, and convolutionState cuts the next call's state from it. Depth
 * readouts and message gates exist both as plain tensor expressions and as calls into shared
 * kernel objects, which take their inputs and return their outputs by position. The modules hold
 * the learned parameters, under registered names that checkpoint keys have to match.
 */
#include "PellucorZuruvod2/Zuruvod2Blocks.h"

#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
using tensor::float32;
namespace tn = tensor::nn;

namespace {

// Returns the array itself when it is float32 already, so wrapping an operand a second time adds
// no conversion.
Array f32(const Array& a) { return a.dtype() == float32 ? a : tensor::asType(a, float32); }

} // namespace

// The factor is min(threshold / norm, 1), so vectors are shrunk but not stretched: with threshold
// 2, a scaled vector of norm 4 is halved and one of norm 1 passes unchanged.
Array l2Clip(const Array& x, const Array& scale, const Array& threshold) {
  Array y = tensor::multiply(f32(x), f32(scale));
  Array n = tensor::sqrt(tensor::sum(tensor::square(y), -1, true));
  // The 1e-6 keeps an all-zero vector from dividing by zero. It also leaves clipped vectors a hair
  // under the threshold.
  Array f = tensor::minimum(tensor::divide(f32(threshold), tensor::add(n, Array(1e-6f))), Array(1.0f));
  return tensor::asType(tensor::multiply(y, f), x.dtype());
}

Array l2ClipScaled(const Array& x, const Array& scale, const Array& threshold, const Array& tau) {
  // The clip has already rounded to x's dtype when tau is applied, so this path rounds twice.
  // Folding tau into the clip's float32 chain would change low bits.
  return tensor::asType(tensor::multiply(f32(l2Clip(x, scale, threshold)), f32(tau)), x.dtype());
}

// The result follows the gate's dtype, not x's, so a float32 x can come back narrower.
Array sigmoidGate(const Array& x, const Array& gate) {
  return tensor::asType(tensor::multiply(f32(x), tensor::sigmoid(f32(gate))), gate.dtype());
}

// eps sits inside the root, so an all-zero vector gives zeros instead of a division by zero. The
// result stays in float32 whatever x's type is; valueNorm is the variant that rounds back.
Array rmsNormalized(const Array& x, float eps) {
  Array y = f32(x);
  return tensor::multiply(y, tensor::rsqrt(tensor::add(tensor::mean(tensor::square(y), -1, true), Array(eps))));
}

Array valueNorm(const Array& x) { return tensor::asType(rmsNormalized(x, 1e-6f), x.dtype()); }

GatedActivation softcappedSwiGLU(float gateSoftcap, float upSoftcap) {
  // A cap of 0 (the configuration's default) would divide by zero: it means "no cap". A
  // negative cap c caps at |c|, c·tanh(v / c) being the same function.
  auto cap = [](const Array& v, float c) {
    return c != 0 ? tensor::multiply(tensor::tanh(tensor::divide(v, Array(c))), Array(c)) : v;
  };
  // The caps are captured by value, so the returned function stays usable after this call has
  // ended.
  return [gateSoftcap, upSoftcap, cap](const Array& gate, const Array& up) {
    Array g = f32(gate), u = f32(up);
    Array cappedGate = cap(g, gateSoftcap);
    Array cappedUp = cap(u, upSoftcap);
    // The sigmoid sees the raw gate g; the cap bounds just the linear factor beside it. With a
    // gate cap of 10, a gate of 100 gives about 10 · 1 before the up factor.
    Array act = tensor::multiply(tensor::multiply(cappedGate, tensor::sigmoid(g)), cappedUp);
    return tensor::asType(act, gate.dtype());
  };
}

// The expert axis is the second to last, and the weights' trailing axis of 1 broadcasts over D.
Array weightedExperts(const Array& outputs, const Array& weights) {
  return tensor::asType(tensor::sum(tensor::multiply(f32(outputs), f32(weights)), -2), outputs.dtype());
}

// The sum takes the branch's dtype, so adding a bfloat16 branch to a float32 stream returns
// bfloat16.
Array residualAdd(const Array& stream, const Array& branch) {
  return tensor::asType(tensor::add(f32(stream), f32(branch)), branch.dtype());
}

// ---- Modules ----------------------------------------------------------------------------------

Zuruvod2ScaledL2Clip::Zuruvod2ScaledL2Clip(int64_t heads, int64_t headDim, float thresholdValue)
    : scale(tensor::ones({heads, headDim})), threshold{Array(thresholdValue, float32)} {
  // Just the scale is registered; the threshold stays out of the parameter tree and keeps the
  // value given here.
  registerParameter("scale", scale);
}

Array Zuruvod2ScaledL2Clip::operator()(const Array& x, const std::optional<Array>& tau) const {
  return tau ? l2ClipScaled(x, scale, threshold.value, *tau) : l2Clip(x, scale, threshold.value);
}

Zuruvod2RelativeLogits::Zuruvod2RelativeLogits(int64_t relativeDim, int64_t extent)
    : proj(tensor::zeros({relativeDim, extent})) {
  registerParameter("proj", proj);
}

Zuruvod2DepthwiseWeight::Zuruvod2DepthwiseWeight(int64_t channels, int64_t kernelSize)
    : weight(tensor::zeros({channels, kernelSize, 1})) {
  registerParameter("weight", weight);
}

// Puts the K − 1 carried inputs in front of x, so token i of x sits at window row K − 1 + i and a
// convolution can look back without special cases at the start. With K = 1 the state has no rows
// and the window is x itself.
Array convolutionWindow(const Array& x, const std::optional<Array>& state, const std::optional<Array>& mask,
                        int64_t kernelSize) {
  // The mask [B, T] gains a channel axis here. Zeroed tokens add nothing to later outputs that
  // reach back to them.
  Array xs = mask ? tensor::where(tensor::expandDims(*mask, -1), x, Array(0, x.dtype())) : x;
  Array s = state ? *state : tensor::zeros({x.shape(0), kernelSize - 1, x.shape(-1)}, x.dtype());
  // Brings a state carried in another dtype to x's, so that the joined window keeps x's type.
  if (s.dtype() != x.dtype()) s = tensor::asType(s, x.dtype());
  return tensor::concatenate({s, xs}, 1);
}

// Cuts the rows the next call needs as its state. With count = K − 1, a row with n valid tokens
// has its last valid input at window row K − 2 + n, so its state starts at row n.
Array convolutionState(const Array& window, const std::optional<Array>& lengths, int64_t count) {
  const int64_t l = window.shape(1);
  if (count > l) throw std::invalid_argument("convolutionState: the window is shorter than the state");
  if (lengths) {
    // For K = 4 and T = 5 the window has 8 rows and count is 3. Length 2 selects rows 2 to 4, the
    // newest old input and two new ones; length 0 returns the old state. The clip keeps start +
    // count inside the window.
    Array start = tensor::clip(tensor::asType(*lengths, tensor::int32), Array(0, tensor::int32),
                               Array(int32_t(l - count), tensor::int32));
    Array idx = tensor::add(tensor::expandDims(start, -1), tensor::arange(0, int(count)));
    // The index is [B, count, 1], so one choice of rows serves all channels of a batch entry.
    return tensor::takeAlong(window, tensor::expandDims(idx, -1), 1);
  }
  Array tail = tensor::slice(window, 1, l - count, l);
  // Makes a compact array when the tail is less than half the window; with count 3 that begins at
  // a window of 7 rows. A slice sharing the window's storage would otherwise hold on to the long
  // buffer for a few rows.
  return 2 * count < l ? tensor::contiguous(tail) : tail;
}

Zuruvod2ShortConvolution::Zuruvod2ShortConvolution(int64_t channels, int64_t k) : kernelSize(k) {
  if (k < 1) throw std::invalid_argument("Zuruvod2ShortConvolution: the kernel size must be at least 1");
  conv1d = std::make_shared<Zuruvod2DepthwiseWeight>(channels, k);
  registerModule("conv1d", conv1d);
}

// Sums K shifted slices of the window, one per tap, instead of calling a convolution. For K = 4,
// output 0 reads window rows 0 to 3, where row 3 is token 0 itself, so no output sees a later
// token. The returned window is meant for convolutionState, which needs it uncut.
std::pair<Array, Array> Zuruvod2ShortConvolution::operator()(const Array& x, const std::optional<Array>& state,
                                                             const std::optional<Array>& mask) const {
  const int64_t t = x.shape(1);
  Array window = convolutionWindow(x, state, mask, kernelSize);
  // w [K, C] in float32: row k multiplies the input K − 1 − k steps back.
  Array w = f32(tensor::transpose(tensor::squeeze(conv1d->weight, -1), {1, 0}));
  Array acc = tensor::multiply(f32(tensor::slice(window, 1, 0, t)), tensor::slice(w, 0, 0, 1));
  for (int64_t k = 1; k < kernelSize; ++k)
    acc = tensor::add(acc, tensor::multiply(f32(tensor::slice(window, 1, k, k + t)), tensor::slice(w, 0, k, k + 1)));
  // The tap sum is rounded to x's dtype before the skip is added, the same order that
  // zuruvod2RowConvolution is declared with. Dropping this step would make the two paths differ in
  // low bits.
  acc = tensor::asType(acc, x.dtype());
  // K taps plus the skip make K + 1 terms; for K = 4 the divisor is √5, the constant the row
  // kernel is given.
  const float divisor = std::sqrt(float(kernelSize + 1));
  Array out = tensor::divide(tensor::add(f32(acc), f32(x)), Array(divisor));
  return {tensor::asType(out, x.dtype()), window};
}

Zuruvod2DynamicShortConvolution::Zuruvod2DynamicShortConvolution(int64_t inputDims, int64_t channels, int64_t k,
                                                                 int64_t h)
    : staticWeight(tensor::zeros({k, channels})), kernelSize(k), heads(h) {
  // Channels are split into h equal groups that share taps, so h must divide them. The h < 1 test
  // stands before the remainder, which would divide by zero for h = 0.
  if (k < 1 || h < 1 || channels % h != 0)
    throw std::invalid_argument("Zuruvod2DynamicShortConvolution: bad kernel size or channel groups");
  // Yields K taps for each of the h groups per token. The call operator takes these taps as an
  // argument and does not run the projection itself.
  weightProj = std::make_shared<tn::Linear>(inputDims, k * h, false);
  registerParameter("static_weight", staticWeight);
  registerModule("weight_proj", weightProj);
}

// Adds a per-token kernel to the static one and applies the sum to the last K inputs of each
// token. With 8 channels and 2 heads, channels 0 to 3 use the first group's dynamic taps, while
// static taps stay separate per channel.
std::pair<Array, Array> Zuruvod2DynamicShortConvolution::operator()(const Array& x, const Array& taps,
                                                                    const std::optional<Array>& state,
                                                                    const std::optional<Array>& mask) const {
  const int64_t b = x.shape(0), t = x.shape(1), c = x.shape(2), k = kernelSize;
  // kernel [B, T, H, C/H, K]: the static rows (transposed to [C, K]) plus the token's taps.
  Array kernel = tensor::reshape(tensor::transpose(f32(staticWeight), {1, 0}), {heads, c / heads, k});
  kernel = tensor::add(kernel, tensor::reshape(f32(taps), {b, t, heads, 1, k}));
  Array window = convolutionWindow(x, state, mask, k);
  std::vector<Array> views;
  // View i holds the inputs i steps back, so tap 0 meets the newest input. This is the reverse of
  // Zuruvod2ShortConvolution, where the last tap does; swapping the order would flip the kernel in
  // time.
  for (int64_t i = 0; i < k; ++i) views.push_back(tensor::slice(window, 1, k - 1 - i, k - 1 - i + t));
  Array stacked = tensor::reshape(f32(tensor::stack(views, -1)), {b, t, heads, c / heads, k});
  Array y = tensor::reshape(tensor::sum(tensor::multiply(stacked, kernel), -1), {b, t, c});
  // The 2K + 1 terms are K static taps, K dynamic taps and the skip; K = 4 divides by 3.
  const float divisor = std::sqrt(float(2 * k + 1));
  return {tensor::asType(tensor::divide(tensor::add(y, f32(x)), Array(divisor)), x.dtype()), window};
}

// Hands the four-tap convolution to one kernel. Inputs that are absent are bound to a one-element
// placeholder, and the HAS_STATE, HAS_BASE, SORTED and K arguments tell the kernel which are real,
// so a flag and its input must change together.
std::pair<Array, Array> zuruvod2RowConvolution(const Array& x, const std::optional<Array>& state, const Array& weight,
                                               const std::optional<Array>& base, tensor::Dtype outputType,
                                               const std::optional<Zuruvod2ExpertWeighting>& experts) {
  const int64_t c = x.shape(-1);
  // With experts, x is a flat list of B·L·K rows, so batch and length have to come from the
  // weights' shape.
  const int64_t b = experts ? experts->weights.shape(0) : x.shape(0), l = experts ? experts->weights.shape(1) : x.shape(1);
  const int64_t k = experts ? experts->weights.shape(2) : 0;
  const bool sorted = experts && experts->order;
  const tensor::Dtype t = x.dtype();
  Array placeholder = tensor::zeros({1}, float32);
  auto outs = Zuruvod2Kernels::shared().rowConvolution(
      {experts ? tensor::reshape(x, {b * l * k, c}) : x, sorted ? *experts->order : placeholder,
       experts ? f32(experts->weights) : placeholder, state ? tensor::asType(*state, t) : placeholder,
       base ? *base : placeholder,
       tensor::reshape(weight, {c, 4}), placeholder, Array(std::vector<int32_t>{int32_t(l)}, {1}, tensor::int32),
       Array(std::vector<float>{std::sqrt(5.0f)}, {1}, float32)},
      {{"T", t}, {"OT", outputType}, {"C", int(c)}, {"K", int(k)}, {"SORTED", sorted}, {"HAS_STATE", state.has_value()},
       {"HAS_BASE", base.has_value()}, {"DYN", false}, {"HEADS", 1}, {"RB", 16}},
      {int(c), int((l + 15) / 16), int(b)}, {256, 1, 1}, {{b, l, c}, {b, 3, c}}, {outputType, t});
  return {outs[0], outs[1]};
}

// A single query is stored as [D] rather than [1, D], so loaded weights need that shape; queries()
// restores the leading axis for the callers.
Zuruvod2BlockAttentionResidual::Zuruvod2BlockAttentionResidual(int64_t dimensions, int64_t queries)
    : query(queries == 1 ? tensor::zeros({dimensions}) : tensor::zeros({queries, dimensions})) {
  registerParameter("query", query);
}

Array Zuruvod2BlockAttentionResidual::queries() const {
  return query.ndim() == 1 ? tensor::expandDims(query, 0) : query;
}

// Softmax attention with logits scaled by 1/√D, where the sources serve as both keys and values.
// Without blocks the partial state is the sole source, gets weight 1 and is returned for each
// query.
Array zuruvod2DepthReadout(const std::optional<Array>& blocks, const Array& partial, const Array& queries) {
  const float scale = 1.0f / std::sqrt(float(partial.shape(-1)));
  // The kernel path needs blocks shaped exactly like partial plus one leading axis. The rank test
  // must come before std::equal, which reads partial.ndim() entries from the blocks' shape without
  // a bound of its own.
  const bool stacked = blocks && blocks->ndim() == partial.ndim() + 1 && blocks->shape(0) >= 1 &&
                       std::equal(partial.shape().begin(), partial.shape().end(), blocks->shape().begin() + 1);
  if (stacked && zuruvod2KernelsEnabled()) {
    // One pass per row over its block summaries and partial state, without stacking them.
    const int64_t d = partial.shape(-1), rows = partial.size() / d, k = blocks->shape(0), nq = queries.shape(0);
    // Threads per row grow with the width: 32 below D = 512, 256 at 2048, and 1024 from 8192 on.
    // The grid is rows · tg wide, which gives one thread group per row.
    const int tg = d < 256 ? 32 : int(std::min<int64_t>(1024, 32 * (d / 256)));
    Array out = Zuruvod2Kernels::shared().depthAttention(
        {tensor::reshape(f32(*blocks), {k, rows, d}), tensor::reshape(f32(partial), {rows, d}), f32(queries),
         Array(scale, float32)},
        {{"K", int(k)}, {"D", int(d)}, {"Q", int(nq)}, {"TG", tg}}, {int(rows) * tg, 1, 1}, {tg, 1, 1},
        {{rows, nq, d}}, {float32})[0];
    tensor::Shape shape = partial.shape();
    // Replaces D by Q and appends D, turning [B, T, D] into [B, T, Q, D].
    shape.back() = nq;
    shape.push_back(d);
    return tensor::reshape(out, shape);
  }
  Array p = tensor::expandDims(f32(partial), 0);
  Array sources = blocks ? tensor::concatenate({f32(*blocks), p}, 0) : p;
  sources = tensor::moveAxis(sources, 0, -2);                     // [..., N + 1, D]
  Array q = f32(queries);
  // The logits are [..., N + 1, Q], so the softmax below must run over axis −2; over the last axis
  // it would weigh queries against one another.
  Array logits = tensor::multiply(tensor::matmul(sources, tensor::transpose(q, {1, 0})), Array(scale));
  Array weights = tensor::softmax(logits, -2, true);               // over the sources
  return tensor::matmul(tensor::swapAxes(weights, -1, -2), sources); // [..., Q, D]
}

namespace {

/// A norm weight as [NW, D].
Array weightRows(const Array& w, int64_t d) { return tensor::reshape(w, {w.size() / d, d}); }

// The empty shape makes a zero-dimensional array, so the row offset reaches the kernels as data.
Array int32Scalar(int64_t v) { return Array(std::vector<int32_t>{int32_t(v)}, {}, tensor::int32); }

} // namespace

// Flattens the leading axes to rows and runs convolution, normalisation and readout in a single
// kernel call. Optional inputs are replaced by a placeholder and optional outputs by a one-element
// array, each paired with a flag.
Zuruvod2DepthMix zuruvod2DepthMix(const Array& blocks, const std::optional<Array>& base,
                                  const std::optional<Zuruvod2MixConvolution>& convolution, const Array& queries,
                                  const std::optional<Array>& normWeight, bool f32Copy, float eps) {
  // One arm of this conditional is a temporary, so the whole expression is one, and binding it to
  // a const reference keeps it alive to the end of the function.
  const Array& shapeSource = convolution ? convolution->x : base ? *base : tensor::squeeze(tensor::slice(blocks, 0, 0, 1), 0);
  // With zero rows the max keeps the divisor at 1, and k becomes 0.
  const int64_t d = shapeSource.shape(-1), rows = shapeSource.size() / d, k = blocks.size() / std::max<int64_t>(1, rows * d);
  const int64_t q = queries.size() / d;
  const tensor::Dtype t = convolution ? convolution->x.dtype() : base ? base->dtype() : tensor::bfloat16;
  const tensor::Dtype to = normWeight ? t : float32;
  Array placeholder = tensor::zeros({1}, tensor::bfloat16);
  const int64_t nw = normWeight ? normWeight->size() / d : 1;
  const bool hasConv = convolution.has_value();
  auto outs = Zuruvod2DecodeKernels::shared().depthMix(
      {tensor::reshape(blocks, {k, rows, d}), base ? tensor::reshape(*base, {rows, d}) : placeholder,
       hasConv ? tensor::reshape(convolution->x, {rows, d}) : placeholder,
       hasConv ? tensor::asType(tensor::reshape(convolution->state, {rows, 3, d}), t) : placeholder,
       hasConv ? tensor::reshape(convolution->weight, {d, 4}) : placeholder, f32(tensor::reshape(queries, {q, d})),
       normWeight ? weightRows(*normWeight, d) : placeholder,
       Array(std::vector<float>{1.0f / std::sqrt(float(d)), eps, std::sqrt(5.0f)}, {3}, float32)},
      {{"T", t}, {"TO", to}, {"K", int(k)}, {"D", int(d)}, {"Q", int(q)}, {"TG", 1024}, {"NW", int(nw)},
       {"HAS_BASE", base.has_value()}, {"HAS_CONV", hasConv}, {"NORM_OUT", normWeight.has_value()},
       {"F32_COPY", f32Copy}},
      {int(rows) * 1024, 1, 1}, {1024, 1, 1},
      {{rows, d}, {rows, d}, {rows, q, d}, f32Copy ? tensor::Shape{rows, q, d} : tensor::Shape{1},
       hasConv ? tensor::Shape{rows, 3, d} : tensor::Shape{1}},
      {float32, float32, to, float32, t});
  // Outputs are picked by index and must follow the order of the shape and dtype lists above.
  // Entries 3 and 4 are one-element fillers unless asked for, so they are exposed under the same
  // conditions that sized them.
  Zuruvod2DepthMix mix{outs[0], outs[1], outs[2], std::nullopt, std::nullopt};
  if (f32Copy) mix.readoutF32 = outs[3];
  if (hasConv) mix.state = outs[4];
  return mix;
}

// The passes form a chain: messageDown makes the rank-R vectors h, messageBlend turns them into
// blended rows plus one value per chunk, and messageNorm takes both to produce the result.
std::pair<Array, std::optional<Array>> zuruvod2MessageControllers(const Array& inputs, const Array& messages,
                                                                  int64_t first, const Array& down, const Array& forget,
                                                                  const Array& gain, const Array& normWeight, float eps,
                                                                  bool f32Copy) {
  // Chunks are 256 channels wide, rounded up: D = 300 gives 2.
  const int64_t s = down.shape(0), r = down.shape(1), rows = messages.shape(0), mstride = messages.shape(1),
                d = messages.shape(2), chunks = (d + 255) / 256;
  const tensor::Dtype t = down.dtype();
  // A single input row set counts as shared when several streams read it; with S = 1 the plain
  // indexing already fits.
  const bool shared = inputs.shape(0) == 1 && s > 1;
  const auto& kernels = Zuruvod2DecodeKernels::shared();
  const Array in = f32(inputs), bank = f32(messages), firstRow = int32Scalar(first);
  const tensor::fast::TemplateArgs args{{"T", t},         {"D", int(d)},        {"S", int(s)},         {"R", int(r)},
                                        {"TG", 256},      {"SHARED", shared},   {"MSTRIDE", int(mstride)}};
  Array h = kernels.messageDown({in, bank, firstRow, down}, args, {int(s * rows) * 256, int((r + 7) / 8), 1},
                                {256, 1, 1}, {{s, rows, r}}, {float32})[0];
  auto blend = kernels.messageBlend({in, bank, firstRow, h, forget, gain}, args,
                                    {int(s * rows) * 256, int(chunks), 1}, {256, 1, 1},
                                    {{s, rows, d}, {s, rows, chunks}}, {float32, float32});
  Array weights = weightRows(normWeight, d);
  auto out = kernels.messageNorm({blend[0], blend[1], weights, Array(std::vector<float>{eps}, {1}, float32)},
                                 {{"T", t}, {"D", int(d)}, {"S", int(s)}, {"C", int(chunks)}, {"TG", 256},
                                  {"NW", int(weights.shape(0))}, {"F32_COPY", f32Copy}},
                                 {int(s * rows) * 256, 1, 1}, {256, 1, 1},
                                 {{s, rows, d}, f32Copy ? tensor::Shape{s, rows, d} : tensor::Shape{1}}, {t, float32});
  return {out[0], f32Copy ? std::optional<Array>(out[1]) : std::nullopt};
}

// Splits the gate work differently from zuruvod2MessageControllers: one kernel builds the pairs
// [S, rows, 2D], matrix products form the gates, and a second kernel blends and normalises.
Array zuruvod2PromptMessages(const Array& input, const Array& messages, int64_t first, const Array& down,
                             const Array& forget, const Array& gain, const Array& normWeight, float eps) {
  const auto& kernels = Zuruvod2Kernels::shared();
  const int64_t rows = input.shape(0), q = input.shape(1), d = input.shape(2), m = messages.shape(1), s = down.shape(0);
  const tensor::Dtype t = down.dtype();
  const Array in = f32(input), bank = f32(messages), firstRow = int32Scalar(first), weights = weightRows(normWeight, d);
  const tensor::fast::TemplateArgs args{{"T", t},    {"D", int(d)},        {"S", int(s)},
                                        {"Q", int(q)}, {"TG", 256},        {"MSTRIDE", int(m)},
                                        {"NW", int(weights.shape(0))}};
  const std::array<int, 3> grid{int(s * rows) * 256, 1, 1}, group{256, 1, 1};
  Array pair = kernels.messagePair({in, bank, firstRow}, args, grid, group, {{s, rows, 2 * d}}, {t})[0];
  // The gates' three products, batched over the streams: down in T, then float32.
  Array r = f32(tensor::matmul(pair, tensor::transpose(down, {0, 2, 1})));
  Array f = tensor::matmul(r, f32(forget)), g = tensor::matmul(r, f32(gain));
  return kernels.messageBlendNorm({in, bank, firstRow, f, g, weights, Array(std::vector<float>{eps}, {1}, float32)},
                                  args, grid, group, {{s, rows, d}}, {t})[0];
}

Zuruvod2MessageInput::Zuruvod2MessageInput(int64_t dimensions, int64_t layers)
    : query(tensor::zeros({layers, 4, dimensions})) {
  registerParameter("query", query);
}

Zuruvod2MessageGate::Zuruvod2MessageGate(int64_t dimensions, int64_t rank) {
  downProj = std::make_shared<tn::Linear>(2 * dimensions, rank, false);
  forgetProj = std::make_shared<tn::Linear>(rank, dimensions, false);
  gainProj = std::make_shared<tn::Linear>(rank, dimensions, false);
  // These names are the targets of the checkpoint's rename rules; note that gainProj is registered
  // as message_gate_proj. Changing one without the other leaves the weight unmatched.
  registerModule("down_proj", downProj);
  registerModule("forget_gate_proj", forgetProj);
  registerModule("message_gate_proj", gainProj);
}

// The normalised pair drives the gates alone, while the blend uses x and m at their own size. If
// tanh f = 0.25 and tanh g = 0.5 the result is 0.75x + 0.5m; with zero gate outputs x passes
// unchanged.
Array Zuruvod2MessageGate::operator()(const Array& x, const Array& m) const {
  // A uint32 weight holds packed words, whose type cannot carry the normalised values, so the
  // input then takes x's dtype.
  const tensor::Dtype downType = downProj->weight.dtype() == tensor::uint32 ? x.dtype() : downProj->weight.dtype();
  Array z = tensor::asType(tensor::concatenate({rmsNormalized(x), rmsNormalized(m)}, -1), downType);
  Array h = f32((*downProj)(z));
  Array forget = tensor::tanh(f32((*forgetProj)(h)));
  Array gain = tensor::tanh(f32((*gainProj)(h)));
  return tensor::add(tensor::multiply(tensor::subtract(Array(1.0f), forget), f32(x)), tensor::multiply(gain, f32(m)));
}

} // namespace pellucor
