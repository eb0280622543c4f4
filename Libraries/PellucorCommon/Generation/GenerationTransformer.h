#pragma once

// Generation transformers: a caller chooses what a chat generation streams. A transformer may
// adjust the generation parameters before the generation starts and wraps the text-and-tool
// handler in a handler of its own. `TextGenerationTransformer` changes nothing;
// `LogProbabilityGenerationTransformer` adds, before each token's events, an event with the
// token's log probability and its top alternatives.

#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/TokenLogProbabilities.h"

#include <memory>
#include <optional>
#include <utility>

namespace pellucor {

// The plain event an event type carries (GenerationProviding): a `Generation` carries itself.
inline std::optional<Generation> providedGeneration(const Generation& event) { return event; }

// Either an ordinary event of the wrapped handler or the log probabilities of one token.
template <typename G> struct LogProbabilityGeneration {
    enum class Kind { generation, probability };
    Kind kind = Kind::generation;
    std::optional<G> event;                                   // generation
    std::optional<GenerateTokenLogProbabilities> probability; // probability

    static LogProbabilityGeneration ofGeneration(G e) { return {Kind::generation, std::move(e), std::nullopt}; }
    static LogProbabilityGeneration ofProbability(GenerateTokenLogProbabilities p) {
        return {Kind::probability, std::nullopt, std::move(p)};
    }
    // GenerationProviding: wraps a plain event.
    static LogProbabilityGeneration fromGeneration(const Generation& g) { return ofGeneration(G(g)); }

    // The plain event of the `generation` case; absent for `probability`.
    std::optional<Generation> generation() const {
        if (kind != Kind::generation || !event) return std::nullopt;
        return providedGeneration(*event);
    }
    std::optional<GenerateTokenLogProbabilities> logProbabilities() const {
        return kind == Kind::probability ? probability : std::nullopt;
    }
    bool operator==(const LogProbabilityGeneration&) const = default;
};

template <typename G> std::optional<Generation> providedGeneration(const LogProbabilityGeneration<G>& event) {
    return event.generation();
}

// Wraps a handler: every token that carries log probabilities first yields a `probability`
// event, then the wrapped handler's events for the token in the `generation` case.
template <typename G> class LogProbabilityTokenLoopHandler final : public TokenLoopHandler<LogProbabilityGeneration<G>> {
public:
    using Output = LogProbabilityGeneration<G>;
    using Emit = typename TokenLoopHandler<Output>::Emit;

    explicit LogProbabilityTokenLoopHandler(std::unique_ptr<TokenLoopHandler<G>> base) : base_(std::move(base)) {}

    std::set<TokenId> additionalStopTokenIDs() const override { return base_->additionalStopTokenIDs(); }
    bool receivesStopTokens() const override { return base_->receivesStopTokens(); }
    bool canEndForSteering() const override { return base_->canEndForSteering(); }
    TokenLoopDisposition onToken(TokenId token, const Emit& emit) override {
        return onTokenWithLogProbabilities(token, std::nullopt, emit);
    }
    TokenLoopDisposition onStopToken(TokenId token, const Emit& emit) override {
        return onStopTokenWithLogProbabilities(token, std::nullopt, emit);
    }
    TokenLoopDisposition onTokenWithLogProbabilities(TokenId token,
                                                     const std::optional<DeferredTokenLogProbabilities>& logProbabilities,
                                                     const Emit& emit) override {
        if (logProbabilities && !emit(Output::ofProbability(logProbabilities->materialize())))
            return TokenLoopDisposition::cancelled;
        return base_->onTokenWithLogProbabilities(token, logProbabilities, wrapping(emit));
    }
    TokenLoopDisposition onStopTokenWithLogProbabilities(
        TokenId token, const std::optional<DeferredTokenLogProbabilities>& logProbabilities, const Emit& emit) override {
        if (logProbabilities && !emit(Output::ofProbability(logProbabilities->materialize())))
            return TokenLoopDisposition::cancelled;
        return base_->onStopTokenWithLogProbabilities(token, logProbabilities, wrapping(emit));
    }
    TokenLoopDisposition onGenerationEnd(const Emit& emit) override { return base_->onGenerationEnd(wrapping(emit)); }
    Output infoEvent(const GenerateCompletionInfo& info) const override {
        return Output::ofGeneration(base_->infoEvent(info));
    }

    TokenLoopHandler<G>& base() { return *base_; }

private:
    static typename TokenLoopHandler<G>::Emit wrapping(const Emit& emit) {
        return [&emit](const G& event) { return emit(Output::ofGeneration(event)); };
    }
    std::unique_ptr<TokenLoopHandler<G>> base_;
};

// Streams the text-and-tool handler's events unchanged.
struct TextGenerationTransformer {
    using Handler = TextToolTokenLoopHandler;
    void configure(GenerateParameters&) const {}
    std::unique_ptr<Handler> makeHandler(std::unique_ptr<TextToolTokenLoopHandler> wrapping) const { return wrapping; }
};

// Adds per-token log probabilities with `topCount` alternatives.
struct LogProbabilityGenerationTransformer {
    using Handler = LogProbabilityTokenLoopHandler<Generation>;
    std::int64_t topCount = 0;
    // Asks the generation to record log probabilities, overwriting any earlier request.
    void configure(GenerateParameters& parameters) const { parameters.logProbabilities = topCount; }
    std::unique_ptr<Handler> makeHandler(std::unique_ptr<TextToolTokenLoopHandler> wrapping) const {
        return std::make_unique<Handler>(std::move(wrapping));
    }
};

namespace GenerationTransformers {
inline TextGenerationTransformer text() { return {}; }
inline LogProbabilityGenerationTransformer logProbabilities(std::int64_t topCount) { return {topCount}; }
} // namespace GenerationTransformers

} // namespace pellucor
