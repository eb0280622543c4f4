#pragma once

// The blocks of one message for the QML message view. Set `text` as the reply grows: only the
// blocks whose text changed are rebuilt, and only rows that differ are reported changed, so a
// streamed token redraws the last block alone. Finished blocks go through the shared parse and
// highlight caches; the block still streaming is parsed afresh and shown without colouring.

#include "Views/MarkdownBlocks.h"

#include <QAbstractListModel>
#include <QQmlParserStatus>

#include <map>

namespace brindle {

/// A message's blocks cut into parts, one row each ("first", "size"), that a view makes and lets
/// go as a whole: at most 24 blocks and some 4 KB of text each, a long block alone. The cuts are
/// made from the start, so that a message that grows keeps its parts and adds to the last.
class MessageBlockParts : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { firstRole = Qt::UserRole + 1, sizeRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(parts_.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override { return {{firstRole, "first"}, {sizeRole, "size"}}; }
    /// Cuts the blocks anew and reports the parts that changed.
    void cut(const std::vector<MessageBlock>& blocks);

private:
    std::vector<std::pair<int, int>> parts_; // first, size
};

class MessageBlocksModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool streaming READ streaming WRITE setStreaming NOTIFY streamingChanged)
    Q_PROPERTY(bool math READ math WRITE setMath NOTIFY mathChanged)
    Q_PROPERTY(QString messageID READ messageID WRITE setMessageID NOTIFY messageIDChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(bool lineBreaks READ lineBreaks WRITE setLineBreaks NOTIFY lineBreaksChanged)
    Q_PROPERTY(bool mathItems READ mathItems WRITE setMathItems NOTIFY mathItemsChanged)
    Q_PROPERTY(qreal fontSize READ fontSize WRITE setFontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(bool segmented READ segmented WRITE setSegmented NOTIFY segmentedChanged)
    Q_PROPERTY(bool codeColours READ codeColours WRITE setCodeColours NOTIFY codeColoursChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(QObject* parts READ parts CONSTANT)
    /// Counts the changes of the rows (any row changed, added or removed).
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    enum Role {
        kindRole = Qt::UserRole + 1, htmlRole, levelRole, quoteDepthRole, listDepthRole, markerRole, languageRole,
        labelRole, codeRole, codeHtmlRole, mathSourceRole, mathWidthRole, mathHeightRole, tableRole,
        artifactKindRole, titleRole, subtitleRole, completeRole, lineCountRole, suggestedFileNameRole,
        tableAlignmentsRole, fontSizeRole, inlineFormulasRole, inlineFormulaCountRole, shownLineCountRole,
    };
    /// A card shows (and colours) at most this many of its code's first lines: laying out tens of
    /// thousands froze the window for seconds. Copy and Save take the whole code.
    static constexpr std::size_t shownCodeLines = 2000;

    explicit MessageBlocksModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString text() const { return text_; }
    void setText(const QString& text);
    bool streaming() const { return streaming_; }
    void setStreaming(bool streaming);
    bool math() const { return math_; }
    void setMath(bool math);
    QString messageID() const { return messageID_; }
    void setMessageID(const QString& id);
    /// The dark appearance: code in the dark highlighter's colours, formulas in a light grey.
    bool dark() const { return dark_; }
    void setDark(bool dark);
    /// Line breaks inside a paragraph are kept (a user's own message), not joined.
    bool lineBreaks() const { return lineBreaks_; }
    void setLineBreaks(bool lineBreaks);
    /// Formulas are drawn by formula items (inline ones over slots in the text) instead of images.
    bool mathItems() const { return mathItems_; }
    void setMathItems(bool mathItems);
    /// The body text's pixel size (headings and formulas are sized from it).
    qreal fontSize() const { return fontSize_; }
    void setFontSize(qreal size);
    /// Fenced blocks may become artifact cards (an answer); otherwise the whole text is one run of
    /// Markdown (the user's own text, the reasoning).
    bool segmented() const { return segmented_; }
    void setSegmented(bool segmented);
    /// Finished code blocks in the highlighter's colours (an answer, the reasoning); off, all code
    /// is plain text (the user's own message).
    bool codeColours() const { return codeColours_; }
    void setCodeColours(bool colours);

    const std::vector<MessageBlock>& blocks() const { return rows_; }
    int revision() const { return revision_; }
    MessageBlockParts* parts() { return &parts_; }

    /// The height `count` blocks from `first` are likely to take at `width`, spacing included,
    /// judged from their kinds and the length of their text without laying anything out: what a
    /// view that has not yet made them leaves for them.
    Q_INVOKABLE double estimatedHeight(int first, int count, double width) const;

    // Made from QML, the model builds its blocks once all its properties are set, not once per
    // property (the appearance would otherwise colour every message twice).
    void classBegin() override { deferred_ = true; }
    void componentComplete() override;

    /// Copies text to the clipboard (the copy buttons of code blocks and cards).
    Q_INVOKABLE static void copyText(const QString& text);

signals:
    void textChanged();
    void streamingChanged();
    void mathChanged();
    void messageIDChanged();
    void darkChanged();
    void lineBreaksChanged();
    void mathItemsChanged();
    void fontSizeChanged();
    void segmentedChanged();
    void codeColoursChanged();
    void countChanged();
    void revisionChanged();

private:
    void rebuild();
    // Sets a flag that changes every block and rebuilds them all; false when it already held.
    bool rebuildAllWith(bool& flag, bool value);
    // The rows a segment gave: `count` rows from `first` in `rows_`.
    struct Built {
        std::string text;
        bool tail = false;
        std::size_t first = 0, count = 0;
    };

    QString text_, messageID_;
    bool streaming_ = false, math_ = true, dark_ = false, lineBreaks_ = false, mathItems_ = true, deferred_ = false,
         segmented_ = true, codeColours_ = true;
    qreal fontSize_ = 15;
    int revision_ = 0;
    MessageBlockParts parts_{this}; // the model's own (never the script engine's to collect)
    std::map<std::int64_t, Built> built_; // by segment id
    std::vector<MessageBlock> rows_;
};

/// A run of a message's blocks, `size` of them from `first` (fewer at the message's end): what one
/// part of a long message view makes items for. It follows the blocks as they change.
class MessageBlockSlice : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(brindle::MessageBlocksModel* source READ blocks WRITE setBlocks NOTIFY blocksChanged)
    Q_PROPERTY(int first READ first WRITE setFirst NOTIFY firstChanged)
    Q_PROPERTY(int size READ size WRITE setSize NOTIFY sizeChanged)
public:
    explicit MessageBlockSlice(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : shown_; }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    MessageBlocksModel* blocks() const { return blocks_; }
    void setBlocks(MessageBlocksModel* blocks);
    int first() const { return first_; }
    void setFirst(int first);
    int size() const { return size_; }
    void setSize(int size);

signals:
    void blocksChanged();
    void firstChanged();
    void sizeChanged();

private:
    int wanted() const;
    void reset();
    void follow(); // rows added or removed at the blocks' end
    MessageBlocksModel* blocks_ = nullptr;
    int first_ = 0, size_ = 0, shown_ = 0;
};

} // namespace brindle
