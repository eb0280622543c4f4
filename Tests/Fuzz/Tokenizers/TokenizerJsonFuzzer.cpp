// Loads arbitrary text as tokenizer.json: it must load or fail with a TokenizerError, and a
// tokenizer that loads must encode and decode without crashing.
#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/TokenizerError.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tokenizers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Input starting with '#' is a tokenizer_config.json for a fixed small tokenizer.
    static const char* small = R"({"model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "<s>": 2}, "unk_token": "<unk>"},
        "pre_tokenizer": {"type": "Whitespace"}})";
    try {
        auto tok = !input.empty() && input[0] == '#' ? Tokenizer::fromFiles(small, input.substr(1)) : Tokenizer::fromFiles(input);
        auto ids = tok->encode("Hello, wörld!  <s> 123 \xF0\x9F\x99\x82 \xFF\xFE tail", true);
        tok->decode(ids, false);
        tok->decode(ids, true);
        tok->decode(std::vector<int64_t>{0, 1, 2, -1, 1 << 30}, false);
        if (tok->hasChatTemplate())
            tok->applyChatTemplate(Value::list({Value::map({{"role", "user"}, {"content", "hi"}})}));
    } catch (const TokenizerError&) {
    }
    return 0;
}
