#pragma once

#include "Vandrel/Chemistry/ChemPatterns.h"
#include "Vandrel/Chemistry/ChemValue.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrel {

/// What a transition does: its actions, the next state and the two flags.
struct ChemTask {
    std::optional<std::string> nextState;
    bool revisit = false;     // the matched text is not consumed
    bool toContinue = false;  // the following transitions of the list are tried in the same pass
    std::vector<ChemActionSpec> actions;
};

struct ChemTransition {
    std::string pattern;
    ChemTask task;
    ChemPatterns::Kind kind;
    std::optional<size_t> nextStateIndex;
};

/// One state machine: the transition list of every state, indexed once by sorted state name.
struct ChemMachineDef {
    std::map<std::string, std::vector<ChemTransition>> transitions;
    bool hasLocalActions = true;
    std::map<std::string, size_t> stateIndexByName;
    std::vector<std::vector<ChemTransition>> stateTable;
    std::optional<size_t> starStateIndex;

    /// Binds pattern names to matchers and state names to indices.
    void resolve(const ChemPatterns::RegexMap& regexes);
};

/// The thirteen machines and the named expressions, prepared once per process.
class ChemData {
public:
    std::map<std::string, ChemMachineDef, std::less<>> machines;
    ChemPatterns::RegexMap regexes;

    /// Builds the data from the tables; throws ChemError on an inconsistent table.
    ChemData();
    ChemData(const ChemData&) = delete;
    ChemData& operator=(const ChemData&) = delete;

    /// The one instance, built on first use (a broken table stops the program).
    static const ChemData& shared();
};

/// The machines as expanded from their row tables (name -> state -> transitions, unresolved).
std::map<std::string, ChemMachineDef, std::less<>> chemMachineTables();

} // namespace vandrel
