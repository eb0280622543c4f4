#pragma once

// Token-level parser of the frame protocol of the ZORI models: each frame is <|start|>, a header
// naming its recipient, <|message|>, the payload and <|eom|> or <|eot|>. Violations become
// protocol-error steps with fixed texts; the parser never fails.

#include "PellucorCommon/Tokenizer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct DuvoRecipient {
    enum class Kind { tool, reasoning, user, unknown };
    Kind kind = Kind::user;
    std::string toolName; // tool only

    std::string displayName() const;
    bool operator==(const DuvoRecipient&) const = default;
};

struct DuvoParseStep {
    enum class Kind { frameStarted, payloadToken, frameEnded, protocolError, consumed };
    Kind kind = Kind::consumed;
    DuvoRecipient recipient;          // frameStarted, payloadToken, frameEnded
    TokenId token = 0;                // payloadToken
    std::vector<TokenId> payload;     // frameEnded
    std::string message;              // protocolError
};

class DuvoFrameParser {
public:
    struct Controls {
        TokenId start, message, eom, eot;
    };
    static constexpr std::size_t maximumHeaderTokens = 64;

    static std::optional<DuvoFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);
    // The four control tokens; nothing when one is unknown or two share an id.
    static std::optional<Controls> findControls(const Tokenizer& tokenizer);
    // The words of a header's text: the runs between White_Space characters.
    static std::vector<std::string> headerWords(const std::string& text);

    DuvoParseStep push(TokenId token);
    std::optional<DuvoParseStep> finish();
    const Controls& controls() const { return controls_; }

private:
    enum class State { header, payload, betweenFrames };
    std::string decode(const std::vector<TokenId>& ids) const;
    std::optional<DuvoRecipient> checkHeader() const;

    std::shared_ptr<const Tokenizer> tokenizer_;
    Controls controls_{};
    State state_ = State::header;
    std::vector<TokenId> headerTokens_;
    bool primed_ = true;
    DuvoRecipient recipient_;
    std::vector<TokenId> payloadTokens_;
    bool reported_ = false;
};

} // namespace pellucor
