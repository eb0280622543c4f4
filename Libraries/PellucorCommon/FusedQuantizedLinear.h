#pragma once
// Several quantized linear layers that read the same input merged into one: the weight rows of
// the merged layer are the concatenation of theirs, so one quantized product replaces several,
// and the original layers are replaced by row views of the merged arrays (the weights are held
// once). A small state machine decides once whether the merge is possible and undoes the
// replacement when installing the views fails. "MLX_QWEN_FOUR_GDN" = 0/false/off switches it off.
#include "Tensor/nn/Linear.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

/// Read once from "MLX_QWEN_FOUR_GDN": absent → true; "0", "false" or "off" (trimmed, any
/// case) → false; anything else → true.
bool qwen35FourGDNEnabled();
/// The rule above for one value (nothing = unset).
bool parseFourGDNSetting(const char* value);

using QuantizedLinearPtr = std::shared_ptr<tensor::nn::QuantizedLinear>;

struct FusedQuantizedLinearProjection {
  QuantizedLinearPtr fused;
  std::vector<QuantizedLinearPtr> sourceViews; // one per source layer, rows of the merged arrays
};

/// The merge; nothing unless at least two exactly-QuantizedLinear layers without bias or global
/// scale agree on group size, bits, mode, input width and dtypes.
std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(const std::vector<QuantizedLinearPtr>& linears);

class FusedQuantizedLinearPreparationError : public std::runtime_error {
public:
  FusedQuantizedLinearPreparationError(std::exception_ptr installationError, std::exception_ptr rollbackError);
  std::exception_ptr installationError;
  std::exception_ptr rollbackError; // null when the originals were restored
};

class FusedQuantizedLinearProjectionCache {
public:
  using Install = std::function<void(const std::vector<QuantizedLinearPtr>&)>;

  /// Merges once and installs the views; true when the merged layer is ready. A failing install
  /// puts the originals back and throws FusedQuantizedLinearPreparationError.
  bool prepare(bool enabled, const std::vector<QuantizedLinearPtr>& linears, const Install& installSourceModules);
  bool isPrepared() const { return state_ == State::ready && fused_ != nullptr; }
  const QuantizedLinearPtr& fused() const { return fused_; }
  /// Back to unprepared (ignored while preparing), so the next prepare merges again.
  void invalidate();

private:
  enum class State { unprepared, preparing, ready, ineligible };
  State state_ = State::unprepared;
  QuantizedLinearPtr fused_;
};

} // namespace pellucor
