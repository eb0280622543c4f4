/*
 * Builds the runner that fits a model's family and hands it out as one owning pointer plus three
 * raw views of the same object, so the views are good only while a shared pointer to that runner
 * is alive.
 */
#include "Skerrow/Runtime/Inference/ForwardRunnerFactory.h"

#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"

namespace skerrow {

namespace {
template <typename R> StreamedForwardRunner wrap(std::shared_ptr<R> r) {
  StreamedForwardRunner out;
  out.continuable = r.get();
  out.chunked = r.get();
  out.window = r.get();
  // Moved last, because the views above are taken from r while it still holds the runner.
  out.runner = std::move(r);
  return out;
}
} // namespace

StreamedForwardRunner makeForwardRunner(const Model& model, MetalContext& context, int64_t maxContext,
                                        const RuntimeConfiguration& runtimeConfiguration) {
  switch (model.config().family) {
    case ModelFamily::flint: {
      auto r = std::make_shared<FlintForwardRunner>(model, context, maxContext, kFlintSlidingRewindMargin);
      StreamedForwardRunner out = wrap(r);
      // Flint replaces the struct's unlimited default; the other branches leave it.
      out.maxRewindDistance = r->maxRewindDistance();
      return out;
    }
    case ModelFamily::lfm2moe: return wrap(std::make_shared<LFM2MoEForwardRunner>(model, context, maxContext));
    case ModelFamily::gemma4:
    case ModelFamily::qwen36: break;
  }
  return wrap(std::make_shared<RealForwardRunner>(model, context, maxContext, runtimeConfiguration));
}

} // namespace skerrow
