/*
 * Turns the machine and pattern tables into the form the engine runs on. The constructor binds
 * every expression to its hand-written matcher first, because resolving a machine needs that map;
 * each machine then gets indexed states and bound transitions. The finished data is built once and
 * shared through a const reference.
 */
#include "Vandrel/Chemistry/ChemData.h"

#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemHandMatchers.h"


namespace vandrel {

void ChemMachineDef::resolve(const ChemPatterns::RegexMap& regexes) {
    stateIndexByName.clear();
    stateTable.clear();
    starStateIndex.reset();
    // std::map keeps the names in ascending order: a state's index is its rank.
    size_t index = 0;
    for (const auto& [name, list] : transitions) stateIndexByName[name] = index++;
    if (auto it = stateIndexByName.find("*"); it != stateIndexByName.end()) starStateIndex = it->second;
    for (auto& [name, list] : transitions) {
        for (auto& t : list) {
            t.kind = ChemPatterns::resolveKind(t.pattern, regexes);
            t.nextStateIndex.reset();
            // A next state without a list of its own keeps no index, and goMachine then falls back
            // to the "*" state.
            if (t.task.nextState)
                if (auto it = stateIndexByName.find(*t.task.nextState); it != stateIndexByName.end())
                    t.nextStateIndex = it->second;
        }
        // The copy comes after the inner loop so that it carries the bound kinds and indices.
        stateTable.push_back(list);
    }
}

ChemData::ChemData() {
    for (const auto& entry : ChemPatterns::patternTable()) {
        ChemRegex r;
        r.pattern = std::string(entry.expression);
        r.hand = ChemHandMatchers::lookup(entry.expression);
        if (!r.hand)
            throw ChemError::msg("regex compile \"" + std::string(entry.name) + "\": no matcher for the expression");
        regexes[std::string(entry.name)] = std::move(r);
    }
    machines = chemMachineTables();
    for (auto& [name, machine] : machines) machine.resolve(regexes);
}

const ChemData& ChemData::shared() {
    // The object is never deleted, so references to it stay valid until the process ends.
    static const ChemData* data = [] {
        try {
            return new ChemData();
        } catch (const std::exception& e) {
            chemFatal(std::string("chem static data must parse and compile: ") + e.what());
        }
    }();
    return *data;
}

} // namespace vandrel
