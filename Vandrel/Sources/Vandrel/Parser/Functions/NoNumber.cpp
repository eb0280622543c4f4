#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

ParseNode handleNoNumber(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return makeNode(ctx, nodes::NoNumber{});
}

} // namespace vandrel
