#pragma once

#include "Vandrel/Lexer/Token.h"
#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/MathStyle.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vandrel {

/// One command of a vector outline; em units, y downward.
struct PathCommand {
    enum class Type : uint8_t { moveTo, lineTo, cubicTo, quadTo, close };
    Type type = Type::close;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;

    static PathCommand moveTo(double x, double y) { return {Type::moveTo, 0, 0, 0, 0, x, y}; }
    static PathCommand lineTo(double x, double y) { return {Type::lineTo, 0, 0, 0, 0, x, y}; }
    static PathCommand cubicTo(double x1, double y1, double x2, double y2, double x, double y) {
        return {Type::cubicTo, x1, y1, x2, y2, x, y};
    }
    static PathCommand quadTo(double x1, double y1, double x, double y) { return {Type::quadTo, x1, y1, 0, 0, x, y}; }
    static PathCommand close() { return {}; }
    bool operator==(const PathCommand&) const = default;
};

using PathCommands = std::vector<PathCommand>;
PathCommands scaled(const PathCommands& commands, double factor);
PathCommands shiftedY(const PathCommands& commands, double dy);

struct GlyphItem {
    double x = 0, y = 0, scale = 1;
    std::string font;
    uint32_t charCode = 0;
    Color color;
    bool operator==(const GlyphItem&) const = default;
};
struct LineItem {
    double x = 0, y = 0, width = 0, thickness = 0;
    Color color;
    bool dashed = false;
    bool operator==(const LineItem&) const = default;
};
struct RectItem {
    double x = 0, y = 0, width = 0, height = 0;
    Color color;
    bool operator==(const RectItem&) const = default;
};
struct PathItem {
    double x = 0, y = 0;
    PathCommands commands;
    bool fill = true;
    Color color;
    bool operator==(const PathItem&) const = default;
};

/// One positioned drawing item: glyph, horizontal rule, filled rectangle or path.
using DisplayItem = std::variant<GlyphItem, LineItem, RectItem, PathItem>;

/// The engine's output: items in em from the formula's top-left corner, baseline at y = height.
struct DisplayList {
    std::vector<DisplayItem> items;
    double width = 0, height = 0, depth = 0;
    bool truncated = false;
    double totalHeight() const { return height + depth; }
};

/// A JSON form that could not be read; what() tells the key or the unknown type.
class DisplayListDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string encodeJson(const DisplayList& list);
/// Throws `DisplayListDecodeError` on a missing or mistyped key or an unknown type.
DisplayList decodeDisplayListJson(const std::string& text);

/// Hashes over the case and every payload field in order (0 and -0 alike, as they are equal).
size_t hashValue(const PathCommand& command);
size_t hashValue(const DisplayItem& item);

/// {"<case name>": {}}; decoding needs exactly one member that names a style.
std::string encodeJson(MathStyle style);
MathStyle decodeMathStyleJson(const std::string& text);
/// {"r": .., "g": .., "b": .., "a": ..}.
std::string encodeJson(const Color& color);
Color decodeColorJson(const std::string& text);
/// {"start": .., "end": ..}, both integers.
std::string encodeJson(const SourceLocation& loc);
SourceLocation decodeSourceLocationJson(const std::string& text);

} // namespace vandrel
