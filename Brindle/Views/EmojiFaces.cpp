/*
 * Finds the emoji runs of a Qt text and gives them the colour face, either as formats on a live
 * document or as spans in a one-line rich text. Both paths convert EmojiText's code point indices
 * to QString's units first. Both read the face when called, so EmojiText::setFamily has to come
 * before them.
 */
#include "Views/EmojiFaces.h"

#include "Views/EmojiText.h"

#include <QFontMetricsF>
#include <QQuickTextDocument>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextLayout>

#include <string>

namespace brindle {

namespace {

// The emoji runs of a text in its UTF-16 units.
std::vector<EmojiText::Run> utf16Runs(const QString& text) {
    const std::u32string points = text.toStdU32String();
    std::vector<std::size_t> starts; // the UTF-16 index of each code point, and the end
    starts.reserve(points.size() + 1);
    std::size_t at = 0;
    for (const char32_t c : points) {
        starts.push_back(at);
        // A code point above 0xFFFF takes a surrogate pair: "a😀b" gives starts 0, 1, 3, 4, so the
        // run {1, 2} becomes {1, 3}.
        at += c > 0xFFFF ? 2 : 1;
    }
    starts.push_back(at);
    auto runs = EmojiText::runs(points);
    for (auto& r : runs) r = {starts[r.begin], starts[r.end]};
    return runs;
}

QTextCharFormat emojiFormat(const QString& face) {
    QTextCharFormat format;
    format.setFontFamilies({face});
    return format;
}

class EmojiHighlighter : public QSyntaxHighlighter {
public:
    EmojiHighlighter(QTextDocument* document, QString face)
        : QSyntaxHighlighter(document), format_(emojiFormat(face)) {}

protected:
    void highlightBlock(const QString& text) override {
        for (const auto& r : utf16Runs(text)) setFormat(int(r.begin), int(r.end - r.begin), format_);
    }

private:
    QTextCharFormat format_;
};

constexpr const char* colouredProperty = "brindleEmojiColoured";

} // namespace

void EmojiFaces::colourDocument(QQuickTextDocument* document) {
    if (!document || !document->textDocument() || EmojiText::family().isEmpty()) return;
    QTextDocument* text = document->textDocument();
    // The mark keeps a second call from stacking another highlighter. A call that finds no face
    // returns before marking, so it can be repeated once a face is set.
    if (text->property(colouredProperty).toBool()) return;
    text->setProperty(colouredProperty, true);
    new EmojiHighlighter(text, EmojiText::family()); // owned by the document
}

QString EmojiFaces::elidedHtml(const QString& text, const QFont& font, qreal width) {
    const QString& face = EmojiText::family();
    if (face.isEmpty()) return {};
    const auto runs = utf16Runs(text);
    if (runs.empty()) return {};

    // One line laid out as it is drawn, the emoji in their face, to find where "…" must cut it.
    QTextLayout layout(text, font);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& r : runs) formats.append({int(r.begin), int(r.end - r.begin), emojiFormat(face)});
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // A width no title reaches keeps the text on one line, so its natural width covers the whole
    // text.
    if (line.isValid()) line.setLineWidth(1e9);
    layout.endLayout();
    int keep = int(text.size());
    QString tail;
    if (line.isValid() && line.naturalTextWidth() > width) {
        tail = QStringLiteral("\u2026");
        // In a width of 100 with a "…" of 10, the text may reach 90. When not even one character
        // fits, keep stays 0 and the result is "…" alone.
        const qreal room = width - QFontMetricsF(font).horizontalAdvance(tail);
        keep = 0;
        // Cutting at valid cursor positions keeps surrogate pairs and joined emoji whole.
        for (int at = 1; at <= text.size(); ++at)
            if (layout.isValidCursorPosition(at) && line.cursorToX(at) <= room) keep = at;
    }
    std::string html;
    EmojiText::appendHtml(html, text.left(keep).toStdString(), [](std::string& out, std::string_view piece) {
        out += QString::fromUtf8(piece.data(), qsizetype(piece.size())).toHtmlEscaped().toStdString();
    });
    return QString::fromStdString(html) + tail;
}

} // namespace brindle
