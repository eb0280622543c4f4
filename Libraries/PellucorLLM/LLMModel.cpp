#include "PellucorLLM/LLMModel.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

namespace pellucor {

std::shared_ptr<const MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

PrepareResult LLMModel::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  const int64_t step = prefill.stepSize ? std::max<int64_t>(*prefill.stepSize, 1) : PrefillParameters::defaultStepSize;
  const auto& text = input.text;
  const int64_t total = text.tokens.size();
  if (step >= total) return PrepareResult{text, std::nullopt};

  const int64_t reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
  auto flatTokens = tensor::reshape(text.tokens, {-1});
  std::optional<tensor::Array> flatMask;
  if (text.mask) flatMask = tensor::reshape(*text.mask, {-1});

  auto evalCaches = [&](bool wait) {
    std::vector<tensor::Array> arrays;
    for (const auto& cache : caches)
      for (auto& a : cache->innerState()) arrays.push_back(a);
    if (arrays.empty()) return;
    if (wait) tensor::eval(arrays);
    else tensor::asyncEval(arrays);
  };

  const int64_t consumed = withPreparedCache(caches, text.sequenceLengths(), [&] {
    std::optional<LMOutputState> working = state;
    const int64_t done = prefill.forEachChunk(total, reserve, PrefillParameters::defaultStepSize, std::nullopt,
                                              [&](int64_t lo, int64_t hi) {
      LMInput::Text chunk{tensor::expandDims(tensor::slice(flatTokens, 0, lo, hi), 0), std::nullopt};
      if (flatMask) chunk.mask = tensor::expandDims(tensor::slice(*flatMask, 0, lo, hi), 0);
      LMOutput output = forward(chunk, caches, working);
      working = std::move(output.state);
      evalCaches(false);
    }, prefill.cancellation);
    if (done > 0) evalCaches(true);
    return done;
  });

  LMInput::Text tail{tensor::slice(flatTokens, 0, consumed, total), std::nullopt};
  if (flatMask) tail.mask = tensor::slice(*flatMask, 0, consumed, total);
  return PrepareResult{tail, std::nullopt};
}

} // namespace pellucor
