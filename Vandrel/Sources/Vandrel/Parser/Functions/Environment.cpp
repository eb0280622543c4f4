/*
 * Parses \begin{name} ... \end{name}. The \begin branch looks up the environment, collects its
 * arguments, lets the environment's handler parse the body, and then runs \end through the same
 * handler function. The \end branch just returns a node with its name, which \begin compares with
 * its own.
 */
#include "Vandrel/Parser/Environments.h"
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

// Rebuilds the name by joining the text of the group's nodes, since the argument arrives as parsed
// symbols. Any other node type, such as a nested group, throws.
std::string extractEnvName(const ParseNode& arg) {
    const auto* g = arg.getIf<nodes::OrdGroup>();
    if (!g) throw ParseError("Invalid environment name");
    std::string name;
    for (const auto& n : g->body) {
        if (const auto* m = n.getIf<nodes::MathOrd>()) name += m->text;
        else if (const auto* t = n.getIf<nodes::TextOrd>()) name += t->text;
        else if (const auto* a = n.getIf<nodes::Atom>()) name += a->text;
        else throw ParseError("Invalid environment name character: \"" + std::string(n.typeName()) + "\"");
    }
    return name;
}

ParseNode handleBeginEnd(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string name = extractEnvName(args[0]);
    Parser& p = ctx.parser;
    if (ctx.funcName == "\\end") return makeNode(ctx, nodes::Environment{name, args[0]});
    const auto& registry = Environments::registry();
    auto it = registry.find(name);
    if (it == registry.end()) throw ParseError("No such environment: " + name);
    const EnvSpec& entry = it->second;
    NodeList envArgs;
    for (int i = 0; i < entry.numArgs; ++i) {
        ConsumedArg arg = p.gullet.consumeArg(nullptr);
        // EOF is pushed before the tokens, so it is read after them and stops the parse at the end
        // of this argument.
        p.gullet.pushToken(Token("EOF", arg.end.loc));
        p.gullet.pushTokens(arg.tokens);
        // The group keeps macros defined inside the argument from leaking out; it must be closed
        // once the argument is parsed.
        p.gullet.beginGroup();
        NodeList body = p.parseExpression(false, std::string("EOF"));
        p.expect("EOF", true);
        p.gullet.endGroup();
        envArgs.push_back(ParseNode::make(nodes::OrdGroup{std::move(body), std::nullopt}, p.mode,
                                          SourceLocation(arg.start.loc.start, arg.end.loc.end)));
    }
    EnvContext envCtx{p.mode, name, p};
    ParseNode result = entry.handler(envCtx, envArgs, {});
    // Checks for \end without consuming it, because parseFunction has to read it to produce the
    // Environment node.
    p.expect("\\end", false);
    auto end = p.parseFunction(std::nullopt, std::nullopt);
    const auto* env = end ? end->getIf<nodes::Environment>() : nullptr;
    if (!env) throw ParseError("Expected \\end after environment body");
    if (env->name != name)
        throw ParseError("Mismatch: \\begin{" + name + "} matched by \\end{" + env->name + "}");
    return result;
}

// Runs when the parser treats \hline or \hdashline as an ordinary command, and throws in every
// case.
ParseNode handleHline(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    throw ParseError(ctx.funcName + " valid only within array environment");
}

} // namespace

void registerEnvironment(FunctionRegistry& r) {
    addSpec(r, {"\\begin", "\\end"},
            FunctionSpec{.nodeType = "environment",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleBeginEnd});
    addSpec(r, {"\\hline", "\\hdashline"},
            FunctionSpec{.nodeType = "text", .numArgs = 0, .allowedInText = true, .handler = handleHline});
}

} // namespace vandrel
