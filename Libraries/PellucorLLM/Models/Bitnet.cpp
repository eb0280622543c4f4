/*
 * Computes ternary matrix products on the CPU and builds the BitNet decoder on them. A layer call
 * optionally normalizes and quantizes its input, flattens it to rows and goes through matmul to
 * the registered kernel, where run splits the packed rows over threads and uses a portable or AVX2
 * inner loop. The decoded configuration fixes the widths, the direction of the weight scale and
 * the optional norms of the ternary projections. Attention and MLP combine those projections,
 * blocks add residuals around them, and the model maps token ids through the blocks to logits with
 * its own head or the embedding table.
 */
#include "PellucorLLM/Models/Bitnet.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/BitLinearKernelIsa.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/CustomKernel.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// ---- Ternary kernel ----------------------------------------------------------------------------

namespace bitlinear {

// Sums in locals and adds to acc once at the end, so a caller can continue a row that was partly
// summed elsewhere, as packedRowAvx2 does for its tail. The byte 0b10010010 holds the codes 2, 0,
// 1, 2 from the low bits up, which are the weights +1, -1, 0, +1.
void packedRowPortable(const float* x, const uint8_t* packed, int64_t in, float acc[4]) {
  float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (int64_t c = 0; c < in; ++c) {
    const float v = x[c];
    const int w = packed[c];
    a0 += v * float((w & 3) - 1);
    a1 += v * float(((w >> 2) & 3) - 1);
    a2 += v * float(((w >> 4) & 3) - 1);
    a3 += v * float(((w >> 6) & 3) - 1);
  }
  acc[0] += a0;
  acc[1] += a1;
  acc[2] += a2;
  acc[3] += a3;
}

// Takes the four rows one after another, each read sequentially; in is also the distance between
// rows, so w must hold 4 · in floats without gaps.
void decodedRowPortable(const float* x, const float* w, int64_t in, float acc[4]) {
  float a[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k)
    for (int64_t c = 0; c < in; ++c) a[k] += x[c] * w[k * in + c];
  for (int k = 0; k < 4; ++k) acc[k] += a[k];
}

namespace {

// AVX-512 machines take the AVX2 loops too, as there is no wider variant to choose from.
bool vectorPath() {
#if defined(__x86_64__)
  return tensor::kernelIsa() == tensor::Isa::avx2 || tensor::kernelIsa() == tensor::Isa::avx512;
#else
  return false;
#endif
}

// This choice and decodedKernel's rest on the same test, so both product paths use the same
// instruction set.
RowKernel rowKernel() {
#if defined(__x86_64__)
  if (vectorPath()) return &packedRowAvx2;
#endif
  return &packedRowPortable;
}

DecodedKernel decodedKernel() {
#if defined(__x86_64__)
  if (vectorPath()) return &decodedRowAvx2;
#endif
  return &decodedRowPortable;
}

/// From this many input rows on, each packed row is decoded to floats once and the decoded rows
/// are reused for every input row (a prompt chunk); below, the bytes are decoded on the fly.
constexpr int64_t decodeOnceRows = 4;

// The half-width types are stored as raw 16-bit patterns, so rounding to them happens once, after
// the float32 sum has been scaled.
void store(Array& out, int64_t index, float value) {
  switch (out.dtype()) {
  case tensor::float32: out.mutableData<float>()[index] = value; break;
  case tensor::float16: out.mutableData<uint16_t>()[index] = tensor::floatToHalf(value); break;
  case tensor::bfloat16: out.mutableData<uint16_t>()[index] = tensor::floatToBfloat16(value); break;
  default: throw std::invalid_argument("bitlinear_matmul: the scale must be a float type");
  }
}

// Reads element 0 without a size check; run makes sure that the array is not empty before calling.
float firstElement(const Array& a) {
  switch (a.dtype()) {
  case tensor::float32: return a.data<float>()[0];
  case tensor::float16: return tensor::halfToFloat(a.data<uint16_t>()[0]);
  case tensor::bfloat16: return tensor::bfloat16ToFloat(a.data<uint16_t>()[0]);
  default: throw std::invalid_argument("bitlinear_matmul: the scale must be a float type");
  }
}

/// One thread group of the launch computes the four outputs of one packed row for one input
/// row; here a task takes a range of packed rows for every input row, so each packed row is
/// read from memory once per call, however many input rows there are.
void run(tensor::fast::KernelContext& ctx) {
  const Array& x = ctx.input("x");
  const Array& packed = ctx.input("packed_weights");
  const Array& scaleArray = ctx.input("weight_scale");
  Array& out = ctx.output("out");
  const int64_t in = ctx.templateInt("in_features"), outFeatures = ctx.templateInt("out_features");
  const bool invert = ctx.templateBool("invert_weight_scales");
  if (x.dtype() != tensor::float32 || packed.dtype() != tensor::uint8)
    throw std::invalid_argument("bitlinear_matmul: x must be float32 and the weights uint8");
  // Each packed row yields four outputs, so the output width must divide by 4; the input width
  // only has to be positive here.
  if (in <= 0 || outFeatures <= 0 || outFeatures % 4 != 0 || scaleArray.size() < 1)
    throw std::invalid_argument("bitlinear_matmul: widths must be positive multiples of 4 and a scale given");
  const int64_t quarter = outFeatures / 4;
  // These checks come before the raw pointers are taken, as the loops below index without bounds
  // checks. The packed array may be larger than needed, but x must divide exactly into rows.
  if (x.size() % in != 0 || packed.size() < quarter * in)
    throw std::invalid_argument("bitlinear_matmul: inputs do not match the declared widths");
  const int64_t rows = x.size() / in;
  if (out.size() != rows * outFeatures) throw std::invalid_argument("bitlinear_matmul: output size mismatch");
  const float s = firstElement(scaleArray);
  // The reciprocal is taken once, so the loop multiplies in both modes: a stored scale of 4 with
  // invert gives a factor of 0.25.
  const float scale = invert ? 1.0f / s : s;
  const float* xs = x.data<float>();
  const uint8_t* ws = packed.data<uint8_t>();
  const RowKernel kernel = rowKernel();
  const DecodedKernel decoded = decodedKernel();
  // One packed row costs in · rows multiply steps for each output, so the grain shrinks as the
  // input grows: in = 2560 with one row gives 16384 / 2560 = 6 packed rows, and with ten rows the
  // quotient is 0 and is raised to 1.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, in * rows));
  tensor::parallelFor(quarter, grain, [&](int64_t begin, int64_t end) {
    // The scratch buffer belongs to one task, so threads never share it, and it is reused for each
    // packed row in the range.
    std::vector<float> w;
    if (rows >= decodeOnceRows) w.resize(size_t(4 * in));
    for (int64_t r = begin; r < end; ++r) {
      if (rows >= decodeOnceRows) {
        const uint8_t* bytes = ws + r * in;
        // Lays the four decoded rows end to end, output k at k · in, which is the layout the
        // decoded kernels index.
        for (int k = 0; k < 4; ++k)
          for (int64_t c = 0; c < in; ++c) w[size_t(k * in + c)] = float(((bytes[c] >> (2 * k)) & 3) - 1);
      }
      for (int64_t b = 0; b < rows; ++b) {
        // The kernels add to acc, so it must start at zero for each pair of input row and packed
        // row.
        float acc[4] = {0, 0, 0, 0};
        if (rows >= decodeOnceRows) decoded(xs + b * in, w.data(), in, acc);
        else kernel(xs + b * in, ws + r * in, in, acc);
        // The outputs of one packed row lie a quarter apart: with 8 outputs the quarter is 2, so
        // packed row 1 fills outputs 1, 3, 5 and 7. Different packed rows write different
        // elements, which lets the tasks fill out without locking.
        for (int k = 0; k < 4; ++k) store(out, b * outFeatures + r + k * quarter, acc[k] * scale);
      }
    }
  });
}

// The static local is initialized once even when several threads call first. The hasKernel test
// keeps an existing registration of that name instead of adding a second one.
const tensor::fast::CustomKernel& sharedKernel() {
  static const tensor::fast::CustomKernel kernel = [] {
    if (!tensor::fast::hasKernel(kernelName)) tensor::fast::registerKernel(kernelName, &run);
    return tensor::fast::customKernel(kernelName, {"x", "packed_weights", "weight_scale"}, {"out"});
  }();
  return kernel;
}

} // namespace

// Outputs that share a byte are a quarter of the height apart, not neighbours; run and unpack rely
// on the same layout.
Array pack(const std::vector<int8_t>& weights, int64_t out, int64_t in) {
  if (out <= 0 || in <= 0 || out % 4 != 0 || int64_t(weights.size()) != out * in)
    throw std::invalid_argument("ternary packing needs [out, in] with out a positive multiple of 4");
  const int64_t quarter = out / 4;
  std::vector<uint8_t> bytes(size_t(quarter * in), 0);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t c = 0; c < in; ++c) {
      const int w = weights[size_t(o * in + c)];
      if (w < -1 || w > 1) throw std::invalid_argument("ternary packing takes only -1, 0 and +1");
      // With out = 8 the quarter is 2, so output 5 goes to row 5 % 2 = 1 with k = 5 / 2 = 2; a
      // weight of +1 becomes code 2 shifted by 4, which is 32. OR is enough because the bytes
      // start at zero and each weight has its own two bits.
      bytes[size_t((o % quarter) * in + c)] |= uint8_t((w + 1) << (2 * (o / quarter)));
    }
  return Array(bytes, {quarter, in}, tensor::uint8);
}

// Reverses pack: whatever pack accepted comes back unchanged and in the same row order.
std::vector<int8_t> unpack(const Array& packedArray) {
  if (packedArray.ndim() != 2 || packedArray.dtype() != tensor::uint8)
    throw std::invalid_argument("packed ternary weights are uint8 [rows, in]");
  // The loop below indexes the raw bytes as dense rows, so a strided view is made contiguous and
  // the array evaluated before its data pointer is taken.
  Array packed = tensor::contiguous(packedArray);
  packed.eval();
  const int64_t quarter = packed.shape(0), in = packed.shape(1);
  std::vector<int8_t> weights(size_t(4 * quarter * in));
  const uint8_t* bytes = packed.data<uint8_t>();
  for (int64_t r = 0; r < quarter; ++r)
    for (int64_t c = 0; c < in; ++c)
      for (int k = 0; k < 4; ++k)
        weights[size_t((r + k * quarter) * in + c)] = int8_t(((bytes[r * in + c] >> (2 * k)) & 3) - 1);
  return weights;
}

Array matmul(const Array& x, const Array& packed, const Array& scale, bool invert, int64_t outFeatures) {
  if (x.ndim() != 2) throw std::invalid_argument("bitlinear_matmul takes x as [rows, in]");
  const int64_t rows = x.shape(0), in = x.shape(1);
  // The sizes are narrowed to int for the template arguments and the grid below, so larger values
  // are refused rather than truncated.
  if (in > INT32_MAX || outFeatures > INT32_MAX || rows * outFeatures / 4 > INT32_MAX)
    throw std::invalid_argument("bitlinear_matmul: sizes beyond the launch grid");
  // The kernel accepts only float32 input, so other types are converted here; the scale keeps its
  // type, which also becomes the output type.
  Array input = x.dtype() == tensor::float32 ? x : tensor::asType(x, tensor::float32);
  // The grid describes one group of 32 for each pair of input row and packed row. The CPU
  // implementation in run does not read it and takes its widths from the template arguments, so
  // those must agree with the output shape.
  auto outputs = sharedKernel()({input, packed, scale},
                                {{"T", scale.dtype()},
                                 {"invert_weight_scales", invert},
                                 {"in_features", int(in)},
                                 {"out_features", int(outFeatures)}},
                                {32, int(rows * outFeatures / 4), 1}, {32, 1, 1}, {{rows, outFeatures}},
                                {scale.dtype()});
  return outputs[0];
}

Array quantizeActivations(const Array& x) {
  Array f = tensor::asType(x, tensor::float32);
  // The maximum keeps its last axis so that it broadcasts over its own row. The floor keeps the
  // division finite for an all-zero row, whose levels then stay 0.
  Array absmax = tensor::maximum(tensor::max(tensor::abs(f), -1, true), Array(1e-5f));
  Array s = tensor::divide(Array(127.0f), absmax);
  // A row whose largest magnitude is 2 gets s = 63.5, so 0.5 becomes 31.75, rounds to level 32 and
  // comes back as about 0.504.
  Array levels = tensor::clip(tensor::round(tensor::multiply(f, s)), Array(-128.0f), Array(127.0f));
  return tensor::asType(tensor::divide(levels, s), x.dtype());
}

} // namespace bitlinear

BitLinear::BitLinear(int64_t in, int64_t out, bool withBias, bool invert)
    : inFeatures(in), outFeatures(out), invertWeightScales(invert) {
  // The input width must divide by 4 as well, which is stricter than the kernel and pack, where
  // any positive input width will do.
  if (in <= 0 || out <= 0 || in % 4 != 0 || out % 4 != 0)
    throw std::invalid_argument("BitLinear widths must be positive multiples of 4, got " + std::to_string(in) +
                                " and " + std::to_string(out));
  // A placeholder of the right shape for the loaded weights. Zero bytes hold code 0, which means
  // weight -1, so an unloaded layer does not act as a zero matrix.
  weight = tensor::zeros({(out + 3) / 4, in}, tensor::uint8);
  // Without a bias the array stays default-constructed, and operator() tests that with valid().
  if (withBias) bias = tensor::zeros({out});
  weightScale = Array(std::vector<float>{1.0f}, {1});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("weight_scale", weightScale);
}

Array BitLinear::executeMatmulKernel(const Array& x, const Array& packed) const {
  if (x.ndim() < 2) throw std::invalid_argument("BitLinear takes inputs of at least two dimensions");
  // The packed weights have a quarter of the output rows, so the comparison multiplies by 4; a
  // mismatch is reported here before any reshaping.
  if (x.shape(-1) != packed.shape(1) || packed.shape(0) * 4 != outFeatures)
    throw std::invalid_argument("BitLinear: the input width or the packed weights do not match the layer");
  // The kernel takes only two dimensions, so the leading ones are merged and restored afterwards:
  // [2, 5, in] runs as [10, in] and returns as [2, 5, out].
  Array flat = x.ndim() > 2 ? tensor::reshape(x, {-1, x.shape(-1)}) : x;
  Array out = bitlinear::matmul(flat, packed, weightScale, invertWeightScales, outFeatures);
  if (x.ndim() > 2) {
    tensor::Shape shape = x.shape();
    shape.back() = outFeatures;
    out = tensor::reshape(out, shape);
  }
  return out;
}

void BitLinear::addInputNorm(float eps) {
  inputNorm = std::make_shared<tn::RMSNorm>(inFeatures, eps);
  registerModule("rms_norm", inputNorm);
}

Array BitLinear::operator()(const Array& x0) const {
  // The norm has to come before the quantization, whose step size follows the largest magnitude in
  // each row of what it is given.
  const Array x = inputNorm ? (*inputNorm)(x0) : x0;
  Array y = executeMatmulKernel(quantizeActivations ? bitlinear::quantizeActivations(x) : x, weight);
  if (!bias.valid()) return y;
  if (!scalesBias) return tensor::add(y, bias);
  // The product is already scaled, so scaling the bias separately equals scaling the whole sum.
  // Only element 0 counts, as in the kernel, and the cast makes the multiplication run in the
  // bias's own type.
  const Array scale = tensor::slice(weightScale, 0, 0, 1).asType(bias.dtype());
  return tensor::add(y, tensor::multiply(bias, invertWeightScales ? tensor::reciprocal(scale) : scale));
}

// ---- Configuration -----------------------------------------------------------------------------

namespace {
void requireMultipleOfFour(int64_t value, const char* key) {
  if (value % 4 != 0) throw DecodingError(key, std::string(key) + " must be a multiple of 4 for ternary layers");
}
} // namespace

BitnetConfiguration BitnetConfiguration::decode(const json& input) {
  requireObject(input);
  // Every later read uses this adjusted copy, not the raw input, so rope settings must be looked
  // up in j.
  const json j = withRopeParameters(input);
  BitnetConfiguration c;
  c.modelType = readString(j, "model_type", "bitnet");
  // Absent keys take the published configuration's defaults (the 2B4T shape); key-value heads
  // written null are the query heads.
  c.hiddenSize = readInt(j, "hidden_size", 2560);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 30);
  c.intermediateSize = readInt(j, "intermediate_size", 6912);
  c.attentionHeads = readInt(j, "num_attention_heads", 20);
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  c.vocabularySize = readInt(j, "vocab_size", 128256);
  c.headDimensions = readOptionalInt(j, "head_dim");
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 2048);
  // Has to follow the read of the query heads, which it takes as an argument.
  c.kvHeads = readKeyValueHeads(j, 5, c.attentionHeads);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.hiddenAct = readString(j, "hidden_act", "relu2");
  // The result is dropped, since BitnetMLP looks the activation up again; a lookup that throws
  // therefore fails while decoding and not while the model is built.
  gatedActivation(c.hiddenAct);
  c.ropeTheta = readFloat(j, "rope_theta", 500000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  // Untied unless the configuration ties, as the published model reads it.
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  // A missing or null section leaves all five optionals empty, so the layers multiply by their
  // scale and get no input norm.
  if (auto q = j.find("quantization_config"); q != j.end() && !q->is_null()) {
    if (!q->is_object()) throw DecodingError("quantization_config", "expected an object");
    // Missing and null entries both read as absent, while any other non-string value is an error
    // that names the full key path.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto v = q->find(key);
      if (v == q->end() || v->is_null()) return std::nullopt;
      if (!v->is_string()) throw DecodingError(std::string("quantization_config.") + key, "expected a string");
      return v->get<std::string>();
    };
    c.quantMethod = text("quant_method");
    c.linearClass = text("linear_class");
    c.quantizationMode = text("quantization_mode");
    // Null is tested first so that it counts as not given, and the optional stays empty for
    // encode.
    if (q->contains("use_rms_norm") && !(*q)["use_rms_norm"].is_null())
      c.useInputNorm = readBool(*q, "use_rms_norm");
    if (q->contains("rms_norm_eps") && !(*q)["rms_norm_eps"].is_null())
      c.inputNormEps = readFloat(*q, "rms_norm_eps");
  }
  // Returns the width of one head, which the checks below need. The defaults give 2560 / 20 = 128,
  // hence 2560 query outputs and 5 · 128 = 640 key and value outputs, both multiples of 4.
  const int64_t width = checkDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                          c.kvHeads, c.headDimensions, c.vocabularySize);
  if (!c.headDimensions) requireEvenHeadWidth(width);
  // BitLinear would reject such widths as well, but checking here reports the configuration key at
  // fault.
  requireMultipleOfFour(c.hiddenSize, "hidden_size");
  requireMultipleOfFour(c.intermediateSize, "intermediate_size");
  // Every projection width (heads · head width) must pack into whole bytes too.
  if ((c.kvHeads * width) % 4 != 0 || (c.attentionHeads * width) % 4 != 0)
    throw DecodingError("head_dim", "attention projection widths must be multiples of 4 for ternary layers");
  return c;
}

// Writes the resolved values, so defaults that decode filled in appear as explicit keys, while
// empty optionals are left out.
json BitnetConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["num_key_value_heads"] = kvHeads;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  if (hiddenAct != "relu2") j["hidden_act"] = hiddenAct;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // The section appears only if at least one of its five known entries was given; other entries of
  // the section are not kept by decode.
  if (quantMethod || linearClass || quantizationMode || useInputNorm || inputNormEps) {
    json q = json::object();
    if (quantMethod) q["quant_method"] = *quantMethod;
    if (linearClass) q["linear_class"] = *linearClass;
    if (quantizationMode) q["quantization_mode"] = *quantizationMode;
    if (useInputNorm) q["use_rms_norm"] = *useInputNorm;
    if (inputNormEps) q["rms_norm_eps"] = *inputNormEps;
    j["quantization_config"] = q;
  }
  return j;
}

// ---- Modules -----------------------------------------------------------------------------------

namespace {
/// A ternary projection as the checkpoints' layer class computes it.
std::shared_ptr<BitLinear> projection(const BitnetConfiguration& args, int64_t in, int64_t out, bool bias) {
  // The direction of the scale is fixed for each layer at construction, from the quantization
  // entries, so all projections of a model agree on it.
  auto layer = std::make_shared<BitLinear>(in, out, bias, args.dividesByWeightScale());
  layer->quantizeActivations = true;
  layer->scalesBias = args.scalesBias();
  // An absent flag counts as false, so an epsilon given alone adds no norm.
  if (args.useInputNorm.value_or(false)) {
    // transformers' default epsilon for these norms is 1e-6.
    layer->addInputNorm(args.inputNormEps.value_or(1e-6f));
  }
  return layer;
}
} // namespace

BitnetAttention::BitnetAttention(const BitnetConfiguration& args) : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  const int64_t width = args.headWidth();
  // The usual 1 / sqrt(head width) factor for the attention scores: a width of 128 gives about
  // 0.088.
  scale = std::pow(float(width), -0.5f);
  qProj = projection(args, args.hiddenSize, heads * width, args.attentionBias);
  // Keys and values may have fewer heads than the queries but the same head width, so with 20
  // query heads and 5 key-value heads these outputs are a quarter as wide.
  kProj = projection(args, args.hiddenSize, kvHeads * width, args.attentionBias);
  vProj = projection(args, args.hiddenSize, kvHeads * width, args.attentionBias);
  oProj = projection(args, heads * width, args.hiddenSize, args.attentionBias);
  attnSubNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  rope = initializeRope(int(width), args.ropeTheta, args.ropeTraditional, args.ropeScaling,
                        ropeMaxPositions(args.maxPositionEmbeddings));
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("attn_sub_norm", attnSubNorm);
}

Array BitnetAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Turns [b, l, n · width] into [b, n, l, width]; the -1 lets reshape work out the head width, so
  // one helper serves both head counts.
  auto split = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array queries = split((*qProj)(x), heads);
  Array keys = split((*kProj)(x), kvHeads);
  Array values = split((*vProj)(x), kvHeads);
  std::optional<RoPEOffset> offset;
  // The offset is read once, before the cache is handed to attentionWithCacheUpdate, so queries
  // and keys are rotated from the same position. Without a cache it stays empty.
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Undoes split: the transpose brings the heads next to their token again before the reshape
  // joins them, otherwise values of different tokens would mix.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*oProj)((*attnSubNorm)(out));
}

BitnetMLP::BitnetMLP(const BitnetConfiguration& args) : activation(gatedActivation(args.hiddenAct)) {
  // Used when the lookup returns an empty function, which operator() could not call.
  if (!activation) activation = [](const Array& x) { return tn::silu(x); };
  // The published MLP has no biases, whatever "mlp_bias" says.
  gateProj = projection(args, args.hiddenSize, args.intermediateSize, false);
  downProj = projection(args, args.intermediateSize, args.hiddenSize, false);
  upProj = projection(args, args.hiddenSize, args.intermediateSize, false);
  // Sized to the intermediate width because it normalizes the gated product before the down
  // projection.
  ffnSubNorm = std::make_shared<tn::RMSNorm>(args.intermediateSize, args.rmsNormEps);
  registerModule("gate_proj", gateProj);
  registerModule("down_proj", downProj);
  registerModule("up_proj", upProj);
  registerModule("ffn_sub_norm", ffnSubNorm);
}

Array BitnetMLP::operator()(const Array& x) const {
  // The activation applies to the gate branch only; the up branch enters the product linearly.
  Array gated = tensor::multiply(activation((*gateProj)(x)), (*upProj)(x));
  return (*downProj)((*ffnSubNorm)(gated));
}

BitnetTransformerBlock::BitnetTransformerBlock(const BitnetConfiguration& args) {
  attention = std::make_shared<BitnetAttention>(args);
  mlp = std::make_shared<BitnetMLP>(args);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Both sublayers normalize only their own input and add the result to the unnormalized stream, so
// the residual path runs through the block unchanged.
Array BitnetTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  // The feed-forward part reads h, which already includes the attention result, so the two steps
  // cannot be swapped or run side by side.
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

BitnetModelInner::BitnetModelInner(const BitnetConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  // Every block is built from the same configuration, and its position in the vector is the order
  // in which it runs.
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<BitnetTransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array BitnetModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  // The final norm is applied here, after the last block, so callers get hidden states that are
  // ready for the output head.
  return (*norm)(runDecoderBlocks((*embedTokens)(ids), layers, cache, "BitnetModel"));
}

// Members are initialized in declaration order, and configuration is declared after vocabularySize
// and kvHeadCounts, so both read the argument before it is moved from. Moving configuration ahead
// of them in the class would break that.
BitnetModel::BitnetModel(BitnetConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), configuration(std::move(c)) {
  model = std::make_shared<BitnetModelInner>(configuration);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, which is what operator() tests to pick the output
  // projection.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array BitnetModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // A tied model reuses the embedding table as its output matrix, so both branches give one score
  // per vocabulary entry.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput BitnetModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty list is passed on as a null pointer, which means running without caches, rather than
  // as a list with no entry for any block.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap BitnetModel::sanitize(tn::ArrayMap weights) const {
  // Passes the same tie flag that decided whether the constructor made an output head, so the
  // remaining keys fit the modules that exist.
  return sanitizeDecoderWeights(std::move(weights), configuration.tieWordEmbeddings);
}

} // namespace pellucor
