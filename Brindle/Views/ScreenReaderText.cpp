#include "Views/ScreenReaderText.h"

#include "Views/MessageBlocksModel.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include <algorithm>

namespace brindle {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The words of a block's rich text, each formula's slot (an image, one object character in the
// plain text) in its TeX with the punctuation drawn with it.
QString inlineWords(const MessageBlock& block) {
    QString words = QTextDocumentFragment::fromHtml(fromUtf8(block.html)).toPlainText();
    QString out;
    out.reserve(words.size());
    std::size_t formula = 0;
    for (QChar c : words) {
        if (c != QChar::ObjectReplacementCharacter) {
            out += c == QChar::Nbsp ? QChar(' ') : c;
        } else if (formula < block.inlineFormulas.size()) {
            const auto& f = block.inlineFormulas[formula++];
            out += fromUtf8(f.leading) + fromUtf8(f.tex) + fromUtf8(f.trailing);
        }
    }
    return out;
}

QString blockWords(const MessageBlock& block) {
    using Kind = MessageBlock::Kind;
    switch (block.kind) {
    case Kind::paragraph:
    case Kind::heading: {
        const QString words = inlineWords(block);
        return block.marker.empty() ? words : fromUtf8(block.marker) + ' ' + words;
    }
    case Kind::code:
    case Kind::math: return fromUtf8(block.code);
    case Kind::artifact: return fromUtf8(block.artifact.title);
    case Kind::table: {
        QStringList rows;
        for (const auto& row : block.tableRows) {
            QStringList cells;
            for (const auto& cell : row) cells << QTextDocumentFragment::fromHtml(fromUtf8(cell)).toPlainText();
            rows << cells.join('\t');
        }
        return rows.join('\n');
    }
    case Kind::rule: return {};
    }
    return {};
}

// What a rich-text block's words depend on: its text and its formulas.
std::string wordsKey(const MessageBlock& block) {
    std::string key = block.html;
    for (const auto& f : block.inlineFormulas) key += '\x1f' + f.leading + f.tex + f.trailing;
    return key;
}

// The item's accessible face: a static text with the message's words as its name and its text.
// Its place is its parent's; the offsets' places are those of the words laid out plainly at the
// parent's width, drawn together to the parent's height (the view draws them in other sizes and
// pieces), which keeps the lines in their order and within the message.
class ScreenReaderTextAccessible : public QAccessibleObject, public QAccessibleTextInterface {
public:
    explicit ScreenReaderTextAccessible(ScreenReaderText* item) : QAccessibleObject(item) {}

    ScreenReaderText* item() const { return static_cast<ScreenReaderText*>(object()); }
    const QQuickItem* area() const { return item()->parentItem() ? item()->parentItem() : item(); }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleObject::interface_cast(type);
    }
    QWindow* window() const override { return item()->window(); }
    // The nearest item above that a reader sees, or the window.
    QAccessibleInterface* parent() const override {
        for (QQuickItem* p = item()->parentItem(); p; p = p->parentItem())
            if (auto* face = QAccessible::queryAccessibleInterface(p)) return face;
        return item()->window() ? QAccessible::queryAccessibleInterface(item()->window()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? item()->readText() : QString();
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.readOnly = true;
        state.multiLine = true;
        state.busy = item()->busy();
        const QQuickWindow* window = item()->window();
        if (!window || !window->isVisible() || !item()->isVisible() || qFuzzyIsNull(area()->opacity())) {
            state.invisible = true;
            return state;
        }
        // Scrolled out of the transcript (or any clipping view above), or out of the window.
        QRectF shown = area()->mapRectToScene(area()->boundingRect());
        for (const QQuickItem* p = area()->parentItem(); p; p = p->parentItem())
            if (p->clip()) shown &= p->mapRectToScene(p->boundingRect());
        shown &= QRectF(QPointF(0, 0), window->size());
        state.offscreen = shown.isEmpty();
        return state;
    }
    // Never empty, not even while the view waits for its first words: Qt's bridge offers a place
    // on the screen (which reviewing readers go by) only for an object that had one when it was
    // first asked for, and readers keep the answer.
    QRect rect() const override {
        QRect shown = screenRect(area()->mapRectToScene(area()->boundingRect()));
        return shown.isEmpty() ? QRect(shown.topLeft(), shown.size().expandedTo(QSize(1, 1))) : shown;
    }

    // No selection and no caret: the words are read, not edited or picked.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString words = item()->readText();
        start = std::clamp(start, 0, int(words.size()));
        end = end < 0 ? int(words.size()) : std::clamp(end, start, int(words.size()));
        return words.mid(start, end - start);
    }
    int characterCount() const override { return int(item()->readText().size()); }
    QRect characterRect(int offset) const override {
        const QTextDocument& doc = laidOut();
        const QTextBlock block = doc.findBlock(offset);
        if (!block.isValid() || !block.layout()) return {};
        const int inBlock = offset - block.position();
        const QTextLine line = block.layout()->lineForTextPosition(inBlock);
        if (!line.isValid()) return {};
        const QPointF origin = doc.documentLayout()->blockBoundingRect(block).topLeft();
        const qreal x = line.cursorToX(inBlock), next = line.cursorToX(inBlock + 1);
        const QRectF inText(origin.x() + x, origin.y() + line.y(), std::max<qreal>(1, next - x), line.height());
        const QRectF view = area()->mapRectToScene(area()->boundingRect());
        const qreal squeeze = doc.size().height() > 0 ? std::min<qreal>(1, view.height() / doc.size().height()) : 1;
        return screenRect(QRectF(view.x() + inText.x(), view.y() + inText.y() * squeeze, inText.width(),
                                 std::max<qreal>(1, inText.height() * squeeze)));
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QWindow* window = item()->window();
        if (!window) return -1;
        const QTextDocument& doc = laidOut();
        const QRectF view = area()->mapRectToScene(area()->boundingRect());
        // A point of the rectangle given as the text's place (whole pixels around the view) is in it.
        if (!rect().contains(point)) return -1;
        QPointF scene = QPointF(window->mapFromGlobal(point));
        scene.setX(std::clamp(scene.x(), view.left(), view.right()));
        scene.setY(std::clamp(scene.y(), view.top(), view.bottom()));
        const qreal squeeze = doc.size().height() > 0 ? std::min<qreal>(1, view.height() / doc.size().height()) : 1;
        return doc.documentLayout()->hitTest(QPointF(scene.x() - view.x(), (scene.y() - view.y()) / squeeze), Qt::FuzzyHit);
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        (void)offset;
        return {};
    }

private:
    QRect screenRect(const QRectF& scene) const {
        const QQuickWindow* window = item()->window();
        if (!window) return {};
        QRect shown = scene.toAlignedRect();
        shown.moveTopLeft(window->mapToGlobal(shown.topLeft()));
        return shown;
    }
    // The words laid out at the view's width in its body size, again only when either changed.
    const QTextDocument& laidOut() const {
        const QString words = item()->readText();
        const qreal width = std::max<qreal>(1, area()->width());
        const QVariant size = area()->property("fontSize");
        const qreal pixels = size.isValid() && size.toReal() > 0 ? size.toReal() : 15;
        if (words != layoutText_ || width != layoutWidth_ || pixels != layoutPixels_) {
            layoutText_ = words;
            layoutWidth_ = width;
            layoutPixels_ = pixels;
            QFont font = QGuiApplication::font();
            font.setPixelSize(int(pixels));
            layout_.setDefaultFont(font);
            layout_.setDocumentMargin(0);
            layout_.setPlainText(words);
            layout_.setTextWidth(width);
            (void)layout_.size(); // laid out now, not line by line as it is asked
        }
        return layout_;
    }
    mutable QTextDocument layout_;
    mutable QString layoutText_;
    mutable qreal layoutWidth_ = -1, layoutPixels_ = -1;
};

} // namespace

ScreenReaderText::ScreenReaderText(QQuickItem* parent) : QQuickItem(parent) {
    // The item's own face, before any reader asks for one (Qt Quick would make it a bare item).
    QAccessible::registerAccessibleInterface(new ScreenReaderTextAccessible(this));
    reportTimer_.setSingleShot(true);
    reportTimer_.setInterval(reportInterval);
    connect(&reportTimer_, &QTimer::timeout, this, &ScreenReaderText::report);
}

void ScreenReaderText::componentComplete() {
    QQuickItem::componentComplete();
    // A reader finds an item among its parent's only once it has Accessible properties, which an
    // item made in QML has from the QtQuick import.
    if (QQmlContext* context = qmlContext(this)) {
        QQmlProperty role(this, QStringLiteral("Accessible.role"), context);
        if (role.isValid()) role.write(int(QAccessible::StaticText));
    }
}

void ScreenReaderText::setBlocks(MessageBlocksModel* blocks) {
    if (blocks_ == blocks) return;
    disconnect(revision_);
    blocks_ = blocks;
    if (blocks) revision_ = connect(blocks, &MessageBlocksModel::revisionChanged, this, &ScreenReaderText::textMoved);
    textMoved();
    emit blocksChanged();
}

void ScreenReaderText::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    if (listening()) {
        // The last words are told before the end of the writing is.
        if (!busy) {
            reportTimer_.stop();
            report();
        }
        QAccessible::State changed;
        changed.busy = true;
        QAccessibleStateChangeEvent event(this, changed);
        tell(&event);
    }
    emit busyChanged();
    if (!busy && listening()) emit written(readText());
}

void ScreenReaderText::textMoved() {
    stale_ = true;
    if (listening() && !reportTimer_.isActive()) reportTimer_.start();
}

QString ScreenReaderText::plainText(const std::vector<MessageBlock>& blocks) { return words(blocks, nullptr); }

QString ScreenReaderText::words(const std::vector<MessageBlock>& blocks, Converted* converted) {
    if (converted) converted->resize(blocks.size());
    QStringList lines;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = blocks[i];
        if (block.kind == MessageBlock::Kind::rule) continue;
        const bool rich = block.kind == MessageBlock::Kind::paragraph || block.kind == MessageBlock::Kind::heading;
        if (!rich || !converted) {
            lines << blockWords(block);
            continue;
        }
        // A growing answer changes its last blocks: the others keep the words they had.
        auto& [key, words] = (*converted)[i];
        if (std::string now = wordsKey(block); now != key || words.isNull()) {
            key = std::move(now);
            words = blockWords(block);
        }
        lines << words;
    }
    return lines.join('\n');
}

QString ScreenReaderText::readText() {
    if (stale_) {
        stale_ = false;
        text_ = blocks_ ? words(blocks_->blocks(), &converted_) : QString();
    }
    told_ = text_;
    heard_ = true;
    return text_;
}

bool ScreenReaderText::listening() const { return heard_ || QAccessible::isActive(); }

void ScreenReaderText::report() {
    if (!listening()) return;
    const QString before = told_;
    const QString now = readText();
    if (now == before) return;
    qsizetype same = 0;
    const qsizetype shorter = std::min(before.size(), now.size());
    while (same < shorter && before[same] == now[same]) ++same;
    if (same > 0 && now[same - 1].isHighSurrogate()) --same; // never between the halves of a character
    if (same == before.size()) {
        QAccessibleTextInsertEvent inserted(this, int(same), now.mid(same));
        tell(&inserted);
    } else {
        QAccessibleTextUpdateEvent updated(this, int(same), before.mid(same), now.mid(same));
        tell(&updated);
    }
    QAccessibleEvent named(this, QAccessible::NameChanged);
    tell(&named);
}

} // namespace brindle
