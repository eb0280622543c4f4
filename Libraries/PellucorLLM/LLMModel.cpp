#include "PellucorLLM/LLMModel.h"

#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"

#include <algorithm>

namespace pellucor {

std::shared_ptr<const MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

PrepareResult LLMModel::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  const int64_t step = prefill.stepSize ? std::max<int64_t>(*prefill.stepSize, 1) : PrefillParameters::defaultStepSize;
  const auto& text = input.text;
  const int64_t total = text.tokens.size();
  // Every token but the last fills the caches; only the last one goes through the vocabulary
  // projection. A whole prompt in one forward pass would make the logits of every position,
  // [length, vocabulary] floats, to keep one row of them. In balanced chunks (the default), a
  // model that can read it so takes the last token into the last chunk, as a decoding step
  // would read it (LastRowAsStep), and gives its logits alone (lastRows): a short prompt then
  // reads the weights once, not once for the other tokens and again for a decoding step on the
  // last, with the same values. Otherwise the first decoding step reads the last token. Carried
  // model state (a drafter's) keeps that step: the state it publishes is of the last token alone.
  const bool remainder = prefill.chunking == PrefillParameters::Chunking::remainder;
  if (total <= 1 || (remainder && step >= total)) return PrepareResult{text, std::nullopt};
  const bool withLogits = prefill.chunking == PrefillParameters::Chunking::balanced && !state && readsLastTokenAsStep();

  const int64_t reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
  auto flatTokens = tensor::reshape(text.tokens, {-1});
  std::optional<tensor::Array> flatMask;
  if (text.mask) flatMask = tensor::reshape(*text.mask, {-1});

  std::optional<tensor::Array> lastLogits;
  // The caches, and the last position's logits with them.
  auto evalCaches = [&] {
    std::vector<tensor::Array> arrays;
    if (lastLogits) arrays.push_back(*lastLogits);
    for (const auto& cache : caches)
      for (auto& a : cache->innerState()) arrays.push_back(a);
    if (!arrays.empty()) tensor::eval(arrays);
  };

  // Room for the whole prompt at the first write: caches grown chunk by chunk would be copied
  // at every chunk, the old and the new buffers alive at once. Beyond the prompt, room for the
  // generation's own positions when its limit is known and below the usual step (a 512-token
  // prompt and 128 new tokens take 640 positions, not 768), else for one usual step. The usual
  // step comes back after.
  struct Widened {
    KVCacheSimple* cache;
    int64_t step;
  };
  std::vector<Widened> widened;
  // (Plain growing caches only: a chunked one keeps a window of the positions.)
  for (const auto& cache : caches)
    if (auto* simple = dynamic_cast<KVCacheSimple*>(cache.get()); simple && simple->typeName() == KVCacheSimple::staticTypeName) {
      widened.push_back({simple, simple->step()});
      const int64_t beyond = prefill.followingTokens ? std::clamp<int64_t>(*prefill.followingTokens, 0, simple->step())
                                                     : simple->step();
      simple->setStep(total + beyond);
    }
  struct Restore {
    std::vector<Widened>& caches;
    ~Restore() {
      for (auto& w : caches) w.cache->setStep(w.step);
    }
  } restore{widened};

  // Buffers cached from earlier work (a previous generation's caches among them) are of no use
  // to caches that grow anew; handing them back keeps the working set to what this prompt needs.
  // A step still queued on the background executor (on one thread, the last step of the
  // previous generation, which holds that generation's caches) finishes first, or its buffers
  // would come back after the clearing and stay beside this prompt's.
  tensor::synchronize();
  tensor::clearCache();

  std::optional<LMOutputState> working = state;
  const int64_t consumed = withPreparedCache(caches, text.sequenceLengths(), [&] {
    const int64_t done = prefill.forEachChunk(total, reserve, PrefillParameters::defaultStepSize, std::nullopt,
                                              [&](int64_t lo, int64_t hi) {
      // The chunk before the last token takes it in too.
      const bool last = withLogits && hi == total - 1;
      if (last) hi = total;
      LMInput::Text chunk{tensor::expandDims(tensor::slice(flatTokens, 0, lo, hi), 0), std::nullopt};
      if (flatMask) chunk.mask = tensor::expandDims(tensor::slice(*flatMask, 0, lo, hi), 0);
      if (last) {
        std::optional<tensor::LastRowAsStep> asStep(std::in_place);
        LMOutput out = forward(chunk, caches, working);
        asStep.reset();
        working = std::move(out.state);
        lastLogits = tensor::lastRows(std::move(out.logits), 1);
        evalCaches();
        return;
      }
      // The chunk's logits are dropped unevaluated: only the caches are computed.
      working = forward(chunk, caches, working).state;
      // Waited for, so that every buffer the chunk frees (the caches' previous, shorter buffers
      // among them) is back in the allocator's cache when forEachChunk clears it; buffers freed
      // by an evaluation still running would outlive the clearing and pile up chunk after chunk.
      evalCaches();
    }, prefill.cancellation);
    return done;
  });
  if (lastLogits) {
    if (prefill.progress) prefill.progress(total, total);
    return PrepareResult{std::nullopt, LMOutput(*lastLogits, working)};
  }

  LMInput::Text tail{tensor::slice(flatTokens, 0, consumed, total), std::nullopt};
  if (flatMask) tail.mask = tensor::slice(*flatMask, 0, consumed, total);
  return PrepareResult{tail, std::nullopt};
}

} // namespace pellucor
