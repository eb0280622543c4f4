/*
 * Splits a model's output into reasoning and answer segments with a small state machine. process()
 * searches for the delimiters that matter in the current state, emits the text before them and
 * changes state; whatever later text may still alter waits in pendingPrefix_ and heldWhitespace_
 * for the next call. finalize() must come last to release that remainder. The collector sits in
 * front: it detokenizes ids, and hands delimiters known by token id to the emitter as boundaries
 * instead of text.
 */
#include "PellucorCommon/Reasoning/ReasoningEventEmitter.h"

#include "PellucorCommon/StreamingDetokenizer.h"
#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace pellucor {

using unicode::characterCount;

ReasoningEventEmitter::ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside,
                                             const std::optional<ReasoningDelimiterTokens>& delimiterTokens)
    : startDelimiter_(config.startDelimiter), endDelimiter_(config.endDelimiter),
      scansFramingText_(!delimiterTokens.has_value()), channel_(config.channel),
      state_(primedInside ? State::insideReasoning : State::outside) {
    endDelimiters_.push_back(config.endDelimiter);
    for (const auto& d : config.implicitEndDelimiters) {
        if (d != config.endDelimiter) endDelimiters_.push_back(d);
    }
    // In channel mode a fresh start delimiter also closes the open block, so a block without an
    // end delimiter does not swallow the next one.
    if (channel_ && config.startDelimiter != config.endDelimiter) endDelimiters_.push_back(config.startDelimiter);
    for (const auto& d : config.implicitEndDelimiters) {
        if (d == config.endDelimiter) continue;
        // An implicit end without a token id can only be recognised in the text, so it stays on
        // the scan list even when the other delimiters go by id.
        bool resolved = false;
        if (delimiterTokens) {
            for (const auto& [id, text] : delimiterTokens->implicitEnds) resolved = resolved || text == d;
        }
        if (!resolved) scannedImplicitEndDelimiters_.push_back(d);
    }
}

std::vector<std::string> ReasoningEventEmitter::watchedDelimiters() const {
    std::vector<std::string> out;
    if (scansFramingText_) {
        switch (state_) {
        case State::label: break;
        case State::insideReasoning:
        case State::insideResponse: out = endDelimiters_; break;
        case State::outside:
            out.push_back(startDelimiter_);
            if (channel_) out.push_back(endDelimiter_);
            break;
        }
    } else if (state_ == State::insideReasoning || state_ == State::insideResponse) {
        out = scannedImplicitEndDelimiters_;
    }
    // An empty delimiter would match at every position, so none may reach the search in process().
    out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& s) { return s.empty(); }), out.end());
    return out;
}

// The leading trim stays armed until some text survives it, so whitespace after a delimiter is
// removed even when it spans several chunks.
void ReasoningEventEmitter::appendSegment(std::vector<Segment>& out, std::string_view text, bool trimTrailing) {
    if (text.empty()) return;
    if (pendingLeadingTrim_) text = unicode::trimLeadingWhitespace(text);
    if (trimTrailing) text = unicode::trimTrailingWhitespace(text);
    if (text.empty()) return;
    pendingLeadingTrim_ = false;
    if (state_ == State::insideReasoning || state_ == State::label) {
        out.push_back(Segment::reasoning(std::string(text)));
    } else {
        out.push_back(Segment::response(std::string(text)));
    }
}

void ReasoningEventEmitter::transition(const std::string& d) {
    switch (state_) {
    case State::insideReasoning:
        state_ = State::outside;
        hasClosedReasoning_ = true;
        break;
    case State::insideResponse: state_ = State::outside; break;
    case State::outside:
        // With a channel, only the start delimiter opens a block, by way of its label; a stray end
        // delimiter is consumed and leaves the state as it was.
        if (!channel_) state_ = State::insideReasoning;
        else state_ = d == startDelimiter_ ? State::label : State::outside;
        break;
    case State::label: break;
    }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::process(std::string_view chunk) {
    std::vector<Segment> segments;
    std::string work = std::move(pendingPrefix_);
    pendingPrefix_.clear();
    work.append(chunk);
    std::size_t pos = 0;
    std::string held;
    while (true) {
        if (state_ == State::label) {
            if (!channel_) {
                state_ = State::insideReasoning;
            } else {
                std::string_view rest = std::string_view(work).substr(pos);
                const auto maxLen = static_cast<std::size_t>(std::max<std::int64_t>(channel_->maxLabelLength, 0));
                // A terminator or end delimiter counts only if at most maxLen characters stand
                // before it; further on it does not end a label.
                auto counts = [&](std::size_t at) {
                    return at != std::string_view::npos && characterCount(rest.substr(0, at)) <= maxLen;
                };
                std::size_t term = channel_->labelTerminator.empty() ? std::string_view::npos
                                                                      : rest.find(channel_->labelTerminator);
                bool termCounts = counts(term);
                std::size_t end = scansFramingText_ && !endDelimiter_.empty() ? rest.find(endDelimiter_)
                                                                             : std::string_view::npos;
                bool endCounts = counts(end);
                // Whichever comes first wins. An end delimiter ahead of the terminator closes the
                // block at once, and the partial label is dropped.
                if (endCounts && (!termCounts || end < term)) {
                    pos += end + endDelimiter_.size();
                    pendingLeadingTrim_ = true;
                    hasClosedReasoning_ = true;
                    state_ = State::outside;
                } else if (termCounts) {
                    std::string label(unicode::trimWhitespace(rest.substr(0, term)));
                    pos += term + channel_->labelTerminator.size();
                    pendingLeadingTrim_ = true;
                    state_ = channel_->responseLabels.count(label) ? State::insideResponse : State::insideReasoning;
                } else {
                    // Wait until neither marker can still arrive in time. With maxLen 10, an end
                    // delimiter of 8 characters and a terminator of 9, the limit is 19: a
                    // terminator starting after 10 characters would be complete by then. At the
                    // limit the text is taken as unlabelled reasoning.
                    std::size_t limit = maxLen + std::max(characterCount(endDelimiter_),
                                                          characterCount(channel_->labelTerminator));
                    if (characterCount(rest) < limit) {
                        pendingPrefix_ = std::string(rest);
                        return segments;
                    }
                    state_ = State::insideReasoning;
                }
            }
        }
        held += heldWhitespace_;
        heldWhitespace_.clear();
        auto watched = watchedDelimiters();
        if (watched.empty()) break;
        std::size_t best = std::string::npos;
        const std::string* found = nullptr;
        for (const auto& d : watched) {
            auto at = work.find(d, pos);
            if (at < best) {
                best = at;
                found = &d;
            }
        }
        if (!found) break;
        std::string d = *found;
        // Whitespace held from earlier calls is joined on before trimming, so it goes too when a
        // delimiter follows.
        appendSegment(segments, held + work.substr(pos, best - pos), true);
        held.clear();
        bool inside = state_ == State::insideReasoning || state_ == State::insideResponse;
        // An implicit end is content as well as a boundary, so it stays in the text and comes out
        // with the answer. A start delimiter that closes a channel block also stays, for the next
        // pass to find in the outside state and begin a label.
        if (inside && d != endDelimiter_) {
            pos = best;
        } else {
            pos = best + d.size();
            pendingLeadingTrim_ = true;
        }
        transition(d);
    }
    std::string_view rest = std::string_view(work).substr(pos);
    auto watched = watchedDelimiters();
    std::size_t holdBack = watched.empty() ? 0 : unicode::heldBackSuffixBytes(rest, watched);
    std::size_t limit = rest.size() - holdBack;
    // Trailing whitespace is held while a closing delimiter may still trim it: always inside
    // reasoning, and in any state that scans for delimiters.
    if (state_ == State::insideReasoning || !watched.empty()) {
        limit = unicode::trimTrailingWhitespace(rest.substr(0, limit)).size();
    }
    if (limit > 0) {
        appendSegment(segments, held + std::string(rest.substr(0, limit)), false);
        held.clear();
    }
    // Inside reasoning with the end delimiter "END", a tail of "ab \nEN" gives holdBack 2 and a
    // limit of 4, trimmed to 2: "ab" is emitted, the space and newline are held, and "EN" becomes
    // the pending prefix.
    heldWhitespace_ = held + std::string(rest.substr(limit, rest.size() - holdBack - limit));
    pendingPrefix_ = std::string(rest.substr(rest.size() - holdBack));
    return segments;
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::process(const Boundary& boundary) {
    std::string text;
    switch (boundary.kind) {
    case Boundary::Kind::start: text = startDelimiter_; break;
    case Boundary::Kind::end: text = endDelimiter_; break;
    case Boundary::Kind::implicitEnd: text = boundary.text; break;
    }
    // A start or implicit end in the middle of a label means no label is coming, so the text held
    // for it comes out as reasoning. The end delimiter is left to the label branch of process().
    if (state_ == State::label && boundary.kind != Boundary::Kind::end) state_ = State::insideReasoning;
    bool saved = scansFramingText_;
    // Scanning is switched on for this one call, because the boundary is replayed as its text and
    // has to be found by the ordinary search.
    scansFramingText_ = true;
    auto out = process(text);
    scansFramingText_ = saved;
    return out;
}

// A partial delimiter or label can no longer be completed, so it is released as plain text, after
// the whitespace that preceded it.
std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::finalize() {
    if (state_ == State::label) state_ = State::insideReasoning;
    std::vector<Segment> out;
    if (pendingPrefix_.empty() && heldWhitespace_.empty()) return out;
    std::string text = heldWhitespace_ + pendingPrefix_;
    heldWhitespace_.clear();
    pendingPrefix_.clear();
    // Whitespace held at the end of an answer is the answer's own; only reasoning loses it.
    appendSegment(out, text, state_ == State::insideReasoning);
    return out;
}

// An implicit end counts only while reasoning or a label is open; elsewhere ingest() treats its
// token as ordinary text.
bool ReasoningEventEmitter::isBoundary(const Boundary& boundary) const {
    if (boundary.kind != Boundary::Kind::implicitEnd) return true;
    return state_ == State::insideReasoning || state_ == State::label;
}

bool ReasoningEventEmitter::promptEndsInsideReasoning(std::string_view tail, const ReasoningConfig& config) {
    const std::string& start = config.startDelimiter;
    if (start.empty()) return false;
    tail = unicode::trimTrailingWhitespace(tail);
    if (tail.size() >= start.size() && tail.substr(tail.size() - start.size()) == start) return true;
    if (!config.channel) return false;
    auto at = tail.rfind(start);
    if (at == std::string_view::npos) return false;
    auto after = tail.substr(at + start.size());
    return characterCount(after) <= static_cast<std::size_t>(std::max<std::int64_t>(config.channel->maxLabelLength, 0)) &&
           unicode::isLabelWord(after);
}

std::optional<bool> ReasoningEventEmitter::promptEndsInsideReasoning(std::span<const TokenId> tailTokens,
                                                                    bool isWholePrompt,
                                                                    const ReasoningConfig& config,
                                                                    const Tokenizer& tokenizer) {
    std::string text = tokenizer.decode(tailTokens, false);
    if (!isWholePrompt) {
        std::size_t needed = characterCount(config.startDelimiter);
        if (config.channel) needed += static_cast<std::size_t>(std::max<std::int64_t>(config.channel->maxLabelLength, 0));
        // Measured after trimming, because the text overload trims before it looks. A shorter tail
        // might cut through a start delimiter and give a wrong no.
        if (characterCount(unicode::trimTrailingWhitespace(text)) < needed) return std::nullopt;
    }
    return promptEndsInsideReasoning(text, config);
}

bool ReasoningEventEmitter::promptEndsInsideReasoning(std::span<const TokenId> promptTokens,
                                                      const ReasoningConfig& config, const Tokenizer& tokenizer) {
    std::size_t n = promptTokens.size();
    std::size_t length = std::min<std::size_t>(64, n);
    // The tail doubles until it can decide: a prompt of 200 tokens may be tried at 64, 128 and
    // 200. Once it covers the whole prompt an answer is certain, so the loop ends, for an empty
    // prompt too.
    while (true) {
        bool whole = length >= n;
        auto answer = promptEndsInsideReasoning(promptTokens.subspan(n - length), whole, config, tokenizer);
        if (answer) return *answer;
        length = std::min(n, length * 2);
    }
}

// MARK: - ReasoningTokenCollector

ReasoningTokenCollector::ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside,
                                                 std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)), delimiterTokens_(ReasoningDelimiterTokens::make(config, *tokenizer_)),
      emitter_(config, primedInside, delimiterTokens_), detokenizer_(tokenizer_->makeStreamingDetokenizer()) {}

// The detokenizer carries state of its own and is cloned, so copy and source can go on with
// different tokens; the tokenizer is shared.
ReasoningTokenCollector::ReasoningTokenCollector(const ReasoningTokenCollector& o)
    : tokenizer_(o.tokenizer_), delimiterTokens_(o.delimiterTokens_), emitter_(o.emitter_),
      detokenizer_(o.detokenizer_->clone()), reasoningTokenIDs_(o.reasoningTokenIDs_) {}

void ReasoningTokenCollector::flushDetokenizer(std::vector<ReasoningEventEmitter::Segment>& out) {
    if (auto piece = detokenizer_->finish()) {
        auto segs = emitter_.process(*piece);
        out.insert(out.end(), segs.begin(), segs.end());
    }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::ingest(TokenId id) {
    reasoningTokenIDs_.push_back(id);
    std::vector<ReasoningEventEmitter::Segment> out;
    if (delimiterTokens_) {
        if (auto boundary = delimiterTokens_->boundary(id); boundary && emitter_.isBoundary(*boundary)) {
            // Text still in the detokenizer belongs before the delimiter, so it is flushed first.
            // The delimiter's id never enters the detokenizer, and a fresh one serves the text
            // after it.
            flushDetokenizer(out);
            detokenizer_ = tokenizer_->makeStreamingDetokenizer();
            auto segs = emitter_.process(*boundary);
            out.insert(out.end(), segs.begin(), segs.end());
            return out;
        }
    }
    detokenizer_->append(id);
    if (auto piece = detokenizer_->next()) {
        auto segs = emitter_.process(*piece);
        out.insert(out.end(), segs.begin(), segs.end());
    }
    return out;
}

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::finalize() {
    std::vector<ReasoningEventEmitter::Segment> out;
    // The detokenizer's remainder has to pass through the emitter before the emitter releases its
    // held text, or the output would be out of order.
    flushDetokenizer(out);
    auto segs = emitter_.finalize();
    out.insert(out.end(), segs.begin(), segs.end());
    return out;
}

} // namespace pellucor
