/*
 * Measures the memory a model takes for a prompt by running a real prefill and splitting the peak
 * into weights, cache state and workspace. The tune() overloads differ only in where the prompt
 * comes from (synthetic ids, a ready input or a user input to process) and end in measure(), which
 * runs prefillOnly() between its memory readings.
 */
#include "PellucorCommon/Generation/WiredMemoryUtils.h"

#include "PellucorCommon/Generation/SpeculativeDecoding.h"

#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor::WiredMemoryUtils {

std::vector<TokenId> syntheticPrompt(const Tokenizer& tokenizer, std::int64_t count, const std::string& seed) {
    std::vector<TokenId> ids;
    if (count < 1) return ids;
    TokenId filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
    std::string text = seed;
    // Each round encodes the whole longer text and appends it to the ids already there. If the
    // seed gives 10 tokens and its double 20, a count of 25 is met after two rounds with 30 ids,
    // then cut.
    while (true) {
        auto encoded = tokenizer.encode(text, true);
        // An empty encoding still adds one id, without which an empty seed could loop forever.
        if (encoded.empty()) ids.push_back(filler);
        else ids.insert(ids.end(), encoded.begin(), encoded.end());
        if (static_cast<std::int64_t>(ids.size()) >= count) break;
        text += seed;
    }
    ids.resize(static_cast<std::size_t>(count));
    return ids;
}

namespace {

// The prompt step of a generation and nothing more: the cache plan resolved and checked, the
// prompt run into the caches (the rest of it through one forward pass), the plan applied.
std::vector<std::shared_ptr<KVCache>> prefillOnly(const LMInput& input, LanguageModel& model,
                                                  const GenerateParameters& parameters) {
    const KVCachePlan plan = parameters.kvCachePlan();
    auto caches = model.newCache(parameters);
    plan.validated(caches);
    // An empty prompt has nothing to prefill (a decoder cannot run zero positions): its
    // measurement is that of the weights and the empty caches.
    if (input.text.tokens.size() > 0) {
        std::optional<LMOutputState> state;
        auto result = model.prepare(input, caches, state, parameters.prefill);
        // prepare() hands back either logits or the tokens still to run. The latter get a batch
        // axis and one forward pass. eval() forces the lazy work, so its memory shows up in the
        // peak.
        if (result.logits) {
            tensor::eval(result.logits->logits);
        } else if (result.tokens) {
            LMInput::Text text{tensor::expandDims(result.tokens->tokens, 0), result.tokens->mask};
            tensor::eval(model.forward(text, caches, state).logits);
        }
    }
    // Applied only once the prompt is in the caches, so the sizes measured are those the plan
    // leaves behind.
    plan.applyAndValidate(caches);
    return caches;
}

WiredMemoryMeasurement measure(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                               bool resetPeak, std::int64_t tokenCount) {
    WiredMemoryMeasurement m;
    m.weightBytes = SpeculativeDecodingMemoryPolicy::modelWeightBytes(*context.model);
    // Read before the reset and the prefill, this value later serves as a floor for the peak.
    // Without a reset, the peak may stem from earlier work.
    const auto active = static_cast<std::int64_t>(tensor::activeMemory());
    if (resetPeak) tensor::resetPeakMemory();
    auto caches = prefillOnly(input, *context.model, parameters);
    std::vector<tensor::Array> state;
    for (const auto& c : caches) {
        if (!c) continue;
        auto s = c->state();
        state.insert(state.end(), s.begin(), s.end());
    }
    // Cache arrays may still be lazy; they are evaluated before the peak is read so that their
    // cost is included.
    if (!state.empty()) tensor::eval(state);
    for (const auto& a : state) m.kvBytes = checkedSum(m.kvBytes, static_cast<std::int64_t>(a.nbytes()));
    m.peakActiveBytes = std::max(static_cast<std::int64_t>(tensor::peakMemory()), active);
    // Workspace is what the peak leaves after weights and caches: 900 - 600 - 200 gives 100. If
    // the parts exceed the peak, it is 0 rather than negative.
    m.workspaceBytes = std::max<std::int64_t>(m.peakActiveBytes - m.weightBytes - m.kvBytes, 0);
    m.tokenCount = tokenCount;
    // This only records the step size: values below 1 are reported as 1 and an absent one as 512,
    // while the prefill itself receives the parameters unchanged.
    m.prefillStepSize = parameters.prefill.stepSize ? std::max<std::int64_t>(*parameters.prefill.stepSize, 1) : 512;
    return m;
}

} // namespace

WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText, bool resetPeakMemory) {
    auto ids = syntheticPrompt(*context.tokenizer, tokenCount, seedText);
    auto n = static_cast<std::int64_t>(ids.size());
    LMInput input{{tensor::Array(ids, tensor::Shape{n}, tensor::int64), std::nullopt}, {}, {}, {}};
    return measure(input, context, parameters, resetPeakMemory, tokenCount);
}

WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory) {
    // size() counts elements over all axes, so a [2, 10] batch is recorded as 20 tokens.
    return measure(input, context, parameters, resetPeakMemory, input.text.tokens.size());
}

WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
    // The input is processed before measure() starts, hence before the peak is reset.
    return tune(context.processor->prepare(userInput), context, parameters, resetPeakMemory);
}

} // namespace pellucor::WiredMemoryUtils
