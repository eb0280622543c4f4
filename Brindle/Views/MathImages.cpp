/*
 * Turns a formula's address into a picture. An id is split into appearance, style and payload; the
 * payload, size and colour form a key for the cache, and on a miss the payload is decoded to TeX,
 * typeset and stored. When decoding, typesetting or rasterising yields nothing, text is drawn
 * instead. The cache is shared by all callers, so the mutex must be held whenever it is touched.
 */
#include "Views/MathImages.h"

#include "Rendering/MathPreprocessor.h"
#include "Vandrel/VandrelFacade.h"
#include "VandrelRender/ImageRenderer.h"

#include <QCache>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMutex>
#include <QPainter>

#include <cmath>

namespace brindle {

namespace {

QMutex cacheMutex;
QCache<QString, QImage>& imageCache() {
    // An entry inserted without a cost counts as 1, so the bound is 512 images of whatever size.
    static QCache<QString, QImage> cache(512);
    return cache;
}

long rounded(double v) { return std::lround(v); }

vandrel::Color vandrelColor(const QColor& c) {
    const QColor s = c.isValid() ? c.toRgb() : QColor(0, 0, 0);
    return vandrel::Color{float(s.redF()), float(s.greenF()), float(s.blueF()), float(s.alphaF())};
}

QImage fromBitmap(const vandrel::Bitmap& b) {
    // The rasteriser writes premultiplied RGBA, row by row.
    QImage img(reinterpret_cast<const uchar*>(b.pixels.data()), b.width, b.height, b.width * 4,
               QImage::Format_RGBA8888_Premultiplied);
    // The QImage above only borrows the bitmap's pixels; the deep copy lets the result outlive the
    // bitmap.
    QImage copy = img.copy();
    copy.setDevicePixelRatio(2);
    return copy;
}

QImage render(const QString& payload, bool display, double fontSize, const QColor& color) {
    const auto tex = MathPreprocessor::decodeBase64URL(payload.toStdString());
    const std::string source = tex ? *tex : std::string();
    if (!source.empty()) {
        try {
            vandrel::RenderOptions options;
            options.fontSize = fontSize;
            options.padding = display ? 6 : 1;
            const auto list = vandrel::VandrelEngine::displayList(
                source, display ? vandrel::MathStyle::display : vandrel::MathStyle::text, vandrelColor(color));
            // The scale of 2 has to match the ratio set in fromBitmap, or the formula would show
            // at the wrong size. No bitmap or a zero width leads to the fallback, as an exception
            // does.
            if (auto bitmap = vandrel::ImageRenderer::image(list, options, 2); bitmap && bitmap->width > 0)
                return fromBitmap(*bitmap);
        } catch (const std::exception&) {
            // Falls through to the source text.
        }
    }
    return MathRenderer::literalImage(source.empty() ? QStringLiteral("math") : QString::fromStdString(source), color);
}

} // namespace

QString MathRenderer::cacheKey(const QString& payload, bool display, double fontSize, const QColor& color) {
    const QColor c = color.isValid() ? color.toRgb() : QColor(0, 0, 0);
    // Inline at 15 points and white level 0.12 gives "i|150|31,31,31,255|" and the payload (0.12 ×
    // 255 = 30.6). The payload goes in last because a later arg() would also replace a place
    // marker inside it.
    return QStringLiteral("%1|%2|%3,%4,%5,%6|%7")
        .arg(display ? "d" : "i")
        .arg(rounded(fontSize * 10))
        .arg(rounded(c.redF() * 255))
        .arg(rounded(c.greenF() * 255))
        .arg(rounded(c.blueF() * 255))
        .arg(rounded(c.alphaF() * 255))
        .arg(payload);
}

QImage MathRenderer::image(const QString& payload, bool display, double fontSize, const QColor& color) {
    const QString key = cacheKey(payload, display, fontSize, color);
    {
        QMutexLocker lock(&cacheMutex);
        // Copied out under the lock: the cache owns the pointer, and another thread's insert may
        // delete it.
        if (QImage* hit = imageCache().object(key)) return *hit;
    }
    // Rendered outside the lock; two misses for one key both render and the later store wins.
    QImage img = render(payload, display, fontSize, color);
    QMutexLocker lock(&cacheMutex);
    imageCache().insert(key, new QImage(img));
    return img;
}

QImage MathRenderer::literalImage(const QString& input, const QColor& color) {
    // A reply can hold a formula of any length: the placeholder shows its start, so its image
    // stays small whatever the model wrote.
    QString text = input;
    text.replace('\n', ' ');
    if (text.size() > kMaxLiteralLength) text = text.left(kMaxLiteralLength) + QChar(0x2026);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(12);
    const QFontMetricsF metrics(font);
    // An advance of 70.3 becomes 71 points and 142 pixels. The floor of 4 keeps an empty text from
    // giving a null image, which cannot be painted on.
    const QSizeF points(std::max(4.0, std::ceil(metrics.horizontalAdvance(text))), std::max(4.0, std::ceil(metrics.height())));
    QImage img(int(points.width() * 2), int(points.height() * 2), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that the drawing below is measured in points.
    img.setDevicePixelRatio(2);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setFont(font);
    p.setPen(color.isValid() ? color : QColor(0, 0, 0));
    p.drawText(QPointF(0, metrics.ascent()), text);
    return img;
}

std::string MathImageProvider::source(std::string_view payload, bool display, bool dark) {
    std::string out = "image://brindlemath/";
    if (dark) out += "dark/";
    out += display ? "d/" : "i/";
    out += payload;
    return out;
}

MathImageProvider::MathImageProvider(QColor light, QColor dark)
    : QQuickImageProvider(QQuickImageProvider::Image), light_(light), dark_(dark) {}

// Only the first slash cuts: "d/eA" gives display and "eA". An id without a slash is taken whole
// as an inline payload.
void MathImageProvider::parseID(const QString& id, bool& display, QString& payload) {
    const qsizetype slash = id.indexOf('/');
    const QString host = slash < 0 ? QString() : id.left(slash);
    payload = slash < 0 ? id : id.mid(slash + 1);
    display = host == QLatin1String("d");
}

void MathImageProvider::parseID(const QString& id, bool& dark, bool& display, QString& payload) {
    static const QString darkPrefix = QStringLiteral("dark/");
    dark = id.startsWith(darkPrefix);
    parseID(dark ? id.mid(darkPrefix.size()) : id, display, payload);
}

QImage MathImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
    if (id == QLatin1String("slot")) {
        // The room of an inline formula that a formula item draws over: one transparent pixel,
        // stretched by the text to the slot's size.
        static const QImage blank = [] {
            QImage img(1, 1, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            return img;
        }();
        if (size) *size = blank.size();
        return blank;
    }
    bool dark = false, display = false;
    QString payload;
    parseID(id, dark, display, payload);
    QImage img = MathRenderer::image(payload, display, display ? blockFontSize : inlineFontSize, dark ? dark_ : light_);
    // This size is in pixels, twice the points; the requested size is ignored.
    if (size) *size = img.size();
    return img;
}

} // namespace brindle
