#include "Vandrel/Parser/Environments.h"
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleCr(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    std::optional<Measurement> size;
    // Peeks without consuming, so a size is parsed only when a bracket comes next; otherwise size
    // stays empty.
    if (ctx.parser.gullet.future().text == "[") {
        if (auto s = ctx.parser.parseSizeGroup(true))
            if (const auto* sz = s->getIf<nodes::Size>()) size = sz->value;
    }
    return makeNode(ctx, nodes::Cr{true, size});
}

} // namespace

void registerCr(FunctionRegistry& r) {
    addSpec(r, {"\\\\", "\\newline"}, FunctionSpec{.nodeType = "cr", .numArgs = 0, .handler = handleCr});
}

} // namespace vandrel
