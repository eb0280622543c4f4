#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

namespace jinja { struct Callable; }

/// A dynamically typed value as chat templates see it: messages, tools and extra template
/// variables are given as Values, and the template interpreter computes with them.
/// Lists and maps have reference semantics (copies share their elements), as in the templates'
/// own language; maps keep their insertion order.
class Value {
public:
    enum class Kind { undefined, none, boolean, integer, number, string, array, object, function };
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() = default;                          ///< undefined
    Value(std::nullptr_t) : k(Kind::none) {}    ///< none (JSON null)
    Value(bool b) : k(Kind::boolean), i(b) {}
    Value(int v) : k(Kind::integer), i(v) {}
    Value(long v) : k(Kind::integer), i(v) {}
    Value(long long v) : k(Kind::integer), i(v) {}
    Value(unsigned v) : k(Kind::integer), i(v) {}
    Value(unsigned long v) : k(Kind::integer), i(static_cast<int64_t>(v)) {}
    Value(unsigned long long v) : k(Kind::integer), i(static_cast<int64_t>(v)) {}
    Value(double v) : k(Kind::number), d(v) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(std::string s) : k(Kind::string), str(std::make_shared<const std::string>(std::move(s))) {}
    Value(Array a) : k(Kind::array), arr(std::make_shared<Array>(std::move(a))) {}
    Value(Object o) : k(Kind::object), obj(std::make_shared<Object>(std::move(o))) {}
    explicit Value(std::shared_ptr<const jinja::Callable> f) : k(Kind::function), fn(std::move(f)) {}

    /// A list of the given values.
    static Value list(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
    /// A list that prints as a tuple in templates ("(1, 2)"); otherwise the same as a list.
    static Value tuple(Array items) {
        Value v(std::move(items));
        v.tupleFlag = true;
        return v;
    }
    /// A string marked safe (Jinja's Markup): escaping leaves it as it is.
    static Value markup(std::string s) {
        Value v(std::move(s));
        v.markupFlag = true;
        return v;
    }
    /// An integer beyond 64 bits (from JSON), kept as its decimal text: templates print it and
    /// write it to JSON exactly, and refuse to compute with it; `asNumber` is its nearest double.
    static Value bigInteger(std::string digits, double approximate) {
        Value v(approximate);
        v.str = std::make_shared<const std::string>(std::move(digits));
        return v;
    }
    /// A map with the given entries in order.
    static Value map(std::initializer_list<std::pair<std::string, Value>> entries = {}) { return Value(Object(entries)); }
    /// Parses JSON text (throws TokenizerError on malformed input); objects keep their key order.
    static Value fromJson(std::string_view json);

    Kind kind() const { return k; }
    bool isUndefined() const { return k == Kind::undefined; }
    bool isNone() const { return k == Kind::none; }
    bool isBool() const { return k == Kind::boolean; }
    bool isInteger() const { return k == Kind::integer; }
    bool isNumber() const { return k == Kind::integer || k == Kind::number; }
    bool isString() const { return k == Kind::string; }
    bool isArray() const { return k == Kind::array; }
    bool isObject() const { return k == Kind::object; }
    bool isFunction() const { return k == Kind::function; }
    bool isTuple() const { return k == Kind::array && tupleFlag; }
    bool isMarkup() const { return k == Kind::string && markupFlag; }
    bool isBigInteger() const { return k == Kind::number && str != nullptr; }
    /// The decimal text of a big integer (empty for other values).
    const std::string& bigIntegerText() const { return k == Kind::number ? asStringUnchecked() : emptyText(); }

    bool asBool() const { return i != 0; }
    /// The integer value; numbers are truncated (and saturate outside the 64-bit range).
    int64_t asInteger() const {
        if (k != Kind::number) return i;
        if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;
        if (!(d < 9.2e18)) return INT64_MAX;
        return static_cast<int64_t>(d);
    }
    double asNumber() const { return k == Kind::number ? d : static_cast<double>(i); }
    const std::string& asString() const;
    const Array& asArray() const { return *arr; }
    Array& asArray() { return *arr; }
    const Object& asObject() const { return *obj; }
    Object& asObject() { return *obj; }
    const std::shared_ptr<const jinja::Callable>& asFunction() const { return fn; }

    /// The entry of a map under `key`, or nullptr.
    const Value* find(std::string_view key) const;
    /// Sets (or replaces) the entry of a map.
    void set(std::string key, Value v);
    /// Appends to a list.
    void push(Value v) { arr->push_back(std::move(v)); }
    /// Elements of a list, entries of a map, bytes of a string; 0 otherwise.
    size_t size() const;

    /// Python-style truth: empty strings, lists and maps, zero, none and undefined are false.
    bool truthy() const;
    /// Same kind and same contents (integers and numbers compare by value).
    bool operator==(const Value& other) const;

    /// JSON text of the value. `indent` < 0 writes one line with ", " and ": " separators.
    std::string toJson(int indent = -1, bool sortKeys = false, bool ensureAscii = false) const;

private:
    const std::string& asStringUnchecked() const { return str ? *str : emptyText(); }
    static const std::string& emptyText();
    Kind k = Kind::undefined;
    bool tupleFlag = false;
    bool markupFlag = false;
    int64_t i = 0;
    double d = 0;
    std::shared_ptr<const std::string> str;
    std::shared_ptr<Array> arr;
    std::shared_ptr<Object> obj;
    std::shared_ptr<const jinja::Callable> fn;
};

} // namespace tokenizers
