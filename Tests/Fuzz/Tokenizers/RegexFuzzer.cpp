// Compiles the first line of the input as a split pattern and runs it over the rest: bad
// patterns must fail with a TokenizerError, and matching must stay within its step budget.
#include "Tokenizers/Regex.h"
#include "Tokenizers/TokenizerError.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tokenizers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    try {
        Regex re(input.substr(0, nl));
        std::string_view text = input.substr(nl + 1);
        for (auto [a, b] : re.findAll(text))
            if (a >= b || b > text.size()) __builtin_trap();
    } catch (const TokenizerError&) {
    }
    return 0;
}
