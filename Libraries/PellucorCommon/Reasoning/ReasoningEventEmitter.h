#pragma once

// Splits streamed text into reasoning and answer segments by a model's ReasoningConfig. Text
// arrives in arbitrary chunks; the emitter holds back only what may still become a delimiter or a
// channel label, and whitespace that a closing delimiter would trim, so the text it produces is
// the same however the stream was split.

#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Reasoning/ReasoningDelimiterTokens.h"
#include "PellucorCommon/Tokenizer.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

class ReasoningEventEmitter {
public:
    struct Segment {
        enum class Kind { reasoning, response };
        Kind kind;
        std::string text;
        static Segment reasoning(std::string t) { return {Kind::reasoning, std::move(t)}; }
        static Segment response(std::string t) { return {Kind::response, std::move(t)}; }
        bool operator==(const Segment&) const = default;
    };
    using Boundary = ReasoningBoundary;

    ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside,
                          const std::optional<ReasoningDelimiterTokens>& delimiterTokens = std::nullopt);

    std::vector<Segment> process(std::string_view chunk);
    std::vector<Segment> process(const Boundary& boundary);
    std::vector<Segment> finalize();

    bool isBoundary(const Boundary& boundary) const;
    bool hasClosedReasoning() const { return hasClosedReasoning_; }
    bool isInsideReasoning() const { return state_ == State::insideReasoning; }
    bool isReadingLabel() const { return state_ == State::label; }
    bool holdsPartialDelimiter() const { return !pendingPrefix_.empty(); }
    bool holdsWhitespace() const { return !heldWhitespace_.empty(); }

    // Whether a rendered prompt leaves the model inside an open reasoning block.
    static bool promptEndsInsideReasoning(std::string_view renderedPromptTail, const ReasoningConfig& config);
    static bool promptEndsInsideReasoning(std::span<const TokenId> promptTokens, const ReasoningConfig& config,
                                          const Tokenizer& tokenizer);
    // Nothing when the tail is too short to decide.
    static std::optional<bool> promptEndsInsideReasoning(std::span<const TokenId> tailTokens, bool isWholePrompt,
                                                         const ReasoningConfig& config, const Tokenizer& tokenizer);

private:
    enum class State { insideReasoning, insideResponse, outside, label };

    std::vector<std::string> watchedDelimiters() const;
    void appendSegment(std::vector<Segment>& out, std::string_view text, bool trimTrailing);
    void transition(const std::string& delimiter);

    std::string startDelimiter_;
    std::string endDelimiter_;
    std::vector<std::string> endDelimiters_;
    bool scansFramingText_;
    std::vector<std::string> scannedImplicitEndDelimiters_;
    std::optional<ReasoningChannel> channel_;
    State state_;
    std::string pendingPrefix_;
    std::string heldWhitespace_;
    bool pendingLeadingTrim_ = false;
    bool hasClosedReasoning_ = false;
};

// A stand-alone detokenizer plus emitter for callers that split a token stream without a decoder.
class ReasoningTokenCollector {
public:
    ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside, std::shared_ptr<const Tokenizer> tokenizer);
    ReasoningTokenCollector(const ReasoningTokenCollector& other);

    std::vector<ReasoningEventEmitter::Segment> ingest(TokenId id);
    std::vector<ReasoningEventEmitter::Segment> finalize();
    bool isInsideReasoning() const { return emitter_.isInsideReasoning() || emitter_.isReadingLabel(); }
    const std::vector<TokenId>& reasoningTokenIDs() const { return reasoningTokenIDs_; }

private:
    void flushDetokenizer(std::vector<ReasoningEventEmitter::Segment>& out);

    std::shared_ptr<const Tokenizer> tokenizer_;
    std::optional<ReasoningDelimiterTokens> delimiterTokens_;
    ReasoningEventEmitter emitter_;
    std::unique_ptr<StreamingDetokenizer> detokenizer_;
    std::vector<TokenId> reasoningTokenIDs_;
};

} // namespace pellucor
