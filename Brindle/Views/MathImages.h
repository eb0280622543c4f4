#pragma once

// Typeset formulas of the "brindlemath" links as images: a shared, bounded, thread-safe cache of
// Vandrel renderings keyed by style, size, colour and payload, with the TeX source drawn as plain
// monospaced text when a formula cannot be typeset. Images are drawn at twice their point size.

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

#include <string>
#include <string_view>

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

/// Serves "image://brindlemath/<i|d>/<payload>": inline formulas at 15 points, display ones at 17,
/// in the light appearance's grey; "image://brindlemath/dark/<i|d>/<payload>" in the dark one's.
/// The appearance is part of the address, so a switch loads (and caches) images anew.
class MathImageProvider final : public QQuickImageProvider {
public:
    static constexpr double inlineFontSize = 15;
    static constexpr double blockFontSize = 17;
    /// The text grey of formulas: white level 0.92 in the dark appearance, 0.12 in the light one.
    static QColor color(bool dark) { return dark ? QColor::fromRgbF(0.92f, 0.92f, 0.92f) : QColor::fromRgbF(0.12f, 0.12f, 0.12f); }
    /// The image address of a formula.
    static std::string source(std::string_view payload, bool display, bool dark);
    explicit MathImageProvider(QColor light = color(false), QColor dark = color(true));
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
    /// Splits an id into its style and payload.
    static void parseID(const QString& id, bool& display, QString& payload);
    /// Splits an id into its appearance, style and payload.
    static void parseID(const QString& id, bool& dark, bool& display, QString& payload);

private:
    QColor light_, dark_;
};

} // namespace brindle
