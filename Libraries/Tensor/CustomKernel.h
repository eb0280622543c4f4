#pragma once
// Named custom kernels. Some model code calls a kernel by name with a fixed contract (input and
// output names, template values, a launch grid and thread-group size, output shapes and dtypes).
// Here such a kernel is a C++ function registered under that name by the subsystem that
// defines it; callers build the kernel object and call it exactly as they would the GPU kernel,
// and get lazy arrays back.
//
//   // once, in the subsystem that owns the kernel:
//   fast::registerKernel("router_topk_norm", [](fast::KernelContext& ctx) {
//     const float* logits = ctx.input("logits").data<float>();
//     int k = ctx.templateInt("K");
//     float* out = ctx.output("weights").mutableData<float>();
//     ...
//   });
//   // where the model calls it:
//   auto kernel = fast::customKernel("router_topk_norm", {"logits"}, {"weights", "indices"});
//   auto outs = kernel({logits}, {{"K", 8}, {"T", float32}}, {32, n, 1}, {32, 1, 1},
//                      {{n, 8}, {n, 8}}, {float32, uint32});
#include "Tensor/Array.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tensor::fast {

/// A template value: an integer, a flag or a dtype.
using TemplateValue = std::variant<int, bool, Dtype>;
using TemplateArgs = std::vector<std::pair<std::string, TemplateValue>>;

/// What a registered kernel sees when it runs: evaluated inputs (row-contiguous when the kernel
/// asked for it), outputs with their buffers (filled with the initial value when one was given),
/// the template values and the launch geometry.
class KernelContext {
public:
  const std::string& name() const { return name_; }
  const std::vector<Array>& inputs() const { return *inputs_; }
  std::vector<Array>& outputs() { return *outputs_; }
  /// The input or output of that name; throws Error when there is none.
  const Array& input(const std::string& name) const;
  Array& output(const std::string& name);
  bool hasInput(const std::string& name) const;
  /// A template value; throws Error when absent or of another kind.
  int templateInt(const std::string& name) const;
  bool templateBool(const std::string& name) const;
  Dtype templateDtype(const std::string& name) const;
  bool hasTemplate(const std::string& name) const;
  const std::array<int, 3>& grid() const { return grid_; }
  const std::array<int, 3>& threadGroup() const { return threadGroup_; }

private:
  friend class CustomKernelPrim;
  std::string name_;
  const std::vector<std::string>* inputNames_ = nullptr;
  const std::vector<std::string>* outputNames_ = nullptr;
  const std::vector<Array>* inputs_ = nullptr;
  std::vector<Array>* outputs_ = nullptr;
  const TemplateArgs* template_ = nullptr;
  std::array<int, 3> grid_{1, 1, 1}, threadGroup_{1, 1, 1};
};

using KernelFunction = std::function<void(KernelContext&)>;

/// Registers (or replaces) the kernel of that name. Thread-safe.
void registerKernel(const std::string& name, KernelFunction fn);
/// True when a kernel of that name is registered.
bool hasKernel(const std::string& name);

/// A kernel as model code holds it: a name with input and output names. Calling it checks the
/// arguments against that contract and returns lazy outputs; the registered function runs when
/// they are evaluated. Calling a name nobody registered throws Error.
class CustomKernel {
public:
  CustomKernel(std::string name, std::vector<std::string> inputNames, std::vector<std::string> outputNames,
               bool ensureRowContiguous = true, bool atomicOutputs = false);
  const std::string& name() const { return name_; }
  std::vector<Array> operator()(const std::vector<Array>& inputs, const TemplateArgs& templateArgs,
                                std::array<int, 3> grid, std::array<int, 3> threadGroup,
                                const std::vector<Shape>& outputShapes, const std::vector<Dtype>& outputDtypes,
                                std::optional<float> initValue = std::nullopt) const;

private:
  std::string name_;
  std::vector<std::string> inputNames_, outputNames_;
  bool ensureRowContiguous_, atomicOutputs_;
};

/// The kernel object for a registered name (the name need not be registered yet).
inline CustomKernel customKernel(std::string name, std::vector<std::string> inputNames,
                                 std::vector<std::string> outputNames, bool ensureRowContiguous = true,
                                 bool atomicOutputs = false) {
  return CustomKernel(std::move(name), std::move(inputNames), std::move(outputNames), ensureRowContiguous,
                      atomicOutputs);
}

} // namespace tensor::fast
