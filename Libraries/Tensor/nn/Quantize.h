#pragma once
// Quantizing a module tree in place: layers with a quantized form are swapped for it.
#include "Tensor/Quantized.h"
#include "Tensor/nn/Module.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tensor::nn {

/// Group size, bit width and mode of one layer's quantization.
struct QuantizationSpec {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::affine;
  bool operator==(const QuantizationSpec&) const = default;
};

/// A layer that has a quantized counterpart.
class Quantizable {
public:
  virtual ~Quantizable() = default;
  /// Whether the layer's shapes allow this group size.
  virtual bool canQuantize(int groupSize) const = 0;
  /// A new quantized layer computing (approximately) what this one computes.
  virtual ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const = 0;
};

/// A layer holding packed quantized weights, with the settings they were packed with.
class Quantized {
public:
  Quantized(int groupSize, int bits, QuantizationMode mode)
      : groupSize_(groupSize), bits_(bits), mode_(mode) {}
  virtual ~Quantized() = default;
  int groupSize() const { return groupSize_; }
  int bits() const { return bits_; }
  QuantizationMode mode() const { return mode_; }

protected:
  int groupSize_;
  int bits_;
  QuantizationMode mode_;
};

/// Asked once per quantizable layer with its dotted path: the layer's quantization, or nothing
/// to leave it as it is.
using QuantizationFilter =
    std::function<std::optional<QuantizationSpec>(const std::string& path, const Module& layer)>;

/// The quantized form of one layer, or nullptr when it has none.
ModulePtr quantizeSingle(const Module& layer, int groupSize, int bits,
                         QuantizationMode mode = QuantizationMode::affine);

/// Swaps every quantizable leaf layer of `model` for its quantized form. Without a filter, a
/// layer is quantized with the given settings when its shapes allow the group size.
void quantize(Module& model, int groupSize = 64, int bits = 4,
              QuantizationMode mode = QuantizationMode::affine,
              const QuantizationFilter& filter = nullptr);

/// As above with per-layer settings: `overrides` maps a layer path to its own settings, or to
/// nothing to skip that layer; other layers use `defaults` (when present) if their shapes allow.
void quantize(Module& model, const std::optional<QuantizationSpec>& defaults,
              const std::map<std::string, std::optional<QuantizationSpec>>& overrides);

} // namespace tensor::nn
