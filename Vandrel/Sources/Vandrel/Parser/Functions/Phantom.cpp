#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handlePhantom(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Phantom{ParseNode::ordArgument(args[0])});
}

ParseNode handleVPhantom(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::VPhantom{args[0]});
}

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
                    height = false;
                    depth = false;
                    break;
                }
            }
        }
    }
    return makeNode(ctx, nodes::Smash{args[0], height, depth});
}

} // namespace

void registerPhantom(FunctionRegistry& r) {
    const FunctionSpec base{.numArgs = 1, .allowedInArgument = true, .allowedInText = true};
    FunctionSpec s = base;
    s.nodeType = "phantom";
    s.handler = handlePhantom;
    r["\\phantom"] = s;
    s.nodeType = "vphantom";
    s.handler = handleVPhantom;
    r["\\vphantom"] = s;
    s.nodeType = "smash";
    s.numOptionalArgs = 1;
    s.handler = handleSmash;
    r["\\smash"] = s;
}

} // namespace vandrel
