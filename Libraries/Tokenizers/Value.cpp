/*
 * Reads JSON into Values, compares Values, and writes them back as JSON in Python's style. Reading
 * is driven by parser events that fill a stack of open containers, while writing and comparing
 * recurse through the tree. Nesting limits bound all three, and writing can also be held to a byte
 * limit. Map keys that are not strings travel as specially marked strings, which the writer
 * decodes again before printing them. The only state kept between calls is a per-thread depth
 * counter for comparisons.
 */
#include "Tokenizers/Value.h"

#include "Tokenizers/Jinja/Interpreter.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tokenizers {

namespace {
// `asString` and `emptyText` return references to this object, so it has to outlive every caller;
// a local string would leave them dangling.
const std::string emptyString;

// Builds Values straight from the parser's events, so that integers too large for 64 bits keep
// their digits (the parser hands them over as doubles with their text).
struct ValueBuilder {
    std::vector<Value> open;        // the arrays and maps being filled, innermost last
    std::vector<std::string> keys;  // the pending key of each open map
    Value result;

    // A finished value goes to the innermost open container, or becomes the result when none is
    // open. A repeated key replaces the earlier value: {"a":1,"a":2} leaves one entry holding 2.
    void put(Value v) {
        if (open.empty()) {
            result = std::move(v);
            return;
        }
        Value& top = open.back();
        if (top.isArray()) top.push(std::move(v));
        else top.set(std::move(keys.back()), std::move(v));
    }
    // 512 open containers are accepted and the next one throws, which also bounds the depth of any
    // later recursion over the parsed value.
    bool begin(Value container) {
        if (open.size() >= 512) throw TokenizerError("JSON nests too deeply");
        open.push_back(std::move(container));
        return true;
    }
    bool end() {
        // The container is taken off the stack before `put` runs, so that `put` sees its parent as
        // the innermost one. Until then the parent does not contain it.
        Value done = std::move(open.back());
        open.pop_back();
        put(std::move(done));
        return true;
    }

    bool null() { put(Value(nullptr)); return true; }
    bool boolean(bool b) { put(Value(b)); return true; }
    bool number_integer(int64_t i) { put(Value(static_cast<long long>(i))); return true; }
    bool number_unsigned(uint64_t u) {
        // 9223372036854775807 still fits a signed 64-bit integer; from 9223372036854775808 on, the
        // value keeps its digits as text beside a rounded double.
        put(u > uint64_t(INT64_MAX) ? Value::bigInteger(std::to_string(u), static_cast<double>(u)) : Value(static_cast<long long>(u)));
        return true;
    }
    bool number_float(double d, const std::string& text) {
        // Text made only of digits after an optional minus sign is an integer that was too large
        // for the parser's integer types. "1.0" and "1e5" contain other characters and stay
        // ordinary floats.
        bool integral = !text.empty() && std::all_of(text.begin() + (text[0] == '-'), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        put(integral && text.size() > size_t(text[0] == '-') ? Value::bigInteger(text, d) : Value(d));
        return true;
    }
    bool string(std::string& s) { put(Value(std::move(s))); return true; }
    bool binary(std::vector<std::uint8_t>&) { return false; }
    bool start_object(std::size_t) {
        // Each open map owns one slot in `keys`, pushed and popped with it, so keys.back() belongs
        // to the innermost map even when arrays lie in between.
        keys.emplace_back();
        return begin(Value::map());
    }
    bool key(std::string& k) {
        keys.back() = std::move(k);
        return true;
    }
    bool end_object() {
        // The slot must go before `end` is called: `end` stores the finished map in its parent,
        // and a parent map looks for its own pending key at the back of `keys`.
        keys.pop_back();
        return end();
    }
    bool start_array(std::size_t) { return begin(Value::list()); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Throwing here keeps the parser's description of the error; returning false would leave
        // `fromJson` with only its general message.
        throw TokenizerError(std::string("Malformed JSON: ") + ex.what());
    }
};

} // namespace

std::string pythonFloat(double d);
Value decodeKey(std::string_view key);
// Without an explicit limit the output size is unbounded, which is how `toJson` calls it.
std::string jsonDump(const Value& v, const std::string* indent, const std::string& itemSep, const std::string& keySep, bool sortKeys, bool ascii,
                     size_t limit = SIZE_MAX);

// Lays out a double as Python does: the shortest digits that read back to the same value, with at
// least one decimal in positional form. 1234.5 arrives as "1.2345e+03", giving digits "12345" and
// exponent 3, so the point goes after four digits.
std::string pythonFloat(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci: [-]D[.DDD]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out;
    // Python's switch to exponent form: 0.0001 is written out, 0.00001 becomes "1e-05", and 1e16
    // becomes "1e+16".
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        // For 0.001 the exponent is -3, so two zeros go between the point and the digit.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        size_t intLen = static_cast<size_t>(exp) + 1;
        // With no digits left for a fraction, zeros fill up the integer part: 1500 has digits "15"
        // and needs four places, giving "1500.0".
        if (digits.size() <= intLen) out = digits + std::string(intLen - digits.size(), '0') + ".0";
        else out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
    return neg ? "-" + out : out;
}

Value Value::fromJson(std::string_view text) {
    ValueBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::ordered_json::sax_parse(text, &builder);
    } catch (const TokenizerError&) {
        throw;
    } catch (const std::exception& ex) {
        throw TokenizerError(std::string("Malformed JSON: ") + ex.what());
    }
    if (!ok) throw TokenizerError("Malformed JSON");
    return builder.result;
}

const std::string& Value::emptyText() { return emptyString; }

const std::string& Value::asString() const { return k == Kind::string && str ? *str : emptyString; }

// Scans the entries in order, so the cost grows with the map. The result points into the map's own
// storage and should be used before the map is changed. Any other kind of value gives null.
const Value* Value::find(std::string_view key) const {
    if (k != Kind::object) return nullptr;
    for (auto& [kk, v] : *obj)
        if (kk == key) return &v;
    return nullptr;
}

// The value must already be a map, as `obj` is used unchecked. Replacing a value keeps the entry's
// position and a new key goes last, so insertion order survives.
void Value::set(std::string key, Value v) {
    for (auto& [kk, vv] : *obj)
        if (kk == key) {
            vv = std::move(v);
            return;
        }
    obj->emplace_back(std::move(key), std::move(v));
}

// For strings this counts bytes, not characters. Kinds without a length give 0.
size_t Value::size() const {
    switch (k) {
    case Kind::string: return str->size();
    case Kind::array: return arr->size();
    case Kind::object: return obj->size();
    default: return 0;
    }
}

bool Value::truthy() const {
    switch (k) {
    case Kind::undefined:
    case Kind::none: return false;
    case Kind::boolean:
    // Booleans share the integer field, so one test serves both kinds.
    case Kind::integer: return i != 0;
    case Kind::number: return d != 0;
    case Kind::string: return !str->empty();
    case Kind::array: return !arr->empty();
    case Kind::object: return !obj->empty();
    case Kind::function: return true;
    }
    return false;
}

namespace {
// How deep the comparison now running has gone: a namespace that holds a list holding the
// namespace compares without end, one level at a time.
thread_local int compareDepth = 0;
} // namespace

// Compares by content as Python does, with numbers and booleans mixing freely: true, 1 and 1.0 are
// equal. Nested values come back through this operator, and the local `level` object counts each
// entry on the way in and out.
bool Value::operator==(const Value& o) const {
    struct Level {
        Level() {
            if (++compareDepth > 512) {
                // The destructor does not run for an object whose constructor throws, so the
                // counter is reset here to let the thread's next comparison start from zero.
                compareDepth = 0;
                throw TemplateError("Chat template error: values nest deeper than 512 levels to be compared");
            }
        }
        ~Level() {
            // After that reset the outer levels still unwind, and this test keeps them from
            // pushing the counter below zero.
            if (compareDepth > 0) --compareDepth;
        }
    } level;
    if ((isNumber() || isBool()) && (o.isNumber() || o.isBool())) {
        if (k == Kind::number || o.k == Kind::number) return asNumber() == o.asNumber();
        return i == o.i;
    }
    if (k != o.k) return false;
    switch (k) {
    case Kind::undefined:
    case Kind::none: return true;
    case Kind::string: return *str == *o.str;
    case Kind::array:
        // The same list is equal to itself (as in Python, whatever it holds).
        if (arr == o.arr) return true;
        if (arr->size() != o.arr->size()) return false;
        jinja::chargeVisits(arr->size());
        return *arr == *o.arr;
    case Kind::object: {
        if (obj == o.obj) return true;
        if (obj->size() != o.obj->size()) return false;
        jinja::chargeVisits(obj->size());
        // Entry order does not matter. Checking one direction is enough, because the sizes are
        // equal and `set` keeps keys unique.
        for (auto& [kk, v] : *obj) {
            const Value* w = o.find(kk);
            if (!w || !(*w == v)) return false;
        }
        return true;
    }
    case Kind::function: return fn == o.fn;
    default: return false;
    }
}

namespace {
void jsonString(std::string& out, const std::string& s, bool ensureAscii) {
    out.push_back('"');
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            continue;
        }
        size_t start = pos;
        char32_t cp = unicode::decodeOne(s, pos);
        if (!ensureAscii) {
            out.append(s, start, pos - start);
            continue;
        }
        char b[16];
        // JSON escapes hold 16 bits, so higher code points become a surrogate pair: U+1F600 leaves
        // v = 0xF600, whose upper bits give d83d and whose lower ten give de00.
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            std::snprintf(b, sizeof b, "\\u%04x\\u%04x", unsigned(0xD800 + (v >> 10)), unsigned(0xDC00 + (v & 0x3FF)));
        } else {
            std::snprintf(b, sizeof b, "\\u%04x", unsigned(cp));
        }
        out += b;
    }
    out.push_back('"');
}

// The separators are references and the indent is a pointer, so a style is valid only as long as
// the caller's strings are.
struct JsonStyle {
    const std::string* indent; // one level of indentation; null writes one line
    const std::string& itemSep;
    const std::string& keySep;
    bool sortKeys;
    bool ascii;
    size_t limit; // the longest text to write (a template's output limit)
};

// A list holding the same list twice, nested forty times, is small but writes a trillion bytes.
void checkJsonSize(const std::string& out, const JsonStyle& st) {
    // The check runs after an element has been appended, so the text may briefly exceed the limit
    // by that element before the exception.
    if (out.size() > st.limit)
        throw TemplateError("Chat template error: a text the template made is larger than " + std::to_string(st.limit) + " bytes");
}

// Appends `v` to `out`, calling itself for nested values with `level` one higher. Undefined values
// and functions have no JSON form and throw, and since `out` is filled as it goes, a throw leaves
// it partly written.
void toJsonImpl(const Value& v, std::string& out, const JsonStyle& st, int level) {
    const bool pretty = st.indent != nullptr;
    bool ascii = st.ascii;
    if (level > 512) throw TokenizerError("Value nests too deeply for JSON");
    auto newline = [&](int l) {
        out.push_back('\n');
        for (int k = 0; k < l; ++k) out += *st.indent;
    };
    switch (v.kind()) {
    case Value::Kind::undefined: throw TemplateError("Chat template error: Object of type Undefined is not JSON serializable");
    case Value::Kind::function: throw TemplateError("Chat template error: Object of type function is not JSON serializable");
    case Value::Kind::none: out += "null"; break;
    case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::integer: out += std::to_string(v.asInteger()); break;
    // A big integer is written with its stored digits, as its double has lost the low ones.
    case Value::Kind::number: out += v.isBigInteger() ? v.bigIntegerText() : pythonFloat(v.asNumber()); break;
    case Value::Kind::string: jsonString(out, v.asString(), ascii); break;
    case Value::Kind::array: {
        auto& a = v.asArray();
        if (a.empty()) { out += "[]"; break; }
        out.push_back('[');
        for (size_t k = 0; k < a.size(); ++k) {
            if (k) out += st.itemSep;
            if (pretty) newline(level + 1);
            toJsonImpl(a[k], out, st, level + 1);
            // Checking after each element, at every depth, stops a value that repeats itself long
            // before the full text would have been built.
            checkJsonSize(out, st);
        }
        if (pretty) newline(level);
        out.push_back(']');
        break;
    }
    case Value::Kind::object: {
        auto& o = v.asObject();
        if (o.empty()) { out += "{}"; break; }
        // Sorting works on pointers, so neither the entries are copied nor the map's own order
        // changed.
        std::vector<const std::pair<std::string, Value>*> entries;
        for (auto& e : o) entries.push_back(&e);
        if (st.sortKeys) std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out.push_back('{');
        for (size_t k = 0; k < entries.size(); ++k) {
            if (k) out += st.itemSep;
            if (pretty) newline(level + 1);
            const std::string& key = entries[k]->first;
            if (!key.empty() && key[0] == '\xFF') {
                // A template's own map with a key that is not a string: written as JSON writes it.
                Value typed = decodeKey(key);
                // JSON keys must be strings, so scalar keys are written in quotes: a map from the
                // integer 1 to "a" becomes {"1": "a"}. Tuples have no such form and throw.
                switch (typed.kind()) {
                case Value::Kind::string: jsonString(out, typed.asString(), ascii); break;
                case Value::Kind::none: out += "\"null\""; break;
                case Value::Kind::boolean: out += typed.asBool() ? "\"true\"" : "\"false\""; break;
                case Value::Kind::integer: out += "\"" + std::to_string(typed.asInteger()) + "\""; break;
                case Value::Kind::number: out += "\"" + pythonFloat(typed.asNumber()) + "\""; break;
                default: throw TemplateError("Chat template error: keys must be str, int, float, bool or None, not tuple");
                }
            } else {
                jsonString(out, key, ascii);
            }
            out += st.keySep;
            toJsonImpl(entries[k]->second, out, st, level + 1);
            checkJsonSize(out, st);
        }
        if (pretty) newline(level);
        out.push_back('}');
        break;
    }
    }
}
} // namespace

// Map keys that are not strings (templates' own maps only) are kept as strings that begin with
// the byte 0xFF, which no UTF-8 text contains, then a type letter: 'n' integer, 'b' boolean,
// 'F' integral float (these three carry the integer and are the same key, as in Python),
// 'f' other float, 'N' none, 't' tuple (length-prefixed element keys), 's' a string that itself
// begins with 0xFF.
std::string encodeKey(const Value& k) {
    switch (k.kind()) {
    case Value::Kind::string:
        if (k.asString().empty() || k.asString()[0] != '\xFF') return k.asString();
        // Marking such a string with 's' keeps it apart from typed keys: a string with the same
        // bytes as the encoded integer 1 gets a longer key of its own.
        return "\xFFs" + k.asString();
    case Value::Kind::none: return "\xFFN";
    case Value::Kind::boolean: return std::string("\xFF") + 'b' + (k.asBool() ? "1" : "0");
    case Value::Kind::integer: return "\xFFn" + std::to_string(k.asInteger());
    case Value::Kind::number: {
        double d = k.asNumber();
        // The bound keeps the conversion to a 64-bit integer in range. 2.0 becomes type 'F' with
        // "2", while 2.5, infinities and NaN take the 'f' form.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return std::string("\xFF") + 'F' + std::to_string(static_cast<long long>(d));
        return std::string("\xFF") + 'f' + pythonFloat(d);
    }
    case Value::Kind::array:
        if (k.isTuple()) {
            std::string out = "\xFFt";
            jinja::chargeVisits(k.size());
            for (auto& x : k.asArray()) {
                std::string e = encodeKey(x);
                // The prefix counts the bytes of the element's key, so elements may contain any
                // character, even a colon. For the tuple (1, "ab") the integer's key has three
                // bytes and the text two, giving the prefixes "3:" and "2:".
                out += std::to_string(e.size()) + ":" + e;
                jinja::checkTextSize(out.size());
            }
            return out;
        }
        throw TemplateError("Chat template error: unhashable type: 'list'");
    case Value::Kind::object: throw TemplateError("Chat template error: unhashable type: 'dict'");
    default: throw TemplateError("Chat template error: unhashable map key");
    }
}

namespace {
// Succeeds only if the whole text is one integer that fits: empty text, "12x" and an overflowing
// number all give false.
bool parseInteger(std::string_view s, int64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reverses `encodeKey`. A false result means the key is not well formed, and `out` may already
// have been written by then, so the caller must discard it.
bool decodeTyped(std::string_view key, Value& out, int depth) {
    if (key.empty() || key[0] != '\xFF') {
        out = Value(key);
        return true;
    }
    // A typed key needs at least the marker and its type letter. The depth limit bounds the
    // recursion through nested tuples.
    if (key.size() < 2 || depth > 64) return false;
    std::string_view rest = key.substr(2);
    int64_t n = 0;
    switch (key[1]) {
    case 's': out = Value(rest); return true;
    case 'N': out = Value(nullptr); return rest.empty();
    case 'b': out = Value(rest == "1"); return rest == "0" || rest == "1";
    case 'n':
        if (!parseInteger(rest, n)) return false;
        out = Value(static_cast<long long>(n));
        return true;
    case 'F':
        if (!parseInteger(rest, n)) return false;
        // Restores a float rather than an integer, so a key written as 2.0 prints as "2.0" and not
        // as "2".
        out = Value(static_cast<double>(n));
        return true;
    case 'f': {
        double d = 0;
        auto r = std::from_chars(rest.data(), rest.data() + rest.size(), d);
        out = Value(d);
        return r.ec == std::errc() && r.ptr == rest.data() + rest.size();
    }
    case 't': {
        Value::Array items;
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            int64_t len = 0;
            // The length comes from the key's text, so it is checked against the bytes left after
            // the colon before anything is cut out.
            if (colon == std::string_view::npos || !parseInteger(rest.substr(0, colon), len) || len < 0 || size_t(len) > rest.size() - colon - 1) return false;
            Value item;
            if (!decodeTyped(rest.substr(colon + 1, size_t(len)), item, depth + 1)) return false;
            items.push_back(std::move(item));
            // Drops the digits, the colon and the element together; for "3:" and a three-byte key
            // that is five bytes, which leaves `rest` at the next length.
            rest.remove_prefix(colon + 1 + size_t(len));
        }
        out = Value::tuple(std::move(items));
        return true;
    }
    default: return false;
    }
}
} // namespace

// The key as the template wrote it; a string that merely looks encoded stays that string.
Value decodeKey(std::string_view key) {
    Value out;
    if (decodeTyped(key, out, 0)) return out;
    // When decoding fails, the key is returned whole as a plain string, so this function never
    // reports an error for a malformed key.
    return Value(key);
}

std::string jsonDump(const Value& v, const std::string* indent, const std::string& itemSep, const std::string& keySep, bool sortKeys, bool ascii,
                     size_t limit) {
    std::string out;
    toJsonImpl(v, out, JsonStyle{indent, itemSep, keySep, sortKeys, ascii, limit}, 0);
    return out;
}

std::string Value::toJson(int indent, bool sortKeys, bool ensureAscii) const {
    // A negative indent asks for a single line; clamping it to 0 keeps the cast to size_t from
    // producing a huge length.
    std::string unit(static_cast<size_t>(std::max(indent, 0)), ' ');
    // An indent of 0 still breaks lines, just without leading spaces. The space after the comma is
    // dropped when lines are broken, as it would otherwise trail at each line's end.
    return jsonDump(*this, indent >= 0 ? &unit : nullptr, indent >= 0 ? "," : ", ", ": ", sortKeys, ensureAscii);
}

} // namespace tokenizers
