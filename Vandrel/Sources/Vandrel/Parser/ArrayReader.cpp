#include "Vandrel/Parser/Environments.h"

#include <charconv>
#include <cmath>

namespace vandrel {

std::vector<bool> getHlines(Parser& parser) {
    parser.consumeSpaces();
    if (parser.fetch().text == "\\relax") {
        parser.consume();
        parser.consumeSpaces();
    }
    std::vector<bool> lines;
    for (;;) {
        const std::string& t = parser.fetch().text;
        if (t != "\\hline" && t != "\\hdashline") break;
        // One entry per rule, in source order: true for dashed, false for solid.
        lines.push_back(t == "\\hdashline");
        parser.consume();
        parser.consumeSpaces();
    }
    return lines;
}

namespace {

/// The cell's group: the cell itself, or the single body node of a styling wrapper.
const nodes::OrdGroup* cellGroup(const ParseNode& cell) {
    if (const auto* s = cell.getIf<nodes::Styling>()) {
        if (s->body.size() != 1) return nullptr;
        return s->body[0].getIf<nodes::OrdGroup>();
    }
    return cell.getIf<nodes::OrdGroup>();
}

// Requires a cell for which cellGroup() returned a group, since the wrapper's body[0] and the
// group are read unchecked. Style, mode, location and the semisimple flag carry over; only the
// body changes.
ParseNode rebuildCell(const ParseNode& cell, NodeList body) {
    if (const auto* s = cell.getIf<nodes::Styling>()) {
        const ParseNode& inner = s->body[0];
        const auto& g = inner.as<nodes::OrdGroup>();
        ParseNode group = ParseNode::make(nodes::OrdGroup{std::move(body), g.semisimple}, inner.mode, inner.loc);
        return ParseNode::make(nodes::Styling{s->style, {std::move(group)}}, cell.mode, cell.loc);
    }
    const auto& g = cell.as<nodes::OrdGroup>();
    return ParseNode::make(nodes::OrdGroup{std::move(body), g.semisimple}, cell.mode, cell.loc);
}

double resolveStretch(Parser& parser, const ArrayConfig& config) {
    if (config.arraystretch) return *config.arraystretch;
    const MacroDefinition* def = parser.gullet.getMacro("\\arraystretch");
    if (!def) return 1;
    std::string text;
    switch (def->kind) {
    case MacroDefinition::Kind::text:
        text = def->text;
        break;
    case MacroDefinition::Kind::tokens:
        // Macro bodies are stored in stack order, last token first, so walking backwards restores
        // the text: "5", ".", "1" becomes "1.5".
        for (auto it = def->tokens->rbegin(); it != def->tokens->rend(); ++it) text += it->text;
        break;
    case MacroDefinition::Kind::function:
        break;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "nan" and "inf", which are no decimal numbers.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return 1;
    return value;
}

} // namespace

// Removes a \tag or \nonumber from the end of the row's last cell and returns what it asks for.
// Without either, the row follows autoNumber. Markers in earlier cells of the row are not looked
// at.
ArrayTag extractTrailingTagFromLastCell(NodeList& row, bool autoNumber) {
    if (row.empty()) return ArrayTag::makeAuto(autoNumber);
    const ParseNode& cell = row.back();
    const nodes::OrdGroup* group = cellGroup(cell);
    if (!group) return ArrayTag::makeAuto(autoNumber);
    std::vector<size_t> tags, noNumbers;
    for (size_t i = 0; i < group->body.size(); ++i) {
        if (group->body[i].is<nodes::Tag>()) tags.push_back(i);
        else if (group->body[i].is<nodes::NoNumber>()) noNumbers.push_back(i);
    }
    if (tags.empty() && noNumbers.empty()) return ArrayTag::makeAuto(autoNumber);
    if (!tags.empty() && !noNumbers.empty()) throw ParseError("Cannot use both \\tag and \\nonumber in the same row");
    // The body cannot be empty here, because at least one marker was found in it, so the
    // subtraction does not wrap.
    const size_t last = group->body.size() - 1;
    if (!noNumbers.empty()) {
        if (noNumbers.size() > 1) throw ParseError("Multiple \\nonumber in a row");
        if (noNumbers[0] != last) throw ParseError("\\nonumber must appear at the end of the row");
        NodeList body(group->body.begin(), group->body.end() - 1);
        row.back() = rebuildCell(cell, std::move(body));
        return ArrayTag::makeAuto(false);
    }
    if (tags.size() > 1) throw ParseError("Multiple \\tag in a row");
    if (tags[0] != last) throw ParseError("\\tag must appear at the end of the row after the equation body");
    // Both the content and the shortened body are copied before row.back() is replaced, because
    // group and cell refer to the node that this assignment overwrites.
    NodeList content = group->body[last].as<nodes::Tag>().tag;
    NodeList body(group->body.begin(), group->body.end() - 1);
    row.back() = rebuildCell(cell, std::move(body));
    if (!content.empty()) return ArrayTag::makeExplicit(std::move(content));
    // A \tag with empty content switches numbering off for the row, as \nonumber does.
    return ArrayTag::makeAuto(false);
}

ParseNode parseArray(Parser& parser, const ArrayConfig& config, std::optional<StyleStr> style) {
    MacroExpander& g = parser.gullet;
    // Two groups are open while cells are read. The outer one holds \cr for the whole array; the
    // inner one is closed and reopened after each cell, so definitions made in a cell end with it.
    g.beginGroup();
    if (!config.singleRow) g.macros().set("\\cr", MacroDefinition::makeText("\\\\\\relax"));
    // Read before any cell is parsed, so a cell that redefines \arraystretch cannot change this
    // array.
    const double stretch = resolveStretch(parser, config);
    g.beginGroup();

    std::vector<NodeList> rows;
    std::vector<std::optional<Measurement>> rowGaps;
    std::vector<std::vector<bool>> hLines;
    std::vector<ArrayTag> tags;
    NodeList row;
    hLines.push_back(getHlines(parser));
    const std::string stop = config.singleRow ? "\\end" : "\\\\";
    for (;;) {
        NodeList cellBody = parser.parseExpression(false, stop);
        g.endGroup();
        g.beginGroup();
        ParseNode cell = ParseNode::make(nodes::OrdGroup{std::move(cellBody), std::nullopt}, parser.mode);
        if (style) cell = ParseNode::make(nodes::Styling{*style, {std::move(cell)}}, parser.mode);
        row.push_back(std::move(cell));
        const Token next = parser.fetch();
        if (next.text == "&") {
            // row already holds the cell before this &. With a limit of 2, "a&b" passes with size
            // 1 at its &, while the second & in "a&b&c" meets size 2 and throws.
            if (config.maxNumCols && static_cast<int>(row.size()) >= *config.maxNumCols)
                throw ParseError("Too many tab characters: &");
            parser.consume();
            continue;
        }
        if (next.text == "\\end") break;
        if (next.text == "\\\\") {
            parser.consume();
            std::optional<Measurement> gap;
            if (g.future().text != " ") {
                if (auto size = parser.parseSizeGroup(true))
                    if (const auto* s = size->getIf<nodes::Size>()) gap = s->value;
            }
            rowGaps.push_back(gap);
            tags.push_back(extractTrailingTagFromLastCell(row, config.autoNumber));
            rows.push_back(std::move(row));
            row = NodeList();
            hLines.push_back(getHlines(parser));
            continue;
        }
        throw ParseError("Expected & or \\\\ or \\cr or \\end, got '" + next.text + "'");
    }

    // The last cell is empty when its group has no content (script cells never count as empty).
    bool lastEmpty = false;
    const ParseNode& lastCell = row.back();
    if (!style) {
        lastEmpty = lastCell.as<nodes::OrdGroup>().body.empty();
    } else if (*style == StyleStr::display || *style == StyleStr::text) {
        const auto& body = lastCell.as<nodes::Styling>().body;
        const auto* og = body.empty() ? nullptr : body[0].getIf<nodes::OrdGroup>();
        lastEmpty = og && og->body.empty();
    }
    // Emptiness was measured above, before this call strips the marker. A last row holding only
    // \tag or \nonumber thus counts as non-empty and is kept.
    tags.push_back(extractTrailingTagFromLastCell(row, config.autoNumber));
    const bool singleEmptyCell = lastEmpty && row.size() == 1;
    rows.push_back(std::move(row));
    // Only a last row that is one empty cell (what a trailing "\\" leaves) is dropped; a row
    // such as "c&" keeps its content.
    if (singleEmptyCell && !(rows.size() == 1 && config.emptySingleRow)) {
        rows.pop_back();
        tags.pop_back();
    }
    if (hLines.size() <= rows.size()) hLines.emplace_back();
    g.endGroup();
    g.endGroup();

    std::optional<std::vector<ArrayTag>> resolved;
    if (config.autoNumber) {
        bool anyExplicit = false;
        for (auto& tag : tags) {
            if (tag.isExplicit && !tag.content.empty()) {
                // An explicit tag advances the counter too. Starting from 0, a row with \tag{A}
                // followed by an unmarked row shows A and then (2).
                ++parser.equationCounter;
                anyExplicit = true;
            } else if (!tag.isExplicit && tag.autoNumber) {
                ++parser.equationCounter;
                tag = ArrayTag::makeExplicit({ParseNode::make(nodes::MathOrd{"("}, Mode::math),
                                              ParseNode::make(nodes::MathOrd{std::to_string(parser.equationCounter)},
                                                              Mode::math),
                                              ParseNode::make(nodes::MathOrd{")"}, Mode::math)});
                anyExplicit = true;
            } else {
                tag = ArrayTag::makeAuto(false);
            }
        }
        if (anyExplicit) resolved = std::move(tags);
    } else {
        for (const auto& tag : tags) {
            if (tag.isExplicit && !tag.content.empty()) {
                // The complete vector is copied, not just the explicit tags, so that index i still
                // belongs to row i.
                resolved = tags;
                break;
            }
        }
    }

    nodes::ArrayInfo info;
    info.body = std::move(rows);
    info.rowGaps = std::move(rowGaps);
    info.hLinesBeforeRow = std::move(hLines);
    info.cols = config.cols;
    info.colSeparationType = config.colSeparationType;
    info.hskipBeforeAndAfter = config.hskipBeforeAndAfter;
    info.addJot = config.addJot;
    info.arraystretch = stretch;
    info.tags = std::move(resolved);
    info.leqno = config.leqno;
    return ParseNode::make(std::move(info), parser.mode);
}

} // namespace vandrel
