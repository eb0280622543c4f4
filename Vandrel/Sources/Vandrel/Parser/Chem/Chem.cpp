#include "Vandrel/Parser/Chem/Chem.h"

#include "Vandrel/Types/ParseError.h"

#include <atomic>

namespace vandrel::Chem {

namespace {
std::atomic<Converter> gConverter{nullptr};
}

std::string argTokensToString(const TokenList& tokens) {
    std::string out;
    if (tokens.empty()) return out;
    int64_t position = tokens.back().loc.start;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        if (it->loc.start > position) {
            out.push_back(' ');
            position = it->loc.start;
        }
        out += it->text;
        position += static_cast<int64_t>(it->text.size());
    }
    return out;
}

void setConverter(Converter converter) { gConverter.store(converter); }

std::string parse(std::string_view source, std::string_view stateMachine) {
    Converter c = gConverter.load();
    if (!c) throw ParseError("\\" + std::string(stateMachine) + ": chem: chemistry notation is not available");
    return c(source, stateMachine);
}

} // namespace vandrel::Chem
