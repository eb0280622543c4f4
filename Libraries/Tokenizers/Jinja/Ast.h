#pragma once
// Internal: the syntax tree of a parsed Jinja template.
#include "Tokenizers/Value.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tokenizers::jinja {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Expr {
    enum Kind { literal, variable, attr, item, slice, call, filter, test, unary, binary, cond, list, tuple, dict } kind;
    int line = 0;
    Value value;       // literal
    std::string name;  // name, attribute, filter, test or operator
    // attr/item/slice/call/filter/test: args[0] is the operand (a filter block's is null);
    // cond: then, condition, else (nullable); dict: key, value, key, value, ...
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    bool negated = false; // test: "is not"
    int depth = 1;        // levels of the tree below and including this node
};

struct Stmt {
    enum Kind { textChunk, output, ifs, fors, set, setBlock, macro, callBlock, filterBlock, breakLoop, continueLoop, block, doExpr, with } kind;
    int line = 0;
    std::string text;                  // text; set/setBlock/macro: the name
    ExprPtr expr;                      // output, set value, for iterable, call block's call, do
    ExprPtr cond;                      // for: the "if" filter
    ExprPtr target;                    // set: "ns.attr" target
    std::vector<std::string> names;    // for/set: target names
    std::vector<std::pair<ExprPtr, Body>> branches; // if/elif
    Body body, elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params; // macro/caller parameters with defaults; with: assignments
    bool recursive = false;            // for: "recursive" loop
    // macro/caller: whether the body reads varargs, kwargs or caller (else extra arguments fail)
    bool usesVarargs = false, usesKwargs = false, usesCaller = false;
    std::vector<ExprPtr> filters;      // filter block and set block filters (operand null)
};

struct Template {
    Body body;
};

} // namespace tokenizers::jinja
