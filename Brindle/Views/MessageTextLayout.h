#pragma once

// Lays out a message's text once at the width it is shown at. A text item gets its text while it
// is being built, before any width: left alone, its document is laid out first on one endless
// line and then again at the width, and every pass shapes the whole text (with font fallback for
// each script in it). Given the width before the text arrives, the document's first layout is its
// last until the width itself changes. The passes are counted per document, for the views' tests
// and for anyone looking into a slow transcript.
//
// A message that grows is laid out at once, too: its positioners and layouts, which would move
// its blocks while the next frame is being prepared, do it as the text arrives.

#include <QObject>
#include <QVariantList>

class QQuickItem;
class QQuickTextDocument;
class QTextDocument;

namespace brindle {

class MessageTextLayout : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Gives an empty document the width its item has (a document that holds text is left to its
    // item). Returns true so that it can stand in a binding that follows the item's width.
    Q_INVOKABLE bool prepare(QQuickTextDocument* document, qreal width);

    // The passes in which a prepared document was laid out (at a new width or with new text).
    static int layoutsOf(const QTextDocument* document);

    // Where a document's layout put the slots of its inline formulas, in text order: for each, "x"
    // and "baseline" (its line's baseline), in the text item's coordinates. `width` and `revision`
    // only make a QML binding ask again when the text or its width change.
    Q_INVOKABLE static QVariantList mathSlots(QQuickTextDocument* document, qreal width = 0, qreal revision = 0);

    // Lays out now, innermost first, what the positioners and layouts within `item` would lay
    // out while the next frame is prepared. Items they move then would make the window draw
    // that frame twice (the second time with nothing new); settled before, the frame is drawn once.
    Q_INVOKABLE static void settle(QQuickItem* item);
};

} // namespace brindle
