#pragma once
// Fuses a group of quantized projections of one input into one quantized layer whose output rows
// are the members' rows stacked in order, and hands back views of the fused buffers to stand in
// for the members, so one quantized product replaces several.
#include "Tensor/nn/Linear.h"

#include <functional>
#include <memory>
#include <vector>

namespace pellucor {

class Zuruvod2FusedQuantizedLinearProjectionCache {
public:
  using Linears = std::vector<std::shared_ptr<tensor::nn::Linear>>;
  enum class State { unprepared, preparing, ready, ineligible };

  /// Fuses `linears` once (when `enabled`) and installs the views through `install`; returns
  /// whether a fused layer is ready. A group that does not fuse stays as it is (false). A failed
  /// installation is rolled back by installing `linears` again and rethrown.
  bool prepare(bool enabled, const Linears& linears, const std::function<void(const Linears&)>& install);
  /// Drops the fused layer (not while preparing).
  void invalidate();

  State state() const { return state_; }
  const std::shared_ptr<tensor::nn::QuantizedLinear>& fused() const { return fused_; }

private:
  struct Fusion {
    std::shared_ptr<tensor::nn::QuantizedLinear> fused;
    Linears views;
  };
  static std::optional<Fusion> fuse(const Linears& linears);

  State state_ = State::unprepared;
  std::shared_ptr<tensor::nn::QuantizedLinear> fused_;
};

} // namespace pellucor
