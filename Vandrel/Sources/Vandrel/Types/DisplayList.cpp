/*
 * Turns a drawing and a few small values into JSON text and back, and supplies the outline
 * transforms and hashes that go with them. Encoding visits the items by variant case and builds
 * ordered_json, whose members keep their insertion order. Decoding parses with nlohmann's
 * exceptions turned off and then passes values through small checked readers that throw
 * DisplayListDecodeError on a wrong shape. The tags and member names written by the encoders are
 * the same literals the decoders look up, so both sides have to change together. The hashes skip
 * path coordinates that the command's type does not use.
 */
#include "Vandrel/Types/DisplayList.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace vandrel {

using nlohmann::ordered_json;

PathCommands scaled(const PathCommands& commands, double f) {
    PathCommands out = commands;
    // All six coordinates are scaled whatever the type. Those a command does not use are zero when
    // it comes from the factories and stay zero under a finite factor, so it still equals a
    // freshly built command.
    for (auto& c : out) {
        c.x1 *= f; c.y1 *= f; c.x2 *= f; c.y2 *= f; c.x *= f; c.y *= f;
    }
    return out;
}

PathCommands shiftedY(const PathCommands& commands, double dy) {
    PathCommands out = commands;
    for (auto& c : out) {
        // The cases run from the most points to the fewest and fall through: cubicTo moves y2, y1
        // and y, quadTo moves y1 and y, moveTo and lineTo move y alone. Another order would shift
        // fields the type does not use. Close is left untouched, so it still equals
        // PathCommand::close().
        switch (c.type) {
        case PathCommand::Type::close: break;
        case PathCommand::Type::cubicTo: c.y2 += dy; [[fallthrough]];
        case PathCommand::Type::quadTo: c.y1 += dy; [[fallthrough]];
        default: c.y += dy;
        }
    }
    return out;
}

namespace {

// The float channels widen to double here, so 0.1f is written with its exact double digits, and
// the cast back to float on decoding gives the same channel. A NaN or infinite channel is dumped
// as null, which num() rejects.
ordered_json colorJson(const Color& c) { return {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a}}; }

ordered_json commandJson(const PathCommand& c) {
    using T = PathCommand::Type;
    switch (c.type) {
    case T::moveTo: return {{"type", "MoveTo"}, {"x", c.x}, {"y", c.y}};
    case T::lineTo: return {{"type", "LineTo"}, {"x", c.x}, {"y", c.y}};
    case T::cubicTo:
        return {{"type", "CubicTo"}, {"x1", c.x1}, {"y1", c.y1}, {"x2", c.x2}, {"y2", c.y2}, {"x", c.x}, {"y", c.y}};
    case T::quadTo: return {{"type", "QuadTo"}, {"x1", c.x1}, {"y1", c.y1}, {"x", c.x}, {"y", c.y}};
    case T::close: return {{"type", "Close"}};
    }
    return {};
}

// Returns a reference into obj, valid as long as obj lives. The object check comes first so that a
// number or array in the wrong place is reported as a type mismatch rather than as a missing key.
const nlohmann::json& key(const nlohmann::json& obj, const char* name) {
    if (!obj.is_object()) throw DisplayListDecodeError("type mismatch: expected an object");
    auto it = obj.find(name);
    if (it == obj.end()) throw DisplayListDecodeError(std::string("key not found: \"") + name + "\"");
    return *it;
}
// Accepts integers as well as floats, so a width written as 3 reads as 3.0. Null, strings and
// booleans throw.
double num(const nlohmann::json& obj, const char* name) {
    const auto& v = key(obj, name);
    if (!v.is_number()) throw DisplayListDecodeError(std::string("type mismatch for key \"") + name + "\"");
    return v.get<double>();
}
std::string str(const nlohmann::json& obj, const char* name) {
    const auto& v = key(obj, name);
    if (!v.is_string()) throw DisplayListDecodeError(std::string("type mismatch for key \"") + name + "\"");
    return v.get<std::string>();
}
bool boolean(const nlohmann::json& obj, const char* name) {
    const auto& v = key(obj, name);
    if (!v.is_boolean()) throw DisplayListDecodeError(std::string("type mismatch for key \"") + name + "\"");
    return v.get<bool>();
}
Color color(const nlohmann::json& obj) {
    const auto& c = key(obj, "color");
    return Color{float(num(c, "r")), float(num(c, "g")), float(num(c, "b")), float(num(c, "a"))};
}

// Reads just the coordinates that the type needs; other members are ignored. The unused fields
// therefore stay zero, as in a command built in code, and the two compare equal.
PathCommand decodeCommand(const nlohmann::json& j) {
    std::string type = str(j, "type");
    if (type == "MoveTo") return PathCommand::moveTo(num(j, "x"), num(j, "y"));
    if (type == "LineTo") return PathCommand::lineTo(num(j, "x"), num(j, "y"));
    if (type == "CubicTo")
        return PathCommand::cubicTo(num(j, "x1"), num(j, "y1"), num(j, "x2"), num(j, "y2"), num(j, "x"), num(j, "y"));
    if (type == "QuadTo") return PathCommand::quadTo(num(j, "x1"), num(j, "y1"), num(j, "x"), num(j, "y"));
    if (type == "Close") return PathCommand::close();
    throw DisplayListDecodeError("unknown path command " + type);
}

DisplayItem decodeItem(const nlohmann::json& j) {
    // The members shared by all items are read before the type is examined, so an item with both a
    // missing x and an unknown type is reported for x.
    double x = num(j, "x"), y = num(j, "y");
    Color c = color(j);
    std::string type = str(j, "type");
    if (type == "GlyphPath") {
        const auto& cc = key(j, "charCode");
        // The parser stores a non-negative integer literal as unsigned, so 65 passes while -1 and
        // 65.0 are rejected. The range test must precede the narrowing below: 4294967296 would
        // otherwise wrap to 0.
        if (!cc.is_number_unsigned() || cc.get<uint64_t>() > 0xFFFFFFFFu)
            throw DisplayListDecodeError("type mismatch for key \"charCode\"");
        return GlyphItem{x, y, num(j, "scale"), str(j, "font"), uint32_t(cc.get<uint64_t>()), c};
    }
    if (type == "Line") {
        // The dashed member is optional: absent or null means a solid line, but any other value
        // that is not a boolean throws.
        bool dashed = false;
        auto it = j.find("dashed");
        if (it != j.end() && !it->is_null()) dashed = boolean(j, "dashed");
        return LineItem{x, y, num(j, "width"), num(j, "thickness"), c, dashed};
    }
    if (type == "Rect") return RectItem{x, y, num(j, "width"), num(j, "height"), c};
    if (type == "Path") {
        const auto& cmds = key(j, "commands");
        if (!cmds.is_array()) throw DisplayListDecodeError("type mismatch for key \"commands\"");
        PathCommands out;
        for (const auto& cj : cmds) out.push_back(decodeCommand(cj));
        return PathItem{x, y, std::move(out), boolean(j, "fill"), c};
    }
    throw DisplayListDecodeError("unknown display item " + type);
}

} // namespace

std::string encodeJson(const DisplayList& list) {
    ordered_json items = ordered_json::array();
    for (const auto& item : list.items) {
        std::visit([&](const auto& it) {
            using T = std::decay_t<decltype(it)>;
            // One object is built for the active case. The type member goes first and stays first
            // in the text because ordered_json does not sort.
            ordered_json j;
            if constexpr (std::is_same_v<T, GlyphItem>) {
                j = {{"type", "GlyphPath"}, {"x", it.x}, {"y", it.y}, {"scale", it.scale}, {"font", it.font},
                     {"charCode", it.charCode}, {"color", colorJson(it.color)}};
            } else if constexpr (std::is_same_v<T, LineItem>) {
                j = {{"type", "Line"}, {"x", it.x}, {"y", it.y}, {"width", it.width}, {"thickness", it.thickness},
                     {"color", colorJson(it.color)}, {"dashed", it.dashed}};
            } else if constexpr (std::is_same_v<T, RectItem>) {
                j = {{"type", "Rect"}, {"x", it.x}, {"y", it.y}, {"width", it.width}, {"height", it.height},
                     {"color", colorJson(it.color)}};
            } else {
                // This last branch takes whatever is not named above, which today is PathItem
                // alone. A new variant case needs its own branch before it.
                ordered_json cmds = ordered_json::array();
                for (const auto& c : it.commands) cmds.push_back(commandJson(c));
                j = {{"type", "Path"}, {"x", it.x}, {"y", it.y}, {"commands", cmds}, {"fill", it.fill},
                     {"color", colorJson(it.color)}};
            }
            items.push_back(std::move(j));
        }, item);
    }
    ordered_json root = {{"items", items}, {"width", list.width}, {"height", list.height}, {"depth", list.depth}};
    return root.dump();
}

DisplayList decodeDisplayListJson(const std::string& text) {
    // With exceptions disabled, bad or empty text gives a discarded value, which is turned into
    // this module's own error type below.
    auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) throw DisplayListDecodeError("data corrupted: not valid JSON");
    // The JSON form has no member for truncated, so a decoded list keeps the default false.
    DisplayList list;
    const auto& items = key(root, "items");
    if (!items.is_array()) throw DisplayListDecodeError("type mismatch for key \"items\"");
    // Items are decoded in array order and the first bad one ends the whole decoding by exception;
    // no partial list is returned.
    for (const auto& j : items) list.items.push_back(decodeItem(j));
    list.width = num(root, "width");
    list.height = num(root, "height");
    list.depth = num(root, "depth");
    return list;
}

std::string encodeJson(MathStyle style) {
    ordered_json j;
    j[std::string(toString(style))] = ordered_json::object();
    return j.dump();
}

MathStyle decodeMathStyleJson(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw DisplayListDecodeError("type mismatch: expected an object");
    std::optional<MathStyle> found;
    std::string member;
    int count = 0;
    // Keys that name no style are skipped without being counted. So {"text": {}, "note": 1} gives
    // text, while {} with count 0 and {"text": {}, "script": {}} with count 2 both throw.
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (auto s = mathStyleFrom(it.key())) {
            found = s;
            member = it.key();
            ++count;
        }
    }
    // The number of case names is checked before any value is looked at.
    if (count != 1) throw DisplayListDecodeError("Invalid number of keys found, expected one.");
    if (!j.at(member).is_object()) throw DisplayListDecodeError("type mismatch for key \"" + member + "\"");
    return *found;
}

std::string encodeJson(const Color& c) { return colorJson(c).dump(); }

Color decodeColorJson(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw DisplayListDecodeError("data corrupted: not valid JSON");
    return Color{float(num(j, "r")), float(num(j, "g")), float(num(j, "b")), float(num(j, "a"))};
}

std::string encodeJson(const SourceLocation& loc) {
    return ordered_json{{"start", loc.start}, {"end", loc.end}}.dump();
}

SourceLocation decodeSourceLocationJson(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw DisplayListDecodeError("data corrupted: not valid JSON");
    // An integer, or a float with an integral value (3.0) in range, as JSON writers often give one.
    auto integer = [&](const char* name) {
        const auto& v = key(j, name);
        // The parser keeps non-negative integers as unsigned, so they are checked against
        // INT64_MAX before the cast. A larger one matches none of the branches and reaches the
        // throw.
        if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
        // An unsigned value also counts as an integer in nlohmann, so it is excluded here;
        // otherwise one that failed the range test above would be converted anyway.
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // The bounds are -2^63 inclusive and 2^63 exclusive, because INT64_MAX itself has no
            // exact double and casting 2^63 would overflow. 3.0 gives 3, and 3.5 fails the trunc
            // test.
            if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return int64_t(d);
        }
        throw DisplayListDecodeError(std::string("type mismatch for key \"") + name + "\"");
    };
    // Read in its own statement because the evaluation order of function arguments is unspecified;
    // this way a bad start is reported before a bad end.
    const int64_t start = integer("start");
    return SourceLocation(start, integer("end"));
}

namespace {

// One value into a running hash; 0 and -0 hash alike, as they compare equal.
size_t mix(size_t h, double v) { return h * 1000003u ^ std::hash<double>{}(v == 0.0 ? 0.0 : v); }

} // namespace

size_t hashValue(const PathCommand& c) {
    using T = PathCommand::Type;
    // The offset of one keeps moveTo, whose enum value is 0, from starting with a zero hash that
    // the first multiplication would leave at zero.
    size_t h = size_t(c.type) + 1;
    switch (c.type) {
    case T::cubicTo: h = mix(mix(mix(mix(h, c.x1), c.y1), c.x2), c.y2); break;
    case T::quadTo: h = mix(mix(h, c.x1), c.y1); break;
    default: break;
    }
    // A close has no coordinates, so its hash is the seed 5 alone.
    return c.type == T::close ? h : mix(mix(h, c.x), c.y);
}

size_t hashValue(const DisplayItem& item) {
    // Seeding with the variant index separates cases with equal numbers, such as a line and a
    // rectangle of the same position and size.
    size_t h = item.index();
    std::visit([&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        h = mix(mix(h, it.x), it.y);
        if constexpr (std::is_same_v<T, GlyphItem>) {
            h = mix(h, it.scale) * 31 + std::hash<std::string>{}(it.font);
            h = h * 31 + it.charCode;
        } else if constexpr (std::is_same_v<T, LineItem>) {
            h = mix(mix(h, it.width), it.thickness);
        } else if constexpr (std::is_same_v<T, RectItem>) {
            h = mix(mix(h, it.width), it.height);
        } else {
            // The running hash is multiplied before each command is folded in, so the order of the
            // commands matters as it does in equality.
            for (const auto& c : it.commands) h = h * 1000003u ^ hashValue(c);
            h = h * 31 + it.fill;
        }
        h = h * 31 + it.color.hash();
        if constexpr (std::is_same_v<T, LineItem>) h = h * 31 + it.dashed;
    }, item);
    return h;
}

} // namespace vandrel
