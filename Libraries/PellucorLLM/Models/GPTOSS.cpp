/*
 * Reads a GPT-OSS configuration from JSON, builds the decoder from it and renames or unpacks
 * checkpoint tensors to fit that decoder. The same size checks run at the end of decoding and
 * again before the layers are built, so a configuration filled in by hand is checked too.
 * Construction makes one attention block and one expert block per layer, each attention with its
 * own YaRN rotary, while the clamped activation reaches the experts as a closure. Weight loading
 * is separate: `sanitize` first turns packed 4-bit blocks into bfloat16 tensors, then splits the
 * joint gate/up projection into two.
 */
#include "PellucorLLM/Models/GPTOSS.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;

// Both kinds of reader below work on `j`, the result of `withRopeParameters`, and not on `input`.
// The size check comes last because it compares fields with one another, such as the layer list
// with the layer count.
GPTOSSConfiguration GPTOSSConfiguration::decode(const json& input) {
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "GPTOSSConfiguration");
  GPTOSSConfiguration c;
  // Absent keys take the published configuration's defaults (the 120B checkpoint's shape, and its
  // YaRN scaling when no map is given). A window written null leaves the sliding layers without
  // one, which the published model cannot run.
  c.modelType = dc::readString(j, "model_type", "gpt_oss");
  c.hiddenLayers = r.integer("num_hidden_layers", 36);
  c.localExperts = r.integer("num_local_experts", 128);
  c.expertsPerToken = r.integer("num_experts_per_tok", 4);
  c.vocabularySize = r.integer("vocab_size", 201088);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.hiddenSize = r.integer("hidden_size", 2880);
  c.intermediateSize = r.integer("intermediate_size", 2880);
  c.headDim = r.integer("head_dim", 64);
  c.attentionHeads = r.integer("num_attention_heads", 64);
  c.kvHeads = r.integer("num_key_value_heads", 8);
  c.slidingWindow = dc::readIntNotNull(j, "sliding_window", 128);
  c.attentionBias = r.boolean("attention_bias", true);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.ropeTheta = r.number("rope_theta", 150000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  if (!c.ropeScaling) {
    // The defaults agree with each other: 4096 original positions times the factor 32 give 131072,
    // the default of "max_position_embeddings". `readRopeMap` looks up a key in an enclosing
    // object, hence the one-entry wrapper around the map.
    const json published{{"rope_type", "yarn"}, {"factor", 32.0},   {"beta_fast", 32.0},
                         {"beta_slow", 1.0},    {"truncate", false}, {"original_max_position_embeddings", 4096}};
    c.ropeScaling = dc::readRopeMap(json{{"rope_scaling", published}}, "rope_scaling");
  }
  // A scaling map without the pretraining length counts from the position limit.
  if (!c.ropeScaling->count("original_max_position_embeddings"))
    (*c.ropeScaling)["original_max_position_embeddings"] = StringOrNumber(c.maxPositionEmbeddings);
  c.layerTypes = dc::readStrings(j, "layer_types");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.swigluAlpha = r.number("swiglu_alpha", 1.702f);
  c.swigluLimit = r.number("swiglu_limit", 7.0f);
  c.validateSizes();
  return c;
}

// The optional fields are written only when set. Decoding always leaves a scaling map, so a
// decoded configuration writes one even if its source had none; an absent layer list stays absent
// and is derived again from the layer count.
json GPTOSSConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"num_hidden_layers", hiddenLayers},
         {"num_local_experts", localExperts},
         {"num_experts_per_tok", expertsPerToken},
         {"vocab_size", vocabularySize},
         {"rms_norm_eps", rmsNormEps},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"head_dim", headDim},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"sliding_window", slidingWindow},
         {"attention_bias", attentionBias},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rope_theta", ropeTheta},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"swiglu_alpha", swigluAlpha},
         {"swiglu_limit", swigluLimit}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

// An explicit list wins unchanged. Otherwise even indices slide and odd ones attend fully: five
// layers give sliding, full, sliding, full, sliding.
std::vector<std::string> GPTOSSConfiguration::effectiveLayerTypes() const {
  if (layerTypes) return *layerTypes;
  // An odd layer count keeps alternating, so that the last layer has a kind too.
  std::vector<std::string> kinds;
  for (int64_t i = 0; i < hiddenLayers; ++i) kinds.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
  return kinds;
}

// `buildGPTOSSInner` indexes the layer kinds by layer number without a bounds check, so it relies
// on the length comparison at the end here. The derived list needs no such check, as it is made
// from the layer count.
void GPTOSSConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("GPTOSSConfiguration");
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                             vocabularySize);
  dc::requireRotaryDimensions(limits, "head_dim", headDim, headDim);
  requireExpertSizes(limits, localExperts, expertsPerToken, hiddenSize, intermediateSize, "num_local_experts",
                     "num_experts_per_tok", "intermediate_size");
  limits.requireProduct("num_hidden_layers", {hiddenLayers, localExperts, 3, hiddenSize, intermediateSize});
  limits.requireAtLeast("sliding_window", slidingWindow, 1);
  if (layerTypes && int64_t(layerTypes->size()) != hiddenLayers)
    limits.refuse("layer_types", "has " + std::to_string(layerTypes->size()) + " entries for " +
                                     std::to_string(hiddenLayers) + " layers");
}

// Computes g · sigmoid(alpha · g) · (l + 1). The gate is capped only from above, while the linear
// half is clipped on both sides: with limit 7, a linear value of 10 becomes 7 and contributes a
// factor of 8, and −10 becomes −7 and contributes −6. The scalars take the dtype of the array they
// meet, so they do not ask for a wider one.
Array clampedSwiglu(const Array& linear, const Array& gate, float alpha, float limit) {
  Array g = tensor::minimum(gate, Array(limit, gate.dtype()));
  Array l = tensor::clip(linear, Array(-limit, linear.dtype()), Array(limit, linear.dtype()));
  Array glu = tensor::multiply(g, tensor::sigmoid(tensor::multiply(g, Array(alpha, g.dtype()))));
  return tensor::multiply(glu, tensor::add(l, Array(1.0f, l.dtype())));
}

// Expects blocks shaped [..., G, S] with two 4-bit codes per byte, and scales shaped [..., G] with
// one exponent byte per group. The groups are joined into one last axis of G · S · 2 values:
// blocks {2, 6, 3, 16} with scales {2, 6, 3} give {2, 6, 96}.
Array convertMoePackedTensors(const Array& blocks, const Array& scales) {
  tensor::Shape lead = blocks.shape();
  // With a single axis, removing S would leave `lead` empty, and the final shape is written
  // through `lead.back()`.
  if (lead.size() < 2) throw tn::ModuleError("sanitize", "MXFP4 blocks need at least two axes");
  const int64_t s = lead.back();
  lead.pop_back();
  if (lead != scales.shape()) throw tn::ModuleError("sanitize", "MXFP4 blocks and scales differ in shape");
  static const std::vector<float> table{+0.0f, +0.5f, +1.0f, +1.5f, +2.0f, +3.0f, +4.0f, +6.0f,
                                        -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  Array lut(table, {16});
  Array bytes = tensor::asType(blocks, tensor::uint8);
  // The low half of a byte is the earlier value. Byte 0x91 gives codes 1 and 9, which the table
  // turns into 0.5 and −0.5 in that order; stacking on a new last axis keeps the pair adjacent
  // when the array is flattened.
  Array low = tensor::bitwiseAnd(bytes, Array(15, tensor::uint8));
  Array high = tensor::rightShift(bytes, Array(4, tensor::uint8));
  Array codes = tensor::stack({low, high}, -1); // [..., G, S, 2]
  Array values = tensor::take(lut, tensor::asType(codes, tensor::int32), 0);
  // value · 2^(scale − 127) as ldexp gives it: the power is applied in two halves, each a float,
  // so that 2^128 (scale byte 255) keeps a zero code at zero, ±0.5 at ±2^127 and overflows the
  // rest to ±∞; one factor of 2^128 would be +∞ and turn the zeros into NaN.
  Array exponent = tensor::subtract(tensor::asType(scales, tensor::int32), Array(127, tensor::int32));
  // Subtracting the floored half, instead of using it twice, keeps odd exponents exact: −127
  // splits into −64 and −63.
  Array half = tensor::floorDivide(exponent, Array(2, tensor::int32));
  for (const Array& part : {half, tensor::subtract(exponent, half)}) {
    Array factor = tensor::power(Array(2.0f), tensor::asType(part, tensor::float32));
    // Two trailing axes of length 1 let each group's factor broadcast over its S bytes and both
    // codes of each byte.
    values = tensor::multiply(values, tensor::expandDims(factor, {-1, -2}));
  }
  tensor::Shape out = lead;
  out.back() = lead.back() * s * 2;
  return tensor::asType(tensor::reshape(values, out), tensor::bfloat16);
}

// ---- Attention -------------------------------------------------------------------------------

// ---- Messages --------------------------------------------------------------------------------

json GPTOSSMessageGenerator::generate(const Chat::Message& message) const {
  // At most one tool call reaches the template map: a longer list is cut to its first entry. The
  // cut has to follow `addToolMetadata`, which is handed the map before "tool_calls" is looked up
  // in it.
  json map{{"role", std::string(rawValue(message.role))}, {"content", message.content}};
  addToolMetadata(map, message);
  auto calls = map.find("tool_calls");
  if (calls != map.end() && calls->is_array() && calls->size() > 1) *calls = json::array({calls->front()});
  return map;
}

// ---- Model -----------------------------------------------------------------------------------

namespace {

// These initial values hold only when there is no scaling map at all. With a map, a missing or
// non-numeric factor becomes 32, not 1, and a missing original length stays 4096.
RotaryLayerPtr yarnRope(const GPTOSSConfiguration& c) {
  float factor = 1.0f, betaFast = 32.0f, betaSlow = 1.0f;
  int64_t original = 4096;
  bool truncate = true; // the published checkpoints say "truncate": false, the exact correction range
  if (c.ropeScaling) {
    auto number = [&](const char* key, float fallback) {
      auto it = c.ropeScaling->find(key);
      return it == c.ropeScaling->end() ? fallback : it->second.asFloat().value_or(fallback);
    };
    factor = number("factor", 32.0f);
    betaFast = number("beta_fast", 32.0f);
    betaSlow = number("beta_slow", 1.0f);
    auto it = c.ropeScaling->find("original_max_position_embeddings");
    if (it != c.ropeScaling->end()) original = it->second.asInt().value_or(4096);
    // An entry that does not read as a number leaves `truncate` true; one that does turns it off
    // only when it equals zero.
    if (auto t = c.ropeScaling->find("truncate"); t != c.ropeScaling->end() && t->second.asFloat())
      truncate = *t->second.asFloat() != 0.0f;
  }
  // Writing the test as !(factor > 0) also rejects NaN, for which every comparison is false. The
  // upper bound on the length protects the narrowing to `int` in the call below.
  if (original < 1 || original > INT32_MAX || !(factor > 0.0f) || !std::isfinite(factor))
    throw ModelFactoryError::invalidConfiguration("GPTOSSConfiguration.rope_scaling: unusable YaRN factor or length");
  return std::make_shared<YarnRoPE>(int(c.headDim), false, 2048, c.ropeTheta, factor, int(original), betaFast,
                                    betaSlow, 1.0f, 0.0f, truncate);
}

std::shared_ptr<ExpertDecoderInner> buildGPTOSSInner(const GPTOSSConfiguration& c) {
  // Must stay ahead of the loop, which indexes `kinds` up to the layer count and narrows
  // `expertsPerToken` to `int`.
  c.validateSizes();
  const auto kinds = c.effectiveLayerTypes();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  std::vector<bool> sliding;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    // Any kind other than "full_attention" counts as sliding, so an unknown name gets the window
    // too. One flag is pushed per pass, together with one layer, which keeps both vectors aligned
    // for `setSlidingLayers`.
    sliding.push_back(kinds[size_t(i)] != "full_attention");
    SinkAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads;
    a.headDim = a.valueDim = c.headDim, a.bias = c.attentionBias, a.rope = yarnRope(c);
    auto attention = std::make_shared<SinkAttention>(a);
    SparseExpertShape s;
    s.hiddenSize = c.hiddenSize, s.expertWidth = c.intermediateSize, s.expertBias = true;
    s.gateKey = "router", s.expertsKey = "experts", s.gateBias = true;
    // The closure copies alpha and limit because it outlives the reference `c`. Its parameters
    // arrive as gate then up, whereas `clampedSwiglu` takes the linear half first, so the swapped
    // order in the call is intended.
    s.activationProduct = ActivationProduct([alpha = c.swigluAlpha, limit = c.swigluLimit](const Array& gate, const Array& up) {
      return clampedSwiglu(up, gate, alpha, limit);
    });
    s.routing.family = ExpertRouting::Family::topKSoftmax;
    s.routing.experts = c.localExperts, s.routing.topK = int(c.expertsPerToken);
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps, attention,
                                                          std::make_shared<SparseExpertBlock>(s), nullptr));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
  inner->setSlidingLayers(std::move(sliding), c.slidingWindow);
  return inner;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text. Without that step, replacing "down_proj" by
  // "down_proj.weight" would find its own result again and never end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

/// Every other row (axis −2) or entry (last axis) from `start`.
Array interleaved(const Array& a, int axis, int64_t start) {
  const int64_t n = a.shape(axis);
  return tensor::contiguous(tensor::slice(a, axis, start, n, 2));
}

} // namespace

// The base class is initialized before the member, so the inner model and the sizes are read from
// `c` before it is moved into `configuration`.
GPTOSSModel::GPTOSSModel(GPTOSSConfiguration c)
    : ExpertDecoderModel(buildGPTOSSInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

std::shared_ptr<const MessageGenerator> GPTOSSModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<GPTOSSMessageGenerator>();
}

// Runs in a fixed order: tied head, early exit for split weights, unpacking, layout detection,
// then splitting and renaming. The unpacking must precede the split, since it reduces
// "gate_up_proj_blocks" to the "gate_up_proj" name that the last loop looks for.
tn::ArrayMap GPTOSSModel::sanitize(tn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // One split gate weight marks the whole checkpoint as converted. Output of this function that
  // holds such a weight therefore passes through a second time without being split again.
  for (const auto& [key, value] : weights)
    if (contains(key, "gate_proj.weight")) return weights;
  bool packed = false;
  for (const auto& [key, value] : weights) packed = packed || contains(key, "gate_up_proj_scales");
  if (packed) {
    tn::ArrayMap unpacked;
    for (const auto& [key, value] : weights) {
      // Both suffixes are seven characters long. The length test comes first because `size() - 7`
      // would wrap around for a shorter key and make `compare` throw.
      const bool endsScales = key.size() >= 7 && key.compare(key.size() - 7, 7, "_scales") == 0;
      const bool endsBlocks = key.size() >= 7 && key.compare(key.size() - 7, 7, "_blocks") == 0;
      if (endsScales) continue;
      if (endsBlocks) {
        const std::string base = key.substr(0, key.size() - 7);
        // Blocks and scales are paired by their common base name, and the result is stored under
        // that name. Scales are skipped as entries of their own, since they are consumed here.
        auto partner = weights.find(base + "_scales");
        if (partner != weights.end()) unpacked[base] = convertMoePackedTensors(value, partner->second);
        continue;
      }
      unpacked[key] = value;
    }
    weights = std::move(unpacked);
  }
  // Unpacked blocks hold each expert as [out, in], the switch layers' layout. A checkpoint that
  // transformers wrote unpacked holds them as [in, out] ("gate_up_proj" [experts, hidden, 2·I],
  // "down_proj" [experts, I, hidden]). "down_proj" tells the two apart unless hidden = I, and
  // "gate_up_proj" then does (hidden = 2·I and hidden = I cannot both hold).
  const int64_t hidden = configuration.hiddenSize, width = configuration.intermediateSize;
  const bool byDown = hidden != width;
  bool inputMajor = false;
  // One matching tensor sets the layout for the whole checkpoint. With hidden and expert width
  // both 2880, "down_proj" is square and says nothing, but a "gate_up_proj" of [128, 2880, 5760]
  // is input-major and [128, 5760, 2880] is not.
  for (const auto& [key, value] : weights) {
    if (packed || contains(key, "bias") || value.ndim() != 3) continue;
    if (byDown && contains(key, "down_proj"))
      inputMajor = inputMajor || (value.shape(-2) == width && value.shape(-1) == hidden);
    else if (!byDown && contains(key, "gate_up_proj"))
      inputMajor = inputMajor || (value.shape(-2) == hidden && value.shape(-1) == 2 * width);
  }
  auto outputMajor = [&](const Array& a) { return inputMajor ? tensor::swapAxes(a, -1, -2) : a; };
  tn::ArrayMap out;
  for (const auto& [key, value] : weights) {
    if (contains(key, "gate_up_proj") && !contains(key, "bias")) {
      // Gate and up rows alternate along the output axis, so the layout has to be corrected before
      // slicing. Six rows split into 0, 2, 4 for the gate and 1, 3, 5 for up.
      out[replaced(key, "gate_up_proj", "gate_proj.weight")] = interleaved(outputMajor(value), -2, 0);
      out[replaced(key, "gate_up_proj", "up_proj.weight")] = interleaved(outputMajor(value), -2, 1);
    } else if (contains(key, "down_proj") && !contains(key, "bias")) {
      out[replaced(key, "down_proj", "down_proj.weight")] = tensor::contiguous(outputMajor(value));
    } else if (contains(key, "gate_up_proj_bias")) {
      // A bias has no input axis, so it is never transposed; its entries alternate along the last
      // axis in the same gate, up order as the weight rows.
      out[replaced(key, "gate_up_proj_bias", "gate_proj.bias")] = interleaved(value, -1, 0);
      out[replaced(key, "gate_up_proj_bias", "up_proj.bias")] = interleaved(value, -1, 1);
    } else if (contains(key, "down_proj_bias")) {
      out[replaced(key, "down_proj_bias", "down_proj.bias")] = tensor::contiguous(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

} // namespace pellucor
