#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

std::optional<std::string> singleCharBigOp(std::string_view t) {
    static const std::pair<const char*, const char*> map[] = {
        {"\xE2\x88\x8F", "\\prod"},     {"\xE2\x88\x90", "\\coprod"},   {"\xE2\x88\x91", "\\sum"},
        {"\xE2\x8B\x80", "\\bigwedge"}, {"\xE2\x8B\x81", "\\bigvee"},   {"\xE2\x8B\x82", "\\bigcap"},
        {"\xE2\x8B\x83", "\\bigcup"},   {"\xE2\xA8\x80", "\\bigodot"},  {"\xE2\xA8\x81", "\\bigoplus"},
        {"\xE2\xA8\x82", "\\bigotimes"}, {"\xE2\xA8\x84", "\\biguplus"}, {"\xE2\xA8\x86", "\\bigsqcup"}};
    for (const auto& [k, v] : map)
        if (t == k) return std::string(v);
    return std::nullopt;
}

std::optional<std::string> singleCharIntegral(std::string_view t) {
    static const std::pair<const char*, const char*> map[] = {
        {"\xE2\x88\xAB", "\\int"},   {"\xE2\x88\xAC", "\\iint"},  {"\xE2\x88\xAD", "\\iiint"},
        {"\xE2\x88\xAE", "\\oint"},  {"\xE2\x88\xAF", "\\oiint"}, {"\xE2\x88\xB0", "\\oiiint"}};
    for (const auto& [k, v] : map)
        if (t == k) return std::string(v);
    return std::nullopt;
}

ParseNode opNode(const FunctionContext& ctx, bool limits, bool symbol, std::string name) {
    nodes::Op op;
    op.limits = limits;
    op.symbol = symbol;
    op.name = std::move(name);
    return makeNode(ctx, std::move(op));
}

ParseNode handleOpSymbolLimits(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return opNode(ctx, true, true, singleCharBigOp(ctx.funcName).value_or(ctx.funcName));
}

ParseNode handleOpSymbolNolimits(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return opNode(ctx, false, true, singleCharIntegral(ctx.funcName).value_or(ctx.funcName));
}

ParseNode handleOpTextLimits(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return opNode(ctx, true, false, ctx.funcName);
}

ParseNode handleOpTextNolimits(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return opNode(ctx, false, false, ctx.funcName);
}

ParseNode handleMathop(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    nodes::Op op;
    op.body = ParseNode::ordArgument(args[0]);
    return makeNode(ctx, std::move(op));
}

} // namespace

void registerOp(FunctionRegistry& r) {
    const FunctionSpec base{.nodeType = "op", .numArgs = 0};
    auto with = [&](FunctionHandler h, bool inArg) {
        FunctionSpec s = base;
        s.handler = h;
        s.allowedInArgument = inArg;
        return s;
    };
    addSpec(r,
            {"\\coprod", "\\bigvee", "\\bigwedge", "\\biguplus", "\\bigcap", "\\bigcup", "\\intop", "\\prod", "\\sum",
             "\\bigotimes", "\\bigoplus", "\\bigodot", "\\bigsqcup", "\\smallint", "\xE2\x88\x8F", "\xE2\x88\x90",
             "\xE2\x88\x91", "\xE2\x8B\x80", "\xE2\x8B\x81", "\xE2\x8B\x82", "\xE2\x8B\x83", "\xE2\xA8\x80",
             "\xE2\xA8\x81", "\xE2\xA8\x82", "\xE2\xA8\x84", "\xE2\xA8\x86"},
            with(handleOpSymbolLimits, false));
    addSpec(r,
            {"\\arcsin", "\\arccos", "\\arctan", "\\arctg", "\\arcctg", "\\arg", "\\ch", "\\cos", "\\cosec", "\\cosh",
             "\\cot", "\\cotg", "\\coth", "\\csc", "\\ctg", "\\cth", "\\deg", "\\dim", "\\exp", "\\hom", "\\ker",
             "\\lg", "\\ln", "\\log", "\\sec", "\\sin", "\\sinh", "\\sh", "\\tan", "\\tanh", "\\tg", "\\th"},
            with(handleOpTextNolimits, false));
    addSpec(r, {"\\det", "\\gcd", "\\inf", "\\lim", "\\max", "\\min", "\\Pr", "\\sup"}, with(handleOpTextLimits, false));
    addSpec(r,
            {"\\int", "\\iint", "\\iiint", "\\oint", "\\oiint", "\\oiiint", "\xE2\x88\xAB", "\xE2\x88\xAC",
             "\xE2\x88\xAD", "\xE2\x88\xAE", "\xE2\x88\xAF", "\xE2\x88\xB0"},
            with(handleOpSymbolNolimits, true));
    addSpec(r, {"\\mathop"},
            FunctionSpec{.nodeType = "op", .numArgs = 1, .primitive = true, .handler = handleMathop});
}

} // namespace vandrel
