#pragma once
// A lazily compiled function bound to the module that owns it. The first call compiles the body
// against the owner's current arrays; `invalidate` drops the compiled graph so that the next
// call compiles again (after weights or layers were replaced). Each trace has its own lock
// around compile-or-fetch; the compiled function runs outside it.
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Eval.h"
#include "Tensor/nn/Module.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace pellucor {

/// Something holding compiled graphs that must be dropped when the weights change.
class CompiledTraceInvalidating {
public:
  virtual ~CompiledTraceInvalidating() = default;
  virtual void invalidate() = 0;
};

/// Adopted by modules that keep compiled traces, so that `invalidateCompiledTraces` finds them.
class CompiledTraceOwner {
public:
  virtual ~CompiledTraceOwner() = default;
  /// The traces (and trace caches) this module keeps, not those of its children.
  virtual std::vector<CompiledTraceInvalidating*> compiledTraces() = 0;
};

/// Drops every compiled trace of every module of the tree (the root included).
void invalidateCompiledTraces(tensor::nn::Module& root);

template <typename Owner> class CompiledTrace : public CompiledTraceInvalidating {
public:
  using State = std::function<std::vector<tensor::nn::ModulePtr>(Owner&)>;
  using Body = std::function<std::vector<tensor::Array>(const std::vector<tensor::Array>&, Owner&)>;

  CompiledTrace(State state, Body body) : state_(std::move(state)), body_(std::move(body)) {}

  bool isCompiled() const {
    std::lock_guard lock(lock_);
    return function_.has_value();
  }

  std::vector<tensor::Array> operator()(const std::vector<tensor::Array>& inputs, Owner& owner) {
    std::optional<tensor::CompiledFunction> function;
    {
      std::lock_guard lock(lock_);
      if (function_) {
        if (tracedOwner_ != static_cast<const void*>(&owner))
          fatalError("CompiledTrace: called with another owner than the one it was compiled for");
      } else {
        // The graph reads the arrays of the state modules implicitly (the array library traces
        // them as they are read); the closure refers to the owner without owning it.
        (void)state_(owner);
        Owner* raw = &owner;
        Body body = body_;
        function_ = tensor::compile(
            [raw, body](const std::vector<tensor::Array>& in) { return body(in, *raw); }, false);
        tracedOwner_ = static_cast<const void*>(&owner);
      }
      function = function_;
    }
    return (*function)(inputs);
  }

  tensor::Array operator()(const tensor::Array& input, Owner& owner) {
    std::vector<tensor::Array> out = (*this)(std::vector<tensor::Array>{input}, owner);
    if (out.empty()) fatalError("CompiledTrace: the body returned no output");
    return out.front();
  }

  void invalidate() override {
    std::lock_guard lock(lock_);
    function_.reset();
    tracedOwner_.reset();
  }

private:
  State state_;
  Body body_;
  mutable std::mutex lock_;
  std::optional<tensor::CompiledFunction> function_;
  std::optional<const void*> tracedOwner_;
};

} // namespace pellucor
