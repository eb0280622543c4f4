/*
 * Turns a token stream into frame steps with a machine of three states: header, payload and
 * between frames. A parser comes from `make`, which needs four distinct control tokens; `push`
 * then takes one token and returns one step, and `finish` reports a frame left open. Header tokens
 * are collected and judged when the message token arrives, while payload tokens are passed on one
 * by one. After an error the next start token opens a new header, so one bad frame does not end
 * the parsing.
 */
#include "PellucorCommon/Decoding/DuvoFrameParser.h"

#include "PellucorCommon/Tool/Text.h"

#include <algorithm>
#include <vector>

namespace pellucor {

std::string DuvoRecipient::displayName() const {
    switch (kind) {
    case Kind::tool: return "tool " + toolName;
    case Kind::reasoning: return "reasoning";
    case Kind::user: return "user";
    case Kind::unknown: return "unknown-recipient";
    }
    return "unknown-recipient";
}

std::optional<DuvoFrameParser::Controls> DuvoFrameParser::findControls(const Tokenizer& tokenizer) {
    auto s = tokenizer.convertTokenToId("<|start|>");
    auto m = tokenizer.convertTokenToId("<|message|>");
    auto eom = tokenizer.convertTokenToId("<|eom|>");
    auto eot = tokenizer.convertTokenToId("<|eot|>");
    if (!s || !m || !eom || !eot) return std::nullopt;
    std::vector<TokenId> ids{*s, *m, *eom, *eot};
    std::sort(ids.begin(), ids.end());
    // Sorting puts equal ids side by side. With a shared id the comparisons in `push` could not
    // tell two controls apart.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
    return Controls{*s, *m, *eom, *eot};
}

std::optional<DuvoFrameParser> DuvoFrameParser::make(std::shared_ptr<const Tokenizer> tokenizer) {
    auto controls = findControls(*tokenizer);
    if (!controls) return std::nullopt;
    DuvoFrameParser parser;
    parser.tokenizer_ = std::move(tokenizer);
    parser.controls_ = *controls;
    return parser;
}

std::string DuvoFrameParser::decode(const std::vector<TokenId>& ids) const { return tokenizer_->decode(ids, false); }

std::vector<std::string> DuvoFrameParser::headerWords(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (size_t p = 0; p < text.size();) {
        size_t length = 0;
        const char32_t c = text::decode(text, p, length);
        // A decoded length of 0 would leave `p` where it is and loop forever, so at least one byte
        // is consumed.
        length = std::max<size_t>(length, 1);
        if (text::isWhitespace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            current.clear();
        } else {
            current.append(text, p, length);
        }
        p += length;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::optional<DuvoRecipient> DuvoFrameParser::checkHeader() const {
    // Until the first start token the header counts as already begun with "assistant". The word is
    // joined without a space: collected text " to=self" gives "assistant to=self" and passes,
    // while "to=self" gives "assistantto=self" and is refused.
    std::string text = (primed_ ? std::string("assistant") : std::string()) + decode(headerTokens_);
    const std::vector<std::string> words = headerWords(text);
    if (words.empty() || words.front() != "assistant") return std::nullopt;
    for (size_t w = 1; w < words.size(); ++w) {
        const std::string& word = words[w];
        // The first word starting with "to=" decides and other words are skipped; a header without
        // one goes to the user.
        if (word.rfind("to=", 0) != 0) continue;
        std::string rest = word.substr(3);
        if (rest == "self") return DuvoRecipient{DuvoRecipient::Kind::reasoning, {}};
        if (rest == "user") return DuvoRecipient{DuvoRecipient::Kind::user, {}};
        if (rest.empty()) return DuvoRecipient{DuvoRecipient::Kind::unknown, {}};
        return DuvoRecipient{DuvoRecipient::Kind::tool, rest};
    }
    return DuvoRecipient{DuvoRecipient::Kind::user, {}};
}

DuvoParseStep DuvoFrameParser::push(TokenId t) {
    const auto& c = controls_;
    DuvoParseStep step;
    auto error = [&](std::string message) {
        step.kind = DuvoParseStep::Kind::protocolError;
        step.message = std::move(message);
    };
    auto openHeader = [&] {
        headerTokens_.clear();
        primed_ = false;
        state_ = State::header;
    };
    auto between = [&] {
        state_ = State::betweenFrames;
        reported_ = false;
        headerTokens_.clear();
        payloadTokens_.clear();
    };
    switch (state_) {
    case State::header:
        if (t == c.start) {
            // A start token with no header tokens before it raises no error; it just ends the
            // primed state or repeats the opening.
            if (!headerTokens_.empty()) error("Duvo frame header was interrupted by <|start|>: " + decode(headerTokens_));
            openHeader();
        } else if (t == c.message) {
            auto recipient = checkHeader();
            if (recipient) {
                step.kind = DuvoParseStep::Kind::frameStarted;
                step.recipient = *recipient;
                recipient_ = *recipient;
                // An interrupted tool frame goes straight to a new header and leaves its tokens
                // here, so they are dropped before the new payload begins.
                payloadTokens_.clear();
                headerTokens_.clear();
                state_ = State::payload;
            } else {
                // The message is built before `between` clears the header tokens it quotes.
                error("Invalid Duvo frame header: " + decode(headerTokens_));
                between();
            }
        } else if (t == c.eom || t == c.eot) {
            error("Duvo frame header ended before <|message|>");
            // The limit is 64 tokens: the 64th is still stored, and a 65th that is no control
            // token gives the error and is dropped.
            between();
        } else if (headerTokens_.size() < maximumHeaderTokens) {
            headerTokens_.push_back(t);
        } else {
            error("Duvo frame header exceeded " + std::to_string(maximumHeaderTokens) + " tokens");
            between();
        }
        break;
    case State::payload:
        if (t == c.start) {
            error("Duvo " + recipient_.displayName() + " frame was interrupted by <|start|>");
            openHeader();
        } else if (t == c.eom || t == c.eot) {
            step.kind = DuvoParseStep::Kind::frameEnded;
            step.recipient = recipient_;
            step.payload = std::move(payloadTokens_);
            between();
        } else {
            step.kind = DuvoParseStep::Kind::payloadToken;
            step.recipient = recipient_;
            step.token = t;
            // Tool payloads are kept whole for the end of the frame; for other recipients the
            // closing step has an empty payload.
            if (recipient_.kind == DuvoRecipient::Kind::tool) payloadTokens_.push_back(t);
        }
        break;
    case State::betweenFrames:
        if (t == c.start) {
            openHeader();
        } else if (!reported_) {
            TokenId one[1] = {t};
            error("Unexpected token between Duvo frames: " + tokenizer_->decode(one, false));
            // One error per gap: of three stray tokens the first gives an error and the other two
            // give `consumed` steps.
            reported_ = true;
        }
        break;
    }
    return step;
}

std::optional<DuvoParseStep> DuvoFrameParser::finish() {
    std::optional<DuvoParseStep> step;
    std::string message;
    if (state_ == State::header && !headerTokens_.empty()) {
        message = "Incomplete Duvo frame header at generation end: " + decode(headerTokens_);
    } else if (state_ == State::payload) {
        message = "Incomplete Duvo " + recipient_.displayName() + " frame at generation end";
    }
    if (!message.empty()) {
        step.emplace();
        step->kind = DuvoParseStep::Kind::protocolError;
        step->message = std::move(message);
    }
    // A finished parser waits for a start token, unlike a new one, which begins inside a primed
    // header.
    state_ = State::betweenFrames;
    reported_ = false;
    headerTokens_.clear();
    payloadTokens_.clear();
    return step;
}

} // namespace pellucor
