// The thirteen state machines of the chemistry and unit notation, as row tables.
//
// A row lists pattern names, the states it applies to ("*" for every state), the actions, the
// next state and the flags. An empty pattern list repeats the pattern names of the row above.
// Expansion: for each state, the rows that apply to it, top to bottom, give one transition per
// pattern name.
#include "Vandrel/Chemistry/ChemActions.h"
#include "Vandrel/Chemistry/ChemData.h"

#include <initializer_list>
#include <sstream>

namespace vandrel {

namespace {

// One action of a row as plain literal data. It owns nothing, since its pointers refer to string
// literals; makeTask turns it into a ChemActionSpec with a resolved function.
struct Act {
    const char* type;
    // Says which of s and i carries the option, so it must agree with the field that was set. Kind
    // 0 means no option at all, which differs from an integer 0 or a false: makeTask then leaves
    // spec.option at its default.
    char optKind;  // 0 none, 's' text, 'i' integer, 'b' boolean
    const char* s;
    int i;
};

// These four helpers keep optKind and the filled field in step, so rows should use them and not
// spell out an Act. Ai("output", 2) gives {"output", 'i', nullptr, 2}, while A("output") names the
// same action type without an option.
constexpr Act A(const char* t) { return {t, 0, nullptr, 0}; }
constexpr Act As(const char* t, const char* s) { return {t, 's', s, 0}; }
constexpr Act Ai(const char* t, int i) { return {t, 'i', nullptr, i}; }
// Passing false still sets an option. The ce table relies on this: "- after o/d" gets true in
// states d, qd and dq, and false in o and q.
constexpr Act Ab(const char* t, bool b) { return {t, 'b', nullptr, b ? 1 : 0}; }

// The two flags are separate bits so that one row can hold both: the else row for states 0, 1 and
// 2 of ce has R | K, which is 3. A further flag would have to take the value 4.
constexpr uint8_t R = 1;  // revisit
constexpr uint8_t K = 2;  // continue

// An initializer_list does not own its elements. The lists stay valid because each Row is written
// inside the braces of the static kMachines table; a Row assembled in a local scope and passed on
// would point at arrays that are gone.
struct Row {
    // Order counts where one pattern matches a prefix of another. \x{}{} stands before \x{}, and
    // that before \x, because on \a{b}{c} the shorter ones would match too and leave the rest
    // behind. In pu, // stands before / for the same reason.
    std::initializer_list<const char*> patterns;
    // Either the lone text "*" or state names separated by blanks. The star is a wildcard only
    // when it is the whole cell, and a listed name has to equal the state name in full.
    const char* states;
    std::initializer_list<Act> actions;
    // A null pointer means that the row names no next state, and makeTask then does not assign
    // nextState. The name need not occur in Machine::states: a goes to 1 and pq to !f, and neither
    // is listed there.
    const char* next;
    uint8_t flags;
};

struct Machine {
    const char* name;
    // Each name becomes a key in the machine's transitions, including "*" itself, whose list holds
    // just the rows marked "*". Those are also the rows that apply to an unlisted state such as 1
    // in a. A state that rows mention but this list omits gets no key, so its own rows are
    // dropped.
    const char* states;  // in document order, separated by blanks
    // Rows that take over patterns depend on their position. A row inserted between "CMT" for
    // state r and the unnamed row for rd would hand its own patterns to the rd row.
    std::initializer_list<Row> rows;
};

// Row order becomes the order in each state's list, so narrow patterns come before broad ones: in
// ce, "-$" and "-9" precede "-", which matches the same text. As an example, H2O from state 0 of
// ce goes by letters to o, by digits to q and by letters back to o. Pattern names are not checked
// here; a misspelt one shows up when ChemPatterns::match is called on it and throws.
const Machine kMachines[] = {
    {"ce", "0 1 2 3 * r rd as a o d D q qd qD dq b p bp rt rdt rdq c0", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"->"}, "a", {A("output"), A("r=")}, "r", 0},
        {{"else"}, "0 1 2", {A("beginsWithBond=false")}, nullptr, R | K},
        {{"arrowUpDown"}, "1 2 as", {A("sb=false"), A("output"), A("operator")}, "1", 0},
        {{"->"}, "as", {A("output"), A("r=")}, "r", 0},
        {{"CMT"}, "r", {A("rdt=")}, "rt", 0},
        {{}, "rd", {A("rqt=")}, "rdt", 0},
        {{"uprightEntities"}, "1 2", {A("o="), A("output")}, "1", 0},
        {{"orbital"}, "1 2 3", {A("o=")}, "o", 0},
        {{"->"}, "1 2 3", {A("r=")}, "r", 0},
        {{"oxidation$"}, "0", {A("oxidation-output")}, nullptr, 0},
        {{"arrowUpDown"}, "0", {A("sb=false"), A("output"), A("operator")}, "1", 0},
        {{"uprightEntities"}, "0", {A("o="), A("output")}, "1", 0},
        {{"orbital"}, "0", {A("o=")}, "o", 0},
        {{"->"}, "0", {A("r=")}, "r", 0},
        {{}, "*", {A("output"), A("r=")}, "r", 0},
        {{"+"}, "q qd qD", {A("d=")}, "qd", 0},
        {{}, "d D", {A("d=")}, "d", 0},
        {{}, "3", {A("sb=false"), A("output"), A("operator")}, "0", 0},
        {{}, "o", {A("d= kv")}, "d", 0},
        {{}, "dq", {A("output"), A("d=")}, "d", 0},
        {{"-$"}, "D qD dq", {A("output"), As("bond", "-")}, "3", 0},
        {{}, "o q", {A("charge or bond"), A("output")}, "qd", 0},
        {{}, "q qd", {A("d=")}, "qd", 0},
        {{}, "d", {A("d=")}, "d", 0},
        {{"-9"}, "3 o", {A("output"), As("insert", "hyphen")}, "3", 0},
        {{"- orbital overlap"}, "o d", {A("output"), As("insert", "hyphen")}, "2", 0},
        {{"-"}, "d qd dq", {Ab("- after o/d", true)}, "2", 0},
        {{}, "D qD p", {A("output"), As("bond", "-")}, "3", 0},
        {{}, "o q", {Ab("- after o/d", false)}, "2", 0},
        {{}, "3", {As("bond", "-")}, nullptr, 0},
        {{}, "b", {A("b=")}, nullptr, 0},
        {{"letters"}, "d D qd qD", {A("o after d")}, "o", 0},
        {{}, "q dq", {A("output"), A("o=")}, "o", 0},
        {{}, "o b p bp", {A("o=")}, "o", 0},
        {{"digits"}, "d D", {A("q=")}, "dq", 0},
        {{}, "o", {A("q=")}, "q", 0},
        {{}, "q", {A("output"), A("o=")}, "o", 0},
        {{"space"}, "r rd rt rdt rdq", {A("output")}, "0", 0},
        {{"space A"}, "b p bp", {}, nullptr, 0},
        {{"pm-operator"}, "1 as a", {A("sb=false"), A("output"), As("operator", "\\pm")}, "0", 0},
        {{"operator"}, "1 as a", {A("sb=false"), A("output"), A("operator")}, "0", 0},
        {{"-"}, "as", {Ai("output", 2), As("bond", "-")}, "3", 0},
        {{}, "a", {A("output"), As("insert", "hyphen")}, "2", 0},
        {{}, "1", {Ai("output", 1), A("beginsWithBond=true"), As("bond", "-")}, "3", 0},
        {{"letters"}, "as a", {A("o=")}, "o", 0},
        {{"digits"}, "a", {A("o=")}, "o", 0},
        {{"space"}, "a", {}, "as", 0},
        {{"amount2"}, "1 3", {A("a=")}, "a", 0},
        {{"letters"}, "1 3", {A("o=")}, "o", 0},
        {{"space"}, "1", {A("sb=true")}, nullptr, 0},
        {{"amount"}, "0 2", {A("a=")}, "a", 0},
        {{"pm-operator"}, "0 2", {A("sb=false"), A("output"), As("operator", "\\pm")}, "0", 0},
        {{"operator"}, "0 2", {A("sb=false"), A("output"), A("operator")}, "0", 0},
        {{"-"}, "0 2", {Ai("output", 1), A("beginsWithBond=true"), As("bond", "-")}, "3", 0},
        {{"letters"}, "0 2", {A("o=")}, "o", 0},
        {{"space"}, "0", {A("sb=false")}, nullptr, 0},
        {{}, "2", {A("sb=true")}, nullptr, 0},
        {{}, "*", {A("output"), A("sb=true")}, "1", 0},
        {{"1st-level escape"}, "1 2", {A("output"), As("insert+p1", "1st-level escape")}, nullptr, 0},
        {{}, "*", {A("output"), As("insert+p1", "1st-level escape")}, "0", 0},
        {{"[(...)]"}, "r rt", {A("rd=")}, "rd", 0},
        {{}, "rd rdt", {A("rq=")}, "rdq", 0},
        {{"..."}, "o d D qd qD dq", {A("output"), As("bond", "...")}, "3", 0},
        {{}, "*", {Ai("output", 1), As("insert", "ellipsis")}, "1", 0},
        {{". ", "* "}, "*", {A("output"), As("insert", "addition compound")}, "1", 0},
        {{"state of aggregation $"}, "*", {A("output"), A("state of aggregation")}, "1", 0},
        {{"{[("}, "0 1 2 3 as a o", {A("o="), A("output"), A("parenthesisLevel++")}, "2", 0},
        {{}, "*", {A("output"), A("o="), A("output"), A("parenthesisLevel++")}, "2", 0},
        {{")]}"}, "0 1 2 3 o b p bp", {A("o="), A("parenthesisLevel--")}, "o", 0},
        {{}, "as a d D q qd qD dq", {A("output"), A("o="), A("parenthesisLevel--")}, "o", 0},
        {{", "}, "*", {A("output"), A("comma")}, "0", 0},
        {{"^_"}, "*", {}, nullptr, 0},
        {{"^{(...)}", "^($...$)"}, "d D qd qD dq", {A("output"), A("d=")}, "D", 0},
        {{}, "0 1 2 as", {A("b=")}, "b", 0},
        {{}, "3 o", {A("d= kv")}, "D", 0},
        {{}, "q", {A("d=")}, "qD", 0},
        {{}, "p", {A("b=")}, "bp", 0},
        {{"^a", "^\\x{}{}", "^\\x{}", "^\\x", "'"}, "0 1 2 as", {A("b=")}, "b", 0},
        {{}, "d D qd qD", {A("d=")}, nullptr, 0},
        {{}, "3 o", {A("d= kv")}, "d", 0},
        {{}, "q", {A("d=")}, "qd", 0},
        {{}, "dq", {A("output"), A("d=")}, "d", 0},
        {{}, "p", {A("b=")}, "bp", 0},
        {{"_{(state of aggregation)}$"}, "d D q qd qD dq", {A("output"), A("q=")}, "q", 0},
        {{"_{(...)}", "_($...$)", "_9", "_\\x{}{}", "_\\x{}", "_\\x"}, "0 1 2 as", {A("p=")}, "p", 0},
        {{}, "q qd qD dq", {A("output"), A("q=")}, "q", 0},
        {{}, "3 o", {A("q=")}, "q", 0},
        {{}, "d D", {A("q=")}, "dq", 0},
        {{}, "b", {A("p=")}, "bp", 0},
        {{"=<>"}, "0 1 2 3 as a o d D q qd qD dq", {Ai("output", 2), A("bond")}, "3", 0},
        {{"#"}, "0 1 2 3 as a o", {Ai("output", 2), As("bond", "#")}, "3", 0},
        {{"{}"}, "*", {Ai("output", 1)}, "1", 0},
        {{"{...}"}, "0 1 2 3 as a b p bp", {A("o=")}, "o", 0},
        {{}, "o d D q qd qD dq", {A("output"), A("o=")}, "o", 0},
        {{"$...$"}, "0 1 2 3 as o b p bp", {A("o=")}, "o", 0},
        {{}, "d D q qd qD dq", {A("output"), A("o=")}, "o", 0},
        {{}, "as o", {A("o=")}, nullptr, 0},
        {{}, "a", {A("a=")}, nullptr, 0},
        {{"\\bond{(...)}"}, "*", {Ai("output", 2), A("bond")}, "3", 0},
        {{"\\frac{(...)}"}, "*", {Ai("output", 1), A("frac-output")}, "3", 0},
        {{"\\overset{(...)}"}, "*", {Ai("output", 2), A("overset-output")}, "3", 0},
        {{"\\underset{(...)}"}, "*", {Ai("output", 2), A("underset-output")}, "3", 0},
        {{"\\underbrace{(...)}"}, "*", {Ai("output", 2), A("underbrace-output")}, "3", 0},
        {{"\\color{(...)}{(...)}1", "\\color(...){(...)}2"}, "*", {Ai("output", 2), A("color-output")}, "3", 0},
        {{"\\color{(...)}0"}, "*", {Ai("output", 2), A("color0-output")}, nullptr, 0},
        {{"\\ce{(...)}"}, "*", {Ai("output", 2), A("ce")}, "3", 0},
        {{"\\,"}, "*", {Ai("output", 1), A("copy")}, "1", 0},
        {{"\\x{}{}", "\\x{}", "\\x"}, "0 1 2 3 as a o b p bp c0", {A("o="), A("output")}, "3", 0},
        {{}, "*", {A("output"), A("o="), A("output")}, "3", 0},
        {{"others"}, "*", {Ai("output", 1), A("copy")}, "3", 0},
        {{"else2"}, "r rd rt rdt rdq", {A("output")}, "0", R},
        {{}, "as", {A("output"), A("sb=true")}, "1", R},
        {{}, "a", {A("a to o")}, "o", R},
        {{}, "*", {A("output"), A("copy")}, "3", 0},
    }},
    {"a", "0 *", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{"1/2$"}, "0", {A("1/2")}, nullptr, 0},
        {{"else"}, "0", {}, "1", R},
        {{"$(...)$"}, "*", {A("tex-math tight")}, "1", 0},
        {{","}, "*", {As("insert", "commaDecimal")}, nullptr, 0},
        {{"else2"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"o", "0 *", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{"1/2$"}, "0", {A("1/2")}, nullptr, 0},
        {{"else"}, "0", {}, "1", R},
        {{"letters"}, "*", {A("rm")}, nullptr, 0},
        {{"\\ca"}, "*", {As("insert", "circa")}, nullptr, 0},
        {{"\\x{}{}", "\\x{}", "\\x"}, "*", {A("copy")}, nullptr, 0},
        {{"${(...)}$", "$(...)$"}, "*", {A("tex-math")}, nullptr, 0},
        {{"{(...)}"}, "*", {A("{text}")}, nullptr, 0},
        {{"else2"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"text", "*", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"{...}"}, "*", {A("text=")}, nullptr, 0},
        {{"${(...)}$", "$(...)$"}, "*", {A("tex-math")}, nullptr, 0},
        {{"\\greek"}, "*", {A("output"), A("rm")}, nullptr, 0},
        {{"\\,", "\\x{}{}", "\\x{}", "\\x"}, "*", {A("output"), A("copy")}, nullptr, 0},
        {{"else"}, "*", {A("text=")}, nullptr, 0},
    }},
    {"pq", "0 * f", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{"state of aggregation $"}, "*", {A("state of aggregation")}, nullptr, 0},
        {{"i$"}, "0", {}, "!f", R},
        {{"(KV letters),"}, "0", {A("rm")}, "0", 0},
        {{"formula$"}, "0", {}, "f", R},
        {{"1/2$"}, "0", {A("1/2")}, nullptr, 0},
        {{"else"}, "0", {}, "!f", R},
        {{"${(...)}$", "$(...)$"}, "*", {A("tex-math")}, nullptr, 0},
        {{"{(...)}"}, "*", {A("text")}, nullptr, 0},
        {{"a-z"}, "f", {A("tex-math")}, nullptr, 0},
        {{"letters"}, "*", {A("rm")}, nullptr, 0},
        {{"-9.,9"}, "*", {A("9,9")}, nullptr, 0},
        {{","}, "*", {As("insert+p1", "comma enumeration S")}, nullptr, 0},
        {{"\\color{(...)}{(...)}1", "\\color(...){(...)}2"}, "*", {A("color-output")}, nullptr, 0},
        {{"\\color{(...)}0"}, "*", {A("color0-output")}, nullptr, 0},
        {{"\\ce{(...)}"}, "*", {A("ce")}, nullptr, 0},
        {{"\\,", "\\x{}{}", "\\x{}", "\\x", "else2"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"bd", "0 * f", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{"x$"}, "0", {}, "!f", R},
        {{"formula$"}, "0", {}, "f", R},
        {{"else"}, "0", {}, "!f", R},
        {{"-9.,9 no missing 0"}, "*", {A("9,9")}, nullptr, 0},
        {{"."}, "*", {As("insert", "electron dot")}, nullptr, 0},
        {{"a-z"}, "f", {A("tex-math")}, nullptr, 0},
        {{"x"}, "*", {As("insert", "KV x")}, nullptr, 0},
        {{"letters"}, "*", {A("rm")}, nullptr, 0},
        {{"'"}, "*", {As("insert", "prime")}, nullptr, 0},
        {{"${(...)}$", "$(...)$"}, "*", {A("tex-math")}, nullptr, 0},
        {{"{(...)}"}, "*", {A("text")}, nullptr, 0},
        {{"\\color{(...)}{(...)}1", "\\color(...){(...)}2"}, "*", {A("color-output")}, nullptr, 0},
        {{"\\color{(...)}0"}, "*", {A("color0-output")}, nullptr, 0},
        {{"\\ce{(...)}"}, "*", {A("ce")}, nullptr, 0},
        {{"\\,", "\\x{}{}", "\\x{}", "\\x", "else2"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"oxidation", "*", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{"roman numeral"}, "*", {A("roman-numeral")}, nullptr, 0},
        {{"${(...)}$", "$(...)$"}, "*", {A("tex-math")}, nullptr, 0},
        {{"else"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"tex-math", "*", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"\\ce{(...)}"}, "*", {A("output"), A("ce")}, nullptr, 0},
        {{"{...}", "\\,", "\\x{}{}", "\\x{}", "\\x", "else"}, "*", {A("o=")}, nullptr, 0},
    }},
    {"tex-math tight", "*", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"\\ce{(...)}"}, "*", {A("output"), A("ce")}, nullptr, 0},
        {{"{...}", "\\,", "\\x{}{}", "\\x{}", "\\x"}, "*", {A("o=")}, nullptr, 0},
        {{"-", "+"}, "*", {A("tight operator")}, nullptr, 0},
        {{"else"}, "*", {A("o=")}, nullptr, 0},
    }},
    {"9,9", "*", {
        {{"empty"}, "*", {}, nullptr, 0},
        {{","}, "*", {A("comma")}, nullptr, 0},
        {{"else"}, "*", {A("copy")}, nullptr, 0},
    }},
    {"pu", "0 * a d / q", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"space$"}, "*", {A("output"), A("space")}, nullptr, 0},
        {{"{[(", ")]}"}, "0 a", {A("copy")}, nullptr, 0},
        {{"(-)(9)^(-9)"}, "0", {A("number^")}, "a", 0},
        {{"(-)(9.,9)(e)(99)"}, "0", {A("enumber")}, "a", 0},
        {{"space"}, "0 a", {}, nullptr, 0},
        {{"pm-operator"}, "0 a", {As("operator", "\\pm")}, "0", 0},
        {{"operator"}, "0 a", {A("copy")}, "0", 0},
        {{"{...}", "else"}, "/ q", {A("q=")}, "q", 0},
        {{}, "a", {A("space"), A("d=")}, "d", 0},
        {{}, "0", {A("d=")}, "d", 0},
        {{"//", "/"}, "d", {A("o=")}, "/", 0},
        {{"{...}", "else"}, "d", {A("d=")}, "d", 0},
    }},
    {"pu-2", "0 1 *", {
        {{"empty"}, "*", {A("output")}, nullptr, 0},
        {{"*"}, "*", {A("output"), A("cdot")}, "0", 0},
        {{"\\x"}, "*", {A("rm=")}, nullptr, 0},
        {{"space"}, "*", {A("output"), A("space")}, "0", 0},
        {{"^{(...)}", "^(-1)"}, "1", {A("^(-1)")}, nullptr, 0},
        {{"-9.,9"}, "0", {A("rm=")}, "0", 0},
        {{}, "1", {A("^(-1)")}, "0", 0},
        {{"{...}", "else"}, "*", {A("rm=")}, "1", 0},
    }},
    {"pu-9,9", "0 o *", {
        {{"empty"}, "0", {A("output-0")}, nullptr, 0},
        {{}, "o", {A("output-o")}, nullptr, 0},
        {{","}, "0", {A("output-0"), A("comma")}, "o", 0},
        {{"."}, "0", {A("output-0"), A("copy")}, "o", 0},
        {{"else"}, "*", {A("text=")}, nullptr, 0},
    }},
};

// Splits at runs of whitespace, so extra blanks give no empty names and an empty cell gives an
// empty vector. It suits state names only: pattern names such as "space A" contain blanks and stay
// separate list items.
std::vector<std::string> split(const char* s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Builds the task that all transitions of a row carry. The machine name is passed along because
// action types such as output and comma occur in several machines, and resolveAction gets both to
// find the function.
ChemTask makeTask(const char* machine, const Row& row) {
    ChemTask t;
    if (row.next) t.nextState = row.next;
    t.revisit = (row.flags & R) != 0;
    t.toContinue = (row.flags & K) != 0;
    for (const Act& a : row.actions) {
        // Built anew for each action, as the previous one was moved into the task. An action
        // without an option therefore cannot pick up the option of the action before it.
        ChemActionSpec spec;
        spec.type = a.type;
        // The function is looked up while the tables are built, so the finished task carries it
        // next to its type name.
        spec.fn = ChemActions::resolveAction(machine, a.type);
        if (a.optKind == 's') spec.option = ChemOption::ofString(a.s);
        else if (a.optKind == 'i') spec.option = ChemOption::ofInt(a.i);
        else if (a.optKind == 'b') spec.option = ChemOption::ofBool(a.i != 0);
        t.actions.push_back(std::move(spec));
    }
    return t;
}

} // namespace

// Expands kMachines into one definition per machine, keyed by name. Everything is built afresh on
// each call and returned by value, so a caller should keep the result. For the machine a, state 0
// gets six transitions (empty, 1/2$, else, $(...)$, the comma, else2) and "*" gets four, without
// 1/2$ and else.
std::map<std::string, ChemMachineDef, std::less<>> chemMachineTables() {
    std::map<std::string, ChemMachineDef, std::less<>> out;
    for (const Machine& m : kMachines) {
        ChemMachineDef def;
        // Resolve "same patterns as the row above" once.
        std::vector<std::vector<const char*>> patterns;
        // Runs over all rows of the machine before any state is looked at, because a row may take
        // its patterns from one that applies to other states: the unnamed row for rd takes "CMT"
        // from the row for r.
        for (const Row& row : m.rows) {
            // Copying the entry already resolved makes chains work: the four unnamed rows after
            // "-" in ce all end up with "-". Passing the vector its own last element is allowed
            // even when it has to grow. An unnamed first row would have nothing to copy and would
            // yield no transitions.
            if (row.patterns.size() == 0 && !patterns.empty()) patterns.push_back(patterns.back());
            else patterns.emplace_back(row.patterns.begin(), row.patterns.end());
        }
        for (const std::string& state : split(m.states)) {
            // Creates the key even when no row applies, so a listed state always has a list, if
            // perhaps an empty one.
            auto& list = def.transitions[state];
            size_t r = 0;
            for (const Row& row : m.rows) {
                // The index must move on for every row, so this stays above the continue below;
                // otherwise later rows would be paired with the wrong patterns.
                const auto& pats = patterns[r++];
                // Held as a string so that == compares the text; on two char pointers it would
                // compare addresses.
                const std::string cell = row.states;
                bool applies = cell == "*";
                // Compares whole names. A substring search would let a cell with qd apply to q and
                // d as well.
                if (!applies)
                    for (const auto& s : split(row.states)) applies = applies || s == state;
                if (!applies) continue;
                const ChemTask task = makeTask(m.name, row);
                // Each name gets its own transition and its own copy of the task. Duplicates stay
                // in the list: state 1 of ce has "->" twice, first with r= alone, then from the
                // "*" row with output and r=.
                for (const char* p : pats) {
                    ChemTransition t;
                    t.pattern = p;
                    t.task = task;
                    // No matcher is chosen at this point. The name in t.pattern has to go through
                    // ChemPatterns::resolveKind, which needs the regex map, before the transition
                    // can be matched.
                    t.kind.name = "unresolved";
                    list.push_back(std::move(t));
                }
            }
        }
        // emplace keeps the first entry when a name is already present, so of two machines with
        // the same name only the first would remain.
        out.emplace(m.name, std::move(def));
    }
    return out;
}

} // namespace vandrel
