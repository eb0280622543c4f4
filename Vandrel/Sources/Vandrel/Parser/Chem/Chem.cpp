/*
 * Rebuilds source text from lexed argument tokens and passes chemistry source to ChemEngine,
 * turning each ChemError into a ParseError.
 */
#include "Vandrel/Parser/Chem/Chem.h"

#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Types/ParseError.h"

namespace vandrel::Chem {

std::string argTokensToString(const TokenList& tokens) {
    std::string out;
    if (tokens.empty()) return out;
    int64_t position = tokens.back().loc.start;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        // A gap shows as a start beyond the expected position: a at 0 and b at 3 give "a b", since
        // 3 exceeds 1.
        if (it->loc.start > position) {
            out.push_back(' ');
            position = it->loc.start;
        }
        out += it->text;
        position += static_cast<int64_t>(it->text.size());
    }
    return out;
}

std::string parse(std::string_view source, std::string_view stateMachine) {
    try {
        return ChemEngine::chemParseStr(source, stateMachine);
    } catch (const ChemError& e) {
        const std::string prefix = "\\" + std::string(stateMachine) + ": ";
        // Only extraClose messages go without the "chem: " part.
        if (e.kind() == ChemError::Kind::extraClose) throw ParseError(prefix + e.text());
        throw ParseError(prefix + "chem: " + e.text());
    }
}

} // namespace vandrel::Chem
