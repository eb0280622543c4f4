/*
 * Turns the bodies of LaTeX environments into parse nodes. The registry maps a name to its
 * argument counts and handler; the handlers defined here fill an ArrayConfig, let parseArray read
 * the rows, and then keep, patch or wrap the array node. Several handlers serve more than one name
 * and tell them apart by the spelling of ctx.envName. Work that depends on the real column count
 * waits until parseArray has returned.
 */
#include "Vandrel/Parser/Environments.h"

#include <algorithm>
#include <cstdint>

namespace vandrel {

namespace {

// Names with a leading d, such as darray and drcases, select display style; the rest, and an empty
// name, select text style.
std::optional<StyleStr> displayOrText(const std::string& name) {
    return !name.empty() && name[0] == 'd' ? StyleStr::display : StyleStr::text;
}

/// The entries of a column template argument.
NodeList specNodes(const ParseNode& arg, const char* envName) {
    // An unbraced argument is one symbol node and becomes a list of one; a braced one such as
    // {lcr} yields the group's body.
    if (arg.isSymbolNode()) return {arg};
    if (const auto* g = arg.getIf<nodes::OrdGroup>()) return g->body;
    throw ParseError(std::string("Invalid column alignment for ") + envName);
}

ParseNode handleArray(EnvContext& ctx, const NodeList& args, const OptArgs&) {
    std::vector<AlignSpec> cols;
    for (const auto& n : specNodes(args.at(0), "array")) {
        auto text = n.symbolText();
        if (!text) throw ParseError("Expected column alignment character");
        if (*text == "l" || *text == "c" || *text == "r")
            cols.push_back(AlignSpec{AlignSpec::AlignType::align, *text, std::nullopt, std::nullopt});
        else if (*text == "|" || *text == ":")
            cols.push_back(AlignSpec{AlignSpec::AlignType::separator, *text, std::nullopt, std::nullopt});
        else
            throw ParseError("Unknown column alignment: " + *text);
    }
    ArrayConfig config;
    config.hskipBeforeAndAfter = true;
    config.maxNumCols = static_cast<int>(cols.size());
    config.cols = std::move(cols);
    return parseArray(ctx.parser, config, displayOrText(ctx.envName));
}

// Stars are erased to look up the delimiters, while ctx.envName keeps its star to decide whether
// an alignment may follow: vmatrix* gets bars and can take [r].
ParseNode handleMatrix(EnvContext& ctx, const NodeList&, const OptArgs&) {
    std::string base = ctx.envName;
    base.erase(std::remove(base.begin(), base.end(), '*'), base.end());
    std::optional<std::string> left, right;
    if (base == "pmatrix") left = "(", right = ")";
    else if (base == "bmatrix") left = "[", right = "]";
    else if (base == "Bmatrix") left = "\\{", right = "\\}";
    else if (base == "vmatrix") left = "|", right = "|";
    else if (base == "Vmatrix") left = "\\Vert", right = "\\Vert";
    std::string align = "c";
    if (!ctx.envName.empty() && ctx.envName.back() == '*') {
        MacroExpander& g = ctx.parser.gullet;
        // The bracket is read from the gullet before parseArray, which would otherwise meet it as
        // cell content. Without a bracket only spaces are consumed and the alignment stays c.
        g.consumeSpaces();
        if (g.future().text == "[") {
            g.popToken();
            g.consumeSpaces();
            Token a = g.popToken();
            if (a.text != "l" && a.text != "c" && a.text != "r") throw ParseError("Expected l or c or r", &a);
            g.consumeSpaces();
            Token close = g.popToken();
            if (close.text != "]") throw ParseError("Expected ]", &close);
            align = a.text;
        }
    }
    ArrayConfig config;
    config.hskipBeforeAndAfter = false;
    config.cols = std::vector<AlignSpec>{AlignSpec{AlignSpec::AlignType::align, align, std::nullopt, std::nullopt}};
    ParseNode array = parseArray(ctx.parser, config, displayOrText(ctx.envName));
    auto info = array.as<nodes::ArrayInfo>();
    size_t numCols = 0;
    for (const auto& row : info.body) numCols = std::max(numCols, row.size());
    // The width is known only now, so the single column given to the parser is replaced by one per
    // cell of the widest row. Rows of 2 and 3 cells with align r give three r columns; an empty
    // body gives none.
    info.cols = std::vector<AlignSpec>(numCols, AlignSpec{AlignSpec::AlignType::align, align, std::nullopt, std::nullopt});
    ParseNode node = ParseNode::make(std::move(info), array.mode, array.loc);
    // left and right are set as a pair above, so testing left also covers the dereference of
    // right. Plain matrix sets neither and returns the bare array.
    if (!left) return node;
    return ParseNode::make(nodes::LeftRight{{std::move(node)}, *left, *right, std::nullopt}, ctx.mode);
}

ParseNode handleCases(EnvContext& ctx, const NodeList&, const OptArgs&) {
    ArrayConfig config;
    config.arraystretch = 1.2;
    config.cols = std::vector<AlignSpec>{AlignSpec{AlignSpec::AlignType::align, "l", 0.0, 1.0},
                                         AlignSpec{AlignSpec::AlignType::align, "l", 0.0, 0.0}};
    ParseNode array = parseArray(ctx.parser, config, displayOrText(ctx.envName));
    // The letter r occurs in rcases and drcases but not in cases or dcases, so it picks the side
    // of the brace; the other side gets ".", the empty delimiter.
    const bool rightSide = ctx.envName.find('r') != std::string::npos;
    return ParseNode::make(nodes::LeftRight{{std::move(array)}, rightSide ? "." : "\\{", rightSide ? "\\}" : ".",
                                            std::nullopt},
                           ctx.mode);
}

// Parses a pair count if there is an argument, reads the grid in display style, patches the second
// cell of each pair, and computes the columns from the count or the widest row.
ParseNode handleAligned(EnvContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& name = ctx.envName;
    const bool hasAt = name.find("at") != std::string::npos;
    ArrayConfig config;
    config.addJot = true;
    config.emptySingleRow = true;
    config.colSeparationType = hasAt ? "alignat" : "align";
    if (name == "split") config.maxNumCols = 2;
    config.autoNumber = name == "align" || name == "alignat";
    long long pairs = 0;
    if (!args.empty()) {
        if (const auto* g = args[0].getIf<nodes::OrdGroup>()) {
            std::string digits;
            for (const auto& n : g->body)
                if (auto t = n.symbolText()) digits += *t;
            bool ok = !digits.empty() && digits.size() <= 19;
            size_t i = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
            if (i >= digits.size()) ok = false;
            long long v = 0;
            // Overflow is tested before the multiplication: v * 10 + d stays within INT64_MAX
            // exactly when v is at most (INT64_MAX - d) / 10, so the signed arithmetic cannot
            // wrap.
            for (; ok && i < digits.size(); ++i) {
                if (digits[i] < '0' || digits[i] > '9') ok = false;
                else if (v > (INT64_MAX - (digits[i] - '0')) / 10) ok = false;
                else v = v * 10 + (digits[i] - '0');
            }
            if (ok && digits[0] == '-') v = -v;
            pairs = (ok && v >= 0 && v < (1LL << 62)) ? v : 0;
            if (pairs > 256)
                throw ParseError("alignat column count too large: " + std::to_string(pairs) + " (maximum 256)");
        }
    }
    ParseNode array = parseArray(ctx.parser, config, StyleStr::display);
    auto info = array.as<nodes::ArrayInfo>();
    for (auto& row : info.body) {
        // Odd indexes are the left-aligned halves of each pair. A relation at the start of such a
        // cell, as in a &= b, would have nothing to its left and lose its spacing there; the empty
        // group supplies that neighbour.
        for (size_t i = 1; i < row.size(); i += 2) {
            const auto* s = row[i].getIf<nodes::Styling>();
            if (!s || s->body.empty()) continue;
            const auto* og = s->body[0].getIf<nodes::OrdGroup>();
            if (!og) continue;
            NodeList body = og->body;
            body.insert(body.begin(), ParseNode::make(nodes::OrdGroup{{}, std::nullopt}, ctx.mode));
            NodeList sbody = s->body;
            sbody[0] = ParseNode::make(nodes::OrdGroup{std::move(body), og->semisimple}, s->body[0].mode,
                                       s->body[0].loc);
            // s and og point into the old row[i], so the replacement is built in full from copies
            // before this assignment; neither pointer may be used after it.
            row[i] = ParseNode::make(nodes::Styling{s->style, std::move(sbody)}, row[i].mode, row[i].loc);
        }
    }
    size_t numCols = static_cast<size_t>(pairs) * 2;
    const bool plain = numCols == 0;
    if (plain) {
        for (const auto& row : info.body) numCols = std::max(numCols, row.size());
    } else {
        for (const auto& row : info.body) {
            const size_t got = row.size() / 2;
            if (static_cast<size_t>(pairs) < got)
                throw ParseError("Too many math in a row: expected " + std::to_string(pairs) + ", but got " +
                                 std::to_string(got));
        }
    }
    std::vector<AlignSpec> cols;
    for (size_t i = 0; i < numCols; ++i) {
        const bool odd = i % 2 == 1;
        // Only uncounted grids separate their pairs: four columns come out as r, l, r, l with
        // pregaps 0, 0, 1, 0, whereas alignat with count 2 has 0 throughout.
        const double pregap = (!odd && i > 0 && plain) ? 1.0 : 0.0;
        cols.push_back(AlignSpec{AlignSpec::AlignType::align, odd ? "l" : "r", pregap, 0.0});
    }
    info.cols = std::move(cols);
    info.colSeparationType = plain ? "align" : "alignat";
    return ParseNode::make(std::move(info), array.mode, array.loc);
}

ParseNode handleGathered(EnvContext& ctx, const NodeList&, const OptArgs&) {
    ArrayConfig config;
    config.cols = std::vector<AlignSpec>{AlignSpec{AlignSpec::AlignType::align, "c", std::nullopt, std::nullopt}};
    config.addJot = true;
    config.emptySingleRow = true;
    config.colSeparationType = "gather";
    // Numbering applies to gather alone; gather* and gathered share the layout without it.
    config.autoNumber = ctx.envName == "gather";
    return parseArray(ctx.parser, config, StyleStr::display);
}

ParseNode handleEquation(EnvContext& ctx, const NodeList&, const OptArgs&) {
    ArrayConfig config;
    config.singleRow = true;
    config.emptySingleRow = true;
    config.maxNumCols = 1;
    config.autoNumber = ctx.envName == "equation";
    return parseArray(ctx.parser, config, StyleStr::display);
}

ParseNode handleSmallmatrix(EnvContext& ctx, const NodeList&, const OptArgs&) {
    ArrayConfig config;
    config.arraystretch = 0.5;
    ParseNode array = parseArray(ctx.parser, config, StyleStr::script);
    auto info = array.as<nodes::ArrayInfo>();
    info.colSeparationType = "small";
    return ParseNode::make(std::move(info), array.mode, array.loc);
}

ParseNode handleSubarray(EnvContext& ctx, const NodeList& args, const OptArgs&) {
    NodeList columns = specNodes(args.at(0), "subarray");
    std::vector<AlignSpec> cols;
    for (const auto& n : columns) {
        auto text = n.symbolText();
        if (!text) throw ParseError("Expected column alignment character");
        if (*text != "l" && *text != "c") throw ParseError("Unknown column alignment: " + *text);
        cols.push_back(AlignSpec{AlignSpec::AlignType::align, *text, std::nullopt, std::nullopt});
    }
    // The column argument is checked before the body is read: cl fails here, while r has already
    // failed above as an unknown alignment.
    if (cols.size() > 1) throw ParseError("{subarray} can contain only one column");
    ArrayConfig config;
    config.hskipBeforeAndAfter = false;
    config.arraystretch = 0.5;
    config.cols = std::move(cols);
    ParseNode array = parseArray(ctx.parser, config, StyleStr::script);
    const auto& info = array.as<nodes::ArrayInfo>();
    if (!info.body.empty() && info.body[0].size() > 1) throw ParseError("{subarray} can contain only one column");
    return array;
}

// A name added here must also suit its handler's spelling tests, such as a leading d or a trailing
// star. handleArray and handleSubarray need numArgs of 1, since args.at(0) throws on an empty
// list.
std::unordered_map<std::string, EnvSpec> buildRegistry() {
    std::unordered_map<std::string, EnvSpec> r;
    for (const char* n : {"array", "darray"}) r[n] = EnvSpec{1, 0, handleArray};
    for (const char* n : {"matrix", "pmatrix", "bmatrix", "Bmatrix", "vmatrix", "Vmatrix", "matrix*", "pmatrix*",
                          "bmatrix*", "Bmatrix*", "vmatrix*", "Vmatrix*"})
        r[n] = EnvSpec{0, 0, handleMatrix};
    for (const char* n : {"cases", "dcases", "rcases", "drcases"}) r[n] = EnvSpec{0, 0, handleCases};
    for (const char* n : {"align", "align*", "aligned", "split"}) r[n] = EnvSpec{0, 0, handleAligned};
    for (const char* n : {"gathered", "gather", "gather*"}) r[n] = EnvSpec{0, 0, handleGathered};
    for (const char* n : {"equation", "equation*"}) r[n] = EnvSpec{0, 0, handleEquation};
    r["smallmatrix"] = EnvSpec{0, 0, handleSmallmatrix};
    for (const char* n : {"alignat", "alignat*", "alignedat"}) r[n] = EnvSpec{1, 0, handleAligned};
    r["subarray"] = EnvSpec{1, 0, handleSubarray};
    r["CD"] = EnvSpec{0, 0, handleCD};
    r["prooftree"] = EnvSpec{0, 0, handleProoftree};
    return r;
}

} // namespace

namespace Environments {
const std::unordered_map<std::string, EnvSpec>& registry() {
    // The static is built on the first call, once even under concurrent callers, and the returned
    // reference stays valid until program exit.
    static const auto r = buildRegistry();
    return r;
}
} // namespace Environments

} // namespace vandrel
