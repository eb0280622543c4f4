/*
 * Turns a configuration's rope_scaling map into a rotary layer and applies that layer at a
 * position. validateRoPEConfiguration can check the map beforehand; initializeRope then reads the
 * type, fills in defaults and constructs the variant, and applyRotaryPosition resolves an offset
 * or a cache into a call on it. Apart from the standard and dynamic variants, the layers work out
 * one period per feature pair at construction and pass that array to tensor::fast::rope on each
 * call. The call operators change no state, so the attention scales that the factory overrides
 * must be set before the layer is first used.
 */
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>
#include <variant>

namespace pellucor {

using tensor::Array;

namespace {

constexpr float kTwoPi = 6.283185f;

// Being noreturn, it can end a value-returning function such as initializeRope without a return
// statement after it.
[[noreturn]] void refuse(const std::string& text) {
  throw ModelFactoryError::invalidConfiguration(text);
}

// The constructors size their tables with dims / 2, so an odd count would silently drop a feature;
// `what` names the layer in the error.
void requireEven(int dims, const char* what) {
  if (dims <= 0 || dims % 2 != 0)
    refuse(std::string(what) + " requires an even, positive dimension count, got " +
           std::to_string(dims));
}

std::optional<StringOrNumber> entry(const RoPEScalingConfig& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

// A missing key and a value that does not convert to a float both give the fallback, so a
// malformed entry is not reported here.
float floatOr(const RoPEScalingConfig& config, const std::string& key, float fallback) {
  auto v = entry(config, key);
  if (!v) return fallback;
  return v->asFloat().value_or(fallback);
}

// Same fallback rule as floatOr: absent and non-integer entries are treated alike.
int intOr(const RoPEScalingConfig& config, const std::string& key, int fallback) {
  auto v = entry(config, key);
  if (!v) return fallback;
  auto i = v->asInt();
  return i ? int(*i) : fallback;
}

/// b^(2i/d) for i < d/2, in float32.
std::vector<float> baseFrequencies(float base, int dims) {
  // Checking here covers the constructors that pass their base straight through, and also catches
  // an adjusted base that has overflowed.
  checkedRotaryBase(base);
  std::vector<float> f(size_t(dims / 2));
  // The values are periods, that is wavelength / 2π, so a larger one means a slower turn and
  // multiplying by a factor stretches the pair. With base 10000 and dims 8 they are 1, 10, 100 and
  // 1000.
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = std::pow(base, float(2 * i) / float(dims));
  return f;
}

Array toArray(const std::vector<float>& v) { return Array(v, {int64_t(v.size())}); }

/// x with its first `dims` features (last axis) multiplied by `factor`, as a new array.
Array scaleLeading(const Array& x, int dims, float factor) {
  int64_t last = x.shape(-1);
  // With no features past dims there is no tail to split off, so the whole array is multiplied.
  if (dims >= last) return tensor::multiply(x, Array(factor));
  Array head = tensor::slice(x, -1, 0, dims);
  Array tail = tensor::slice(x, -1, dims, last);
  return tensor::concatenate({tensor::multiply(head, Array(factor)), tail}, -1);
}

} // namespace

// Returns its argument so that it can sit inside a member initializer or a base-class call, where
// the check has to run before the value is used.
float checkedRotaryBase(float base, const char* key) {
  if (!(std::isfinite(base) && base > 0.0f)) {
    std::ostringstream text;
    text << key << " must be a positive finite number, got " << base;
    refuse(text.str());
  }
  return base;
}

Array StandardRoPE::operator()(const Array& x, int offset) const {
  // The qualified name selects the library layer's operator; an unqualified call would come back
  // to this override and recurse.
  return tensor::nn::RoPE::operator()(x, offset);
}
Array StandardRoPE::operator()(const Array& x, const Array& offset) const {
  return tensor::nn::RoPE::operator()(x, offset);
}

// ---- Llama 3 -------------------------------------------------------------------------------

Llama3RoPE::Llama3RoPE(int dims_, int maxPositionEmbeddings_, bool traditional_, float base,
                       const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims(dims_), maxPositionEmbeddings(maxPositionEmbeddings_), traditional(traditional_) {
  // The factory builds this layer only from a map; a caller without one is a programming error.
  if (!scalingConfig) fatalError("Llama3RoPE requires scaling_config");
  requireEven(dims, "Llama3RoPE");
  const auto& c = *scalingConfig;
  float factor = floatOr(c, "factor", 1.0f);
  if (!(std::isfinite(factor) && factor > 0.0f)) refuse("llama3 rope_scaling factor must be a positive number");
  float lo = floatOr(c, "low_freq_factor", 1.0f);
  float hi = floatOr(c, "high_freq_factor", 4.0f);
  float old = floatOr(c, "original_max_position_embeddings", 8192.0f);
  // Dividing the trained length by the two factors gives the band edges as wavelengths. With the
  // defaults 8192, 1 and 4 the band runs from highWave 2048 to lowWave 8192.
  float lowWave = old / lo;
  float highWave = old / hi;
  std::vector<float> f = baseFrequencies(base, dims);
  for (float& fi : f) {
    float wave = kTwoPi * fi;
    // Only wavelengths beyond the band take the full factor here. Inside the band g stays at fi,
    // so the division below starts from the unscaled period and the factor is not applied twice.
    float g = wave > lowWave ? fi * factor : fi;
    // Both wavelengths belong to the smoothed band, so the frequencies run on continuously into
    // the scaled ones at W_lo.
    if (highWave <= wave && wave <= lowWave) {
      // `smooth` falls from 1 at highWave to 0 at lowWave. With the default band and factor 8, a
      // wavelength of 4096 gives smooth = (2 - 1) / 3 = 1/3, the divisor is (2/3) / 8 + 1/3 =
      // 0.4167, and the period grows 2.4 times.
      float smooth = (old / wave - lo) / (hi - lo);
      g = g / ((1.0f - smooth) / factor + smooth);
    }
    fi = g;
  }
  freqs = toArray(f);
}

Array Llama3RoPE::operator()(const Array& x, int offset) const {
  // The base is nullopt because freqs already carries it, and the scale is 1 because the stretch
  // is already in the periods. Calls to fast::rope in these layers give either a base or freqs,
  // not both.
  return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}
Array Llama3RoPE::operator()(const Array& x, const Array& offset) const {
  return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}

// ---- Proportional --------------------------------------------------------------------------

ProportionalRoPE::ProportionalRoPE(int dims_, bool traditional_, float base,
                                   const std::optional<RoPEScalingConfig>& scalingConfig)
    : dims(dims_), traditional(traditional_) {
  // Checked up front because with no rotated pairs the base would otherwise go unexamined.
  checkedRotaryBase(base);
  RoPEScalingConfig empty;
  const auto& c = scalingConfig ? *scalingConfig : empty;
  float factor = floatOr(c, "factor", 1.0f);
  float partial = floatOr(c, "partial_rotary_factor", 1.0f);
  // The rotated pair count is partial·d/2 truncated toward zero; only a count below zero or above
  // d/2 cannot be rotated (a factor a hair outside 0…1 that truncates into range is fine).
  const float k = std::trunc(partial * float(dims) * 0.5f);
  // The finite test must precede the cast to int below, since converting NaN or infinity to int is
  // undefined. A partial factor of -0.01 with dims 64 gives -0.32, which truncates to zero and
  // passes.
  if (!std::isfinite(k) || k < 0.0f || 2.0f * k > float(dims))
    refuse("partial_rotary_factor must lie between 0 and 1");
  // Truncation is per pair: dims 64 with a partial factor of 0.3 gives 9.6, so 9 pairs and 18
  // rotated features.
  rotatedDims = 2 * int(k);
  if (rotatedDims > 0) {
    std::vector<float> f(size_t(rotatedDims / 2));
    // The exponent divides by dims, not rotatedDims, so each rotated pair keeps the period it
    // would have if all dims were rotated, times the factor.
    for (size_t j = 0; j < f.size(); ++j)
      f[j] = factor * std::pow(base, float(2 * j) / float(dims));
    freqs = toArray(f);
  }
}

// One body serves both offset kinds; the type of `offset` only decides which fast::rope overload
// is called.
template <typename Offset>
Array ProportionalRoPE::apply(const Array& x, const Offset& offset) const {
  // Must come first: the constructor fills freqs only when at least one pair is rotated.
  if (rotatedDims == 0) return x;
  int64_t last = x.shape(-1);
  Array head = x;
  std::optional<Array> tail;
  // Features past dims are set aside and appended unchanged at the end, so the output has the
  // width of x.
  if (dims < last) {
    head = tensor::slice(x, -1, 0, dims);
    tail = tensor::slice(x, -1, dims, last);
  }
  int half = dims / 2;
  int h = rotatedDims / 2;
  Array left = tensor::slice(head, -1, 0, half);
  Array right = tensor::slice(head, -1, half, dims);
  // The rotated features are not contiguous, so they are gathered before the call. With dims 8 and
  // rotatedDims 4, half is 4 and h is 2: features 0, 1, 4 and 5 are joined and rotated as a block
  // of four.
  Array rotated = tensor::concatenate(
      {tensor::slice(left, -1, 0, h), tensor::slice(right, -1, 0, h)}, -1);
  rotated = tensor::fast::rope(rotated, rotatedDims, traditional, std::nullopt, 1.0f, offset, freqs);
  // The order of the parts restores the original layout: in the same example rotated 0-1,
  // untouched 2-3, rotated 4-5, untouched 6-7. When everything is rotated the two untouched slices
  // are empty.
  std::vector<Array> parts{tensor::slice(rotated, -1, 0, h), tensor::slice(left, -1, h, half),
                           tensor::slice(rotated, -1, h, rotatedDims),
                           tensor::slice(right, -1, h, half)};
  if (tail) parts.push_back(*tail);
  return tensor::concatenate(parts, -1);
}

Array ProportionalRoPE::operator()(const Array& x, int offset) const { return apply(x, offset); }
Array ProportionalRoPE::operator()(const Array& x, const Array& offset) const {
  return apply(x, offset);
}

// ---- YaRN ----------------------------------------------------------------------------------

YarnRoPE::YarnRoPE(int dimensions_, bool traditional_, int, float base, float s, int original,
                   float betaFast, float betaSlow, float m, float ma, bool truncateRange)
    : dimensions(dimensions_), traditional(traditional_) {
  requireEven(dimensions, "YarnRoPE");
  checkedRotaryBase(base);
  int d = dimensions;
  // The attention scale 0.1·m·ln s + 1; a pair of m-scales gives the ratio of the two, and a
  // configuration that names only one of them gets the plain scale (m = 1).
  auto attentionScale = [s](float weight) { return s <= 1.0f ? 1.0f : 0.1f * weight * std::log(s) + 1.0f; };
  // Zero means "not given" for both m-scales. Equal non-zero values cancel to exactly 1, and the
  // calls then skip the multiplication; the plain scale for s = 4 is 0.1 · ln 4 + 1 = 1.139.
  mscale = m != 0.0f && ma != 0.0f ? attentionScale(m) / attentionScale(ma) : attentionScale(1.0f);
  // Gives the fractional pair index whose wavelength makes r full turns over the original length.
  // A larger r means a shorter wavelength and so a lower index, which is why betaFast gives the
  // lower bound.
  auto correction = [&](float r) {
    return float(d) * std::log(float(original) / (r * kTwoPi)) / (2.0f * std::log(base));
  };
  // The correction range is widened to whole dimensions unless the configuration asks for the
  // exact bounds.
  float lowF = correction(betaFast), highF = correction(betaSlow);
  // With d 64, base 10000, original 4096 and betas 32 and 1 the bounds are 10.47 and 22.51,
  // widened to 10 and 23.
  if (truncateRange) lowF = std::floor(lowF), highF = std::ceil(highF);
  // This has to happen before the clamps, which would turn an infinite bound into an
  // ordinary-looking number.
  if (!std::isfinite(lowF) || !std::isfinite(highF) || !std::isfinite(mscale))
    refuse("YaRN correction dimensions are not finite");
  constexpr float kBound = 1.0e9f;
  const float low = std::clamp(lowF, 0.0f, kBound);
  const float high = std::clamp(highF, -kBound, float(d - 1));
  // Keeps the ramp's divisor from being zero when both bounds meet; the ramp then becomes a step
  // at that index.
  float hiRamp = high == low ? high + 0.001f : high;
  std::vector<float> f(size_t(d / 2));
  for (size_t j = 0; j < f.size(); ++j) {
    // Pairs up to `low` get ramp 0 and keep their period; pairs from `high` on get 1 and the full
    // stretch. With bounds 10 and 23, pair 16 gets 6/13 = 0.46.
    float ramp = (float(j) - low) / (hiRamp - low);
    ramp = std::clamp(ramp, 0.0f, 1.0f);
    float mask = 1.0f - ramp;
    float extra = std::pow(base, float(2 * j) / float(d));
    float inter = s * extra;
    // This interpolates the turning rates, not the periods: 1/f = mask/extra + (1 - mask)/inter.
    // For pair 16 above with s = 4 the rate is 0.538 + 0.462/4 = 0.654 of the original, so the
    // period grows about 1.53 times.
    f[j] = (inter * extra) / (inter * mask + extra * (1.0f - mask));
  }
  freqs = toArray(f);
}

Array YarnRoPE::operator()(const Array& x, int offset) const {
  // mscale is read on every call, so a value assigned after construction takes effect. Only the
  // features that are rotated are scaled; those past `dimensions` keep their magnitude.
  Array y = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return tensor::fast::rope(y, dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}
Array YarnRoPE::operator()(const Array& x, const Array& offset) const {
  Array y = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return tensor::fast::rope(y, dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}

// ---- Dynamic NTK alpha ---------------------------------------------------------------------

DynamicNTKAlphaRoPE::DynamicNTKAlphaRoPE(int dimensions_, float base, float alpha,
                                         bool traditional_)
    : dimensions(dimensions_), traditional(traditional_) {
  requireEven(dimensions, "DynamicNTKAlphaRoPE");
  // The exponent d / (d - 2) below divides by zero at two dimensions.
  if (dimensions == 2) refuse("DynamicNTKAlphaRoPE requires more than two dimensions");
  float d = float(dimensions);
  // An alpha of 1 leaves the base alone. With 64 dimensions and alpha 2 the exponent is 64/62, so
  // base 10000 becomes about 20450; baseFrequencies then refuses a result that is not positive and
  // finite.
  float adjusted = base * std::pow(alpha, d / (d - 2.0f));
  freqs = toArray(baseFrequencies(adjusted, dimensions));
}

Array DynamicNTKAlphaRoPE::operator()(const Array& x, int offset) const {
  return tensor::fast::rope(x, dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}
Array DynamicNTKAlphaRoPE::operator()(const Array& x, const Array& offset) const {
  return tensor::fast::rope(x, dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}

// ---- Dynamic NTK ---------------------------------------------------------------------------

DynamicNTKRoPE::DynamicNTKRoPE(int dims_, bool traditional_, float base_, float factor_, int maxPositions)
    : dims(dims_), traditional(traditional_), base(checkedRotaryBase(base_)), factor(factor_),
      maxPositionEmbeddings(maxPositions) {
  requireEven(dims, "DynamicNTKRoPE");
  if (dims == 2) refuse("DynamicNTKRoPE requires more than two dimensions");
  if (!(std::isfinite(factor) && factor > 0.0f)) refuse("dynamic rope_scaling factor must be a positive number");
  // baseFor divides by this length, so it has to be at least 1.
  if (maxPositionEmbeddings < 1) refuse("dynamic rope_scaling needs a positive max_position_embeddings");
}

float DynamicNTKRoPE::baseFor(int64_t n) const {
  if (n <= maxPositionEmbeddings) return base;
  const float d = float(dims);
  // Equals 1 + factor · (n/M - 1), so it starts from 1 at the trained length and the base does not
  // jump there. With factor 2, M 2048 and n 4096 the growth is 3, and for 64 dimensions the base
  // is multiplied by about 3.11.
  const float growth = factor * float(n) / float(maxPositionEmbeddings) - (factor - 1.0f);
  return base * std::pow(growth, d / (d - 2.0f));
}

Array DynamicNTKRoPE::operator()(const Array& x, int offset) const {
  // The offset plus the pass length is one past the last position, which is the n that baseFor
  // expects. The sum is taken in 64 bits so that a large offset does not overflow int.
  return tensor::fast::rope(x, dims, traditional, baseFor(int64_t(offset) + x.shape(-2)), 1.0f, offset);
}
Array DynamicNTKRoPE::operator()(const Array& x, const Array& offset) const {
  // One base for the whole batch, from its longest row.
  const int64_t longest = tensor::max(offset).item<int64_t>();
  return tensor::fast::rope(x, dims, traditional, baseFor(longest + x.shape(-2)), 1.0f, offset);
}

// ---- Su-scaled (longrope) ------------------------------------------------------------------

SuScaledRoPE::SuScaledRoPE(int dimensions_, float base, int maxPositions, int original,
                           const std::vector<float>& shortFactor, const std::vector<float>& longFactor,
                           std::optional<float> shortMScale, std::optional<float> longMScale)
    : dimensions(dimensions_), originalMaxPositionEmbeddings(original) {
  requireEven(dimensions, "SuScaledRoPE");
  const size_t pairs = size_t(dimensions / 2);
  // The factors are applied pair by pair, so a list of another length would leave pairs without
  // one or be read past its end.
  if (longFactor.size() != pairs)
    refuse("longrope long_factor must have " + std::to_string(pairs) + " entries");
  // One short factor stands for every pair; none leaves the long factors in charge everywhere.
  if (shortFactor.size() > 1 && shortFactor.size() != pairs)
    refuse("longrope short_factor must have " + std::to_string(pairs) + " entries");
  const std::vector<float> periods = baseFrequencies(base, dimensions);
  // Works on a copy, because the long and the short set both start from the same unscaled periods.
  auto scaled = [&](const std::vector<float>& factors) {
    std::vector<float> f = periods;
    for (size_t i = 0; i < f.size(); ++i) f[i] *= factors.size() == 1 ? factors[0] : factors[i];
    return toArray(f);
  };
  freqs = scaled(longFactor);
  if (longMScale) {
    scale = *longMScale;
  } else {
    float r = float(maxPositions) / float(original);
    // A model no longer than its trained length is left unscaled. For 131072 over 4096 the ratio
    // is 32, and sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5/12) = 1.19.
    scale = r < 1.0f ? 1.0f : std::sqrt(1.0f + std::log(r) / std::log(float(original)));
  }
  if (!shortFactor.empty()) {
    shortFreqs = scaled(shortFactor);
    // Without a short m-scale of its own the short set shares the long one's scale, so `scale` has
    // to be settled before this line.
    shortScale = shortMScale.value_or(scale);
  }
}

bool SuScaledRoPE::usesShortFactors(int64_t lastPosition) const {
  // Compares a zero-based position: with an original length of 4096, a last position of 4095 still
  // uses the short factors and 4096 does not.
  return shortFreqs && lastPosition < int64_t(originalMaxPositionEmbeddings);
}

Array SuScaledRoPE::operator()(const Array& x, int offset) const {
  // A pass whose positions all lie within the trained length turns by the short factors.
  const int64_t last = int64_t(offset) + x.shape(-2) - 1;
  // Periods and scale are chosen by the same flag, so the two always come from the same set.
  const bool brief = usesShortFactors(last);
  return tensor::fast::rope(scaleLeading(x, dimensions, brief ? shortScale : scale), dimensions, false,
                            std::nullopt, 1.0f, offset, brief ? *shortFreqs : freqs);
}
Array SuScaledRoPE::operator()(const Array& x, const Array& offset) const {
  // The row with the largest offset decides for the whole batch. Testing shortFreqs first means
  // the offsets are not read when there is no choice to make.
  const bool brief =
      shortFreqs && usesShortFactors(tensor::max(offset).item<int64_t>() + x.shape(-2) - 1);
  return tensor::fast::rope(scaleLeading(x, dimensions, brief ? shortScale : scale), dimensions, false,
                            std::nullopt, 1.0f, offset, brief ? *shortFreqs : freqs);
}

// ---- Factory -------------------------------------------------------------------------------

std::optional<StringOrNumber> ropeScalingType(const RoPEScalingConfig& config) {
  // A "rope_type" that is present wins even when it is not a string; "type" is consulted only when
  // the key is missing.
  if (auto t = entry(config, "rope_type")) return t;
  return entry(config, "type");
}

const std::set<std::string>& yarnTypes() {
  static const std::set<std::string> types{"yarn", "deepseek_yarn", "telechat3-yarn"};
  return types;
}

const std::set<std::string>& supportedRoPETypes() {
  // Validation accepts these names by default and initializeRope has a branch for each, so a name
  // added here needs a branch there or the factory will refuse it.
  static const std::set<std::string> types{"default", "linear",        "proportional",
                                           "llama3",  "longrope",      "mrope",
                                           "yarn",    "deepseek_yarn", "telechat3-yarn",
                                           "dynamic"};
  return types;
}

RotaryLayerPtr initializeRope(int dims, float base, bool traditional,
                              const std::optional<RoPEScalingConfig>& scalingConfig,
                              std::optional<int> maxPositionEmbeddings) {
  // Every variant turns pairs of features.
  requireEven(dims, "RoPE");
  std::string type = "default";
  if (scalingConfig) {
    auto t = ropeScalingType(*scalingConfig);
    // A type that is absent or not a string leaves "default" in place; validateRoPEConfiguration
    // is what rejects the non-string case.
    if (t && t->kind() == StringOrNumber::Kind::string) type = std::get<std::string>(t->value());
  }
  // A copy, because the trained length may be added below and the caller's map is const.
  RoPEScalingConfig given = scalingConfig ? *scalingConfig : RoPEScalingConfig{};
  // Without a pretraining length of their own, the scalings that need one take the model's
  // maximum, as the published models do.
  if ((type == "llama3" || yarnTypes().count(type)) && maxPositionEmbeddings &&
      !given.count("original_max_position_embeddings"))
    given["original_max_position_embeddings"] = StringOrNumber(int64_t(*maxPositionEmbeddings));
  const auto& c = given;

  if (type == "default")
    return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
  if (type == "linear") {
    float factor = floatOr(c, "factor", 1.0f);
    // Positions are divided by the factor: zero, negative or non-finite stretches leave every
    // angle infinite, reversed or NaN, and the model answers with noise.
    if (!(std::isfinite(factor) && factor > 0.0f)) refuse("linear rope_scaling factor must be a positive number");
    // The scale multiplies positions: with factor 4 it is 0.25, so position 8 turns as position 2
    // does in the unscaled layer.
    return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f / factor);
  }
  if (type == "proportional") return std::make_shared<ProportionalRoPE>(dims, traditional, base, c);
  if (type == "llama3")
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base, c);
  if (yarnTypes().count(type)) {
    // Read as the published models read the map: without "factor" the stretch is the ratio of the
    // two lengths, a zero beta is the default one, "truncate": false keeps the exact correction
    // range and "attention_factor" replaces the scale derived from the m-scales.
    const int original = intOr(c, "original_max_position_embeddings", 4096);
    // Used only when the map gives no usable factor and the ratio of lengths cannot be formed
    // either.
    float factor = 32.0f;
    // This `given` is the single entry and hides the map of the same name; `c` still refers to the
    // map.
    if (auto given = entry(c, "factor"); given && given->asFloat())
      factor = *given->asFloat();
    else if (maxPositionEmbeddings && original > 0)
      factor = float(*maxPositionEmbeddings) / float(original);
    // As with the linear stretch: zero, negative or non-finite leave the interpolated frequencies
    // infinite or NaN, and the model answers with noise.
    if (!(std::isfinite(factor) && factor > 0.0f)) refuse(type + " rope_scaling factor must be a positive number");
    const float betaFast = floatOr(c, "beta_fast", 0.0f), betaSlow = floatOr(c, "beta_slow", 0.0f);
    // Read as a number, with an absent key counting as true.
    const bool truncate = floatOr(c, "truncate", 1.0f) != 0.0f;
    auto yarn = std::make_shared<YarnRoPE>(dims, traditional, maxPositionEmbeddings.value_or(2048), base, factor,
                                           original, betaFast != 0.0f ? betaFast : 32.0f,
                                           betaSlow != 0.0f ? betaSlow : 1.0f, floatOr(c, "mscale", 0.0f),
                                           floatOr(c, "mscale_all_dim", 0.0f), truncate);
    if (auto given = entry(c, "attention_factor"); given && given->asFloat()) {
      if (!std::isfinite(*given->asFloat())) refuse("YaRN attention_factor must be finite");
      // Replaces the scale worked out in the constructor, so the m-scales have no effect when this
      // entry is given.
      yarn->mscale = *given->asFloat();
    }
    return yarn;
  }
  if (type == "dynamic")
    return std::make_shared<DynamicNTKRoPE>(dims, traditional, base, floatOr(c, "factor", 1.0f),
                                            maxPositionEmbeddings.value_or(2048));
  if (type == "longrope") {
    auto original = entry(c, "original_max_position_embeddings");
    std::optional<int64_t> o = original ? original->asInt() : std::nullopt;
    if (!o) refuse("longrope requires original_max_position_embeddings");
    auto shortEntry = entry(c, "short_factor");
    auto shortFactor = shortEntry ? shortEntry->asFloats() : std::nullopt;
    if (!shortFactor) refuse("longrope requires short_factor");
    auto longEntry = entry(c, "long_factor");
    auto longFactor = longEntry ? longEntry->asFloats() : std::nullopt;
    if (!longFactor) refuse("longrope requires long_factor");
    // The range check protects the narrowing to int below, and zero would later be a divisor and a
    // logarithm's argument.
    if (*o <= 0 || *o > INT32_MAX)
      refuse("longrope requires original_max_position_embeddings");
    auto su = std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072), int(*o),
                                             *shortFactor, *longFactor);
    // As the published models read the map: "attention_factor" is the scale itself, "factor"
    // stands for the ratio of the two lengths.
    std::optional<float> scale;
    if (auto given = entry(c, "attention_factor"); given && given->asFloat()) {
      scale = *given->asFloat();
    } else if (auto factor = entry(c, "factor"); factor && factor->asFloat()) {
      const float f = *factor->asFloat();
      // The constructor's formula with the configured factor in place of the ratio of lengths; a
      // factor of 32 over 4096 again gives 1.19.
      scale = f <= 1.0f ? 1.0f : std::sqrt(1.0f + std::log(f) / std::log(float(*o)));
    }
    // With neither entry the scales from the constructor stand. Otherwise one value replaces both,
    // so short and long passes are scaled alike.
    if (scale) {
      if (!std::isfinite(*scale)) refuse("longrope attention scale must be finite");
      su->scale = su->shortScale = *scale;
    }
    return su;
  }
  if (type == "mrope") {
    // The section is only looked at here; the layer built is the same as for "default".
    if (auto section = entry(c, "mrope_section")) {
      auto ints = section->asInts();
      if (ints && ints->size() != 3) refuse("mrope_section must contain three positive integers");
    }
    return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
  }
  refuse("Unsupported RoPE type: " + type);
}

// ---- Validation ----------------------------------------------------------------------------

namespace {

[[noreturn]] void invalid(const std::string& context, const std::string& message) {
  throw ModelFactoryError::invalidConfiguration(context + ": " + message);
}

// Decides by the stored kind, not by conversion: a string of digits is not numeric, while a
// boolean or a one-element list is.
bool isNumeric(const StringOrNumber& v) {
  using K = StringOrNumber::Kind;
  switch (v.kind()) {
  case K::int_:
  case K::float_:
  case K::bool_: return true;
  case K::ints: return std::get<std::vector<int64_t>>(v.value()).size() == 1;
  case K::floats: return std::get<std::vector<float>>(v.value()).size() == 1;
  case K::string: return false;
  }
  return false;
}

} // namespace

void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& config,
                               const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes) {
  if (!config) return;
  const auto& c = *config;
  // A caller can pass its own set to accept fewer types than the factory builds.
  const auto& supported = supportedTypes ? *supportedTypes : supportedRoPETypes();
  std::optional<std::string> type;
  if (auto t = ropeScalingType(c)) {
    if (t->kind() != StringOrNumber::Kind::string) invalid(context, "type must be a string");
    type = std::get<std::string>(t->value());
    if (!supported.count(*type)) invalid(context, "unsupported type '" + *type + "'");
  }
  // Checked before the type is known to exist, so a bad factor fails even in a map that names no
  // type.
  if (auto f = entry(c, "factor"); f && !f->asFloat()) invalid(context, "factor must be numeric");
  if (!type) return;
  if (*type == "llama3") {
    // Absent keys pass, since the layer has defaults for them; only a present value of the wrong
    // kind fails.
    for (const char* key : {"low_freq_factor", "high_freq_factor", "original_max_position_embeddings"})
      if (auto v = entry(c, key); v && !isNumeric(*v))
        invalid(context, std::string(key) + " must be numeric");
  } else if (*type == "longrope") {
    // Unlike the llama3 keys these have no default in the factory, so a missing one is as much an
    // error as an unusable one.
    auto o = entry(c, "original_max_position_embeddings");
    if (!o || !o->asInt()) invalid(context, "longrope requires original_max_position_embeddings");
    auto s = entry(c, "short_factor");
    if (!s || !s->asFloats()) invalid(context, "longrope requires numeric short_factor");
    auto l = entry(c, "long_factor");
    if (!l || !l->asFloats()) invalid(context, "longrope requires numeric long_factor");
  } else if (*type == "mrope") {
    validateMROPESection(config, context);
  }
}

void validateMROPESection(const std::optional<RoPEScalingConfig>& config,
                          const std::string& context) {
  // An absent map, an absent key and a value that is not a list of integers all end in the same
  // error, so unlike validateRoPEConfiguration this function does not accept an empty config.
  std::optional<StringOrNumber> section = config ? entry(*config, "mrope_section") : std::nullopt;
  std::optional<std::vector<int64_t>> ints = section ? section->asInts() : std::nullopt;
  if (!ints) invalid(context, "mrope_section must be an array of integers");
  bool ok = ints->size() == 3;
  // Zero and negative entries both fail: {16, 24, 24} passes, {16, 0, 24} does not.
  for (int64_t v : *ints) ok = ok && v > 0;
  if (!ok) invalid(context, "mrope_section must contain three positive integers");
}

// ---- Applying at an offset -----------------------------------------------------------------

Array applyRotaryPosition(const RotaryLayer& rope, const Array& x,
                          const std::optional<RoPEOffset>& offset) {
  if (!offset) return rope(x, 0);
  // A scalar offset is one position for the whole batch, stored in 64 bits and narrowed to the int
  // the layer takes; otherwise the variant holds an array of offsets.
  if (offset->isScalar()) return rope(x, int(std::get<int64_t>(offset->value)));
  return rope(x, std::get<Array>(offset->value));
}

Array applyRotaryPosition(const RotaryLayer& rope, const Array& x, const KVCache* cache) {
  // No cache means that x starts the sequence, so its first position is 0.
  if (!cache) return rope(x, 0);
  return applyRotaryPosition(rope, x, std::optional<RoPEOffset>(cache->ropeOffset()));
}

} // namespace pellucor
