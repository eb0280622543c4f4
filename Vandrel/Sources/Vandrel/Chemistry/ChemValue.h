#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel {

struct ChemPair;

/// One unit of machine output: a TeX fragment, a nested output list, or a record (ordered
/// key/value pairs whose "type_" names its kind).
struct ChemValue {
    enum class Kind : uint8_t { string, array, obj };
    Kind kind = Kind::string;
    std::string str;
    std::vector<ChemValue> arr;
    std::vector<ChemPair> fields;

    static ChemValue string(std::string s);
    static ChemValue array(std::vector<ChemValue> items);
    static ChemValue object(std::vector<ChemPair> pairs);
    /// A record with only its type.
    static ChemValue record(std::string type);

    /// The first pair with this key, or none.
    const ChemValue* find(std::string_view key) const;
    bool isString() const { return kind == Kind::string; }
};

struct ChemPair {
    std::string key;
    ChemValue value;
};

inline ChemValue ChemValue::string(std::string s) {
    ChemValue v;
    v.kind = Kind::string;
    v.str = std::move(s);
    return v;
}
inline ChemValue ChemValue::array(std::vector<ChemValue> items) {
    ChemValue v;
    v.kind = Kind::array;
    v.arr = std::move(items);
    return v;
}
inline ChemValue ChemValue::object(std::vector<ChemPair> pairs) {
    ChemValue v;
    v.kind = Kind::obj;
    v.fields = std::move(pairs);
    return v;
}
inline ChemValue ChemValue::record(std::string type) {
    std::vector<ChemPair> p;
    p.push_back({"type_", ChemValue::string(std::move(type))});
    return object(std::move(p));
}
inline const ChemValue* ChemValue::find(std::string_view key) const {
    if (kind != Kind::obj) return nullptr;
    for (const auto& p : fields)
        if (p.key == key) return &p.value;
    return nullptr;
}

using ChemValues = std::vector<ChemValue>;

/// The option of an action as the machine tables carry it.
struct ChemOption {
    enum class Kind : uint8_t { boolean, integer, string };
    Kind kind = Kind::string;
    bool b = false;
    int64_t i = 0;
    std::string s;

    static ChemOption ofBool(bool v) { ChemOption o; o.kind = Kind::boolean; o.b = v; return o; }
    static ChemOption ofInt(int64_t v) { ChemOption o; o.kind = Kind::integer; o.i = v; return o; }
    static ChemOption ofString(std::string v) { ChemOption o; o.kind = Kind::string; o.s = std::move(v); return o; }
};

struct ChemActionSpec;
class ChemData;
class ChemBuffer;
struct ChemMatchToken;

/// The code of one action, bound once to a machine's action name.
using ChemActionFn = std::vector<ChemValue> (*)(const ChemData& data, std::string_view machine, ChemBuffer& buffer,
                                                const ChemMatchToken& m, const ChemActionSpec& spec);

/// An action of a transition: its name and optional option (and its code, once bound).
struct ChemActionSpec {
    std::string type;
    std::optional<ChemOption> option;
    ChemActionFn fn = nullptr;
};

} // namespace vandrel
