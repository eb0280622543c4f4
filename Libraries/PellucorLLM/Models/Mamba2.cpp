/*
 * Decodes and checks a Mamba-2 configuration, builds the network from it and turns token ids into
 * logits. Ids pass through the embedding, the residual blocks in order, the final norm and the
 * head; in each block the mixer cuts one projection into gate, convolution input and time steps.
 * State lives only in the caller's caches: slot 0 holds the tail of the convolution input and slot
 * 1 the scan state. Both are overwritten during a call, so the chunks of one sequence must be run
 * in order with the same caches.
 */
#include "PellucorLLM/Models/Mamba2.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

Mamba2Configuration Mamba2Configuration::decode(const json& j) {
  dc::requireObject(j);
  Mamba2Configuration c;
  c.modelType = dc::readString(j, "model_type", "mamba2");
  // Absent keys take the published configuration's defaults (128 heads of 64 over a width of 4096,
  // 64 layers).
  c.numHeads = dc::readInt(j, "num_heads", 128);
  c.headDim = dc::readInt(j, "head_dim", 64);
  c.vocabSize = dc::readInt(j, "vocab_size", 32768);
  c.hiddenSize = dc::readInt(j, "hidden_size", 4096);
  c.stateSize = dc::readInt(j, "state_size", 128);
  c.numHiddenLayers = dc::readInt(j, "num_hidden_layers", 64);
  c.layerNormEpsilon = dc::readFloat(j, "layer_norm_epsilon", 1e-5f);
  c.convKernel = dc::readInt(j, "conv_kernel", 4);
  c.nGroups = dc::readInt(j, "n_groups", 8); // the published model's default
  c.useBias = dc::readBool(j, "use_bias", false);
  c.useConvBias = dc::readBool(j, "use_conv_bias", true);
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = dc::readGatedActivation(j);
  if (auto limit = dc::optionalFloats(j, "time_step_limit")) c.timeStepLimit = *limit;
  // Falls back to the state_size read above, so that key has to be read first. When both are
  // present only this one sizes the mixer; state_size is merely kept and written back.
  c.ssmStateSize = dc::readInt(j, "ssm_state_size", c.stateSize);
  if (dc::find(j, "residual_in_fp32")) c.residualInFp32 = dc::readBool(j, "residual_in_fp32");

  ConfigurationReader reader(j, "Mamba2Configuration");
  reader.requireAtLeast("num_heads", c.numHeads, 1);
  reader.requireAtLeast("head_dim", c.headDim, 1);
  reader.requireAtLeast("vocab_size", c.vocabSize, 1);
  reader.requireAtLeast("hidden_size", c.hiddenSize, 1);
  reader.requireAtLeast("ssm_state_size", c.ssmStateSize, 1);
  reader.requireAtLeast("conv_kernel", c.convKernel, 1);
  // Has to come before the remainder below, which divides by n_groups.
  reader.requireAtLeast("n_groups", c.nGroups, 1);
  reader.requireLayerCount("num_hidden_layers", c.numHiddenLayers);
  // 128 heads in 8 groups give 16 heads a group. It also makes the inner width a multiple of the
  // group count, which groupedRMSNorm needs for its reshape: 8192 / 8 = 1024.
  if (c.numHeads % c.nGroups != 0) reader.refuse("n_groups", "must divide num_heads");
  const int64_t inner = reader.requireProduct("num_heads * head_dim", {c.numHeads, c.headDim});
  // The factor 2 stands for the B and C streams: 2 · 8 · 128 = 2048 with the defaults.
  const int64_t groupWidth = reader.requireProduct("n_groups * ssm_state_size", {2, c.nGroups, c.ssmStateSize});
  // The output width is the sum of the gate, the convolution input (x, B and C) and one time step
  // per head: 8192 + 10240 + 128 = 18560 with the defaults. It must stay in step with the width
  // the mixer's constructor gives in_proj.
  reader.requireProduct("in_proj", {c.hiddenSize, inner + groupWidth + inner + c.numHeads});
  reader.requireProduct("vocab_size * hidden_size", {c.vocabSize, c.hiddenSize, 4});
  reader.requireProduct("scan state", {c.numHeads, c.headDim, c.ssmStateSize, 4});
  // Checks the completed pair, so a list with a single entry is compared with the default of the
  // other bound.
  if (!c.limits().ordered())
    reader.refuse("time_step_limit", "the lower bound must not exceed the upper bound");
  return c;
}

nlohmann::ordered_json Mamba2Configuration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["num_heads"] = numHeads;
  j["head_dim"] = headDim;
  j["vocab_size"] = vocabSize;
  j["hidden_size"] = hiddenSize;
  j["state_size"] = stateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["layer_norm_epsilon"] = layerNormEpsilon;
  j["conv_kernel"] = convKernel;
  j["n_groups"] = nGroups;
  j["use_bias"] = useBias;
  j["use_conv_bias"] = useConvBias;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  j["time_step_limit"] = timeStepLimit;
  j["ssm_state_size"] = ssmStateSize;
  if (residualInFp32) j["residual_in_fp32"] = *residualInFp32;
  return j;
}

SSMTimeStepLimit Mamba2Configuration::limits() const { return SSMTimeStepLimit::fromList(timeStepLimit); }

// ---- Mixer -----------------------------------------------------------------------------------

Mamba2RMSNormGated::Mamba2RMSNormGated(int64_t dimensions, float eps, int64_t groups)
    : weight(tensor::ones({dimensions})), eps(eps), groups(groups) {
  registerParameter("weight", weight);
}

// Gives each group an axis of its own, because the fast norm works on the last axis: [B, L, 8192]
// with 8 groups becomes [B, L, 8, 1024] and is then shaped back. The weight spans the whole axis,
// so it cannot go into the grouped call and is multiplied in afterwards. The last axis must be
// divisible by the group count.
Array groupedRMSNorm(const Array& x, const Array& weight, float eps, int64_t groups) {
  if (groups <= 1) return tensor::fast::rmsNorm(x, weight, eps);
  tensor::Shape grouped = x.shape();
  grouped.back() /= groups;
  grouped.insert(grouped.end() - 1, groups);
  Array normed = tensor::reshape(tensor::fast::rmsNorm(tensor::reshape(x, grouped), std::nullopt, eps), x.shape());
  return tensor::multiply(normed, weight);
}

// The gate is multiplied in before the norm, so the norm measures the gated values; without a
// gate, y is normalised as it is.
Array Mamba2RMSNormGated::operator()(const Array& y, const std::optional<Array>& gate) const {
  return groupedRMSNorm(gate ? tensor::multiply(y, tn::silu(*gate)) : y, weight, eps, groups);
}

// The left context is prepended here, so an unpadded convolution returns one output per input
// position and never looks ahead: with K = 4 and 5 positions, 3 + 5 = 8 go in and 5 come out.
Array mambaConvolution(const tn::Conv1d& conv, const Array& x0, int64_t kernelSize, const std::optional<Array>& mask,
                       ArraysCache* cache, const std::function<Array(const Array&)>& activation) {
  Array x = x0;
  // Zeroing comes before the state is stored, so masked positions are zeros in the carried context
  // of the next call too.
  if (mask) x = tensor::where(tensor::expandDims(*mask, -1), x, tensor::zerosLike(x));
  const int64_t keep = std::max<int64_t>(kernelSize - 1, 0);
  std::optional<Array> prev;
  if (cache && (*cache)[0]) prev = (*cache)[0]->asType(x.dtype());
  // Without a cache, or on its first use, the sequence starts as if K − 1 zero positions came
  // before it.
  if (!prev) prev = tensor::zeros({x.shape(0), keep, x.shape(2)}, x.dtype());
  Array padded = keep > 0 ? tensor::concatenate({*prev, x}, 1) : x;
  if (cache) {
    const int64_t n = padded.shape(1);
    // The state is cut from the padded input and not from x, so a chunk shorter than K − 1 keeps
    // older positions: with K = 4 and a single new token, the padded length is 4 and the last 3
    // are kept, two of them from the previous state.
    cache->setSlot(0, tensor::contiguous(tensor::slice(padded, 1, std::max<int64_t>(n - keep, 0), n)));
  }
  return activation ? activation(conv(padded)) : tn::silu(conv(padded));
}

Mamba2Mixer::Mamba2Mixer(const Mamba2Configuration& c)
    : numHeads(c.numHeads), ssmStateSize(c.ssmStateSize), convKernelSize(c.convKernel),
      intermediateSize(c.numHeads * c.headDim), numGroups(c.nGroups), headDim(c.headDim),
      convDim(c.numHeads * c.headDim + 2 * c.nGroups * c.ssmStateSize), timeStepLimit(c.limits()),
      activation(dc::gatedActivation(c.hiddenAct)) {
  // As many groups as channels make the convolution depthwise. Its padding is 0 because
  // mambaConvolution supplies the context; padding here as well would lengthen the output and
  // break the reshapes to l positions.
  conv1d = std::make_shared<tn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, c.useConvBias);
  inProj = std::make_shared<tn::Linear>(c.hiddenSize, intermediateSize + convDim + numHeads, c.useBias);
  outProj = std::make_shared<tn::Linear>(intermediateSize, c.hiddenSize, c.useBias);
  dtBias = tensor::ones({numHeads});
  // One value per head, held as a logarithm: 4 heads start with log 1, log 2, log 3 and log 4,
  // since the end of the range is excluded.
  aLog = tensor::log(tensor::arange(1.0, double(numHeads + 1), 1.0, tensor::float32));
  D = tensor::ones({numHeads});
  norm = std::make_shared<Mamba2RMSNormGated>(intermediateSize, c.layerNormEpsilon, numGroups);
  registerModule("conv1d", conv1d);
  registerModule("in_proj", inProj);
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerParameter("D", D);
  registerModule("norm", norm);
  registerModule("out_proj", outProj);
}

// Runs projection, convolution, scan, gated norm and output projection over u of shape [B, L,
// hiddenSize]. Without a cache it keeps nothing and starts from empty state.
Array Mamba2Mixer::operator()(const Array& u, const std::optional<Array>& mask, ArraysCache* cache) const {
  const int64_t b = u.shape(0), l = u.shape(1);
  Array p = (*inProj)(u);
  // The shape lists cut offsets, not sizes: with the defaults, cuts at 8192 and 18432 leave a gate
  // of 8192, a convolution input of 10240 and 128 time steps.
  auto parts = tensor::split(p, tensor::Shape{intermediateSize, intermediateSize + convDim}, -1);
  Array xBC = mambaConvolution(*conv1d, parts[1], convKernelSize, mask, cache, activation);
  // The convolved part is cut the same way, at 8192 and 9216, so B and C get 1024 values each, or
  // 8 groups of 128.
  auto streams = tensor::split(xBC, tensor::Shape{intermediateSize, intermediateSize + numGroups * ssmStateSize}, -1);
  Array x = tensor::reshape(streams[0], {b, l, numHeads, headDim});
  Array B = tensor::reshape(streams[1], {b, l, numGroups, ssmStateSize});
  Array C = tensor::reshape(streams[2], {b, l, numGroups, ssmStateSize});
  std::optional<Array> state;
  if (cache) state = (*cache)[1];
  auto [y, next] = ssmUpdate(x, aLog, B, C, D, parts[2], dtBias, state, timeStepLimit, mask, std::nullopt, 256);
  if (cache) {
    cache->setSlot(1, next);
    // mambaConvolution has already written slot 0 without advancing, so the cache moves on by l
    // exactly once per call, here.
    cache->advance(l);
  }
  y = (*norm)(tensor::reshape(y, {b, l, intermediateSize}), parts[0]);
  return (*outProj)(y);
}

Mamba2ResidualBlock::Mamba2ResidualBlock(const Mamba2Configuration& c) : residualInFloat32(c.keepsResidualInFloat32()) {
  mixer = std::make_shared<Mamba2Mixer>(c);
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon);
  registerModule("mixer", mixer);
  registerModule("norm", norm);
}

Array Mamba2ResidualBlock::operator()(const Array& x, const std::optional<Array>& mask, ArraysCache* cache) const {
  // As the published block: the norm reads the stream in its weight's dtype, and the residual
  // may be carried in 32-bit float.
  Array mixed = (*mixer)((*norm)(x.asType(norm->weight.dtype())), mask, cache);
  return tensor::add(residualInFloat32 ? x.asType(tensor::float32) : x, mixed);
}

Mamba2Backbone::Mamba2Backbone(const Mamba2Configuration& c) {
  embeddings = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<Mamba2ResidualBlock>(c));
  normF = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon);
  registerModule("embeddings", embeddings);
  registerModules("layers", layers);
  registerModule("norm_f", normF);
}

Array Mamba2Backbone::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  caches = dc::checkedCaches(caches, layers.size(), "Mamba2Model");
  Array h = (*embeddings)(ids);
  // Taken before the blocks run, because they may widen the stream to float32.
  const tensor::Dtype dtype = h.dtype();
  std::optional<Array> mask;
  // One mask, made from the first layer's cache, serves every block. It has to be made before the
  // loop, since the first block advances that cache.
  if (caches && !caches->empty())
    if (auto* first = dynamic_cast<MambaCache*>((*caches)[0].get())) mask = first->makeMask(h.shape(1));
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, dynamic_cast<MambaCache*>(dc::layerCache(caches, i)));
  // The head reads the final norm in the model's dtype.
  return (*normF)(h).asType(dtype);
}

// ---- Model -----------------------------------------------------------------------------------

Mamba2Model::Mamba2Model(Mamba2Configuration c) : configuration(std::move(c)) {
  backbone = std::make_shared<Mamba2Backbone>(configuration);
  registerModule("backbone", backbone);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
  registerModule("lm_head", lmHead);
}

// A null lmHead means tied embeddings, in which case the embedding table itself projects to the
// vocabulary.
Array Mamba2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*backbone)(ids, cache);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

LMOutput Mamba2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array& tokens = input.tokens;
  // Ids of shape [L] become [1, L], because the mixer reads the first two axes as batch and
  // length.
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches));
}

std::vector<KVCachePtr> Mamba2Model::newCache(const GenerateParameters&) const {
  std::vector<KVCachePtr> caches;
  for (int64_t i = 0; i < configuration.numHiddenLayers; ++i) caches.push_back(std::make_shared<MambaCache>());
  return caches;
}

// A weight of [C, 1, 4] becomes [C, 4, 1]. One already in that layout ends in 1 and is left alone,
// so a second pass changes nothing.
void transposeConvolutionWeights(tn::ArrayMap& weights) {
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape().back() != 1)
      value = tensor::swapAxes(value, 1, 2);
}

tn::ArrayMap Mamba2Model::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  transposeConvolutionWeights(weights);
  return weights;
}

} // namespace pellucor
