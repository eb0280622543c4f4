#pragma once
// The kernel library: compiled C++ kernels registered by module and function name, with the
// function constants each declares. The context "compiles" a module by looking its functions up
// here. The built-in modules are registered on first use; other components (vision, further
// runners) register their own modules before asking for them.
#include "Compute/Dispatch.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace skerrow {

/// A function constant a kernel declares: index and type (0 Boolean, 1 unsigned, 2 float, the
/// order of MetalFunctionConstant::Value).
struct ConstantDeclaration {
  int64_t index;
  int type;
};
constexpr int kBoolConstant = 0, kUintConstant = 1, kFloatConstant = 2;

struct KernelFunction {
  std::string module;
  std::string name;
  KernelFn fn = nullptr;
  std::vector<ConstantDeclaration> constants;
  uint32_t maxThreadsPerThreadgroup = 1024;
};

class KernelRegistry {
public:
  /// The process-wide registry, holding the built-in modules.
  static KernelRegistry& shared();

  /// Adds (or replaces) a function of a module.
  void add(KernelFunction function);
  /// A copy of the function, if registered (copies stay valid while others register more).
  std::optional<KernelFunction> find(const std::string& module, const std::string& name) const;
  std::vector<std::string> functionNames(const std::string& module) const;
  bool hasModule(const std::string& module) const;

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, KernelFunction>> modules_;
};

/// Registers the engine's built-in kernel modules (called once by KernelRegistry::shared).
void registerBuiltinKernels(KernelRegistry& registry);

} // namespace skerrow
