#pragma once

// What a multi-token-prediction token source reports about its drafting; the generation loop
// copies it into the completion information.

#include <cstdint>
#include <optional>
#include <string>

namespace pellucor {

class MTPStatsCollecting {
public:
    virtual ~MTPStatsCollecting() = default;
    virtual std::int64_t proposedDraftTokens() const = 0;
    virtual std::int64_t acceptedDraftTokens() const = 0;
    // Why speculation stopped, or why no drafter continuation was produced.
    virtual std::optional<std::string> passthroughReason() const = 0;
};

} // namespace pellucor
