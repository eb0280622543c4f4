/*
 * Builds gradients by walking the lazy graph back from an output and adding new lazy operations to
 * it. `Walk` goes from the outputs towards the wanted arrays and lists the operations that lead to
 * them, inputs first. `backward` takes that list in reverse, hands each operation the cotangents
 * gathered for its outputs and adds what its `vjp` returns to the slots of its inputs.
 * `compositeVjp` and `RecomputedFunction` run a function again to get a fresh graph, which goes
 * through the same `backward`.
 */
#include "Tensor/Autograd.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/ops/OpsCommon.h"

#include <unordered_map>
#include <unordered_set>

namespace tensor {

std::vector<Array> Primitive::vjp(const std::vector<Array>&, const std::vector<Array>&, const std::vector<int>&,
                                  const std::vector<Array>&) {
  throw Error(name(), "This operation has no gradient");
}

using detail::requireArray;

namespace detail {

// Undoes broadcasting in two steps: leading axes the target lacks are summed away, then axes the
// target holds at size 1 are summed but kept. For `g` of shape (2,3,4) and target (3,1), axis 0
// goes first, giving (3,4), and summing axis 1 then gives (3,1).
Array sumToShape(const Array& g, const Shape& shape) {
  if (g.shape() == shape) return g;
  Array r = g;
  int lead = r.ndim() - int(shape.size());
  if (lead > 0) {
    std::vector<int> axes;
    for (int i = 0; i < lead; ++i) axes.push_back(i);
    r = sum(r, axes);
  }
  std::vector<int> axes;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 1 && r.shape()[i] != 1) axes.push_back(int(i));
  if (!axes.empty()) r = sum(r, axes, true);
  return r;
}

std::vector<Array> compositeVjp(const std::function<std::vector<Array>(const std::vector<Array>&)>& fn,
                                const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                const std::vector<int>& argnums) {
  std::vector<Array> wrt;
  for (int a : argnums) wrt.push_back(primals[size_t(a)]);
  // The walk ends at the primals: what computed them is the enclosing walk's business.
  return backward(fn(primals), cotangents, wrt, primals);
}

namespace {

// The operation of a RecomputedFunction call: its outputs are the function's, computed from the
// evaluated inputs when they are asked for; its gradient is the function's, built again.
class RecomputedPrim : public Primitive {
public:
  explicit RecomputedPrim(std::shared_ptr<const ArraysFunction> fn) : fn_(std::move(fn)) {}
  const char* name() const override { return "recomputed"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    std::vector<Array> values = (*fn_)(in);
    if (values.size() != out.size()) throw Error(name(), "The function gave another number of outputs");
    // The call above only built a lazy graph, so its values are computed here, in one go, before
    // their data passes to the outputs.
    eval(values);
    for (size_t i = 0; i < out.size(); ++i) {
      if (values[i].shape() != out[i].shape() || values[i].dtype() != out[i].dtype())
        throw Error(name(), "The function gave outputs of another shape or type");
      donateOrCopy(values[i], out[i]);
    }
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    return detail::compositeVjp(*fn_, in, cot, argnums);
  }

private:
  std::shared_ptr<const ArraysFunction> fn_;
};

// Finds which operations lie between the outputs and the targets. Both `reaches` and `order` build
// up over several `nodeReaches` calls, so an operation shared by two outputs is visited and listed
// once.
struct Walk {
  std::unordered_set<const ArrayNode*> targets;
  std::unordered_set<const ArrayNode*> barriers; // leaves of the walk besides the targets
  std::unordered_map<const OpNode*, bool> reaches; // op -> some input leads to a target
  std::vector<OpNode*> order;                      // ops in post-order (inputs first)

  bool nodeReaches(const ArrayNode* n) {
    if (targets.count(n)) return true;
    if (!n->op) return false;
    return opReaches(n->op.get());
  }

  bool opReaches(OpNode* root) {
    if (auto it = reaches.find(root); it != reaches.end()) return it->second;
    // Iterative post-order: a long chain of layers must not exhaust the stack.
    std::vector<std::pair<OpNode*, size_t>> stack{{root, 0}};
    reaches[root] = false;
    while (!stack.empty()) {
      // These refer into the top stack entry, so `next++` is remembered when the loop returns to
      // this operation. A `push_back` may move the entries, so neither name may be used after it.
      auto& [op, next] = stack.back();
      if (next < op->inputs.size()) {
        const ArrayNode* in = op->inputs[next++].node().get();
        // Integers and Booleans (indices, comparisons) carry no gradient: the walk stops there.
        if (!isInexact(in->dtype)) continue;
        if (targets.count(in)) {
          reaches[op] = true;
          continue;
        }
        if (!in->op || barriers.count(in)) continue;
        OpNode* child = in->op.get();
        auto it = reaches.find(child);
        if (it == reaches.end()) {
          reaches[child] = false;
          stack.push_back({child, 0});
        } else if (it->second) {
          reaches[op] = true;
        }
        continue;
      }
      OpNode* done = op;
      stack.pop_back();
      bool r = reaches[done];
      if (r) order.push_back(done);
      // The entry now on top is the consumer that pushed this one, so it leads to a target too.
      if (!stack.empty() && r) reaches[stack.back().first] = true;
    }
    return reaches[root];
  }
};

// An empty handle stands for zero, which lets a map slot start out empty.
Array accumulate(const Array& a, const Array& b) { return a.valid() ? add(a, b) : b; }

} // namespace

std::vector<Array> backward(const std::vector<Array>& outputs, const std::vector<Array>& cotangents,
                            const std::vector<Array>& wrt, const std::vector<Array>& barriers) {
  Walk w;
  for (const Array& b : barriers) w.barriers.insert(b.node().get());
  for (const Array& p : wrt) {
    requireArray(p, "vjp");
    w.targets.insert(p.node().get());
  }
  // Cotangents gathered so far, by node. The raw pointers stay valid because the callers' handles
  // and the operations' input lists hold the nodes.
  std::unordered_map<const ArrayNode*, Array> cot;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i >= cotangents.size() || !cotangents[i].valid()) continue;
    const ArrayNode* n = outputs[i].node().get();
    if (!w.nodeReaches(n)) continue;
    cot[n] = accumulate(cot[n], cotangents[i]);
  }
  // Consumers before producers: reverse post-order.
  for (auto it = w.order.rbegin(); it != w.order.rend(); ++it) {
    OpNode* op = *it;
    std::vector<Array> outs, outCots;
    bool any = false;
    for (size_t i = 0; i < op->outputCount(); ++i) {
      // An output whose handles are all gone leaves an empty handle in both lists, so positions
      // still match the operation's outputs.
      std::shared_ptr<ArrayNode> n = op->output(i).lock();
      outs.push_back(n ? Array(n) : Array());
      Array c;
      if (n) {
        if (auto f = cot.find(n.get()); f != cot.end()) {
          c = std::move(f->second);
          cot.erase(f);
          any = true;
        }
      }
      outCots.push_back(std::move(c));
    }
    if (!any) continue;
    std::vector<int> argnums;
    for (size_t i = 0; i < op->inputs.size(); ++i) {
      const ArrayNode* in = op->inputs[i].node().get();
      if (!isInexact(in->dtype)) continue;
      // Asks only for inputs that lead to a target. `count` comes before `[]` so that looking up
      // an unvisited operation does not insert it.
      if (w.targets.count(in) || (in->op && w.reaches.count(in->op.get()) && w.reaches[in->op.get()]))
        argnums.push_back(int(i));
    }
    std::vector<Array> inCots = op->primitive->vjp(op->inputs, outCots, argnums, outs);
    for (size_t j = 0; j < argnums.size(); ++j) {
      const Array& in = op->inputs[size_t(argnums[j])];
      Array g = inCots[j];
      if (g.dtype() != in.dtype()) g = asType(g, in.dtype());
      if (g.shape() != in.shape())
        throw Error(op->primitive->name(), "The gradient has shape " + shapeToString(g.shape()) + ", expected " +
                                               shapeToString(in.shape()));
      // An input used twice adds up here: for `y = x * x` at x = 3 with cotangent 1, `argnums` is
      // 0 and 1, each gives 3, and the slot ends at 6.
      Array& slot = cot[in.node().get()];
      slot = accumulate(slot, g);
    }
  }
  std::vector<Array> grads;
  for (const Array& p : wrt) {
    auto f = cot.find(p.node().get());
    grads.push_back(f != cot.end() ? f->second : zerosLike(p));
  }
  return grads;
}

} // namespace detail

std::vector<Array> vjp(const Array& output, const std::vector<Array>& primals, const Array& cotangent) {
  requireArray(output, "vjp");
  Array seed = cotangent;
  if (!seed.valid()) {
    if (output.size() != 1) throw Error("vjp", "Without a cotangent the output must hold one element, got shape " + shapeToString(output.shape()));
    seed = onesLike(output);
  } else if (seed.shape() != output.shape()) {
    throw Error("vjp", "The cotangent has shape " + shapeToString(seed.shape()) + ", the output " + shapeToString(output.shape()));
  }
  return detail::backward({output}, {seed}, primals);
}

std::pair<Array, std::vector<Array>> valueAndGrad(const LossFunction& f, const std::vector<Array>& params) {
  Array loss = f(params);
  if (!loss.valid() || loss.size() != 1)
    throw Error("valueAndGrad", "The function must return one value");
  // The gradient graph is built while the loss is still unevaluated, then both are evaluated in
  // one call. `all` holds further handles to the same nodes, so the entries of `grads` are filled
  // too.
  std::vector<Array> grads = vjp(loss, params);
  std::vector<Array> all = grads;
  all.push_back(loss);
  eval(all);
  return {loss, std::move(grads)};
}

std::vector<Array> grad(const LossFunction& f, const std::vector<Array>& params) {
  return valueAndGrad(f, params).second;
}

// The function is shared with each operation a call creates, so those stay usable after this
// object is gone.
RecomputedFunction::RecomputedFunction(ArraysFunction fn) : fn_(std::make_shared<const ArraysFunction>(std::move(fn))) {}

std::vector<Array> RecomputedFunction::operator()(const std::vector<Array>& inputs) const {
  for (const Array& a : inputs) requireArray(a, "recomputed");
  // The outputs' shapes and types, from a graph that is dropped at once.
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  for (const Array& a : (*fn_)(inputs)) {
    requireArray(a, "recomputed");
    shapes.push_back(a.shape());
    dtypes.push_back(a.dtype());
  }
  // An operation node counts at least one output, so a function without outputs gets no node.
  if (shapes.empty()) return {};
  return makeArrays(std::move(shapes), std::move(dtypes), std::make_shared<detail::RecomputedPrim>(fn_), inputs);
}

} // namespace tensor
