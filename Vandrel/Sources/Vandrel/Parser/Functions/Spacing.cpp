/*
 * Turns TeX commands for spaces, kerns, phantoms, boxes and rules into parse nodes. Each register
 * function stores a FunctionSpec under one or more command names, and the spec ties the argument
 * count, argument types and permitted contexts to a handler. A handler receives the arguments in
 * args and opt, reads what it needs and wraps it with makeNode. Handlers index args without a size
 * check, so numArgs in the spec must cover the highest index its handler uses. They keep no state
 * between calls.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleSpacing(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    // The command name is the node's whole content, so one handler can serve every spacing command
    // registered with it.
    return makeNode(ctx, nodes::Spacing{ctx.funcName});
}

ParseNode handleKern(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    // An argument that is not a Size node does not raise an error here: it falls through to a kern
    // of 0em. handleRule and handleRaiseBox throw in the same situation.
    if (const auto* s = args[0].getIf<nodes::Size>()) return makeNode(ctx, nodes::Kern{s->value});
    return makeNode(ctx, nodes::Kern{Measurement{0, "em"}});
}

ParseNode handlePhantom(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Phantom{ParseNode::ordArgument(args[0])});
}

ParseNode handleVPhantom(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::VPhantom{args[0]});
}

// Without an optional argument both height and depth are smashed. With a group, both flags start
// false and its letters switch them on: [t] gives height only, [b] depth only, [tb] both, and an
// empty group neither.
ParseNode handleSmash(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    bool height = true, depth = true;
    if (!opt.empty() && opt[0]) {
        if (const auto* g = opt[0]->getIf<nodes::OrdGroup>()) {
            height = false;
            depth = false;
            for (const auto& n : g->body) {
                const std::string t = n.symbolText().value_or("");
                if (t == "t") height = true;
                else if (t == "b") depth = true;
                else {
                    // One unknown letter cancels the letters before it and ends the scan, so [tx]
                    // yields false for both flags rather than height alone.
                    height = false;
                    depth = false;
                    break;
                }
            }
        }
    }
    return makeNode(ctx, nodes::Smash{args[0], height, depth});
}

ParseNode handleRelax(FunctionContext& ctx, const NodeList&, const OptArgs&) { return internalNode(ctx); }

ParseNode handleRule(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    // The shift stays empty when the optional argument is absent or is not a size. Width and
    // height are mandatory, so there a wrong node type throws.
    std::optional<Measurement> shift;
    if (!opt.empty() && opt[0])
        if (const auto* s = opt[0]->getIf<nodes::Size>()) shift = s->value;
    const auto* w = args[0].getIf<nodes::Size>();
    if (!w) throw ParseError("Expected size for \\rule width");
    const auto* h = args[1].getIf<nodes::Size>();
    if (!h) throw ParseError("Expected size for \\rule height");
    return makeNode(ctx, nodes::Rule{shift, w->value, h->value});
}

ParseNode handleLap(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    // Drops the five characters of "\math", so "\mathllap" is stored as "llap". A name registered
    // for this handler must begin with that prefix.
    return makeNode(ctx, nodes::Lap{ctx.funcName.substr(5), args[0]});
}

ParseNode handleRaiseBox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const auto* s = args[0].getIf<nodes::Size>();
    if (!s) throw ParseError("Expected size for \\raisebox");
    return makeNode(ctx, nodes::RaiseBox{s->value, args[1]});
}

ParseNode handleVCenter(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::VCenter{args[0]});
}

} // namespace

void registerSpacing(FunctionRegistry& r) {
    addSpec(r,
            {"\\quad", "\\qquad", "\\enspace", "\\thinspace", "\\medspace", "\\thickspace", "\\negthinspace",
             "\\negmedspace", "\\negthickspace", "\\nobreakspace"},
            FunctionSpec{.nodeType = "spacing",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleSpacing});
    // Shares handleKern with the commands in registerKern, but leaves allowedInArgument at its
    // default, whereas \kern and its siblings set it to true.
    addSpec(r, {"\\hspace"},
            FunctionSpec{.nodeType = "kern",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size},
                         .allowedInText = true,
                         .handler = handleKern});
    addSpec(r, {"\\hfill"},
            FunctionSpec{.nodeType = "spacing", .numArgs = 0, .allowedInText = true, .handler = handleSpacing});
}

void registerKern(FunctionRegistry& r) {
    addSpec(r, {"\\kern", "\\mkern", "\\hskip", "\\mskip"},
            FunctionSpec{.nodeType = "kern",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size},
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleKern});
}

void registerPhantom(FunctionRegistry& r) {
    // The three commands are built from one spec that is changed step by step and copied into the
    // registry at each assignment, so the order of these lines matters.
    const FunctionSpec base{.numArgs = 1, .allowedInArgument = true, .allowedInText = true};
    FunctionSpec s = base;
    s.nodeType = "phantom";
    s.handler = handlePhantom;
    r["\\phantom"] = s;
    s.nodeType = "vphantom";
    s.handler = handleVPhantom;
    r["\\vphantom"] = s;
    s.nodeType = "smash";
    // Set only after \phantom and \vphantom have been stored. Moved further up, it would give them
    // an optional argument that their handlers ignore.
    s.numOptionalArgs = 1;
    s.handler = handleSmash;
    r["\\smash"] = s;
}

void registerRelax(FunctionRegistry& r) {
    addSpec(r, {"\\relax"},
            FunctionSpec{.nodeType = "internal",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleRelax});
}

void registerRule(FunctionRegistry& r) {
    // The three size types cover the one optional and the two mandatory arguments, so the list has
    // to change along with either count.
    addSpec(r, {"\\rule"},
            FunctionSpec{.nodeType = "rule",
                         .numArgs = 2,
                         .numOptionalArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size, ArgType::size, ArgType::size},
                         .allowedInText = true,
                         .handler = handleRule});
}

void registerLap(FunctionRegistry& r) {
    addSpec(r, {"\\mathllap", "\\mathrlap", "\\mathclap"},
            FunctionSpec{.nodeType = "lap", .numArgs = 1, .allowedInText = true, .handler = handleLap});
}

void registerRaiseBox(FunctionRegistry& r) {
    addSpec(r, {"\\raisebox"},
            FunctionSpec{.nodeType = "raisebox",
                         .numArgs = 2,
                         .argTypes = std::vector<ArgType>{ArgType::size, ArgType::hbox},
                         .allowedInText = true,
                         .handler = handleRaiseBox});
}

void registerVCenter(FunctionRegistry& r) {
    addSpec(r, {"\\vcenter"},
            FunctionSpec{.nodeType = "vcenter",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::original},
                         .handler = handleVCenter});
}

} // namespace vandrel
