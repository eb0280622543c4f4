/*
 * Holds the shape records of four model families and derives matrix shapes from such a record.
 * Each baseline is built once, on first use, and handed out by reference; knownArchitectures
 * gathers copies of the four under their family. The layer mask holds one code per layer, and the
 * full, linear and short-convolution tests go by it, not by the numeric fields. ManifestReader.cpp
 * compares a manifest with a record field by field, so a number changed here changes which packs
 * load.
 */
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

const char* modelFamilyName(ModelFamily family) {
  switch (family) {
    case ModelFamily::gemma4: return "gemma4";
    case ModelFamily::qwen36: return "qwen36";
    case ModelFamily::lfm2moe: return "lfm2moe";
    case ModelFamily::flint: return "flint";
  }
  // Reached only by a value that has no case above, which would then be written as gemma4.
  return "gemma4";
}

// The match is exact and case-sensitive. The names must stay the ones modelFamilyName returns,
// since validateArch compares with that text and familyFromManifest parses it here.
std::optional<ModelFamily> modelFamilyFromName(const std::string& name) {
  if (name == "gemma4") return ModelFamily::gemma4;
  if (name == "qwen36") return ModelFamily::qwen36;
  if (name == "lfm2moe") return ModelFamily::lfm2moe;
  if (name == "flint") return ModelFamily::flint;
  return std::nullopt;
}

// Only an overflow of int64_t stops the process; zero and negative products pass through.
static int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation("architecture shape product overflows");
  return r;
}


// Layers run from 0 to the mask's size less one, so an empty mask refuses every layer.
// layerIsDenseFFN does not come through here and has no such bound.
uint8_t ArchConfig::maskCode(int64_t layer) const {
  if (layer < 0 || layer >= static_cast<int64_t>(fullAttentionLayerMask.size()))
    contractViolation("layer number outside the layer mask");
  return fullAttentionLayerMask[static_cast<size_t>(layer)];
}

bool ArchConfig::hasLinearAttentionLayers() const {
  for (uint8_t code : fullAttentionLayerMask)
    if (code == linearAttentionLayer) return true;
  return false;
}

// Works from the full-attention sizes. For gemma4, q = 16 * 512 = 8192 gives (8192, 2816), (2 *
// 512 = 1024, 2816) and (2816, 8192), then (2112, 2816) and (2816, 2112). Repeats stay in the
// list: for lfm2moe q = 32 * 64 = 2048 equals hiddenSize, so (2048, 2048) comes twice.
std::vector<std::pair<int64_t, int64_t>> ArchConfig::decodeInt4GEMVShapes() const {
  std::vector<std::pair<int64_t, int64_t>> shapes;
  int64_t q = mul(numHeads, fullHeadDim);
  // The output gate doubles the rows of this product only: qwen36 has q = 16 * 256 = 4096 and gets
  // 8192 rows here, while the product back to hiddenSize still takes q inputs.
  shapes.emplace_back(attnOutputGate ? mul(q, 2) : q, hiddenSize);
  shapes.emplace_back(mul(numFullKVHeads, fullHeadDim), hiddenSize);
  shapes.emplace_back(hiddenSize, q);
  if (hasLinearAttentionLayers()) {
    shapes.emplace_back(linearAttention.qkvDim(), hiddenSize);
    shapes.emplace_back(linearAttention.valueDim(), hiddenSize);
    shapes.emplace_back(hiddenSize, linearAttention.valueDim());
  }
  shapes.emplace_back(intermediateSize, hiddenSize);
  shapes.emplace_back(hiddenSize, intermediateSize);
  if (sharedExpertIntermediateSize > 0) {
    shapes.emplace_back(sharedExpertIntermediateSize, hiddenSize);
    shapes.emplace_back(hiddenSize, sharedExpertIntermediateSize);
  }
  return shapes;
}

// qwen36 gives (256, 2048) and the gate's single row (1, 2048); the other three baselines give
// just the first pair.
std::vector<std::pair<int64_t, int64_t>> ArchConfig::decodeInt8GEMVShapes() const {
  std::vector<std::pair<int64_t, int64_t>> shapes{{numExperts, hiddenSize}};
  if (sharedExpertGated) shapes.emplace_back(1, hiddenSize);
  return shapes;
}

// Each index in `full` must be below `count`, as the write is not bounds-checked.
static std::vector<uint8_t> mask(size_t count, uint8_t fill, std::initializer_list<size_t> full) {
  std::vector<uint8_t> m(count, fill);
  for (size_t layer : full) m[layer] = fullAttentionLayer;
  return m;
}

// This record also supplies the values validateArch assumes for some optional manifest fields when
// they are absent, so changing its flags or attentionScale alters how such packs are read.
const ArchConfig& ArchConfig::gemma4_26B_A4B() {
  static const ArchConfig c = [] {
    ArchConfig a;
    a.hiddenSize = 2816; a.intermediateSize = 2112; a.moeIntermediateSize = 704; a.numHeads = 16; a.numKVHeads = 8;
    a.numFullKVHeads = 2; a.headDim = 256; a.fullHeadDim = 512; a.vocabSize = 262144; a.slidingWindow = 1024;
    a.finalLogitSoftcap = 30.0; a.ropeTheta = 10000.0; a.fullRopeTheta = 1000000.0; a.partialRotaryFactor = 0.25;
    a.numLayers = 30; a.numExperts = 128; a.topKExperts = 8; a.tieWordEmbeddings = true; a.attentionKEqV = true;
    a.fullAttentionLayerMask = mask(30, slidingWindowLayer, {5, 11, 17, 23, 29});
    a.hiddenActivation = "gelu_pytorch_tanh"; a.family = ModelFamily::gemma4; a.attnOutputGate = false;
    a.attentionScale = 1.0; a.embeddingScaledBySqrtHidden = true; a.routerScaled = true; a.ffnSandwichNorms = true;
    a.sharedExpertGated = false; a.ropeNeoxSubdim = false; a.linearAttention = LinearAttentionConfig::none();
    a.numDenseLayers = 0; a.maxPositionEmbeddings = 262144; a.sharedExpertIntermediateSize = 0;
    return a;
  }();
  return c;
}

const ArchConfig& ArchConfig::qwen36_35B_A3B() {
  static const ArchConfig c = [] {
    ArchConfig a;
    a.hiddenSize = 2048; a.intermediateSize = 512; a.moeIntermediateSize = 512; a.numHeads = 16; a.numKVHeads = 2;
    a.numFullKVHeads = 2; a.headDim = 256; a.fullHeadDim = 256; a.vocabSize = 248320; a.slidingWindow = 0;
    a.finalLogitSoftcap = 0.0; a.ropeTheta = 10000000.0; a.fullRopeTheta = 10000000.0; a.partialRotaryFactor = 0.25;
    a.numLayers = 40; a.numExperts = 256; a.topKExperts = 8; a.tieWordEmbeddings = false; a.attentionKEqV = false;
    a.fullAttentionLayerMask = std::vector<uint8_t>(40, linearAttentionLayer);
    for (size_t l = 3; l < 40; l += 4) a.fullAttentionLayerMask[l] = fullAttentionLayer;
    a.hiddenActivation = "silu"; a.family = ModelFamily::qwen36; a.attnOutputGate = true; a.attentionScale = 0.0625;
    a.embeddingScaledBySqrtHidden = false; a.routerScaled = false; a.ffnSandwichNorms = false;
    a.sharedExpertGated = true; a.ropeNeoxSubdim = true; a.linearAttention = {16, 32, 128, 128, 4};
    a.numDenseLayers = 0; a.maxPositionEmbeddings = 262144; a.sharedExpertIntermediateSize = 0;
    return a;
  }();
  return c;
}

const ArchConfig& ArchConfig::lfm25_24B_A2B() {
  static const ArchConfig c = [] {
    ArchConfig a;
    a.hiddenSize = 2048; a.intermediateSize = 11776; a.moeIntermediateSize = 1536; a.numHeads = 32; a.numKVHeads = 8;
    a.numFullKVHeads = 8; a.headDim = 64; a.fullHeadDim = 64; a.vocabSize = 128000; a.slidingWindow = 0;
    a.finalLogitSoftcap = 0.0; a.ropeTheta = 10000000.0; a.fullRopeTheta = 10000000.0; a.partialRotaryFactor = 1.0;
    a.numLayers = 40; a.numExperts = 64; a.topKExperts = 4; a.tieWordEmbeddings = true; a.attentionKEqV = false;
    a.fullAttentionLayerMask = std::vector<uint8_t>(40, shortConvLayer);
    for (size_t l = 2; l < 40; l += 4) a.fullAttentionLayerMask[l] = fullAttentionLayer;
    a.hiddenActivation = "silu"; a.family = ModelFamily::lfm2moe; a.attnOutputGate = false; a.attentionScale = 0.125;
    a.embeddingScaledBySqrtHidden = false; a.routerScaled = false; a.ffnSandwichNorms = false;
    // Not all zero, although no layer in the mask is linear. decodeInt4GEMVShapes goes by the
    // mask, so this adds no linear-attention shapes.
    a.sharedExpertGated = false; a.ropeNeoxSubdim = false; a.linearAttention = {0, 0, 0, 0, 3};
    a.numDenseLayers = 2; a.maxPositionEmbeddings = 131072; a.sharedExpertIntermediateSize = 0;
    return a;
  }();
  return c;
}

const ArchConfig& ArchConfig::flint_40B_A2_5B() {
  static const ArchConfig c = [] {
    ArchConfig a;
    a.hiddenSize = 2048; a.intermediateSize = 6144; a.moeIntermediateSize = 512; a.numHeads = 32; a.numKVHeads = 4;
    a.numFullKVHeads = 4; a.headDim = 128; a.fullHeadDim = 128; a.vocabSize = 150144; a.slidingWindow = 513;
    a.finalLogitSoftcap = 0.0; a.ropeTheta = 10000.0; a.fullRopeTheta = 10000.0; a.partialRotaryFactor = 1.0;
    a.numLayers = 49; a.numExperts = 256; a.topKExperts = 6; a.tieWordEmbeddings = false; a.attentionKEqV = false;
    a.fullAttentionLayerMask = std::vector<uint8_t>(49, slidingWindowLayer);
    // Together with the next line this makes 14 of the 49 layers full: 0, 1, 48 and the eleven
    // from 5 to 45 in steps of 4.
    a.fullAttentionLayerMask[0] = a.fullAttentionLayerMask[1] = a.fullAttentionLayerMask[48] = fullAttentionLayer;
    for (size_t l = 5; l <= 45; l += 4) a.fullAttentionLayerMask[l] = fullAttentionLayer;
    a.hiddenActivation = "silu"; a.family = ModelFamily::flint; a.attnOutputGate = false;
    // Equals 1/sqrt(128), 128 being headDim. validateArch compares doubles exactly, so the
    // manifest's number must read back to this same double.
    a.attentionScale = 0.08838834764831843; a.embeddingScaledBySqrtHidden = false; a.routerScaled = false;
    a.ffnSandwichNorms = false; a.sharedExpertGated = false; a.ropeNeoxSubdim = false;
    a.linearAttention = LinearAttentionConfig::none(); a.numDenseLayers = 2; a.maxPositionEmbeddings = 262144;
    a.sharedExpertIntermediateSize = 1024;
    return a;
  }();
  return c;
}

const std::map<ModelFamily, ArchConfig>& ArchConfig::knownArchitectures() {
  static const std::map<ModelFamily, ArchConfig> table{{ModelFamily::gemma4, gemma4_26B_A4B()},
                                                       {ModelFamily::qwen36, qwen36_35B_A3B()},
                                                       {ModelFamily::lfm2moe, lfm25_24B_A2B()},
                                                       {ModelFamily::flint, flint_40B_A2_5B()}};
  return table;
}

}  // namespace skerrow
