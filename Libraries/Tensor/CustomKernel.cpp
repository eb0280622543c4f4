/*
 * Keeps a process-wide table of named kernel functions and runs them as nodes of the lazy array
 * graph. Calling a CustomKernel checks the arguments at once and wraps them in a primitive;
 * evaluating its outputs looks the function up again, prepares inputs and output buffers, and
 * hands both over through a KernelContext. A kernel must therefore be registered before the call,
 * though not before the CustomKernel object is built. The table's mutex covers lookups and
 * registrations, not the running kernel.
 */
#include "Tensor/CustomKernel.h"

#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace tensor::fast {
namespace {

struct Registry {
  std::mutex mutex;
  // Shared ownership lets a running kernel keep its function alive while another thread replaces
  // the entry.
  std::map<std::string, std::shared_ptr<const KernelFunction>> kernels;
};

// Never destroyed: a step still being computed when the program ends looks its kernels up here.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<const KernelFunction> lookup(const std::string& name) {
  Registry& r = registry();
  // The lock ends with this function, so a kernel may itself register or look up kernels without
  // deadlock.
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.kernels.find(name);
  return it == r.kernels.end() ? nullptr : it->second;
}

// The first entry wins when a name occurs twice. The pointer refers into `args` and is valid only
// while that list is unchanged.
const TemplateValue* findTemplate(const TemplateArgs* args, const std::string& name) {
  if (!args) return nullptr;
  for (const auto& [key, value] : *args)
    if (key == name) return &value;
  return nullptr;
}

void fill(Array& out, float value) {
  void* p = out.mutableRawData();
  const int64_t n = out.size();
  switch (out.dtype()) {
  case Dtype::float32: std::fill_n(static_cast<float*>(p), n, value); break;
  case Dtype::float16: std::fill_n(static_cast<uint16_t*>(p), n, floatToHalf(value)); break;
  // Conversion to an integer drops the fraction: 2.7 fills with 2.
  case Dtype::int32: std::fill_n(static_cast<int32_t*>(p), n, int32_t(value)); break;
  case Dtype::uint32: std::fill_n(static_cast<uint32_t*>(p), n, uint32_t(value)); break;
  default: {
    // Other types: write one converted element and replicate its bytes.
    Array one = asType(Array(value), out.dtype());
    const size_t sz = dtypeSize(out.dtype());
    const char* src = static_cast<const char*>(one.rawData());
    for (int64_t i = 0; i < n; ++i) std::memcpy(static_cast<char*>(p) + size_t(i) * sz, src, sz);
  }
  }
}

} // namespace

// One call of a custom kernel, waiting to be evaluated. It owns its names, template values and
// geometry, so the CustomKernel that made it may be gone by then.
class CustomKernelPrim : public Primitive {
public:
  CustomKernelPrim(std::string name, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                   bool contiguous, TemplateArgs templateArgs, std::array<int, 3> grid, std::array<int, 3> group,
                   std::optional<float> init)
      : name_(std::move(name)), inputNames_(std::move(inputNames)), outputNames_(std::move(outputNames)),
        contiguous_(contiguous), template_(std::move(templateArgs)), grid_(grid), group_(group), init_(init) {}
  const char* name() const override { return name_.c_str(); }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // The function registered at evaluation time runs, even if it was replaced after the call was
    // made. Holding the pointer here keeps it alive until the kernel returns.
    std::shared_ptr<const KernelFunction> fn = lookup(name_);
    if (!fn) throw Error("customKernel", "No kernel is registered under the name \"" + name_ + "\"");
    std::vector<Array> inputs;
    inputs.reserve(in.size());
    for (const Array& a : in) inputs.push_back(contiguous_ ? contiguousInput(a) : a);
    for (Array& o : out) {
      // The buffer must exist before fill writes to it. Without an initial value the kernel has to
      // write each element itself.
      allocateOutput(o);
      if (init_) fill(o, *init_);
    }
    // The context points at the local `inputs`, at `out` and at this primitive's members, so a
    // kernel must not keep it, or references obtained from it, after returning.
    KernelContext ctx;
    ctx.name_ = name_;
    ctx.inputNames_ = &inputNames_;
    ctx.outputNames_ = &outputNames_;
    ctx.inputs_ = &inputs;
    ctx.outputs_ = &out;
    ctx.template_ = &template_;
    ctx.grid_ = grid_;
    ctx.threadGroup_ = group_;
    (*fn)(ctx);
  }

private:
  std::string name_;
  std::vector<std::string> inputNames_, outputNames_;
  bool contiguous_;
  TemplateArgs template_;
  std::array<int, 3> grid_, group_;
  std::optional<float> init_;
};

const Array& KernelContext::input(const std::string& name) const {
  // Names and arrays are matched by position; operator() has already checked that their counts
  // agree. With duplicate names the first one is found.
  for (size_t i = 0; i < inputNames_->size(); ++i)
    if ((*inputNames_)[i] == name) return (*inputs_)[i];
  throw Error("customKernel", "Kernel \"" + name_ + "\" has no input named \"" + name + "\"");
}

bool KernelContext::hasInput(const std::string& name) const {
  for (const std::string& n : *inputNames_)
    if (n == name) return true;
  return false;
}

Array& KernelContext::output(const std::string& name) {
  for (size_t i = 0; i < outputNames_->size(); ++i)
    if ((*outputNames_)[i] == name) return (*outputs_)[i];
  throw Error("customKernel", "Kernel \"" + name_ + "\" has no output named \"" + name + "\"");
}

bool KernelContext::hasTemplate(const std::string& name) const { return findTemplate(template_, name) != nullptr; }

int KernelContext::templateInt(const std::string& name) const {
  const TemplateValue* v = findTemplate(template_, name);
  // The stored kind must match exactly, with no conversion: a value given as `true` is not
  // accepted as the integer 1.
  if (!v || !std::holds_alternative<int>(*v))
    throw Error("customKernel", "Kernel \"" + name_ + "\" needs an integer template value \"" + name + "\"");
  return std::get<int>(*v);
}

bool KernelContext::templateBool(const std::string& name) const {
  const TemplateValue* v = findTemplate(template_, name);
  if (!v || !std::holds_alternative<bool>(*v))
    throw Error("customKernel", "Kernel \"" + name_ + "\" needs a Boolean template value \"" + name + "\"");
  return std::get<bool>(*v);
}

Dtype KernelContext::templateDtype(const std::string& name) const {
  const TemplateValue* v = findTemplate(template_, name);
  if (!v || !std::holds_alternative<Dtype>(*v))
    throw Error("customKernel", "Kernel \"" + name_ + "\" needs a dtype template value \"" + name + "\"");
  return std::get<Dtype>(*v);
}

void registerKernel(const std::string& name, KernelFunction fn) {
  if (name.empty()) throw Error("registerKernel", "A kernel needs a name");
  // An empty function is refused here, since calling it would only fail later, during evaluation.
  if (!fn) throw Error("registerKernel", "Kernel \"" + name + "\" has no function");
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Replacing an entry swaps the pointer; a run that already fetched the old function finishes
  // with it.
  r.kernels[name] = std::make_shared<const KernelFunction>(std::move(fn));
}

bool hasKernel(const std::string& name) { return lookup(name) != nullptr; }

CustomKernel::CustomKernel(std::string name, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                           bool ensureRowContiguous, bool atomicOutputs)
    : name_(std::move(name)), inputNames_(std::move(inputNames)), outputNames_(std::move(outputNames)),
      ensureRowContiguous_(ensureRowContiguous), atomicOutputs_(atomicOutputs) {}

std::vector<Array> CustomKernel::operator()(const std::vector<Array>& inputs, const TemplateArgs& templateArgs,
                                            std::array<int, 3> grid, std::array<int, 3> threadGroup,
                                            const std::vector<Shape>& outputShapes,
                                            const std::vector<Dtype>& outputDtypes,
                                            std::optional<float> initValue) const {
  // These checks run before anything is queued, so a wrong argument is reported at the call and
  // not later, when the outputs are evaluated. The lookup result is only tested here, not kept.
  const char* op = "customKernel";
  if (!lookup(name_)) throw Error(op, "No kernel is registered under the name \"" + name_ + "\"");
  if (inputs.size() != inputNames_.size())
    throw Error(op, "Kernel \"" + name_ + "\" takes " + std::to_string(inputNames_.size()) + " inputs, got " +
                        std::to_string(inputs.size()));
  if (outputShapes.size() != outputNames_.size() || outputDtypes.size() != outputNames_.size())
    throw Error(op, "Kernel \"" + name_ + "\" makes " + std::to_string(outputNames_.size()) +
                        " outputs; give one shape and one dtype for each");
  for (size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i].valid()) throw Error(op, "Input \"" + inputNames_[i] + "\" of kernel \"" + name_ + "\" is missing");
  // A grid size of 0 is accepted, but a thread-group size must be at least 1.
  for (int d = 0; d < 3; ++d)
    if (grid[size_t(d)] < 0 || threadGroup[size_t(d)] <= 0)
      throw Error(op, "Kernel \"" + name_ + "\" needs a non-negative grid and positive thread-group sizes");
  for (const Shape& s : outputShapes) shapeSize(s); // throws on negative sizes
  (void)atomicOutputs_; // outputs are plain memory on the CPU; kernels synchronise themselves
  // All outputs are made from this one primitive, so a single evalCpu call receives them together,
  // in the order of outputNames_.
  auto prim = std::make_shared<CustomKernelPrim>(name_, inputNames_, outputNames_, ensureRowContiguous_, templateArgs,
                                                 grid, threadGroup, initValue);
  return makeArrays(outputShapes, outputDtypes, prim, inputs);
}

} // namespace tensor::fast
