/*
 * Decodes block by block: a canvas of random token ids is denoised over several model calls, and
 * the resulting ids are handed out one at a time. Construction validates the settings and runs the
 * prompt into the caches. After that next() drives everything: once a block is used up it commits
 * the tokens handed out, then refillPendingTokens() denoises another block against the caches.
 * pendingIndex_ counts the tokens handed out of the block and committedPendingIndex_ those already
 * committed, so the unread tail of a block is not committed.
 */
#include "PellucorCommon/Generation/BlockDiffusionTokenIterator.h"


#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;

namespace {

constexpr const char* invalidSettings =
    "Canvas size, vocabulary, and denoising steps must be positive; temperatures and thresholds must be finite and valid.";

std::string shapeText(const tensor::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

} // namespace

void BlockDiffusionTokenIterator::validate(const GenerateParameters& parameters, const GenerationComponents& components,
                                           const BlockDiffusionLanguageModel& model) {
    components.validate(parameters);
    if (components.logitProcessorFactory)
        throw GenerateError::invalidDiffusionConfiguration("Autoregressive logit processors cannot be applied to a denoising canvas.");
    const float temperature = parameters.diffusion.temperature;
    // Both schedule temperatures must be above 0 because the logits are divided by a value
    // interpolated between them. The denoiser temperature may be 0, which selects argmax, and a
    // stability threshold of 0 turns the history test off.
    const bool valid = model.diffusionCanvasLength() >= 1 && model.diffusionVocabularySize() >= 1 &&
                       model.diffusionMaxDenoisingSteps() >= 1 && model.diffusionStabilityThreshold() >= 0 &&
                       std::isfinite(model.diffusionTemperatureMin()) && model.diffusionTemperatureMin() > 0 &&
                       std::isfinite(model.diffusionTemperatureMax()) && model.diffusionTemperatureMax() > 0 &&
                       std::isfinite(model.diffusionEntropyBound()) && model.diffusionEntropyBound() >= 0 &&
                       std::isfinite(model.diffusionConfidenceThreshold()) && model.diffusionConfidenceThreshold() >= 0 &&
                       std::isfinite(temperature) && temperature >= 0;
    if (!valid) throw GenerateError::invalidDiffusionConfiguration(invalidSettings);
    // The threshold is checked only for the sampler that reads it. At 0 every position qualifies
    // in the first sampling step; close to 1, progress rests mostly on the one-position fallback
    // in refillPendingTokens().
    if (parameters.diffusion.sampler.kind == BlockDiffusionParameters::Sampler::Kind::confidenceThreshold) {
        const float threshold = parameters.diffusion.sampler.threshold;
        if (!(std::isfinite(threshold) && threshold >= 0 && threshold <= 1))
            throw GenerateError::invalidDiffusionConfiguration("The confidence threshold must be between 0 and 1.");
    }
}

// Returns how many prompt positions count as processed: the number of indices derived from the
// mask, or the full length when there are none to apply. The constructor commits this count and
// trims by the same count on failure, so both must use one value.
std::int64_t BlockDiffusionTokenIterator::validatePrompt(const LMInput::Text& text, const BlockDiffusionLanguageModel& model) {
    const auto& shape = text.tokens.shape();
    if (shape.size() != 1 && shape.size() != 2)
        throw GenerateError::invalidAttentionMask("expected token shape [length] or [batch, length], got " + shapeText(shape) + ".");
    const std::int64_t batch = shape.size() == 1 ? 1 : shape[0];
    const std::int64_t length = shape.back();
    auto indices = blockDiffusionPromptIndices(text.mask, length, batch, model.typeName());
    return indices ? indices->size() : length;
}

BlockDiffusionTokenIterator::BlockDiffusionTokenIterator(const LMInput& input,
                                                         std::shared_ptr<BlockDiffusionLanguageModel> model,
                                                         std::optional<std::vector<KVCachePtr>> cache,
                                                         const GenerateParameters& parameters,
                                                         const GenerationComponents& components)
    : BlockDiffusionTokenIterator(input, model,
                                  [&] {
                                      // Validation comes first so that bad settings throw before a
                                      // cache is created or the caller's vector is moved from. The
                                      // model pointer is copied into the delegated call, not
                                      // moved, because this lambda dereferences it and the
                                      // evaluation order of arguments is unspecified. The
                                      // components have been checked here, so an empty set is
                                      // passed on.
                                      validate(parameters, components, *model);
                                      KVCachePlan plan = parameters.kvCachePlan();
                                      auto caches = cache ? std::move(*cache) : model->newCache(parameters);
                                      return std::make_shared<KVCacheStorage>(std::move(caches), plan);
                                  }(),
                                  parameters, GenerationComponents{}) {}

BlockDiffusionTokenIterator::BlockDiffusionTokenIterator(const LMInput& input,
                                                         std::shared_ptr<BlockDiffusionLanguageModel> model,
                                                         std::shared_ptr<KVCacheStorage> cacheStorage,
                                                         const GenerateParameters& parameters,
                                                         const GenerationComponents& components)
    : model_(std::move(model)), cacheStorage_(std::move(cacheStorage)), randomState_(parameters.seed) {
    // The model parameter has been moved from by now, so only model_ may be used. These checks run
    // before prepareDiffusion, so a failure in them comes before the prompt is processed.
    validate(parameters, components, *model_);
    const std::int64_t promptPositions = validatePrompt(input.text, *model_);
    cacheStorage_->plan().validated(*cacheStorage_);
    // An empty maxTokens_ means no limit, both in next() and in refillPendingTokens().
    maxTokens_ = parameters.maxTokens ? parameters.maxTokens : model_->diffusionDefaultMaxTokens();

    const std::int64_t canvasLength = model_->diffusionCanvasLength();
    std::int64_t minimumRequest = canvasLength, maximumRequest = canvasLength;
    if (parameters.diffusion.canvas.kind == BlockDiffusionParameters::Canvas::Kind::adaptive) {
        minimumRequest = parameters.diffusion.canvas.minimumLength.value_or(model_->diffusionMinimumCanvasLength());
        maximumRequest = parameters.diffusion.canvas.maximumLength.value_or(canvasLength);
    }
    // The maximum is clamped first and then bounds the minimum, so 1 <= minimum <= maximum <=
    // canvas length holds for conflicting requests too. With a canvas length of 256, a request for
    // 300 to 128 gives 128 for both, and 64 to 1000 gives 64 to 256.
    maxCanvasLength_ = std::max<std::int64_t>(1, std::min(maximumRequest, canvasLength));
    minCanvasLength_ = std::min(maxCanvasLength_, std::max<std::int64_t>(1, minimumRequest));

    prefillStepSize_ = parameters.prefill.stepSize;
    maxDenoisingSteps_ = model_->diffusionMaxDenoisingSteps();
    entropyBound_ = model_->diffusionEntropyBound();
    temperatureMin_ = model_->diffusionTemperatureMin();
    temperatureMax_ = model_->diffusionTemperatureMax();
    denoiserTemperature_ = parameters.diffusion.temperature;
    diffusionSampler_ = parameters.diffusion.sampler;
    prefersLogitsSelfConditioning_ = model_->diffusionPrefersLogitsSelfConditioning();
    if (!prefersLogitsSelfConditioning_) selfConditioningWeight_ = model_->diffusionSelfConditioningWeight();
    stabilityThreshold_ = model_->diffusionStabilityThreshold();
    confidenceThreshold_ = model_->diffusionConfidenceThreshold();
    vocabularySize_ = model_->diffusionVocabularySize();

    const auto start = std::chrono::steady_clock::now();
    auto caches = cacheStorage_->cache();
    model_->prepareDiffusion(input, caches, prefillStepSize_);
    cacheStorage_->commitProcessedTokens(promptPositions);
    promptPrefillTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    try {
        cacheStorage_->plan().applyAndValidate(*cacheStorage_);
    } catch (...) {
        // The prompt is already in the caches: take it out again where they can be trimmed, so
        // that the caller's caches are as they were. The error itself passes on unchanged.
        if (canTrimPromptCache(cacheStorage_->cache())) cacheStorage_->trim(promptPositions);
        throw;
    }
}

// The token limit is tested first, so reaching it commits what was handed out without denoising
// another block. Repeated calls at the limit return nothing and commit nothing more.
std::optional<TokenId> BlockDiffusionTokenIterator::next() {
    if (maxTokens_ && tokenCount_ >= *maxTokens_) {
        commitPendingTokens(std::numeric_limits<std::int64_t>::max());
        return std::nullopt;
    }
    if (pendingIndex_ >= std::int64_t(pendingTokens_.size())) {
        // The commit has to precede the clear, because it reads pendingTokens_, and the refill,
        // because the new block is conditioned on the caches.
        commitPendingTokens(std::numeric_limits<std::int64_t>::max());
        pendingTokens_.clear();
        pendingIndex_ = 0;
        committedPendingIndex_ = 0;
        refillPendingTokens();
    }
    if (pendingIndex_ < std::int64_t(pendingTokens_.size())) {
        const TokenId token = pendingTokens_[std::size_t(pendingIndex_)];
        ++pendingIndex_;
        ++tokenCount_;
        return token;
    }
    return std::nullopt;
}

// Steps back over the last token handed out. If it has not been committed yet it stays out of the
// next commit, and it no longer counts towards the limit; a further next() would return it again.
void BlockDiffusionTokenIterator::discardGeneratedToken() {
    if (pendingIndex_ >= 1) {
        --pendingIndex_;
        tokenCount_ = std::max<std::int64_t>(0, tokenCount_ - 1);
    }
}

// Feeds the handed-out but uncommitted tokens, the range from committedPendingIndex_ to
// pendingIndex_ capped by limit, to the model as one [1, n] batch. An empty range returns early,
// so calling it twice is harmless.
void BlockDiffusionTokenIterator::commitPendingTokens(std::int64_t limit) {
    const std::int64_t end = std::min(pendingIndex_, limit);
    const std::int64_t start = committedPendingIndex_;
    if (end <= start) return;
    std::vector<std::int32_t> ids;
    for (std::int64_t i = start; i < end; ++i) ids.push_back(std::int32_t(pendingTokens_[std::size_t(i)]));
    Array tokens(ids, {1, end - start}, tensor::int32);
    auto caches = cacheStorage_->cache();
    model_->acceptDiffusionTokens(tokens, caches, prefillStepSize_);
    committedPendingIndex_ = end;
    cacheStorage_->commitProcessedTokens(end - start);
    cacheStorage_->plan().apply(*cacheStorage_);
    std::vector<Array> states;
    for (const auto& cache : cacheStorage_->cache())
        for (auto& a : cache->state()) states.push_back(a);
    // Starts evaluating the cache arrays now, so the deferred work does not pile up into the next
    // block.
    if (!states.empty()) tensor::asyncEval(states);
}

Array BlockDiffusionTokenIterator::makeInitialCanvas(std::int64_t length) {
    return tensor::random::withRandomState(randomState_, [&] {
        return tensor::random::randInt(Array(0), Array(std::int32_t(vocabularySize_)), {1, length}, tensor::int32);
    });
}

// The logits passed in are already divided by the step's tau, so this temperature acts on top of
// it.
Array BlockDiffusionTokenIterator::sampleDenoiserCanvas(const Array& logits) {
    if (denoiserTemperature_ <= 0) return tensor::asType(tensor::argMax(logits, -1), tensor::int32);
    return tensor::random::withRandomState(randomState_, [&] {
        return tensor::asType(
            tensor::random::categorical(tensor::divide(logits, Array(denoiserTemperature_, tensor::float32)), -1),
            tensor::int32);
    });
}

// Accepts positions from the lowest entropy up while the entropy spent before them stays within
// the bound. In ascending order cummax is the entry itself, so subtracting it leaves the sum of
// the earlier entries. With entropies [0.5, 0.05, 0.04, 0.6] and a bound of 0.1, spent is [0,
// 0.04, 0.09, 0.59] in sorted order, so the first three positions are accepted. The first sorted
// entry spends 0, so at least one position passes.
Array BlockDiffusionTokenIterator::acceptedTokenMask(const Array& entropy) const {
    Array order = tensor::argSort(entropy, -1);
    Array sorted = tensor::takeAlong(entropy, order, -1);
    Array spent = tensor::subtract(tensor::cumsum(sorted, -1), tensor::cummax(sorted, -1));
    Array accepted = tensor::lessEqual(spent, Array(entropyBound_, tensor::float32));
    // Scatters the flags from sorted order back to canvas positions.
    return tensor::putAlong(tensor::zeros(entropy.shape(), tensor::bool_), order, accepted, -1);
}

bool BlockDiffusionTokenIterator::diffusionShouldStop(const Array& argmaxCanvas, const Array& entropy) {
    bool stable = true;
    if (stabilityThreshold_ > 0) {
        // Token ids are not negative, so the -1 filler matches no prediction and the first
        // stabilityThreshold_ steps cannot count as stable. With a threshold of 2, three equal
        // argmax canvases in a row are needed.
        if (!argmaxCanvasHistory_)
            argmaxCanvasHistory_ = std::vector<Array>(std::size_t(stabilityThreshold_),
                                                      tensor::full(argmaxCanvas.shape(), Array(-1), tensor::int32));
        for (const auto& previous : *argmaxCanvasHistory_) {
            if (!tensor::allClose(previous, argmaxCanvas, 0, 0)) {
                stable = false;
                break;
            }
        }
        // The history slides on even after a mismatch, so it holds the latest predictions at its
        // fixed length.
        argmaxCanvasHistory_->erase(argmaxCanvasHistory_->begin());
        argmaxCanvasHistory_->push_back(argmaxCanvas);
    }
    // The mean entropy is read back to the host only when the canvas is stable.
    return stable && tensor::mean(entropy).item<float>() < confidenceThreshold_;
}

void BlockDiffusionTokenIterator::refillPendingTokens() {
    std::int64_t length = maxCanvasLength_;
    if (maxTokens_) {
        const std::int64_t remaining = *maxTokens_ - tokenCount_;
        if (remaining < 1) return;
        // Near the limit the block shrinks, but not below the minimum. With lengths 64 to 256,
        // 1000 remaining tokens give 256, 100 give 100 and 10 give 64, of which next() hands out
        // 10.
        length = std::min(maxCanvasLength_, std::max(minCanvasLength_, remaining));
    }
    if (length < 1) return;
    Array canvas = makeInitialCanvas(length);
    Array revealed = tensor::zeros(canvas.shape(), tensor::bool_);
    Array committed = canvas;
    std::optional<Array> selfConditioning;
    // Predictions of the previous block must not count towards stability, and their length may
    // differ.
    argmaxCanvasHistory_.reset();
    Array block = canvas;
    auto caches = cacheStorage_->cache();
    const bool confidence = diffusionSampler_.kind == BlockDiffusionParameters::Sampler::Kind::confidenceThreshold;
    for (std::int64_t t = maxDenoisingSteps_; t >= 1; --t) {
        Array logits = prefersLogitsSelfConditioning_
                           ? model_->diffusionLogits(canvas, caches, selfConditioning)
                           : model_->diffusionLogitsFromEmbeddings(canvas, caches, selfConditioning);
        // Tau falls linearly with t. From 0.8 to 0.4 in 4 steps it takes 0.8, 0.7, 0.6 and 0.5, so
        // the minimum itself is not reached.
        const float tau = temperatureMin_ + (temperatureMax_ - temperatureMin_) * float(t) / float(maxDenoisingSteps_);
        Array scaled = tensor::divide(tensor::asType(logits, tensor::float32), Array(tau, tensor::float32));
        Array argmaxCanvas = tensor::asType(tensor::argMax(scaled, -1), tensor::int32);
        // The last step takes the argmax directly, since no later step could denoise a sampled
        // canvas.
        if (t == 1) {
            block = argmaxCanvas;
            break;
        }
        Array sampled = sampleDenoiserCanvas(scaled);
        Array logProbabilities = tensor::subtract(scaled, tensor::logSumExp(scaled, -1, true));
        Array entropy = tensor::negative(tensor::sum(tensor::multiply(tensor::exp(logProbabilities), logProbabilities), -1));
        Array nextCanvas;
        bool allRevealed = false;
        if (!confidence) {
            // Positions not accepted get fresh random ids. Acceptance is decided anew in each
            // step, unlike in the confidence branch, where revealed positions stay fixed.
            nextCanvas = tensor::where(acceptedTokenMask(entropy), sampled, makeInitialCanvas(length));
        } else {
            Array chosen = tensor::expandDims(tensor::asType(sampled, tensor::uint32), -1);
            Array probability = tensor::squeeze(tensor::exp(tensor::takeAlong(logProbabilities, chosen, -1)), -1);
            Array unrevealed = tensor::logicalNot(revealed);
            Array selected = tensor::logicalAnd(
                unrevealed, tensor::greaterEqual(probability, Array(diffusionSampler_.threshold, tensor::float32)));
            // Rows with unrevealed positions but none selected reveal their most confident one.
            Array masked = tensor::where(unrevealed, probability, Array(-INFINITY, tensor::float32));
            Array best = tensor::equal(tensor::expandDims(tensor::argMax(masked, -1), -1),
                                       tensor::expandDims(tensor::arange(int(length)), 0));
            // Guarantees that each step reveals something in a row that is still open. With a
            // threshold of 0.9 and unrevealed probabilities 0.3 and 0.7, the second is revealed.
            Array needsFallback = tensor::expandDims(
                tensor::logicalAnd(tensor::any(unrevealed, -1), tensor::logicalNot(tensor::any(selected, -1))), -1);
            Array transfer = tensor::logicalOr(selected, tensor::logicalAnd(needsFallback, tensor::logicalAnd(best, unrevealed)));
            committed = tensor::where(transfer, sampled, committed);
            revealed = tensor::logicalOr(revealed, transfer);
            nextCanvas = tensor::where(revealed, committed, makeInitialCanvas(length));
            allRevealed = tensor::all(revealed).item<bool>();
            if (allRevealed) {
                block = committed;
                break;
            }
        }
        if (prefersLogitsSelfConditioning_)
            selfConditioning = scaled;
        else
            selfConditioning = model_->diffusionSelfConditioningEmbeddings(scaled, selfConditioningWeight_);
        // Evaluates what the next step takes over, so the computation graph does not grow from
        // step to step.
        tensor::asyncEval({nextCanvas, argmaxCanvas, *selfConditioning});
        if (diffusionShouldStop(argmaxCanvas, entropy)) {
            block = argmaxCanvas;
            break;
        }
        canvas = nextCanvas;
        block = argmaxCanvas;
    }
    tensor::eval(block);
    auto ids = tensor::reshape(tensor::asType(block, tensor::int64), {-1}).toVector<std::int64_t>();
    pendingTokens_.assign(ids.begin(), ids.end());
    pendingIndex_ = 0;
    committedPendingIndex_ = 0;
}

} // namespace pellucor
