#pragma once

// The generation settings read by the controls of this library (the generation loop's full set
// of parameters grows around these).

#include "PellucorCommon/Generation/PrefillParameters.h"

#include <cstdint>
#include <optional>

namespace pellucor {

struct GenerateParameters {
    // The generation's token limit; absent means none.
    std::optional<std::int64_t> maxTokens;
    PrefillParameters prefill;
};

} // namespace pellucor
