#pragma once
// Rotary position embeddings: the variants a configuration's "rope_scaling" (or
// "rope_parameters") map can ask for, the factory that builds one, and its validation.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "Tensor/nn/Layers.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

using RoPEScalingConfig = std::map<std::string, StringOrNumber>;

/// A rotary layer: rotates x [..., L, D] with positions starting at one offset, or at one offset
/// per batch row.
class RotaryLayer {
public:
  virtual ~RotaryLayer() = default;
  virtual tensor::Array operator()(const tensor::Array& x, int offset) const = 0;
  virtual tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const = 0;
};
using RotaryLayerPtr = std::shared_ptr<RotaryLayer>;

/// The layer set's plain rotary layer as a rotary layer.
/// `base` when it is a rotary base that can give finite angles: a positive finite number. Zero,
/// a negative base or a non-finite one makes every frequency NaN or infinite, so the model would
/// answer garbage; it is refused with ModelFactoryError::invalidConfiguration naming `key`.
float checkedRotaryBase(float base, const char* key = "rope_theta");

class StandardRoPE : public tensor::nn::RoPE, public RotaryLayer {
public:
  /// The base is checked (checkedRotaryBase).
  StandardRoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f)
      : tensor::nn::RoPE(dims, traditional, checkedRotaryBase(base), scale) {}
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
};

/// Llama 3 frequency smoothing between a low- and a high-frequency wavelength.
class Llama3RoPE : public tensor::nn::Module, public RotaryLayer {
public:
  Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
             const std::optional<RoPEScalingConfig>& scalingConfig);
  const char* kind() const override { return "Llama3RoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  tensor::Array freqs;
};

/// Rotates only a leading part of each half of the first `dims` features.
class ProportionalRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  ProportionalRoPE(int dims, bool traditional, float base,
                   const std::optional<RoPEScalingConfig>& scalingConfig);
  const char* kind() const override { return "ProportionalRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dims;
  bool traditional;
  int rotatedDims;
  tensor::Array freqs; // absent when rotatedDims is 0

private:
  template <typename Offset> tensor::Array apply(const tensor::Array& x, const Offset& offset) const;
};

/// YaRN: interpolated frequencies with a ramp between two correction dimensions, and an
/// attention-scale factor applied to the rotated features.
class YarnRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048,
           float base = 10000.0f, float scalingFactor = 1.0f,
           int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f,
           float betaSlow = 1.0f, float mscale = 1.0f, float mscaleAllDim = 0.0f, bool truncateRange = true);
  const char* kind() const override { return "YarnRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dimensions;
  bool traditional;
  float mscale;
  tensor::Array freqs;
};

/// Dynamic NTK with a fixed alpha: the base is stretched once, at construction.
class DynamicNTKAlphaRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional = false);
  const char* kind() const override { return "DynamicNTKAlphaRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dimensions;
  bool traditional;
  tensor::Array freqs;
};

/// "dynamic": dynamic NTK scaling. A pass whose positions reach past the trained length n > M
/// turns by the base b·(factor·n / M − (factor − 1))^(d / (d − 2)); within it by b itself.
/// Keys cached by earlier passes keep the rotation they were given.
class DynamicNTKRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  DynamicNTKRoPE(int dims, bool traditional, float base, float factor, int maxPositionEmbeddings);
  const char* kind() const override { return "DynamicNTKRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  /// The base of a pass whose last position is n − 1.
  float baseFor(int64_t n) const;
  int dims;
  bool traditional;
  float base, factor;
  int maxPositionEmbeddings;
};

/// "longrope": per-pair factors and one scale for the rotated features. A pass whose positions
/// all lie within the original trained length uses the short factors (and the short m-scale when
/// one is given); a pass that reaches beyond it uses the long ones. Keys cached by earlier passes
/// keep the rotation they were given.
class SuScaledRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings,
               int originalMaxPositionEmbeddings, const std::vector<float>& shortFactor,
               const std::vector<float>& longFactor, std::optional<float> shortMScale = std::nullopt,
               std::optional<float> longMScale = std::nullopt);
  const char* kind() const override { return "SuScaledRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dimensions;
  int originalMaxPositionEmbeddings;
  tensor::Array freqs; // long factors
  float scale;
  std::optional<tensor::Array> shortFreqs; // absent without short factors
  float shortScale = 1.0f;

private:
  bool usesShortFactors(int64_t lastPosition) const;
};

/// The kind a rotary map names: its "rope_type", else the older "type" (a map that holds both
/// is read by "rope_type", as transformers 5 reads it); absent when neither is there.
std::optional<StringOrNumber> ropeScalingType(const RoPEScalingConfig& config);

/// "yarn", "deepseek_yarn", "telechat3-yarn".
const std::set<std::string>& yarnTypes();
/// Every type the factory builds.
const std::set<std::string>& supportedRoPETypes();

/// The rotary layer a configuration asks for. An unsupported type, an odd dimension count for
/// the types that need an even one, missing "longrope" entries, a bad "mrope" section or
/// non-finite YaRN corrections throw `ModelFactoryError::invalidConfiguration`.
RotaryLayerPtr initializeRope(int dims, float base, bool traditional,
                              const std::optional<RoPEScalingConfig>& scalingConfig,
                              std::optional<int> maxPositionEmbeddings);

/// Checks a rotary map before a model is built; failures read "<context>: <message>".
void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& config,
                               const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes = std::nullopt);
void validateMROPESection(const std::optional<RoPEScalingConfig>& config, const std::string& context);

/// Rotates x at an offset (absent: position 0) or at the offset a cache reports.
tensor::Array applyRotaryPosition(const RotaryLayer& rope, const tensor::Array& x,
                                  const std::optional<RoPEOffset>& offset);
tensor::Array applyRotaryPosition(const RotaryLayer& rope, const tensor::Array& x,
                                  const KVCache* cache);

} // namespace pellucor
