/*
 * Decodes and checks a JSON configuration, builds an image-and-text model from it, and turns
 * prompts into logits. Decoding refuses bad sizes first, because the constructors index the
 * per-stage lists and divide widths without checking again. In a prompt with an image, pixels pass
 * through the vision tower and the projector, and the result takes the place of the image token
 * among the text embeddings; the decoder then runs over that sequence in chunks and fills the
 * caches that later forward calls continue from. The names and list positions registered in the
 * constructors form the weight keys, and the two sanitize functions rename incoming keys to match
 * them.
 */
#include "PellucorVLM/Models/FastVLM.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include "Tensor/Primitive.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

/// Integer part of a · ratio in single precision.
std::int64_t scaledWidth(std::int64_t a, float ratio) { return std::int64_t(float(a) * ratio); }

// Tells an absent key from one of the wrong type, so the error names the actual problem. The array
// is returned by reference, not copied, so j must outlive its use.
const json& requiredArray(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an array.");
  return *v;
}

// The first call runs only for its exceptions: by the time the optional is dereferenced, the key
// is known to be present and to hold an array.
std::vector<std::int64_t> requiredInts(const json& j, const char* key) {
  requiredArray(j, key);
  return *optionalInts(j, key);
}

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

std::int64_t FastVLMConfiguration::VisionConfiguration::expandedChannels() const {
  // The product is cut to a whole number: a last width of 1536 with ratio 2 gives 3072. An empty
  // list gives 0, so back() is not reached on it. The tower's last convolution, the pooling head
  // and the mm_hidden_size check all depend on this width.
  return embedDimensions.empty() ? 0 : scaledWidth(embedDimensions.back(), classHeadRatio);
}

// Reads the keys first and checks them afterwards, since the limits tie several lists together.
// The checks are ordered too: list lengths come first because the loops below index the lists by
// stage.
FastVLMConfiguration::VisionConfiguration FastVLMConfiguration::VisionConfiguration::decode(const json& j) {
  requireObject(j);
  VisionConfiguration c;
  c.classHeadRatio = readFloat(j, "cls_ratio");
  c.downPatchSize = readInt(j, "down_patch_size");
  c.downStride = readInt(j, "down_stride");
  // Elements are tested one by one, so a number such as 1 in place of true is refused instead of
  // being converted.
  for (const auto& v : requiredArray(j, "downsamples")) {
    if (!v.is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, "downsamples", "Expected booleans.");
    c.downSamples.push_back(v.get<bool>());
  }
  c.embedDimensions = requiredInts(j, "embed_dims");
  c.hiddenSize = readInt(j, "hidden_size");
  c.imageSize = readInt(j, "image_size");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.layers = requiredInts(j, "layers");
  c.layerScaleInitValue = readFloat(j, "layer_scale_init_value");
  c.mlpRatios = requiredInts(j, "mlp_ratios");
  c.numClasses = readInt(j, "num_classes");
  c.patchSize = readInt(j, "patch_size");
  // A null entry means the stage has no positional convolution. It is stored as an empty optional,
  // not dropped, so that entry i still belongs to stage i.
  for (const auto& v : requiredArray(j, "pos_embs_shapes")) {
    if (v.is_null()) {
      c.posEmbedShapes.emplace_back(std::nullopt);
      continue;
    }
    // The size test comes before v[0] and v[1] are read. Only the first two values are used.
    if (!v.is_array() || v.size() < 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
      throw DecodingError(DecodingError::Kind::typeMismatch, "pos_embs_shapes", "Expected null or two integers per stage.");
    c.posEmbedShapes.emplace_back(std::pair{v[0].get<std::int64_t>(), v[1].get<std::int64_t>()});
  }
  c.projectionDim = readInt(j, "projection_dim");
  c.repMixerKernelSize = readInt(j, "repmixer_kernel_size");
  c.tokenMixers = *readStrings(j, "token_mixers");

  // The tower's construction limits, refused before anything is allocated.
  const size_t n = c.layers.size();
  // Down-sampling happens between stages, so five stages need only four entries in that list. At
  // least one embedding width is required even with no stages, because the stem reads front() and
  // the final expansion reads back().
  if (c.embedDimensions.size() < std::max<size_t>(n, 1) || c.mlpRatios.size() < n || c.tokenMixers.size() < n ||
      c.posEmbedShapes.size() < n || c.downSamples.size() + 1 < n)
    throw DecodingError("layers", "every per-stage list needs an entry for each stage");
  if (n > 64) throw DecodingError("layers", "too many stages");
  for (std::int64_t e : c.embedDimensions) requireAtLeast(e, 1, "embed_dims");
  for (std::int64_t e : c.embedDimensions) checkedElements({e, e, 49}, "embed_dims");
  requireAtLeast(c.projectionDim, 1, "projection_dim");
  // The down-sampling and repmixer kernels are checked only where a patch embedding or a repmixer
  // block is built from them.
  bool patchEmbedding = false, repMixer = false;
  // The condition repeats the one under which buildFastViTNetwork inserts a PatchEmbed: a
  // down-sampling flag or a change of width. The two must change together, or a kernel could be
  // built from unchecked sizes.
  for (size_t i = 0; i + 1 < n; ++i)
    patchEmbedding = patchEmbedding || c.downSamples[i] || c.embedDimensions[i] != c.embedDimensions[i + 1];
  // A stage with no layers builds no mixer, so its mixer name does not make the kernel size
  // matter.
  for (size_t i = 0; i < n; ++i) repMixer = repMixer || (c.layers[i] > 0 && c.tokenMixers[i] == "repmixer");
  if (patchEmbedding) {
    requireAtLeast(c.downPatchSize, 1, "down_patch_size");
    requireAtLeast(c.downStride, 1, "down_stride");
    if (c.downPatchSize > 64) throw DecodingError("down_patch_size", "kernels are limited to 64");
  }
  if (repMixer) {
    requireAtLeast(c.repMixerKernelSize, 1, "repmixer_kernel_size");
    if (c.repMixerKernelSize > 64) throw DecodingError("repmixer_kernel_size", "kernels are limited to 64");
  }
  // Mixer names, MLP ratios and attention widths matter only where blocks are built, so a stage of
  // zero layers leaves the loop early. Its layer count is still checked first, which catches an
  // unacceptable count before it is compared with zero.
  for (size_t i = 0; i < n; ++i) {
    requireLayerCount(c.layers[i], "layers");
    if (c.layers[i] == 0) continue;
    const std::int64_t e = c.embedDimensions[i];
    if (c.tokenMixers[i] != "repmixer" && c.tokenMixers[i] != "attention")
      throw DecodingError("token_mixers", "Token mixer type: " + c.tokenMixers[i] + " not supported");
    if (c.mlpRatios[i] < 1 || c.mlpRatios[i] > 64) throw DecodingError("mlp_ratios", "mlp ratios must be between 1 and 64");
    // MHSA takes dim / 32 heads and reshapes to that count, so the width has to divide exactly:
    // 768 gives 24 heads, while 784 leaves a remainder of 16 and is refused.
    if (c.tokenMixers[i] == "attention" && e % 32 != 0)
      throw DecodingError("embed_dims", "attention stages need a width that is a multiple of 32");
    checkedElements({e, c.mlpRatios[i], e}, "mlp_ratios");
  }
  // This loop is separate from the one above because the positional convolution is built even for
  // a stage without layers.
  for (size_t i = 0; i < n; ++i)
    if (const auto& shape = c.posEmbedShapes[i]; shape && (shape->first < 1 || shape->second < 1 || shape->first > 64 || shape->second > 64))
      throw DecodingError("pos_embs_shapes", "kernel sides must be between 1 and 64");
  // PatchEmbed's first convolution uses one group per input channel, and a grouped convolution
  // needs an output width divisible by its group count. Going from 96 to 192 passes; 96 to 128 is
  // refused.
  for (size_t i = 0; i + 1 < n; ++i) {
    const std::int64_t e = c.embedDimensions[i], next = c.embedDimensions[i + 1];
    if ((c.downSamples[i] || e != next) && next % e != 0)
      throw DecodingError("embed_dims", "a stage's width must be a multiple of the previous one's");
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // as well.
  if (!(c.classHeadRatio > 0) || !std::isfinite(c.classHeadRatio) || c.classHeadRatio > 64)
    throw DecodingError("cls_ratio", "cls_ratio must be positive");
  // The expansion convolution has one group per channel of the last stage, so its output must be a
  // multiple of that width. With a last width of 1536, ratio 2 gives 3072 and passes; ratio 1.5
  // gives 2304, leaves 768 over and is refused.
  const std::int64_t expanded = c.expandedChannels(), last = c.embedDimensions.back();
  if (expanded < 1 || expanded % last != 0)
    throw DecodingError("cls_ratio", "the expansion width must be a multiple of the last stage's width");
  checkedElements({expanded, c.projectionDim}, "projection_dim");
  // These are the dimensions of the expansion convolution's kernel: its output channels, 3 × 3
  // positions, and one input channel per group.
  checkedElements({expanded, 9, 1}, "cls_ratio");
  // The same 0.0625 sets the reduced width of the squeeze block in FastViTHDModel. An expansion of
  // 16 leaves one channel; 15 gives 0.9375, which is cut to zero and would leave a convolution
  // without outputs.
  if (scaledWidth(expanded, 0.0625f) < 1) throw DecodingError("cls_ratio", "the expansion width is too small");
  return c;
}

// Writes the same keys that decode reads, including sizes the tower's construction does not use,
// so a configuration survives a round trip.
json FastVLMConfiguration::VisionConfiguration::encode() const {
  json shapes = json::array();
  // A stage without a shape is written as null to hold its place in the list. The two integers in
  // braces become a JSON array, the form decode expects.
  for (const auto& s : posEmbedShapes) shapes.push_back(s ? json{s->first, s->second} : json(nullptr));
  return json{{"cls_ratio", classHeadRatio},      {"down_patch_size", downPatchSize},
              {"down_stride", downStride},        {"downsamples", downSamples},
              {"embed_dims", embedDimensions},    {"hidden_size", hiddenSize},
              {"image_size", imageSize},          {"intermediate_size", intermediateSize},
              {"layers", layers},                 {"layer_scale_init_value", layerScaleInitValue},
              {"mlp_ratios", mlpRatios},          {"num_classes", numClasses},
              {"patch_size", patchSize},          {"pos_embs_shapes", shapes},
              {"projection_dim", projectionDim},  {"repmixer_kernel_size", repMixerKernelSize},
              {"token_mixers", tokenMixers}};
}

// Does not check that j is an object; FastVLMConfiguration::decode has done so before it calls
// this. The image token index alone may be absent.
FastVLMConfiguration::BaseConfiguration FastVLMConfiguration::BaseConfiguration::decode(const json& j) {
  BaseConfiguration c;
  c.modelType = readString(j, "model_type");
  c.imageTokenIndexValue = readOptionalInt(j, "image_token_index");
  c.eosTokenId = readInt(j, "eos_token_id");
  c.multimodalProjectorType = readString(j, "mm_projector_type");
  c.multimodalProjectorHiddenSize = readInt(j, "mm_hidden_size");
  c.tokenizerModelMaxLength = readInt(j, "tokenizer_model_max_length");
  c.tokenizerPaddingSide = readString(j, "tokenizer_padding_side");
  return c;
}

json FastVLMConfiguration::BaseConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"eos_token_id", eosTokenId},
         {"mm_projector_type", multimodalProjectorType},
         {"mm_hidden_size", multimodalProjectorHiddenSize},
         {"tokenizer_model_max_length", tokenizerModelMaxLength},
         {"tokenizer_padding_side", tokenizerPaddingSide}};
  // An absent index stays absent in the output, so a default is not written out as if the
  // configuration had stated it.
  if (imageTokenIndexValue) j["image_token_index"] = *imageTokenIndexValue;
  return j;
}

// Reads the number of linear layers from the projector's type name: "mlp2x_gelu" gives 2, and a
// name that does not fit the pattern, such as "linear", gives 1. "mlp0x_gelu" yields 0, which
// decode refuses.
std::int64_t FastVLMConfiguration::projectorDepth() const {
  static const std::regex pattern("^mlp(\\d+)x_gelu$");
  std::smatch match;
  const std::string& type = baseConfiguration.multimodalProjectorType;
  if (!std::regex_match(type, match, pattern)) return 1;
  // A number past the 64-bit range reads as the usual depth of 2.
  try {
    // The pattern admits digits only, so the conversion can fail by range but not by form.
    return std::stoll(match[1].str());
  } catch (const std::out_of_range&) {
    return 2;
  }
}

// Text and base settings are both read from the top level of j, while the vision settings have
// their own object. The checks that compare the parts come last, once all three are filled in.
FastVLMConfiguration FastVLMConfiguration::decode(const json& j) {
  requireObject(j);
  FastVLMConfiguration c;
  const json* vision = find(j, "vision_config");
  if (!vision) throw DecodingError(DecodingError::Kind::keyNotFound, "vision_config", "No value associated with key vision_config.");
  try {
    c.visionConfiguration = VisionConfiguration::decode(*vision);
  } catch (const DecodingError& e) {
    // Puts the outer key in front of the path, so a fault in embed_dims is reported as
    // vision_config.embed_dims. The error's kind and description are kept.
    throw DecodingError(e.kind(), "vision_config." + e.codingPath(), e.description());
  }
  // The text keys stand at the top level of a configuration that extends Qwen2Config: absent ones
  // take its defaults, the rotary base 10000 among them.
  c.textConfiguration = Qwen2VLConfiguration::TextConfiguration::decode(j, Qwen2VLConfiguration::TextConfiguration::qwen2);
  if (!c.textConfiguration.ropeThetaValue) c.textConfiguration.ropeThetaValue = 10000.0f;
  c.baseConfiguration = BaseConfiguration::decode(j);

  const auto& t = c.textConfiguration;
  const std::int64_t headDim = checkDecoderSizes(t.hiddenSize, t.hiddenLayers, t.intermediateSize, t.attentionHeads,
                                                 t.kvHeads, std::nullopt, t.vocabularySize);
  // Rotary embeddings turn channels in pairs, so a head of odd width would leave one channel
  // without a partner.
  requireEvenHeadWidth(headDim);
  const std::int64_t depth = c.projectorDepth();
  if (depth < 1 || depth > 64) throw DecodingError("mm_projector_type", "the projector needs between 1 and 64 layers");
  requireAtLeast(c.baseConfiguration.multimodalProjectorHiddenSize, 1, "mm_hidden_size");
  // The projector's first linear layer takes mm_hidden_size inputs and is fed the tower's expanded
  // channels. A mismatch would otherwise surface only as a shape error once an image is run.
  if (c.baseConfiguration.multimodalProjectorHiddenSize != c.visionConfiguration.expandedChannels())
    throw DecodingError("mm_hidden_size", "mm_hidden_size must equal the vision tower's output width");
  checkedElements({c.baseConfiguration.multimodalProjectorHiddenSize, t.hiddenSize}, "mm_hidden_size");
  return c;
}

// The parts are merged into one flat object, with only the vision settings nested. Where the text
// and base parts both write a key, update() lets the base value win.
json FastVLMConfiguration::encode() const {
  json j = textConfiguration.encode();
  j.update(baseConfiguration.encode());
  j["vision_config"] = visionConfiguration.encode();
  return j;
}

namespace fastvlm {

// ---- Vision blocks -------------------------------------------------------------------------------

SEBlock::SEBlock(std::int64_t in, float ratio) {
  // The bottleneck width is cut to a whole number: 3072 channels at 0.0625 give 192. The caller
  // has to pick sizes that leave at least one.
  const std::int64_t r = scaledWidth(in, ratio);
  reduce = std::make_shared<tn::Conv2d>(in, r, 1, 1, 0, 1, 1, true);
  expand = std::make_shared<tn::Conv2d>(r, in, 1, 1, 0, 1, 1, true);
  registerModule("reduce", reduce);
  registerModule("expand", expand);
}

Array SEBlock::operator()(const Array& x) const {
  // Averages over height and width of a channels-last array and keeps both axes at length 1. The
  // resulting [B, 1, 1, C] gates then broadcast over the grid, scaling each channel by a factor
  // between 0 and 1.
  Array s = tensor::mean(x, {1, 2}, true);
  s = tensor::sigmoid((*expand)(tn::relu((*reduce)(s))));
  return tensor::multiply(x, s);
}

// The squeeze block is optional. When it is null, no "se" module is registered and the
// convolution's output goes straight to the activation.
MobileOneBlock::MobileOneBlock(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                               std::int64_t padding, std::int64_t groups, std::shared_ptr<SEBlock> block)
    : se(std::move(block)) {
  reparamConv = std::make_shared<tn::Conv2d>(in, out, kernel, stride, padding, 1, groups, true);
  registerModule("reparam_conv", reparamConv);
  if (se) registerModule("se", se);
}

Array MobileOneBlock::operator()(const Array& x) const {
  Array y = (*reparamConv)(x);
  if (se) y = (*se)(y);
  return tn::gelu(y);
}

ReparamLargeKernelConv::ReparamLargeKernelConv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                                               std::int64_t groups) {
  // Padding of kernel / 2 keeps the grid size at stride 1 for an odd kernel. With kernel 7 and
  // stride 2, a side of 64 becomes 32.
  lkbReparam = std::make_shared<tn::Conv2d>(in, out, kernel, stride, kernel / 2, 1, groups, true);
  registerModule("lkb_reparam", lkbReparam);
}

Array ReparamLargeKernelConv::operator()(const Array& x) const { return tn::gelu((*lkbReparam)(x)); }

// The work is split in two: the first convolution has one group per input channel and changes
// resolution and width, then a 1 × 1 convolution mixes the channels. With in groups, embedDim must
// be a multiple of in.
PatchEmbed::PatchEmbed(std::int64_t patchSize, std::int64_t stride, std::int64_t in, std::int64_t embedDim) {
  proj.push_back(std::make_shared<ReparamLargeKernelConv>(in, embedDim, patchSize, stride, in));
  proj.push_back(std::make_shared<MobileOneBlock>(embedDim, embedDim, 1, 1, 0, 1));
  registerModules("proj", proj);
}

Array PatchEmbed::operator()(const Array& x) const { return (*proj[1])((*proj[0])(x)); }

ReparamConv::ReparamConv(std::int64_t dim, tensor::IntOrPair kernel, tensor::IntOrPair padding) {
  // One group per channel, so channels do not mix here. The stride is 1, and the caller picks the
  // padding that keeps the grid size.
  reparamConv = std::make_shared<tn::Conv2d>(dim, dim, kernel, 1, padding, 1, dim, true);
  registerModule("reparam_conv", reparamConv);
}

// The running statistics are registered as parameters next to weight and bias, so they have weight
// keys of their own. Until they are replaced, mean 0 and variance 1 make the layer nearly an
// identity.
BatchNorm::BatchNorm(std::int64_t features, float e)
    : weight(tensor::ones({features})), bias(tensor::zeros({features})), runningMean(tensor::zeros({features})),
      runningVar(tensor::ones({features})), eps(e) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("running_mean", runningMean);
  registerParameter("running_var", runningVar);
}

// Normalises with the stored mean and variance and takes nothing from the batch, so an image's
// result does not depend on its neighbours. Weight and deviation are folded into one factor:
// weight 1 and variance 4 give about 0.5. The statistics broadcast along the last axis, so the
// input must be channels-last.
Array BatchNorm::operator()(const Array& x) const {
  Array scale = tensor::multiply(weight, tensor::rsqrt(tensor::add(runningVar, Array(eps))));
  return tensor::add(tensor::multiply(tensor::subtract(x, runningMean), scale), bias);
}

ConvWithNorm::ConvWithNorm(std::int64_t in, std::int64_t out) {
  // A 7 × 7 kernel with padding 3 keeps the grid size, which the residual sums around ConvFFN rely
  // on. The convolution has no bias because the normalisation after it adds one. With in groups,
  // out must be a multiple of in.
  conv = std::make_shared<tn::Conv2d>(in, out, 7, 1, 3, 1, in, false);
  bn = std::make_shared<BatchNorm>(out);
  registerModule("conv", conv);
  registerModule("bn", bn);
}

ConvFFN::ConvFFN(std::int64_t dim, std::int64_t hidden) {
  conv = std::make_shared<ConvWithNorm>(dim, dim);
  fc1 = std::make_shared<tn::Conv2d>(dim, hidden, 1, 1, 0, 1, 1, true);
  fc2 = std::make_shared<tn::Conv2d>(hidden, dim, 1, 1, 0, 1, 1, true);
  registerModule("conv", conv);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

// Spatial mixing comes first, then the 1 × 1 convolutions widen and narrow the channels. There is
// no residual here; the blocks that call this scale the result and add it themselves.
Array ConvFFN::operator()(const Array& x) const { return (*fc2)(tn::gelu((*fc1)((*conv)(x)))); }

// The layer scale has shape [1, 1, dim] and so broadcasts over batch and grid, giving one factor
// per channel. It starts at one, whatever layer_scale_init_value says.
RepMixerBlock::RepMixerBlock(std::int64_t dim, std::int64_t kernelSize, float mlpRatio)
    : layerScale(tensor::ones({1, 1, dim})) {
  tokenMixer = std::make_shared<ReparamConv>(dim, kernelSize, kernelSize / 2);
  convffn = std::make_shared<ConvFFN>(dim, scaledWidth(dim, mlpRatio));
  registerModule("token_mixer", tokenMixer);
  registerModule("convffn", convffn);
  registerParameter("layer_scale", layerScale);
}

// The mixer's output replaces x instead of being added to it; the residual sum runs around the
// feed-forward part only. Both terms must keep the mixer's grid size and width.
Array RepMixerBlock::operator()(const Array& x) const {
  Array y = (*tokenMixer)(x);
  return tensor::add(y, tensor::multiply(layerScale, (*convffn)(y)));
}

LayerNormChannel::LayerNormChannel(std::int64_t features, float e)
    : weight(tensor::ones({features})), bias(tensor::zeros({features})), eps(e) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

// Normalises across the channels of each grid position separately, with the mean square deviation
// as variance. Channels {1, 3} have mean 2 and variance 1 and come out near {-1, 1} before weight
// and bias. The small eps keeps a position with equal channels from dividing by zero.
Array LayerNormChannel::operator()(const Array& x) const {
  Array u = tensor::mean(x, -1, true);
  Array centred = tensor::subtract(x, u);
  Array s = tensor::mean(tensor::multiply(centred, centred), -1, true);
  return tensor::add(tensor::multiply(weight, tensor::multiply(centred, tensor::rsqrt(tensor::add(s, Array(eps))))), bias);
}

// Heads are 32 channels wide, so a width of 1536 gives 48 of them, and the scale is 1/√32, about
// 0.177. The division drops a remainder, hence the multiple-of-32 rule in decode.
MHSA::MHSA(std::int64_t dim) : numHeads(dim / 32), scale(std::pow(32.0f, -0.5f)) {
  qkv = std::make_shared<tn::Linear>(dim, 3 * dim, false);
  proj = std::make_shared<tn::Linear>(dim, dim, true);
  registerModule("qkv", qkv);
  registerModule("proj", proj);
}

Array MHSA::operator()(const Array& x) const {
  const std::int64_t b = x.shape(0), h = x.shape(1), w = x.shape(2), c = x.shape(3), n = h * w;
  Array seq = tensor::reshape(x, {b, n, c}); // row-major grid order, channels last
  // One linear layer yields queries, keys and values together. The transpose turns [B, N, 3,
  // heads, headDim] into [3, B, heads, N, headDim], so that a slice along the first axis picks out
  // one of the three in the layout attention takes.
  Array all = tensor::transpose(tensor::reshape((*qkv)(seq), {b, n, 3, numHeads, headDim}), {2, 0, 3, 1, 4});
  auto part = [&](int i) { return tensor::squeeze(tensor::slice(all, 0, i, i + 1), 0); };
  Array out = tensor::fast::scaledDotProductAttention(part(0), part(1), part(2), scale);
  // The heads are moved back behind the positions before the reshape; without that, the reshape
  // would interleave values of different positions.
  out = (*proj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, n, c}));
  return tensor::reshape(out, {b, h, w, c});
}

AttentionBlock::AttentionBlock(std::int64_t dim, float mlpRatio)
    : layerScale1(tensor::ones({1, 1, dim})), layerScale2(tensor::ones({1, 1, dim})) {
  norm = std::make_shared<LayerNormChannel>(dim, 1e-5f);
  tokenMixer = std::make_shared<MHSA>(dim);
  convffn = std::make_shared<ConvFFN>(dim, scaledWidth(dim, mlpRatio));
  registerModule("norm", norm);
  registerModule("token_mixer", tokenMixer);
  registerModule("convffn", convffn);
  // These two names are in camel case, unlike RepMixerBlock's "layer_scale". VisionModel::sanitize
  // rewrites "layer_scale_1" and "layer_scale_2" to them, so the spelling must match on both
  // sides.
  registerParameter("layerScale1", layerScale1);
  registerParameter("layerScale2", layerScale2);
}

// Attention sees the normalised input while the sum uses the raw one. The feed-forward part gets h
// without a further layer norm, as ConvFFN has its own batch normalisation.
Array AttentionBlock::operator()(const Array& x) const {
  Array h = tensor::add(x, tensor::multiply(layerScale1, (*tokenMixer)((*norm)(x))));
  return tensor::add(h, tensor::multiply(layerScale2, (*convffn)(h)));
}

// Registers the member, not the parameter, which is empty after the move.
Stage::Stage(std::vector<UnaryPtr> blocks) : layers(std::move(blocks)) { registerModules("layers", layers); }

// A stage without blocks hands its input through unchanged.
Array Stage::operator()(const Array& x) const {
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h);
  return h;
}

// Produces one flat list holding, per stage, an optional positional convolution, the stage, and an
// optional PatchEmbed. Positions in it become part of the weight keys: two stages joined by a
// PatchEmbed are network.0, network.1 and network.2, and a positional convolution on the second
// stage would move that stage to network.3. Adding or dropping an element therefore shifts the
// later keys.
std::vector<UnaryPtr> buildFastViTNetwork(const FastVLMConfiguration::VisionConfiguration& c) {
  std::vector<UnaryPtr> network;
  const size_t n = c.layers.size();
  for (size_t i = 0; i < n; ++i) {
    const std::int64_t e = c.embedDimensions[i];
    if (const auto& shape = c.posEmbedShapes[i])
      network.push_back(std::make_shared<ReparamConv>(e, tensor::IntOrPair(shape->first, shape->second),
                                                      tensor::IntOrPair(shape->first / 2, shape->first / 2)));
    std::vector<UnaryPtr> blocks;
    for (std::int64_t b = 0; b < c.layers[i]; ++b) {
      const std::string& mixer = c.tokenMixers[i];
      if (mixer == "repmixer")
        blocks.push_back(std::make_shared<RepMixerBlock>(e, c.repMixerKernelSize, float(c.mlpRatios[i])));
      else if (mixer == "attention")
        blocks.push_back(std::make_shared<AttentionBlock>(e, float(c.mlpRatios[i])));
      else
        throw std::invalid_argument("Token mixer type: " + mixer + " not supported");
    }
    // Pushed even when it has no blocks, so the stage still takes up its index.
    network.push_back(std::make_shared<Stage>(std::move(blocks)));
    // The last stage has no successor. Leaving here keeps the lines below from reading entry n of
    // the widths and entry n - 1 of the down-sampling flags, which need not exist.
    if (i + 1 == n) break;
    // A change of width alone also calls for a PatchEmbed, and the configured stride applies to it
    // as well.
    if (c.downSamples[i] || e != c.embedDimensions[i + 1])
      network.push_back(std::make_shared<PatchEmbed>(c.downPatchSize, c.downStride, e, c.embedDimensions[i + 1]));
  }
  return network;
}

ConvolutionalStem::ConvolutionalStem(std::int64_t e) {
  // Two of the three convolutions have stride 2, so the stem leaves a quarter of each side: 1024
  // becomes 512, then 256. The middle one works per channel, and the last is a 1 × 1 convolution
  // that mixes the channels.
  blocks.push_back(std::make_shared<MobileOneBlock>(3, e, 3, 2, 1, 1));
  blocks.push_back(std::make_shared<MobileOneBlock>(e, e, 3, 2, 1, e));
  blocks.push_back(std::make_shared<MobileOneBlock>(e, e, 1, 1, 0, 1));
  registerModules("blocks", blocks);
}

Array ConvolutionalStem::operator()(const Array& x) const { return (*blocks[2])((*blocks[1])((*blocks[0])(x))); }

GlobalPool2D::GlobalPool2D(std::int64_t channels, std::int64_t projectionDim)
    : proj(tensor::zeros({channels, projectionDim})) {
  registerParameter("proj", proj);
}

// Averaging over the grid gives [B, C], and the matrix maps it to [B, projectionDim]. The matrix
// starts as zeros, so the output is zero until weights replace it.
Array GlobalPool2D::operator()(const Array& x) const { return tensor::matmul(tensor::mean(x, {1, 2}), proj); }

FastViTHDModel::FastViTHDModel(const FastVLMConfiguration::VisionConfiguration& c) {
  patchEmbed = std::make_shared<ConvolutionalStem>(c.embedDimensions.front());
  network = buildFastViTNetwork(c);
  const std::int64_t last = c.embedDimensions.back(), expanded = c.expandedChannels();
  // The group count is the last stage's width, and the squeeze block works on the expanded width
  // because it runs after the convolution.
  convExp = std::make_shared<MobileOneBlock>(last, expanded, 3, 1, 1, last, std::make_shared<SEBlock>(expanded, 0.0625f));
  head = std::make_shared<GlobalPool2D>(expanded, c.projectionDim);
  registerModule("patch_embed", patchEmbed);
  registerModules("network", network);
  registerModule("conv_exp", convExp);
  registerModule("head", head);
}

// Takes channels-last images and returns the pooled projection, the expanded feature map and, on
// request, the intermediate states. The language model's prompt is built from the feature map; the
// pooled vector is not used for it.
FastViTHDModel::Output FastViTHDModel::operator()(const Array& pixels, bool outputHiddenStates) const {
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  if (pixels.ndim() != 4 || pixels.shape(3) != 3 || pixels.shape(1) < 1 || pixels.shape(2) < 1)
    throw VLMError::processing("The vision tower takes images [B, H, W, 3].");
  Array x = (*patchEmbed)(pixels);
  std::vector<Array> states;
  // The stem's output is the first state, followed by one per network element, so the list has
  // network.size() + 1 entries. The expanded map is not among them.
  if (outputHiddenStates) states.push_back(x);
  for (const auto& element : network) {
    x = (*element)(x);
    if (outputHiddenStates) states.push_back(x);
  }
  Array e = (*convExp)(x);
  return {(*head)(e), e, std::move(states)};
}

VisionModel::VisionModel(const FastVLMConfiguration::VisionConfiguration& c) {
  visionModel = std::make_shared<FastViTHDModel>(c);
  registerModule("vision_model", visionModel);
}

// Renames keys to the layout the constructors register. Names already in that layout match neither
// rule and pass through, so a second run changes nothing.
tn::ArrayMap VisionModel::sanitize(tn::ArrayMap weights) {
  // Needs two numbers in a row, which occurs where a block is addressed directly inside a stage:
  // "network.2.0." becomes "network.2.layers.0.". A key such as "network.1.proj.0." is not matched
  // and stays as it is.
  static const std::regex blockName("(.+)\\.vision_model.network.(\\d+)\\.(\\d+)\\.(.+)");
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    std::string k = key;
    // The trailing underscore in the pattern matters: "layer_scale_1" becomes "layerScale1", while
    // RepMixerBlock's plain "layer_scale" is left alone.
    for (size_t at = k.find("layer_scale_"); at != std::string::npos; at = k.find("layer_scale_", at))
      k.replace(at, 12, "layerScale");
    std::smatch match;
    if (k.find("vision_model.network") != std::string::npos && std::regex_search(k, match, blockName))
      k = match[1].str() + ".vision_model.network." + match[2].str() + ".layers." + match[3].str() + "." + match[4].str();
    out[k] = value;
  }
  return out;
}

// ---- Projector and language model ----------------------------------------------------------------

namespace {
// Holds no weights and does no arithmetic; it takes up a place in the projector's list. Linear
// layers thus sit at the even indices, as in "layers.0" and "layers.2".
class Gelu : public tn::Module {
public:
  const char* kind() const override { return "GELU"; }
};
} // namespace

Projector::Projector(const FastVLMConfiguration& c) {
  const std::int64_t h = c.textConfiguration.hiddenSize;
  layers.push_back(std::make_shared<tn::Linear>(c.baseConfiguration.multimodalProjectorHiddenSize, h, true));
  // A depth of 2 gives Linear, Gelu, Linear. The first layer changes from the tower's width to the
  // text width, and the rest keep it.
  for (std::int64_t i = 1; i < c.projectorDepth(); ++i) {
    layers.push_back(std::make_shared<Gelu>());
    layers.push_back(std::make_shared<tn::Linear>(h, h, true));
  }
  registerModules("layers", layers);
}

Array Projector::operator()(const Array& x) const {
  Array h = x;
  for (const auto& layer : layers) {
    // Layers are told apart by type: whatever is not a Linear is treated as an activation. A new
    // kind of layer in this list would need its own case here.
    if (auto* linear = dynamic_cast<tn::Linear*>(layer.get())) h = (*linear)(h);
    else h = tn::gelu(h);
  }
  return h;
}

LanguageModel::LanguageModel(const Qwen2VLConfiguration::TextConfiguration& c)
    : kvHeads(size_t(c.hiddenLayers), c.kvHeads) {
  const std::int64_t width = c.hiddenSize / c.attentionHeads;
  // The MLP's gate runs the activation "hidden_act" names, as Qwen2's does.
  const auto gateActivation = PixtralVision::FeedForward::gateActivation(c.hiddenAct(), "hidden_act");
  // Called by the decoder to describe a block. The argument is ignored, so the blocks all have the
  // same shape.
  auto block = [&](std::int64_t) {
    PreNormBlockShape shape;
    shape.attention.hiddenSize = c.hiddenSize;
    shape.attention.heads = c.attentionHeads;
    shape.attention.kvHeads = c.kvHeads;
    shape.attention.headWidth = width;
    shape.attention.qkvBias = true;
    // The attention scale is one over the square root of the head width: width 64 gives 0.125.
    shape.attention.scale = std::pow(float(width), -0.5f);
    shape.attention.rope = std::make_shared<StandardRoPE>(int(width), c.ropeTraditional(), c.ropeTheta(), 1.0f);
    shape.intermediateSize = c.intermediateSize;
    shape.gateActivation = gateActivation;
    shape.rmsNormEps = c.rmsNormEps();
    return shape;
  };
  model = std::make_shared<PreNormDecoder>(c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps(), block);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and the call operator uses that to choose the
  // embedding matrix for the output.
  if (!c.tieWordEmbeddings()) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

// Takes token ids or ready-made embeddings; if both are given, the embeddings win and the ids are
// not looked up. A null caches pointer means running without a cache.
Array LanguageModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                                const std::optional<Array>& inputEmbedding) const {
  // Every caller passes one or the other; neither is a programming error.
  if (!ids && !inputEmbedding) fatalError("one of inputs or inputEmbedding must be non-nil");
  Array h = inputEmbedding ? *inputEmbedding : (*model->embedTokens)(*ids);
  h = (*model->norm)(runDecoderBlocks(h, model->layers, caches, "FastVLM"));
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// Cuts the prompt at the first image token, which appears in neither half, and shortens the halves
// so that text plus n image positions fit into maxLength. Image positions are not cut: if they
// alone exceed the limit, this throws. A maxLength below 1 turns the limit off.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> splitTextTokensForMultimodal(
    const std::vector<std::int64_t>& ids, std::int64_t imageTokenId, std::int64_t n, std::int64_t maxLength,
    const std::string& side) {
  const auto at = std::find(ids.begin(), ids.end(), imageTokenId);
  if (at == ids.end())
    throw VLMError::processing("FastVLM prompt is missing image token " + std::to_string(imageTokenId) + ".");
  std::vector<std::int64_t> before(ids.begin(), at), after(at + 1, ids.end());
  if (maxLength < 1) return {before, after};
  if (maxLength < n)
    throw VLMError::processing("FastVLM image features (" + std::to_string(n) + ") exceed tokenizer_model_max_length (" +
                               std::to_string(maxLength) + ").");
  // With 5 tokens before, 10 after, 256 image positions and a limit of 260, the overflow is 11.
  // Since n is at most maxLength here, the overflow cannot exceed the number of text tokens, so
  // the two cuts below remove all of it.
  std::int64_t overflow = std::int64_t(before.size() + after.size()) + n - maxLength;
  if (overflow < 1) return {before, after};
  std::string lower = side;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  // Removes as much of the overflow as this half can give and leaves the rest in overflow for the
  // next call. The order of the two calls therefore decides which half loses tokens first.
  auto cut = [&](std::vector<std::int64_t>& part, bool fromStart) {
    const auto k = std::min<std::int64_t>(overflow, std::int64_t(part.size()));
    if (fromStart) part.erase(part.begin(), part.begin() + k);
    else part.erase(part.end() - k, part.end());
    overflow -= k;
  };
  // In the example, "left" drops all 5 tokens before the image and the first 6 after it; any other
  // side drops all 10 after it and the last 1 before it. Either way 4 remain, which with 256 makes
  // 260.
  if (lower == "left") {
    cut(before, true);
    cut(after, true);
  } else {
    cut(after, false);
    cut(before, false);
  }
  return {before, after};
}

} // namespace fastvlm

// ---- Messages ------------------------------------------------------------------------------------

json FastVLMMessageGenerator::generate(const Chat::Message& message) const {
  json map = json::object();
  map["role"] = std::string(rawValue(message.role));
  // Images are placed ahead of the text whatever their order in the message.
  map["content"] = contentParts(message, MessageContentLayout::imagesThenText);
  addToolMetadata(map, message);
  return map;
}

std::vector<json> FastVLMMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<json> out;
  // A system message with empty text is left out, so the prompt does not get an empty system turn.
  for (const auto& message : messages)
    if (!(message.role == Chat::Role::system && message.content.empty())) out.push_back(generate(message));
  return out;
}

// ---- Model ---------------------------------------------------------------------------------------

FastVLM::FastVLM(FastVLMConfiguration configuration) : config(std::move(configuration)) {
  // Reads config, not the constructor's parameter, which has already been moved from. The modules
  // are registered below under the prefixes that the weight keys carry.
  visionTower = std::make_shared<fastvlm::VisionModel>(config.visionConfiguration);
  languageModel = std::make_shared<fastvlm::LanguageModel>(config.textConfiguration);
  mmProjector = std::make_shared<fastvlm::Projector>(config);
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("mm_projector", mmProjector);
}

// Offers the decoder's blocks only; the vision tower and the projector are not in the list.
std::vector<tn::ModulePtr> FastVLM::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

// Without pixels, this embeds ids row by row and keeps their batch shape; the mask is not
// consulted. With pixels, only the first row of ids, mask and features is used, and the result is
// [1, text + image positions, hidden size]. Throws if the prompt has no image token.
Array FastVLM::inputEmbeddings(const Array& ids, const std::optional<Array>& pixels, const std::optional<Array>& mask,
                               const PrefillParameters* encoding) const {
  const auto& embed = *languageModel->model->embedTokens;
  const std::int64_t vocabulary = config.textConfiguration.vocabularySize;
  auto embedTokens = [&](const std::vector<std::int64_t>& tokens) {
    // The range is checked on the 64-bit values, before they are narrowed to 32 bits, so a large
    // id cannot wrap around into a valid one.
    for (std::int64_t t : tokens)
      if (t < 0 || t >= vocabulary)
        throw VLMError::processing("The prompt holds token " + std::to_string(t) + ", outside the vocabulary.");
    std::vector<std::int32_t> narrow(tokens.begin(), tokens.end());
    return embed(Array(narrow, {std::int64_t(narrow.size())}, tensor::int32));
  };
  if (!pixels) {
    const auto all = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
    // Tokens were embedded as one flat list; the reshape restores rows and columns and leaves the
    // embedding width to be worked out.
    return tensor::reshape(embedTokens(all), {ids.shape(0), ids.shape(1), -1});
  }
  if (pixels->ndim() != 4 || pixels->shape(1) != 3)
    throw VLMError::processing("FastVLM takes image pixels [B, 3, H, W].");
  // Pixels take on the data type of the stem's first kernel, then move from channels-first to the
  // channels-last order the tower checks for.
  const Array& stemWeight = visionTower->visionModel->patchEmbed->blocks[0]->reparamConv->weight;
  Array x = tensor::transpose(tensor::asType(*pixels, stemWeight.dtype()), {0, 2, 3, 1});
  Array features = (*visionTower->visionModel)(x).features;
  // Flattens the grid row by row, so a 16 × 16 map becomes 256 positions of the prompt.
  features = tensor::reshape(features, {features.shape(0), -1, features.shape(3)});
  features = (*mmProjector)(features);
  if (encoding) encoding->encodeImages({features});

  std::vector<std::int64_t> tokens = tensor::asType(tensor::slice(ids, 0, 0, 1), tensor::int64).toVector<std::int64_t>();
  if (mask) {
    const auto row = tensor::asType(tensor::slice(*mask, 0, 0, 1), tensor::int64).toVector<std::int64_t>();
    // Finds the first position with the largest mask value and sums the mask for the length. This
    // assumes one unbroken run of ones: 0 0 1 1 1 gives start 2 and count 3, which drops padding
    // on the left, and 1 1 1 0 0 gives start 0 and count 3, which drops it on the right. An
    // all-zero mask leaves no tokens, and the split below then throws for want of an image token.
    std::int64_t start = 0, count = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i] > row[size_t(start)]) start = std::int64_t(i);
      count += row[i];
    }
    // Mask values above 1 would make the sum longer than the row; the clamp keeps the end of the
    // copied range within the tokens.
    count = std::clamp<std::int64_t>(count, 0, std::int64_t(tokens.size()) - start);
    tokens = std::vector<std::int64_t>(tokens.begin() + start, tokens.begin() + start + count);
  }
  const std::int64_t n = features.shape(1);
  auto [before, after] = fastvlm::splitTextTokensForMultimodal(tokens, config.baseConfiguration.imageTokenIndex(), n,
                                                               config.baseConfiguration.tokenizerModelMaxLength,
                                                               config.baseConfiguration.tokenizerPaddingSide);
  // One image per prompt: further image tokens have no features and are left out.
  std::erase(after, config.baseConfiguration.imageTokenIndex());
  std::vector<Array> pieces;
  // An empty half is skipped, so no lookup is made with zero tokens. The image piece is always
  // added.
  if (!before.empty()) pieces.push_back(embedTokens(before));
  // Drops the batch axis to match the [tokens, width] text pieces, and casts to the embedding
  // weight's type before the pieces are joined.
  pieces.push_back(tensor::asType(tensor::squeeze(tensor::slice(features, 0, 0, 1), 0), embed.weight.dtype()));
  if (!after.empty()) pieces.push_back(embedTokens(after));
  return tensor::expandDims(tensor::concatenate(pieces, 0), 0);
}

// Embeds the whole prompt once and then feeds it to the decoder in ranges. Chunking has to work on
// embeddings, not ids, because the image positions have no token ids of their own.
PrepareResult FastVLM::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>&,
                               const PrefillParameters& prefill) {
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  std::optional<Array> pixels;
  // An image entry whose pixel array is not valid counts as no image, and the prompt takes the
  // text-only path.
  if (input.image && input.image->pixels.valid()) pixels = input.image->pixels;
  const Array embeddings = inputEmbeddings(ids, pixels, input.text.mask, &prefill);
  // The language model expects a null pointer, not an empty list, when there are no caches.
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  Array logits = prefillInChunks(embeddings.shape(1), caches, prefill, [&](std::int64_t s, std::int64_t e) {
    return (*languageModel)(std::nullopt, cacheList, tensor::slice(embeddings, 1, s, e));
  });
  return PrepareResult{std::nullopt, LMOutput(logits)};
}

// Runs token ids only and does not look at images. Image content reaches these steps through the
// caches filled by prepare, so a call without caches sees just the tokens it is given.
LMOutput FastVLM::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*languageModel)(ids, caches.empty() ? nullptr : &caches));
}

// Applies three renamings in turn: projector keys, the language model's output head, then the
// vision tower's keys. The tied-embedding setting is passed on because a tied model has no lmHead
// to receive weights.
tn::ArrayMap FastVLM::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    // "mm_projector.0.weight" becomes "mm_projector.layers.0.weight". The search resumes 12
    // characters on, past the name just handled, so the replacement is not found again and the
    // loop ends.
    std::string k = key;
    // Published "mm_projector.N" lands on the layer list; a converted name stays as it is.
    for (size_t at = k.find("mm_projector"); at != std::string::npos; at = k.find("mm_projector", at + 12))
      if (k.compare(at + 12, 7, ".layers") != 0) k.replace(at, 12, "mm_projector.layers");
    out[k] = value;
  }
  const auto& t = config.textConfiguration;
  out = sanitizeNestedOutputHead(std::move(out), "language_model.", t.tieWordEmbeddings(), languageModel->lmHead,
                                 t.hiddenSize, t.vocabularySize, kind(), t.tieWordEmbeddingsValue.has_value(),
                                 "model.embed_tokens.");
  return fastvlm::VisionModel::sanitize(std::move(out));
}

} // namespace pellucor
