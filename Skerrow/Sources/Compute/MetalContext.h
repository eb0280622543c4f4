#pragma once
// The streaming engine's compute context: the device, the one command queue, the main kernel
// library and a cache of pipelines by name, specialisation and thread cap. Kernels that only
// some models or the vision tower need live in private modules, "compiled" (looked up) on demand
// and cached for the whole process.
#include "Compute/Buffer.h"
#include "Compute/CommandBuffer.h"
#include "Compute/ComputePipelineState.h"
#include "Compute/FunctionConstant.h"
#include "Compute/KernelRegistry.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace skerrow {

/// A compiled library: the functions of one or more kernel modules.
class Library {
public:
  Library(std::vector<std::string> modules, const KernelRegistry& registry);
  const std::vector<std::string>& functionNames() const { return names_; }
  bool hasFunction(const std::string& name) const;
  /// The function, if the library has it.
  std::optional<KernelFunction> function(const std::string& name) const;
  const std::vector<std::string>& modules() const { return modules_; }

private:
  std::vector<std::string> modules_;
  std::vector<std::string> names_;
  const KernelRegistry& registry_;
};

enum class MathMode { safe = 0, relaxed = 1, fast = 2 };

/// Names a private module in `MetalContext::pipeline`.
struct PrivateModule {
  std::string name;
};

/// A row of the module table: module name and its folder.
struct KernelModule {
  const char* name;
  const char* directory;
  bool mainLibrary;
};
const std::vector<KernelModule>& kernelModuleTable();
/// The eleven modules of the main library, in compilation order.
const std::vector<std::string>& mainLibraryOrder();

class MetalContext {
public:
  /// Creates the device, the queue and the main library; throws MetalError.
  MetalContext();
  explicit MetalContext(const KernelRegistry& registry);
  ~MetalContext();

  static std::shared_ptr<Device> makeSystemDefaultDevice();

  const std::shared_ptr<Device>& device() const { return device_; }
  CommandQueue& queue() const { return *queue_; }
  const Library& library() const { return *library_; }
  const KernelRegistry& registry() const { return registry_; }

  /// A main-library pipeline, specialised by `constants` (any order) and capped at
  /// `maxTotalThreadsPerThreadgroup` (positive when given); cached.
  PipelinePtr pipeline(const std::string& name, const FunctionConstants& constants = {},
                       std::optional<int64_t> maxTotalThreadsPerThreadgroup = std::nullopt);
  /// A pipeline of a function in a private module; cached.
  PipelinePtr pipeline(const std::string& name, const PrivateModule& module);

  /// One module compiled alone, cached process-wide under device, module, math mode and macro.
  static std::shared_ptr<const Library> privateLibrary(const Device& device, const std::string& module,
                                                       std::optional<MathMode> mathMode, bool includeVisionTensorOps,
                                                       const KernelRegistry& registry = KernelRegistry::shared());
  static std::shared_ptr<const Library> moduleLibrary(const Device& device, const std::string& module);
  /// Number of distinct private libraries compiled so far (for diagnostics and tests).
  static size_t privateLibraryCount();

  /// Builds a pipeline of `function` with constants and cap (no caching).
  static PipelinePtr makePipeline(const KernelFunction& function, const FunctionConstants& orderedConstants,
                                  std::optional<int64_t> cap);

  size_t pipelineCacheSize() const;

private:
  struct Key {
    std::string name;
    FunctionConstants constants;
    std::optional<int64_t> cap;
    std::optional<std::string> module;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  const KernelRegistry& registry_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<CommandQueue> queue_;
  std::unique_ptr<Library> library_;
  mutable std::mutex pipelineCacheLock_;
  std::unordered_map<Key, PipelinePtr, KeyHash> pipelineCache_;
};

} // namespace skerrow
