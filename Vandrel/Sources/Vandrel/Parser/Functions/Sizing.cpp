#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

constexpr std::array<const char*, 11> kSizes{"\\tiny",  "\\sixptsize", "\\scriptsize", "\\footnotesize",
                                             "\\small", "\\normalsize", "\\large",     "\\Large",
                                             "\\LARGE", "\\huge",       "\\Huge"};

ParseNode handleSizing(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    NodeList body = ctx.parser.parseExpression(false, ctx.breakOnTokenText);
    uint8_t size = 6;
    for (size_t i = 0; i < kSizes.size(); ++i)
        if (ctx.funcName == kSizes[i]) size = static_cast<uint8_t>(i + 1);
    return makeNode(ctx, nodes::Sizing{size, std::move(body)});
}

} // namespace

void registerSizing(FunctionRegistry& r) {
    const FunctionSpec entry{.nodeType = "sizing", .numArgs = 0, .allowedInText = true, .handler = handleSizing};
    for (const char* name : kSizes) r[name] = entry;
}

} // namespace vandrel
