#pragma once

// The model families the SSD-streamed engine runs, in the order of the streamed-variant table.

namespace brindle {

enum class StreamedMoEArchitecture { gemma4, qwen36, lfm2moe, flint };

} // namespace brindle
