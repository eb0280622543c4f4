#pragma once

// Token-level parser of the Harmony channel format: headers naming a channel (and optionally a
// recipient and content type), bodies, and terminators, all delimited by control tokens that are
// recognised by id. Only headers are decoded to text.

#include "PellucorCommon/Tokenizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

enum class HarmonyChannel : std::uint8_t { analysis, commentary, final, other };

std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw);
std::string_view rawValue(HarmonyChannel channel);

enum class HarmonyTerminator { end, call, return_, incomplete };

struct HarmonyHeader {
    HarmonyChannel channel = HarmonyChannel::final;
    std::optional<std::string> rawChannel;
    std::optional<std::string> recipient;
    std::optional<std::string> constrain;

    // Parses the decoded text of a header (control tokens spelled out).
    static HarmonyHeader parse(std::string_view text);
    bool operator==(const HarmonyHeader&) const = default;
};

struct HarmonyFrame {
    HarmonyHeader header;
    std::vector<TokenId> payloadTokenIds;
    HarmonyTerminator terminator = HarmonyTerminator::incomplete;
    bool operator==(const HarmonyFrame&) const = default;
};

struct HarmonyParseStep {
    enum class Kind { payload, closed, consumed, protocolError };
    Kind kind = Kind::consumed;
    HarmonyHeader header;   // payload
    TokenId token = 0;      // payload
    HarmonyFrame frame;     // closed
    std::string message;    // protocolError

    static HarmonyParseStep payload(HarmonyHeader h, TokenId t) { return {Kind::payload, std::move(h), t, {}, {}}; }
    static HarmonyParseStep closed(HarmonyFrame f) { return {Kind::closed, {}, 0, std::move(f), {}}; }
    static HarmonyParseStep consumed() { return {}; }
    static HarmonyParseStep protocolError(std::string m) { return {Kind::protocolError, {}, 0, {}, std::move(m)}; }
    bool operator==(const HarmonyParseStep&) const = default;
};

class HarmonyFrameParser {
public:
    struct Controls {
        TokenId start, channel, message, end, call, return_, constrain;
    };

    // Nothing when a control token does not resolve or two share an id.
    static std::optional<HarmonyFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);
    static std::optional<std::set<TokenId>> stopTokenIDs(const Tokenizer& tokenizer);
    static std::optional<TokenId> callTokenID(const Tokenizer& tokenizer);

    std::vector<HarmonyParseStep> push(TokenId token);
    std::vector<HarmonyParseStep> finish();

    bool isInsideReasoning() const;
    std::set<TokenId> semanticStopTokenIDs() const { return {controls_.call, controls_.return_}; }
    const Controls& controls() const { return controls_; }

private:
    enum class State { idle, header, body };
    static std::optional<Controls> resolve(const Tokenizer& tokenizer);
    bool isControl(TokenId t) const;

    std::shared_ptr<const Tokenizer> tokenizer_;
    Controls controls_{};
    State state_ = State::idle;
    std::vector<TokenId> headerTokens_;
    HarmonyHeader bodyHeader_;
    std::vector<TokenId> bodyTokens_;
};

} // namespace pellucor
