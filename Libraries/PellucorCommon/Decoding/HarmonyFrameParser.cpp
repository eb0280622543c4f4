/*
 * Splits a Harmony token stream into frames with a three-state machine: idle, header, body. Tokens
 * collected in the header state are decoded to text and parsed once the message token arrives, and
 * the resulting header then accompanies the body's payload steps and its closing step. Control
 * tokens are resolved to ids once, when the parser is made, and compared by id from then on. At
 * the end of the stream finish() must be called, or a body still open is not reported as closed.
 */
#include "PellucorCommon/Decoding/HarmonyFrameParser.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace pellucor {

namespace {

constexpr std::string_view kChannelMarker = "<|channel|>";
constexpr std::string_view kConstrainMarker = "<|constrain|>";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at whitespace and at any of the extra separator characters, dropping empty pieces.
std::vector<std::string> splitWords(std::string_view text, std::string_view separators) {
    // With "<" as separator, "final<x y" gives "final", "x" and "y".
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Whitespace can take several bytes, so the text is walked character by character, looking
        // at no more than 8 bytes at a time. When no second boundary is reported, the step falls
        // back to one byte, so the loop still advances.
        auto b = unicode::characterBoundaries(text.substr(pos, std::min<std::size_t>(8, text.size() - pos)));
        std::size_t len = b.size() > 1 ? b[1] : 1;
        std::string_view ch = text.substr(pos, len);
        if (unicode::startsWithWhitespace(ch) || (len == 1 && separators.find(ch[0]) != std::string_view::npos)) {
            flush();
        } else {
            current.append(ch);
        }
        pos += len;
    }
    flush();
    return out;
}

// Finds the word after the first "to=" that begins a word. In "auto=1 to=functions.f" the match at
// offset 2 follows a "u" and is skipped, and the one at offset 7 follows a space, which gives
// "functions.f".
std::optional<std::string> recipientSearch(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        auto at = text.find("to=", from);
        if (at == std::string_view::npos) return std::nullopt;
        bool counts = at == 0 || isAsciiSpace(text[at - 1]) ||
                      unicode::startsWithWhitespace(unicode::lastCharacter(text.substr(0, at)));
        if (!counts) {
            from = at + 1;
            continue;
        }
        std::string_view rest = text.substr(at + 3);
        // Without this cut, "to=<|constrain|>json" would yield "|constrain|" as the recipient.
        // With it nothing is left and the search reports no recipient.
        if (auto c = rest.find(kConstrainMarker); c != std::string_view::npos) rest = rest.substr(0, c);
        auto words = splitWords(unicode::trimWhitespace(rest), "<>");
        if (words.empty()) return std::nullopt;
        return words.front();
    }
}

// Takes the first word after the constrain marker, ending at whitespace or "<". A marker with
// nothing behind it counts as absent.
std::optional<std::string> constrainSearch(std::string_view text) {
    auto at = text.find(kConstrainMarker);
    if (at == std::string_view::npos) return std::nullopt;
    auto words = splitWords(unicode::trimWhitespace(text.substr(at + kConstrainMarker.size())), "<");
    if (words.empty() || words.front().empty()) return std::nullopt;
    return words.front();
}

} // namespace

std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw) {
    if (raw == "analysis") return HarmonyChannel::analysis;
    if (raw == "commentary") return HarmonyChannel::commentary;
    if (raw == "final") return HarmonyChannel::final;
    if (raw == "other") return HarmonyChannel::other;
    return std::nullopt;
}

std::string_view rawValue(HarmonyChannel channel) {
    switch (channel) {
    case HarmonyChannel::analysis: return "analysis";
    case HarmonyChannel::commentary: return "commentary";
    case HarmonyChannel::final: return "final";
    case HarmonyChannel::other: return "other";
    }
    // Reached only for a value outside the enumerators, so the function returns something in that
    // case too.
    return "other";
}

// Example: "<|start|>assistant<|channel|>commentary to=functions.f <|constrain|>json" splits at
// the channel marker. The part after it gives channel commentary, recipient "functions.f" and
// constrain "json".
HarmonyHeader HarmonyHeader::parse(std::string_view text) {
    text = unicode::trimWhitespace(text);
    std::string_view before = text, after;
    // The last channel marker wins if a header holds several. Without one, "after" stays empty, so
    // the channel becomes other and the remaining fields are looked up in the whole text.
    if (auto at = text.rfind(kChannelMarker); at != std::string_view::npos) {
        before = text.substr(0, at);
        after = text.substr(at + kChannelMarker.size());
    }
    HarmonyHeader header;
    auto words = splitWords(after, "<");
    if (words.empty()) {
        header.channel = HarmonyChannel::other;
    } else if (words[0] == "analysis" || words[0] == "commentary" || words[0] == "final") {
        header.channel = *harmonyChannelFromRawValue(words[0]);
    } else {
        // The unrecognised name is kept in rawChannel, which tells this case apart from a header
        // that names no channel.
        header.channel = HarmonyChannel::other;
        header.rawChannel = words[0];
    }
    // A recipient may stand on either side of the channel marker. The part after it takes
    // precedence, and the same goes for constrain.
    header.recipient = recipientSearch(after);
    if (!header.recipient) header.recipient = recipientSearch(before);
    header.constrain = constrainSearch(after);
    if (!header.constrain) header.constrain = constrainSearch(before);
    return header;
}

// All seven control tokens must resolve to distinct single ids. Were two to share an id, the
// comparisons in push() could not tell them apart.
std::optional<HarmonyFrameParser::Controls> HarmonyFrameParser::resolve(const Tokenizer& tokenizer) {
    const char* texts[] = {"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>", "<|constrain|>"};
    TokenId ids[7];
    for (int i = 0; i < 7; ++i) {
        auto id = tokenizer.singleTokenID(texts[i]);
        if (!id) return std::nullopt;
        ids[i] = *id;
    }
    std::vector<TokenId> sorted(ids, ids + 7);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    // The order follows the fields of Controls and must match the order of the texts above.
    return Controls{ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]};
}

std::optional<HarmonyFrameParser> HarmonyFrameParser::make(std::shared_ptr<const Tokenizer> tokenizer) {
    auto controls = resolve(*tokenizer);
    if (!controls) return std::nullopt;
    HarmonyFrameParser parser;
    parser.tokenizer_ = std::move(tokenizer);
    parser.controls_ = *controls;
    return parser;
}

std::optional<std::set<TokenId>> HarmonyFrameParser::stopTokenIDs(const Tokenizer& tokenizer) {
    auto c = resolve(tokenizer);
    if (!c) return std::nullopt;
    // The end token is left out because it closes just one message, after which another frame may
    // follow.
    return std::set<TokenId>{c->call, c->return_};
}

std::optional<TokenId> HarmonyFrameParser::callTokenID(const Tokenizer& tokenizer) {
    auto c = resolve(tokenizer);
    if (!c) return std::nullopt;
    return c->call;
}

bool HarmonyFrameParser::isControl(TokenId t) const {
    const auto& c = controls_;
    return t == c.start || t == c.channel || t == c.message || t == c.end || t == c.call || t == c.return_ ||
           t == c.constrain;
}

// The state check is needed because bodyHeader_ keeps the last frame's header after that frame has
// closed.
bool HarmonyFrameParser::isInsideReasoning() const {
    return state_ == State::body && bodyHeader_.channel == HarmonyChannel::analysis;
}

// Yields one step for a token, or two when a start or channel token interrupts an open body: the
// closed frame first, then the consumed token.
std::vector<HarmonyParseStep> HarmonyFrameParser::push(TokenId t) {
    const auto& c = controls_;
    std::vector<HarmonyParseStep> steps;
    switch (state_) {
    case State::idle:
        // A channel token alone can open a header, so a stream may begin without the start token.
        // The opening token is stored because HarmonyHeader::parse looks for the channel marker in
        // the decoded text.
        if (t == c.start || t == c.channel) {
            headerTokens_.assign(1, t);
            state_ = State::header;
            steps.push_back(HarmonyParseStep::consumed());
        } else if (isControl(t)) {
            steps.push_back(HarmonyParseStep::consumed());
        } else {
            // Plain text outside a frame opens a body with a default header, whose channel is
            // final, so it is treated as answer text.
            bodyHeader_ = HarmonyHeader{};
            bodyTokens_.assign(1, t);
            state_ = State::body;
            steps.push_back(HarmonyParseStep::payload(bodyHeader_, t));
        }
        break;
    case State::header:
        if (t == c.message) {
            bodyHeader_ = HarmonyHeader::parse(tokenizer_->decode(headerTokens_, false));
            headerTokens_.clear();
            bodyTokens_.clear();
            state_ = State::body;
            steps.push_back(HarmonyParseStep::consumed());
        } else if (t == c.end || t == c.call || t == c.return_) {
            headerTokens_.clear();
            state_ = State::idle;
            steps.push_back(HarmonyParseStep::consumed());
        } else {
            // A header grows until "<|message|>" ends it or a terminator drops it.
            headerTokens_.push_back(t);
            steps.push_back(HarmonyParseStep::consumed());
        }
        break;
    case State::body:
        if (t == c.end || t == c.call || t == c.return_) {
            HarmonyTerminator term = t == c.end ? HarmonyTerminator::end
                                     : t == c.call ? HarmonyTerminator::call
                                                   : HarmonyTerminator::return_;
            steps.push_back(HarmonyParseStep::closed({bodyHeader_, std::move(bodyTokens_), term}));
            // The vector was moved from, which leaves its contents unspecified, so it is cleared
            // before reuse.
            bodyTokens_.clear();
            state_ = State::idle;
        } else if (t == c.start || t == c.channel) {
            steps.push_back(HarmonyParseStep::closed({bodyHeader_, std::move(bodyTokens_), HarmonyTerminator::incomplete}));
            bodyTokens_.clear();
            headerTokens_.assign(1, t);
            state_ = State::header;
            steps.push_back(HarmonyParseStep::consumed());
        } else if (t == c.message) {
            // A message token without a header cuts the body short. The parser goes back to idle,
            // so plain tokens after it open a new body with the default header.
            steps.push_back(HarmonyParseStep::closed({bodyHeader_, std::move(bodyTokens_), HarmonyTerminator::incomplete}));
            bodyTokens_.clear();
            state_ = State::idle;
        } else {
            bodyTokens_.push_back(t);
            steps.push_back(HarmonyParseStep::payload(bodyHeader_, t));
        }
        break;
    }
    return steps;
}

// An open body is closed as incomplete, while an unfinished header is dropped without a step. The
// parser is idle afterwards.
std::vector<HarmonyParseStep> HarmonyFrameParser::finish() {
    std::vector<HarmonyParseStep> steps;
    if (state_ == State::body) {
        steps.push_back(HarmonyParseStep::closed({bodyHeader_, std::move(bodyTokens_), HarmonyTerminator::incomplete}));
    }
    bodyTokens_.clear();
    headerTokens_.clear();
    state_ = State::idle;
    return steps;
}

} // namespace pellucor
