#pragma once

// Colour emoji in the window's plain texts: the draft being typed and the chats' titles. Their
// font list would draw emoji in the first face that has them (DejaVu Sans or Symbola, in
// monochrome); here, as in the messages' rich text, the emoji runs are put in the colour face.

#include <QFont>
#include <QObject>
#include <QString>

class QQuickTextDocument;

namespace brindle {

class EmojiFaces : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Draws the emoji runs of an editable plain-text document in the colour face, as it is edited
    // (the text itself is unchanged). Once per document; nothing without a colour face.
    Q_INVOKABLE static void colourDocument(QQuickTextDocument* document);

    // A one-line text as rich text with its emoji runs in the colour face, cut with "…" to fit
    // `width` in `font`; empty when the text has no emoji (or there is no colour face), for the
    // plain text to be shown and elided as usual.
    Q_INVOKABLE static QString elidedHtml(const QString& text, const QFont& font, qreal width);
};

} // namespace brindle
