// Parses and renders arbitrary template text against a small chat: any input must end in a
// rendering or a TokenizerError, within the limits, never in a crash or a hang.
#include "Tokenizers/ChatTemplate.h"
#include "Tokenizers/TokenizerError.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tokenizers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Value context = Value::map({
        {"messages", Value::list({Value::map({{"role", "system"}, {"content", "Be brief."}}),
                                  Value::map({{"role", "user"}, {"content", "Hi 🙂"}}),
                                  Value::map({{"role", "assistant"}, {"content", Value(nullptr)},
                                              {"tool_calls", Value::list({Value::map({{"function", Value::map({{"name", "f"}, {"arguments", Value::map({{"x", 1.5}})}})}})})}})})},
        {"tools", Value::list({Value::map({{"type", "function"}})})},
        {"add_generation_prompt", true},
        {"bos_token", "<s>"},
    });
    TemplateLimits limits;
    limits.maxOutputBytes = 1 << 16;
    limits.maxLoopIterations = 1 << 14;
    limits.maxCallDepth = 16;
    limits.maxComputedBytes = 1 << 24;
    try {
        ChatTemplate tpl(std::string_view(reinterpret_cast<const char*>(data), size), limits);
        tpl.render(context);
    } catch (const TokenizerError&) {
    }
    return 0;
}
