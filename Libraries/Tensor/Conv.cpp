/*
 * Turns the 1-, 2- and 3-dimensional, general and transposed convolutions into one kind of lazy
 * operation. The public functions expand their settings to per-axis lists and end in
 * `convolution`, which checks them, fills a three-axis geometry and makes the node; the transposed
 * ones go through `transposed` first, which rewrites them as a flipped convolution over a
 * stride-dilated input. The kernel runs at evaluation on float32 data. Gradients are built from
 * lazy operations again: another `convolution` for the input, slices and products for the weight.
 */
#include "Tensor/Conv.h"

#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/conv/ConvKernels.h"

#include <string>

namespace tensor {

namespace {

class Convolution : public Primitive {
public:
  explicit Convolution(const kernels::ConvGeometry& g) : g_(g) {}
  const char* name() const override { return "Convolution"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // The kernel receives bare pointers and no element strides, so both inputs must be dense
    // row-major first. `data<float>()` holds because `convolution` casts both to float32 before
    // making the node.
    Array x = contiguousInput(in[0]);
    Array w = contiguousInput(in[1]);
    allocateOutput(out[0]);
    kernels::convolve(g_, x.data<float>(), w.data<float>(), out[0].mutableData<float>());
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override;

private:
  kernels::ConvGeometry g_;
};

std::string listText(const std::vector<int64_t>& v) {
  std::string s = "(";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + ")";
}

// Fills empty per-axis settings and checks their count and range.
void perAxis(const char* op, const char* what, std::vector<int64_t>& v, size_t axes, int64_t fill, int64_t least) {
  // Only an empty list is filled in; a single value is not spread over the axes, so {2} for two
  // axes throws.
  if (v.empty()) v.assign(axes, fill);
  if (v.size() != axes)
    throw Error(op, std::string(what) + " " + listText(v) + " must have one entry per spatial axis (" +
                        std::to_string(axes) + ")");
  constexpr int64_t most = int64_t(1) << 30;
  for (int64_t x : v)
    if (x < least || x > most) throw Error(op, std::string("Invalid ") + what + " " + listText(v));
}

// Layouts are input (batch, spatial..., C), weight (O, spatial..., C / groups) and output (batch,
// spatial..., O). With 8 input channels and 2 groups the weight's last axis must be 4.
Array convolution(const char* op, const Array& input, const Array& weight, std::vector<int64_t> stride,
                  std::vector<int64_t> padLow, std::vector<int64_t> padHigh, std::vector<int64_t> kernelDilation,
                  std::vector<int64_t> inputDilation, int64_t groups, bool flip, bool negativePaddingAllowed) {
  if (!input.valid() || !weight.valid()) throw Error(op, "Empty array");
  const int nd = input.ndim() - 2;
  if (nd < 1 || nd > 3)
    throw Error(op, "Input " + shapeToString(input.shape()) + " must have 3 to 5 dimensions (batch, spatial, channels)");
  if (weight.ndim() != input.ndim())
    throw Error(op, "Weight " + shapeToString(weight.shape()) + " must have as many dimensions as the input " +
                        shapeToString(input.shape()));
  if (!isFloating(input.dtype()) || !isFloating(weight.dtype()))
    throw Error(op, std::string("Expected floating-point input and weight, got ") + dtypeName(input.dtype()) + " and " +
                        dtypeName(weight.dtype()));
  const int64_t C = input.shape(-1);
  const int64_t O = weight.shape(0);
  if (groups < 1 || C % groups != 0 || O % groups != 0)
    throw Error(op, "Groups (" + std::to_string(groups) + ") must divide the input channels (" + std::to_string(C) +
                        ") and the output channels (" + std::to_string(O) + ")");
  if (weight.shape(-1) != C / groups)
    throw Error(op, "Weight " + shapeToString(weight.shape()) + " must have " + std::to_string(C / groups) +
                        " input channels per group for input " + shapeToString(input.shape()) + " and " +
                        std::to_string(groups) + " groups");
  const size_t axes = size_t(nd);
  // Negative padding crops. `transposed` and the input gradient need it: kernel 3 with padding 3
  // gives a rewritten padding of 2 - 3 = -1.
  const int64_t leastPad = negativePaddingAllowed ? -(int64_t(1) << 30) : 0;
  perAxis(op, "stride", stride, axes, 1, 1);
  perAxis(op, "padding", padLow, axes, 0, leastPad);
  perAxis(op, "padding", padHigh, axes, 0, leastPad);
  perAxis(op, "dilation", kernelDilation, axes, 1, 1);
  perAxis(op, "input dilation", inputDilation, axes, 1, 1);

  kernels::ConvGeometry g;
  g.batch = input.shape(0);
  g.inChannels = C;
  g.outChannels = O;
  g.groups = groups;
  g.flip = flip;
  Shape outShape{g.batch};
  for (int i = 0; i < nd; ++i) {
    // Axes are aligned to the end of the three slots: one spatial axis uses slot 2, two use slots
    // 1 and 2. The gradient code uses the same mapping.
    const int d = 3 - nd + i;
    g.inSize[d] = input.shape(1 + i);
    g.kernel[d] = weight.shape(1 + i);
    g.stride[d] = stride[size_t(i)];
    g.padLow[d] = padLow[size_t(i)];
    g.kernelDilation[d] = kernelDilation[size_t(i)];
    g.inputDilation[d] = inputDilation[size_t(i)];
    // High padding is not stored in the geometry; it acts only through `outSize`, and the gradient
    // works back from that.
    g.outSize[d] = kernels::convOutputSize(g.inSize[d], g.kernel[d], g.stride[d], g.padLow[d], padHigh[size_t(i)],
                                           g.kernelDilation[d], g.inputDilation[d]);
    if (g.outSize[d] < 1)
      throw Error(op, "Kernel " + shapeToString(weight.shape()) + " with dilation " + listText(kernelDilation) +
                          " does not fit the padded input " + shapeToString(input.shape()));
    outShape.push_back(g.outSize[d]);
  }
  outShape.push_back(O);
  shapeSize(outShape); // throws on overflow

  // The node itself computes in float32 whatever floating types come in; casts around it,
  // operations of their own, give the promoted type.
  const Dtype outDtype = promoteTypes(input.dtype(), weight.dtype());
  Array x = input.dtype() == float32 ? input : asType(input, float32);
  Array w = weight.dtype() == float32 ? weight : asType(weight, float32);
  Array y = makeArray(outShape, float32, std::make_shared<Convolution>(g), {x, w});
  return outDtype == float32 ? y : asType(y, outDtype);
}

// Dilates the input by the stride, then convolves with stride 1 and a flipped kernel. For input 4,
// kernel 3, stride 2, padding 1 and output padding 1, the dilated input has 7 entries, `low` is 1
// and `high` is 2, so the output has 7 + 3 - 3 + 1 = 8.
Array transposed(const char* op, const Array& input, const Array& weight, std::vector<int64_t> stride,
                 std::vector<int64_t> padding, std::vector<int64_t> dilation, std::vector<int64_t> outputPadding,
                 int64_t groups) {
  if (!weight.valid() || weight.ndim() != int(stride.size()) + 2)
    throw Error(op, "Weight must have " + std::to_string(stride.size() + 2) + " dimensions");
  std::vector<int64_t> low, high;
  for (size_t i = 0; i < stride.size(); ++i) {
    if (stride[i] < 1 || dilation[i] < 1 || padding[i] < 0 || padding[i] > (int64_t(1) << 30))
      throw Error(op, "Invalid stride, padding or dilation");
    // Several input sizes of a strided convolution give the same output size, and this setting
    // picks one. With kernel 3, stride 2 and padding 1, sizes 7 and 8 both give 4; output padding
    // 0 leads back to 7 and 1 to 8.
    if (outputPadding[i] < 0 || outputPadding[i] >= std::max(stride[i], dilation[i]))
      throw Error(op, "Output padding " + listText(outputPadding) + " must be below the stride or the dilation");
    const int64_t reach = dilation[i] * (weight.shape(int(i) + 1) - 1);
    low.push_back(reach - padding[i]);
    high.push_back(reach - padding[i] + outputPadding[i]);
  }
  return convolution(op, input, weight, std::vector<int64_t>(stride.size(), 1), low, high, dilation, stride, groups,
                     true, true);
}

// Gradients of a forward convolution (no input dilation, no flip), the gradients of transposed
// convolutions are not needed by anything here. With y[b, t, o] = sum over kernel positions j
// and the group's channels c of xpad[b, t·s + j·d, c]·w[o, j, c]:
// - the input's is the convolution of the stride-dilated cotangent with the weight flipped and
//   its channels swapped per group;
// - the weight's is, per kernel position, the product of the cotangent with the input positions
//   that position reads, summed over batch and output positions within each group.
std::vector<Array> Convolution::vjp(const std::vector<Array>& in, const std::vector<Array>& cot,
                                    const std::vector<int>& argnums, const std::vector<Array>&) {
  // The formulas below hold for the plain case only. Transposed convolutions are flipped even at
  // stride 1, so they throw here, as does the convolution built below for the input gradient if it
  // is differentiated in turn.
  bool plain = !g_.flip;
  for (int i = 0; i < 3; ++i) plain = plain && g_.inputDilation[i] == 1;
  if (!plain) throw Error(name(), "This operation has no gradient");
  const Array& x = in[0];
  const Array& w = in[1];
  const Array& dy = cot[0];
  const int nd = x.ndim() - 2;
  const int64_t G = g_.groups, C = g_.inChannels, O = g_.outChannels;
  std::vector<Array> grads;
  for (int a : argnums) {
    if (a == 0) {
      // w [O, k..., C/G] → [C, k..., O/G], channels swapped within each group.
      Shape grouped{G, O / G};
      for (int i = 0; i < nd; ++i) grouped.push_back(w.shape(1 + i));
      grouped.push_back(C / G);
      std::vector<int> order{0, nd + 2};
      for (int i = 0; i < nd; ++i) order.push_back(2 + i);
      order.push_back(1);
      Shape swapped{C};
      for (int i = 0; i < nd; ++i) swapped.push_back(w.shape(1 + i));
      swapped.push_back(O / G);
      // For C = 4, O = 6, two groups and kernel 3, (6,3,2) becomes (2,3,3,2), is transposed to
      // (2,2,3,3) and reshaped to (4,3,3).
      Array wt = reshape(transpose(reshape(w, grouped), order), swapped);
      std::vector<int64_t> stride(size_t(nd), 1), low, high, kernelDilation, inputDilation;
      for (int i = 0; i < nd; ++i) {
        const int d = 3 - nd + i;
        const int64_t reach = g_.kernelDilation[d] * (g_.kernel[d] - 1);
        // The padding is chosen so the result has exactly `inSize` entries. With input 5, kernel
        // 3, stride 2 and padding 1, `outSize` is 3: the dilated cotangent has 5 entries, `low`
        // and `high` are 1, and 5 + 2 - 2 = 5. Input 6 also has `outSize` 3, and `high` becomes 2
        // to restore the sixth entry.
        low.push_back(reach - g_.padLow[d]);
        high.push_back(g_.inSize[d] - 1 - (g_.outSize[d] - 1) * g_.stride[d] + g_.padLow[d]);
        kernelDilation.push_back(g_.kernelDilation[d]);
        inputDilation.push_back(g_.stride[d]);
      }
      grads.push_back(convolution("convolution gradient", dy, wt, stride, low, high, kernelDilation, inputDilation, G,
                                  true, true));
    } else {
      // The input padded so every kernel position's reads are in range.
      std::vector<std::pair<int64_t, int64_t>> widths{{0, 0}};
      for (int i = 0; i < nd; ++i) {
        const int d = 3 - nd + i;
        // The length from the first to the last position any output reads. For input 5, kernel 3,
        // stride 2 and padding 1 it is 2 + 4 + 1 = 7, so the high side gets 7 - 5 - 1 = 1. The
        // maximum covers strides that leave the end of the input unread.
        const int64_t need = g_.kernelDilation[d] * (g_.kernel[d] - 1) + (g_.outSize[d] - 1) * g_.stride[d] + 1;
        widths.emplace_back(g_.padLow[d], std::max<int64_t>(0, need - g_.inSize[d] - g_.padLow[d]));
      }
      widths.emplace_back(0, 0);
      Array xp = pad(x, widths);
      const int64_t positions = shapeSize(dy.shape()) / O;
      Array dyg = reshape(dy, {positions, G, O / G});
      int64_t taps = 1;
      for (int i = 0; i < nd; ++i) taps *= g_.kernel[3 - nd + i];
      std::vector<Array> perTap;
      for (int64_t tap = 0; tap < taps; ++tap) {
        Shape start(size_t(x.ndim()), 0), stop = xp.shape(), steps(size_t(x.ndim()), 1);
        int64_t rest = tap;
        for (int i = nd - 1; i >= 0; --i) {
          const int d = 3 - nd + i;
          // Splits the flat index with the last axis fastest: in a 2x3 kernel, tap 4 is position
          // (1,1). The final reshape to the weight's shape relies on this order.
          const int64_t j = rest % g_.kernel[d];
          rest /= g_.kernel[d];
          start[size_t(1 + i)] = j * g_.kernelDilation[d];
          // The stop is exclusive and yields exactly `outSize` entries: start 1, `outSize` 3 and
          // stride 2 read 1, 3 and 5.
          stop[size_t(1 + i)] = start[size_t(1 + i)] + (g_.outSize[d] - 1) * g_.stride[d] + 1;
          steps[size_t(1 + i)] = g_.stride[d];
        }
        Array patch = reshape(slice(xp, start, stop, steps), {positions, G, C / G});
        // Sums over batch and output positions `n`, keeping groups apart; merging `g` and `o`
        // gives back the weight's output channel order.
        perTap.push_back(reshape(einsum("ngo,ngc->goc", {dyg, patch}), {O, 1, C / G}));
      }
      grads.push_back(reshape(concatenate(perTap, 1), w.shape()));
    }
  }
  return grads;
}

} // namespace

Array conv1d(const Array& input, const Array& weight, int64_t stride, int64_t padding, int64_t dilation,
             int64_t groups) {
  return convolution("conv1d", input, weight, {stride}, {padding}, {padding}, {dilation}, {1}, groups, false, false);
}

Array conv2d(const Array& input, const Array& weight, IntOrPair stride, IntOrPair padding, IntOrPair dilation,
             int64_t groups) {
  return convolution("conv2d", input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                     {padding.first, padding.second}, {dilation.first, dilation.second}, {1, 1}, groups, false, false);
}

Array conv3d(const Array& input, const Array& weight, IntOrTriple stride, IntOrTriple padding, IntOrTriple dilation,
             int64_t groups) {
  return convolution("conv3d", input, weight, {stride.first, stride.second, stride.third},
                     {padding.first, padding.second, padding.third}, {padding.first, padding.second, padding.third},
                     {dilation.first, dilation.second, dilation.third}, {1, 1, 1}, groups, false, false);
}

// Empty lists take the defaults of stride 1, padding 0 and dilation 1. Negative padding is
// rejected, and a gradient exists only without `flip` and with input dilation 1.
Array convGeneral(const Array& input, const Array& weight, std::vector<int64_t> stride,
                  std::vector<int64_t> paddingLow, std::vector<int64_t> paddingHigh,
                  std::vector<int64_t> kernelDilation, std::vector<int64_t> inputDilation, int64_t groups,
                  bool flip) {
  return convolution("convGeneral", input, weight, std::move(stride), std::move(paddingLow), std::move(paddingHigh),
                     std::move(kernelDilation), std::move(inputDilation), groups, flip, false);
}

// The weight keeps the layout of the forward functions, output channels first.
Array convTranspose1d(const Array& input, const Array& weight, int64_t stride, int64_t padding, int64_t dilation,
                      int64_t outputPadding, int64_t groups) {
  return transposed("convTranspose1d", input, weight, {stride}, {padding}, {dilation}, {outputPadding}, groups);
}

Array convTranspose2d(const Array& input, const Array& weight, IntOrPair stride, IntOrPair padding,
                      IntOrPair dilation, IntOrPair outputPadding, int64_t groups) {
  return transposed("convTranspose2d", input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                    {dilation.first, dilation.second}, {outputPadding.first, outputPadding.second}, groups);
}

Array convTranspose3d(const Array& input, const Array& weight, IntOrTriple stride, IntOrTriple padding,
                      IntOrTriple dilation, IntOrTriple outputPadding, int64_t groups) {
  return transposed("convTranspose3d", input, weight, {stride.first, stride.second, stride.third},
                    {padding.first, padding.second, padding.third}, {dilation.first, dilation.second, dilation.third},
                    {outputPadding.first, outputPadding.second, outputPadding.third}, groups);
}

} // namespace tensor
