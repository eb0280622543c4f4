#pragma once

// Models whose prepared input (media included) can be cut after a number of leading tokens, so
// that a chat turn that only appends media can keep the cached prefix.

#include "PellucorCommon/Generation/LMInput.h"

#include <cstdint>
#include <optional>

namespace pellucor {

class PreparedInputSplitting {
public:
    virtual ~PreparedInputSplitting() = default;
    // The input without its first `count` tokens, media included; absent when the model cannot
    // split it there.
    virtual std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t count) const = 0;
};

} // namespace pellucor
