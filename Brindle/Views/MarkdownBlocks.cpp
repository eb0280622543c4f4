#include "Views/MarkdownBlocks.h"

#include "Views/EmojiText.h"

#include "Rendering/CodeHighlighting.h"
#include "Rendering/MathPreprocessor.h"
#include "Rendering/MessageSegmenter.h"
#include "Rendering/TextScan.h"
#include "Views/MathImages.h"
#include "VandrelQt/FormulaLayout.h"

#include <QFontMetricsF>
#include <QGuiApplication>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace brindle {

namespace {

constexpr int kMaxDepth = 64; // content nested deeper is not shown, so hostile input cannot recurse far
constexpr std::string_view kScheme = "brindlemath://";

void escapeInto(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
}

std::string_view literal(const cmark_node* n) {
    const char* s = cmark_node_get_literal(const_cast<cmark_node*>(n));
    return s ? std::string_view(s) : std::string_view();
}

std::string_view typeName(const cmark_node* n) {
    const char* s = cmark_node_get_type_string(const_cast<cmark_node*>(n));
    return s ? std::string_view(s) : std::string_view();
}

std::string plainText(cmark_node* n, int depth = 0) {
    std::string out;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
        const auto t = cmark_node_get_type(c);
        if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE) out += literal(c);
        else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) out += ' ';
        else if (depth < kMaxDepth) out += plainText(c, depth + 1);
    }
    return out;
}

// How inline content is written: the appearance, and whether a line break typed inside a
// paragraph stays a line break (a user's own message) or joins the lines (Markdown's rule).
struct InlineStyle {
    bool dark = false;
    bool lineBreaks = false;
    bool mathItems = false;
    double fontSize = 15; // of the text around
    bool bold = false;    // in a heading or in strong text
    std::vector<InlineFormula>* formulas = nullptr; // where the slots' formulas are listed
};

// The TeX of a payload laid out as an inline formula among text of `textSize` pixels; nothing when
// the payload does not decode or the TeX does not parse.
// (Laid out in the colour the formula item draws it in, so that the item finds the layout cached.)
std::optional<vandrel::FormulaLayout> inlineLayout(std::string_view payload, double textSize, bool dark) {
    const auto tex = MathPreprocessor::decodeBase64URL(payload);
    if (!tex || tex->empty()) return std::nullopt;
    auto layout = vandrel::FormulaLayout::make(QString::fromStdString(*tex), vandrel::MathStyle::text,
                                               vandrel::engineColor(MathImageProvider::color(dark)),
                                               MarkdownBlocks::mathSize(textSize));
    if (layout.error) return std::nullopt;
    return layout;
}

// The punctuation that belongs to a formula written right before it: "," in "$x$, and", ")." in
// "($x$).". Text wraps at every inline object, so this is drawn with the formula, in its slot.
std::string_view trailingPunctuation(cmark_node* next) {
    if (!next || cmark_node_get_type(next) != CMARK_NODE_TEXT) return {};
    const std::string_view text = literal(next);
    std::size_t end = 0;
    while (end < text.size() && end < 4 && std::string_view(",.;:!?)]}'\"").find(text[end]) != std::string_view::npos) ++end;
    return text.substr(0, end);
}

// True for the image of an inline formula.
bool isInlineMath(cmark_node* n) {
    if (!n || cmark_node_get_type(n) != CMARK_NODE_IMAGE) return false;
    const std::string_view url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
    return url.substr(0, kScheme.size()) == kScheme && url.substr(kScheme.size(), 2) != "d/";
}

// The opening bracket or quote a text ends with right before a formula: "(" in "($x$)".
std::string_view leadingPunctuation(std::string_view text) {
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 2 && std::string_view("([{'\"").find(text[start - 1]) != std::string_view::npos)
        --start;
    return text.substr(start);
}

// The advance of a short text in the interface font; the metrics of each size are made once.
double textAdvance(std::string_view text, double size, bool bold) {
    thread_local std::map<std::pair<long, bool>, QFontMetricsF> metrics;
    const std::pair<long, bool> key{std::lround(size), bold};
    auto it = metrics.find(key);
    if (it == metrics.end()) {
        if (metrics.size() > 64) metrics.clear();
        QFont font = QGuiApplication::font();
        font.setPixelSize(std::max(1, int(key.first)));
        font.setBold(bold);
        it = metrics.emplace(key, QFontMetricsF(font)).first;
    }
    return it->second.horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

// An inline formula's slot: as wide as the formula (and the punctuation drawn with it) and as high
// as its ascent, standing on the baseline (its depth goes into the line's descent), so that the
// line's baseline is the formula's.
std::string inlineMathSlot(std::string_view payload, const InlineStyle& style, std::string_view lead,
                           std::string_view glue) {
    const auto layout = inlineLayout(payload, style.fontSize, style.dark);
    if (!layout || !style.formulas) return {};
    double width = layout->metrics.width;
    if (!glue.empty()) width += textAdvance(glue, style.fontSize, style.bold);
    if (!lead.empty()) width += textAdvance(lead, style.fontSize, style.bold);
    style.formulas->push_back(
        {*MathPreprocessor::decodeBase64URL(payload), layout->fontSize, std::string(glue), std::string(lead)});
    std::string out = "<img src=\"";
    out += MarkdownBlocks::kMathSlot;
    out += "\" width=\"" + std::to_string(std::max(1L, std::lround(std::ceil(width)))) + "\" height=\"" +
           std::to_string(std::max(1L, std::lround(std::ceil(layout->ascent())))) + "\"/>";
    return out;
}

void inlineHtml(std::string& out, cmark_node* parent, int depth, const InlineStyle& style) {
    const bool dark = style.dark;
    // The punctuation around a formula is drawn with it, in its slot: `taken` bytes at the start of
    // the text after a formula, and `lead` at the end of the text before one.
    std::size_t taken = 0;
    std::string_view lead;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
        const auto type = cmark_node_get_type(n);
        const bool deep = depth >= kMaxDepth;
        switch (type) {
        case CMARK_NODE_TEXT: {
            std::string_view text = literal(n).substr(std::min(literal(n).size(), std::exchange(taken, 0)));
            lead = style.mathItems && isInlineMath(cmark_node_next(n)) ? leadingPunctuation(text) : std::string_view();
            EmojiText::appendHtml(out, text.substr(0, text.size() - lead.size()), escapeInto);
            break;
        }
        case CMARK_NODE_SOFTBREAK: out += style.lineBreaks ? "<br/>" : " "; break;
        case CMARK_NODE_LINEBREAK: out += "<br/>"; break;
        case CMARK_NODE_CODE:
            // The code font (13 points, whatever the text around it) on the appearance's field fill.
            out += dark ? "<code style=\"font-family:monospace;font-size:13px;background-color:#222226\">"
                        : "<code style=\"font-family:monospace;font-size:13px;background-color:#f0f0f3\">";
            escapeInto(out, literal(n));
            out += "</code>";
            break;
        case CMARK_NODE_HTML_INLINE: escapeInto(out, literal(n)); break; // raw HTML is shown, never interpreted
        case CMARK_NODE_EMPH: out += "<i>"; if (!deep) inlineHtml(out, n, depth + 1, style); out += "</i>"; break;
        case CMARK_NODE_STRONG: {
            InlineStyle bold = style;
            bold.bold = true;
            out += "<b>";
            if (!deep) inlineHtml(out, n, depth + 1, bold);
            out += "</b>";
            break;
        }
        case CMARK_NODE_LINK: {
            const char* url = cmark_node_get_url(n);
            out += "<a href=\"";
            escapeInto(out, url ? url : "");
            out += "\">";
            if (!deep) inlineHtml(out, n, depth + 1, style);
            out += "</a>";
            break;
        }
        case CMARK_NODE_IMAGE: {
            const std::string_view url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
            if (url.substr(0, kScheme.size()) == kScheme) {
                const auto rest = url.substr(kScheme.size());
                const auto slash = rest.find('/');
                const auto payload = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
                const std::string_view before = std::exchange(lead, std::string_view());
                const std::string_view glue = style.mathItems ? trailingPunctuation(cmark_node_next(n)) : std::string_view();
                const std::string slot = style.mathItems && rest.substr(0, 2) != "d/"
                                             ? inlineMathSlot(payload, style, before, glue) : std::string();
                if (!slot.empty()) {
                    taken = glue.size();
                    out += slot;
                } else { // an image, with the punctuation before it back in the text
                    escapeInto(out, before);
                    out += MarkdownBlocks::inlineMathImage(payload, dark);
                }
            } else {
                // Remote images are not fetched: the alternative text (or the address) stands in.
                const std::string alt = plainText(n);
                escapeInto(out, alt.empty() ? url : std::string_view(alt));
            }
            break;
        }
        default:
            if (typeName(n) == "strikethrough") {
                out += "<s>";
                if (!deep) inlineHtml(out, n, depth + 1, style);
                out += "</s>";
            } else if (!deep) {
                inlineHtml(out, n, depth + 1, style);
            }
        }
    }
}

// The one display formula a paragraph holds alone, if it does.
std::optional<std::string> displayMathPayload(cmark_node* paragraph) {
    std::optional<std::string> payload;
    for (cmark_node* n = cmark_node_first_child(paragraph); n; n = cmark_node_next(n)) {
        const auto t = cmark_node_get_type(n);
        if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) continue;
        if (t == CMARK_NODE_TEXT && textscan::trimWhiteSpace(literal(n)).empty()) continue;
        if (t != CMARK_NODE_IMAGE || payload) return std::nullopt;
        const std::string_view url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        const std::string prefix = std::string(kScheme) + "d/";
        if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
        payload = std::string(url.substr(prefix.size()));
    }
    return payload;
}

// The address of the one non-math image a paragraph holds alone, if it does.
std::optional<std::string> loneImageURL(cmark_node* paragraph) {
    cmark_node* only = cmark_node_first_child(paragraph);
    if (!only || cmark_node_next(only) || cmark_node_get_type(only) != CMARK_NODE_IMAGE) return std::nullopt;
    const std::string_view url = cmark_node_get_url(only) ? cmark_node_get_url(only) : "";
    if (url.empty() || url.substr(0, kScheme.size()) == kScheme) return std::nullopt;
    return std::string(url);
}

struct Builder {
    Builder(CodeHighlighting& h, InlineStyle style) : highlighter(h), style(style), dark(style.dark) {}
    // The inline style of a block of text of the given size.
    InlineStyle sized(double size) const {
        InlineStyle s = style;
        s.fontSize = size;
        return s;
    }
    CodeHighlighting& highlighter;
    InlineStyle style;
    bool dark;
    std::size_t codeCardLines = 0;
    std::vector<MessageBlock> blocks;
    int quoteDepth = 0, listDepth = 0;
    std::string pendingMarker;

    MessageBlock start(MessageBlock::Kind kind) {
        MessageBlock b;
        b.kind = kind;
        b.quoteDepth = quoteDepth;
        b.listDepth = listDepth;
        b.marker = std::exchange(pendingMarker, {});
        return b;
    }

    void blocksOf(cmark_node* parent, int depth) {
        for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) block(n, depth);
    }

    void block(cmark_node* n, int depth) {
        if (depth > kMaxDepth) return;
        switch (cmark_node_get_type(n)) {
        case CMARK_NODE_PARAGRAPH: {
            if (auto payload = displayMathPayload(n)) {
                auto b = start(MessageBlock::Kind::math);
                b.mathSource = MathImageProvider::source(*payload, true, dark);
                if (auto tex = MathPreprocessor::decodeBase64URL(*payload)) b.code = *tex;
                b.fontSize = MarkdownBlocks::mathSize(MathImageProvider::blockFontSize + (style.fontSize - 15));
                auto layout = style.mathItems && !b.code.empty()
                                  ? vandrel::FormulaLayout::make(QString::fromStdString(b.code), vandrel::MathStyle::display,
                                                                 vandrel::engineColor(MathImageProvider::color(dark)),
                                                                 b.fontSize, 6)
                                  : vandrel::FormulaLayout();
                if (layout.list) { // the formula item measures itself; no image is made
                    b.mathWidth = layout.metrics.width;
                    b.mathHeight = layout.metrics.height;
                } else {
                    const QImage img = MathRenderer::image(QString::fromStdString(*payload), true,
                                                           MathImageProvider::blockFontSize, MathImageProvider::color(dark));
                    b.mathWidth = MathRenderer::pointSize(img).width();
                    b.mathHeight = MathRenderer::pointSize(img).height();
                    if (style.mathItems) b.mathSource.clear(); // an error: the item shows it
                }
                blocks.push_back(std::move(b));
                return;
            }
            auto b = start(MessageBlock::Kind::paragraph);
            b.fontSize = style.fontSize;
            if (auto url = loneImageURL(n)) {
                // An image standing alone is not fetched: it becomes a link to its address.
                b.html = "<a href=\"";
                escapeInto(b.html, *url);
                b.html += "\">";
                escapeInto(b.html, *url);
                b.html += "</a>";
            } else {
                InlineStyle text = style;
                text.formulas = &b.inlineFormulas;
                inlineHtml(b.html, n, depth, text);
            }
            blocks.push_back(std::move(b));
            return;
        }
        case CMARK_NODE_HEADING: {
            auto b = start(MessageBlock::Kind::heading);
            b.level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
            b.fontSize = MarkdownBlocks::textSize(b.kind, b.level, style.fontSize, style.lineBreaks);
            InlineStyle heading = sized(b.fontSize);
            heading.bold = true;
            heading.formulas = &b.inlineFormulas;
            inlineHtml(b.html, n, depth, heading);
            blocks.push_back(std::move(b));
            return;
        }
        case CMARK_NODE_CODE_BLOCK: {
            auto b = start(MessageBlock::Kind::code);
            const char* info = cmark_node_get_fence_info(n);
            std::string_view word = info ? textscan::trimWhiteSpace(info) : std::string_view();
            word = word.substr(0, std::min(word.find(' '), word.size()));
            b.language = std::string(word);
            b.code = std::string(literal(n));
            if (!b.code.empty() && b.code.back() == '\n') b.code.pop_back();
            const auto language = word.empty() ? std::nullopt : std::optional<std::string>(word);
            if (codeCardLines > 0 && MessageSegmenter::isLongCode(b.code)) {
                // A card of code, closed until opened, that lays out only its first lines: its
                // text is shown as written (no page or drawing is previewed from it).
                b.kind = MessageBlock::Kind::artifact;
                b.shownLines = std::min(MessageSegmenter::lineCount(b.code), codeCardLines);
                b.highlighted = highlighter.highlightCode(MessageSegmenter::firstLines(b.code, codeCardLines), language);
                const std::string title = MessageSegmenter::title(Artifact::Kind::code, language, b.code);
                b.artifact = MessageSegmenter::makeArtifact(std::int64_t(blocks.size()), language, std::exchange(b.code, {}), true);
                b.artifact.kind = Artifact::Kind::code;
                b.artifact.title = title;
            } else {
                b.highlighted = highlighter.highlightCode(b.code, language);
            }
            blocks.push_back(std::move(b));
            return;
        }
        case CMARK_NODE_HTML_BLOCK: {
            auto b = start(MessageBlock::Kind::paragraph); // raw HTML is shown as text
            escapeInto(b.html, textscan::trimWhiteSpace(literal(n)));
            blocks.push_back(std::move(b));
            return;
        }
        case CMARK_NODE_THEMATIC_BREAK: blocks.push_back(start(MessageBlock::Kind::rule)); return;
        case CMARK_NODE_BLOCK_QUOTE:
            ++quoteDepth;
            blocksOf(n, depth + 1);
            --quoteDepth;
            return;
        case CMARK_NODE_LIST: {
            const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
            long number = cmark_node_get_list_start(n);
            ++listDepth;
            for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
                if (ordered) pendingMarker = std::to_string(number) + (cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ")" : ".");
                else if (typeName(item) == "tasklist") pendingMarker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑" : "☐";
                else pendingMarker = listDepth % 2 ? "•" : "◦";
                const std::size_t before = blocks.size();
                blocksOf(item, depth + 1);
                if (blocks.size() == before) {
                    blocks.push_back(start(MessageBlock::Kind::paragraph)); // an empty item keeps its marker
                }
                pendingMarker.clear();
            }
            --listDepth;
            return;
        }
        default:
            if (typeName(n) == "table") {
                auto b = start(MessageBlock::Kind::table);
                const int columns = int(cmark_gfm_extensions_get_table_columns(n));
                const std::uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
                for (int c = 0; align && c < columns; ++c)
                    b.tableAlignments += (align[c] == 'l' || align[c] == 'c' || align[c] == 'r') ? char(align[c]) : ' ';
                for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
                    std::vector<std::string> cells;
                    for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
                        std::string html;
                        InlineStyle cellStyle = sized(14); // table text
                        cellStyle.mathItems = false; // cells are plain rich text, with no formula items over them
                        cellStyle.formulas = nullptr;
                        inlineHtml(html, cell, depth + 1, cellStyle);
                        cells.push_back(std::move(html));
                    }
                    b.tableRows.push_back(std::move(cells));
                }
                blocks.push_back(std::move(b));
                return;
            }
            blocksOf(n, depth + 1);
        }
    }
};

} // namespace

std::vector<MessageBlock> MarkdownBlocks::build(const MarkdownDocument& document, CodeHighlighting& highlighter,
                                                BlockStyle style) {
    Builder b(highlighter, InlineStyle{style.dark, style.lineBreaks, style.mathItems, style.fontSize});
    b.codeCardLines = style.codeCardLines;
    b.blocksOf(const_cast<cmark_node*>(document.root()), 0);
    return std::move(b.blocks);
}

std::vector<MessageBlock> MarkdownBlocks::build(const MarkdownDocument& document, CodeHighlighting& highlighter,
                                                bool dark, bool lineBreaks) {
    return build(document, highlighter, BlockStyle{dark, lineBreaks, false, 15});
}

double MarkdownBlocks::textSize(MessageBlock::Kind kind, int level, double bodySize, bool userStyle) {
    if (kind != MessageBlock::Kind::heading || userStyle) return bodySize;
    static constexpr double headings[] = {18, 17, 16, 15, 14, 13};
    return headings[std::clamp(level, 1, 6) - 1] + (bodySize - 15);
}

double MarkdownBlocks::mathSize(double textSize) {
    // The x-height of the math fonts (Computer Modern) is 0.431 em; the interface font's is its
    // own. Measured once per size: the answer depends only on the application font.
    thread_local std::map<long, double> sizes;
    const long key = std::lround(textSize * 10);
    if (auto it = sizes.find(key); it != sizes.end()) return it->second;
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, int(std::lround(textSize))));
    const double ratio = QFontMetricsF(font).xHeight() / (0.431 * textSize);
    const double size = textSize * std::clamp(std::isfinite(ratio) ? ratio : 1.0, 1.0, 1.3);
    if (sizes.size() < 256) sizes.emplace(key, size);
    return size;
}


std::string MarkdownBlocks::preprocessStreamingFlush(std::string_view text) {
    const auto dollars = std::count(text.begin(), text.end(), '$');
    if (dollars % 2 == 0) return MathPreprocessor::preprocess(text);
    const auto last = text.rfind('$');
    return MathPreprocessor::preprocess(text.substr(0, last)) + std::string(text.substr(last));
}

std::string MarkdownBlocks::codeLabel(std::string_view language) {
    const std::string label = textscan::lowercased(textscan::trimWhiteSpace(language));
    return label.empty() ? "code" : label;
}

std::string MarkdownBlocks::codeHtml(const StyledText& text) {
    std::string out;
    auto put = [&](std::string_view piece) {
        for (char c : piece) {
            if (c == '\n') out += "<br/>";
            else if (c == ' ') out += "&nbsp;";
            else escapeInto(out, std::string_view(&c, 1));
        }
    };
    std::size_t at = 0;
    for (const auto& run : text.runs) {
        if (run.start > text.text.size() || run.start < at) continue;
        put(std::string_view(text.text).substr(at, run.start - at));
        const auto piece = std::string_view(text.text).substr(run.start, run.length);
        if (run.color) {
            char colour[16];
            std::snprintf(colour, sizeof colour, "#%02x%02x%02x", run.color->r, run.color->g, run.color->b);
            out += "<span style=\"color:";
            out += colour;
            out += "\">";
            put(piece);
            out += "</span>";
        } else {
            put(piece);
        }
        at = run.start + piece.size();
    }
    if (at < text.text.size()) put(std::string_view(text.text).substr(at));
    return out;
}

std::string MarkdownBlocks::inlineMathImage(std::string_view payload, bool dark) {
    const QImage img = MathRenderer::image(QString::fromUtf8(payload.data(), qsizetype(payload.size())), false,
                                           MathImageProvider::inlineFontSize, MathImageProvider::color(dark));
    const QSizeF size = MathRenderer::pointSize(img);
    std::string out = "<img src=\"";
    escapeInto(out, MathImageProvider::source(payload, false, dark));
    out += "\" width=\"" + std::to_string(int(std::lround(size.width()))) + "\" height=\"" +
           std::to_string(int(std::lround(size.height()))) + "\" style=\"vertical-align:middle\"/>";
    return out;
}

} // namespace brindle
