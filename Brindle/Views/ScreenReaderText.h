#pragma once

// What a screen reader reads of a message. The message view draws its text as many pieces (a rich
// text per paragraph, code, formulas, cards), made only near what is in view; none of them is an
// accessible text. This item stands for the whole of its view's text: an accessible static text
// whose name and text are the message in plain words (formulas as their TeX, code as written),
// taken from the view's blocks when a reader asks for them. While it grows, readers are told what
// was added a few times a second, not at every token; while it is written it is busy, and the end
// of the writing is a change of that state. Until a reader is there nothing is converted or sent.
//
// The item takes no room and draws nothing: its place on the screen is its parent's.

#include "Views/MessageBlocksModel.h"

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include <string>
#include <utility>
#include <vector>

namespace brindle {

class ScreenReaderText : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(brindle::MessageBlocksModel* source READ blocks WRITE setBlocks NOTIFY blocksChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
public:
    explicit ScreenReaderText(QQuickItem* parent = nullptr);

    MessageBlocksModel* blocks() const { return blocks_; }
    void setBlocks(MessageBlocksModel* blocks);
    bool busy() const { return busy_; }
    void setBusy(bool busy);

    /// The message as a reader has it: read now, it is also what the next change is told from.
    QString readText();
    /// The plain words of blocks, one block to a line: a list item after its marker, a table's
    /// cells a tab apart and its rows a line each, an inline formula as its TeX where it stands.
    static QString plainText(const std::vector<MessageBlock>& blocks);

    /// The least time between two reports of a growing text to a reader.
    static constexpr int reportInterval = 250;
    /// Where the reports go: the platform's bridge (a test takes them in its place).
    static inline void (*tell)(QAccessibleEvent*) = &QAccessible::updateAccessibility;

signals:
    void blocksChanged();
    void busyChanged();
    /// The writing ended with these words, while a reader is there (never without one).
    void written(const QString& words);

protected:
    void componentComplete() override;

private:
    using Converted = std::vector<std::pair<std::string, QString>>; // per block: what its words come from, and they
    static QString words(const std::vector<MessageBlock>& blocks, Converted* converted);
    // A reader is there: the platform's bridge is on, or one has read the text.
    bool listening() const;
    void textMoved();
    void report();

    QPointer<MessageBlocksModel> blocks_;
    QMetaObject::Connection revision_;
    bool busy_ = false;
    bool stale_ = true;
    bool heard_ = false;
    QString text_;   // the plain text of the blocks as last converted
    QString told_;   // the text readers last had
    Converted converted_;
    QTimer reportTimer_;
};

} // namespace brindle
