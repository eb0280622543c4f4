#pragma once
// A kernel ready to dispatch: its function, the function constants it was specialised with and
// its thread limits.
#include "Compute/Dispatch.h"
#include "Compute/FunctionConstant.h"

#include <memory>
#include <optional>
#include <string>

namespace skerrow {

class ComputePipelineState {
public:
  ComputePipelineState(std::string name, std::string module, FunctionConstants constants, uint32_t maxThreads,
                       KernelFn fn)
      : name_(std::move(name)), module_(std::move(module)), constants_(std::move(constants)),
        maxThreads_(maxThreads), fn_(fn) {}

  const std::string& name() const { return name_; }
  const std::string& module() const { return module_; }
  const FunctionConstants& constants() const { return constants_; }
  uint32_t maxTotalThreadsPerThreadgroup() const { return maxThreads_; }
  uint32_t threadExecutionWidth() const { return 32; }
  KernelFn function() const { return fn_; }

  /// The constant at `index` (the last one given wins), if any.
  const MetalFunctionConstant* constant(int64_t index) const;
  bool boolConstant(int64_t index) const;
  std::optional<uint32_t> uintConstant(int64_t index) const;

private:
  std::string name_, module_;
  FunctionConstants constants_;
  uint32_t maxThreads_;
  KernelFn fn_;
};

using PipelinePtr = std::shared_ptr<const ComputePipelineState>;

} // namespace skerrow
