/*
 * Stores kernels in a map of modules, each a map from function name to kernel, and resolves what a
 * running dispatch asks for. One mutex guards the maps, and lookups hand out copies, so callers
 * hold no reference into them. The second half reads a pipeline's constants and checks a kernel's
 * buffer and byte bindings against their sizes, throwing a DispatchError on a mismatch.
 */
#include "Compute/KernelRegistry.h"

#include "Compute/ComputePipelineState.h"

#include <algorithm>

namespace skerrow {

KernelRegistry& KernelRegistry::shared() {
  // The static is set up once even when threads race here, and the heap object is never deleted,
  // so it stays usable while other statics are destroyed. Registration is handed *r because
  // calling shared() inside this initialiser would re-enter it.
  static KernelRegistry* registry = [] {
    auto* r = new KernelRegistry;
    registerBuiltinKernels(*r);
    return r;
  }();
  return *registry;
}

void KernelRegistry::add(KernelFunction function) {
  std::lock_guard lock(mutex_);
  auto& module = modules_[function.module];
  // The name is used as the key before the assignment moves the strings out of function.
  module[function.name] = std::move(function);
}

std::optional<KernelFunction> KernelRegistry::find(const std::string& module, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto m = modules_.find(module);
  if (m == modules_.end()) return std::nullopt;
  auto f = m->second.find(name);
  if (f == m->second.end()) return std::nullopt;
  return f->second;
}

std::vector<std::string> KernelRegistry::functionNames(const std::string& module) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  auto m = modules_.find(module);
  if (m != modules_.end())
    for (const auto& [name, f] : m->second) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool KernelRegistry::hasModule(const std::string& module) const {
  std::lock_guard lock(mutex_);
  auto m = modules_.find(module);
  return m != modules_.end() && !m->second.empty();
}

// ---- pipeline and dispatch helpers ------------------------------------------------------------

const MetalFunctionConstant* ComputePipelineState::constant(int64_t index) const {
  const MetalFunctionConstant* found = nullptr;
  // Scans to the end, so the last of several entries with the same index wins.
  for (const auto& c : constants_)
    if (c.index == index) found = &c;
  return found;
}

bool ComputePipelineState::boolConstant(int64_t index) const {
  const auto* c = constant(index);
  return c && c->value.index() == 0 && std::get<0>(c->value);
}

std::optional<uint32_t> ComputePipelineState::uintConstant(int64_t index) const {
  const auto* c = constant(index);
  if (!c || c->value.index() != 1) return std::nullopt;
  return std::get<1>(c->value);
}

const BufferBinding& Dispatch::binding(int index) const {
  if (index < 0 || index >= kMaxBindings) fail("buffer index " + std::to_string(index) + " is out of range");
  return bindings_.buffers[size_t(index)];
}

void* Dispatch::range(int index, uint64_t count, size_t elementSize) const {
  const BufferBinding& b = binding(index);
  if (!b.buffer) fail("no buffer bound at index " + std::to_string(index));
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, uint64_t(elementSize), &bytes))
    fail("buffer " + std::to_string(index) + " size overflows");
  uint64_t length = b.buffer->length();
  // The offset is tested first so that the subtraction cannot wrap. With length 100 and offset 40,
  // 16 elements of 4 bytes need 64 and fail against the remaining 60.
  if (b.offset > length || bytes > length - b.offset)
    fail("buffer " + std::to_string(index) + " needs " + std::to_string(bytes) + " bytes at offset " +
         std::to_string(b.offset) + " but holds " + std::to_string(length));
  return static_cast<uint8_t*>(b.buffer->contents()) + b.offset;
}

const void* Dispatch::bytes(int index, size_t size) const {
  // A negative length marks an index with no bytes; a length of 0 counts as bound.
  if (index < 0 || index >= kMaxBindings || bindings_.byteLength[size_t(index)] < 0)
    fail("no bytes bound at index " + std::to_string(index));
  if (size_t(bindings_.byteLength[size_t(index)]) < size)
    fail("bytes at index " + std::to_string(index) + " hold " + std::to_string(bindings_.byteLength[size_t(index)]) +
         " bytes, need " + std::to_string(size));
  return bindings_.bytes.data() + bindings_.byteStart[size_t(index)];
}

void Dispatch::fail(const std::string& message) const { throw DispatchError(pipeline.name() + ": " + message); }

} // namespace skerrow
