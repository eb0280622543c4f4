#include "Tokenizers/Jinja/Interpreter.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

namespace tokenizers {
std::string pythonFloat(double d);
std::string jsonDump(const Value& v, int indent, const std::string& itemSep, const std::string& keySep, bool sortKeys, bool ascii);
} // namespace tokenizers

namespace tokenizers::jinja {

using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;

[[noreturn]] void fail(int line, const std::string& what) {
    throw TemplateError("Chat template error on line " + std::to_string(line) + ": " + what);
}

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
size_t scalarCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string repr(const Value& v);

std::string reprString(const std::string& s) {
    bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    char q = single ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else out.push_back(static_cast<char>(c));
    }
    out.push_back(q);
    return out;
}

std::string repr(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::string: return reprString(v.asString());
    case Value::Kind::array: {
        bool tuple = v.isTuple();
        std::string s = tuple ? "(" : "[";
        bool first = true;
        for (auto& x : v.asArray()) {
            if (!first) s += ", ";
            first = false;
            s += repr(x);
        }
        if (tuple && v.size() == 1) s += ",";
        return s + (tuple ? ")" : "]");
    }
    case Value::Kind::object: {
        std::string s = "{";
        bool first = true;
        for (auto& [k, x] : v.asObject()) {
            if (!first) s += ", ";
            first = false;
            s += reprString(k) + ": " + repr(x);
        }
        return s + "}";
    }
    default: return toText(v);
    }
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

bool isSpaceScalar(char32_t c) { return unicode::isWhitespace(c); }

std::string strip(const std::string& s, const Value& chars, bool left, bool right) {
    std::u32string u = toScalars(s);
    std::u32string set = chars.isString() ? toScalars(chars.asString()) : std::u32string();
    auto drop = [&](char32_t c) { return chars.isString() ? set.find(c) != std::u32string::npos : isSpaceScalar(c); };
    size_t a = 0, b = u.size();
    if (left) while (a < b && drop(u[a])) ++a;
    if (right) while (b > a && drop(u[b - 1])) --b;
    return fromScalars(std::u32string_view(u).substr(a, b - a));
}

std::string replaceAll(const std::string& s, const std::string& from, const std::string& to, int64_t count = -1) {
    if (from.empty()) return s;
    std::string out;
    size_t last = 0, at;
    int64_t n = 0;
    while ((count < 0 || n < count) && (at = s.find(from, last)) != std::string::npos) {
        out.append(s, last, at - last);
        out += to;
        last = at + from.size();
        ++n;
    }
    out.append(s, last);
    return out;
}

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

struct Builtin : Callable {
    std::function<Value(Interpreter&, Args&, Kwargs&)> fn;
    explicit Builtin(std::function<Value(Interpreter&, Args&, Kwargs&)> f) : fn(std::move(f)) {}
    Value call(Interpreter& in, Args& a, Kwargs& k) const override { return fn(in, a, k); }
};

Value builtin(std::function<Value(Interpreter&, Args&, Kwargs&)> f) {
    return Value(std::shared_ptr<const Callable>(std::make_shared<Builtin>(std::move(f))));
}

const Value* kwarg(const Kwargs& k, std::string_view name) {
    for (auto& [n, v] : k)
        if (n == name) return &v;
    return nullptr;
}

// Positional argument i, else keyword `name`, else `fallback`.
Value arg(const Args& a, const Kwargs& k, size_t i, std::string_view name, Value fallback = {}) {
    if (i < a.size()) return a[i];
    if (const Value* v = kwarg(k, name)) return *v;
    return fallback;
}

} // namespace

class Interpreter {
public:
    Interpreter(const TemplateLimits& l) : limits(l) {}

    enum class Flow { normal, breakLoop, continueLoop };

    const TemplateLimits& limits;
    Scope globals;
    uint64_t iterations = 0;
    int callDepth = 0;
    std::set<const void*> namespaces;

    void emit(std::string& out, std::string_view s, int line) {
        out.append(s);
        if (out.size() > limits.maxOutputBytes) fail(line, "the rendered chat is larger than " + std::to_string(limits.maxOutputBytes) + " bytes");
    }

    void countIteration(int line) {
        if (++iterations > limits.maxLoopIterations) fail(line, "the template ran more than " + std::to_string(limits.maxLoopIterations) + " loop iterations");
    }

    Flow exec(const Body& body, Scope& scope, std::string& out) {
        for (auto& st : body) {
            Flow f = execOne(*st, scope, out);
            if (f != Flow::normal) return f;
        }
        return Flow::normal;
    }

    Flow execOne(const Stmt& s, Scope& scope, std::string& out) {
        switch (s.kind) {
        case Stmt::textChunk: emit(out, s.text, s.line); return Flow::normal;
        case Stmt::output: emit(out, toText(eval(*s.expr, scope)), s.line); return Flow::normal;
        case Stmt::ifs:
            for (auto& [cond, body] : s.branches)
                if (eval(*cond, scope).truthy()) return exec(body, scope, out);
            return exec(s.elseBody, scope, out);
        case Stmt::fors: return execFor(s, scope, out);
        case Stmt::set: {
            Value v = eval(*s.expr, scope);
            if (s.target) {
                Value obj = eval(*s.target->args[0], scope);
                if (!obj.isObject() || !namespaces.count(&obj.asObject())) fail(s.line, "only namespace objects can have attributes assigned");
                obj.set(s.target->name, std::move(v));
            } else if (s.names.size() == 1) {
                scope.set(s.names[0], std::move(v));
            } else {
                auto items = iterate(v, s.line);
                if (items.size() != s.names.size()) fail(s.line, "cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(s.names.size()) + " names");
                for (size_t k = 0; k < items.size(); ++k) scope.set(s.names[k], items[k]);
            }
            return Flow::normal;
        }
        case Stmt::setBlock: {
            std::string buf;
            exec(s.body, scope, buf);
            Value v(std::move(buf));
            for (auto& f : s.filters) v = applyFilter(*f, std::move(v), scope);
            scope.set(s.names[0], std::move(v));
            return Flow::normal;
        }
        case Stmt::macro: {
            scope.set(s.text, Value(std::shared_ptr<const Callable>(std::make_shared<Macro>(&s, s.body, s.params))));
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
            kw.emplace_back("caller", Value(std::shared_ptr<const Callable>(std::make_shared<Caller>(&s, &scope))));
            emit(out, toText(invoke(fn, a, kw, s.line)), s.line);
            return Flow::normal;
        }
        case Stmt::filterBlock: {
            std::string buf;
            exec(s.body, scope, buf);
            Value v(std::move(buf));
            for (auto& f : s.filters) v = applyFilter(*f, std::move(v), scope);
            emit(out, toText(v), s.line);
            return Flow::normal;
        }
        case Stmt::breakLoop: return Flow::breakLoop;
        case Stmt::continueLoop: return Flow::continueLoop;
        case Stmt::block: return exec(s.body, scope, out);
        case Stmt::doExpr: eval(*s.expr, scope); return Flow::normal;
        }
        return Flow::normal;
    }

    void bindTargets(Scope& sc, const std::vector<std::string>& names, const Value& item, int line) {
        if (names.size() == 1) {
            sc.set(names[0], item);
            return;
        }
        auto parts = iterate(item, line);
        if (parts.size() != names.size()) fail(line, "cannot unpack " + std::to_string(parts.size()) + " values into " + std::to_string(names.size()) + " loop variables");
        for (size_t k = 0; k < names.size(); ++k) sc.set(names[k], parts[k]);
    }

    Flow execFor(const Stmt& s, Scope& scope, std::string& out) {
        Value seq = eval(*s.expr, scope);
        std::vector<Value> items = iterate(seq, s.line);
        if (s.cond) {
            std::vector<Value> kept;
            for (auto& it : items) {
                countIteration(s.line);
                Scope f{&scope, {}};
                bindTargets(f, s.names, it, s.line);
                if (eval(*s.cond, f).truthy()) kept.push_back(it);
            }
            items = std::move(kept);
        }
        if (items.empty()) return exec(s.elseBody, scope, out);
        size_t n = items.size();
        for (size_t k = 0; k < n; ++k) {
            countIteration(s.line);
            Scope inner{&scope, {}};
            bindTargets(inner, s.names, items[k], s.line);
            Value loop = Value::map({
                {"index", Value(static_cast<long long>(k + 1))},
                {"index0", Value(static_cast<long long>(k))},
                {"revindex", Value(static_cast<long long>(n - k))},
                {"revindex0", Value(static_cast<long long>(n - k - 1))},
                {"first", Value(k == 0)},
                {"last", Value(k + 1 == n)},
                {"length", Value(static_cast<long long>(n))},
                {"depth", Value(1)},
                {"depth0", Value(0)},
                {"previtem", k > 0 ? items[k - 1] : Value()},
                {"nextitem", k + 1 < n ? items[k + 1] : Value()},
            });
            size_t index = k;
            loop.set("cycle", builtin([index](Interpreter&, Args& a, Kwargs&) -> Value {
                if (a.empty()) throw TemplateError("Chat template error: loop.cycle needs at least one value");
                return a[index % a.size()];
            }));
            inner.set("loop", std::move(loop));
            Flow f = exec(s.body, inner, out);
            if (f == Flow::breakLoop) break;
        }
        return Flow::normal;
    }

    std::vector<Value> iterate(const Value& v, int line) {
        switch (v.kind()) {
        case Value::Kind::undefined: return {};
        case Value::Kind::array: return v.asArray();
        case Value::Kind::object: {
            std::vector<Value> keys;
            for (auto& [k, _] : v.asObject()) keys.emplace_back(k);
            return keys;
        }
        case Value::Kind::string: {
            std::vector<Value> chars;
            size_t p = 0;
            const std::string& s = v.asString();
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

    struct Macro : Callable {
        const Stmt* stmt;
        const Body& body;
        const std::vector<std::pair<std::string, ExprPtr>>& params;
        Macro(const Stmt* s, const Body& b, const std::vector<std::pair<std::string, ExprPtr>>& p) : stmt(s), body(b), params(p) {}
        Value call(Interpreter& in, Args& a, Kwargs& k) const override {
            return in.callMacro(stmt->line, body, params, &in.globals, a, k);
        }
    };
    struct Caller : Callable {
        const Stmt* stmt;
        Scope* scope;
        Caller(const Stmt* s, Scope* sc) : stmt(s), scope(sc) {}
        Value call(Interpreter& in, Args& a, Kwargs& k) const override {
            return in.callMacro(stmt->line, stmt->body, stmt->params, scope, a, k);
        }
    };

    Value callMacro(int line, const Body& body, const std::vector<std::pair<std::string, ExprPtr>>& params, Scope* parent, Args& a, Kwargs& k) {
        if (++callDepth > limits.maxCallDepth) fail(line, "macro calls nest deeper than " + std::to_string(limits.maxCallDepth));
        struct Depth { int& d; ~Depth() { --d; } } depth{callDepth};
        Scope sc{parent, {}};
        std::vector<bool> bound(params.size(), false);
        for (size_t p = 0; p < params.size() && p < a.size(); ++p) {
            sc.set(params[p].first, a[p]);
            bound[p] = true;
        }
        Value extraArgs = Value::tuple({});
        for (size_t p = params.size(); p < a.size(); ++p) extraArgs.push(a[p]);
        Value extraKw = Value::map();
        for (auto& [n, v] : k) {
            bool found = false;
            for (size_t p = 0; p < params.size(); ++p)
                if (params[p].first == n) {
                    sc.set(n, v);
                    bound[p] = true;
                    found = true;
                }
            if (!found) {
                if (n == "caller") sc.set(n, v);
                else extraKw.set(n, v);
            }
        }
        for (size_t p = 0; p < params.size(); ++p)
            if (!bound[p]) sc.set(params[p].first, params[p].second ? eval(*params[p].second, sc) : Value());
        sc.set("varargs", extraArgs);
        sc.set("kwargs", extraKw);
        std::string buf;
        exec(body, sc, buf);
        return Value(std::move(buf));
    }

    Value invoke(const Value& fn, Args& a, Kwargs& k, int line) {
        if (!fn.isFunction()) fail(line, std::string("'") + typeName(fn) + "' object is not callable");
        return fn.asFunction()->call(*this, a, k);
    }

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
        case Expr::literal: return e.value;
        case Expr::variable: {
            if (const Value* v = scope.find(e.name)) return *v;
            return globalFunction(e.name);
        }
        case Expr::attr: {
            Value obj = eval(*e.args[0], scope);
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
            Value parts[3];
            for (int k = 0; k < 3; ++k)
                if (e.args[size_t(k) + 1]) parts[k] = eval(*e.args[size_t(k) + 1], scope);
            return slice(obj, parts[0], parts[1], parts[2], e.line);
        }
        case Expr::call: {
            const Expr& callee = *e.args[0];
            Args a;
            for (size_t k = 1; k < e.args.size(); ++k) a.push_back(eval(*e.args[k], scope));
            Kwargs kw;
            for (auto& [n, x] : e.kwargs) kw.emplace_back(n, eval(*x, scope));
            if (callee.kind == Expr::attr) {
                Value obj = eval(*callee.args[0], scope);
                if (obj.isUndefined()) fail(e.line, "'" + describe(*callee.args[0]) + "' is undefined");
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
            return Value(r != e.negated);
        }
        case Expr::unary: {
            Value v = eval(*e.args[0], scope);
            if (e.name == "not") return Value(!v.truthy());
            if (!v.isNumber() && !v.isBool()) fail(e.line, std::string("bad operand type for unary ") + e.name + ": '" + typeName(v) + "'");
            if (e.name == "+") return v.isBool() ? Value(static_cast<long long>(v.asInteger())) : v;
            if (v.kind() == Value::Kind::number) return Value(-v.asNumber());
            if (v.asInteger() == INT64_MIN) return Value(-v.asNumber());
            return Value(static_cast<long long>(-v.asInteger()));
        }
        case Expr::binary: return binary(e, scope);
        case Expr::cond:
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
                d.set(key.isString() ? key.asString() : toText(key), eval(*e.args[k + 1], scope));
            }
            return d;
        }
        }
        return Value();
    }

    Value globalFunction(const std::string& name) {
        if (name == "raise_exception")
            return builtin([](Interpreter&, Args& a, Kwargs& k) -> Value {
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
                for (int64_t x = start; step > 0 ? x < stop : x > stop;) {
                    if (out.size() >= in.limits.maxLoopIterations) throw TemplateError("Chat template error: range is too long");
                    out.push(Value(static_cast<long long>(x)));
                    if (__builtin_add_overflow(x, step, &x)) break;
                }
                return out;
            });
        if (name == "namespace" || name == "dict")
            return builtin([name](Interpreter& in, Args& a, Kwargs& k) -> Value {
                Value obj = Value::map();
                for (auto& x : a)
                    if (x.isObject())
                        for (auto& [kk, vv] : x.asObject()) obj.set(kk, vv);
                for (auto& [kk, vv] : k) obj.set(kk, vv);
                if (name == "namespace") in.namespaces.insert(&obj.asObject());
                return obj;
            });
        return Value();
    }

    Value getAttr(const Value& obj, const std::string& name) {
        if (obj.isObject()) {
            if (const Value* v = obj.find(name)) return *v;
        }
        static const std::set<std::string> stringMethods = {"startswith", "endswith", "strip", "lstrip", "rstrip", "split", "rsplit", "replace", "upper", "lower", "title", "capitalize", "find", "rfind", "index", "count", "join", "format", "splitlines", "isdigit", "isalpha", "isalnum", "isspace", "isupper", "islower", "zfill"};
        static const std::set<std::string> dictMethods = {"items", "keys", "values", "get"};
        static const std::set<std::string> listMethods = {"index", "count"};
        bool method = (obj.isString() && stringMethods.count(name)) || (obj.isObject() && dictMethods.count(name)) || (obj.isArray() && listMethods.count(name));
        if (method) {
            Value self = obj;
            return builtin([self, name](Interpreter& in, Args& a, Kwargs& k) -> Value { return in.callMethod(self, name, a, k, 0); });
        }
        return Value();
    }

    static int64_t normIndex(int64_t i, size_t n) { return i < 0 ? i + static_cast<int64_t>(n) : i; }

    Value getItem(const Value& obj, const Value& key, int line) {
        if (obj.isObject()) {
            if (key.isString()) {
                if (const Value* v = obj.find(key.asString())) return *v;
                return Value();
            }
            if (const Value* v = obj.find(toText(key))) return *v;
            return Value();
        }
        if (obj.isArray()) {
            if (!key.isInteger() && !key.isBool()) fail(line, "list indices must be integers");
            int64_t i = normIndex(key.asInteger(), obj.size());
            if (i < 0 || i >= static_cast<int64_t>(obj.size())) return Value();
            return obj.asArray()[static_cast<size_t>(i)];
        }
        if (obj.isString()) {
            if (!key.isInteger()) fail(line, "string indices must be integers");
            std::u32string u = toScalars(obj.asString());
            int64_t i = normIndex(key.asInteger(), u.size());
            if (i < 0 || i >= static_cast<int64_t>(u.size())) return Value();
            return Value(fromScalars(u.substr(static_cast<size_t>(i), 1)));
        }
        if (key.isString()) return getAttr(obj, key.asString());
        return Value();
    }

    Value slice(const Value& obj, const Value& a, const Value& b, const Value& c, int line) {
        int64_t step = c.isNumber() ? c.asInteger() : 1;
        if (step == 0) fail(line, "slice step cannot be zero");
        auto pick = [&](size_t n, auto&& take) {
            int64_t len = static_cast<int64_t>(n);
            auto clamp = [&](const Value& v, int64_t dflt) -> int64_t {
                if (!v.isNumber()) return dflt;
                int64_t x = v.asInteger();
                if (x < 0) x += len;
                if (step > 0) return std::clamp<int64_t>(x, 0, len);
                return std::clamp<int64_t>(x, -1, len - 1);
            };
            int64_t start = clamp(a, step > 0 ? 0 : len - 1);
            int64_t stop = clamp(b, step > 0 ? len : -1);
            for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) take(static_cast<size_t>(i));
        };
        if (obj.isArray()) {
            Value out = Value::list();
            pick(obj.size(), [&](size_t i) { out.push(obj.asArray()[i]); });
            return out;
        }
        if (obj.isString()) {
            std::u32string u = toScalars(obj.asString()), r;
            pick(u.size(), [&](size_t i) { r.push_back(u[i]); });
            return Value(fromScalars(r));
        }
        if (obj.isUndefined()) return Value();
        fail(line, std::string("'") + typeName(obj) + "' object is not subscriptable");
    }

    static int compare(const Value& a, const Value& b, int line) {
        if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
            double x = a.asNumber(), y = b.asNumber();
            if (a.isInteger() && b.isInteger()) return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger();
            return x < y ? -1 : x > y;
        }
        if (a.isString() && b.isString()) return a.asString().compare(b.asString()) < 0 ? -1 : a.asString() == b.asString() ? 0 : 1;
        if (a.isArray() && b.isArray()) {
            auto& x = a.asArray();
            auto& y = b.asArray();
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                int c = compare(x[i], y[i], line);
                if (c) return c;
            }
            return x.size() < y.size() ? -1 : x.size() > y.size();
        }
        fail(line, std::string("'<' not supported between instances of '") + typeName(a) + "' and '" + typeName(b) + "'");
    }

    static bool contains(const Value& container, const Value& item, int line) {
        if (container.isString()) {
            if (!item.isString()) fail(line, "'in <string>' requires string as left operand");
            return container.asString().find(item.asString()) != std::string::npos;
        }
        if (container.isArray()) {
            for (auto& x : container.asArray())
                if (x == item) return true;
            return false;
        }
        if (container.isObject()) return item.isString() && container.find(item.asString());
        if (container.isUndefined() || container.isNone()) return false;
        fail(line, std::string("argument of type '") + typeName(container) + "' is not iterable");
    }

    Value arithmetic(const std::string& op, const Value& l, const Value& r, int line) {
        bool nums = (l.isNumber() || l.isBool()) && (r.isNumber() || r.isBool());
        if (op == "+") {
            if (l.isString() && r.isString()) return Value(l.asString() + r.asString());
            if (l.isArray() && r.isArray()) {
                Value::Array a = l.asArray();
                a.insert(a.end(), r.asArray().begin(), r.asArray().end());
                return Value(std::move(a));
            }
        }
        if (op == "*" && ((l.isString() && r.isInteger()) || (l.isInteger() && r.isString()))) {
            const Value& s = l.isString() ? l : r;
            int64_t n = l.isString() ? r.asInteger() : l.asInteger();
            if (n > 0 && s.size() * static_cast<size_t>(n) > limits.maxOutputBytes) fail(line, "string repetition is too large");
            std::string out;
            for (int64_t k = 0; k < n; ++k) out += s.asString();
            return Value(std::move(out));
        }
        if (op == "%" && l.isString()) return Value(percentFormat(l.asString(), r, line));
        if (!nums) fail(line, "unsupported operand types for " + op + ": '" + typeName(l) + "' and '" + typeName(r) + "'");
        bool ints = !(l.kind() == Value::Kind::number) && !(r.kind() == Value::Kind::number);
        if (op == "/") {
            if (r.asNumber() == 0) fail(line, "division by zero");
            return Value(l.asNumber() / r.asNumber());
        }
        if (ints) {
            // Integers overflowing 64 bits continue as floating point (Python's are unbounded).
            int64_t a = l.asInteger(), b = r.asInteger(), res;
            if (op == "+") return __builtin_add_overflow(a, b, &res) ? Value(double(a) + double(b)) : Value(static_cast<long long>(res));
            if (op == "-") return __builtin_sub_overflow(a, b, &res) ? Value(double(a) - double(b)) : Value(static_cast<long long>(res));
            if (op == "*") return __builtin_mul_overflow(a, b, &res) ? Value(double(a) * double(b)) : Value(static_cast<long long>(res));
            if (op == "//" || op == "%") {
                if (b == 0) fail(line, "integer division or modulo by zero");
                if (b == -1) return op == "%" ? Value(0) : (a == INT64_MIN ? Value(-double(a)) : Value(static_cast<long long>(-a)));
                int64_t q = a / b, m = a % b;
                if (m != 0 && ((m < 0) != (b < 0))) { --q; m += b; }
                return Value(static_cast<long long>(op == "//" ? q : m));
            }
            if (op == "**") {
                if (b < 0) return Value(std::pow(double(a), double(b)));
                if (a == 0 || a == 1) return Value(static_cast<long long>(b == 0 ? 1 : a));
                if (a == -1) return Value(b % 2 ? -1 : 1);
                res = 1;
                for (int64_t k = 0; k < b; ++k) // |a| >= 2 overflows within 64 steps
                    if (__builtin_mul_overflow(res, a, &res)) return Value(std::pow(double(a), double(b)));
                return Value(static_cast<long long>(res));
            }
        }
        double a = l.asNumber(), b = r.asNumber();
        if (op == "+") return Value(a + b);
        if (op == "-") return Value(a - b);
        if (op == "*") return Value(a * b);
        if (op == "//" || op == "%") {
            if (b == 0) fail(line, "float division by zero");
            double q = std::floor(a / b);
            return Value(op == "//" ? q : a - q * b);
        }
        if (op == "**") return Value(std::pow(a, b));
        fail(line, "unknown operator " + op);
    }

    // Python's "%" formatting: flags, width and precision with s, r, d, i, f, e, g, x, o and %.
    std::string percentFormat(const std::string& fmt, const Value& args, int line) {
        std::vector<Value> list = args.isArray() ? args.asArray() : std::vector<Value>{args};
        std::string out;
        size_t ai = 0;
        for (size_t i = 0; i < fmt.size(); ++i) {
            if (fmt[i] != '%') {
                out.push_back(fmt[i]);
                continue;
            }
            size_t start = i++;
            while (i < fmt.size() && std::strchr("-+ 0#", fmt[i])) ++i;
            while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
            if (i < fmt.size() && fmt[i] == '.') {
                ++i;
                while (i < fmt.size() && isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
            }
            if (i >= fmt.size()) fail(line, "incomplete format");
            char c = fmt[i];
            if (c == '%') {
                out.push_back('%');
                continue;
            }
            std::string conversion = fmt.substr(start, i - start);
            if (conversion.size() > 12) fail(line, "format conversion too long");
            // Flags that C leaves undefined for a conversion are dropped, as Python ignores them.
            auto dropFlags = [&](const char* flags) {
                size_t k = 1;
                while (k < conversion.size() && std::strchr("-+ 0#", conversion[k])) {
                    if (std::strchr(flags, conversion[k])) conversion.erase(k, 1);
                    else ++k;
                }
            };
            if (c == 's' || c == 'r') dropFlags("+ 0#");
            else if (c == 'd' || c == 'i') dropFlags("#");
            if (ai >= list.size()) fail(line, "not enough arguments for format string");
            const Value& v = list[ai++];
            char buf[512];
            if (c == 's' || c == 'r') {
                std::string text = c == 's' ? toText(v) : repr(v);
                if (conversion == "%") out += text;
                else {
                    std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), text.c_str());
                    out += buf;
                }
            } else if (c == 'd' || c == 'i' || c == 'x' || c == 'X' || c == 'o') {
                if (!v.isNumber() && !v.isBool()) fail(line, std::string("%") + c + " format: a number is required");
                std::snprintf(buf, sizeof buf, (conversion + "ll" + (c == 'i' ? 'd' : c)).c_str(), static_cast<long long>(v.asInteger()));
                out += buf;
            } else if (c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G') {
                if (!v.isNumber() && !v.isBool()) fail(line, std::string("%") + c + " format: a number is required");
                std::snprintf(buf, sizeof buf, (conversion + c).c_str(), v.asNumber());
                out += buf;
            } else {
                fail(line, std::string("unsupported format character '") + c + "'");
            }
        }
        return out;
    }

    Value binary(const Expr& e, Scope& scope) {
        const std::string& op = e.name;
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
        if (op == "~") return Value(toText(l) + toText(r));
        return arithmetic(op, l, r, e.line);
    }

    bool applyTest(const std::string& name, const Value& v, const Args& a, int line) {
        auto need = [&](size_t n) {
            if (a.size() < n) fail(line, "test '" + name + "' needs an argument");
        };
        if (name == "defined") return !v.isUndefined();
        if (name == "undefined") return v.isUndefined();
        if (name == "none") return v.isNone();
        if (name == "string") return v.isString();
        if (name == "number") return v.isNumber();
        if (name == "integer") return v.isInteger();
        if (name == "float") return v.kind() == Value::Kind::number;
        if (name == "boolean") return v.isBool();
        if (name == "true") return v.isBool() && v.asBool();
        if (name == "false") return v.isBool() && !v.asBool();
        if (name == "mapping") return v.isObject();
        if (name == "iterable") return v.isArray() || v.isObject() || v.isString();
        if (name == "sequence") return v.isArray() || v.isObject() || v.isString();
        if (name == "callable") return v.isFunction();
        if (name == "odd") return v.isNumber() && (v.asInteger() % 2) != 0;
        if (name == "even") return v.isNumber() && (v.asInteger() % 2) == 0;
        if (name == "divisibleby") { need(1); int64_t d = a[0].asInteger(); return d != 0 && v.asInteger() % d == 0; }
        if (name == "lower") return v.isString() && unicode::lowercase(v.asString()) == v.asString();
        if (name == "upper") return v.isString() && unicode::uppercase(v.asString()) == v.asString();
        if (name == "in") { need(1); return contains(a[0], v, line); }
        if (name == "eq" || name == "equalto" || name == "==" || name == "sameas") { need(1); return v == a[0]; }
        if (name == "ne" || name == "!=") { need(1); return !(v == a[0]); }
        if (name == "lt" || name == "lessthan" || name == "<") { need(1); return compare(v, a[0], line) < 0; }
        if (name == "le" || name == "<=") { need(1); return compare(v, a[0], line) <= 0; }
        if (name == "gt" || name == "greaterthan" || name == ">") { need(1); return compare(v, a[0], line) > 0; }
        if (name == "ge" || name == ">=") { need(1); return compare(v, a[0], line) >= 0; }
        if (name == "escaped") return false;
        fail(line, "unknown test '" + name + "'");
    }

    Value applyFilter(const Expr& f, Value v, Scope& scope) {
        Args a;
        for (size_t k = 1; k < f.args.size(); ++k) a.push_back(eval(*f.args[k], scope));
        Kwargs kw;
        for (auto& [n, x] : f.kwargs) kw.emplace_back(n, eval(*x, scope));
        return filter(f.name, std::move(v), a, kw, f.line);
    }

    Value attrPath(const Value& v, const std::string& path) {
        Value cur = v;
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
            if (digits && cur.isArray()) cur = getItem(cur, Value(std::stoll(part)), 0);
            else cur = cur.isObject() ? getItem(cur, Value(part), 0) : getAttr(cur, part);
            if (dot == std::string::npos) return cur;
            start = dot + 1;
        }
    }

    std::vector<Value> sequence(const Value& v, int line) { return iterate(v, line); }

    Value filter(const std::string& name, Value v, Args& a, Kwargs& k, int line) {
        if (name == "length" || name == "count") {
            if (v.isString()) return Value(static_cast<long long>(scalarCount(v.asString())));
            if (v.isArray() || v.isObject()) return Value(static_cast<long long>(v.size()));
            if (v.isUndefined()) return Value(0);
            fail(line, std::string("object of type '") + typeName(v) + "' has no len()");
        }
        if (name == "string") return Value(toText(v));
        if (name == "safe" || name == "pprint") return name == "safe" ? v : Value(repr(v));
        if (name == "trim") return Value(strip(toText(v), arg(a, k, 0, "chars"), true, true));
        if (name == "upper") return Value(unicode::uppercase(toText(v)));
        if (name == "lower") return Value(unicode::lowercase(toText(v)));
        if (name == "capitalize" || name == "title") return callMethod(Value(toText(v)), name, a, k, line);
        if (name == "replace") {
            Value count = arg(a, k, 2, "count");
            return Value(replaceAll(toText(v), toText(arg(a, k, 0, "old")), toText(arg(a, k, 1, "new")), count.isNumber() ? count.asInteger() : -1));
        }
        if (name == "default" || name == "d") {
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
                out += toText(attribute.isUndefined() ? x : attrPath(x, toText(attribute)));
            }
            return Value(std::move(out));
        }
        if (name == "first" || name == "last") {
            auto items = sequence(v, line);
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
            if (v.isNumber() || v.isBool()) return Value(static_cast<long long>(v.asInteger()));
            if (v.isString()) {
                try {
                    size_t used = 0;
                    std::string s = strip(v.asString(), Value(), true, true);
                    long long x = std::stoll(s, &used, 10);
                    if (used == s.size()) return Value(x);
                    double d = std::stod(s, &used);
                    if (used == s.size()) return Value(static_cast<long long>(d));
                } catch (...) {
                }
            }
            return arg(a, k, 0, "default", Value(0));
        }
        if (name == "float") {
            if (v.isNumber() || v.isBool()) return Value(v.asNumber());
            if (v.isString()) {
                try {
                    size_t used = 0;
                    std::string s = strip(v.asString(), Value(), true, true);
                    double d = std::stod(s, &used);
                    if (used == s.size()) return Value(d);
                } catch (...) {
                }
            }
            return arg(a, k, 0, "default", Value(0.0));
        }
        if (name == "abs") {
            if (v.isInteger() && v.asInteger() != INT64_MIN) return Value(static_cast<long long>(std::llabs(v.asInteger())));
            return Value(std::fabs(v.asNumber()));
        }
        if (name == "round") {
            int64_t precision = arg(a, k, 0, "precision", Value(0)).asInteger();
            std::string method = toText(arg(a, k, 1, "method", Value("common")));
            double scale = std::pow(10.0, static_cast<double>(precision));
            double x = v.asNumber() * scale;
            x = method == "floor" ? std::floor(x) : method == "ceil" ? std::ceil(x) : std::round(x);
            return Value(x / scale);
        }
        if (name == "tojson") {
            Value indent = arg(a, k, 0, "indent");
            bool ascii = arg(a, k, 1, "ensure_ascii", Value(false)).truthy();
            bool sortKeys = arg(a, k, 3, "sort_keys", Value(false)).truthy();
            int ind = indent.isNumber() ? static_cast<int>(std::clamp<int64_t>(indent.asInteger(), 0, 64)) : -1;
            std::string itemSep = ind >= 0 ? "," : ", ", keySep = ": ";
            Value seps = arg(a, k, 2, "separators");
            if (seps.isArray() && seps.size() == 2) {
                itemSep = toText(seps.asArray()[0]);
                keySep = toText(seps.asArray()[1]);
            }
            return Value(jsonDump(v, ind, itemSep, keySep, sortKeys, ascii));
        }
        if (name == "items" || name == "dictsort") {
            if (v.isUndefined()) return Value::list();
            if (!v.isObject()) fail(line, "items filter needs a mapping");
            std::vector<Value> pairs;
            for (auto& [kk, vv] : v.asObject()) pairs.push_back(Value::tuple({Value(kk), vv}));
            if (name == "dictsort") {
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
            Args testArgs(a.begin() + static_cast<long>(std::min(a.size(), next + 1)), a.end());
            std::vector<Value> out;
            for (auto& x : sequence(v, line)) {
                Value subject = attrForm ? attrPath(x, attribute) : x;
                bool hit = test.empty() ? subject.truthy() : applyTest(test, subject, testArgs, line);
                if (hit == keep) out.push_back(x);
            }
            return Value(std::move(out));
        }
        if (name == "map") {
            std::vector<Value> out;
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
                Args ra = rest;
                out.push_back(filter(f, x, ra, none, line));
            }
            return Value(std::move(out));
        }
        if (name == "unique") {
            std::vector<Value> out;
            Value attribute = arg(a, k, 1, "attribute");
            for (auto& x : sequence(v, line)) {
                Value key = attribute.isUndefined() ? x : attrPath(x, toText(attribute));
                bool seen = false;
                for (auto& y : out)
                    if ((attribute.isUndefined() ? y : attrPath(y, toText(attribute))) == key) seen = true;
                if (!seen) out.push_back(x);
            }
            return Value(std::move(out));
        }
        if (name == "sort") {
            auto items = sequence(v, line);
            bool rev = arg(a, k, 0, "reverse", Value(false)).truthy();
            bool cs = arg(a, k, 1, "case_sensitive", Value(false)).truthy();
            Value attribute = arg(a, k, 2, "attribute");
            sortValues(items, [&](const Value& x) { return attribute.isUndefined() ? x : attrPath(x, toText(attribute)); }, cs, rev, line);
            return Value(std::move(items));
        }
        if (name == "sum") {
            Value attribute = arg(a, k, 0, "attribute");
            Value total = arg(a, k, 1, "start", Value(0));
            for (auto& x : sequence(v, line)) total = arithmetic("+", total, attribute.isUndefined() ? x : attrPath(x, toText(attribute)), line);
            return total;
        }
        if (name == "min" || name == "max") {
            auto items = sequence(v, line);
            if (items.empty()) return Value();
            Value best = items[0];
            for (auto& x : items) {
                int c = compare(x, best, line);
                if (name == "min" ? c < 0 : c > 0) best = x;
            }
            return best;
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
                bool doPad = isFirst ? first : (blank || !lineText.empty());
                if (doPad) out += pad;
                out += lineText;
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
                bool w = unicode::isWordChar(unicode::decodeOne(s, p));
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
            int64_t total = width - len, left = total / 2 + (total & width & 1);
            return Value(std::string(static_cast<size_t>(left), ' ') + s + std::string(static_cast<size_t>(total - left), ' '));
        }
        if (name == "escape" || name == "e") {
            std::string s = toText(v), out;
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
            return Value(std::move(out));
        }
        if (name == "format") {
            Value args = Value(Args(a.begin(), a.end()));
            return Value(percentFormat(toText(v), args, line));
        }
        if (name == "attr") return getAttr(v, toText(arg(a, k, 0, "name")));
        if (name == "batch") {
            int64_t size = std::max<int64_t>(1, arg(a, k, 0, "linecount", Value(1)).asInteger());
            Value out = Value::list();
            Value cur = Value::list();
            for (auto& x : sequence(v, line)) {
                cur.push(x);
                if (static_cast<int64_t>(cur.size()) == size) { out.push(cur); cur = Value::list(); }
            }
            if (cur.size()) out.push(cur);
            return out;
        }
        fail(line, "unknown filter '" + name + "'");
    }

    template <typename Key>
    void sortValues(std::vector<Value>& items, Key key, bool caseSensitive, bool reverse, int line) {
        auto norm = [&](const Value& x) {
            Value kx = key(x);
            if (!caseSensitive && kx.isString()) return Value(unicode::lowercase(kx.asString()));
            return kx;
        };
        std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
            int c = compare(norm(x), norm(y), line);
            return reverse ? c > 0 : c < 0;
        });
    }

    Value callMethod(const Value& self, const std::string& name, Args& a, Kwargs& k, int line) {
        if (self.isString()) {
            const std::string& s = self.asString();
            if (name == "startswith" || name == "endswith") {
                Value p = arg(a, k, 0, "prefix");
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
            if (name == "upper") return Value(unicode::uppercase(s));
            if (name == "lower") return Value(unicode::lowercase(s));
            if (name == "title" || name == "capitalize") {
                std::string out;
                size_t p = 0;
                bool prevLetter = false, first = true;
                while (p < s.size()) {
                    char32_t c = unicode::decodeOne(s, p);
                    bool letter = (unicode::category(c) & unicode::L) != 0;
                    char32_t r;
                    if (name == "title") r = letter ? (prevLetter ? unicode::toLower(c) : unicode::toUpper(c)) : c;
                    else r = first ? unicode::toUpper(c) : unicode::toLower(c);
                    unicode::append(out, r);
                    prevLetter = letter;
                    first = false;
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
                    while ((maxsplit < 0 || n < maxsplit) && (at = s.find(d, last)) != std::string::npos) {
                        parts.emplace_back(s.substr(last, at - last));
                        last = at + d.size();
                        ++n;
                    }
                    parts.emplace_back(s.substr(last));
                } else {
                    size_t end = s.size();
                    int64_t n = 0;
                    std::vector<Value> rev;
                    while ((maxsplit < 0 || n < maxsplit) && end >= d.size()) {
                        size_t at = s.rfind(d, end - d.size());
                        if (at == std::string::npos) break;
                        rev.emplace_back(s.substr(at + d.size(), end - at - d.size()));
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
                        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                        start = i + 1;
                    }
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
                return Value(static_cast<long long>(scalarCount(s.substr(0, at))));
            }
            if (name == "count") {
                std::string sub = toText(arg(a, k, 0, "sub"));
                if (sub.empty()) return Value(static_cast<long long>(scalarCount(s) + 1));
                long long n = 0;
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
                }
                return Value(std::move(out));
            }
            if (name == "format") {
                std::string out;
                size_t auto_ = 0;
                for (size_t i = 0; i < s.size(); ++i) {
                    if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') { out += '{'; ++i; continue; }
                    if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') { out += '}'; ++i; continue; }
                    if (s[i] != '{') { out += s[i]; continue; }
                    size_t close = s.find('}', i);
                    if (close == std::string::npos) fail(line, "unmatched '{' in format string");
                    std::string field = s.substr(i + 1, close - i - 1);
                    Value v;
                    if (field.empty()) v = auto_ < a.size() ? a[auto_++] : Value();
                    else if (std::all_of(field.begin(), field.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
                        size_t idx = std::stoul(field);
                        v = idx < a.size() ? a[idx] : Value();
                    } else if (const Value* kv = kwarg(k, field)) v = *kv;
                    out += toText(v);
                    i = close;
                }
                return Value(std::move(out));
            }
            if (name == "zfill") {
                int64_t width = arg(a, k, 0, "width", Value(0)).asInteger();
                int64_t len = static_cast<int64_t>(scalarCount(s));
                if (width <= len || width > 4096) return Value(s);
                return Value(std::string(static_cast<size_t>(width - len), '0') + s);
            }
            auto all = [&](auto pred) {
                if (s.empty()) return Value(false);
                size_t p = 0;
                while (p < s.size())
                    if (!pred(unicode::decodeOne(s, p))) return Value(false);
                return Value(true);
            };
            if (name == "isdigit") return all([](char32_t c) { return (unicode::category(c) & unicode::Nd) != 0; });
            if (name == "isalpha") return all([](char32_t c) { return (unicode::category(c) & unicode::L) != 0; });
            if (name == "isalnum") return all([](char32_t c) { return (unicode::category(c) & (unicode::L | unicode::N)) != 0; });
            if (name == "isspace") return all([](char32_t c) { return unicode::isWhitespace(c); });
            if (name == "isupper") return Value(unicode::uppercase(s) == s && unicode::lowercase(s) != s);
            if (name == "islower") return Value(unicode::lowercase(s) == s && unicode::uppercase(s) != s);
        }
        if (self.isObject()) {
            if (name == "items") return filter("items", self, a, k, line);
            if (name == "keys") {
                std::vector<Value> keys;
                for (auto& [kk, _] : self.asObject()) keys.emplace_back(kk);
                return Value(std::move(keys));
            }
            if (name == "values") {
                std::vector<Value> vals;
                for (auto& [_, vv] : self.asObject()) vals.push_back(vv);
                return Value(std::move(vals));
            }
            if (name == "get") {
                Value key = arg(a, k, 0, "key");
                if (const Value* v = key.isString() ? self.find(key.asString()) : nullptr) return *v;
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
        }
        fail(line, std::string("'") + typeName(self) + "' object has no attribute '" + name + "'");
    }
};

std::string toText(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined: return "";
    case Value::Kind::none: return "None";
    case Value::Kind::boolean: return v.asBool() ? "True" : "False";
    case Value::Kind::integer: return std::to_string(v.asInteger());
    case Value::Kind::number: return pythonFloat(v.asNumber());
    case Value::Kind::string: return v.asString();
    case Value::Kind::array:
    case Value::Kind::object: return repr(v);
    case Value::Kind::function: return "<function>";
    }
    return "";
}

std::string render(const Template& tpl, const Value& context, const TemplateLimits& limits) {
    Interpreter in(limits);
    if (context.isObject())
        for (auto& [k, v] : context.asObject()) in.globals.set(k, v);
    std::string out;
    in.exec(tpl.body, in.globals, out);
    return out;
}

} // namespace tokenizers::jinja
