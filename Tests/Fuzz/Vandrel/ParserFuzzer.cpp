// Feeds arbitrary bytes to the TeX parser: every input must end in a tree or a ParseError.

#include "Vandrel/Parser/Parser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        vandrel::NodeList nodes = vandrel::parseLaTeX(text);
        (void)nodes;
    } catch (const vandrel::ParseError& e) {
        (void)e.description();
    }
    return 0;
}
