#pragma once

// The model families the SSD-streamed engine runs, in the order of the streamed-variant table.

namespace brindle {

enum class StreamedMoEArchitecture { gemma4, qwen36, lfm2moe, flint };

// Whether the user's thinking switch applies to the family (gemma4, qwen36); the others always
// think (lfm2moe) or never do (flint).
inline bool thinkingIsOptional(StreamedMoEArchitecture architecture) {
    return architecture == StreamedMoEArchitecture::gemma4 || architecture == StreamedMoEArchitecture::qwen36;
}

} // namespace brindle
