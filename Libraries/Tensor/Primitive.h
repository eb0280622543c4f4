#pragma once
// How an operation is added to the library. An operation is a Primitive: a name and a CPU
// kernel over evaluated inputs. Its front end checks the arguments, works out the output shape
// and dtype, and returns a lazy array; the kernel runs when something evaluates that array.
//
//   class Scale : public tensor::Primitive {
//   public:
//     explicit Scale(float f) : f_(f) {}
//     const char* name() const override { return "Scale"; }
//     void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
//       Array x = contiguousInput(in[0]);          // dense row-major float32
//       allocateOutput(out[0]);                     // or donateOrAllocate(in[0], out[0])
//       const float* src = x.data<float>();
//       float* dst = out[0].mutableData<float>();
//       parallelFor(x.size(), 1 << 14, [&](int64_t b, int64_t e) {
//         for (int64_t i = b; i < e; ++i) dst[i] = src[i] * f_;
//       });
//     }
//   private:
//     float f_;
//   };
//
//   Array scale(const Array& x, float f) {
//     if (x.dtype() != float32) throw Error("scale", "Expected float32");
//     return makeArray(x.shape(), float32, std::make_shared<Scale>(f), {x});
//   }
//
// Inside evalCpu the inputs are evaluated (possibly strided views: use contiguousInput, or
// read strides()/offset()); outputs have their shape and dtype and need a buffer. A primitive
// object belongs to one operation; it may keep parameters but must not keep arrays.
#include "Tensor/Array.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tensor {

class Primitive {
public:
  virtual ~Primitive() = default;
  /// The operation's name, for errors and debugging.
  virtual const char* name() const = 0;
  /// Computes every output from the evaluated inputs.
  virtual void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) = 0;
  /// The vector-Jacobian product, for gradients (Autograd.h): from the inputs, the outputs and
  /// one cotangent per output (an empty handle where nothing depends on that output), the
  /// cotangents of the inputs listed in `argnums`, in that order, as lazy arrays. Operations
  /// without one throw.
  virtual std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                 const std::vector<int>& argnums, const std::vector<Array>& outputs);
  /// The inputs whose rows (second-to-last axis) the output's rows are made of one for one, for
  /// an operation whose every output row reads only its own row of them and the whole of its
  /// other inputs (an elementwise operation, a norm over the last axis, a product with a
  /// matrix); empty for other operations. lastRows (Ops.h) cuts these inputs to the rows wanted.
  virtual std::vector<size_t> rowInputs(const std::vector<Array>& /*inputs*/, const Shape& /*output*/) const {
    return {};
  }
};

/// The inputs of an elementwise operation whose second-to-last axis is the output's (not one
/// broadcast along it): rowInputs of such an operation.
std::vector<size_t> broadcastRowInputs(const std::vector<Array>& inputs, const Shape& output);

/// A lazy array computed by `primitive` from `inputs`.
Array makeArray(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive,
                std::vector<Array> inputs);
/// Several lazy arrays computed together by one primitive (evaluating any computes all).
std::vector<Array> makeArrays(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                              std::shared_ptr<Primitive> primitive, std::vector<Array> inputs);

// --- For use inside evalCpu ------------------------------------------------------------------

/// Gives `out` a fresh dense row-major buffer from the caching allocator.
void allocateOutput(Array& out);
/// Reuses `in`'s buffer for `out` when nothing else owns it (and sizes and layout fit), else
/// allocates. Returns true when the buffer was donated: `out` then already holds `in`'s data.
bool donateOrAllocate(const Array& in, Array& out);
/// out holds in's values: in's buffer when donateOrAllocate can take it, else a copy.
void donateOrCopy(const Array& in, Array& out);
/// True when `in`'s buffer could be taken over by an output (sole owner, dense, writable).
bool isDonatable(const Array& in);
/// Makes `out` a view of `in`'s buffer with the given element strides and offset.
void setView(Array& out, const Array& in, Strides strides, int64_t offset);
/// Makes `out` a dense row-major view of `in`'s buffer, which must be dense row-major (a reshape
/// of dense data).
void setDenseView(Array& out, const Array& in);
/// The element strides of `out` to fill in for setViewWithOwnStrides: one per axis, row-major
/// until written.
Strides& viewStrides(Array& out);
/// Makes `out` a view of `in`'s buffer at `offset`, with the strides written into
/// viewStrides(out) (no list of strides to allocate).
void setViewWithOwnStrides(Array& out, const Array& in, int64_t offset);
/// `in` itself when dense row-major (offset allowed), else a dense copy (computed at once).
Array contiguousInput(const Array& in);
/// Like contiguousInput, but returns `in` by reference when it is dense (so it can still be
/// donated), else a dense copy kept in `holder`.
const Array& contiguousRef(const Array& in, Array& holder);
/// Copies `in` (any strides, any dtype) into the dense row-major buffer of `out`, converting
/// the dtype; `out` must have a buffer already.
void copyInto(const Array& in, Array& out);

// --- Operations merged with the pending one they read --------------------------------------

/// While one lives on a thread, operations built there are not merged with the unevaluated
/// operation they read (a norm taken into the product after it, an add into the product before
/// it): the plain graph, for the formulas of gradients and for reference results.
class StepFusionOff {
public:
  StepFusionOff();
  ~StepFusionOff();
  StepFusionOff(const StepFusionOff&) = delete;
  StepFusionOff& operator=(const StepFusionOff&) = delete;
};

/// While one lives on a thread, the products with a quantized matrix and the attention over a
/// cache built there compute the last row of their input (its second-to-last axis: a prompt's
/// last token) as they would for that row alone, and the rows before it as for those rows alone.
/// A prompt whose last token is read in the same pass as the others then gives that token the
/// values of the decoding step that would read it after them: its products keep the decoding
/// step's two-byte input, not the prompt's one byte an element.
class LastRowAsStep {
public:
  LastRowAsStep();
  ~LastRowAsStep();
  LastRowAsStep(const LastRowAsStep&) = delete;
  LastRowAsStep& operator=(const LastRowAsStep&) = delete;
  /// Whether one lives on this thread.
  static bool active();
};

/// While one lives on a thread, the quantized products built there take float32 input as they
/// take input of `type` (a 16-bit type): a 16-bit model quantized that keeps its activations in
/// float32 between its products, so that they are not rounded to 16 bits before each product
/// rounds them again. The products then keep their integer kernels and byte panels, and
/// `type()` tells the layers that keep 16 bits (a cache's keys and values, nn::sixteenBitCacheRows)
/// that they do. Scopes nest.
class SixteenBitModel {
public:
  explicit SixteenBitModel(Dtype type);
  ~SixteenBitModel();
  SixteenBitModel(const SixteenBitModel&) = delete;
  SixteenBitModel& operator=(const SixteenBitModel&) = delete;
  /// The innermost scope's type on this thread, or none.
  static std::optional<Dtype> type();

private:
  std::optional<Dtype> outer_;
};

/// While one lives on a thread, the quantized products x · Wᵀ built there keep a prompt's rows on
/// two bytes where they round them to bytes (quantizedMatmul's twoBytePromptInput, for every
/// product): for a vision tower, whose layers each round all of their inputs, and where one byte
/// an element left the tower's output nearly three times as far from the float tower over the
/// same weights as the 16-bit arithmetic itself does. Scopes nest.
class TwoBytePromptInput {
public:
  TwoBytePromptInput();
  ~TwoBytePromptInput();
  TwoBytePromptInput(const TwoBytePromptInput&) = delete;
  TwoBytePromptInput& operator=(const TwoBytePromptInput&) = delete;
  /// Whether one lives on this thread.
  static bool active();
};

/// The primitive computing `a` when a is one operation's only output, not yet evaluated and not
/// being evaluated, so that an operation built on it may take its work over; null otherwise (and
/// always under StepFusionOff). `inputs` gets that operation's inputs. Safe while other threads
/// evaluate other graphs.
std::shared_ptr<Primitive> pendingPrimitive(const Array& a, std::vector<Array>& inputs);

} // namespace tensor
