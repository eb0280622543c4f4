/*
 * Runs the table-driven machines that turn a formula or unit text into output items, then hands
 * those items to the TeX writer. A pass tries the transitions of the current state in order; a hit
 * runs its actions, may change the state and, unless it is a revisit, moves the position. Actions
 * can start further runs through goMachine, each with its own buffer, while depth and work are
 * counted across all of them on the thread.
 */
#include "Vandrel/Chemistry/ChemEngine.h"

#include "Vandrel/Chemistry/ChemActions.h"
#include "Vandrel/Chemistry/ChemBudget.h"
#include "Vandrel/Chemistry/ChemBuffer.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemText.h"
#include "Vandrel/Chemistry/ChemTexify.h"

namespace vandrel::ChemEngine {

namespace {

// The test precedes the increment: when the constructor throws, the destructor does not run, so
// the count stays balanced.
struct DepthGuard {
    DepthGuard() {
        ChemBudget& b = ChemBudget::current();
        if (b.depth >= ChemBudget::maxDepth) throw ChemError::msg("nesting too deep");
        ++b.depth;
    }
    ~DepthGuard() { --ChemBudget::current().depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

} // namespace

std::string normalizeInput(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::string_view ch : chemtext::graphemes(input)) {
        if (ch == "\n") out += ' ';
        else if (ch == "\u2212" || ch == "\u2013" || ch == "\u2014" || ch == "\u2010") out += '-';
        else if (ch == "\u2026") out += "...";
        else out += ch;
    }
    return out;
}

ChemValues goMachine(const ChemData& data, std::string_view rawInput, std::string_view name) {
    const std::string text = normalizeInput(rawInput);
    // Actions pass unset fields as empty text and count on an empty list coming back, at no cost
    // in depth.
    if (text.empty()) return {};
    auto mit = data.machines.find(name);
    if (mit == data.machines.end()) throw ChemError::msg("unknown state machine " + std::string(name));
    const ChemMachineDef& machine = mit->second;
    DepthGuard guard;

    std::string stateName = "0";
    std::optional<size_t> stateIndex;
    if (auto it = machine.stateIndexByName.find("0"); it != machine.stateIndexByName.end()) stateIndex = it->second;
    ChemBuffer buffer;
    ChemValues output;
    ChemInput input{text, 0};

    int noProgress = 10;
    size_t rememberedStart = input.pos;
    for (;;) {
        // The list is chosen once per pass, so a state change under toContinue takes effect only
        // from the next pass.
        const std::vector<ChemTransition>* list = nullptr;
        if (stateIndex) list = &machine.stateTable[*stateIndex];
        else if (machine.starStateIndex) list = &machine.stateTable[*machine.starStateIndex];
        else throw ChemError::msg("no transitions for state " + stateName);
        if (list->empty()) throw ChemError::msg("chem bug U");

        bool fired = false;
        for (size_t ti = 0; ti < list->size(); ++ti) {
            const ChemTransition& tr = (*list)[ti];
            ChemBudget::charge(1);
            auto hit = ChemPatterns::match(tr.kind, input);
            if (!hit) {
                if (ti + 1 == list->size() && !fired) throw ChemError::msg("chem bug U");
                continue;
            }
            for (const ChemActionSpec& action : tr.task.actions) {
                ChemValues part = ChemActions::apply(data, name, buffer, hit->token, action);
                for (auto& v : part) output.push_back(std::move(v));
            }
            if (tr.task.nextState) {
                stateName = *tr.task.nextState;
                stateIndex = tr.nextStateIndex;
            }
            // Leaving only after the actions of a hit on empty input lets that last transition
            // flush what the buffer still holds.
            if (input.empty()) return output;
            if (!tr.task.revisit) input.pos = hit->remainder;
            if (ti + 1 == list->size()) break;
            fired = true;
            if (!tr.task.toContinue) break;
        }
        // Passes may leave the position alone while the state changes, but the tenth such pass in
        // a row fails, which ends a cycle of states.
        if (input.pos != rememberedStart) {
            rememberedStart = input.pos;
            noProgress = 10;
        } else if (--noProgress == 0) {
            throw ChemError::msg("chem bug U");
        }
    }
}

std::string chemParseStr(std::string_view text, std::string_view mode) {
    const ChemData& data = ChemData::shared();
    if (mode != "ce" && mode != "pu") throw ChemError::msg("unknown chem mode (expected ce|pu): " + std::string(mode));
    // The limit applies before trimming, so blanks around the argument count too.
    if (text.size() > maxInputBytes) throw ChemError::msg("input too long");
    const std::string_view trimmed = chemtext::trimSpace(text);
    // Every top-level call gets the whole work budget.
    if (ChemBudget::current().depth == 0) ChemBudget::current().work = 0;
    ChemValues output = goMachine(data, trimmed, mode);
    return ChemTexify::go(output, false);
}

} // namespace vandrel::ChemEngine
