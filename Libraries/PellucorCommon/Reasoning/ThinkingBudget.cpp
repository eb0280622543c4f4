/*
 * Limits how many tokens a model may spend on reasoning by steering which token comes next.
 * ThinkingBudgetPlan encodes the delimiters and the closing transition once, the tracker finds
 * those sequences in a token stream, and the controller counts tokens inside the block and forces
 * the transition, token by token, when the budget is spent. prompt() comes first; after that
 * constraint() and consume() work from the same state, so a constraint holds for the token
 * consumed next. didEmit() keeps a separate count for emitted tokens, which finalizeGeneration()
 * closes.
 */
#include "PellucorCommon/Reasoning/ThinkingBudget.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include <algorithm>
#include <limits>

namespace pellucor {

namespace {

// Escapes quotes, backslashes, line breaks and tabs, so that a delimiter such as a lone newline
// stays visible in a one-line message; other bytes pass unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c);
        }
    }
    return out + "\"";
}

std::vector<TokenId> encodeChecked(const Tokenizer& tokenizer, const std::string& text, bool transition) {
    auto ids = tokenizer.encode(text, false);
    // An empty sequence is of no use later: the tracker needs tokens to match, and the controller
    // indexes the transition from 0.
    if (ids.empty())
        throw transition ? ThinkingBudgetError::unencodableTransition(text) : ThinkingBudgetError::unencodableBoundary(text);
    for (auto id : ids) {
        if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) throw ThinkingBudgetError::invalidTokenID(id);
    }
    return ids;
}

} // namespace

using K = ThinkingBudgetError::Kind;

ThinkingBudgetError ThinkingBudgetError::invalidMaximumTokenCount(std::int64_t v) {
    return {K::invalidMaximumTokenCount,
            "Thinking budget maximumTokenCount must be non-negative; received " + std::to_string(v) + "."};
}
ThinkingBudgetError ThinkingBudgetError::invalidMinimumAnswerTokenCount(std::int64_t v) {
    return {K::invalidMinimumAnswerTokenCount,
            "Thinking budget minimumAnswerTokenCount must be non-negative; received " + std::to_string(v) + "."};
}
ThinkingBudgetError ThinkingBudgetError::unencodableBoundary(const std::string& t) {
    return {K::unencodableBoundary, "The tokenizer could not encode reasoning boundary " + quoted(t) + "."};
}
ThinkingBudgetError ThinkingBudgetError::unencodableTransition(const std::string& t) {
    return {K::unencodableTransition, "The tokenizer could not encode thinking-budget transition " + quoted(t) + "."};
}
ThinkingBudgetError ThinkingBudgetError::invalidTokenID(std::int64_t v) {
    return {K::invalidTokenID, "The tokenizer produced invalid thinking-budget token ID " + std::to_string(v) + "."};
}
ThinkingBudgetError ThinkingBudgetError::insufficientGenerationTokenLimit(std::int64_t required, std::int64_t actual) {
    return {K::insufficientGenerationTokenLimit,
            "Thinking budget requires maxTokens >= " + std::to_string(required) +
                " to leave room for the budget, Unicode/protocol headroom and answer reserve; received " +
                std::to_string(actual) + "."};
}
ThinkingBudgetError ThinkingBudgetError::unsupportedReasoningProtocol() {
    return {K::unsupportedReasoningProtocol,
            "This model's reasoning protocol does not declare a safe budget transition. Supply "
            "ThinkingBudgetConfiguration.transitionOverride to opt in explicitly."};
}
ThinkingBudgetError ThinkingBudgetError::generationTokenRequirementOverflow() {
    return {K::generationTokenRequirementOverflow,
            "Thinking budget, protocol headroom and answer reserve exceed the supported token count."};
}

ThinkingBudgetConfiguration::ThinkingBudgetConfiguration(std::int64_t maximum, std::int64_t minimumAnswer,
                                                         std::optional<ReasoningBudgetTransition> transition)
    : maximumTokenCount(maximum), minimumAnswerTokenCount(minimumAnswer), transitionOverride(std::move(transition)) {
    if (maximum < 0) throw ThinkingBudgetError::invalidMaximumTokenCount(maximum);
    if (minimumAnswer < 0) throw ThinkingBudgetError::invalidMinimumAnswerTokenCount(minimumAnswer);
}

ThinkingBudgetPlan::ThinkingBudgetPlan(const ThinkingBudgetConfiguration& config, const ReasoningConfig& reasoning,
                                       std::shared_ptr<const Tokenizer> tok)
    : configuration(config), tokenizer(std::move(tok)) {
    std::optional<ReasoningBudgetTransition> transition =
        config.transitionOverride ? config.transitionOverride : reasoning.budgetTransition;
    // The override wins over the model's own transition; with neither, there is no declared way to
    // close the block.
    if (!transition) throw ThinkingBudgetError::unsupportedReasoningProtocol();
    startTokenIDs = encodeChecked(*tokenizer, reasoning.startDelimiter, false);
    auto addEnd = [&](const std::string& text) {
        auto seq = encodeChecked(*tokenizer, text, false);
        if (std::find(endTokenSequences.begin(), endTokenSequences.end(), seq) == endTokenSequences.end())
            endTokenSequences.push_back(std::move(seq));
    };
    addEnd(reasoning.endDelimiter);
    for (const auto& d : reasoning.implicitEndDelimiters) addEnd(d);
    // Encoded as one string, since a tokenizer may merge characters across the joins, and encoding
    // the three parts separately could give other ids.
    forcedTransitionTokenIDs = encodeChecked(
        *tokenizer, transition->beforeEndDelimiter + reasoning.endDelimiter + transition->afterEndDelimiter, true);
    std::size_t longest = 0;
    for (const auto& s : endTokenSequences) longest = std::max(longest, s.size());
    // With a longest end sequence of 3 tokens, the window is 7.
    exactTrackingWindow = static_cast<std::int64_t>(longest) + 4;
}

// With a budget of 100, a transition of 4 tokens, a longest end of 3 and an answer reserve of 20,
// the result is 100 + 3 + max(4, 2) + 20 = 127. An overflow in any of the additions throws instead
// of wrapping.
std::int64_t ThinkingBudgetPlan::requiredGenerationTokens() const {
    std::int64_t longest = 0;
    for (const auto& s : endTokenSequences) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(s.size()));
    std::int64_t headroom = std::max<std::int64_t>(static_cast<std::int64_t>(forcedTransitionTokenIDs.size()), longest - 1);
    std::int64_t total;
    if (__builtin_add_overflow(configuration.maximumTokenCount, 3, &total) ||
        __builtin_add_overflow(total, headroom, &total) ||
        __builtin_add_overflow(total, configuration.minimumAnswerTokenCount, &total))
        throw ThinkingBudgetError::generationTokenRequirementOverflow();
    return total;
}

// MARK: - ReasoningBoundaryTracker

ReasoningBoundaryTracker::ReasoningBoundaryTracker(std::vector<TokenId> start, std::vector<std::vector<TokenId>> ends)
    : start_(std::move(start)), ends_(std::move(ends)) {
    if (start_.empty() || ends_.empty()) fatalError("a thinking-budget plan needs start and end sequences");
}

// Keeps the part of the stream that could still grow into a target. For the target 5 6 7, the
// sequence 5 6 5 keeps the last 5, and 5 6 9 keeps nothing. The longest suffix is tried first, as
// settling for a shorter one could lose the start of a real match.
std::vector<TokenId> ReasoningBoundaryTracker::longestSuffixThatIsProperPrefix(
    const std::vector<TokenId>& seq, const std::vector<std::vector<TokenId>>& targets) {
    std::size_t m = 0;
    for (const auto& t : targets) m = std::max(m, t.size());
    if (m == 0) return {};
    for (std::size_t l = std::min(m - 1, seq.size()); l >= 1; --l) {
        auto suffixBegin = seq.end() - static_cast<std::ptrdiff_t>(l);
        for (const auto& t : targets) {
            if (t.size() > l && std::equal(suffixBegin, seq.end(), t.begin())) return {suffixBegin, seq.end()};
        }
    }
    return {};
}

ReasoningBoundaryTracker::Observation ReasoningBoundaryTracker::observe(TokenId token) {
    Observation o;
    pending_.push_back(token);
    if (inside_) {
        if (std::find(ends_.begin(), ends_.end(), pending_) != ends_.end()) {
            pending_.clear();
            inside_ = false;
            o.leftReasoning = true;
            return o;
        }
        auto kept = longestSuffixThatIsProperPrefix(pending_, ends_);
        // Tokens that drop out of pending_ can no longer begin an end sequence, so only now do
        // they count as reasoning. With the end 5 6 7 and 5 6 pending, another 5 confirms two
        // tokens and keeps one.
        o.confirmedReasoningTokens = static_cast<std::int64_t>(pending_.size() - kept.size());
        pending_ = std::move(kept);
    } else {
        if (pending_ == start_) {
            pending_.clear();
            inside_ = true;
            o.enteredReasoning = true;
            return o;
        }
        pending_ = longestSuffixThatIsProperPrefix(pending_, {start_});
    }
    return o;
}

// Replaying the prompt shows whether it leaves a block open. The observations are discarded, so
// tokens confirmed here count against no budget.
void ReasoningBoundaryTracker::reset(const std::vector<TokenId>& tokens) {
    pending_.clear();
    inside_ = false;
    for (auto t : tokens) observe(t);
}

std::optional<std::vector<TokenId>> ReasoningBoundaryTracker::requiredEndContinuation(std::int64_t remaining) const {
    // Pending tokens turn into reasoning if the end sequence breaks off. Once they would use up
    // what remains, the next token has to continue an end: with 2 left and 7 8 pending, the ends 7
    // 8 9 and 7 8 5 give 5 and 9. With 3 left the choice stays free.
    if (!inside_ || pending_.empty() || static_cast<std::int64_t>(pending_.size()) < remaining) return std::nullopt;
    std::vector<TokenId> ids;
    for (const auto& e : ends_) {
        if (e.size() > pending_.size() && std::equal(pending_.begin(), pending_.end(), e.begin()))
            ids.push_back(e[pending_.size()]);
    }
    if (ids.empty()) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// MARK: - ThinkingBudgetController

ThinkingBudgetController::ThinkingBudgetController(std::shared_ptr<const ThinkingBudgetPlan> plan,
                                                   DiagnosticHandler handler)
    : plan_(std::move(plan)), boundaries_(plan_->startTokenIDs, plan_->endTokenSequences),
      emittedBoundaries_(plan_->startTokenIDs, plan_->endTokenSequences), detokenizer_(plan_->tokenizer),
      diagnosticHandler_(std::move(handler)) {}

void ThinkingBudgetController::prompt(const std::vector<TokenId>& promptTokens) {
    boundaries_.reset(promptTokens);
    emittedBoundaries_.reset(promptTokens);
    detokenizer_ = NaiveStreamingDetokenizer(plan_->tokenizer);
    reasoningTokenCount_ = 0;
    emittedReasoningTokenCount_ = 0;
    finalizedEmittedTokens_ = false;
    // With a budget of 0 and the block already open there is no room for even one reasoning token,
    // so the transition starts at once.
    if (boundaries_.isInsideReasoning() && plan_->configuration.maximumTokenCount == 0) {
        state_ = State::forcing;
        stateValue_ = 0;
    } else {
        state_ = State::observing;
    }
}

ThinkingBudgetController::Constraint ThinkingBudgetController::constraint() const {
    switch (state_) {
    case State::forcing:
        // The index stays in range because the sequence is not empty and consume() leaves this
        // state after its last token.
        return {Constraint::Kind::force, {plan_->forcedTransitionTokenIDs[static_cast<std::size_t>(stateValue_)]}};
    case State::observing: {
        auto r = plan_->configuration.maximumTokenCount - reasoningTokenCount_;
        if (auto ids = boundaries_.requiredEndContinuation(r)) return {Constraint::Kind::keep, *ids};
        return {};
    }
    default: return {};
    }
}

bool ThinkingBudgetController::mustConsume(std::size_t n) const {
    if (n == 0) return false;
    if (state_ == State::observing) {
        // Far from the limit a single token gives false. With a window of 7 and 9 tokens left, 1 +
        // 7 is below 9 and the answer is false; with 8 left it is true.
        auto far = static_cast<std::int64_t>(n) + plan_->exactTrackingWindow <
                   plan_->configuration.maximumTokenCount - reasoningTokenCount_;
        if (far) return n > 1;
    }
    return true;
}

bool ThinkingBudgetController::trackTextBoundary(TokenId token) {
    // Far from the limit the text is not tracked. consume() cannot mistake this false for an
    // unfinished character: one observation confirms at most as many tokens as the longest end
    // sequence, which is less than the window, so the budget is not used up in that step.
    if (state_ == State::observing &&
        plan_->exactTrackingWindow < plan_->configuration.maximumTokenCount - reasoningTokenCount_)
        return false;
    detokenizer_.append(token);
    return detokenizer_.next().has_value();
}

void ThinkingBudgetController::standDown(ThinkingBudgetDiagnostic diagnostic) {
    didStandDown_ = true;
    state_ = State::finished;
    if (diagnosticHandler_) diagnosticHandler_(diagnostic);
}

void ThinkingBudgetController::consume(TokenId t) {
    const auto& forced = plan_->forcedTransitionTokenIDs;
    const auto maximum = plan_->configuration.maximumTokenCount;
    switch (state_) {
    case State::forcing: {
        auto i = static_cast<std::size_t>(stateValue_);
        if (t == forced[i]) {
            if (i + 1 == forced.size()) state_ = State::finished;
            else stateValue_ = static_cast<std::int64_t>(i + 1);
        } else {
            standDown({ThinkingBudgetDiagnostic::Kind::enforcementDisabled, {forced[i]}, t, 0});
        }
        break;
    }
    case State::observing: {
        bool wasOpen = boundaries_.isInsideReasoning();
        // Worked out before observe() changes the pending tokens and the count, so it is the same
        // set that constraint() gives for this token.
        auto required = boundaries_.requiredEndContinuation(maximum - reasoningTokenCount_);
        if (required && std::find(required->begin(), required->end(), t) == required->end()) {
            standDown({ThinkingBudgetDiagnostic::Kind::enforcementDisabled, *required, t, 0});
            return;
        }
        auto o = boundaries_.observe(t);
        bool whole = trackTextBoundary(t);
        // When the model closes the block itself, control ends until the next prompt(), so a later
        // block is not limited.
        if (o.leftReasoning) {
            state_ = State::finished;
        } else if (wasOpen) {
            reasoningTokenCount_ += o.confirmedReasoningTokens;
            // A partial end sequence postpones the transition, so that a block the model is
            // already closing does not get a second end delimiter.
            if (reasoningTokenCount_ < maximum || (boundaries_.isInsideReasoning() && !boundaries_.pending().empty())) {
                // still observing
            } else if (whole) {
                state_ = State::forcing;
                stateValue_ = 0;
            } else {
                // Forcing the transition here could cut through a character whose bytes are spread
                // over several tokens.
                state_ = State::completingUnicode;
                stateValue_ = 0;
            }
        } else if (o.enteredReasoning && maximum == 0) {
            state_ = State::forcing;
            stateValue_ = 0;
        }
        break;
    }
    case State::completingUnicode: {
        auto o = boundaries_.observe(t);
        bool whole = trackTextBoundary(t);
        if (o.leftReasoning) {
            state_ = State::finished;
        } else if (whole) {
            if (boundaries_.isInsideReasoning() && !boundaries_.pending().empty()) {
                // Back in observing, the budget is used up, so requiredEndContinuation() holds the
                // model to the end sequence it has begun.
                state_ = State::observing;
            } else {
                state_ = State::forcing;
                stateValue_ = 0;
            }
        } else if (stateValue_ + 1 > 2) {
            // The first two tokens without a complete piece raise stateValue_ to 1 and 2; the
            // third makes 3 > 2, and enforcement stops.
            standDown({ThinkingBudgetDiagnostic::Kind::unicodeBoundaryCompletionFailed, {}, 0, stateValue_ + 1});
        } else {
            ++stateValue_;
        }
        break;
    }
    case State::finished: break;
    }
}

void ThinkingBudgetController::didEmit(TokenId token) {
    if (finalizedEmittedTokens_) return;
    auto o = emittedBoundaries_.observe(token);
    emittedReasoningTokenCount_ += o.confirmedReasoningTokens;
}

void ThinkingBudgetController::finalizeGeneration() {
    if (finalizedEmittedTokens_) return;
    // No more tokens can complete a partial end sequence, so its tokens count as reasoning after
    // all. The flag set below keeps a second call from adding to the count.
    if (emittedBoundaries_.isInsideReasoning())
        emittedReasoningTokenCount_ += static_cast<std::int64_t>(emittedBoundaries_.pending().size());
    emittedBoundaries_.clearPending();
    finalizedEmittedTokens_ = true;
}

} // namespace pellucor
