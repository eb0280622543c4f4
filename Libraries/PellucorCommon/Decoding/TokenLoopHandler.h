/*
 * Defines the contract between the generation loop and its consumers, with one handler for decoded
 * output and one for raw ids. The loop reads the stop-token settings, passes each token in order,
 * calls onGenerationEnd to flush what is held back and asks infoEvent for the closing summary.
 * Emit returns false to refuse more, which comes back to the loop as cancelled.
 */
#pragma once

// What the generation loop calls for every sampled token. The text handler owns a token-stream
// decoder and turns its events into Generation events; the raw handler passes token ids.

#include "PellucorCommon/Decoding/TokenStreamDecoder.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/TokenLogProbabilities.h"
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pellucor {

// A declaration is enough, as only references to an optional of it appear here. Code that builds a
// pair needs StandardTokenStreamDecoder.h.
struct ReasoningPair;

// stop means the decoder ended the output itself, for instance on a stop string; cancelled means
// the consumer took no more.
enum class TokenLoopDisposition { more, stop, cancelled };

// Output is the event type the consumer receives: Generation for text, TokenGeneration for raw
// ids.
template <typename Output>
class TokenLoopHandler {
public:
    using Emit = std::function<bool(const Output&)>;
    virtual ~TokenLoopHandler() = default;
    virtual std::set<TokenId> additionalStopTokenIDs() const = 0;
    virtual bool receivesStopTokens() const = 0;
    // Asks whether the output could be ended at this point without cutting something in half.
    virtual bool canEndForSteering() const = 0;
    virtual TokenLoopDisposition onToken(TokenId token, const Emit& emit) = 0;
    virtual TokenLoopDisposition onStopToken(TokenId token, const Emit& emit) = 0;
    // May still emit events, since decoders hold text back until they know what follows.
    virtual TokenLoopDisposition onGenerationEnd(const Emit& emit) = 0;
    virtual Output infoEvent(const GenerateCompletionInfo& info) const = 0;
    // The forms the generation loop calls: the token with the log probabilities the iterator
    // recorded for it (absent when none are recorded). The defaults ignore them.
    virtual TokenLoopDisposition onTokenWithLogProbabilities(TokenId token,
                                                             const std::optional<DeferredTokenLogProbabilities>&,
                                                             const Emit& emit) {
        return onToken(token, emit);
    }
    virtual TokenLoopDisposition onStopTokenWithLogProbabilities(TokenId token,
                                                                 const std::optional<DeferredTokenLogProbabilities>&,
                                                                 const Emit& emit) {
        // Goes through onStopToken and not onToken, so a handler's own treatment of stop tokens
        // still applies.
        return onStopToken(token, emit);
    }
};

// The decoder of a generation: the format's framed decoder ("gpt_oss", "zori") when the tokenizer
// has its control tokens (the reasoning pair is then not used), else the standard decoder.
std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                                           std::optional<ToolCallFormat> format,
                                                           std::optional<ToolDeclarations> tools,
                                                           const std::set<std::string>& stopStrings,
                                                           const ToolCallPolicy& policy,
                                                           const std::optional<ReasoningPair>& reasoning);

class TextToolTokenLoopHandler final : public TokenLoopHandler<Generation> {
public:
    TextToolTokenLoopHandler(std::shared_ptr<const Tokenizer> tokenizer, const std::set<std::string>& stopStrings,
                             std::optional<ToolCallFormat> format, std::optional<ToolDeclarations> tools,
                             const ToolCallPolicy& policy, const std::optional<ReasoningPair>& reasoning);
    // Takes ownership of a ready-made decoder, which must not be null, as the methods dereference
    // it unchecked.
    explicit TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder);

    std::set<TokenId> additionalStopTokenIDs() const override { return decoder_->additionalStopTokenIDs(); }
    bool receivesStopTokens() const override { return decoder_->receivesStopTokens(); }
    bool canEndForSteering() const override;
    TokenLoopDisposition onToken(TokenId token, const Emit& emit) override;
    TokenLoopDisposition onStopToken(TokenId token, const Emit& emit) override;
    TokenLoopDisposition onGenerationEnd(const Emit& emit) override;
    Generation infoEvent(const GenerateCompletionInfo& info) const override;

    // Set this and the fallback reason before infoEvent is called: it writes both over the values
    // in the info it receives, even when they were left at their defaults.
    std::int64_t cachedPromptTokenCount = 0;
    std::optional<SpeculativeDecodingFallbackReason> speculativeDecodingFallbackReason;
    bool hasOutput() const { return hasOutput_; }
    bool hasNonTextOutput() const { return hasNonTextOutput_; }
    // The reference lives as long as the handler. Tokens pushed through it directly bypass drive,
    // so hasOutput_ and hasNonTextOutput_ would miss their events.
    TokenStreamDecoder& decoder() { return *decoder_; }

private:
    // Defined in the .cpp file, which is enough because its only callers are there.
    template <typename Run>
    TokenLoopDisposition drive(const Emit& emit, Run&& run);

    std::unique_ptr<TokenStreamDecoder> decoder_;
    // Set by the first non-empty reasoning or answer text.
    bool hasOutput_ = false;
    // Set by tool calls, rejected calls and protocol errors, even though the last never reach the
    // consumer.
    bool hasNonTextOutput_ = false;
};

class RawTokenLoopHandler final : public TokenLoopHandler<TokenGeneration> {
public:
    // By default no extra stop tokens are requested and stop tokens are not asked for.
    RawTokenLoopHandler(std::set<TokenId> additionalStopTokenIDs = {}, bool receivesStopTokens = false)
        : additionalStopTokenIDs_(std::move(additionalStopTokenIDs)), receivesStopTokens_(receivesStopTokens) {}

    std::set<TokenId> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
    bool receivesStopTokens() const override { return receivesStopTokens_; }
    // No text is decoded here, so there is nothing to judge a good ending by.
    bool canEndForSteering() const override { return false; }
    TokenLoopDisposition onToken(TokenId token, const Emit& emit) override;
    // A stop token is emitted like any other id. receivesStopTokens_ is not consulted here, unlike
    // in the text handler, which checks its decoder first.
    TokenLoopDisposition onStopToken(TokenId token, const Emit& emit) override { return onToken(token, emit); }
    // Nothing is held back, so there is nothing to flush.
    TokenLoopDisposition onGenerationEnd(const Emit&) override { return TokenLoopDisposition::more; }
    TokenGeneration infoEvent(const GenerateCompletionInfo& info) const override {
        // The 0 only fills the token slot; for the info kind the payload is the completion info.
        return {TokenGeneration::Kind::info, 0, info};
    }

private:
    std::set<TokenId> additionalStopTokenIDs_;
    bool receivesStopTokens_;
};

} // namespace pellucor
