/*
 * Reads the settings of a decoder that normalises before each sublayer, builds its blocks around
 * an activation with learned parameters, and runs token ids through to vocabulary scores. A
 * forward pass batches the tokens, then goes through embedding, blocks, final norm and output
 * head. The head is either a projection of its own or the embedding matrix used in reverse. That
 * choice is made once, in the model's constructor, and shows afterwards as a set or null lmHead.
 */
#include "PellucorLLM/Models/Apertus.h"

#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// Throws unless the map has both a factor and a type, and limits a type given as text to three
// names.
void checkApertusRopeScaling(const RoPEScalingConfig& scaling) {
  if (!scaling.count("factor")) throw DecodingError("rope_scaling", "rope_scaling must contain 'factor'");
  const auto kind = ropeScalingType(scaling);
  if (!kind) throw DecodingError("rope_scaling", "rope_scaling must contain either 'type' or 'rope_type'");
  // The std::get below needs the string alternative, so a type of another kind leaves the check
  // here.
  if (kind->kind() != StringOrNumber::Kind::string) return;
  const auto& type = std::get<std::string>(kind->value());
  if (type != "linear" && type != "dynamic" && type != "llama3")
    throw DecodingError("rope_scaling",
                        "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
}

} // namespace

ApertusConfiguration ApertusConfiguration::decode(const json& input) {
  requireObject(input);
  // The original input stays in use beside j, because the choice of the default scaling further
  // down depends on which keys the file itself named.
  const json j = withRopeParameters(input);
  ApertusConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.intermediateSize = readInt(j, "intermediate_size", 14336);
  c.numHiddenLayers = readInt(j, "num_hidden_layers", 32);
  c.numAttentionHeads = readInt(j, "num_attention_heads", 32);
  // Read after numAttentionHeads, its fallback: without the key, 32 heads get 32 key/value heads,
  // so none are shared.
  c.numKeyValueHeads = readOptionalInt(j, "num_key_value_heads").value_or(c.numAttentionHeads);
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  c.vocabSize = readInt(j, "vocab_size", 131072);
  // Untied unless the configuration ties, as the published model reads it.
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.ropeTheta = readFloat(j, "rope_theta", 12000000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  // A file that names no rotary scaling at all gets the published configuration's: llama3, eight
  // times the 8192 positions it was trained on.
  if (!find(input, "rope_parameters") && !find(input, "rope_scaling"))
    c.ropeScaling = RoPEScalingConfig{{"rope_type", StringOrNumber(std::string("llama3"))},
                                      {"factor", StringOrNumber(8.0f)},
                                      {"original_max_position_embeddings", StringOrNumber(int64_t(8192))},
                                      {"low_freq_factor", StringOrNumber(1.0f)},
                                      {"high_freq_factor", StringOrNumber(4.0f)}};
  c.attentionBias = readBool(j, "attention_bias", false);
  c.headDim = readOptionalInt(j, "head_dim");
  c.hiddenAct = readString(j, "hidden_act", "xielu");
  // "xielu" is built by ApertusMLP itself and never looked up. For other names the result is
  // dropped here, and ApertusMLP looks the name up again.
  if (c.hiddenAct != "xielu") gatedActivation(c.hiddenAct);
  // Runs after the default has been filled in, so that map passes the same check as one from the
  // file.
  if (c.ropeScaling) checkApertusRopeScaling(*c.ropeScaling);
  const int64_t width = checkDecoderSizes(c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                          c.numKeyValueHeads, c.headDim, c.vocabSize);
  // Rotary positions turn features in pairs, so the head width must be even. An explicit head_dim
  // is reported under its own key; a head_dim of 65 is refused.
  if (!c.headDim) requireEvenHeadWidth(width);
  else if (*c.headDim % 2 != 0) throw DecodingError("head_dim", "head_dim must be even for rotary positions");
  return c;
}

json ApertusConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Written only when set, so that decode finds an empty optional again.
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  // An absent key decodes as "xielu", so leaving it out loses nothing.
  if (hiddenAct != "xielu") j["hidden_act"] = hiddenAct;
  return j;
}

// The alphas are stored before softplus: 0.55 becomes a coefficient of about 1.005.
XIELU::XIELU()
    : alphaPParam(std::vector<float>{0.55f}, {1}), alphaNParam(std::vector<float>{0.55f}, {1}),
      betaParam(0.5f, tensor::float32), epsParam(-1e-6f, tensor::float32) {
  registerParameter("alpha_p", alphaPParam);
  registerParameter("alpha_n", alphaNParam);
  registerParameter("beta", betaParam);
  registerParameter("eps", epsParam);
}

// Above zero the result is ap * x² + beta * x, otherwise an * (exp(x) - 1 - x) + beta * x, with x
// capped at eps inside the exponential. With the starting parameters, x = 2 gives about 5.02 and x
// = -1 about 0.054.
Array XIELU::operator()(const Array& x) const {
  // Softplus keeps the coefficient positive whatever value the parameter has learned.
  Array ap = tn::softplus(alphaPParam);
  // Adding beta makes the slope far below zero beta - an = -softplus(alphaN), which is negative
  // for any beta, so the curve rises again on that side.
  Array an = tensor::add(betaParam, tn::softplus(alphaNParam));
  Array betaX = tensor::multiply(betaParam, x);
  Array positive = tensor::add(tensor::multiply(ap, tensor::square(x)), betaX);
  // exp(·) − 1 through expm1: near zero (x = 0 meets ε) the difference keeps its digits.
  Array expm1 = tensor::expm1(tensor::minimum(x, epsParam));
  Array negative = tensor::add(tensor::subtract(tensor::multiply(an, expm1), tensor::multiply(an, x)), betaX);
  // Both branches are computed for every element. The cap at eps keeps expm1 finite for large
  // positive x, whose negative branch is then discarded. Zero itself takes the negative branch.
  Array out = tensor::where(tensor::greater(x, Array(0.0f)), positive, negative);
  // The parameters are float32 and may widen a half-precision input, so the result returns to the
  // type of x.
  return out.dtype() == x.dtype() ? out : tensor::asType(out, x.dtype());
}

// Either actFn or activation is set, never both, and the call operator chooses by whether actFn is
// null.
ApertusMLP::ApertusMLP(int64_t dim, int64_t hiddenDim, const std::string& hiddenAct) {
  upProj = std::make_shared<tn::Linear>(dim, hiddenDim, false);
  downProj = std::make_shared<tn::Linear>(hiddenDim, dim, false);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
  if (hiddenAct == "xielu") {
    actFn = std::make_shared<XIELU>();
    // Registered as a module because it has parameters; the other activations are plain functions.
    registerModule("act_fn", actFn);
  } else if (!(activation = gatedActivation(hiddenAct))) {
    // The lookup returned an empty function, so silu fills in and the call operator always has
    // something to call.
    activation = [](const Array& x) { return tn::silu(x); };
  }
}

Array ApertusMLP::operator()(const Array& x) const {
  Array h = (*upProj)(x);
  return (*downProj)(actFn ? (*actFn)(h) : activation(h));
}

ApertusBlock::ApertusBlock(const ApertusConfiguration& args) {
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.numAttentionHeads;
  shape.kvHeads = args.numKeyValueHeads;
  shape.headWidth = args.headWidth();
  shape.qkvBias = shape.outputBias = args.attentionBias;
  shape.scale = std::pow(float(shape.headWidth), -0.5f);
  shape.rope = initializeRope(int(shape.headWidth), args.ropeTheta, args.ropeTraditional, args.ropeScaling,
                              ropeMaxPositions(args.maxPositionEmbeddings));
  shape.headNormEps = args.rmsNormEps;
  attention = std::make_shared<DenseAttention>(shape);
  mlp = std::make_shared<ApertusMLP>(args.hiddenSize, args.intermediateSize, args.hiddenAct);
  attentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  feedforwardLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("attention_layernorm", attentionLayerNorm);
  registerModule("feedforward_layernorm", feedforwardLayerNorm);
}

// Each sublayer reads a normalised copy and adds its result to the unnormalised stream. The second
// one starts from h, so it already sees what attention added.
Array ApertusBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*attentionLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*feedforwardLayerNorm)(h)));
}

ApertusModelInner::ApertusModelInner(const ApertusConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabSize, args.hiddenSize);
  for (int64_t i = 0; i < args.numHiddenLayers; ++i) layers.push_back(std::make_shared<ApertusBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array ApertusModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*norm)(runDecoderBlocks((*embedTokens)(ids), layers, cache, "ApertusModel"));
}

// Members are initialised in declaration order, so vocabularySize and kvHeadCounts must be
// declared before configuration, which takes c by move. The body therefore reads configuration and
// no longer c.
ApertusModel::ApertusModel(ApertusConfiguration c)
    : vocabularySize(c.vocabSize), kvHeadCounts(size_t(c.numHiddenLayers), c.numKeyValueHeads),
      configuration(std::move(c)) {
  model = std::make_shared<ApertusModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
  // Also reached with tied embeddings, when lmHead is still null.
  registerModule("lm_head", lmHead);
}

Array ApertusModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput ApertusModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list is passed on as null, the form the call operator takes for a run without
  // caches.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap ApertusModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabSize, kind());
}

// Probes the tokenizer by rendering a lone system message and discarding the ids. If any standard
// exception comes back, the generator without system messages is chosen.
std::shared_ptr<const MessageGenerator> ApertusModel::messageGenerator(const Tokenizer& tokenizer) const {
  try {
    tokenizer.applyChatTemplate(json::array({json{{"role", "system"}, {"content", "test"}}}));
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

} // namespace pellucor
