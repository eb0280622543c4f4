#include "Views/MessageTextLayout.h"

#include <QAbstractTextDocumentLayout>
#include <QQuickTextDocument>
#include <QTextDocument>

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

int MessageTextLayout::layoutsOf(const QTextDocument* document) {
    return document ? document->property(countProperty).toInt() : 0;
}

} // namespace brindle
