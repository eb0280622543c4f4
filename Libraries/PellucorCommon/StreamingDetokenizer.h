#pragma once

#include "PellucorCommon/Tokenizer.h"

#include <memory>
#include <optional>
#include <string>

namespace pellucor {

// Turns generated token ids, one per call, into text pieces. Callers use it once per token:
// append(token), then next(); at the end of the stream (or before a token that is not decoded as
// text) they call finish().
class StreamingDetokenizer {
public:
    virtual ~StreamingDetokenizer() = default;
    // The next text piece, or nothing while the decoded text ends in an incomplete character.
    virtual std::optional<std::string> next() = 0;
    virtual void append(TokenId token) = 0;
    // The final piece (nothing when there is none); resets the detokenizer for reuse.
    virtual std::optional<std::string> finish() = 0;
    // An independent copy, so that decoders holding a detokenizer can be copied.
    virtual std::unique_ptr<StreamingDetokenizer> clone() const = 0;
};

} // namespace pellucor
