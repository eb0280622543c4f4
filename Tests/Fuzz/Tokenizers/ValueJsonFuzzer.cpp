// Reads arbitrary text as the JSON of template values: it must give a value or fail with a
// TokenizerError, and a value that reads must write back to JSON that reads as the same value
// (integers beyond 64 bits included: they keep their digits both ways).
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tokenizers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Value v;
    try {
        v = Value::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const TokenizerError&) {
        return 0;
    }
    std::string once = v.toJson();
    std::string twice = Value::fromJson(once).toJson();
    if (once != twice) std::abort();
    return 0;
}
