/*
 * Builds pipelines from registered kernel functions and caches them. A context first checks that
 * each main module is in both the module table and the registry, then gathers their functions in
 * one Library. A pipeline request looks in the context's own cache, and on a miss finds the
 * function and specialises it through makePipeline. Functions of private modules come from
 * libraries in a process-wide cache that contexts share. The two caches have separate locks, and a
 * request that throws stores no pipeline.
 */
#include "Compute/MetalContext.h"

#include "Compute/MetalError.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace skerrow {

const std::vector<KernelModule>& kernelModuleTable() {
  static const std::vector<KernelModule> table = {
      {"attention", "Metal/Attention", true},     {"dequant_int4", "Metal/Quant", true},
      {"dequant_int8", "Metal/Quant", true},      {"fused", "Metal/Fusions", true},
      {"gdn", "Metal/GDN", true},                 {"logit", "Metal/Sampling", true},
      {"moe", "Metal/MoE", true},                 {"prefill", "Metal/Prefill", true},
      {"rmsnorm", "Metal/Primitives", true},      {"rope", "Metal/Primitives", true},
      {"tensorops", "Metal/TensorCore", false},   {"utility", "Metal/Primitives", true},
      {"vision", "Metal/Vision", false},          {"vision_register_gemm", "Metal/Vision", false},
      {"vision_resize", "Metal/Vision", false},   {"lfm2", "Metal/LFM2", false},
      {"flint", "Metal/Flint", false}};
  return table;
}

// Library::function searches the modules in this order, so if two of them hold a function of the
// same name, the earlier one answers.
const std::vector<std::string>& mainLibraryOrder() {
  static const std::vector<std::string> order = {"dequant_int4", "dequant_int8", "rmsnorm", "rope",  "attention", "moe",
                                                 "logit",        "utility",      "fused",   "prefill", "gdn"};
  return order;
}

namespace {

// A module has "source" when it is in the module table and the registry holds its kernels.
void requireSource(const KernelRegistry& registry, const std::string& module) {
  const auto& table = kernelModuleTable();
  bool known = std::any_of(table.begin(), table.end(), [&](const KernelModule& m) { return module == m.name; });
  if (!known || !registry.hasModule(module)) throw MetalError::missingShaderResource(module);
}

std::mutex& privateLibraryLock() {
  static std::mutex m;
  return m;
}
// Use this map only with privateLibraryLock held, as privateLibrary and privateLibraryCount do.
std::map<std::string, std::shared_ptr<const Library>>& privateLibraryCache() {
  static std::map<std::string, std::shared_ptr<const Library>> cache;
  return cache;
}

} // namespace

// The names are sorted because hasFunction does a binary search. The registry is kept by reference
// and asked again in function(), so it must outlive the library.
Library::Library(std::vector<std::string> modules, const KernelRegistry& registry)
    : modules_(std::move(modules)), registry_(registry) {
  for (const auto& m : modules_)
    for (auto& n : registry_.functionNames(m)) names_.push_back(std::move(n));
  std::sort(names_.begin(), names_.end());
}

bool Library::hasFunction(const std::string& name) const { return std::binary_search(names_.begin(), names_.end(), name); }

std::optional<KernelFunction> Library::function(const std::string& name) const {
  if (!hasFunction(name)) return std::nullopt;
  for (const auto& m : modules_)
    if (auto f = registry_.find(m, name)) return f;
  return std::nullopt;
}

MetalContext::MetalContext() : MetalContext(KernelRegistry::shared()) {}

MetalContext::MetalContext(const KernelRegistry& registry) : registry_(registry) {
  ::setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 0);
  device_ = Device::systemDefault();
  if (!device_) throw MetalError::noDevice();
  queue_ = std::make_unique<CommandQueue>();
  for (const auto& module : mainLibraryOrder()) requireSource(registry_, module);
  library_ = std::make_unique<Library>(mainLibraryOrder(), registry_);
}

MetalContext::~MetalContext() = default;

std::shared_ptr<Device> MetalContext::makeSystemDefaultDevice() {
  ::setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 0);
  return Device::systemDefault();
}

// The constants are mixed in sequence, so the same set in another order would hash differently;
// pipeline() therefore puts them through canonicalConstants before they enter the key.
size_t MetalContext::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>()(k.name);
  for (const auto& c : k.constants) h = h * 1000003u ^ hashConstant(c);
  h = h * 31 + (k.cap ? std::hash<int64_t>()(*k.cap) + 1 : 0);
  h = h * 31 + (k.module ? std::hash<std::string>()(*k.module) + 1 : 0);
  return h;
}

// `ordered` must have equal indices side by side, because a duplicate is found only by looking at
// the next entry. With indices 0, 2, 2 the first 2 is skipped and the last one is checked against
// the declarations.
PipelinePtr MetalContext::makePipeline(const KernelFunction& function, const FunctionConstants& ordered,
                                       std::optional<int64_t> cap) {
  for (size_t i = 0; i < ordered.size(); ++i) {
    const MetalFunctionConstant& c = ordered[i];
    // Of two values at one index the one ordered last is the one set; the other is never checked.
    if (i + 1 < ordered.size() && ordered[i + 1].index == c.index) continue;
    auto declared = std::find_if(function.constants.begin(), function.constants.end(),
                                 [&](const ConstantDeclaration& d) { return d.index == c.index; });
    if (declared == function.constants.end())
      throw MetalError::libraryCompileFailed("function " + function.name + " declares no function constant at index " +
                                             std::to_string(c.index));
    // The type is compared by the position of the alternative that the value holds, so declared
    // types must be numbered in the order of those alternatives.
    if (declared->type != int(c.value.index()))
      throw MetalError::libraryCompileFailed("function constant " + std::to_string(c.index) + " of " + function.name +
                                             " has another type");
  }
  uint32_t maxThreads = function.maxThreadsPerThreadgroup;
  // The minimum is taken in 64 bits before narrowing: for a kernel that allows 1024 threads, a cap
  // of 64 gives 64, and a cap of 5000000000 gives 1024 rather than a truncated number. The cap
  // must be positive, which pipeline() checks.
  if (cap) maxThreads = uint32_t(std::min<int64_t>(*cap, maxThreads));
  return std::make_shared<ComputePipelineState>(function.name, function.module, ordered, maxThreads, function.fn);
}

PipelinePtr MetalContext::pipeline(const std::string& name, const FunctionConstants& constants,
                                   std::optional<int64_t> cap) {
  if (cap && *cap <= 0) computeFatal("pipeline " + name + ": thread cap must be positive");
  Key key{name, canonicalConstants(constants), cap, std::nullopt};
  {
    std::lock_guard lock(pipelineCacheLock_);
    auto it = pipelineCache_.find(key);
    if (it != pipelineCache_.end()) return it->second;
  }
  // The lock is not held during the build, so two threads that miss on the same key may both build
  // a pipeline. The later store replaces the earlier one in the cache, and each caller still gets
  // a usable result.
  auto function = library_->function(name);
  if (!function) throw MetalError::missingFunction(name);
  PipelinePtr p = makePipeline(*function, key.constants, cap);
  std::lock_guard lock(pipelineCacheLock_);
  pipelineCache_[key] = p;
  return p;
}

PipelinePtr MetalContext::pipeline(const std::string& name, const PrivateModule& module) {
  // The module name in the key keeps this entry apart from a main-library pipeline of the same
  // function name.
  Key key{name, {}, std::nullopt, module.name};
  {
    std::lock_guard lock(pipelineCacheLock_);
    auto it = pipelineCache_.find(key);
    if (it != pipelineCache_.end()) return it->second;
  }
  auto lib = privateLibrary(*device_, module.name, std::nullopt, false, registry_);
  auto function = lib->function(name);
  if (!function) throw MetalError::missingFunction(name);
  PipelinePtr p = makePipeline(*function, {}, std::nullopt);
  std::lock_guard lock(pipelineCacheLock_);
  pipelineCache_[key] = p;
  return p;
}

// mathMode and includeVisionTensorOps take part only in the key: libraries that differ in them
// hold the same functions but are separate objects. With the process's registry, a device of
// identity 7 and module vision, passing no math mode and false gives "7#vision#-1#false".
std::shared_ptr<const Library> MetalContext::privateLibrary(const Device& device, const std::string& module,
                                                            std::optional<MathMode> mathMode,
                                                            bool includeVisionTensorOps, const KernelRegistry& registry) {
  // A registry other than the process's own (tests, embedders) gets keys of its own.
  std::string key = (&registry == &KernelRegistry::shared() ? std::string()
                                                             : std::to_string(reinterpret_cast<uintptr_t>(&registry)) + "@") +
                    std::to_string(device.identity()) + "#" + module + "#" +
                    std::to_string(mathMode ? int(*mathMode) : -1) + "#" + (includeVisionTensorOps ? "true" : "false");
  // Held through the build, so each key gets a single library. If requireSource throws, the cache
  // stays unchanged and a later call tries again.
  std::lock_guard lock(privateLibraryLock());
  auto& cache = privateLibraryCache();
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  requireSource(registry, module);
  auto lib = std::make_shared<const Library>(std::vector<std::string>{module}, registry);
  cache[key] = lib;
  return lib;
}

// Uses the process's registry, and shares its cache entry with private pipelines of contexts built
// on that registry.
std::shared_ptr<const Library> MetalContext::moduleLibrary(const Device& device, const std::string& module) {
  return privateLibrary(device, module, std::nullopt, false);
}

size_t MetalContext::privateLibraryCount() {
  std::lock_guard lock(privateLibraryLock());
  return privateLibraryCache().size();
}

size_t MetalContext::pipelineCacheSize() const {
  std::lock_guard lock(pipelineCacheLock_);
  return pipelineCache_.size();
}

} // namespace skerrow
