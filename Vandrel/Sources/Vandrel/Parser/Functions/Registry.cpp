#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

FunctionRegistry buildRegistry() {
    FunctionRegistry r;
    r.reserve(512);
    registerGenfrac(r);
    registerSqrt(r);
    registerOp(r);
    registerAccent(r);
    registerFont(r);
    registerColor(r);
    registerSizing(r);
    registerDelimSizing(r);
    registerLeftRight(r);
    registerSpacing(r);
    registerStyling(r);
    registerOverline(r);
    registerKern(r);
    registerPhantom(r);
    registerText(r);
    registerCr(r);
    registerRelax(r);
    registerEnvironment(r);
    registerMclass(r);
    registerOperatorName(r);
    registerHorizBrace(r);
    registerArrow(r);
    registerEnclose(r);
    registerRule(r);
    registerHref(r);
    registerHBox(r);
    registerLap(r);
    registerRaiseBox(r);
    registerVCenter(r);
    registerPmb(r);
    registerMathChoice(r);
    registerDef(r);
    registerHtmlMathML(r);
    registerCharCmd(r);
    registerMath(r);
    registerTag(r);
    defineFunction(r, {"\\nonumber", "\\notag"}, "nonumber", 0, handleNoNumber);
    registerBussproofs(r);
    return r;
}

} // namespace

namespace Functions {

const FunctionRegistry& registry() {
    static const FunctionRegistry r = buildRegistry();
    return r;
}

const FirstByteSet& registryFirstBytes() {
    static const FirstByteSet set = [] {
        FirstByteSet s;
        for (const auto& [name, entry] : registry()) s.insert(name);
        return s;
    }();
    return set;
}

const FunctionSpec* find(const std::string& name) {
    if (!registryFirstBytes().mayContain(name)) return nullptr;
    const auto& r = registry();
    auto it = r.find(name);
    return it != r.end() ? &it->second : nullptr;
}

} // namespace Functions

void defineFunction(FunctionRegistry& registry, std::initializer_list<const char*> names, const std::string& nodeType,
                    int numArgs, FunctionHandler handler) {
    FunctionSpec entry;
    entry.nodeType = nodeType;
    entry.numArgs = numArgs;
    entry.handler = handler;
    for (const char* n : names) registry[n] = entry;
}

void checkModeCompatibility(const FunctionSpec& entry, Mode mode, const std::string& funcName,
                            const std::optional<Token>& token) {
    if (mode == Mode::text && !entry.allowedInText)
        throw ParseError("Can't use function '" + funcName + "' in text mode", token);
    if (mode == Mode::math && !entry.allowedInMath)
        throw ParseError("Can't use function '" + funcName + "' in math mode", token);
}

} // namespace vandrel
