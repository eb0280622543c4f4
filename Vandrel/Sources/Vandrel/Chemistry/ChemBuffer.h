#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vandrel {

/// The working buffer of one machine run, shared by the actions of that run.
class ChemBuffer {
public:
    int64_t parenthesisLevel = 0;
    bool beginsWithBond = false;
    bool sb = false;
    std::optional<std::string> a, b, p, o, q, d, dType, r, rdt, rd, rqt, rq, text, rm;

    /// Drops `sb` and every text; keeps `parenthesisLevel` and `beginsWithBond`.
    void clearSoft() {
        sb = false;
        a.reset(); b.reset(); p.reset(); o.reset(); q.reset(); d.reset(); dType.reset();
        r.reset(); rdt.reset(); rd.reset(); rqt.reset(); rq.reset(); text.reset(); rm.reset();
    }
    /// A soft clear that also resets the parenthesis level and the bond flag.
    void resetFull() {
        clearSoft();
        parenthesisLevel = 0;
        beginsWithBond = false;
    }
};

} // namespace vandrel
