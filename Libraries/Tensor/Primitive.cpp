#include "Tensor/Primitive.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/kernels/Strided.h"

#include <algorithm>
#include <mutex>

namespace tensor {

// Dropping the last handle of a long chain of unevaluated operations would otherwise destroy it
// recursively, one stack frame per node: the inputs go to a per-thread list drained in a loop.
OpNode::~OpNode() {
  static thread_local std::vector<Array> pending;
  static thread_local bool draining = false;
  for (Array& a : inputs)
    if (a.node() && a.node().use_count() == 1) pending.push_back(std::move(a));
  inputs.clear();
  if (draining) return;
  draining = true;
  while (!pending.empty()) {
    Array last = std::move(pending.back());
    pending.pop_back();
  }
  draining = false;
}

namespace {
thread_local int fusionOff = 0;
} // namespace

StepFusionOff::StepFusionOff() { ++fusionOff; }
StepFusionOff::~StepFusionOff() { --fusionOff; }

namespace {
thread_local int lastRowSteps = 0;
} // namespace

LastRowAsStep::LastRowAsStep() { ++lastRowSteps; }
LastRowAsStep::~LastRowAsStep() { --lastRowSteps; }
bool LastRowAsStep::active() { return lastRowSteps > 0; }

namespace {
thread_local std::optional<Dtype> sixteenBitModel;
} // namespace

SixteenBitModel::SixteenBitModel(Dtype type) : outer_(sixteenBitModel) { sixteenBitModel = type; }
SixteenBitModel::~SixteenBitModel() { sixteenBitModel = outer_; }
std::optional<Dtype> SixteenBitModel::type() { return sixteenBitModel; }

namespace {
thread_local int twoBytePromptScopes = 0;
} // namespace

TwoBytePromptInput::TwoBytePromptInput() { ++twoBytePromptScopes; }
TwoBytePromptInput::~TwoBytePromptInput() { --twoBytePromptScopes; }
bool TwoBytePromptInput::active() { return twoBytePromptScopes > 0; }

std::shared_ptr<Primitive> pendingPrimitive(const Array& a, std::vector<Array>& inputs) {
  if (fusionOff || !a.valid()) return nullptr;
  ArrayNode& node = *a.node();
  if (node.ready.load(std::memory_order_acquire) || !node.op) return nullptr;
  OpNode& op = *node.op;
  // A thread evaluating the operation holds its lock: then it is not ours to take over.
  std::unique_lock<std::mutex> lock(op.mutex, std::try_to_lock);
  if (!lock.owns_lock() || op.done || !op.primitive || op.outputCount() != 1) return nullptr;
  inputs = op.inputs;
  return op.primitive;
}

namespace {
void checkInputs(const std::vector<Array>& inputs, const Primitive& p) {
  for (const Array& a : inputs)
    if (!a.valid()) throw Error(p.name(), "Use of an empty array handle");
}
} // namespace

namespace {
// A one-output operation and its array in one allocation: a decoding step builds several hundred
// of them, and each separate allocation showed in the time between the step's kernels. The array
// owns the block; its `op` points into it without owning (owning it would keep the block alive
// forever).
struct ComputedArray {
  ArrayNode node;
  OpNode op;
  ComputedArray(Shape shape, Dtype dtype) : node(std::move(shape), dtype) {}
};
} // namespace

Array makeArray(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive,
                std::vector<Array> inputs) {
  checkInputs(inputs, *primitive);
  auto block = std::make_shared<ComputedArray>(std::move(shape), dtype);
  std::shared_ptr<ArrayNode> node(block, &block->node);
  OpNode& op = block->op;
  op.primitive = std::move(primitive);
  op.inputs = std::move(inputs);
  op.firstOutput = node;
  node->op = std::shared_ptr<OpNode>(std::shared_ptr<OpNode>(), &op);
  block.reset();
  return Array(std::move(node));
}

std::vector<Array> makeArrays(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                              std::shared_ptr<Primitive> primitive, std::vector<Array> inputs) {
  if (shapes.size() != dtypes.size() || shapes.empty())
    throw Error(primitive->name(), "Needs one dtype per output shape");
  checkInputs(inputs, *primitive);
  auto op = std::make_shared<OpNode>();
  op->primitive = std::move(primitive);
  op->inputs = std::move(inputs);
  std::vector<Array> out;
  for (size_t i = 0; i < shapes.size(); ++i) {
    op->outputTypes.emplace_back(shapes[i], dtypes[i]);
    auto node = std::make_shared<ArrayNode>(std::move(shapes[i]), dtypes[i]);
    node->op = op;
    if (i == 0) op->firstOutput = node;
    else op->moreOutputs.push_back(node);
    out.emplace_back(std::move(node));
  }
  return out;
}

namespace {
// Row-major strides written in place (no allocation when the vector already has the size).
void setRowMajor(ArrayNode& n) {
  n.strides.resize(n.shape.size());
  int64_t acc = 1;
  for (int i = int(n.shape.size()) - 1; i >= 0; --i) {
    n.strides[size_t(i)] = acc;
    acc *= std::max<int64_t>(n.shape[size_t(i)], 1);
  }
  n.offset = 0;
  n.rowContiguous = true;
}
} // namespace

void allocateOutput(Array& out) {
  ArrayNode& n = *out.node();
  n.buffer = Buffer::allocate(size_t(n.size) * dtypeSize(n.dtype));
  setRowMajor(n);
}

bool isDonatable(const Array& in) {
  const auto& n = in.node();
  // One handle (the consuming operation's input list) and one user of the buffer.
  return n.use_count() == 1 && n->buffer && n->buffer.use_count() == 1 && n->buffer->fromAllocator &&
         n->rowContiguous && n->offset == 0;
}

bool donateOrAllocate(const Array& in, Array& out) {
  ArrayNode& o = *out.node();
  const auto& i = in.node();
  if (isDonatable(in) && dtypeSize(i->dtype) == dtypeSize(o.dtype) && i->size == o.size) {
    o.buffer = i->buffer;
    setRowMajor(o);
    return true;
  }
  allocateOutput(out);
  return false;
}

void setView(Array& out, const Array& in, Strides strides, int64_t offset) {
  ArrayNode& o = *out.node();
  o.buffer = in.node()->buffer;
  o.strides = std::move(strides);
  o.offset = offset;
  o.rowContiguous = stridesAreRowContiguous(o.shape, o.strides);
}

void setDenseView(Array& out, const Array& in) {
  ArrayNode& o = *out.node();
  setRowMajor(o);
  o.buffer = in.node()->buffer;
  o.offset = in.node()->offset;
}

Strides& viewStrides(Array& out) { return out.node()->strides; }

void setViewWithOwnStrides(Array& out, const Array& in, int64_t offset) {
  ArrayNode& o = *out.node();
  o.buffer = in.node()->buffer;
  o.offset = offset;
  o.rowContiguous = stridesAreRowContiguous(o.shape, o.strides);
}

void copyInto(const Array& in, Array& out) {
  if (in.size() == 0) return;
  kernels::copyStrided(in.node()->bytes(), in.dtype(), in.shape(), in.strides(),
                       out.mutableRawData(), out.dtype());
}

void donateOrCopy(const Array& in, Array& out) {
  if (!donateOrAllocate(in, out) && in.size() > 0) copyInto(in, out);
}

const Array& contiguousRef(const Array& in, Array& holder) {
  in.eval();
  if (in.isRowContiguous()) return in;
  holder = contiguousInput(in);
  return holder;
}

Array contiguousInput(const Array& in) {
  in.eval();
  if (in.isRowContiguous()) return in;
  auto node = std::make_shared<ArrayNode>(in.shape(), in.dtype());
  Array out(std::move(node));
  allocateOutput(out);
  copyInto(in, out);
  out.node()->ready.store(true, std::memory_order_release);
  return out;
}

} // namespace tensor
