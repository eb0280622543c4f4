/*
 * Registers the commands that draw a frame, a strike or a similar mark around one argument. They
 * share one handler, which stores the command name as the label that tells them apart; the specs
 * differ in how the argument is parsed and whether text mode is allowed.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

ParseNode handleFbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    // Neither a background nor a border colour is set, unlike in \colorbox and \fcolorbox.
    return makeNode(ctx, nodes::Enclose{ctx.funcName, std::nullopt, std::nullopt, args[0]});
}

} // namespace

void registerEnclose(FunctionRegistry& r) {
    addSpec(r, {"\\fbox"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::hbox},
                         .allowedInText = true,
                         .handler = handleFbox});
    addSpec(r, {"\\cancel", "\\bcancel", "\\xcancel", "\\phase"},
            FunctionSpec{.nodeType = "enclose", .numArgs = 1, .handler = handleFbox});
    addSpec(r, {"\\sout"},
            FunctionSpec{.nodeType = "enclose", .numArgs = 1, .allowedInText = true, .handler = handleFbox});
    addSpec(r, {"\\angl"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::hbox},
                         .handler = handleFbox});
}

} // namespace vandrel
