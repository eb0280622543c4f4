/*
 * Registers \fCenter, which takes no arguments and yields a relation atom holding \Rightarrow, so
 * the arrow is classed as a relation. It is accepted in text and as an argument of another
 * command.
 */
#include "Vandrel/Parser/Environments.h"
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleFCenter(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return makeNode(ctx, nodes::Atom{AtomFamily::rel, "\\Rightarrow"});
}

} // namespace

void registerBussproofs(FunctionRegistry& r) {
    addSpec(r, {"\\fCenter"},
            FunctionSpec{.nodeType = "internal",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleFCenter});
}

} // namespace vandrel
