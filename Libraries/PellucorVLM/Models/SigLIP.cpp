/*
 * Encodes a batch of channels-last images into one feature vector per patch. A strided convolution
 * cuts the patches, learned position vectors are added, pre-norm attention layers mix them, and a
 * closing norm finishes the result. The constructors divide by configured sizes without testing
 * them, so validate has to accept a configuration first. The registered module names form the
 * weight keys, and VisionModel::sanitize brings checkpoint tensors into the layout the convolution
 * expects.
 */
#include "PellucorVLM/Models/SigLIP.h"

#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>
#include "Tensor/Primitive.h"

namespace pellucor::siglip {

using tensor::Array;
namespace tn = tensor::nn;

// The lower bounds come first because the checks after them divide by the head count and the patch
// size.
void VisionConfiguration::validate(const char* record) const {
  const ConfigurationReader r = decoderconfig::limits(record);
  r.requireAtLeast("hidden_size", hiddenSize, 1);
  r.requireLayerCount("num_hidden_layers", hiddenLayers);
  r.requireAtLeast("intermediate_size", intermediateSize, 1);
  r.requireAtLeast("num_attention_heads", attentionHeads, 1);
  r.requireAtLeast("patch_size", patchSize, 1);
  r.requireAtLeast("num_channels", channels, 1);
  if (hiddenSize % attentionHeads != 0)
    r.refuse("num_attention_heads", "The input feature dimensions should be divisible by the number of heads");
  // A smaller image would give a grid of zero patches.
  if (imageSize < patchSize)
    r.refuse("image_size", "must be at least one patch (" + std::to_string(patchSize) + "), got " +
                               std::to_string(imageSize));
  // These three bound the larger tensors: the patch grid times the width, the patch kernel, and an
  // MLP weight matrix.
  r.requireProduct("image_size", {patchesPerSide(), patchesPerSide(), hiddenSize});
  r.requireProduct("patch_size", {patchSize, patchSize, channels, hiddenSize});
  r.requireProduct("intermediate_size", {hiddenSize, intermediateSize});
  if (!(std::isfinite(layerNormEps) && layerNormEps >= 0.0f)) r.refuse("layer_norm_eps", "must be a finite number >= 0");
}

// ---- Layers --------------------------------------------------------------------------------------

VisionEmbeddings::VisionEmbeddings(const VisionConfiguration& c) : numPositions(c.positions()) {
  // Kernel and stride are both the patch size and there is no padding, so patches don't overlap,
  // and pixels beyond the last whole patch are left out.
  patchEmbedding = std::make_shared<tn::Conv2d>(c.channels, c.hiddenSize, c.patchSize, c.patchSize, 0, 1, 1, true);
  positionEmbedding = std::make_shared<tn::Embedding>(numPositions, c.hiddenSize);
  // These strings are the weight keys; renaming one would stop the checkpoint's tensor from
  // finding its module.
  registerModule("patch_embedding", patchEmbedding);
  registerModule("position_embedding", positionEmbedding);
}

// Flattening turns the [B, rows, columns, hidden] grid into [B, patches, hidden], row by row. The
// position ids have a batch axis of 1 and broadcast over the images.
Array VisionEmbeddings::operator()(const Array& pixels) const {
  Array patches = tensor::flatten((*patchEmbedding)(pixels), 1, 2);
  // The smaller count keeps the ids inside the position table when there are more patches than
  // entries.
  const std::int64_t count = patches.shape(1), n = std::min(numPositions, count);
  std::vector<std::int32_t> ids(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) ids[size_t(i)] = std::int32_t(i);
  Array positions = (*positionEmbedding)(Array(ids, {1, n}, tensor::int32));
  // Positions are cast to the patches' type so that the sum keeps it.
  if (n == count) return tensor::add(patches, tensor::asType(positions, patches.dtype()));
  // Patches past the end of the table go on without a position vector, and the sequence keeps its
  // full length.
  Array head = tensor::add(tensor::slice(patches, 1, 0, n), tensor::asType(positions, patches.dtype()));
  return tensor::concatenate({head, tensor::slice(patches, 1, n, count)}, 1);
}

// The scale is one over the square root of the head width: 768 dimensions over 12 heads give 64
// and a scale of 0.125. The division is exact because validate requires the heads to divide the
// width.
VisionAttention::VisionAttention(std::int64_t dims, std::int64_t heads)
    : numHeads(heads), scale(std::pow(float(dims / heads), -0.5f)) {
  queryProj = std::make_shared<tn::Linear>(dims, dims, true);
  keyProj = std::make_shared<tn::Linear>(dims, dims, true);
  valueProj = std::make_shared<tn::Linear>(dims, dims, true);
  outputProj = std::make_shared<tn::Linear>(dims, dims, true);
  registerModule("q_proj", queryProj);
  registerModule("k_proj", keyProj);
  registerModule("v_proj", valueProj);
  registerModule("out_proj", outputProj);
}

Array VisionAttention::operator()(const Array& x, const tensor::fast::AttentionMask& mask) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  // Splits [B, L, dims] into [B, heads, L, head width], so that attention runs over the patches
  // within each head.
  auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {b, a.shape(1), numHeads, -1}), {0, 2, 1, 3});
  };
  Array out = tensor::fast::scaledDotProductAttention(heads((*queryProj)(x)), heads((*keyProj)(x)),
                                                      heads((*valueProj)(x)), scale, mask);
  // The axes must be swapped back before the reshape; otherwise values of different patches would
  // be joined into one vector.
  return (*outputProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

VisionMLP::VisionMLP(std::int64_t dims, std::int64_t hidden) {
  fc1 = std::make_shared<tn::Linear>(dims, hidden, true);
  fc2 = std::make_shared<tn::Linear>(hidden, dims, true);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

// Widens, applies the approximate GELU and narrows back. The exact GELU would give slightly
// different features from the same weights.
Array VisionMLP::operator()(const Array& x) const { return (*fc2)(tn::geluApprox((*fc1)(x))); }

EncoderLayer::EncoderLayer(const VisionConfiguration& c) {
  selfAttention = std::make_shared<VisionAttention>(c.hiddenSize, c.attentionHeads);
  layerNorm1 = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  mlp = std::make_shared<VisionMLP>(c.hiddenSize, c.intermediateSize);
  layerNorm2 = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.layerNormEps);
  registerModule("self_attn", selfAttention);
  registerModule("layer_norm1", layerNorm1);
  registerModule("mlp", mlp);
  registerModule("layer_norm2", layerNorm2);
}

// Each sublayer sees a normalised input but adds its result to the unnormalised one. The layer's
// output is therefore not normalised, which is why the model ends with a norm of its own.
Array EncoderLayer::operator()(const Array& x, const tensor::fast::AttentionMask& mask) const {
  Array h = tensor::add(x, (*selfAttention)((*layerNorm1)(x), mask));
  return tensor::add(h, (*mlp)((*layerNorm2)(h)));
}

Encoder::Encoder(const VisionConfiguration& c) {
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<EncoderLayer>(c));
  registerModules("layers", layers);
}

// Layers run in list order under the same mask, and each keeps the input's shape.
Array Encoder::operator()(const Array& x, const tensor::fast::AttentionMask& mask) const {
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h, mask);
  return h;
}

SigLipVisionModel::SigLipVisionModel(const VisionConfiguration& c) : config(c) {
  embeddings = std::make_shared<VisionEmbeddings>(c);
  encoder = std::make_shared<Encoder>(c);
  // The closing norm has its own epsilon, separate from the one the encoder layers share.
  postLayerNorm = std::make_shared<tn::LayerNorm>(c.hiddenSize, c.postLayerNormEps);
  registerModule("embeddings", embeddings);
  registerModule("encoder", encoder);
  registerModule("post_layernorm", postLayerNorm);
}

Array SigLipVisionModel::operator()(const Array& pixels) const {
  // Has to be a named local declared before the first product: it lasts until the return, while a
  // bare temporary would be gone at once.
  const tensor::TwoBytePromptInput twoBytes; // the tower's products keep a prompt's input on two bytes
  const std::int64_t p = config.patchSize, side = config.patchesPerSide();
  if (pixels.ndim() != 4 || pixels.shape(0) < 1 || pixels.shape(3) != config.channels)
    throw VLMError::processing("The vision tower takes images of " + std::to_string(config.channels) + " channels.");
  // Compares whole patches, not pixels. With patch size 14 and 16 patches per side, 224 to 237
  // pixels pass and 238 is refused. The convolution drops the remainder.
  if (pixels.shape(1) / p != side || pixels.shape(2) / p != side)
    throw VLMError::processing("The image is " + std::to_string(pixels.shape(2)) + " × " +
                               std::to_string(pixels.shape(1)) + " pixels; the vision tower takes " +
                               std::to_string(config.imageSize) + " × " + std::to_string(config.imageSize) + ".");
  Array x = (*embeddings)(pixels);
  // Done ahead of the encoder, so that its layers start from the patch kernel's element type when
  // the configuration asks for it.
  if (config.embeddingsInWeightType) x = tensor::asType(x, embeddings->patchEmbedding->weight.dtype());
  return (*postLayerNorm)((*encoder)(x));
}

// Adds the "vision_model" level to the weight keys; the encoding itself is done by the wrapped
// model.
VisionModel::VisionModel(const VisionConfiguration& c) : modelType(c.modelType) {
  visionModel = std::make_shared<SigLipVisionModel>(c);
  registerModule("vision_model", visionModel);
}

tn::ArrayMap VisionModel::sanitize(tn::ArrayMap weights) {
  tn::ArrayMap out;
  for (auto& [name, value] : weights) {
    // Stored position ids are dropped because VisionEmbeddings counts them out on each call and
    // has no parameter for them. "position_embedding" doesn't contain this text and is kept.
    if (name.find("position_id") != std::string::npos) continue;
    if (name.find("patch_embedding.weight") != std::string::npos) {
      if (value.ndim() != 4)
        throw VLMError::processing("The patch kernel \u201c" + name + "\u201d does not have four axes.");
      const auto& s = value.shape();
      // Tells the layouts apart by shape. [1152, 14, 14, 3] has equal middle axes no larger than
      // the first and is kept; [1152, 3, 14, 14] fails the test and is transposed to [1152, 14,
      // 14, 3].
      const bool channelsLast = s[1] == s[2] && s[0] >= s[1] && s[0] >= s[2];
      out.emplace(name, channelsLast ? value : tensor::transpose(value, {0, 2, 3, 1}));
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

} // namespace pellucor::siglip
