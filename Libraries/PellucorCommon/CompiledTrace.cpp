/*
 * Walks the module tree, picks out trace owners by dynamic_cast and invalidates each non-null
 * trace they report.
 */
#include "PellucorCommon/CompiledTrace.h"

namespace pellucor {

void invalidateCompiledTraces(tensor::nn::Module& root) {
  for (const auto& [path, module] : root.namedModules())
    if (auto* owner = dynamic_cast<CompiledTraceOwner*>(module.get()))
      for (CompiledTraceInvalidating* trace : owner->compiledTraces())
        if (trace) trace->invalidate();
}

} // namespace pellucor
