/*
 * Drives one completion turn over an abstract producer. Request checks come first, then the
 * producer is reset or continued, the prompt is prefilled, and a loop picks a token, streams its
 * text and feeds it back. Both entry points share the scratch logits buffer: each produce or
 * prefill call is handed it, and sampling reads it before the next call. The position counter, the
 * token history and the producer's fed positions must advance together, because the result reports
 * them as the state a later turn can resume from.
 */
#include "Skerrow/Runtime/Generation/RawCompletion.h"

#include "Compute/BufferAllocationError.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Runtime/Generation/StreamingStopMatcher.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

#include <chrono>
#include <span>

namespace skerrow {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Cancellation is polled between producer calls, so a produce call already running completes
// before the exception leaves the loop.
void checkCancel(const std::stop_token& cancel) {
  if (cancel.stop_requested()) throw GenerationCancelled();
}

}  // namespace

// The sampler is built in the initialiser list, so a vocabulary it rejects throws before the
// logits buffer is requested. Each entry takes two bytes: 1,000 entries need 2,000 bytes.
RawCompletionScratch::RawCompletionScratch(MetalContext& context, int64_t vocab, float logitSoftcap)
    : sampler(context, vocab, logitSoftcap) {
  logits = context.device()->makeBuffer(static_cast<size_t>(vocab) * 2);
  if (!logits) throw BufferAllocationError();
  logits->setLabel("rawCompletion.logits");
  probs.resize(static_cast<size_t>(vocab));
}

RawCompletionScratch::RawCompletionScratch(int64_t vocab, float logitSoftcap) : sampler(vocab, logitSoftcap) {
  logits = Device::systemDefault()->makeBuffer(static_cast<size_t>(vocab) * 2);
  if (!logits) throw BufferAllocationError();
  logits->setLabel("rawCompletion.logits");
  probs.resize(static_cast<size_t>(vocab));
}

// A writable view, not a copy: a repetition penalty applied through this span changes the very
// buffer the producer wrote.
std::span<uint16_t> RawCompletionScratch::logitValues() const {
  return {logits->at<uint16_t>(0), logits->length() / 2};
}

RawDecodeResult runRawCompletion(LogitProducer& producer, const SkTokenizer& tokenizer,
                                 const std::vector<int32_t>& promptIds, const MultimodalPrefillInput* multimodalInput,
                                 const GenerationConfig& config, RawCompletionScratch& scratch,
                                 const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                                 const std::function<bool()>& shouldStop,
                                 const std::function<void(const RawDecodeProgress&)>& onProgress,
                                 std::stop_token cancel) {
  config.validate();
  if (promptIds.empty()) throw GeneratorError::emptyPrompt();
  const auto promptLength = static_cast<int64_t>(promptIds.size());

  // Optional abilities are found by casting the producer sideways to small interfaces. A fused
  // head may leave only its chosen token and no logits, so a config that needs sampling is refused
  // here.
  auto* fusedHead = dynamic_cast<FusedGreedyHead*>(&producer);
  const bool fused = fusedHead && fusedHead->useFusedGreedyHead();
  if (fused && !config.isPureGreedy())
    throw PrefillError::unsupportedPrefillSeed(
        "the fused-head producer cannot serve this sampling configuration; use a logits head");

  int64_t startPosition = 0;
  auto* continuable = dynamic_cast<ContinuableLogitProducer*>(&producer);
  if (!start.isReset) {
    // At least one prompt token must be left to feed, since the first new token is chosen from the
    // output of that feed. A prompt of 10 accepts 1 to 9 cached tokens.
    if (start.cachedTokens < 1 || start.cachedTokens >= promptLength)
      throw GeneratorError::invalidContinuation(
          "cached prompt token count must be greater than zero and less than the effective prompt");
    if (!continuable) throw GeneratorError::invalidContinuation("producer does not support continuation");
    startPosition = start.cachedTokens;
  }

  // The caller's config is const, so the switch to chunked mode for image prompts is made on a
  // copy.
  PrefillRuntimeConfig effective = prefillConfig;
  if (multimodalInput && effective.mode == PrefillRuntimeConfig::Mode::off) {
    effective.mode = PrefillRuntimeConfig::Mode::chunked;
    effective.chunkTokens = 128;
  }

  SkDetokenizer detok;
  detok.tokenizer = tokenizer.tokenizer;
  detok.skipSpecialTokens = true;
  detok.dialect = tokenizer.dialect;
  detok.specialTokenIDs = tokenizer.specialTokenIDs;
  detok.barrierTokenIDs = tokenizer.structuralMarkerIDs();

  // Overflow-safe: maxNewTokens is at least 1 after validation.
  if (config.maxNewTokens > INT64_MAX - promptLength)
    throw GeneratorError::contextOverflow(promptLength, config.maxNewTokens, INT64_MAX);
  // The whole token allowance must fit up front, not just the prompt. With a window of 4,000, a
  // prompt of 3,000 may ask for 1,000 new tokens but not 1,001.
  if (auto* window = dynamic_cast<ContextWindowReporting*>(&producer))
    if (window->maxContext() < promptLength + config.maxNewTokens)
      throw GeneratorError::contextOverflow(promptLength, config.maxNewTokens, window->maxContext());

  // Starts with the cached part of the prompt, so the repetition penalty also covers tokens that
  // are not fed again this turn.
  std::vector<int32_t> history(promptIds.begin(), promptIds.begin() + startPosition);
  // Reserve for the turn, capped so that a huge token limit cannot demand a huge allocation.
  history.reserve(static_cast<size_t>(promptLength + std::min<int64_t>(config.maxNewTokens, 1 << 20)));

  // The first step that changes the producer. Requests refused above leave its positions as they
  // were, and a resume was already shown to have a continuable producer. The clock starts
  // afterwards, so this step is not counted as prefill time.
  if (start.isReset) producer.reset();
  else continuable->prepareForContinuation(startPosition);
  const auto prefillStart = Clock::now();

  auto report = [&](RawDecodeProgress p) {
    if (onProgress) onProgress(p);
  };
  const PrefillOutputMode outputMode = fused ? PrefillOutputMode::greedyIfAvailable : PrefillOutputMode::logits;
  // Block runners report progress relative to their own start. Resuming at 6 of 10, a callback
  // with 3 is reported as 9 of 10.
  auto progress = [&](int64_t c) { report({RawDecodeProgress::Kind::prefill, startPosition + c, promptLength, 0, 0, {}}); };

  std::optional<int32_t> seedToken;
  bool firstFromLastProduce = false;
  int64_t prefillEnd = promptLength;
  // Shared by both block prefill paths. It accepts a ready-made greedy token only if one was
  // requested, then adds the newly fed prompt ids to the history. Decoding continues from the
  // position the runner returns, not from the prompt length.
  auto checkSeed = [&](const PrefillResult& r, const char* path) {
    if (r.seed.kind == PrefillSeed::Kind::greedyToken) {
      if (!fused)
        throw PrefillError::unsupportedPrefillSeed(std::string("RawCompletion ") + path +
                                                   " prefill requested logits but producer returned greedyToken(" +
                                                   std::to_string(r.seed.token) + ")");
      if (!config.isPureGreedy())
        throw PrefillError::unsupportedPrefillSeed(std::string("RawCompletion ") + path +
                                                   " prefill returned a greedy token for a sampling config");
      seedToken = r.seed.token;
    }
    history.insert(history.end(), promptIds.begin() + startPosition, promptIds.end());
    prefillEnd = r.newPosition;
  };
  std::span<const int32_t> rest(promptIds.data() + startPosition, promptIds.size() - static_cast<size_t>(startPosition));
  if (multimodalInput) {
    auto* mm = dynamic_cast<MultimodalPrefillRunner*>(&producer);
    if (!mm)
      throw PrefillError::chunkedUnsupported("multimodal prefill requires a MultimodalPrefillRunner-backed runtime");
    checkSeed(mm->prefillMultimodal(*multimodalInput, startPosition, outputMode, effective, *scratch.logits, progress),
              "multimodal");
  } else if (effective.mode == PrefillRuntimeConfig::Mode::chunked) {
    auto* chunked = dynamic_cast<ChunkedPrefillRunner*>(&producer);
    if (!chunked)
      throw PrefillError::chunkedUnsupported("chunked prefill requires a ChunkedPrefillRunner-backed runtime");
    checkSeed(chunked->prefillChunked(rest, startPosition, outputMode, effective, *scratch.logits, progress), "chunked");
  } else {
    // Each id joins the history only after its produce call returns. This path yields no seed
    // token, so the flag set after the loop lets a fused head supply the first token.
    for (int64_t p = startPosition; p < promptLength; ++p) {
      checkCancel(cancel);
      producer.produce(promptIds[static_cast<size_t>(p)], p, *scratch.logits);
      history.push_back(promptIds[static_cast<size_t>(p)]);
      report({RawDecodeProgress::Kind::prefill, p + 1, promptLength, 0, 0, {}});
    }
    firstFromLastProduce = true;
  }

  const auto prefillDone = Clock::now();
  StreamingStopMatcher matcher(config.stopStrings);
  checkCancel(cancel);
  const int64_t limit = std::max<int64_t>(config.maxNewTokens, 1);

  // The index counts generated tokens, not context positions. It goes into the seed, so a seeded
  // draw does not depend on how long the prompt is.
  auto sampleToken = [&](int64_t index) {
    return scratch.sampler.sample(scratch.logitValues(), scratch.probs, history, config, index).token;
  };

  RawDecodeResult result;
  int64_t i = 0;
  int32_t t = 0;
  // At the top of pass i the producer has been fed i generated tokens since prefill. The first
  // token comes from the prefill seed, the fused head or the sampler, in that order; later ones
  // come from the fused head or the sampler.
  for (;;) {
    if (i == 0) {
      if (seedToken) t = *seedToken;
      else if (fused && firstFromLastProduce) t = fusedHead->lastGreedyToken();
      else t = sampleToken(0);
    } else {
      checkCancel(cancel);
      t = fused ? fusedHead->lastGreedyToken() : sampleToken(i);
    }
    // Checked before detokenizing, so a stop token is neither shown nor fed, though it still
    // counts in newTokens.
    if (tokenizer.stopTokenIDs.count(t) || config.extraStopTokens.count(t)) {
      result.reason = t == tokenizer.endOfTurnID    ? StopReason::endOfTurn
                      : t == tokenizer.toolResponseID ? StopReason::toolCalls
                                                      : StopReason::eos;
      break;
    }
    std::string piece = detok.push(t);
    std::string shown = matcher.push(piece);
    // Sent for each token that is not a stop token, even when the text is empty because the
    // matcher is holding back a possible stop string.
    report({RawDecodeProgress::Kind::token, 0, 0, i, t, std::move(shown)});
    if (matcher.isStopped()) {
      result.reason = StopReason::stopString;
      break;
    }
    if (shouldStop && shouldStop()) {
      result.reason = StopReason::stopString;
      break;
    }
    // Tested before feeding, so the last token costs no extra producer call. With a limit of 3,
    // tokens are picked at i = 0, 1 and 2 but only the first two are fed.
    if (i + 1 == limit) {
      result.reason = StopReason::maxTokens;
      break;
    }
    // The token must be in the history before the next sample so that the penalty sees it. If
    // prefill ended at 10, the first generated token is fed at position 10 and the next at 11.
    history.push_back(t);
    producer.produce(t, prefillEnd + i, *scratch.logits);
    ++i;
  }

  // Text the detokenizer still holds goes through the matcher too, so a stop string completed only
  // here is still cut. After a stop, both matcher calls return nothing.
  std::string flushed = detok.finish();
  std::string tail = matcher.push(flushed);
  tail += matcher.finish();
  if (!tail.empty()) report({RawDecodeProgress::Kind::tail, 0, 0, 0, 0, tail});

  const auto finished = Clock::now();
  result.prefillTokens = promptLength;
  result.cachedPromptTokens = startPosition;
  result.computedPrefillTokens = promptLength - startPosition;
  result.prefillSeconds = seconds(prefillStart, prefillDone);
  // The last token was picked but not fed. If prefill ended at 10 and the loop stopped at i = 3,
  // there are 4 new tokens, kvPosition is 13, and the fourth token is returned separately as
  // uncommitted.
  result.newTokens = i + 1;
  result.decodeSeconds = seconds(prefillDone, finished);
  result.kvPosition = prefillEnd + i;
  result.kvBackedTokenIDs = std::move(history);
  result.uncommittedBoundaryTokenIDs = {t};
  return result;
}

void runRawPrefill(ContinuableLogitProducer& producer, const std::vector<int32_t>& promptIds,
                   RawCompletionScratch& scratch, const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                   std::stop_token cancel) {
  if (promptIds.empty()) throw GeneratorError::emptyPrompt();
  const auto promptLength = static_cast<int64_t>(promptIds.size());
  if (auto* window = dynamic_cast<ContextWindowReporting*>(&producer))
    if (window->maxContext() < promptLength) throw GeneratorError::contextOverflow(promptLength, 0, window->maxContext());
  int64_t startPosition = 0;
  if (!start.isReset) {
    if (start.cachedTokens < 1 || start.cachedTokens >= promptLength)
      throw GeneratorError::invalidContinuation(
          "cached prompt token count must be greater than zero and less than the prompt");
    producer.prepareForContinuation(start.cachedTokens);
    startPosition = start.cachedTokens;
  } else {
    producer.reset();
  }
  auto* chunked = dynamic_cast<ChunkedPrefillRunner*>(&producer);
  // Unlike a completion turn, a producer without chunked support is not an error here; the prompt
  // is fed one token at a time instead.
  if (prefillConfig.mode == PrefillRuntimeConfig::Mode::chunked && chunked) {
    std::span<const int32_t> rest(promptIds.data() + startPosition,
                                  promptIds.size() - static_cast<size_t>(startPosition));
    chunked->prefillChunked(rest, startPosition, PrefillOutputMode::logits, prefillConfig, *scratch.logits,
                            [](int64_t) {});
    return;
  }
  for (int64_t p = startPosition; p < promptLength; ++p) {
    checkCancel(cancel);
    producer.produce(promptIds[static_cast<size_t>(p)], p, *scratch.logits);
  }
}

}  // namespace skerrow
