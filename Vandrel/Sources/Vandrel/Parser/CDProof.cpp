/*
 * Parses two environments whose bodies do not follow the usual cell syntax. handleCD() gathers the
 * raw tokens up to \end, splits them into rows, and turns each into objects and arrows that form
 * an ArrayInfo with CD spacing. handleProoftree() instead works as a stack machine: axioms push a
 * branch, and inference commands replace the top branches by one that holds them as premises. Both
 * leave \end in the input.
 */
#include "Vandrel/Parser/Environments.h"

namespace vandrel {

namespace {

ParseNode emptyGroup(Mode mode) { return ParseNode::make(nodes::OrdGroup{{}, std::nullopt}, mode); }

bool onlySpaces(const std::vector<Token>& tokens) {
    for (const auto& t : tokens)
        if (t.text != " ") return false;
    return true;
}

ParseNode cdParseTokens(Parser& parser, std::vector<Token> tokens) {
    if (onlySpaces(tokens)) return emptyGroup(parser.mode);
    // The parser takes its tokens in stack order, next token last, while the CD code collects them
    // in reading order.
    std::reverse(tokens.begin(), tokens.end());
    NodeList body = parser.subparse(tokens);
    return ParseNode::make(nodes::OrdGroup{std::move(body), std::nullopt}, parser.mode);
}

/// Tokens from `start` up to the next token with the stop text (which is taken too).
std::pair<std::vector<Token>, size_t> cdCollectUntil(const std::vector<Token>& tokens, size_t start,
                                                      const std::string& stop) {
    std::vector<Token> out;
    size_t i = start;
    while (i < tokens.size()) {
        if (tokens[i].text == stop) return {out, i - start + 1};
        out.push_back(tokens[i]);
        ++i;
    }
    return {out, i - start};
}

// Here the "@" is not counted, so the caller's next round sees it and reads the arrow.
std::pair<std::vector<Token>, size_t> cdCollectUntilAt(const std::vector<Token>& tokens, size_t start) {
    std::vector<Token> out;
    size_t i = start;
    while (i < tokens.size() && tokens[i].text != "@") out.push_back(tokens[i++]);
    return {out, i - start};
}

// Spreads a row made only of arrows over the grid. "A @>>> B" fills three columns, so "@VVV @VVV"
// becomes arrow, empty, arrow, which puts the vertical arrows under A and B. A row with any
// non-empty object comes back unchanged.
NodeList cdStructureRow(NodeList cells, Mode mode) {
    for (const auto& c : cells) {
        if (c.is<nodes::CdArrow>()) continue;
        const auto* g = c.getIf<nodes::OrdGroup>();
        if (!g || !g->body.empty()) return cells;
    }
    NodeList arrows;
    for (auto& c : cells)
        if (c.is<nodes::CdArrow>()) arrows.push_back(std::move(c));
    NodeList out;
    for (size_t i = 0; i < arrows.size(); ++i) {
        if (i > 0) out.push_back(emptyGroup(mode));
        out.push_back(std::move(arrows[i]));
    }
    return out;
}

NodeList cdParseRow(Parser& parser, const std::vector<Token>& tokens) {
    NodeList cells;
    size_t i = 0;
    while (true) {
        while (i < tokens.size() && tokens[i].text == " ") ++i;
        if (i >= tokens.size()) break;
        if (tokens[i].text == "@") {
            if (i + 1 >= tokens.size()) throw ParseError("Unexpected end of CD row after @");
            // The directive must touch the "@": a space in between is itself taken as the
            // directive and rejected as unknown.
            const std::string dir = tokens[i + 1].text;
            i += 2;
            if (dir == ">" || dir == "<" || dir == "V" || dir == "A") {
                // The direction character also separates the labels. In "@>f>g>" the first call
                // returns f and uses two tokens, the second returns g and uses two more; "@>>>"
                // gives two empty groups.
                auto [first, used1] = cdCollectUntil(tokens, i, dir);
                i += used1;
                auto [second, used2] = cdCollectUntil(tokens, i, dir);
                i += used2;
                ParseNode above = cdParseTokens(parser, std::move(first));
                ParseNode below = cdParseTokens(parser, std::move(second));
                const char* direction = dir == ">" ? "right" : dir == "<" ? "left" : dir == "V" ? "down" : "up";
                cells.push_back(ParseNode::make(nodes::CdArrow{direction, std::move(above), std::move(below)},
                                                parser.mode));
            } else if (dir == "=" || dir == "|" || dir == ".") {
                const char* direction = dir == "=" ? "horiz_eq" : dir == "|" ? "vert_eq" : "none";
                cells.push_back(ParseNode::make(nodes::CdArrow{direction, std::nullopt, std::nullopt}, parser.mode));
            } else {
                throw ParseError("Unknown CD directive: @" + dir);
            }
            continue;
        }
        auto [object, used] = cdCollectUntilAt(tokens, i);
        i += used;
        cells.push_back(cdParseTokens(parser, std::move(object)));
    }
    return cdStructureRow(std::move(cells), parser.mode);
}

} // namespace

ParseNode handleCD(EnvContext& ctx, const NodeList&, const OptArgs&) {
    Parser& parser = ctx.parser;
    MacroExpander& g = parser.gullet;
    std::vector<Token> body;
    for (;;) {
        const Token& t = g.future();
        // Neither token is consumed. Stopping at the end of input as well keeps the loop from
        // running on when \end is absent.
        if (t.text == "\\end" || t.isEOF()) break;
        body.push_back(g.popToken());
    }
    // Starts with one row so that rows.back() exists before the first separator.
    std::vector<std::vector<Token>> rows(1);
    for (auto& t : body) {
        if (t.text == "\\\\" || t.text == "\\cr") rows.emplace_back();
        else rows.back().push_back(std::move(t));
    }
    if (rows.back().empty()) rows.pop_back();
    nodes::ArrayInfo info;
    // One entry above the first row plus one per row added below keeps this vector one longer than
    // body.
    info.hLinesBeforeRow.emplace_back();
    for (const auto& row : rows) {
        if (onlySpaces(row)) continue;
        NodeList cells = cdParseRow(parser, row);
        if (cells.empty()) continue;
        info.body.push_back(std::move(cells));
        info.rowGaps.emplace_back();
        info.hLinesBeforeRow.emplace_back();
    }
    // An empty diagram still gets one row without cells, with its matching rule entry.
    if (info.body.empty()) {
        info.body.emplace_back();
        info.hLinesBeforeRow.emplace_back();
    }
    info.colSeparationType = "CD";
    info.hskipBeforeAndAfter = false;
    info.arraystretch = 1.0;
    info.isCD = true;
    return ParseNode::make(std::move(info), ctx.mode);
}

namespace {

// Returns how many branches an inference command takes from the stack. An absent result means that
// the name is not an inference command, which leads the caller to its error branch.
std::optional<int> proofCommandArity(std::string_view name) {
    if (name == "\\UnaryInfC" || name == "\\UnaryInf" || name == "\\UIC") return 1;
    if (name == "\\BinaryInfC" || name == "\\BinaryInf" || name == "\\BIC") return 2;
    if (name == "\\TrinaryInfC" || name == "\\TrinaryInf" || name == "\\TIC") return 3;
    if (name == "\\QuaternaryInfC" || name == "\\QuaternaryInf") return 4;
    if (name == "\\QuinaryInfC" || name == "\\QuinaryInf") return 5;
    return std::nullopt;
}

NodeList parseProoftreeArg(Parser& parser) {
    auto arg = parser.parseArgumentGroup(false, std::nullopt);
    // A missing argument counts as an empty conclusion or label, not as an error.
    if (!arg) return {};
    return ParseNode::ordArgument(*arg);
}

} // namespace

ParseNode handleProoftree(EnvContext& ctx, const NodeList&, const OptArgs&) {
    Parser& p = ctx.parser;
    p.consumeSpaces();
    std::vector<ProofBranch> stack;
    std::optional<NodeList> leftLabel, rightLabel;
    // line and rootAtTop apply to the next inference only; the default values are what they return
    // to afterwards. \dashedLine changes one step, while \alwaysDashedLine sets both and so lasts
    // until changed.
    ProofLineStyle line = ProofLineStyle::solid, defaultLine = ProofLineStyle::solid;
    bool rootAtTop = false, defaultRoot = false;
    for (;;) {
        // Taken as a copy, because name refers to its text long after consume() has moved on.
        const Token t = p.fetch();
        if (t.text == "\\end") {
            // A finished proof is exactly one branch. None means an empty body, and more than one
            // means that some branches were not joined by an inference.
            if (stack.size() == 1) {
                if (leftLabel || rightLabel)
                    throw ParseError("prooftree has a \\LeftLabel or \\RightLabel without a following inference command");
                return ParseNode::make(nodes::ProofTree{std::move(stack[0])}, p.mode);
            }
            throw ParseError("prooftree ended with " + std::to_string(stack.size()) +
                             " proof stack item(s), expected 1");
        }
        p.consume();
        const std::string& name = t.text;
        if (name == "\\AxiomC" || name == "\\Axiom" || name == "\\AXC") {
            ProofBranch b;
            b.conclusion = parseProoftreeArg(p);
            // An axiom has no premises and thus no line. It leaves pending labels and line
            // settings alone, so those wait for the next inference.
            b.lineStyle = ProofLineStyle::none;
            stack.push_back(std::move(b));
        } else if (name == "\\LeftLabel" || name == "\\LL") {
            leftLabel = parseProoftreeArg(p);
        } else if (name == "\\RightLabel" || name == "\\RL") {
            rightLabel = parseProoftreeArg(p);
        } else if (name == "\\singleLine" || name == "\\solidLine") {
            line = ProofLineStyle::solid;
        } else if (name == "\\dashedLine") {
            line = ProofLineStyle::dashed;
        } else if (name == "\\noLine") {
            line = ProofLineStyle::none;
        } else if (name == "\\alwaysSingleLine" || name == "\\alwaysSolidLine") {
            line = defaultLine = ProofLineStyle::solid;
        } else if (name == "\\alwaysDashedLine") {
            line = defaultLine = ProofLineStyle::dashed;
        } else if (name == "\\alwaysNoLine") {
            line = defaultLine = ProofLineStyle::none;
        } else if (name == "\\rootAtTop") {
            rootAtTop = true;
        } else if (name == "\\rootAtBottom") {
            rootAtTop = false;
        } else if (name == "\\alwaysRootAtTop") {
            rootAtTop = defaultRoot = true;
        } else if (name == "\\alwaysRootAtBottom") {
            rootAtTop = defaultRoot = false;
        } else if (auto arity = proofCommandArity(name)) {
            // Checked before anything is taken, since stack.end() - *arity would otherwise point
            // before the start of the stack.
            if (static_cast<int>(stack.size()) < *arity)
                throw ParseError(name + " needs " + std::to_string(*arity) + " premise(s), but only " +
                                 std::to_string(stack.size()) + " available");
            ProofBranch b;
            b.conclusion = parseProoftreeArg(p);
            // The topmost branches become premises in the order they were pushed. With A, B, C on
            // the stack, a binary inference takes B and C, and the stack is then A and the new
            // branch.
            b.premises.assign(std::make_move_iterator(stack.end() - *arity), std::make_move_iterator(stack.end()));
            stack.resize(stack.size() - static_cast<size_t>(*arity));
            b.leftLabel = std::move(leftLabel);
            b.rightLabel = std::move(rightLabel);
            b.lineStyle = line;
            b.rootAtTop = rootAtTop;
            // Moving from an optional leaves it engaged. Without these resets the next inference
            // would get an emptied label, and the check at \end would report a label without an
            // inference.
            leftLabel.reset();
            rightLabel.reset();
            line = defaultLine;
            rootAtTop = defaultRoot;
            stack.push_back(std::move(b));
        } else {
            // The end-of-input token lands here too, so a proof without \end stops with an error
            // instead of looping.
            throw ParseError(name + " valid only as a supported bussproofs command within prooftree");
        }
        p.consumeSpaces();
    }
}

} // namespace vandrel
