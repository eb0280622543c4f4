#include "Views/MessageTextLayout.h"

#include <QAbstractTextDocumentLayout>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "Views/MarkdownBlocks.h"

namespace brindle {

namespace {

constexpr const char* countProperty = "brindleLayouts";
constexpr const char* watchedProperty = "brindleLayoutWatched";
constexpr const char* lastProperty = "brindleLastLayout";

// The document's layout reports each stretch it lays out; a pass is one that lays out other text
// or at another width than the pass before (the stretches of one pass share both).
void watch(QTextDocument* document) {
    if (document->property(watchedProperty).toBool()) return;
    document->setProperty(watchedProperty, true);
    QObject::connect(document->documentLayout(), &QAbstractTextDocumentLayout::update, document, [document] {
        if (document->isEmpty()) return; // nothing to shape
        const QPointF pass(document->textWidth(), document->revision());
        if (document->property(lastProperty).toPointF() == pass) return;
        document->setProperty(lastProperty, pass);
        document->setProperty(countProperty, document->property(countProperty).toInt() + 1);
    });
}

} // namespace

bool MessageTextLayout::prepare(QQuickTextDocument* document, qreal width) {
    QTextDocument* text = document ? document->textDocument() : nullptr;
    if (!text) return true;
    if (width > 0 && text->isEmpty() && text->textWidth() != width) text->setTextWidth(width);
    watch(text);
    return true;
}

QVariantList MessageTextLayout::mathSlots(QQuickTextDocument* document, qreal, qreal) {
    QVariantList out;
    QTextDocument* text = document ? document->textDocument() : nullptr;
    if (!text) return out;
    static const QString slot = QString::fromUtf8(MarkdownBlocks::kMathSlot.data(), qsizetype(MarkdownBlocks::kMathSlot.size()));
    QAbstractTextDocumentLayout* layout = text->documentLayout();
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
        QTextLayout* lines = nullptr;
        QPointF origin;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat() ||
                fragment.charFormat().toImageFormat().name() != slot)
                continue;
            if (!lines) { // asking for the block's place lays the document out when it has not been
                origin = layout->blockBoundingRect(block).topLeft();
                lines = block.layout();
            }
            for (int i = 0; i < fragment.length(); ++i) { // one object character per slot
                const int at = fragment.position() + i - block.position();
                const QTextLine line = lines->lineForTextPosition(at);
                out.append(line.isValid() ? QVariantMap{{"x", origin.x() + line.cursorToX(at)},
                                                        {"baseline", origin.y() + line.y() + line.ascent()}}
                                          : QVariantMap{{"x", 0.0}, {"baseline", 0.0}});
            }
        }
    }
    return out;
}

void MessageTextLayout::settle(QQuickItem* item) {
    if (!item || !item->isVisible()) return;
    for (QQuickItem* child : item->childItems()) settle(child);
    // Qt Quick's positioners (Column, Row, …) and layouts (ColumnLayout, RowLayout, …).
    if (item->inherits("QQuickBasePositioner") || item->inherits("QQuickLayout")) item->ensurePolished();
}

int MessageTextLayout::layoutsOf(const QTextDocument* document) {
    return document ? document->property(countProperty).toInt() : 0;
}

} // namespace brindle
