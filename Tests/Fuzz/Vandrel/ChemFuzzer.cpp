// Feeds arbitrary bytes to the chemistry and unit notation, directly and inside \ce and \pu:
// every input must give TeX or a ParseError, within the work and output bounds.

#include "Vandrel/Parser/Chem/Chem.h"
#include "Vandrel/Parser/Parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the machine; the rest is the argument.
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* mode = (data[0] & 1) ? "pu" : "ce";
    try {
        const std::string tex = vandrel::Chem::parse(text, mode);
        // What the notation produces must also be safe for the parser.
        vandrel::NodeList nodes = vandrel::parseLaTeX(tex);
        (void)nodes;
    } catch (const vandrel::ParseError& e) {
        (void)e.description();
    }
    try {
        vandrel::NodeList nodes = vandrel::parseLaTeX(std::string("\\") + mode + "{" + std::string(text) + "}");
        (void)nodes;
    } catch (const vandrel::ParseError& e) {
        (void)e.description();
    }
    return 0;
}
