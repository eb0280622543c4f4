#pragma once

// Typeset formulas of the "brindlemath" links as images: a shared, bounded, thread-safe cache of
// Vandrel renderings keyed by style, size, colour and payload, with the TeX source drawn as plain
// monospaced text when a formula cannot be typeset. Images are drawn at twice their point size.

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace brindle {

namespace MathRenderer {
/// "d" or "i", the size × 10, the colour as r,g,b,a in 0..255, and the payload, joined by "|".
QString cacheKey(const QString& payload, bool display, double fontSize, const QColor& color);
/// The formula's image (device pixel ratio 2); the fallback image when it cannot be typeset.
QImage image(const QString& payload, bool display, double fontSize, const QColor& color);
/// Longest placeholder text, in UTF-16 units; longer text is cut and ends in "…".
inline constexpr int kMaxLiteralLength = 160;
/// The text in a 12-point monospaced font on a transparent image at least 4 by 4 points.
QImage literalImage(const QString& text, const QColor& color);
/// Size in points of an image drawn at ratio 2.
inline QSizeF pointSize(const QImage& image) { return QSizeF(image.width() / 2.0, image.height() / 2.0); }
} // namespace MathRenderer

/// Serves "image://brindlemath/<i|d>/<payload>": inline formulas at 15 points, display ones at 17.
class MathImageProvider final : public QQuickImageProvider {
public:
    static constexpr double inlineFontSize = 15;
    static constexpr double blockFontSize = 17;
    explicit MathImageProvider(QColor color = QColor::fromRgbF(0.12f, 0.12f, 0.12f));
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
    /// Splits an id into its style and payload.
    static void parseID(const QString& id, bool& display, QString& payload);

private:
    QColor color_;
};

} // namespace brindle
