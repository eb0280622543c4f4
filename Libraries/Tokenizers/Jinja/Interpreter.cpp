/*
 * Runs a parsed Jinja template against a context and returns the rendered text. render copies the
 * context into the global scope and walks the statements; execStatement writes to an output
 * buffer, eval computes expressions, and filters, tests, operators and methods are chosen by name.
 * Names live in a chain of Scope objects linked by raw pointers, mostly on the C++ stack. Output
 * size, loop steps, call depth, bytes of computed values and visits to nested values are all
 * counted against TemplateLimits, and exceeding one ends the rendering with a TemplateError. Some
 * of these bounds sit in thread-local variables that render sets and restores, so that free
 * functions such as repr and chargeVisits can reach them.
 */
#include "Tokenizers/Jinja/Interpreter.h"

#include "Tokenizers/Jinja/Casing.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

namespace tokenizers {
std::string pythonFloat(double d);
std::string encodeKey(const Value& k);
Value decodeKey(std::string_view key);
std::string jsonDump(const Value& v, const std::string* indent, const std::string& itemSep, const std::string& keySep, bool sortKeys, bool ascii,
                     size_t limit);
} // namespace tokenizers

namespace tokenizers::jinja {

using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;

// Errors carry no line where they arise; the statement they arise in adds its line (the line
// Jinja2 names for them too).
constexpr std::string_view errorPrefix = "Chat template error: ";

// The line argument is ignored here: execOne recognises the prefix and puts the line of the
// innermost statement in its place. A message thrown without this prefix reaches the caller
// unchanged.
[[noreturn]] void fail(int /*line*/, const std::string& what) { throw TemplateError(std::string(errorPrefix) + what); }

namespace {

std::u32string toScalars(const std::string& s) {
    std::u32string out;
    size_t p = 0;
    while (p < s.size()) out.push_back(unicode::decodeOne(s, p));
    return out;
}
std::string fromScalars(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) unicode::append(out, c);
    return out;
}
// Counts characters without decoding, by skipping UTF-8 continuation bytes (10xxxxxx). Widths,
// lengths and positions visible to a template are in characters, while limits are in bytes.
size_t scalarCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string repr(const Value& v);

// The longest text a printer below may make: the output limit of the rendering under way. A list
// that holds the same list twice, nested forty times, prints as a trillion bytes.
thread_local size_t textLimit = SIZE_MAX;
// What is left of the rendering's budget of element visits (none outside a rendering).
thread_local uint64_t* visitsLeft = nullptr;

[[noreturn]] void textTooLarge(size_t limit) {
    fail(0, "a text the template made is larger than " + std::to_string(limit) + " bytes");
}
void checkText(size_t size) {
    if (size > textLimit) textTooLarge(textLimit);
}

// Python's repr of a str: quotes chosen as Python chooses them, and every character that is not
// printable (controls, format characters, separators other than the space...) escaped.
std::string reprString(const std::string& s) {
    // Double quotes are used only when the text has a single quote and no double quote: it's
    // prints as "it's", but a text with both kinds keeps single quotes outside and escapes the
    // inner ones.
    bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    char q = single ? '"' : '\'';
    std::string out(1, q);
    size_t p = 0;
    while (p < s.size()) {
        unsigned char byte = static_cast<unsigned char>(s[p]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != static_cast<unsigned char>(q)) { // printable ASCII
            out.push_back(static_cast<char>(byte));
            ++p;
            continue;
        }
        size_t start = p;
        char32_t c = unicode::decodeOne(s, p);
        if (c == '\\') out += "\\\\";
        else if (c == char32_t(q)) { out += '\\'; out += q; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c != ' ' && (unicode::category(c) & (unicode::C | unicode::Z))) {
            char b[16];
            if (c < 0x100) std::snprintf(b, sizeof b, "\\x%02x", unsigned(c));
            else if (c < 0x10000) std::snprintf(b, sizeof b, "\\u%04x", unsigned(c));
            else std::snprintf(b, sizeof b, "\\U%08x", unsigned(c));
            out += b;
        } else {
            out.append(s, start, p - start);
        }
    }
    out.push_back(q);
    return out;
}

// A namespace can be made to hold a list that holds the namespace: printed, such a value has no
// end. Nesting is bounded as for JSON.
std::string reprAt(const Value& v, int level) {
    // The level is checked before the value is looked at, so a value that contains itself ends in
    // an error here instead of exhausting the C++ stack.
    if (level > 512) fail(0, "a value nests deeper than 512 levels to be printed");
    switch (v.kind()) {
    case Value::Kind::string: return reprString(v.asString());
    case Value::Kind::array: {
        bool tuple = v.isTuple();
        std::string s = tuple ? "(" : "[";
        bool first = true;
        for (auto& x : v.asArray()) {
            if (!first) s += ", ";
            first = false;
            s += reprAt(x, level + 1);
            // The partial text is checked after each element. Each level returns to the one above
            // it with a bounded text, so a value that repeats itself at many levels stops early
            // instead of being built in full.
            checkText(s.size());
        }
        // A tuple of one element prints as (x,) because (x) would read as a parenthesised value.
        if (tuple && v.size() == 1) s += ",";
        return s + (tuple ? ")" : "]");
    }
    case Value::Kind::object: {
        std::string s = "{";
        bool first = true;
        for (auto& [k, x] : v.asObject()) {
            if (!first) s += ", ";
            first = false;
            // Map keys are stored in an encoded form that also records the type, so they are
            // decoded before printing; an integer key prints as 1 and not as '1'.
            s += reprAt(decodeKey(k), level + 1) + ": " + reprAt(x, level + 1);
            checkText(s.size());
        }
        return s + "}";
    }
    case Value::Kind::undefined: return "Undefined";
    default: return toText(v);
    }
}

std::string repr(const Value& v) { return reprAt(v, 0); }

// Quotes are escaped as well as the angle brackets and the ampersand, so the result can also stand
// inside an attribute value. It works byte by byte, which is harmless to UTF-8 because all five
// characters are ASCII.
std::string htmlEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Python's int(text, base) for bases 0 and 2..36 (underscores between digits, a 0x/0o/0b prefix
// that matches the base); nothing when the text is no such integer or leaves 64 bits.
std::optional<int64_t> parseInt(const std::string& t, int64_t base) {
    size_t p = 0;
    bool negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) negative = t[p++] == '-';
    // Setting bit 0x20 lowercases an ASCII letter, so 0x and 0X both match. A prefix counts only
    // when at least its two characters are present.
    auto prefix = [&](char c) { return p + 1 < t.size() && t[p] == '0' && (t[p + 1] | 0x20) == c; };
    if (base == 0) {
        if (prefix('x')) base = 16, p += 2;
        else if (prefix('o')) base = 8, p += 2;
        else if (prefix('b')) base = 2, p += 2;
        else base = 10;
    } else if ((base == 16 && prefix('x')) || (base == 8 && prefix('o')) || (base == 2 && prefix('b'))) {
        p += 2;
    }
    if (base < 2 || base > 36 || p >= t.size()) return std::nullopt;
    int64_t value = 0;
    // True while the last character read was a digit. It refuses a leading or doubled underscore,
    // and a text that ends in one: "1_000" is 1000, but "1__0" and "10_" give nothing.
    bool lastDigit = false;
    for (; p < t.size(); ++p) {
        char c = t[p];
        if (c == '_' && lastDigit) {
            lastDigit = false;
            continue;
        }
        // Letters count from 10 in either case, and 99 stands for a character that is no digit in
        // any base, since the base is at most 36.
        int d = isdigit(static_cast<unsigned char>(c)) ? c - '0' : isalpha(static_cast<unsigned char>(c)) ? (c | 0x20) - 'a' + 10 : 99;
        if (d >= base) return std::nullopt;
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value)) return std::nullopt;
        lastDigit = true;
    }
    if (!lastDigit) return std::nullopt;
    return negative ? -value : value;
}

// printf of one double with a precision, however long the result.
std::string formatDouble(const std::string& format, int precision, double x) {
    char small[128];
    // snprintf returns the length the full text needs even when it was cut, so a result that does
    // not fit is printed a second time into a buffer of exactly that size plus the terminator.
    int n = std::snprintf(small, sizeof small, format.c_str(), precision, x);
    if (n < 0) return {};
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), precision, x);
    big.resize(size_t(n));
    return big;
}

// Python's round(x, digits): the decimal closest to the exact binary value, ties to even.
// printf rounds the exact value correctly (ties to even), and reading back is exact enough.
double roundHalfEven(double x, int digits) {
    if (!std::isfinite(x)) return x;
    if (digits >= 0) {
        // A double has no digits left to round this far behind the point, so the value is returned
        // as it is.
        if (digits > 330) return x;
        return std::strtod(formatDouble("%.*f", digits, x).c_str(), nullptr);
    }
    // Negative digits round to the left of the point: for 25 and -1, p is 10, y is 2.5, the tie
    // goes to the even 2 and the result is 20.
    double p = std::pow(10.0, -digits);
    double y = x / p, r = std::nearbyint(y); // the default rounding mode is to nearest, ties to even
    return r * p;
}

const char* typeName(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined: return "Undefined";
    case Value::Kind::none: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::number: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::array: return "list";
    case Value::Kind::object: return "dict";
    case Value::Kind::function: return "function";
    }
    return "object";
}

// Python's str.isspace: Unicode white space and the separator controls U+001C to U+001F.
bool isSpaceScalar(char32_t c) { return unicode::isWhitespace(c) || (c >= 0x1C && c <= 0x1F); }

// With a string in chars, its characters form a set to remove, not a prefix or suffix; with any
// other value white space is removed. The work is done on code points so that a multi-byte
// character is never cut in half.
std::string strip(const std::string& s, const Value& chars, bool left, bool right) {
    std::u32string u = toScalars(s);
    std::u32string set = chars.isString() ? toScalars(chars.asString()) : std::u32string();
    auto drop = [&](char32_t c) { return chars.isString() ? set.find(c) != std::u32string::npos : isSpaceScalar(c); };
    size_t a = 0, b = u.size();
    if (left) while (a < b && drop(u[a])) ++a;
    if (right) while (b > a && drop(u[b - 1])) --b;
    return fromScalars(std::u32string_view(u).substr(a, b - a));
}

// A negative count replaces every occurrence. The search goes on after the replaced text in the
// source, so text that was inserted is not searched again, and the result is checked as it grows
// because a short pattern can expand a long way.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, int64_t count = -1) {
    if (from.empty()) return s;
    std::string out;
    size_t last = 0, at;
    int64_t n = 0;
    while ((count < 0 || n < count) && (at = s.find(from, last)) != std::string::npos) {
        out.append(s, last, at - last);
        out += to;
        checkText(out.size());
        last = at + from.size();
        ++n;
    }
    out.append(s, last);
    return out;
}

// One level of names. find looks from the innermost level outwards, while set writes only to this
// level, so an assignment in a loop body hides an outer name and never changes it. The parent is a
// plain pointer and must outlive this scope.
struct Scope {
    Scope* parent = nullptr;
    std::vector<std::pair<std::string, Value>> vars;
    const Value* find(std::string_view name) const {
        for (const Scope* s = this; s; s = s->parent)
            for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it)
                if (it->first == name) return &it->second;
        return nullptr;
    }
    void set(const std::string& name, Value v) {
        for (auto& [k, x] : vars)
            if (k == name) {
                x = std::move(v);
                return;
            }
        vars.emplace_back(name, std::move(v));
    }
};

// Wraps a C++ lambda as a callable template value. The interpreter arrives as an argument at each
// call, so a lambda that needs its limits or state does not have to capture it.
struct Builtin : Callable {
    std::function<Value(Interpreter&, Args&, Kwargs&)> fn;
    explicit Builtin(std::function<Value(Interpreter&, Args&, Kwargs&)> f) : fn(std::move(f)) {}
    Value call(Interpreter& in, Args& a, Kwargs& k) const override { return fn(in, a, k); }
};

Value builtin(std::function<Value(Interpreter&, Args&, Kwargs&)> f) {
    return Value(std::shared_ptr<const Callable>(std::make_shared<Builtin>(std::move(f))));
}

// Returns the first match, or null when the keyword was not given. The pointer refers into the
// argument list and is valid only as long as that list is.
const Value* kwarg(const Kwargs& k, std::string_view name) {
    for (auto& [n, v] : k)
        if (n == name) return &v;
    return nullptr;
}

// Positional argument i, else keyword `name`, else `fallback`.
Value arg(const Args& a, const Kwargs& k, size_t i, std::string_view name, Value fallback = {}) {
    // A positional argument wins over a keyword of the same meaning, and no error is raised when
    // both are given.
    if (i < a.size()) return a[i];
    if (const Value* v = kwarg(k, name)) return *v;
    return fallback;
}

} // namespace

// Holds the state of one rendering: the global names, the budgets used so far and the namespaces
// created. Callables created by the template refer to its scopes and statements by pointer, so an
// instance must not be shared between renderings.
class Interpreter {
public:
    Interpreter(const TemplateLimits& l) : limits(l) {}
    // A namespace may have been given a value that holds the namespace; emptied here, such a
    // loop of shared values is let go with the rendering instead of being kept for good.
    ~Interpreter() {
        for (auto& n : namespaceValues) n.asObject().clear();
    }
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    enum class Flow { normal, breakLoop, continueLoop };

    // Kept by reference, so the limits passed to the constructor must stay alive for the entire
    // rendering.
    const TemplateLimits& limits;
    Scope globals;
    // Shared by loop steps, the "if" filter of loops and macro calls. The limit is therefore on
    // the work of the whole template, not on any single loop.
    uint64_t iterations = 0;
    // The running sum of charge. It only grows: a value that has been dropped still counts.
    uint64_t computed = 0;
    int callDepth = 0;
    // The addresses of the storage of maps made by namespace(). A namespace has no kind of its
    // own, and this set is what tells it from a plain dict.
    std::set<const void*> namespaces;
    // The namespaces themselves, held until the rendering ends: an address in `namespaces` then
    // never passes to a later dict.
    std::vector<Value> namespaceValues;

    // The buffer is checked after the append, so it can pass the limit by one piece before the
    // error. Bodies captured by macros and set blocks use this too, each against its own buffer.
    void emit(std::string& out, std::string_view s, int line) {
        out.append(s);
        if (out.size() > limits.maxOutputBytes) fail(line, "the rendered chat is larger than " + std::to_string(limits.maxOutputBytes) + " bytes");
    }

    // Counts a value an operation made against the render's budget. A filter mapped over a
    // million references to one long text makes a million long texts: none of them is too large,
    // but together they fill the memory.
    Value charge(Value v, int line) {
        uint64_t cost = 0;
        if (v.isString()) {
            checkText(v.size());
            cost = v.size();
        } else if (v.isArray() || v.isObject()) {
            // A list or map is charged only for its own elements, not for what they hold: a list
            // of 1000 long texts costs 1000 * sizeof(Value). The texts were charged when an
            // operation made them.
            checkItems(v.size(), line);
            cost = uint64_t(v.size()) * sizeof(Value);
        }
        computed += cost;
        if (computed > limits.maxComputedBytes)
            fail(line, "the template made more than " + std::to_string(limits.maxComputedBytes) + " bytes of values");
        return v;
    }
    void checkItems(size_t n, int line) {
        if (n > limits.maxLoopIterations) fail(line, "a list the template made has more than " + std::to_string(limits.maxLoopIterations) + " items");
    }

    void countIteration(int line) {
        if (++iterations > limits.maxLoopIterations) fail(line, "the template ran more than " + std::to_string(limits.maxLoopIterations) + " loop iterations");
    }

    Flow exec(const Body& body, Scope& scope, std::string& out) {
        for (auto& st : body) {
            Flow f = execOne(*st, scope, out);
            // The first flow that is not normal stops the body and is handed up, through ifs and
            // blocks, until a loop consumes it.
            if (f != Flow::normal) return f;
        }
        return Flow::normal;
    }

    Flow execOne(const Stmt& s, Scope& scope, std::string& out) {
        try {
            return execStatement(s, scope, out);
        } catch (const TemplateError& e) {
            std::string_view what = e.what();
            // Once a line has been added, the text starts with "Chat template error on line",
            // which no longer matches the prefix. Enclosing statements then rethrow it untouched,
            // and the innermost line is the one reported.
            if (what.substr(0, errorPrefix.size()) != errorPrefix) throw;
            throw TemplateError("Chat template error on line " + std::to_string(s.line) + ": " + std::string(what.substr(errorPrefix.size())));
        }
    }

    Flow execStatement(const Stmt& s, Scope& scope, std::string& out) {
        switch (s.kind) {
        case Stmt::textChunk: emit(out, s.text, s.line); return Flow::normal;
        case Stmt::output: emit(out, toText(eval(*s.expr, scope)), s.line); return Flow::normal;
        case Stmt::ifs:
            // Conditions are evaluated in order and only up to the first true one, so a later
            // condition may depend on the earlier ones having failed. A branch adds no scope:
            // names set in it stay visible after the if.
            for (auto& [cond, body] : s.branches)
                if (eval(*cond, scope).truthy()) return exec(body, scope, out);
            return exec(s.elseBody, scope, out);
        case Stmt::fors: return execFor(s, scope, out);
        case Stmt::set: {
            // The value is complete before anything is assigned, so a template can swap two names
            // with "set a, b = b, a".
            Value v = eval(*s.expr, scope);
            if (s.target) {
                assignAttribute(*s.target, std::move(v), scope);
            } else if (s.names.size() == 1) {
                scope.set(s.names[0], std::move(v));
            } else {
                auto items = iterate(v, s.line);
                // The counts must match exactly. They are compared before the first name is set,
                // so a failed unpacking assigns nothing.
                if (items.size() != s.names.size()) fail(s.line, "cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(s.names.size()) + " names");
                for (size_t k = 0; k < items.size(); ++k) scope.set(s.names[k], items[k]);
            }
            return Flow::normal;
        }
        case Stmt::setBlock: {
            // The body has its own names; a break or continue in it leaves the block unassigned.
            std::string buf;
            Scope inner{&scope, {}};
            if (Flow f = exec(s.body, inner, buf); f != Flow::normal) return f;
            Value v(std::move(buf));
            // The filters run from left to right, each on the result of the one before. Their
            // arguments are evaluated in the outer scope, so they do not see names set in the
            // block.
            for (auto& f : s.filters) v = applyFilter(*f, std::move(v), scope);
            if (s.target) assignAttribute(*s.target, std::move(v), scope);
            else scope.set(s.names[0], std::move(v));
            return Flow::normal;
        }
        case Stmt::macro: {
            // A macro defined inside a loop, a macro or a block sees the names around it as they
            // are now; one defined at the top sees the template's names as they are when called.
            auto m = std::make_shared<Macro>(&s);
            // At the top level no closure is made, and the macro reads the globals when it is
            // called. Inside another scope the names are copied, because that scope may be gone by
            // then.
            if (&scope != &globals) {
                m->closure = std::make_shared<Scope>();
                m->closure->parent = &globals;
                // The walk goes from the innermost scope outwards and skips names already taken,
                // so the copy holds the value that was visible here. The globals are left out and
                // stay reachable as the parent, where later changes are still seen.
                for (Scope* sc = &scope; sc && sc != &globals; sc = sc->parent)
                    for (auto it = sc->vars.rbegin(); it != sc->vars.rend(); ++it) {
                        bool shadowed = false;
                        for (auto& [n, _] : m->closure->vars) shadowed |= n == it->first;
                        if (!shadowed) m->closure->vars.push_back(*it);
                    }
            }
            // The macro is stored after its closure has been filled, so a nested macro is not in
            // its own closure; Macro::call passes the macro itself along to allow recursion.
            scope.set(s.text, Value(std::shared_ptr<const Callable>(std::move(m))));
            return Flow::normal;
        }
        case Stmt::callBlock: {
            const Expr& call = *s.expr;
            Value fn = eval(*call.args[0], scope);
            if (!fn.isFunction()) fail(s.line, "call block needs a macro");
            Args a;
            for (size_t k = 1; k < call.args.size(); ++k) a.push_back(eval(*call.args[k], scope));
            Kwargs kw;
            for (auto& [n, e] : call.kwargs) kw.emplace_back(n, eval(*e, scope));
            // The body of the call block travels as a keyword argument named caller. It keeps the
            // scope of the call block, so the body sees the names around the call and not those
            // inside the macro.
            kw.emplace_back("caller", Value(std::shared_ptr<const Callable>(std::make_shared<Caller>(&s, &scope))));
            emit(out, toText(invoke(fn, a, kw, s.line)), s.line);
            return Flow::normal;
        }
        case Stmt::filterBlock: {
            std::string buf;
            Scope inner{&scope, {}};
            if (Flow f = exec(s.body, inner, buf); f != Flow::normal) return f;
            Value v(std::move(buf));
            for (auto& f : s.filters) v = applyFilter(*f, std::move(v), scope);
            // The filters may turn the text into a list or a number. Only text can be written out
            // here, so such a result is an error instead of being printed.
            if (!v.isString()) fail(s.line, std::string("sequence item 0: expected str instance, ") + typeName(v) + " found");
            emit(out, v.asString(), s.line);
            return Flow::normal;
        }
        case Stmt::breakLoop: return Flow::breakLoop;
        case Stmt::continueLoop: return Flow::continueLoop;
        // A block runs in the scope around it, so names set in it remain visible after it.
        case Stmt::block: return exec(s.body, scope, out);
        case Stmt::doExpr: eval(*s.expr, scope); return Flow::normal;
        case Stmt::with: {
            Scope inner{&scope, {}};
            for (auto& [n, e] : s.params) inner.set(n, eval(*e, scope)); // values see the outer names
            return exec(s.body, inner, out);
        }
        }
        return Flow::normal;
    }

    void assignAttribute(const Expr& target, Value v, Scope& scope) {
        Value obj = eval(*target.args[0], scope);
        // A plain dict is refused, which keeps templates from changing the values they were given.
        // The check uses the address of the map's storage and not its content.
        if (!obj.isObject() || !namespaces.count(&obj.asObject())) fail(target.line, "only namespace objects can have attributes assigned");
        obj.set(target.name, std::move(v));
    }

    void bindTargets(Scope& sc, const std::vector<std::string>& names, const Value& item, int line) {
        // One name takes the item as it is, even when the item is a list. Two or more names unpack
        // it, and the number of parts must be equal to the number of names.
        if (names.size() == 1) {
            sc.set(names[0], item);
            return;
        }
        auto parts = iterate(item, line);
        if (parts.size() != names.size()) fail(line, "cannot unpack " + std::to_string(parts.size()) + " values into " + std::to_string(names.size()) + " loop variables");
        for (size_t k = 0; k < names.size(); ++k) sc.set(names[k], parts[k]);
    }

    // cycler(items...): .next() gives the items in turn, .current the one next() gives next.
    struct Cycler : Callable {
        std::vector<Value> items;
        // Mutable because template values hold callables as pointers to const, while next() and
        // reset() have to move the position.
        mutable size_t position = 0;
        Value call(Interpreter&, Args&, Kwargs&) const override { fail(0, "'Cycler' object is not callable"); }
    };
    // joiner(sep): empty the first time it is called, the separator every time after.
    struct Joiner : Callable {
        std::string separator;
        mutable bool used = false;
        Value call(Interpreter&, Args&, Kwargs&) const override {
            if (!used) {
                used = true;
                return Value("");
            }
            return Value(separator);
        }
    };

    // The "loop" variable: its attributes, loop.cycle and loop.changed, and calling it in a
    // recursive loop renders the loop body again for other items, one level deeper.
    struct LoopState : Callable {
        const Stmt* stmt = nullptr;
        Scope* outer = nullptr;
        int depth = 1;
        size_t index = 0, length = 0;
        // Becomes false when the loop ends, also by an error. A template can keep the loop object
        // beyond the loop, and calling it then is refused instead of rendering with an outdated
        // state.
        bool active = true;
        // A list of its own, so that length, previtem and nextitem are known during the loop,
        // whatever the source was.
        std::vector<Value> items;
        mutable std::vector<Value> lastChanged;
        mutable bool changedCalled = false;
        Value call(Interpreter& in, Args& a, Kwargs&) const override {
            if (!stmt->recursive) fail(stmt->line, "'loop' is not callable outside a recursive loop");
            if (!active) fail(stmt->line, "the loop has ended");
            if (a.size() != 1) fail(stmt->line, "loop() takes exactly one argument");
            std::string out;
            // The nested run starts from the scope around the loop, not from the scope of the
            // current iteration, so the body does not see the outer item through an inherited
            // name. Its text is returned as the value of loop(...), and the template decides where
            // to print it.
            in.runLoop(*stmt, *outer, a[0], depth + 1, out);
            return Value(std::move(out));
        }
    };

    Value loopAttribute(const LoopState& L, const std::string& name) {
        // The counters derive from the index k of the current item and the length n. For the
        // second of three items, k=1 and n=3: index is 2, index0 is 1, revindex is 2 and revindex0
        // is 1.
        size_t k = L.index, n = L.length;
        if (name == "index") return Value(static_cast<long long>(k + 1));
        if (name == "index0") return Value(static_cast<long long>(k));
        if (name == "revindex") return Value(static_cast<long long>(n - k));
        if (name == "revindex0") return Value(static_cast<long long>(n - k - 1));
        if (name == "first") return Value(k == 0);
        if (name == "last") return Value(k + 1 == n);
        if (name == "length") return Value(static_cast<long long>(n));
        if (name == "depth") return Value(L.depth);
        if (name == "depth0") return Value(L.depth - 1);
        // There is no neighbour before the first item or after the last one, and the attribute is
        // then undefined, so a template can test it with "is defined".
        if (name == "previtem") return k > 0 ? L.items[k - 1] : Value();
        if (name == "nextitem") return k + 1 < n ? L.items[k + 1] : Value();
        const LoopState* self = &L;
        if (name == "cycle")
            return builtin([self](Interpreter&, Args& a, Kwargs&) -> Value {
                if (a.empty()) fail(0, "no items for cycling given");
                // The index is taken modulo the number of arguments: with two arguments the fourth
                // item (index 3) gets the second one.
                return a[self->index % a.size()];
            });
        if (name == "changed")
            return builtin([self](Interpreter&, Args& a, Kwargs&) -> Value {
                // All arguments are compared as one list with those of the previous call, and the
                // first call always reports a change. The remembered list belongs to the loop, so
                // two calls in the same body with different arguments influence each other.
                bool changed = !self->changedCalled || !(Value(a) == Value(self->lastChanged));
                self->changedCalled = true;
                self->lastChanged = a;
                return Value(changed);
            });
        return Value();
    }

    Flow execFor(const Stmt& s, Scope& scope, std::string& out) {
        runLoop(s, scope, eval(*s.expr, scope), 1, out);
        return Flow::normal;
    }

    void runLoop(const Stmt& s, Scope& scope, const Value& seq, int depth, std::string& out) {
        // The depth of a recursive loop has its own check here, since loop(...) does not go
        // through callMacro. A plain loop always starts at depth 1.
        if (depth > limits.maxCallDepth) fail(s.line, "recursive loops nest deeper than " + std::to_string(limits.maxCallDepth));
        std::vector<Value> items = iterate(seq, s.line);
        if (s.cond) {
            std::vector<Value> kept;
            // The "if" filter runs over all items before the body runs for the first one, so
            // loop.length and loop.last count only the items kept. Each test is a step of the
            // budget too: ten items of which four pass cost fourteen steps.
            for (auto& it : items) {
                countIteration(s.line);
                // Every item gets a fresh scope for the test. The name loop is not set in it, so
                // the condition sees an outer loop, if there is one.
                Scope f{&scope, {}};
                bindTargets(f, s.names, it, s.line);
                if (eval(*s.cond, f).truthy()) kept.push_back(it);
            }
            items = std::move(kept);
        }
        if (items.empty()) {
            // The else body runs when there was nothing to loop over or the filter kept nothing,
            // not after a break. It uses the outer scope, so names set in it remain.
            exec(s.elseBody, scope, out);
            return;
        }
        auto state = std::make_shared<LoopState>();
        state->stmt = &s;
        state->outer = &scope;
        state->depth = depth;
        state->length = items.size();
        state->items = std::move(items);
        Value loop{std::shared_ptr<const Callable>(state)};
        // Runs on every way out of the loop, including an exception thrown in the body.
        struct End { LoopState& s; ~End() { s.active = false; } } end{*state};
        for (size_t k = 0; k < state->length; ++k) {
            countIteration(s.line);
            state->index = k;
            // A new scope for each iteration: a name set in the body is gone in the next one and
            // after the loop. A template that wants to carry a value across iterations uses a
            // namespace.
            Scope inner{&scope, {}};
            bindTargets(inner, s.names, state->items[k], s.line);
            // Set after the targets, so a loop variable that is itself called loop is replaced by
            // the loop object.
            inner.set("loop", loop);
            Flow f = exec(s.body, inner, out);
            // A continue has already ended the body, so it needs no branch of its own. Neither
            // flow leaves this function, so a break ends only the innermost loop.
            if (f == Flow::breakLoop) break;
        }
    }

    // Turns a value into a list of its items. Undefined counts as empty, so a loop over a missing
    // name does nothing, but none, numbers and functions are errors. A map gives its keys, and a
    // text its characters.
    std::vector<Value> iterate(const Value& v, int line) {
        switch (v.kind()) {
        case Value::Kind::undefined: return {};
        case Value::Kind::array: return v.asArray();
        case Value::Kind::object: {
            std::vector<Value> keys;
            for (auto& [k, _] : v.asObject()) keys.push_back(decodeKey(k));
            return keys;
        }
        case Value::Kind::string: {
            // A character a value: a long text is refused before its list is made.
            const std::string& s = v.asString();
            checkItems(scalarCount(s), line);
            std::vector<Value> chars;
            size_t p = 0;
            while (p < s.size()) {
                size_t st = p;
                unicode::decodeOne(s, p);
                chars.emplace_back(s.substr(st, p - st));
            }
            return chars;
        }
        default: fail(line, std::string("'") + typeName(v) + "' object is not iterable");
        }
    }

    // Derives from enable_shared_from_this so that a call can make a value for the macro itself.
    // It must therefore be owned by a shared_ptr, as the macro statement creates it.
    struct Macro : Callable, std::enable_shared_from_this<Macro> {
        const Stmt* stmt;
        std::shared_ptr<Scope> closure; // the names around a nested definition
        explicit Macro(const Stmt* s) : stmt(s) {}
        Value call(Interpreter& in, Args& a, Kwargs& k) const override {
            Value self{std::shared_ptr<const Callable>(shared_from_this())}; // a nested macro can call itself
            // A macro without a closure gets null as self, since it was defined in the global
            // scope and finds itself there by name.
            return in.callMacro(*stmt, stmt->text, closure ? closure.get() : &in.globals, a, k, closure ? &self : nullptr);
        }
    };
    // The body of a call block as a function. It runs through callMacro with the scope of the call
    // block as parent, and its parameters are those written on the call block.
    struct Caller : Callable {
        const Stmt* stmt;
        Scope* scope;
        Caller(const Stmt* s, Scope* sc) : stmt(s), scope(sc) {}
        Value call(Interpreter& in, Args& a, Kwargs& k) const override {
            return in.callMacro(*stmt, "caller", scope, a, k);
        }
    };

    // Binds arguments as Jinja2 does: positional first, then keywords for the parameters still
    // open; what is left goes to varargs and kwargs when the body reads them, and fails otherwise.
    Value callMacro(const Stmt& m, const std::string& name, Scope* parent, Args& a, Kwargs& k, const Value* self = nullptr) {
        const Body& body = m.body;
        const auto& params = m.params;
        int line = m.line;
        if (++callDepth > limits.maxCallDepth) fail(line, "macro calls nest deeper than " + std::to_string(limits.maxCallDepth));
        // A call is a step like a loop's: a macro that calls itself twice, forty deep, never ends.
        countIteration(line);
        // Lowers the depth again on return and when the body throws.
        struct Depth { int& d; ~Depth() { --d; } } depth{callDepth};
        Scope sc{parent, {}};
        // Set before the parameters, so a parameter that has the macro's own name takes
        // precedence.
        if (self) sc.set(name, *self);
        std::vector<bool> bound(params.size(), false);
        for (size_t p = 0; p < params.size() && p < a.size(); ++p) {
            sc.set(params[p].first, a[p]);
            bound[p] = true;
        }
        // Positional arguments beyond the parameters are collected first and judged later: with
        // two parameters and three arguments one is left, which is an error unless the body reads
        // varargs.
        Value extraArgs = Value::tuple({});
        for (size_t p = params.size(); p < a.size(); ++p) extraArgs.push(a[p]);
        Value extraKw = Value::map();
        for (auto& [n, v] : k) {
            // A keyword binds only a parameter that is still open. One that repeats a positional
            // argument counts as not found, so it goes to kwargs or is refused as unknown.
            bool found = false;
            for (size_t p = 0; p < params.size(); ++p)
                if (params[p].first == n && !bound[p]) {
                    sc.set(n, v);
                    bound[p] = true;
                    found = true;
                }
            if (!found) {
                // A caller is treated apart from other keywords: it is refused when the body never
                // reads it, since the text of the call block would otherwise vanish without
                // notice.
                if (n == "caller" && !m.usesCaller) fail(line, "macro '" + name + "' was called with a caller it does not use");
                if (n == "caller") sc.set(n, v);
                else if (!m.usesKwargs) fail(line, "macro '" + name + "' takes no keyword argument '" + n + "'");
                else extraKw.set(n, v);
            }
        }
        if (extraArgs.size() && !m.usesVarargs)
            fail(line, "macro '" + name + "' takes not more than " + std::to_string(params.size()) + " argument(s)");
        // Defaults are evaluated only for unbound parameters, from left to right and in the
        // macro's own scope, so a default can use the parameters before it. A parameter without a
        // default becomes undefined.
        for (size_t p = 0; p < params.size(); ++p)
            if (!bound[p]) sc.set(params[p].first, params[p].second ? eval(*params[p].second, sc) : Value());
        sc.set("varargs", extraArgs);
        sc.set("kwargs", extraKw);
        // The body writes into its own buffer, and the text is returned as a value. A macro call
        // can therefore be filtered or assigned, and prints only where its result is output.
        std::string buf;
        exec(body, sc, buf);
        return Value(std::move(buf));
    }

    Value invoke(const Value& fn, Args& a, Kwargs& k, int line) {
        if (!fn.isFunction()) fail(line, std::string("'") + typeName(fn) + "' object is not callable");
        return fn.asFunction()->call(*this, a, k);
    }

    // Names an expression for error messages, as in messages[0].content. Only literal keys are
    // shown, because a computed key would have to be evaluated again; anything else than names,
    // attributes and items is just "value".
    static std::string describe(const Expr& e) {
        if (e.kind == Expr::variable) return e.name;
        if (e.kind == Expr::attr) return describe(*e.args[0]) + "." + e.name;
        if (e.kind == Expr::item) {
            const Expr& key = *e.args[1];
            return describe(*e.args[0]) + "[" + (key.kind == Expr::literal ? repr(key.value) : std::string("...")) + "]";
        }
        return "value";
    }

    Value eval(const Expr& e, Scope& scope) {
        switch (e.kind) {
        case Expr::literal:
            // A literal that carries a name is an integer too large for 64 bits, with its digits
            // in the name. It fails when it is evaluated, so it does no harm in a branch that is
            // never taken.
            if (!e.name.empty()) fail(e.line, "integer literal beyond 64 bits: " + e.name);
            return e.value;
        case Expr::variable: {
            // Variables are looked up before the built-in functions, so a context or template
            // variable named range hides the function. A name that is neither gives undefined, not
            // an error.
            if (const Value* v = scope.find(e.name)) return *v;
            return globalFunction(e.name);
        }
        case Expr::attr: {
            Value obj = eval(*e.args[0], scope);
            // Reading something from an undefined value is an error, while a missing attribute of
            // an existing value is merely undefined. So a.b may be tested when b is missing, but
            // a.b.c fails.
            if (obj.isUndefined()) fail(e.line, "'" + describe(*e.args[0]) + "' is undefined");
            return getAttr(obj, e.name);
        }
        case Expr::item: {
            Value obj = eval(*e.args[0], scope);
            if (obj.isUndefined()) fail(e.line, "'" + describe(*e.args[0]) + "' is undefined");
            return getItem(obj, eval(*e.args[1], scope), e.line);
        }
        case Expr::slice: {
            Value obj = eval(*e.args[0], scope);
            if (obj.isUndefined()) fail(e.line, "'" + describe(*e.args[0]) + "' is undefined");
            // Parts left out of the slice have a null expression and stay undefined here, which
            // slice reads as the default.
            Value parts[3];
            for (int k = 0; k < 3; ++k)
                if (e.args[size_t(k) + 1]) parts[k] = eval(*e.args[size_t(k) + 1], scope);
            return slice(obj, parts[0], parts[1], parts[2], e.line);
        }
        case Expr::call: {
            const Expr& callee = *e.args[0];
            // Arguments are evaluated before the callee, so an error in an argument is reported
            // ahead of an undefined function.
            Args a;
            for (size_t k = 1; k < e.args.size(); ++k) a.push_back(eval(*e.args[k], scope));
            Kwargs kw;
            for (auto& [n, x] : e.kwargs) kw.emplace_back(n, eval(*x, scope));
            if (callee.kind == Expr::attr) {
                Value obj = eval(*callee.args[0], scope);
                if (obj.isUndefined()) fail(e.line, "'" + describe(*callee.args[0]) + "' is undefined");
                // Callables such as loop, a cycler or a macro have attributes that are functions,
                // like loop.cycle. They are fetched with getAttr, and an unknown one is reported
                // as undefined.
                if (obj.isFunction()) {
                    Value member = getAttr(obj, callee.name);
                    if (member.isUndefined()) fail(e.line, "'" + describe(callee) + "' is undefined");
                    return invoke(member, a, kw, e.line);
                }
                // In a map, a function stored under the name comes before the built-in method, so
                // a namespace can hold macros and call them as ns.name(). An entry that is not a
                // function is passed over and the method is tried.
                const Value* member = obj.isObject() ? obj.find(callee.name) : nullptr;
                if (!member || !member->isFunction()) return callMethod(obj, callee.name, a, kw, e.line);
                return invoke(*member, a, kw, e.line);
            }
            Value fn = eval(callee, scope);
            if (fn.isUndefined()) fail(e.line, "'" + describe(callee) + "' is undefined");
            return invoke(fn, a, kw, e.line);
        }
        case Expr::filter: return applyFilter(e, eval(*e.args[0], scope), scope);
        case Expr::test: {
            Value operand = eval(*e.args[0], scope);
            Args a;
            for (size_t k = 1; k < e.args.size(); ++k) a.push_back(eval(*e.args[k], scope));
            bool r = applyTest(e.name, operand, a, e.line);
            // The comparison inverts the result for "is not": a test that holds gives false when
            // negated is set.
            return Value(r != e.negated);
        }
        case Expr::unary: {
            Value v = eval(*e.args[0], scope);
            if (e.name == "not") return Value(!v.truthy());
            if (!v.isNumber() && !v.isBool()) fail(e.line, std::string("bad operand type for unary ") + e.name + ": '" + typeName(v) + "'");
            if (v.isBigInteger()) bigInteger(v, e.line);
            // The plus sign turns a boolean into an integer, so +true is 1; numbers stay as they
            // are.
            if (e.name == "+") return v.isBool() ? Value(static_cast<long long>(v.asInteger())) : v;
            if (v.kind() == Value::Kind::number) return Value(-v.asNumber());
            // The magnitude of INT64_MIN is one more than the largest 64-bit integer, so its
            // negation would overflow.
            if (v.asInteger() == INT64_MIN) fail(e.line, "integer result beyond 64 bits (-" + toText(v) + ")");
            return Value(static_cast<long long>(-v.asInteger()));
        }
        case Expr::binary: return binary(e, scope);
        case Expr::cond:
            // The operands are stored as value, condition, alternative. Only the chosen side is
            // evaluated, and a missing alternative gives undefined.
            if (eval(*e.args[1], scope).truthy()) return eval(*e.args[0], scope);
            return e.args[2] ? eval(*e.args[2], scope) : Value();
        case Expr::list:
        case Expr::tuple: {
            Value::Array a;
            for (auto& x : e.args) a.push_back(eval(*x, scope));
            return e.kind == Expr::tuple ? Value::tuple(std::move(a)) : Value(std::move(a));
        }
        case Expr::dict: {
            Value d = Value::map();
            for (size_t k = 0; k + 1 < e.args.size(); k += 2) {
                Value key = eval(*e.args[k], scope);
                // Going through setKey makes a repeated key replace the earlier value: {1: 'a', 1:
                // 'b'} has one entry, with the value 'b'.
                setKey(d, key, eval(*e.args[k + 1], scope));
            }
            return d;
        }
        }
        return Value();
    }

    // Supplies the built-in functions, each made anew when its name is evaluated. Unknown names
    // give undefined, which is what makes "is defined" work for names that do not exist.
    Value globalFunction(const std::string& name) {
        if (name == "raise_exception")
            return builtin([](Interpreter&, Args& a, Kwargs& k) -> Value {
                // The template's own message is thrown without the error prefix, so execOne adds
                // no line and the caller gets the text as the template wrote it.
                throw TemplateError(toText(arg(a, k, 0, "message", Value("The chat template raised an error."))));
            });
        if (name == "strftime_now")
            return builtin([](Interpreter&, Args& a, Kwargs& k) -> Value {
                std::string fmt = toText(arg(a, k, 0, "format"));
                if (fmt.size() > 256) throw TemplateError("Chat template error: strftime_now format is too long");
                std::time_t now = std::time(nullptr);
                std::tm tm{};
                localtime_r(&now, &tm);
                char buf[1024];
                // strftime returns 0 when the result does not fit the buffer, and the value is
                // then an empty text.
                size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
                return Value(std::string(buf, n));
            });
        if (name == "range")
            return builtin([](Interpreter& in, Args& a, Kwargs&) -> Value {
                int64_t start = 0, stop = 0, step = 1;
                if (a.size() == 1) stop = a[0].asInteger();
                else if (a.size() >= 2) { start = a[0].asInteger(); stop = a[1].asInteger(); }
                if (a.size() >= 3) step = a[2].asInteger();
                if (a.empty() || a.size() > 3) throw TemplateError("Chat template error: range takes one to three arguments");
                if (step == 0) throw TemplateError("Chat template error: range step must not be zero");
                Value out = Value::list();
                // The stop value is excluded and the direction follows the sign of the step:
                // range(5, 0, -2) gives 5, 3, 1. A range that points the wrong way is empty.
                for (int64_t x = start; step > 0 ? x < stop : x > stop;) {
                    if (out.size() >= in.limits.maxLoopIterations) throw TemplateError("Chat template error: range is too long");
                    out.push(Value(static_cast<long long>(x)));
                    // A step past the end of the 64-bit range ends the list instead of wrapping
                    // round to the other end.
                    if (__builtin_add_overflow(x, step, &x)) break;
                }
                return out;
            });
        if (name == "cycler")
            return builtin([](Interpreter&, Args& a, Kwargs&) -> Value {
                if (a.empty()) fail(0, "at least one item has to be provided");
                auto c = std::make_shared<Cycler>();
                c->items = a;
                return Value(std::shared_ptr<const Callable>(std::move(c)));
            });
        if (name == "joiner")
            return builtin([](Interpreter&, Args& a, Kwargs& k) -> Value {
                auto j = std::make_shared<Joiner>();
                j->separator = toText(arg(a, k, 0, "sep", Value(", ")));
                return Value(std::shared_ptr<const Callable>(std::move(j)));
            });
        if (name == "namespace" || name == "dict")
            return builtin([name](Interpreter& in, Args& a, Kwargs& k) -> Value {
                Value obj = Value::map();
                // Maps given by position are merged first, in order, and the keywords after them,
                // so a later entry replaces an earlier one with the same key. Positional arguments
                // that are not maps are ignored.
                for (auto& x : a)
                    if (x.isObject())
                        for (auto& [kk, vv] : x.asObject()) obj.set(kk, vv);
                for (auto& [kk, vv] : k) obj.set(kk, vv);
                if (name == "namespace") {
                    // Both containers are needed: the address identifies the namespace later on,
                    // and the stored value keeps that address from being reused while the
                    // rendering lasts.
                    in.namespaces.insert(&obj.asObject());
                    in.namespaceValues.push_back(obj);
                }
                return obj;
            });
        return Value();
    }

    // The entry of a map under a key of any type (integers, booleans and integral floats that are
    // equal are the same key, as in Python).
    static const Value* lookupKey(const Value& obj, const Value& key) {
        // The common case: a text key that does not begin with byte 0xFF is stored as itself and
        // needs no encoding. Texts that do begin with it take the slower path, so they cannot be
        // mistaken for an encoded key.
        if (key.isString() && (key.asString().empty() || key.asString()[0] != '\xFF')) return obj.find(key.asString());
        std::string k = encodeKey(key);
        if (key.isNumber() || key.isBool()) {
            // An encoded key is 0xFF, a type tag and the text of the value. A number tagged 'f' is
            // looked up only in that form; the others are tried under three tags with the same
            // digits, so a key is found whichever of these kinds it was stored as.
            if (k[1] == 'f') return obj.find(k);
            std::string digits = k.substr(2);
            for (char t : {'n', 'b', 'F'})
                if (const Value* v = obj.find(std::string("\xFF") + t + digits)) return v;
            return nullptr;
        }
        return obj.find(k);
    }

    static bool canBeKey(const Value& key) {
        switch (key.kind()) {
        case Value::Kind::none: case Value::Kind::boolean: case Value::Kind::integer: case Value::Kind::number: case Value::Kind::string: return true;
        case Value::Kind::array:
            if (!key.isTuple()) return false;
            // A tuple can be a key only when all its elements can, at every level, so a tuple that
            // holds a list is refused.
            for (auto& x : key.asArray())
                if (!canBeKey(x)) return false;
            return true;
        default: return false;
        }
    }

    static void setKey(Value& obj, const Value& key, Value v) {
        if (const Value* old = lookupKey(obj, key)) {
            *const_cast<Value*>(old) = std::move(v); // the first key inserted stays, as in Python
            return;
        }
        // Appended without a search, since the look-up above has shown that no equal key exists.
        // Entries thus keep the order in which they were inserted.
        obj.asObject().emplace_back(encodeKey(key), std::move(v));
    }

    bool isNamespace(const Value& v) const { return v.isObject() && namespaces.count(&v.asObject()); }

    // Binds a method to its object without calling it, as in "set f = text.upper". The lambda
    // holds its own Value of the object, so the result can outlive the variable it came from.
    Value method(const Value& self, const std::string& name) {
        return builtin([self, name](Interpreter& in, Args& a, Kwargs& k) -> Value { return in.callMethod(self, name, a, k, 0); });
    }

    static Value unsafe(const char* type, const std::string& name) {
        // The failure happens at the call, not at the look-up. An expression that only names the
        // attribute gets a function value and goes on.
        return builtin([type, name](Interpreter&, Args&, Kwargs&) -> Value {
            fail(0, "access to attribute '" + name + "' of '" + type + "' object is unsafe.");
        });
    }

    // Attribute lookup as Jinja2's sandbox does it: an object's own attributes (methods) first,
    // then its items (unless `itemsToo` is false, as for the attr filter); methods that would
    // change a value are refused when called.
    Value getAttr(const Value& obj, const std::string& name, bool itemsToo = true) {
        static const std::set<std::string> stringMethods = {"startswith", "endswith", "strip", "lstrip", "rstrip", "split", "rsplit", "replace", "upper", "lower", "title", "capitalize", "find", "rfind", "index", "rindex", "count", "join", "format", "splitlines", "isdigit", "isalpha", "isalnum", "isspace", "isupper", "islower", "isnumeric", "isdecimal", "zfill", "center", "ljust", "rjust", "partition", "rpartition", "removeprefix", "removesuffix", "swapcase", "casefold", "expandtabs"};
        static const std::set<std::string> dictMethods = {"items", "keys", "values", "get", "copy"};
        static const std::set<std::string> dictChanging = {"pop", "popitem", "setdefault", "update", "clear"};
        static const std::set<std::string> listMethods = {"index", "count", "copy"};
        static const std::set<std::string> listChanging = {"append", "extend", "insert", "pop", "remove", "reverse", "sort", "clear"};
        switch (obj.kind()) {
        case Value::Kind::object:
            // A namespace has only the attributes it was given: an entry called items is returned
            // as stored and is not hidden by the dict method.
            if (isNamespace(obj)) break;
            if (dictMethods.count(name)) return method(obj, name);
            if (dictChanging.count(name)) return unsafe("dict", name);
            if (!itemsToo) return Value();
            break;
        case Value::Kind::string:
            if (stringMethods.count(name)) return method(obj, name);
            return Value();
        case Value::Kind::array:
            if (listMethods.count(name)) return method(obj, name);
            if (listChanging.count(name)) return unsafe("list", name);
            // Groups made by the groupby filter are tuples of two, and templates read them as
            // g.grouper and g.list. Any other tuple of two answers to these names as well.
            if (obj.isTuple() && obj.size() == 2 && (name == "grouper" || name == "list")) return obj.asArray()[name == "grouper" ? 0 : 1];
            return Value();
        case Value::Kind::function: {
            const Callable* f = obj.asFunction().get();
            if (auto* loop = dynamic_cast<const LoopState*>(f)) return loopAttribute(*loop, name);
            if (auto* c = dynamic_cast<const Cycler*>(f)) {
                if (name == "current") return c->items[c->position];
                if (name == "next")
                    return builtin([c, keep = obj](Interpreter&, Args&, Kwargs&) -> Value {
                        Value v = c->items[c->position];
                        c->position = (c->position + 1) % c->items.size();
                        return v;
                    });
                if (name == "reset")
                    return builtin([c, keep = obj](Interpreter&, Args&, Kwargs&) -> Value {
                        c->position = 0;
                        return Value(nullptr);
                    });
                return Value();
            }
            if (auto* m = dynamic_cast<const Macro*>(f)) {
                if (name == "name") return Value(m->stmt->text);
                if (name == "arguments") {
                    Value::Array names;
                    for (auto& p : m->stmt->params) names.emplace_back(p.first);
                    return Value::tuple(std::move(names));
                }
            }
            return Value();
        }
        default: return Value();
        }
        // Reached by maps only, after the method names have been tried. A key such as items can
        // therefore be hidden by the method here; a subscript looks at the entries first.
        if (const Value* v = obj.find(name)) return *v;
        return Value();
    }

    // Negative positions count from the end: -1 with four items becomes 3. The result can still be
    // out of range, so callers check both bounds.
    static int64_t normIndex(int64_t i, size_t n) { return i < 0 ? i + static_cast<int64_t>(n) : i; }

    // Subscript as Jinja2 does it: the item, else (for a string key) the attribute.
    Value getItem(const Value& obj, const Value& key, int line) {
        (void)line;
        if (obj.isObject()) {
            // A key no map can hold (a list, a map, undefined) finds nothing, as a failed look-up does.
            if (!canBeKey(key)) return Value();
            if (const Value* v = lookupKey(obj, key)) return *v;
            // A map's entry comes before its methods in a subscript, the reverse of getAttr's
            // order. A namespace has no methods to fall back on.
            if (key.isString() && !isNamespace(obj)) return getAttr(obj, key.asString());
            return Value();
        }
        if (obj.isArray() || obj.isString()) {
            // Booleans index like 0 and 1. A position outside the list or text gives undefined and
            // not an error.
            if (key.isInteger() || key.isBool()) {
                if (obj.isArray()) {
                    int64_t i = normIndex(key.asInteger(), obj.size());
                    if (i < 0 || i >= static_cast<int64_t>(obj.size())) return Value();
                    return obj.asArray()[static_cast<size_t>(i)];
                }
                // Positions in a text count characters, so the text is decoded in full for each
                // subscript. A long text read one index at a time costs its length every time.
                std::u32string u = toScalars(obj.asString());
                int64_t i = normIndex(key.asInteger(), u.size());
                if (i < 0 || i >= static_cast<int64_t>(u.size())) return Value();
                return Value(fromScalars(u.substr(static_cast<size_t>(i), 1)));
            }
            if (key.isString()) return getAttr(obj, key.asString());
            return Value();
        }
        if (key.isString()) return getAttr(obj, key.asString());
        return Value();
    }

    Value slice(const Value& obj, const Value& a, const Value& b, const Value& c, int line) {
        int64_t step = c.isNumber() ? c.asInteger() : 1;
        if (step == 0) fail(line, "slice step cannot be zero");
        auto pick = [&](size_t n, auto&& take) {
            int64_t len = static_cast<int64_t>(n);
            // Adds the length to a negative bound once and then clips it, so a slice never fails
            // for being out of range. Going backwards the lowest bound is -1, one before the first
            // element, so that element 0 can be reached.
            auto clamp = [&](const Value& v, int64_t dflt) -> int64_t {
                if (!v.isNumber()) return dflt;
                int64_t x = v.asInteger();
                if (x < 0) x += len;
                if (step > 0) return std::clamp<int64_t>(x, 0, len);
                return std::clamp<int64_t>(x, -1, len - 1);
            };
            // The defaults skip the adjustment for negative numbers. For five items and step -1
            // they are 4 and -1, which visits 4, 3, 2, 1, 0; an explicit stop of -1 would become 4
            // and give nothing.
            int64_t start = clamp(a, step > 0 ? 0 : len - 1);
            int64_t stop = clamp(b, step > 0 ? len : -1);
            for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) take(static_cast<size_t>(i));
        };
        if (obj.isArray()) {
            Value::Array out;
            pick(obj.size(), [&](size_t i) { out.push_back(obj.asArray()[i]); });
            // The result has the kind of its source: a slice of a tuple is a tuple, and so prints
            // with parentheses.
            return obj.isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
        if (obj.isString()) {
            std::u32string u = toScalars(obj.asString()), r;
            pick(u.size(), [&](size_t i) { r.push_back(u[i]); });
            return Value(fromScalars(r));
        }
        if (obj.isUndefined()) return Value();
        fail(line, std::string("'") + typeName(obj) + "' object is not subscriptable");
    }

    // Returns -1, 0 or 1. Numbers and booleans compare by value, texts by bytes, which in UTF-8 is
    // the order of code points, and lists element by element; any other pair is an error.
    static int compare(const Value& a, const Value& b, int line) {
        if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
            double x = a.asNumber(), y = b.asNumber();
            // Two integers are compared as integers, because large neighbouring values can become
            // the same double. A mixed pair is compared as doubles.
            if (a.isInteger() && b.isInteger()) return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger();
            return x < y ? -1 : x > y;
        }
        if (a.isString() && b.isString()) return a.asString().compare(b.asString()) < 0 ? -1 : a.asString() == b.asString() ? 0 : 1;
        if (a.isArray() && b.isArray()) {
            auto& x = a.asArray();
            auto& y = b.asArray();
            // Charged before the elements are visited, for the most that the loop can look at.
            // Nested lists charge again at each level, so comparing values that share parts many
            // times over stays bounded.
            chargeVisits(std::min(x.size(), y.size()));
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                int c = compare(x[i], y[i], line);
                if (c) return c;
            }
            // When one list is the beginning of the other, the shorter one is smaller: [1, 2]
            // comes before [1, 2, 0].
            return x.size() < y.size() ? -1 : x.size() > y.size();
        }
        fail(line, std::string("'<' not supported between instances of '") + typeName(a) + "' and '" + typeName(b) + "'");
    }

    // What "in" means depends on the container: a substring for a text, an equal element for a
    // list, a key for a map. An undefined container holds nothing.
    static bool contains(const Value& container, const Value& item, int line) {
        if (container.isString()) {
            if (!item.isString()) fail(line, std::string("'in <string>' requires string as left operand, not ") + typeName(item));
            return container.asString().find(item.asString()) != std::string::npos;
        }
        if (container.isArray()) {
            for (auto& x : container.asArray())
                if (x == item) return true;
            return false;
        }
        if (container.isObject()) return lookupKey(container, item) != nullptr;
        if (container.isUndefined()) return false;
        fail(line, std::string("argument of type '") + typeName(container) + "' is not iterable");
    }

    Value arithmetic(const std::string& op, const Value& l, const Value& r, int line) { return charge(compute(op, l, r, line), line); }
    Value compute(const std::string& op, const Value& l, const Value& r, int line) {
        // Checked before anything else, so no operator can use the rounded double of such an
        // integer without notice.
        if (l.isBigInteger() || r.isBigInteger()) bigInteger(l.isBigInteger() ? l : r, line);
        bool nums = (l.isNumber() || l.isBool()) && (r.isNumber() || r.isBool());
        if (op == "+") {
            // Markup joined with plain text escapes the plain text.
            if (l.isString() && r.isString()) checkText(l.size() + r.size());
            if (l.isString() && r.isString() && (l.isMarkup() || r.isMarkup()))
                return Value::markup((l.isMarkup() ? l.asString() : htmlEscape(l.asString())) + (r.isMarkup() ? r.asString() : htmlEscape(r.asString())));
            if (l.isString() && r.isString()) return Value(l.asString() + r.asString());
            if (l.isArray() && r.isArray()) {
                checkItems(l.size() + r.size(), line);
                Value::Array a = l.asArray();
                a.insert(a.end(), r.asArray().begin(), r.asArray().end());
                return Value(std::move(a));
            }
        }
        auto isCount = [](const Value& v) { return v.isInteger() || v.isBool(); };
        // How many copies of `size` units a repetition makes (none for a count below one or an
        // empty operand, without a pass for each copy), checked against `limit` by division: the
        // product of a long operand and a huge count wraps.
        auto copies = [&](size_t size, int64_t n, size_t limit, const char* what) -> int64_t {
            if (size == 0 || n <= 0) return 0;
            if (static_cast<uint64_t>(n) > limit / size) fail(line, std::string(what) + " repetition is too large");
            return n;
        };
        // The count may stand on either side, and a boolean counts as 0 or 1. The result keeps the
        // markup flag of the text, since copies of escaped text are still escaped.
        if (op == "*" && ((l.isString() && isCount(r)) || (isCount(l) && r.isString()))) {
            const Value& s = l.isString() ? l : r;
            // With a limit of 10 bytes and a text of 4, the quotient 10 / 4 is 2, so two copies
            // pass and three are refused.
            const int64_t n = copies(s.size(), l.isString() ? r.asInteger() : l.asInteger(), limits.maxOutputBytes, "string");
            std::string out;
            out.reserve(s.size() * static_cast<size_t>(n));
            for (int64_t k = 0; k < n; ++k) out += s.asString();
            return s.isMarkup() ? Value::markup(std::move(out)) : Value(std::move(out));
        }
        if (op == "*" && ((l.isArray() && isCount(r)) || (isCount(l) && r.isArray()))) {
            const Value& seq = l.isArray() ? l : r;
            const int64_t n = copies(seq.size(), l.isArray() ? r.asInteger() : l.asInteger(), limits.maxLoopIterations, "sequence");
            Value::Array out;
            for (int64_t k = 0; k < n; ++k) out.insert(out.end(), seq.asArray().begin(), seq.asArray().end());
            return seq.isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
        if (op == "*" && (l.isArray() || r.isArray() || l.isString() || r.isString()))
            fail(line, std::string("can't multiply sequence by non-int of type '") + typeName(l.isArray() || l.isString() ? r : l) + "'");
        if (op == "%" && l.isString()) {
            if (!l.isMarkup()) return Value(percentFormat(l.asString(), r, line));
            // Markup formatting escapes the text it puts in.
            auto escapeArg = [](const Value& x) { return x.isString() && !x.isMarkup() ? Value::markup(htmlEscape(x.asString())) : x; };
            Value args = r;
            if (r.isArray()) {
                Value::Array items;
                for (auto& x : r.asArray()) items.push_back(escapeArg(x));
                args = r.isTuple() ? Value::tuple(std::move(items)) : Value(std::move(items));
            } else if (r.isObject()) {
                Value m = Value::map();
                // The keys come from an existing map and are already encoded and distinct, so they
                // are copied without a look-up.
                for (auto& [kk, x] : r.asObject()) m.asObject().emplace_back(kk, escapeArg(x));
                args = m;
            } else {
                args = escapeArg(r);
            }
            return Value::markup(percentFormat(l.asString(), args, line));
        }
        // From here on both operands are numbers or booleans; a text or list that found no rule
        // above is refused.
        if (!nums) fail(line, "unsupported operand types for " + op + ": '" + typeName(l) + "' and '" + typeName(r) + "'");
        bool ints = !(l.kind() == Value::Kind::number) && !(r.kind() == Value::Kind::number);
        if (op == "/") {
            // Division always gives a float, also for two integers: 4 / 2 is 2.0. For a whole
            // result templates use the // operator.
            if (r.asNumber() == 0) fail(line, "division by zero");
            return Value(l.asNumber() / r.asNumber());
        }
        if (ints) {
            // Integers stay exact: a result beyond 64 bits is an error, never a rounded float.
            int64_t a = l.asInteger(), b = r.asInteger(), res;
            auto tooLarge = [&]() -> Value { fail(line, "integer result beyond 64 bits (" + toText(l) + " " + op + " " + toText(r) + ")"); };
            if (op == "+") return __builtin_add_overflow(a, b, &res) ? tooLarge() : Value(static_cast<long long>(res));
            if (op == "-") return __builtin_sub_overflow(a, b, &res) ? tooLarge() : Value(static_cast<long long>(res));
            if (op == "*") return __builtin_mul_overflow(a, b, &res) ? tooLarge() : Value(static_cast<long long>(res));
            if (op == "//" || op == "%") {
                if (b == 0) fail(line, "integer division or modulo by zero");
                // Dividing INT64_MIN by -1 overflows in C++ and can stop the process, even for the
                // remainder, so this divisor never reaches the division below.
                if (b == -1) return op == "%" ? Value(0) : (a == INT64_MIN ? tooLarge() : Value(static_cast<long long>(-a)));
                int64_t q = a / b, m = a % b;
                // C++ rounds the quotient towards zero and Python rounds it down. For -7 and 2,
                // C++ gives q=-3 and m=-1, which this turns into -4 and 1; the remainder then has
                // the sign of the divisor.
                if (m != 0 && ((m < 0) != (b < 0))) { --q; m += b; }
                return Value(static_cast<long long>(op == "//" ? q : m));
            }
            if (op == "**") {
                // A negative exponent gives a float, as 2 ** -1 is 0.5.
                if (b < 0) return Value(std::pow(double(a), double(b)));
                // The bases 0, 1 and -1 never overflow, so the loop below would run for as long as
                // the exponent says. Answering them here leaves only bases for which it ends soon.
                if (a == 0 || a == 1) return Value(static_cast<long long>(b == 0 ? 1 : a));
                if (a == -1) return Value(b % 2 ? -1 : 1);
                res = 1;
                for (int64_t k = 0; k < b; ++k) // |a| >= 2 overflows within 64 steps
                    if (__builtin_mul_overflow(res, a, &res)) return tooLarge();
                return Value(static_cast<long long>(res));
            }
        }
        double a = l.asNumber(), b = r.asNumber();
        if (op == "+") return Value(a + b);
        if (op == "-") return Value(a - b);
        if (op == "*") return Value(a * b);
        if (op == "//" || op == "%") {
            if (b == 0) fail(line, "float division by zero");
            // The quotient is rounded down and the remainder follows from it: for -7.5 and 2 it is
            // -4, and the remainder is -7.5 + 8 = 0.5.
            double q = std::floor(a / b);
            return Value(op == "//" ? q : a - q * b);
        }
        if (op == "**") return Value(std::pow(a, b));
        fail(line, "unknown operator " + op);
    }

    // Integers beyond 64 bits are printed exactly but never computed with.
    [[noreturn]] static void bigInteger(const Value& v, int line) { fail(line, "integer beyond 64 bits: " + v.bigIntegerText()); }

    // Python's "%" formatting: flags, width and precision with s, r, d, i, f, e, g, x, o and %.
    std::string percentFormat(const std::string& fmt, const Value& args, int line) {
        // A tuple gives the arguments one by one; a map gives them by "%(name)s"; anything else
        // is the one argument.
        std::vector<Value> list = args.isTuple() ? args.asArray() : std::vector<Value>{args};
        std::string out;
        size_t ai = 0;
        bool byName = false;
        for (size_t i = 0; i < fmt.size(); ++i) {
            if (fmt[i] != '%') {
                out.push_back(fmt[i]);
                continue;
            }
            ++i;
            const Value* named = nullptr;
            if (i < fmt.size() && fmt[i] == '(') {
                size_t close = fmt.find(')', i);
                if (close == std::string::npos) fail(line, "incomplete format key");
                if (!args.isObject()) fail(line, "format requires a mapping");
                named = lookupKey(args, Value(fmt.substr(i + 1, close - i - 1)));
                if (!named) fail(line, "KeyError: '" + fmt.substr(i + 1, close - i - 1) + "'");
                byName = true;
                i = close + 1;
            }
            std::string flags;
            while (i < fmt.size() && std::strchr("-+ 0#", fmt[i])) flags.push_back(fmt[i++]);
            // Width and precision are capped while their digits are read, which also keeps the
            // multiplication by ten from overflowing.
            int64_t width = 0;
            while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) width = std::min<int64_t>(width * 10 + (fmt[i++] - '0'), 100000);
            int precision = -1;
            if (i < fmt.size() && fmt[i] == '.') {
                ++i;
                precision = 0;
                while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) precision = std::min(precision * 10 + (fmt[i++] - '0'), 400);
            }
            if (i >= fmt.size()) fail(line, "incomplete format");
            char c = fmt[i];
            // "%%" takes no argument, so it is handled before the check that one is left.
            if (c == '%') {
                out.push_back('%');
                continue;
            }
            if (!named && ai >= list.size()) fail(line, "not enough arguments for format string");
            // Only unnamed fields advance through the list. The reference points into the
            // arguments, which do not change during formatting.
            const Value& v = named ? *named : list[ai++];
            if (v.isBigInteger() && c != 's' && c != 'r' && c != 'a') bigInteger(v, line);
            // A minus flag cancels the zero flag, because zeros added on the right would change
            // the number.
            bool left = flags.find('-') != std::string::npos, zero = flags.find('0') != std::string::npos && !left;
            std::string sign = flags.find('+') != std::string::npos ? "+" : flags.find(' ') != std::string::npos ? " " : "";
            // The sign and the base prefix are kept apart from the digits so that zeros can go
            // between them: "%05d" of -42 has prefix "-", body "42" and two missing places, which
            // gives "-0042".
            auto pad = [&](std::string prefix, std::string body, bool numeric) {
                int64_t len = static_cast<int64_t>(scalarCount(prefix) + scalarCount(body));
                if (len >= width) return prefix + body;
                std::string fill(static_cast<size_t>(width - len), numeric && zero ? '0' : ' ');
                if (left) return prefix + body + fill;
                return numeric && zero ? prefix + fill + body : fill + prefix + body;
            };
            if (c == 's' || c == 'r' || c == 'a') {
                std::string text = c == 's' ? toText(v) : repr(v);
                // For text the precision is a maximum length in characters, so "%.2s" of "abc"
                // gives "ab".
                if (precision >= 0) text = fromScalars(toScalars(text).substr(0, static_cast<size_t>(precision)));
                out += pad("", text, false);
            } else if (c == 'c') {
                std::string text = v.isString() && scalarCount(v.asString()) == 1 ? v.asString() : v.isInteger() ? unicode::encode(char32_t(std::clamp<int64_t>(v.asInteger(), 0, 0x10FFFF))) : std::string();
                if (text.empty()) fail(line, "%c requires an int or a unicode character");
                out += pad("", text, false);
            } else if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o') {
                if (!v.isNumber() && !v.isBool()) fail(line, std::string("%") + c + " format: a real number is required, not " + typeName(v));
                int64_t x = v.asInteger();
                // The magnitude is computed in unsigned arithmetic, where negating INT64_MIN is
                // well defined. The sign is added back through the prefix.
                uint64_t mag = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
                char buf[80];
                std::snprintf(buf, sizeof buf, c == 'x' ? "%llx" : c == 'X' ? "%llX" : c == 'o' ? "%llo" : "%llu", static_cast<unsigned long long>(mag));
                std::string digits = buf;
                // For integers the precision is a minimum number of digits: "%.3d" of 7 gives 007.
                if (precision > 0 && int64_t(digits.size()) < precision) digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
                std::string prefix = x < 0 ? "-" : sign;
                if (flags.find('#') != std::string::npos && (c == 'x' || c == 'X' || c == 'o')) prefix += c == 'o' ? "0o" : c == 'x' ? "0x" : "0X";
                out += pad(prefix, digits, true);
            } else if (c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G') {
                if (!v.isNumber() && !v.isBool()) fail(line, std::string("must be real number, not ") + typeName(v));
                double x = v.asNumber();
                std::string f = std::string("%") + (flags.find('#') != std::string::npos ? "#" : "") + ".*" + c;
                // The absolute value is printed and the sign added by pad, so that zero filling
                // works as for integers. Without a precision six digits are used, and infinities
                // and nan are never filled with zeros.
                out += pad(std::signbit(x) && !std::isnan(x) ? "-" : sign, formatDouble(f, precision < 0 ? 6 : precision, std::fabs(x)), std::isfinite(x));
            } else {
                fail(line, std::string("unsupported format character '") + c + "'");
            }
            checkText(out.size());
        }
        // Arguments left over are an error. Exempt are formats that read by name and a single map,
        // which may hold more than the format uses.
        if (!byName && ai < list.size() && !(list.size() == 1 && list[0].isObject())) fail(line, "not all arguments converted during string formatting");
        return out;
    }

    // str.format: "{field!conversion:pattern}" with fields by position, by name, and followed by
    // ".attr" and "[key]"; patterns in Python's format mini-language.
    std::string strFormat(const std::string& s, const Args& a, const Kwargs& k, int line) {
        std::string out;
        size_t autoIndex = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '}') {
                // A doubled brace stands for one brace, so a closing brace on its own is a mistake
                // in the format and not text.
                if (i + 1 < s.size() && s[i + 1] == '}') ++i;
                else fail(line, "Single '}' encountered in format string");
                out += '}';
                continue;
            }
            if (c != '{') {
                out += c;
                continue;
            }
            if (i + 1 < s.size() && s[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            size_t close = s.find('}', i);
            if (close == std::string::npos) fail(line, "Single '{' encountered in format string");
            std::string field = s.substr(i + 1, close - i - 1);
            if (field.find('{') != std::string::npos) fail(line, "nested replacement fields are not supported");
            i = close;
            std::string pattern, conversion;
            // The pattern is split off at the first colon, before the conversion is looked for, so
            // an exclamation mark inside the pattern stays part of it.
            if (size_t colon = field.find(':'); colon != std::string::npos) {
                pattern = field.substr(colon + 1);
                field.resize(colon);
            }
            if (size_t bang = field.find('!'); bang != std::string::npos) {
                conversion = field.substr(bang + 1);
                field.resize(bang);
                if (conversion != "r" && conversion != "s" && conversion != "a") fail(line, "Unknown conversion specifier " + conversion);
            }
            size_t nameEnd = field.find_first_of(".[");
            std::string first = field.substr(0, nameEnd);
            Value v;
            if (first.empty()) {
                // Empty fields take the arguments in turn. The counter is separate from explicit
                // numbers: in "{}{0}" both fields show the first argument.
                if (autoIndex >= a.size()) fail(line, "Replacement index " + std::to_string(autoIndex) + " out of range for positional args tuple");
                v = a[autoIndex++];
            } else if (std::all_of(first.begin(), first.end(), [](char ch) { return isdigit(static_cast<unsigned char>(ch)); })) {
                // Fewer than nine digits always fit, and a longer number is made an index that no
                // list has, so std::stoul cannot throw for its size.
                size_t idx = first.size() < 9 ? std::stoul(first) : SIZE_MAX;
                if (idx >= a.size()) fail(line, "Replacement index " + first + " out of range for positional args tuple");
                v = a[idx];
            } else if (const Value* kv = kwarg(k, first)) {
                v = *kv;
            } else {
                fail(line, "KeyError: '" + first + "'");
            }
            // Walks the accessors after the first name. In "0.a[1]" the walk starts at position 1,
            // reads attribute a, finds the bracket at 3 and then takes item 1. Attributes and
            // items go through getAttr and getItem, so the same rules hold as in template
            // expressions.
            for (size_t p = nameEnd; p != std::string::npos && p < field.size();) {
                if (field[p] == '.') {
                    size_t e = field.find_first_of(".[", p + 1);
                    std::string attr = field.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
                    v = getAttr(v, attr);
                    p = e;
                } else {
                    size_t e = field.find(']', p);
                    if (e == std::string::npos) fail(line, "Missing ']' in format string");
                    std::string key = field.substr(p + 1, e - p - 1);
                    // An all-digit key is used as a number so that it can index a list; any other
                    // key is text and is written without quotes.
                    bool digits = !key.empty() && key.size() < 18 && std::all_of(key.begin(), key.end(), [](char ch) { return isdigit(static_cast<unsigned char>(ch)); });
                    v = getItem(v, digits ? Value(std::stoll(key)) : Value(key), line);
                    p = e + 1;
                }
            }
            // The conversion turns the value into text before the pattern is applied, so a number
            // converted this way aligns to the left and takes no numeric type.
            if (conversion == "r" || conversion == "a") v = Value(repr(v));
            else if (conversion == "s") v = Value(toText(v));
            out += applyFieldFormat(v, pattern, line);
            checkText(out.size());
        }
        return out;
    }

    // Reads the pattern from left to right as fill and alignment, sign, #, 0, width, grouping,
    // precision and type. The order is fixed, and anything left over is an error.
    std::string applyFieldFormat(const Value& v, const std::string& pattern, int line) {
        if (pattern.empty()) return toText(v);
        if (v.isBigInteger()) bigInteger(v, line);
        size_t p = 0;
        std::string fill = " ";
        char align = 0;
        auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
        {
            size_t q = 0;
            unicode::decodeOne(pattern, q); // the fill may be any one character
            // A fill is recognised by the alignment character that follows it, and this is tried
            // first: in "=<5" the equals sign is the fill and < the alignment.
            if (q < pattern.size() && isAlign(pattern[q])) {
                fill = pattern.substr(0, q);
                align = pattern[q];
                p = q + 1;
            } else if (isAlign(pattern[0])) {
                align = pattern[0];
                p = 1;
            }
        }
        char sign = 0;
        if (p < pattern.size() && (pattern[p] == '+' || pattern[p] == '-' || pattern[p] == ' ')) sign = pattern[p++];
        bool alternate = false, zero = false;
        if (p < pattern.size() && pattern[p] == '#') { alternate = true; ++p; }
        if (p < pattern.size() && pattern[p] == '0') { zero = true; ++p; }
        int64_t width = 0;
        while (p < pattern.size() && isdigit(static_cast<unsigned char>(pattern[p]))) width = std::min<int64_t>(width * 10 + (pattern[p++] - '0'), 100000);
        char grouping = 0;
        if (p < pattern.size() && (pattern[p] == ',' || pattern[p] == '_')) grouping = pattern[p++];
        int precision = -1;
        if (p < pattern.size() && pattern[p] == '.') {
            ++p;
            if (p >= pattern.size() || !isdigit(static_cast<unsigned char>(pattern[p]))) fail(line, "Format specifier missing precision");
            precision = 0;
            while (p < pattern.size() && isdigit(static_cast<unsigned char>(pattern[p]))) precision = std::min(precision * 10 + (pattern[p++] - '0'), 400);
        }
        char type = 0;
        if (p < pattern.size()) type = pattern[p++];
        if (p != pattern.size()) fail(line, "Invalid format specifier '" + pattern + "'");
        // A leading zero in the width is short for filling with zeros after the sign. An alignment
        // written out takes precedence, and the zero then has no effect.
        if (zero && !align) {
            fill = "0";
            align = '=';
        }

        auto pad = [&](std::string body, std::string prefix, char defaultAlign) {
            char al = align ? align : defaultAlign;
            int64_t len = static_cast<int64_t>(scalarCount(prefix) + scalarCount(body));
            if (len >= width) return prefix + body;
            int64_t total = width - len;
            auto fills = [&](int64_t n) {
                std::string r;
                for (int64_t i = 0; i < n; ++i) r += fill;
                return r;
            };
            if (al == '<') return prefix + body + fills(total);
            if (al == '>') return fills(total) + prefix + body;
            // When the missing places are odd in number, the extra one goes to the right: a text
            // of 3 in a width of 6 gets one place before it and two after.
            if (al == '^') return fills(total / 2) + prefix + body + fills(total - total / 2);
            return prefix + fills(total) + body; // '=': after the sign
        };
        auto group = [&](std::string digits, size_t every) {
            if (!grouping) return digits;
            std::string r;
            size_t n = digits.size();
            for (size_t i = 0; i < n; ++i) {
                r += digits[i];
                // A separator follows a digit when the number of digits after it is a multiple of
                // the group size. In 1234567 six digits follow the 1 and three follow the 4, which
                // gives 1,234,567.
                if ((n - i - 1) % every == 0 && i + 1 < n) r += grouping;
            }
            return r;
        };
        auto signOf = [&](bool negative) { return negative ? std::string("-") : sign == '+' ? std::string("+") : sign == ' ' ? std::string(" ") : std::string(); };

        if (v.isString()) {
            if (type && type != 's') fail(line, std::string("Unknown format code '") + type + "' for object of type 'str'");
            if (sign) fail(line, "Sign not allowed in string format specifier");
            if (align == '=') fail(line, "'=' alignment not allowed in string format specifier");
            std::string body = v.asString();
            // The cut is made on characters, so a multi-byte character at the border is kept or
            // dropped as a whole.
            if (precision >= 0) body = fromScalars(toScalars(body).substr(0, static_cast<size_t>(precision)));
            return pad(body, "", '<');
        }
        bool isFloatType = type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' || type == '%';
        // Integers with a float type such as .2f skip this part and are formatted as doubles
        // below.
        if ((v.isInteger() || v.isBool()) && !isFloatType) {
            if (type && !std::strchr("bcdoxXn", type)) fail(line, std::string("Unknown format code '") + type + "' for object of type 'int'");
            if (precision >= 0) fail(line, "Precision not allowed in integer format specifier");
            int64_t x = v.asInteger();
            if (type == 'c') {
                if (x < 0 || x > 0x10FFFF) fail(line, "%c arg not in range(0x110000)");
                return pad(unicode::encode(char32_t(x)), "", '<');
            }
            uint64_t mag = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
            int base = type == 'b' ? 2 : type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
            std::string digits;
            // The loop body runs at least once, so zero gives the digit 0 and not an empty text.
            do {
                int d = int(mag % uint64_t(base));
                digits.insert(digits.begin(), char(d < 10 ? '0' + d : (type == 'X' ? 'A' : 'a') + d - 10));
                mag /= uint64_t(base);
            } while (mag);
            std::string prefix = signOf(x < 0);
            if (alternate && base != 10) prefix += base == 2 ? "0b" : base == 8 ? "0o" : type == 'X' ? "0X" : "0x";
            // Decimal digits are grouped by three, and those of the other bases by four. The base
            // prefix is passed with the sign, so a fill of zeros goes after both.
            return pad(group(digits, base == 10 ? 3 : 4), prefix, '>');
        }
        if (v.isNumber() || v.isBool()) {
            double x = v.asNumber();
            if (type && !std::strchr("eEfFgGn%", type)) fail(line, std::string("Unknown format code '") + type + "' for object of type 'float'");
            bool negative = std::signbit(x) && !std::isnan(x);
            double m = std::fabs(x);
            std::string body;
            if (std::isinf(m) || std::isnan(m)) {
                body = std::isnan(m) ? "nan" : "inf";
                if (type == 'E' || type == 'F' || type == 'G') body = std::isnan(m) ? "NAN" : "INF";
                if (type == '%') body += '%';
            } else if (!type && precision < 0) {
                body = pythonFloat(m);
            } else {
                char t = type ? type : 'g';
                if (t == 'n') t = 'g';
                int prec = precision < 0 ? 6 : precision;
                // A percent type scales by 100 and formats with a fixed point, so 0.256 with ".1%"
                // gives 25.6%.
                double val = t == '%' ? m * 100 : m;
                std::string fmtc = std::string("%") + (alternate ? "#" : "") + ".*" + (t == '%' ? 'f' : t);
                body = formatDouble(fmtc, prec, val);
                if (t == '%') body += '%';
                // Keeps the result recognisable as a float when the general format has dropped the
                // point: 3.0 with precision 2 prints as 3.0 and not as 3.
                if (!type && body.find_first_of(".en") == std::string::npos) body += ".0";
            }
            if (grouping) {
                // Only the digits before the point or the exponent are grouped; the rest is
                // attached unchanged.
                size_t end = body.find_first_not_of("0123456789");
                body = group(body.substr(0, end), 3) + (end == std::string::npos ? "" : body.substr(end));
            }
            return pad(body, signOf(negative), '>');
        }
        fail(line, std::string("unsupported format string passed to ") + typeName(v) + ".__format__");
    }

    Value binary(const Expr& e, Scope& scope) {
        const std::string& op = e.name;
        // "and" and "or" give back one of their operands, not a boolean, and evaluate the right
        // side only when the left one does not decide. This is why "name or 'none'" works as a
        // default.
        if (op == "and") {
            Value l = eval(*e.args[0], scope);
            return l.truthy() ? eval(*e.args[1], scope) : l;
        }
        if (op == "or") {
            Value l = eval(*e.args[0], scope);
            return l.truthy() ? l : eval(*e.args[1], scope);
        }
        Value l = eval(*e.args[0], scope);
        Value r = eval(*e.args[1], scope);
        if (op == "==") return Value(l == r);
        if (op == "!=") return Value(!(l == r));
        if (op == "<") return Value(compare(l, r, e.line) < 0);
        if (op == ">") return Value(compare(l, r, e.line) > 0);
        if (op == "<=") return Value(compare(l, r, e.line) <= 0);
        if (op == ">=") return Value(compare(l, r, e.line) >= 0);
        if (op == "in") return Value(contains(r, l, e.line));
        if (op == "not in") return Value(!contains(r, l, e.line));
        if (op == "~") {
            std::string a = toText(l), b = toText(r);
            // Both sides are turned into text first, whatever their type, and the total is checked
            // before they are joined. The result is charged, since it does not pass through
            // arithmetic.
            checkText(a.size() + b.size());
            return charge(Value(a + b), e.line);
        }
        return arithmetic(op, l, r, e.line);
    }

    bool applyTest(const std::string& name, const Value& v, const Args& a, int line) {
        // Checks that the test got enough arguments before a[0] is read; an index past the end
        // would be undefined behaviour.
        auto need = [&](size_t n) {
            if (a.size() < n) fail(line, "test '" + name + "' needs an argument");
        };
        if (name == "defined") return !v.isUndefined();
        if (name == "undefined") return v.isUndefined();
        if (name == "none") return v.isNone();
        if (name == "string") return v.isString();
        if (name == "number") return v.isNumber() || v.isBool();
        if (name == "integer") return v.isInteger() || v.isBigInteger();
        if (name == "float") return v.kind() == Value::Kind::number && !v.isBigInteger();
        if (name == "boolean") return v.isBool();
        if (name == "true") return v.isBool() && v.asBool();
        if (name == "false") return v.isBool() && !v.asBool();
        if (name == "mapping") return v.isObject();
        if (name == "iterable") return v.isArray() || v.isObject() || v.isString() || v.isUndefined();
        if (name == "sequence") return v.isArray() || v.isObject() || v.isString();
        if (name == "callable") return v.isFunction();
        // The comparison with zero also covers negative numbers, where the remainder is -1 in C++.
        if (name == "odd") return v.isNumber() && (v.asInteger() % 2) != 0;
        if (name == "even") return v.isNumber() && (v.asInteger() % 2) == 0;
        // A divisor of zero answers false before the remainder is taken, since the division would
        // be undefined.
        if (name == "divisibleby") { need(1); int64_t d = a[0].asInteger(); return d != 0 && v.asInteger() % d == 0; }
        if (name == "lower") return casing::isLower(toText(v));
        if (name == "upper") return casing::isUpper(toText(v));
        if (name == "in") {
            need(1);
            if (a.size() > 1) fail(line, "test_in() takes 2 positional arguments but " + std::to_string(a.size() + 1) + " were given");
            // The sides are swapped compared with the call: the tested value is the item, and the
            // argument is the container.
            return contains(a[0], v, line);
        }
        if (name == "eq" || name == "equalto" || name == "==" || name == "sameas") { need(1); return v == a[0]; }
        if (name == "ne" || name == "!=") { need(1); return !(v == a[0]); }
        if (name == "lt" || name == "lessthan" || name == "<") { need(1); return compare(v, a[0], line) < 0; }
        if (name == "le" || name == "<=") { need(1); return compare(v, a[0], line) <= 0; }
        if (name == "gt" || name == "greaterthan" || name == ">") { need(1); return compare(v, a[0], line) > 0; }
        if (name == "ge" || name == ">=") { need(1); return compare(v, a[0], line) >= 0; }
        if (name == "escaped") return v.isMarkup();
        if (name == "filter" || name == "test") {
            // These lists answer "is filter" and "is test" only and are separate from the code
            // that runs filters and tests. A filter added to runFilter is reported here only when
            // its name is added too.
            static const std::set<std::string> filters = {"abs", "attr", "batch", "capitalize", "center", "count", "d", "default", "dictsort", "e", "escape", "first", "float", "forceescape", "format", "groupby", "indent", "int", "items", "join", "last", "length", "list", "lower", "map", "max", "min", "pprint", "reject", "rejectattr", "replace", "reverse", "round", "safe", "select", "selectattr", "slice", "sort", "string", "sum", "title", "tojson", "trim", "truncate", "unique", "upper", "wordcount"};
            static const std::set<std::string> tests = {"boolean", "callable", "defined", "divisibleby", "eq", "equalto", "escaped", "even", "false", "filter", "float", "ge", "greaterthan", "gt", "in", "integer", "iterable", "le", "lessthan", "lower", "lt", "mapping", "ne", "none", "number", "odd", "sameas", "sequence", "string", "test", "true", "undefined", "upper", "=="};
            return v.isString() && (name == "filter" ? filters : tests).count(v.asString()) > 0;
        }
        fail(line, "unknown test '" + name + "'");
    }

    Value applyFilter(const Expr& f, Value v, Scope& scope) {
        Args a;
        // Starts at 1 because args[0] is the operand, which the caller has already evaluated. For
        // filter blocks it is null, so it must not be touched here.
        for (size_t k = 1; k < f.args.size(); ++k) a.push_back(eval(*f.args[k], scope));
        Kwargs kw;
        for (auto& [n, x] : f.kwargs) kw.emplace_back(n, eval(*x, scope));
        return filter(f.name, std::move(v), a, kw, f.line);
    }

    // "a.b.0": items one after the other, the all-digit parts as integers.
    Value attrPath(const Value& v, const std::string& path) {
        Value cur = v;
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            bool digits = !part.empty() && part.size() < 18 && std::all_of(part.begin(), part.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
            // A missing step leaves the value undefined, and the remaining parts keep it so. A
            // long path into incomplete data gives undefined and not an error, unlike the same
            // path written as an expression.
            cur = cur.isUndefined() ? Value() : getItem(cur, digits ? Value(std::stoll(part)) : Value(part), 0);
            if (dot == std::string::npos) return cur;
            start = dot + 1;
        }
    }

    std::vector<Value> sequence(const Value& v, int line) { return iterate(v, line); }

    // Every filter result is charged here, including those of filters called by map, so a chain of
    // filters pays for each value between them.
    Value filter(const std::string& name, Value v, Args& a, Kwargs& k, int line) { return charge(runFilter(name, std::move(v), a, k, line), line); }
    Value runFilter(const std::string& name, Value v, Args& a, Kwargs& k, int line) {
        // Undefined cannot become a number or be sorted as a mapping.
        if (v.isUndefined() && (name == "int" || name == "float" || name == "abs" || name == "round" || name == "dictsort"))
            fail(line, "the value given to '" + name + "' is undefined");
        if (name == "length" || name == "count") {
            // The length of a text is its number of characters, not its size in bytes.
            if (v.isString()) return Value(static_cast<long long>(scalarCount(v.asString())));
            if (v.isArray() || v.isObject()) return Value(static_cast<long long>(v.size()));
            if (v.isUndefined()) return Value(0);
            fail(line, std::string("object of type '") + typeName(v) + "' has no len()");
        }
        if (name == "string") return Value(toText(v));
        // Only marks the text as already escaped and changes none of it; a later escape filter
        // then leaves it alone.
        if (name == "safe") return v.isMarkup() ? v : Value::markup(toText(v));
        if (name == "pprint") return Value(repr(v));
        if (name == "trim") return Value(strip(toText(v), arg(a, k, 0, "chars"), true, true));
        if (name == "upper") return Value(casing::upper(toText(v)));
        if (name == "lower") return Value(casing::lower(toText(v)));
        if (name == "capitalize") return Value(casing::capitalize(toText(v)));
        if (name == "title") {
            // Words are what lies between runs of white space, '-', '(', '{', '[' and '<'; each
            // starts uppercased and goes on lowercased.
            std::u32string u = toScalars(toText(v));
            auto separator = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || unicode::isWhitespace(c) || (c >= 0x1C && c <= 0x1F); };
            std::string out;
            size_t i = 0;
            // Takes runs of separators and of other characters in turn. In "foo-bar" the runs are
            // "foo", "-" and "bar", which gives "Foo-Bar". An apostrophe is no separator, so
            // "it's" becomes "It's", where the title() method gives "It'S".
            while (i < u.size()) {
                size_t j = i;
                bool sep = separator(u[i]);
                while (j < u.size() && separator(u[j]) == sep) ++j;
                if (sep) out += fromScalars(std::u32string_view(u).substr(i, j - i));
                else out += casing::upperChar(u[i]) + casing::lower(fromScalars(std::u32string_view(u).substr(i + 1, j - i - 1)));
                i = j;
            }
            return Value(std::move(out));
        }
        if (name == "replace") {
            Value count = arg(a, k, 2, "count");
            return Value(replaceAll(toText(v), toText(arg(a, k, 0, "old")), toText(arg(a, k, 1, "new")), count.isNumber() ? count.asInteger() : -1));
        }
        if (name == "default" || name == "d") {
            // Without the second argument only undefined is replaced, so an empty text, zero or
            // none stays. With it, every value that counts as false is replaced.
            bool boolean = arg(a, k, 1, "boolean", Value(false)).truthy();
            if (v.isUndefined() || (boolean && !v.truthy())) return arg(a, k, 0, "default_value", Value(""));
            return v;
        }
        if (name == "join") {
            std::string sep = toText(arg(a, k, 0, "d", Value("")));
            Value attribute = arg(a, k, 1, "attribute");
            std::string out;
            bool first = true;
            for (auto& x : sequence(v, line)) {
                if (!first) out += sep;
                first = false;
                out += toText(attribute.isUndefined() || attribute.isNone() ? x : attrPath(x, toText(attribute)));
                checkText(out.size());
            }
            return Value(std::move(out));
        }
        if (name == "first" || name == "last") {
            auto items = sequence(v, line);
            // An empty sequence gives undefined, so "first" can be followed by a default.
            if (items.empty()) return Value();
            return name == "first" ? items.front() : items.back();
        }
        if (name == "list") return Value(sequence(v, line));
        if (name == "reverse") {
            if (v.isString()) {
                std::u32string u = toScalars(v.asString());
                std::reverse(u.begin(), u.end());
                return Value(fromScalars(u));
            }
            auto items = sequence(v, line);
            std::reverse(items.begin(), items.end());
            return Value(std::move(items));
        }
        if (name == "int") {
            if (v.isBigInteger()) return v;
            if (v.isNumber() || v.isBool()) return Value(static_cast<long long>(v.asInteger()));
            Value dflt = arg(a, k, 0, "default", Value(0));
            int64_t base = arg(a, k, 1, "base", Value(10)).asInteger();
            if (v.isString()) {
                // The text is first read as an integer in the given base, which keeps large values
                // exact. Only when that fails is it read as a float and cut towards zero, so "3.7"
                // gives 3.
                if (auto x = parseInt(strip(v.asString(), Value(), true, true), base)) return Value(static_cast<long long>(*x));
                try {
                    size_t used = 0;
                    std::string t = strip(v.asString(), Value(), true, true);
                    double d = std::stod(t, &used);
                    // The entire text must have been read, and the value must fit: converting a
                    // double outside the 64-bit range to an integer is undefined in C++. The bound
                    // lies a little below 2^63.
                    if (used == t.size() && std::isfinite(d) && std::fabs(d) < 9.2e18) return Value(static_cast<long long>(d));
                } catch (...) {
                }
            }
            return dflt;
        }
        if (name == "float") {
            if (v.isNumber() || v.isBool()) return Value(v.asNumber());
            if (v.isString()) {
                try {
                    size_t used = 0;
                    std::string s = strip(v.asString(), Value(), true, true);
                    double d = std::stod(s, &used);
                    // A number followed by other text, such as "3px", does not count as a number
                    // and gives the default. std::stod throws when there is no number at all,
                    // which ends the same way.
                    if (used == s.size()) return Value(d);
                } catch (...) {
                }
            }
            return arg(a, k, 0, "default", Value(0.0));
        }
        if ((name == "abs" || name == "round" || name == "float") && v.isBigInteger()) bigInteger(v, line);
        if (name == "abs") {
            // This value has no positive counterpart in 64 bits, so it is refused before
            // std::llabs is called.
            if (v.isInteger() && v.asInteger() == INT64_MIN) fail(line, "integer result beyond 64 bits (abs of " + toText(v) + ")");
            if (v.isInteger() || v.isBool()) return Value(static_cast<long long>(std::llabs(v.asInteger())));
            return Value(std::fabs(v.asNumber()));
        }
        if (name == "round") {
            int64_t precision = std::clamp<int64_t>(arg(a, k, 0, "precision", Value(0)).asInteger(), -400, 400);
            std::string method = toText(arg(a, k, 1, "method", Value("common")));
            if (method != "common" && method != "floor" && method != "ceil") fail(line, "method must be common, ceil or floor");
            if (!v.isNumber() && !v.isBool()) fail(line, std::string("type ") + typeName(v) + " doesn't define __round__ method");
            if (method != "common") {
                double scale = std::pow(10.0, static_cast<double>(precision));
                // "floor" and "ceil" shift the point, round, and shift it back: 2.567 with
                // precision 1 becomes 25.67, then 25, then 2.5. The result is a float, also for an
                // integer.
                double x = v.asNumber() * scale;
                return Value((method == "floor" ? std::floor(x) : std::ceil(x)) / scale);
            }
            if (v.kind() != Value::Kind::number) {
                // round() of an integer stays an integer; negative precision rounds to tens, hundreds...
                int64_t x = v.asInteger();
                if (precision >= 0) return Value(static_cast<long long>(x));
                if (precision < -18) return Value(0);
                int64_t p = 1;
                for (int64_t i = 0; i < -precision; ++i) p *= 10;
                int64_t q = x / p, r = x % p;
                // Makes the remainder non-negative, so that q is rounded down and the tie rule
                // below works for both signs.
                if (r < 0) { --q; r += p; }
                // Ties go to the even quotient. With precision -1, 25 has q=2 and r=5 and gives
                // 20, 35 has q=3 and gives 40, and -25 becomes q=-3 and r=5 and gives -20.
                if (2 * r > p || (2 * r == p && (q & 1))) ++q;
                int64_t out;
                if (__builtin_mul_overflow(q, p, &out)) fail(line, "integer beyond 64 bits");
                return Value(static_cast<long long>(out));
            }
            return Value(roundHalfEven(v.asNumber(), static_cast<int>(precision)));
        }
        if (name == "tojson") {
            // The positional order is the hub's: ensure_ascii, indent, separators, sort_keys.
            bool ascii = arg(a, k, 0, "ensure_ascii", Value(false)).truthy();
            Value indent = arg(a, k, 1, "indent");
            bool sortKeys = arg(a, k, 3, "sort_keys", Value(false)).truthy();
            // An indent is a number of spaces or the text of one level, as json.dumps takes it.
            std::string unit;
            // An indent of 0 still breaks lines, since it is a number; only a missing or none
            // indent prints everything on one line. The depth of one level is capped at 64.
            bool pretty = indent.isNumber() || indent.isString();
            if (indent.isString()) unit = indent.asString().substr(0, 64);
            else if (pretty) unit.assign(static_cast<size_t>(std::clamp<int64_t>(indent.asInteger(), 0, 64)), ' ');
            // With line breaks, the item separator has no space, which would otherwise stand at
            // the end of each line. Separators given by the template replace both.
            std::string itemSep = pretty ? "," : ", ", keySep = ": ";
            Value seps = arg(a, k, 2, "separators");
            if (seps.isArray() && seps.size() == 2) {
                itemSep = toText(seps.asArray()[0]);
                keySep = toText(seps.asArray()[1]);
            }
            return Value(jsonDump(v, pretty ? &unit : nullptr, itemSep, keySep, sortKeys, ascii, limits.maxOutputBytes));
        }
        if (name == "items" || name == "dictsort") {
            if (v.isUndefined()) return Value::list();
            if (!v.isObject()) fail(line, "items filter needs a mapping");
            std::vector<Value> pairs;
            // Each pair is a tuple of the decoded key and the value, so a loop can unpack it into
            // two names.
            for (auto& [kk, vv] : v.asObject()) pairs.push_back(Value::tuple({decodeKey(kk), vv}));
            if (name == "dictsort") {
                // The positional order is case_sensitive, by, reverse. Any text but "value" sorts
                // by key.
                bool byValue = toText(arg(a, k, 1, "by", Value("key"))) == "value";
                bool cs = arg(a, k, 0, "case_sensitive", Value(false)).truthy();
                bool rev = arg(a, k, 2, "reverse", Value(false)).truthy();
                sortValues(pairs, [&](const Value& p) { return p.asArray()[byValue ? 1 : 0]; }, cs, rev, line);
            }
            return Value(std::move(pairs));
        }
        if (name == "selectattr" || name == "rejectattr" || name == "select" || name == "reject") {
            bool attrForm = name == "selectattr" || name == "rejectattr";
            bool keep = name == "selectattr" || name == "select";
            size_t next = 0;
            std::string attribute;
            if (attrForm) {
                if (a.empty()) fail(line, name + " needs an attribute name");
                attribute = toText(a[0]);
                next = 1;
            }
            std::string test = next < a.size() ? toText(a[next]) : "";
            // The arguments after the test's name belong to the test. For selectattr('role',
            // 'equalto', 'user') next is 1, the test is equalto and testArgs holds 'user'. The
            // minimum keeps the iterator within the list when no test was given.
            Args testArgs(a.begin() + static_cast<long>(std::min(a.size(), next + 1)), a.end());
            std::vector<Value> out;
            if (!v.truthy()) return Value(std::move(out)); // none, an empty list...: nothing to select
            for (auto& x : sequence(v, line)) {
                Value subject = attrForm ? attrPath(x, attribute) : x;
                // Without a test the value's own truth decides. The original item is kept, not the
                // attribute that was tested.
                bool hit = test.empty() ? subject.truthy() : applyTest(test, subject, testArgs, line);
                if (hit == keep) out.push_back(x);
            }
            return Value(std::move(out));
        }
        if (name == "map") {
            std::vector<Value> out;
            if (!v.truthy()) return Value(std::move(out));
            // There are two forms: with the attribute keyword each item is replaced by that
            // attribute, otherwise the first argument names a filter that is run on each item.
            if (const Value* attribute = kwarg(k, "attribute")) {
                const Value* dflt = kwarg(k, "default");
                for (auto& x : sequence(v, line)) {
                    Value y = attrPath(x, toText(*attribute));
                    out.push_back(y.isUndefined() && dflt ? *dflt : y);
                }
                return Value(std::move(out));
            }
            if (a.empty()) fail(line, "map needs a filter name or an attribute");
            std::string f = toText(a[0]);
            Args rest(a.begin() + 1, a.end());
            Kwargs none;
            for (auto& x : sequence(v, line)) {
                // Each call gets its own copy of the arguments, because filter takes them by
                // mutable reference.
                Args ra = rest;
                out.push_back(filter(f, x, ra, none, line));
            }
            return Value(std::move(out));
        }
        if (name == "unique") {
            std::vector<Value> out, keys;
            bool cs = arg(a, k, 0, "case_sensitive", Value(false)).truthy();
            Value attribute = arg(a, k, 1, "attribute");
            for (auto& x : sequence(v, line)) {
                Value key = attribute.isUndefined() || attribute.isNone() ? x : attrPath(x, toText(attribute));
                if (!cs && key.isString()) key = Value(casing::lower(key.asString()));
                // Compares with all keys seen so far, so the cost grows with the square of the
                // number of distinct items. The first item of each key is kept, in its original
                // spelling and position.
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
                keys.push_back(key);
                out.push_back(x);
            }
            return Value(std::move(out));
        }
        if (name == "sort") {
            auto items = sequence(v, line);
            bool rev = arg(a, k, 0, "reverse", Value(false)).truthy();
            bool cs = arg(a, k, 1, "case_sensitive", Value(false)).truthy();
            Value attribute = arg(a, k, 2, "attribute");
            sortValues(items, [&](const Value& x) { return attribute.isUndefined() || attribute.isNone() ? x : attrPath(x, toText(attribute)); }, cs, rev, line);
            return Value(std::move(items));
        }
        if (name == "sum") {
            Value attribute = arg(a, k, 0, "attribute");
            Value total = arg(a, k, 1, "start", Value(0));
            // Adding goes through arithmetic, so integers stay exact, overflow is an error and
            // every partial sum is charged. With a list as start, the filter joins lists.
            for (auto& x : sequence(v, line)) total = arithmetic("+", total, attribute.isUndefined() ? x : attrPath(x, toText(attribute)), line);
            return total;
        }
        if (name == "min" || name == "max") {
            auto items = sequence(v, line);
            if (items.empty()) return Value();
            bool cs = arg(a, k, 0, "case_sensitive", Value(false)).truthy();
            Value attribute = arg(a, k, 1, "attribute");
            auto key = [&](const Value& x) {
                Value y = attribute.isUndefined() || attribute.isNone() ? x : attrPath(x, toText(attribute));
                return !cs && y.isString() ? Value(casing::lower(y.asString())) : y;
            };
            size_t best = 0;
            Value bestKey = key(items[0]);
            for (size_t i = 1; i < items.size(); ++i) {
                Value kx = key(items[i]);
                int c = compare(kx, bestKey, line);
                // A strict comparison keeps the first of several equal items. The key may be
                // lowercased, but the item returned is the original.
                if (name == "min" ? c < 0 : c > 0) {
                    best = i;
                    bestKey = kx;
                }
            }
            return items[best];
        }
        if (name == "indent") {
            Value w = arg(a, k, 0, "width", Value(4));
            std::string pad = w.isString() ? w.asString() : std::string(static_cast<size_t>(std::clamp<int64_t>(w.asInteger(), 0, 256)), ' ');
            bool first = arg(a, k, 1, "first", Value(false)).truthy();
            bool blank = arg(a, k, 2, "blank", Value(false)).truthy();
            std::string s = toText(v), out;
            size_t start = 0;
            bool isFirst = true;
            while (true) {
                size_t nl = s.find('\n', start);
                std::string lineText = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                // The first line usually follows text that is already in place, so it is padded
                // only on request, and empty lines only with blank. With width 2, "a\n\nb" becomes
                // "a\n\n  b".
                bool doPad = isFirst ? first : (blank || !lineText.empty());
                if (doPad) out += pad;
                out += lineText;
                checkText(out.size());
                if (nl == std::string::npos) break;
                out += '\n';
                start = nl + 1;
                isFirst = false;
            }
            return Value(std::move(out));
        }
        if (name == "wordcount") {
            std::string s = toText(v);
            long long n = 0;
            bool in = false;
            size_t p = 0;
            while (p < s.size()) {
                // Python's \w: letters, numbers and the underscore (marks are not part of a word).
                char32_t c = unicode::decodeOne(s, p);
                bool w = c == '_' || (unicode::category(c) & (unicode::L | unicode::N)) != 0;
                // A word is counted at its first character, so "a-b c_d" has three words.
                if (w && !in) ++n;
                in = w;
            }
            return Value(n);
        }
        if (name == "center") {
            int64_t width = arg(a, k, 0, "width", Value(80)).asInteger();
            std::string s = toText(v);
            int64_t len = static_cast<int64_t>(scalarCount(s));
            if (width <= len || width > 4096) return Value(s);
            // When the missing places are odd, the extra one goes to the left if the width is odd
            // too: a text of 2 in a width of 5 gets two spaces before it and one after.
            int64_t total = width - len, left = total / 2 + (total & width & 1);
            return Value(std::string(static_cast<size_t>(left), ' ') + s + std::string(static_cast<size_t>(total - left), ' '));
        }
        if (name == "escape" || name == "e" || name == "forceescape") {
            // Text already marked as markup is not escaped a second time, which would show
            // entities to the reader. forceescape does it regardless.
            if (v.isMarkup() && name != "forceescape") return v;
            return Value::markup(htmlEscape(toText(v)));
        }
        if (name == "format") {
            // The format reads either by position or by name, so a mixture is refused before one
            // of the two would be dropped.
            if (!k.empty() && !a.empty()) fail(line, "can't handle positional and keyword arguments at the same time");
            Value args = Value::tuple(Args(a.begin(), a.end()));
            if (!k.empty()) {
                args = Value::map();
                for (auto& [n, x] : k) args.set(n, x);
            } else if (a.size() == 1 && a[0].isObject()) {
                args = a[0];
            }
            return Value(percentFormat(toText(v), args, line));
        }
        // Passing false keeps the entries of a map out of the search, so this filter finds methods
        // but not keys.
        if (name == "attr") return getAttr(v, toText(arg(a, k, 0, "name")), false);
        if (name == "batch") {
            int64_t size = arg(a, k, 0, "linecount", Value(1)).asInteger();
            if (size <= 0) fail(line, "batch size must be positive");
            Value fill = arg(a, k, 1, "fill_with", Value(nullptr));
            Value out = Value::list();
            Value cur = Value::list();
            for (auto& x : sequence(v, line)) {
                cur.push(x);
                if (static_cast<int64_t>(cur.size()) == size) { out.push(cur); cur = Value::list(); }
            }
            if (cur.size()) {
                // Only the last row can be short. It is filled up when a fill value was given:
                // five items in rows of two with x give [1, 2], [3, 4], [5, x].
                if (!fill.isNone())
                    while (static_cast<int64_t>(cur.size()) < size) cur.push(fill);
                out.push(cur);
            }
            return out;
        }
        if (name == "slice") {
            int64_t slices = arg(a, k, 0, "slices", Value(1)).asInteger();
            if (slices <= 0) fail(line, "integer division or modulo by zero");
            if (slices > int64_t(limits.maxLoopIterations)) fail(line, "too many slices");
            Value fill = arg(a, k, 1, "fill_with", Value(nullptr));
            auto seq = sequence(v, line);
            int64_t length = static_cast<int64_t>(seq.size()), per = length / slices, extra = length % slices, offset = 0;
            Value out = Value::list();
            for (int64_t n = 0; n < slices; ++n) {
                // offset counts the longer slices made so far, and the first extra slices take one
                // item more. For 7 items in 3 slices, per is 2 and extra is 1, which gives the
                // ranges 0-3, 3-5 and 5-7.
                int64_t start = offset + n * per;
                if (n < extra) ++offset;
                int64_t end = offset + (n + 1) * per;
                Value part = Value(Args(seq.begin() + start, seq.begin() + end));
                if (!fill.isNone() && n >= extra) part.push(fill);
                out.push(part);
            }
            return out;
        }
        if (name == "truncate") {
            std::string s = toText(v);
            int64_t length = arg(a, k, 0, "length", Value(255)).asInteger();
            bool killwords = arg(a, k, 1, "killwords", Value(false)).truthy();
            std::string end = toText(arg(a, k, 2, "end", Value("...")));
            Value leewayArg = arg(a, k, 3, "leeway", Value(nullptr));
            int64_t leeway = leewayArg.isNone() ? 5 : leewayArg.asInteger();
            int64_t endLen = static_cast<int64_t>(scalarCount(end));
            if (length < endLen) fail(line, "expected length >= " + std::to_string(endLen) + ", got " + std::to_string(length));
            if (leeway < 0) fail(line, "expected leeway >= 0, got " + std::to_string(leeway));
            std::u32string u = toScalars(s);
            // A text that is only slightly too long is left whole, so that the end mark does not
            // replace just a few characters. The comparison is in characters.
            if (static_cast<int64_t>(u.size()) <= length || static_cast<int64_t>(u.size()) - length <= leeway) return Value(s);
            // The length includes the end mark. For "one two three four" with length 10, the first
            // 7 characters are "one two"; without killwords this is cut back at the last space,
            // which gives "one...".
            std::string head = fromScalars(std::u32string_view(u).substr(0, static_cast<size_t>(length - endLen)));
            if (!killwords) {
                size_t sp = head.rfind(' ');
                if (sp != std::string::npos) head.resize(sp);
            }
            return Value(head + end);
        }
        if (name == "groupby") {
            Value attribute = arg(a, k, 0, "attribute");
            Value dflt = arg(a, k, 1, "default", Value(nullptr));
            bool cs = arg(a, k, 2, "case_sensitive", Value(false)).truthy();
            // The default is folded once, however many items take it.
            const Value foldedDefault = !cs && dflt.isString() ? charge(Value(casing::lower(dflt.asString())), line) : dflt;
            auto keyOf = [&](const Value& x, bool fold) {
                Value y = attribute.isString() ? attrPath(x, attribute.asString()) : getItem(x, attribute, line);
                // A default of none means that no default was given, and a missing attribute is
                // then an error.
                if (y.isUndefined() && !dflt.isNone()) return fold ? foldedDefault : dflt;
                if (y.isUndefined()) fail(line, "'" + std::string(typeName(x)) + " object' has no attribute '" + toText(attribute) + "'");
                // Each folded key is a new text: a default as long as the text grouped, one
                // per character, is the square of its length.
                return fold && y.isString() ? charge(Value(casing::lower(y.asString())), line) : y;
            };
            auto items = sequence(v, line);
            std::vector<std::pair<Value, Value>> keyed;
            // The keys are computed once for each item before sorting, so the comparisons do not
            // fold texts again. The sort is stable, so items in a group keep their order.
            for (auto& x : items) keyed.emplace_back(keyOf(x, !cs), x);
            std::stable_sort(keyed.begin(), keyed.end(), [&](auto& l, auto& r) { return compare(l.first, r.first, line) < 0; });
            Value out = Value::list();
            for (size_t i = 0; i < keyed.size();) {
                size_t j = i;
                Value group = Value::list();
                while (j < keyed.size() && keyed[j].first == keyed[i].first) group.push(keyed[j++].second);
                // Groups are formed on the folded key, but the reported key is that of the first
                // item as it was written: "Paris" and "paris" form one group, named after
                // whichever came first.
                out.push(Value::tuple({cs ? keyed[i].first : keyOf(group.asArray()[0], false), group}));
                i = j;
            }
            return out;
        }
        fail(line, "unknown filter '" + name + "'");
    }

    template <typename Key>
    void sortValues(std::vector<Value>& items, Key key, bool caseSensitive, bool reverse, int line) {
        auto norm = [&](const Value& x) {
            Value kx = key(x);
            if (!caseSensitive && kx.isString()) return Value(casing::lower(kx.asString()));
            return kx;
        };
        // The sort is stable, and reverse flips the comparison instead of the finished list, so
        // items with equal keys keep their original order in both directions. Keys are normalised
        // in each comparison, which costs a lowercase copy for texts.
        std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
            int c = compare(norm(x), norm(y), line);
            return reverse ? c > 0 : c < 0;
        });
    }

    // Results of methods are charged here just like those of filters. Names that are not known for
    // the kind of value reach the error at the end of runMethod.
    Value callMethod(const Value& self, const std::string& name, Args& a, Kwargs& k, int line) { return charge(runMethod(self, name, a, k, line), line); }
    Value runMethod(const Value& self, const std::string& name, Args& a, Kwargs& k, int line) {
        if (self.isString()) {
            const std::string& s = self.asString();
            if ((name == "startswith" || name == "endswith") && a.size() > 1) {
                // Start and end are applied by cutting the text with the rules of slice, so
                // negative positions count from the end. The call is then repeated with the prefix
                // alone.
                Value sub = slice(self, a[1], a.size() > 2 ? a[2] : Value(), Value(), line);
                Args rest{a[0]};
                return callMethod(sub, name, rest, k, line);
            }
            if (name == "startswith" || name == "endswith") {
                Value p = arg(a, k, 0, "prefix");
                // A list or tuple of prefixes succeeds when any one of them matches; an empty list
                // never does.
                std::vector<Value> options = p.isArray() ? p.asArray() : std::vector<Value>{p};
                for (auto& o : options) {
                    if (!o.isString()) fail(line, name + " needs a string");
                    const std::string& x = o.asString();
                    if (x.size() <= s.size() && (name == "startswith" ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0)) return Value(true);
                }
                return Value(false);
            }
            if (name == "strip") return Value(strip(s, arg(a, k, 0, "chars"), true, true));
            if (name == "lstrip") return Value(strip(s, arg(a, k, 0, "chars"), true, false));
            if (name == "rstrip") return Value(strip(s, arg(a, k, 0, "chars"), false, true));
            if (name == "upper") return Value(casing::upper(s));
            if (name == "lower") return Value(casing::lower(s));
            if (name == "title") return Value(casing::title(s));
            if (name == "capitalize") return Value(casing::capitalize(s));
            if (name == "swapcase") return Value(casing::swapcase(s));
            if (name == "casefold") return Value(casing::casefold(s));
            if (name == "center" || name == "ljust" || name == "rjust") {
                int64_t width = arg(a, k, 0, "width", Value(0)).asInteger();
                std::string fill = toText(arg(a, k, 1, "fillchar", Value(" ")));
                // The fill must be one character, though it may have several bytes. An empty or
                // longer fill would make the count of places wrong.
                if (scalarCount(fill) != 1) fail(line, "The fill character must be exactly one character long");
                int64_t len = static_cast<int64_t>(scalarCount(s));
                if (width <= len) return Value(s);
                if (width > int64_t(limits.maxOutputBytes)) fail(line, "padding is too wide");
                int64_t total = width - len;
                // ljust puts all the padding on the right and rjust all on the left. center splits
                // it, with an odd place going to the left when the width is odd.
                int64_t left = name == "ljust" ? 0 : name == "rjust" ? total : total / 2 + (total & width & 1);
                auto pad = [&](int64_t n) {
                    std::string r;
                    for (int64_t i = 0; i < n; ++i) r += fill;
                    return r;
                };
                return Value(pad(left) + s + pad(total - left));
            }
            if (name == "partition" || name == "rpartition") {
                std::string sep = toText(arg(a, k, 0, "sep"));
                if (sep.empty()) fail(line, "empty separator");
                size_t at = name == "partition" ? s.find(sep) : s.rfind(sep);
                // A separator that does not occur leaves the text whole: in the first part for
                // partition, in the last part for rpartition.
                if (at == std::string::npos)
                    return name == "partition" ? Value::tuple({Value(s), Value(""), Value("")}) : Value::tuple({Value(""), Value(""), Value(s)});
                return Value::tuple({Value(s.substr(0, at)), Value(sep), Value(s.substr(at + sep.size()))});
            }
            if (name == "removeprefix" || name == "removesuffix") {
                std::string x = toText(arg(a, k, 0, "prefix"));
                if (name == "removeprefix") return Value(s.compare(0, x.size(), x) == 0 ? s.substr(x.size()) : s);
                return Value(x.size() <= s.size() && s.compare(s.size() - x.size(), x.size(), x) == 0 ? s.substr(0, s.size() - x.size()) : s);
            }
            if (name == "expandtabs") {
                int64_t size = arg(a, k, 0, "tabsize", Value(8)).asInteger();
                std::string out;
                int64_t col = 0;
                size_t p = 0;
                while (p < s.size()) {
                    size_t st = p;
                    char32_t c = unicode::decodeOne(s, p);
                    if (c == '\t') {
                        // Advances to the next multiple of the tab size: at column 3 with size 8 a
                        // tab is 5 spaces. A size of zero or less removes the tabs.
                        int64_t n = size > 0 ? size - col % size : 0;
                        if (n > 4096 || out.size() > limits.maxOutputBytes) fail(line, "the expanded text is too large");
                        out.append(static_cast<size_t>(n), ' ');
                        col += n;
                    } else {
                        out.append(s, st, p - st);
                        col = (c == '\n' || c == '\r') ? 0 : col + 1;
                    }
                }
                return Value(std::move(out));
            }
            if (name == "replace") {
                Value count = arg(a, k, 2, "count");
                return Value(replaceAll(s, toText(arg(a, k, 0, "old")), toText(arg(a, k, 1, "new")), count.isNumber() ? count.asInteger() : -1));
            }
            if (name == "split" || name == "rsplit") {
                Value sep = arg(a, k, 0, "sep");
                int64_t maxsplit = arg(a, k, 1, "maxsplit", Value(-1)).asInteger();
                std::vector<Value> parts;
                if (!sep.isString()) {
                    std::u32string u = toScalars(s);
                    size_t i = 0;
                    int64_t n = 0;
                    while (i < u.size()) {
                        while (i < u.size() && isSpaceScalar(u[i])) ++i;
                        if (i >= u.size()) break;
                        size_t j = i;
                        if (maxsplit >= 0 && n >= maxsplit) j = u.size();
                        else while (j < u.size() && !isSpaceScalar(u[j])) ++j;
                        std::u32string_view piece(u.data() + i, j - i);
                        if (j == u.size() && maxsplit >= 0 && n >= maxsplit) {
                            while (!piece.empty() && isSpaceScalar(piece.back())) piece.remove_suffix(1);
                        }
                        parts.emplace_back(fromScalars(piece));
                        checkItems(parts.size(), line);
                        ++n;
                        i = j;
                    }
                    return Value(std::move(parts));
                }
                const std::string& d = sep.asString();
                if (d.empty()) fail(line, "empty separator");
                if (name == "split") {
                    size_t last = 0, at;
                    int64_t n = 0;
                    // At most maxsplit cuts are made, and the rest stays whole: "a,b,c" with 1
                    // gives "a" and "b,c". Separators next to each other give empty parts, unlike
                    // white space above.
                    while ((maxsplit < 0 || n < maxsplit) && (at = s.find(d, last)) != std::string::npos) {
                        parts.emplace_back(s.substr(last, at - last));
                        checkItems(parts.size(), line);
                        last = at + d.size();
                        ++n;
                    }
                    parts.emplace_back(s.substr(last));
                } else {
                    size_t end = s.size();
                    int64_t n = 0;
                    std::vector<Value> rev;
                    // Searches from the end and collects the parts in reverse order. "a,b,c" with
                    // one cut finds the comma at 3, keeps "c" and leaves "a,b". The comparison
                    // with d.size() keeps the subtraction below from wrapping.
                    while ((maxsplit < 0 || n < maxsplit) && end >= d.size()) {
                        size_t at = s.rfind(d, end - d.size());
                        if (at == std::string::npos) break;
                        rev.emplace_back(s.substr(at + d.size(), end - at - d.size()));
                        checkItems(rev.size(), line);
                        end = at;
                        ++n;
                    }
                    rev.emplace_back(s.substr(0, end));
                    parts.assign(rev.rbegin(), rev.rend());
                }
                return Value(std::move(parts));
            }
            if (name == "splitlines") {
                std::vector<Value> parts;
                size_t start = 0;
                for (size_t i = 0; i < s.size(); ++i)
                    if (s[i] == '\n' || s[i] == '\r') {
                        parts.emplace_back(s.substr(start, i - start));
                        checkItems(parts.size(), line);
                        // A carriage return followed by a line feed is one line end.
                        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                        start = i + 1;
                    }
                // Text that ends in a line break adds no empty last line, and an empty text gives
                // an empty list.
                if (start < s.size()) parts.emplace_back(s.substr(start));
                return Value(std::move(parts));
            }
            if (name == "find" || name == "rfind" || name == "index") {
                std::string sub = toText(arg(a, k, 0, "sub"));
                size_t at = name == "rfind" ? s.rfind(sub) : s.find(sub);
                if (at == std::string::npos) {
                    if (name == "index") fail(line, "substring not found");
                    return Value(-1);
                }
                // The search gives a byte offset, and templates count characters, so the text
                // before the match is counted: in "éa" the a is at byte 2 but at position 1.
                return Value(static_cast<long long>(scalarCount(s.substr(0, at))));
            }
            if (name == "count") {
                std::string sub = toText(arg(a, k, 0, "sub"));
                // An empty text is found before each character and at the end, so "abc" gives 4.
                // It has to be answered here, since the loop below would never advance.
                if (sub.empty()) return Value(static_cast<long long>(scalarCount(s) + 1));
                long long n = 0;
                // Goes on after each match, so matches do not overlap: "aa" occurs once in "aaa".
                for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
                return Value(n);
            }
            if (name == "join") {
                std::string out;
                bool first = true;
                for (auto& x : sequence(arg(a, k, 0, "iterable"), line)) {
                    if (!first) out += s;
                    first = false;
                    out += toText(x);
                    checkText(out.size());
                }
                return Value(std::move(out));
            }
            if (name == "format") return Value(strFormat(s, a, k, line));
            if (name == "zfill") {
                int64_t width = arg(a, k, 0, "width", Value(0)).asInteger();
                int64_t len = static_cast<int64_t>(scalarCount(s));
                if (width <= len || width > 4096) return Value(s);
                // A sign stays in front of the zeros: "-7" with width 4 becomes "-007".
                size_t signLen = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
                return Value(s.substr(0, signLen) + std::string(static_cast<size_t>(width - len), '0') + s.substr(signLen));
            }
            auto all = [&](auto pred) {
                // An empty text has no character that could satisfy the test, so the answer is
                // false and not vacuously true.
                if (s.empty()) return Value(false);
                size_t p = 0;
                while (p < s.size())
                    if (!pred(unicode::decodeOne(s, p))) return Value(false);
                return Value(true);
            };
            if (name == "isdigit") return all([](char32_t c) { return (unicode::category(c) & unicode::Nd) != 0; });
            if (name == "isalpha") return all([](char32_t c) { return (unicode::category(c) & unicode::L) != 0; });
            if (name == "isalnum") return all([](char32_t c) { return (unicode::category(c) & (unicode::L | unicode::N)) != 0; });
            if (name == "isspace") return all(isSpaceScalar);
            if (name == "isupper") return Value(casing::isUpper(s));
            if (name == "islower") return Value(casing::isLower(s));
            if (name == "isdecimal") return all([](char32_t c) { return (unicode::category(c) & unicode::Nd) != 0; });
            if (name == "isnumeric") return all([](char32_t c) { return (unicode::category(c) & unicode::N) != 0; });
        }
        if (self.isObject()) {
            if (name == "items") return filter("items", self, a, k, line);
            if (name == "keys") {
                std::vector<Value> keys;
                for (auto& [kk, _] : self.asObject()) keys.push_back(decodeKey(kk));
                return Value(std::move(keys));
            }
            if (name == "values") {
                std::vector<Value> vals;
                for (auto& [_, vv] : self.asObject()) vals.push_back(vv);
                return Value(std::move(vals));
            }
            if (name == "copy") {
                Value c = Value::map();
                // The copy is shallow: the entries are copied into a map of their own, with their
                // order and encoded keys kept.
                c.asObject() = self.asObject();
                return c;
            }
            if (name == "get") {
                Value key = arg(a, k, 0, "key");
                if (const Value* v = lookupKey(self, key)) return *v;
                // The default applies only when the key is missing; an entry that holds none is
                // returned as it is. Without a default the result is none, not undefined.
                return arg(a, k, 1, "default", Value(nullptr));
            }
        }
        if (self.isArray()) {
            if (name == "index") {
                Value x = arg(a, k, 0, "value");
                for (size_t i = 0; i < self.size(); ++i)
                    if (self.asArray()[i] == x) return Value(static_cast<long long>(i));
                fail(line, "value is not in list");
            }
            if (name == "count") {
                Value x = arg(a, k, 0, "value");
                long long n = 0;
                for (auto& y : self.asArray()) n += y == x;
                return Value(n);
            }
            if (name == "copy") return Value(Value::Array(self.asArray()));
        }
        fail(line, std::string("'") + typeName(self) + "' object has no attribute '" + name + "'");
    }
};

// The text that output, joining and text filters use. It differs from repr in that a text stands
// for itself without quotes and undefined prints as nothing; lists and maps are printed as repr
// prints them, so texts inside them are quoted.
std::string toText(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined: return "";
    case Value::Kind::none: return "None";
    case Value::Kind::boolean: return v.asBool() ? "True" : "False";
    case Value::Kind::integer: return std::to_string(v.asInteger());
    case Value::Kind::number: {
        if (v.isBigInteger()) return v.bigIntegerText();
        double d = v.asNumber();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        return pythonFloat(d);
    }
    case Value::Kind::string: return v.asString();
    case Value::Kind::array:
    case Value::Kind::object: return repr(v);
    case Value::Kind::function: return "<function>";
    }
    return "";
}

void chargeVisits(size_t n) {
    // Outside a rendering there is no budget, so comparing values there costs nothing and cannot
    // fail.
    if (!visitsLeft) return;
    if (n > *visitsLeft) {
        *visitsLeft = 0;
        fail(0, "the template compared or hashed more than its limit of nested values");
    }
    *visitsLeft -= n;
}

void checkTextSize(size_t size) { checkText(size); }

std::string render(const Template& tpl, const Value& context, const TemplateLimits& limits) {
    Interpreter in(limits);
    // The budget lives on this stack frame, and the thread-local pointer refers to it. Bounds is
    // declared later and so destroyed earlier, which resets the pointer before the variable goes.
    uint64_t visits = limits.maxLoopIterations;
    struct Bounds {
        // The previous bounds are remembered and put back on return and on an exception, so a
        // rendering started while another is under way leaves the outer one's limits intact.
        size_t savedText = textLimit;
        uint64_t* savedVisits = visitsLeft;
        Bounds(size_t limit, uint64_t* visits) {
            textLimit = limit;
            visitsLeft = visits;
        }
        ~Bounds() {
            textLimit = savedText;
            visitsLeft = savedVisits;
        }
    } boundsDuringRender(limits.maxOutputBytes, &visits);
    // The entries become globals, which the template can reassign at the top level without
    // touching the caller's map. A context that is not a map gives no variables at all.
    if (context.isObject())
        for (auto& [k, v] : context.asObject()) in.globals.set(k, v);
    std::string out;
    // The top level runs directly in the globals, so a name set there is visible to macros when
    // they are called later.
    in.exec(tpl.body, in.globals, out);
    return out;
}

} // namespace tokenizers::jinja
