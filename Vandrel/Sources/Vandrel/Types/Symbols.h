#pragma once

#include "Vandrel/Types/Mode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

enum class SymbolFont : uint8_t { main, ams };

/// Atom group of a symbol; the first six are atoms in TeX's sense.
enum class Group : uint8_t { bin, close, inner, open, punct, rel, accentToken, mathOrd, opToken, spacing, textOrd };

inline bool isAtom(Group g) { return static_cast<uint8_t>(g) <= static_cast<uint8_t>(Group::rel); }
std::string_view rawValue(Group g);
std::optional<Group> groupFromRaw(std::string_view raw);

inline constexpr char32_t kNoCodepoint = 0xFFFFFFFF;

/// One row of the symbol table.
struct SymbolRow {
    const char* name;
    Mode mode;
    SymbolFont font;
    Group group;
    char32_t codepoint;
};

/// One classified symbol.
struct SymbolInfo {
    std::string name;
    Mode mode;
    SymbolFont font;
    Group group;
    std::optional<char32_t> codepoint;

    /// The symbol of a name (a control sequence or the text of one character or ligature).
    static std::optional<SymbolInfo> lookup(std::string_view name, Mode mode);
    /// The first symbol of the mode that draws the code point.
    static std::optional<SymbolInfo> lookup(char32_t codepoint, Mode mode);
    /// The group only, without building the record: the parser's hot path.
    static std::optional<Group> groupOf(std::string_view name, Mode mode);
};

namespace SymbolMaps {
/// The table rows in order.
const std::vector<SymbolRow>& rows();
/// Row index of a name in the mode, or -1.
int indexByName(std::string_view name, Mode mode);
/// Row index of a code point in the mode, or -1.
int indexByCodepoint(char32_t cp, Mode mode);
} // namespace SymbolMaps

} // namespace vandrel
