#include "PellucorZuruvod2/Zuruvod2DecoderLayer.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <array>

#include <stdexcept>

namespace pellucor {

using tensor::Array;
using tensor::float32;
namespace tn = tensor::nn;

Zuruvod2DecoderLayer::Zuruvod2DecoderLayer(const Zuruvod2TextConfiguration& c, int64_t layer,
                                           std::shared_ptr<Zuruvod2RoutedExperts> streaming)
    : layerIndex(layer), isSliding(c.isSliding(layer)), isBlockBoundary(layer % c.layersPerBlock == 0),
      convolutionStateLength(c.convolutionKernelSize - 1) {
  const int64_t d = c.hiddenSize;
  attention = std::make_shared<Zuruvod2Attention>(c, isSliding);
  mlp = std::make_shared<Zuruvod2SparseMoE>(c, std::move(streaming));
  if (layer >= 1) attentionInput = std::make_shared<Zuruvod2BlockAttentionResidual>(d, isSliding ? 1 : 3);
  mlpInput = std::make_shared<Zuruvod2BlockAttentionResidual>(d, 1);
  postAttentionNorm = std::make_shared<tn::RMSNorm>(d, c.rmsNormEps);
  postAttentionConvolution = std::make_shared<Zuruvod2ShortConvolution>(d, c.convolutionKernelSize);
  postMLPConvolution = std::make_shared<Zuruvod2ShortConvolution>(d, c.convolutionKernelSize);
  if (isSliding) {
    inputNorm = std::make_shared<tn::RMSNorm>(d, c.rmsNormEps);
  } else {
    queryInputNorm = std::make_shared<tn::RMSNorm>(d, c.rmsNormEps);
    keyInputNorm = std::make_shared<tn::RMSNorm>(d, c.rmsNormEps);
    valueInputNorm = std::make_shared<tn::RMSNorm>(d, c.rmsNormEps);
  }
  if (c.loop && c.loop->contains(layer)) {
    queryMessageGate = std::make_shared<Zuruvod2MessageGate>(d, c.loop->gateRank);
    keyMessageGate = std::make_shared<Zuruvod2MessageGate>(d, c.loop->gateRank);
    valueMessageGate = std::make_shared<Zuruvod2MessageGate>(d, c.loop->gateRank);
    mlpMessageGate = std::make_shared<Zuruvod2MessageGate>(d, c.loop->gateRank);
  }
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("attention_input", attentionInput);
  registerModule("mlp_input", mlpInput);
  registerModule("post_attention_layernorm", postAttentionNorm);
  registerModule("post_attention_convolution", postAttentionConvolution);
  registerModule("post_mlp_convolution", postMLPConvolution);
  registerModule("input_layernorm", inputNorm);
  registerModule("q_input_layernorm", queryInputNorm);
  registerModule("k_input_layernorm", keyInputNorm);
  registerModule("v_input_layernorm", valueInputNorm);
  registerModule("q_message_gate", queryMessageGate);
  registerModule("k_message_gate", keyMessageGate);
  registerModule("v_message_gate", valueMessageGate);
  registerModule("mlp_message_gate", mlpMessageGate);
}

std::vector<std::shared_ptr<Zuruvod2MessageGate>> Zuruvod2DecoderLayer::gates() const {
  std::vector<std::shared_ptr<Zuruvod2MessageGate>> out;
  for (const auto& g : {queryMessageGate, keyMessageGate, valueMessageGate, mlpMessageGate})
    if (g) out.push_back(g);
  return out;
}

namespace {

/// A gate layer's weight as a float array [out, in] (dequantized when it is quantized).
Array floatWeight(const tn::Linear& linear) {
  if (const auto* q = dynamic_cast<const tn::QuantizedLinear*>(&linear)) return q->dequantizedWeight();
  return linear.weight;
}

bool plainFloat(const tn::Linear& linear) {
  return !dynamic_cast<const tn::QuantizedLinear*>(&linear) && !linear.bias.valid() &&
         tensor::isFloating(linear.weight.dtype());
}

} // namespace

std::vector<const void*> Zuruvod2DecoderLayer::gateSources() const {
  std::vector<const void*> out;
  for (const auto& g : gates())
    for (const tn::Linear* l : {g->downProj.get(), g->forgetProj.get(), g->gainProj.get()}) {
      out.push_back(l);
      out.push_back(l->weight.id());
      if (const auto* q = dynamic_cast<const tn::QuantizedLinear*>(l)) {
        out.push_back(q->scales.id());
        out.push_back(q->biases.id());
      }
    }
  return out;
}

std::optional<Zuruvod2MessageControllers> Zuruvod2DecoderLayer::stackControllers() const {
  const auto all = gates();
  if (all.size() != 4) return std::nullopt;
  // One dtype for the stacks: the gates' own when they are all plain layers of one float type,
  // float32 otherwise.
  tensor::Dtype dtype = all[0]->downProj->weight.dtype();
  for (const auto& g : all)
    for (const tn::Linear* l : {g->downProj.get(), g->forgetProj.get(), g->gainProj.get()})
      if (!plainFloat(*l) || l->weight.dtype() != dtype) dtype = float32;
  std::vector<Array> down, forget, gain;
  for (const auto& g : all) {
    down.push_back(tensor::asType(floatWeight(*g->downProj), dtype));
    forget.push_back(tensor::asType(tensor::transpose(floatWeight(*g->forgetProj)), dtype));
    gain.push_back(tensor::asType(tensor::transpose(floatWeight(*g->gainProj)), dtype));
  }
  return Zuruvod2MessageControllers{tensor::stack(down, 0), tensor::stack(forget, 0), tensor::stack(gain, 0)};
}

std::optional<Zuruvod2MessageControllers> Zuruvod2DecoderLayer::messageControllers() const {
  if (controllerBox && controllerSources == gateSources()) return controllerBox;
  return stackControllers();
}

void Zuruvod2DecoderLayer::prepareMessageControllers() {
  if (controllerBox && controllerSources == gateSources()) return;
  controllerBox.reset();
  auto stacks = stackControllers();
  if (!stacks) return;
  tensor::eval({stacks->down, stacks->forget, stacks->gain});
  const auto all = gates();
  bool rebind = true;
  for (const auto& g : all)
    for (const tn::Linear* l : {g->downProj.get(), g->forgetProj.get(), g->gainProj.get()})
      rebind = rebind && plainFloat(*l) && l->weight.dtype() == stacks->down.dtype();
  if (rebind) {
    std::vector<std::array<std::shared_ptr<tn::Linear>, 3>> previous;
    try {
      for (size_t i = 0; i < all.size(); ++i) {
        auto& g = *all[i];
        previous.push_back({g.downProj, g.forgetProj, g.gainProj});
        auto row = [&](const Array& stack) { return tensor::squeeze(tensor::slice(stack, 0, int64_t(i), int64_t(i) + 1), 0); };
        g.downProj = std::make_shared<tn::Linear>(row(stacks->down));
        g.forgetProj = std::make_shared<tn::Linear>(tensor::transpose(row(stacks->forget)));
        g.gainProj = std::make_shared<tn::Linear>(tensor::transpose(row(stacks->gain)));
      }
    } catch (...) {
      for (size_t i = 0; i < previous.size(); ++i)
        std::tie(all[i]->downProj, all[i]->forgetProj, all[i]->gainProj) =
            std::tie(previous[i][0], previous[i][1], previous[i][2]);
      throw;
    }
  }
  controllerBox = std::move(stacks);
  controllerSources = gateSources();
}

namespace {

/// Rows [begin, end) of a stacked controller array.
Array controllerRows(const Array& stack, int64_t begin, int64_t end) { return tensor::slice(stack, 0, begin, end); }

bool kernelDtype(tensor::Dtype t) { return t == float32 || t == tensor::bfloat16; }

} // namespace

Array Zuruvod2DecoderLayer::inputNormWeights() const {
  const int64_t d = postAttentionNorm->weight.shape(-1);
  if (isSliding) return tensor::reshape(inputNorm->weight, {1, d});
  return tensor::stack({queryInputNorm->weight, keyInputNorm->weight, valueInputNorm->weight}, 0);
}

bool Zuruvod2DecoderLayer::takesDecode(const Array& x, CacheList* cache, const std::optional<Array>& mask,
                                       const std::optional<Messages>& messages) const {
  if (x.ndim() != 3 || x.shape(1) != 1 || !cache || mask || !kernelDtype(x.dtype()) || !zuruvod2KernelsEnabled())
    return false;
  if (cache->children().size() < 2) return false;
  auto* states = dynamic_cast<ArraysCache*>((*cache)[1].get());
  KVCache* attentionCache = (*cache)[0].get();
  if (!states || states->slotCount() < 4 || states->currentLengths() || !attentionCache ||
      !Zuruvod2Attention::supportsDecode(attentionCache) || !attention->decodeKernelsFit())
    return false;
  if (postAttentionConvolution->kernelSize != 4 || postMLPConvolution->kernelSize != 4) return false;
  const int64_t b = x.shape(0), d = x.shape(2), kv = attention->kvHeads * attention->headDim;
  const int64_t widths[4] = {kv, kv, d, d};
  for (int64_t i = 0; i < 4; ++i)
    if (const auto& slot = (*states)[i]; slot && slot->shape() != tensor::Shape{b, 3, widths[i]}) return false;
  if (messages) {
    if (messages->bank.ndim() != 4 || messages->bank.shape(1) != 1) return false;
    if (!gates().empty()) {
      // Controllers of another float type (the dequantized stacks of quantized gates) serve too:
      // their results are rounded to the stream's type.
      const auto controllers = messageControllers();
      if (!controllers || !tensor::isFloating(controllers->down.dtype())) return false;
    }
  }
  return true;
}

std::pair<Array, Array> Zuruvod2DecoderLayer::decode(const Array& x, const std::optional<Array>& blocks, CacheList& cache,
                                                     const std::optional<Messages>& messages, int64_t pass) const {
  const int64_t b = x.shape(0), d = x.shape(2);
  const tensor::Dtype type = x.dtype();
  auto& states = dynamic_cast<ArraysCache&>(*cache[1]);
  const float eps = postAttentionNorm->eps;
  const int64_t kvWidth = attention->kvHeads * attention->headDim;
  auto stateOf = [&](int64_t i, int64_t width) {
    const auto& slot = states[i];
    return slot ? *slot : tensor::zeros({b, 3, width}, type);
  };
  const Array hidden = tensor::reshape(x, {b, d});

  std::optional<Array> bank;
  std::optional<Zuruvod2MessageControllers> controllers;
  int64_t first = 0;
  if (messages) {
    bank = tensor::reshape(messages->bank, {b, messages->bank.shape(2), d});
    first = 4 * messages->index;
    controllers = messageControllers();
  }
  const Array normWeights = inputNormWeights();
  std::optional<Array> stack;
  if (blocks) stack = tensor::reshape(*blocks, {blocks->shape(0), b, d});

  // Attention inputs: the depth mix of the stack and the stream (with the input norms unless the
  // message controllers apply them), then the controllers.
  Array partial, queryInput, keyInput, valueInput;
  if (attentionInput && stack) {
    auto mix = zuruvod2DepthMix(*stack, hidden, std::nullopt, attentionInput->queries(),
                                controllers ? std::nullopt : std::optional<Array>(normWeights), false, eps);
    partial = mix.normed;
    const int64_t q = mix.readout.shape(1);
    auto row = [&](const Array& a, int64_t i) { return tensor::reshape(tensor::slice(a, 0, i, i + 1), {b, 1, d}); };
    if (controllers) {
      const Array out = zuruvod2MessageControllers(
          tensor::transpose(mix.readout, {1, 0, 2}), *bank, first, controllerRows(controllers->down, 0, 3),
          controllerRows(controllers->forget, 0, 3), controllerRows(controllers->gain, 0, 3), normWeights, eps, false).first;
      auto input = [&](int64_t i) { return tensor::asType(row(out, i), type); };
      queryInput = input(0), keyInput = input(1), valueInput = input(2);
    } else {
      const Array readout = tensor::transpose(mix.readout, {1, 0, 2});
      queryInput = row(readout, 0);
      keyInput = q == 3 ? row(readout, 1) : queryInput;
      valueInput = q == 3 ? row(readout, 2) : queryInput;
    }
  } else {
    partial = rmsNormalized(hidden);
    std::optional<Array> layerMessages;
    if (messages) layerMessages = tensor::slice(messages->bank, 2, first, first + 4);
    std::tie(queryInput, keyInput, valueInput) = attentionInputs(x, std::nullopt, layerMessages);
  }

  auto attended = attention->decode(queryInput, keyInput, valueInput, *cache[0], stateOf(0, kvWidth), stateOf(1, kvWidth));

  if (isBlockBoundary) {
    Array entry = tensor::reshape(partial, {1, b, d});
    stack = stack ? tensor::concatenate({*stack, entry}, 0) : entry;
  }
  if (!stack) throw std::logic_error("Zuruvod2 decoder layer: no block summaries after the boundary step");

  // The post-attention residual with its convolution, and the feed-forward readout.
  auto mix = zuruvod2DepthMix(*stack, isBlockBoundary ? std::nullopt : std::optional<Array>(hidden),
                              Zuruvod2MixConvolution{tensor::reshape(attended.output, {b, d}), stateOf(2, d),
                                                     postAttentionConvolution->conv1d->weight},
                              mlpInput->queries(),
                              controllers ? std::nullopt : std::optional<Array>(postAttentionNorm->weight), !controllers,
                              eps);
  Array u, routerInput;
  if (controllers) {
    auto [out, copy] = zuruvod2MessageControllers(
        tensor::reshape(mix.readout, {1, b, d}), *bank, first + 3, controllerRows(controllers->down, 3, 4),
        controllerRows(controllers->forget, 3, 4), controllerRows(controllers->gain, 3, 4),
        tensor::reshape(postAttentionNorm->weight, {1, d}), eps, true);
    u = tensor::reshape(out, {b, d}), routerInput = tensor::reshape(*copy, {b, d});
    if (u.dtype() != type) {
      u = tensor::asType(u, type);
      routerInput = tensor::asType(u, float32);
    }
  } else {
    u = tensor::reshape(mix.readout, {b, d}), routerInput = tensor::reshape(*mix.readoutF32, {b, d});
  }

  auto [indices, weights] = (*mlp->router)(routerInput);
  const Array expertState = stateOf(3, d);
  const Array& expertWeight = postMLPConvolution->conv1d->weight;
  std::pair<Array, Array> experts;
  if (mlp->streamingSource) {
    auto step = mlp->streamingSource->decodeStep(u, indices, weights, mix.residual, expertState, expertWeight, pass);
    // A failed read (recorded by the source) leaves the residual and a fresh state.
    experts = step ? *step : std::pair<Array, Array>{tensor::asType(mix.residual, u.dtype()), tensor::zeros({b, 3, d}, u.dtype())};
  } else {
    if (!mlp->experts) throw std::logic_error("Zuruvod2 decoder layer: no resident experts and no streamed source");
    experts = mlp->experts->decode(u, indices, weights, mix.residual, expertState, expertWeight);
  }

  states.setSlot(0, attended.keyState);
  states.setSlot(1, attended.valueState);
  states.setSlot(2, *mix.state);
  states.setSlot(3, experts.second);
  states.advance(1);
  return {tensor::reshape(experts.first, {b, 1, d}), tensor::reshape(*stack, {stack->shape(0), b, 1, d})};
}

std::tuple<Array, Array, Array> Zuruvod2DecoderLayer::attentionInputs(const Array& x, const std::optional<Array>& readout,
                                                                      const std::optional<Array>& messages) const {
  auto row = [](const Array& a, int64_t i) { return tensor::squeeze(tensor::slice(a, 2, i, i + 1), 2); };
  Array q = x, k = x, v = x;
  if (readout) {
    q = row(*readout, 0);
    k = isSliding ? q : row(*readout, 1);
    v = isSliding ? q : row(*readout, 2);
  }
  auto cast = [&](const Array& a) { return tensor::asType(a, x.dtype()); };
  if (messages && queryMessageGate && keyMessageGate && valueMessageGate) {
    Array bq = (*queryMessageGate)(q, row(*messages, 0));
    Array bk = (*keyMessageGate)(k, row(*messages, 1));
    Array bv = (*valueMessageGate)(v, row(*messages, 2));
    if (isSliding) return {cast((*inputNorm)(bq)), cast((*inputNorm)(bk)), cast((*inputNorm)(bv))};
    return {cast((*queryInputNorm)(bq)), cast((*keyInputNorm)(bk)), cast((*valueInputNorm)(bv))};
  }
  if (isSliding) {
    Array n = cast((*inputNorm)(q));
    return {n, n, n};
  }
  return {cast((*queryInputNorm)(q)), cast((*keyInputNorm)(k)), cast((*valueInputNorm)(v))};
}

std::pair<Array, Array> Zuruvod2DecoderLayer::operator()(const Array& x, const std::optional<Array>& blocks,
                                                         CacheList* cache, const std::optional<Array>& mask,
                                                         const std::optional<Messages>& messages,
                                                         Zuruvod2DecodeMasks& masks, int64_t pass) const {
  if (takesDecode(x, cache, mask, messages)) return decode(x, blocks, *cache, messages, pass);
  const int64_t l = x.shape(1);
  std::optional<Array> layerMessages;
  if (messages)
    layerMessages = tensor::slice(messages->bank, 2, 4 * messages->index, 4 * messages->index + 4);

  KVCache* attentionCache = nullptr;
  ArraysCache* states = nullptr;
  if (cache) {
    attentionCache = (*cache)[0].get();
    states = dynamic_cast<ArraysCache*>((*cache)[1].get());
  }
  auto slot = [&](int64_t i) -> std::optional<Array> { return states ? (*states)[i] : std::nullopt; };

  Array partial = rmsNormalized(x);
  std::optional<Array> readout;
  if (attentionInput && blocks) readout = zuruvod2DepthReadout(blocks, partial, attentionInput->queries());
  // The message gates and input norms through the prompt message kernels, where the stacked
  // controllers share x's dtype.
  std::optional<Zuruvod2MessageControllers> controllers;
  if (messages && readout && zuruvod2KernelsEnabled() && kernelDtype(x.dtype()))
    if (auto c = messageControllers(); c && c->down.dtype() == x.dtype()) controllers = std::move(c);
  const int64_t rows = x.shape(0) * l, channels = x.shape(-1);
  Array queryInput, keyInput, valueInput;
  if (controllers) {
    const Array bank = tensor::reshape(messages->bank, {rows, messages->bank.shape(2), channels});
    Array out = zuruvod2PromptMessages(tensor::reshape(*readout, {rows, readout->shape(-2), channels}), bank,
                                       4 * messages->index, controllerRows(controllers->down, 0, 3),
                                       controllerRows(controllers->forget, 0, 3), controllerRows(controllers->gain, 0, 3),
                                       inputNormWeights(), postAttentionNorm->eps);
    auto stream = [&](int64_t i) { return tensor::reshape(tensor::slice(out, 0, i, i + 1), x.shape()); };
    queryInput = stream(0), keyInput = stream(1), valueInput = stream(2);
  } else {
    std::tie(queryInput, keyInput, valueInput) = attentionInputs(x, readout, layerMessages);
  }
  auto attended = (*attention)(queryInput, keyInput, valueInput, attentionCache, slot(0), slot(1), mask, masks);

  // The post-attention convolution and residual in one kernel pass over a chunk, where the
  // carried state is a plain three-row one (no padding mask, no per-row lengths).
  const std::optional<Array> attentionState = slot(2);
  const tensor::Dtype at = attended.output.dtype();
  const bool kernel = l >= 2 && !mask && postAttentionConvolution->kernelSize == 4 && zuruvod2KernelsEnabled() &&
                      (at == float32 || at == tensor::bfloat16 || at == tensor::float16) &&
                      (!states || !states->currentLengths()) &&
                      (!attentionState || attentionState->shape() == tensor::Shape{x.shape(0), 3, channels});
  Array h, postAttentionWindow;
  if (kernel) {
    std::tie(h, postAttentionWindow) =
        zuruvod2RowConvolution(attended.output, attentionState, postAttentionConvolution->conv1d->weight,
                               isBlockBoundary ? std::nullopt : std::optional<Array>(x), float32);
  } else {
    Array convolved;
    std::tie(convolved, postAttentionWindow) = (*postAttentionConvolution)(attended.output, attentionState, mask);
    h = tensor::asType(convolved, float32);
    if (!isBlockBoundary) h = tensor::add(h, tensor::asType(x, float32));
  }

  Array stack = blocks ? *blocks : Array();
  if (isBlockBoundary) {
    Array entry = tensor::expandDims(partial, 0);
    stack = blocks ? tensor::concatenate({*blocks, entry}, 0) : entry;
  }

  Array readoutInput = tensor::squeeze(zuruvod2DepthReadout(stack, rmsNormalized(h), mlpInput->queries()), -2);
  Array u;
  if (controllers) {
    const Array bank = tensor::reshape(messages->bank, {rows, messages->bank.shape(2), channels});
    u = tensor::reshape(zuruvod2PromptMessages(tensor::reshape(readoutInput, {rows, 1, channels}), bank,
                                               4 * messages->index + 3, controllerRows(controllers->down, 3, 4),
                                               controllerRows(controllers->forget, 3, 4),
                                               controllerRows(controllers->gain, 3, 4),
                                               tensor::reshape(postAttentionNorm->weight, {1, channels}),
                                               postAttentionNorm->eps),
                        x.shape());
  } else {
    if (layerMessages && mlpMessageGate)
      readoutInput = (*mlpMessageGate)(readoutInput, tensor::squeeze(tensor::slice(*layerMessages, 2, 3, 4), 2));
    u = tensor::asType((*postAttentionNorm)(readoutInput), x.dtype());
  }

  auto [indices, weights] = (*mlp->router)(u);
  // Resident experts: their weighted sum, the post-expert convolution and the residual in one
  // kernel pass over the expert rows.
  const std::optional<Array> expertState = slot(3);
  const tensor::Dtype ut = u.dtype();
  const bool fusedExperts = mlp->experts && !mlp->streamingSource && !mask && postMLPConvolution->kernelSize == 4 &&
                            zuruvod2KernelsEnabled() && (ut == float32 || ut == tensor::bfloat16 || ut == tensor::float16) &&
                            (!states || !states->currentLengths()) &&
                            (!expertState || expertState->shape() == tensor::Shape{x.shape(0), 3, channels});
  Array output, postMLPWindow;
  if (fusedExperts) {
    auto [rows, order] = mlp->experts->outputs(u, indices);
    std::tie(output, postMLPWindow) =
        zuruvod2RowConvolution(rows, expertState, postMLPConvolution->conv1d->weight, h, ut,
                               Zuruvod2ExpertWeighting{weights, order});
  } else {
    std::optional<Array> y = mlp->combined(u, indices, weights, pass);
    Array routed = y ? *y : tensor::zerosLike(u);
    Array c;
    std::tie(c, postMLPWindow) = (*postMLPConvolution)(routed, expertState, mask);
    output = residualAdd(h, c);
  }

  if (states) {
    const std::optional<Array> lengths = states->currentLengths();
    const Array windows[4] = {attended.keyWindow, attended.valueWindow, postAttentionWindow, postMLPWindow};
    for (int64_t i = 0; i < 4; ++i)
      states->setSlot(i, convolutionState(windows[i], lengths, convolutionStateLength));
    states->advance(l);
  }
  return {output, stack};
}

} // namespace pellucor
