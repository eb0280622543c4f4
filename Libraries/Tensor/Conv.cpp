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
    Array x = contiguousInput(in[0]);
    Array w = contiguousInput(in[1]);
    allocateOutput(out[0]);
    kernels::convolve(g_, x.data<float>(), w.data<float>(), out[0].mutableData<float>());
  }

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
  if (v.empty()) v.assign(axes, fill);
  if (v.size() != axes)
    throw Error(op, std::string(what) + " " + listText(v) + " must have one entry per spatial axis (" +
                        std::to_string(axes) + ")");
  constexpr int64_t most = int64_t(1) << 30;
  for (int64_t x : v)
    if (x < least || x > most) throw Error(op, std::string("Invalid ") + what + " " + listText(v));
}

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
    const int d = 3 - nd + i;
    g.inSize[d] = input.shape(1 + i);
    g.kernel[d] = weight.shape(1 + i);
    g.stride[d] = stride[size_t(i)];
    g.padLow[d] = padLow[size_t(i)];
    g.kernelDilation[d] = kernelDilation[size_t(i)];
    g.inputDilation[d] = inputDilation[size_t(i)];
    g.outSize[d] = kernels::convOutputSize(g.inSize[d], g.kernel[d], g.stride[d], g.padLow[d], padHigh[size_t(i)],
                                           g.kernelDilation[d], g.inputDilation[d]);
    if (g.outSize[d] < 1)
      throw Error(op, "Kernel " + shapeToString(weight.shape()) + " with dilation " + listText(kernelDilation) +
                          " does not fit the padded input " + shapeToString(input.shape()));
    outShape.push_back(g.outSize[d]);
  }
  outShape.push_back(O);
  shapeSize(outShape); // throws on overflow

  const Dtype outDtype = promoteTypes(input.dtype(), weight.dtype());
  Array x = input.dtype() == float32 ? input : asType(input, float32);
  Array w = weight.dtype() == float32 ? weight : asType(weight, float32);
  Array y = makeArray(outShape, float32, std::make_shared<Convolution>(g), {x, w});
  return outDtype == float32 ? y : asType(y, outDtype);
}

Array transposed(const char* op, const Array& input, const Array& weight, std::vector<int64_t> stride,
                 std::vector<int64_t> padding, std::vector<int64_t> dilation, std::vector<int64_t> outputPadding,
                 int64_t groups) {
  if (!weight.valid() || weight.ndim() != int(stride.size()) + 2)
    throw Error(op, "Weight must have " + std::to_string(stride.size() + 2) + " dimensions");
  std::vector<int64_t> low, high;
  for (size_t i = 0; i < stride.size(); ++i) {
    if (stride[i] < 1 || dilation[i] < 1 || padding[i] < 0 || padding[i] > (int64_t(1) << 30))
      throw Error(op, "Invalid stride, padding or dilation");
    if (outputPadding[i] < 0 || outputPadding[i] >= std::max(stride[i], dilation[i]))
      throw Error(op, "Output padding " + listText(outputPadding) + " must be below the stride or the dilation");
    const int64_t reach = dilation[i] * (weight.shape(int(i) + 1) - 1);
    low.push_back(reach - padding[i]);
    high.push_back(reach - padding[i] + outputPadding[i]);
  }
  return convolution(op, input, weight, std::vector<int64_t>(stride.size(), 1), low, high, dilation, stride, groups,
                     true, true);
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

Array convGeneral(const Array& input, const Array& weight, std::vector<int64_t> stride,
                  std::vector<int64_t> paddingLow, std::vector<int64_t> paddingHigh,
                  std::vector<int64_t> kernelDilation, std::vector<int64_t> inputDilation, int64_t groups,
                  bool flip) {
  return convolution("convGeneral", input, weight, std::move(stride), std::move(paddingLow), std::move(paddingHigh),
                     std::move(kernelDilation), std::move(inputDilation), groups, flip, false);
}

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
