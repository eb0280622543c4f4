/*
 * Turns a message's Markdown into rows of blocks for QML, cuts those rows into parts, and shows a
 * run of them as a model of its own. Setting the text or a display option calls rebuild, which
 * segments the text, takes over the rows of Markdown segments that did not change, builds the
 * others and reports the difference. It then has the parts cut anew from the finished rows. A
 * slice holds no blocks: it maps its rows onto the message model and follows its signals, relying
 * on rows being added and removed at the end only.
 */
#include "Views/MessageBlocksModel.h"

#include "Rendering/MarkdownContentCache.h"
#include "Rendering/MessageSegmenter.h"
#include "Rendering/SegmentCache.h"
#include "Rendering/TextScan.h"
#include "Rendering/ThemedCodeHighlighter.h"
#include "Views/ExpandableArtifactCard.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQmlEngine>

#include <cmath>

namespace brindle {

namespace {
const char* kindName(MessageBlock::Kind k) {
    switch (k) {
    case MessageBlock::Kind::paragraph: return "paragraph";
    case MessageBlock::Kind::heading: return "heading";
    case MessageBlock::Kind::code: return "code";
    case MessageBlock::Kind::math: return "math";
    case MessageBlock::Kind::rule: return "rule";
    case MessageBlock::Kind::table: return "table";
    case MessageBlock::Kind::artifact: return "artifact";
    }
    return "paragraph";
}
const char* artifactKindName(Artifact::Kind k) {
    switch (k) {
    case Artifact::Kind::code: return "code";
    case Artifact::Kind::html: return "html";
    case Artifact::Kind::svg: return "svg";
    case Artifact::Kind::markdown: return "markdown";
    }
    return "code";
}
QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

MessageBlocksModel::MessageBlocksModel(QObject* parent) : QAbstractListModel(parent) {
    // parts_ is a member and not a heap object of its own, so the script engine must not delete
    // it.
    QQmlEngine::setObjectOwnership(&parts_, QQmlEngine::CppOwnership);
}

int MessageBlocksModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant MessageBlocksModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= rows_.size()) return {};
    const MessageBlock& b = rows_[std::size_t(index.row())];
    const bool artifact = b.kind == MessageBlock::Kind::artifact;
    switch (role) {
    case kindRole: return QString::fromLatin1(kindName(b.kind));
    case htmlRole: return q(b.html);
    case levelRole: return b.level;
    case quoteDepthRole: return b.quoteDepth;
    case listDepthRole: return b.listDepth;
    case markerRole: return q(b.marker);
    case languageRole: return q(artifact ? b.artifact.language.value_or("") : b.language);
    case labelRole: return q(MarkdownBlocks::codeLabel(artifact ? b.artifact.language.value_or("") : b.language));
    case codeRole: return q(artifact ? b.artifact.content : b.code);
    // For a card this covers the shown lines only, while codeRole gives the whole content.
    case codeHtmlRole: return q(MarkdownBlocks::codeHtml(b.highlighted));
    case shownLineCountRole: return qulonglong(b.shownLines);
    case mathSourceRole: return q(b.mathSource);
    case mathWidthRole: return b.mathWidth;
    case mathHeightRole: return b.mathHeight;
    case fontSizeRole: return b.fontSize;
    case inlineFormulaCountRole: return int(b.inlineFormulas.size());
    case inlineFormulasRole: {
        QVariantList formulas;
        for (const auto& f : b.inlineFormulas)
            formulas << QVariantMap{{"latex", q(f.tex)}, {"fontSize", f.fontSize}, {"trailing", q(f.trailing)},
                                    {"leading", q(f.leading)}};
        return formulas;
    }
    case tableRole: {
        QVariantList rows;
        for (const auto& r : b.tableRows) {
            QStringList cells;
            for (const auto& c : r) cells << q(c);
            rows << QVariant(cells);
        }
        return rows;
    }
    case artifactKindRole: return QString::fromLatin1(artifactKindName(b.artifact.kind));
    case titleRole: return q(b.artifact.title);
    case subtitleRole: {
        if (!b.artifact.isComplete) return QStringLiteral("Writing…");
        const auto lines = MessageSegmenter::lineCount(b.artifact.content);
        return QString::number(qulonglong(lines)) + (lines == 1 ? " line" : " lines");
    }
    case tableAlignmentsRole: return QString::fromLatin1(b.tableAlignments.data(), int(b.tableAlignments.size()));
    case completeRole: return b.artifact.isComplete;
    case lineCountRole: return qulonglong(MessageSegmenter::lineCount(b.artifact.content));
    case suggestedFileNameRole: return artifact ? q(ExpandableArtifactCard::suggestedFileName(b.artifact)) : QString();
    default: return {};
    }
}

QHash<int, QByteArray> MessageBlocksModel::roleNames() const {
    return {{kindRole, "kind"}, {htmlRole, "html"}, {levelRole, "level"}, {quoteDepthRole, "quoteDepth"},
            {listDepthRole, "listDepth"}, {markerRole, "marker"}, {languageRole, "language"}, {labelRole, "label"},
            {codeRole, "code"}, {codeHtmlRole, "codeHtml"}, {mathSourceRole, "mathSource"},
            {mathWidthRole, "mathWidth"}, {mathHeightRole, "mathHeight"}, {tableRole, "tableRows"},
            {artifactKindRole, "artifactKind"}, {titleRole, "title"}, {subtitleRole, "subtitle"},
            {completeRole, "complete"}, {lineCountRole, "lineCount"}, {suggestedFileNameRole, "suggestedFileName"},
            {tableAlignmentsRole, "tableAlignments"}, {fontSizeRole, "fontSize"}, {inlineFormulasRole, "inlineFormulas"},
            {inlineFormulaCountRole, "inlineFormulaCount"}, {shownLineCountRole, "shownLineCount"}};
}

void MessageBlocksModel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The rows are rebuilt before the signal, so a handler of textChanged already finds the new
    // ones.
    rebuild();
    emit textChanged();
}

// The records in built_ are kept: rebuild compares the tail flag, so of the Markdown segments just
// the last is built again when streaming ends.
void MessageBlocksModel::setStreaming(bool streaming) {
    if (streaming == streaming_) return;
    streaming_ = streaming;
    rebuild();
    emit streamingChanged();
}

// Records in built_ are matched by text and tail flag alone, so a changed option would go
// unnoticed if they were not cleared first. The result tells the setter whether to emit its
// signal.
bool MessageBlocksModel::rebuildAllWith(bool& flag, bool value) {
    if (flag == value) return false;
    flag = value;
    built_.clear(); // every finished block is built anew (each highlighter keeps its own cache)
    rebuild();
    return true;
}

void MessageBlocksModel::setMath(bool math) {
    if (rebuildAllWith(math_, math)) emit mathChanged();
}

void MessageBlocksModel::setDark(bool dark) {
    if (rebuildAllWith(dark_, dark)) emit darkChanged();
}

void MessageBlocksModel::setLineBreaks(bool lineBreaks) {
    if (rebuildAllWith(lineBreaks_, lineBreaks)) emit lineBreaksChanged();
}

void MessageBlocksModel::setSegmented(bool segmented) {
    if (rebuildAllWith(segmented_, segmented)) emit segmentedChanged();
}

void MessageBlocksModel::setCodeColours(bool colours) {
    if (rebuildAllWith(codeColours_, colours)) emit codeColoursChanged();
}

void MessageBlocksModel::setMathItems(bool mathItems) {
    if (rebuildAllWith(mathItems_, mathItems)) emit mathItemsChanged();
}

void MessageBlocksModel::setFontSize(qreal size) {
    // Written as !(size > 0) so that NaN is turned away along with zero and negative sizes.
    if (size == fontSize_ || !(size > 0)) return;
    fontSize_ = size;
    built_.clear();
    rebuild();
    emit fontSizeChanged();
}

void MessageBlocksModel::setMessageID(const QString& id) {
    if (id == messageID_) return;
    // Nothing is rebuilt: the id only decides, at the next rebuild, whether the segments come from
    // the shared cache.
    messageID_ = id;
    emit messageIDChanged();
}

// Setters called between classBegin and this point only store their values. Without a classBegin
// call, deferred_ is false from the start and setters build at once.
void MessageBlocksModel::componentComplete() {
    deferred_ = false;
    rebuild();
}

void MessageBlocksModel::rebuild() {
    if (deferred_) return;
    const std::string text = text_.toStdString();
    std::vector<RenderBlock> segments;
    if (!segmented_) {
        // Blank text gives no segment and so no rows; any other text is a single segment with id
        // 0.
        if (!textscan::trimWhiteSpace(text).empty()) segments.push_back(RenderBlock::markdown(0, text));
    } else {
        segments = messageID_.isEmpty() ? MessageSegmenter::segment(text)
                                        : SegmentCache::shared().blocks(messageID_.toStdString(), text);
    }
    const std::int64_t lastID = segments.empty() ? -1 : segments.back().id();
    std::vector<MessageBlock> rows;
    std::map<std::int64_t, Built> built;
    PlainCodeSyntaxHighlighter plain;
    ThemedCodeHighlighter& themedScheme = dark_ ? ThemedCodeHighlighter::dark() : ThemedCodeHighlighter::light();
    // The cast gives both arms the base type, so the choice yields a reference to one of the two
    // highlighters.
    CodeHighlighting& themed = codeColours_ ? static_cast<CodeHighlighting&>(themedScheme) : plain;
    // The user's own text is not cut into cards at its fences: its long code blocks become cards
    // of code where they stand, as light as an answer's.
    const BlockStyle style{dark_, lineBreaks_, mathItems_, double(fontSize_), !segmented_ && lineBreaks_ ? shownCodeLines : 0};
    for (const auto& segment : segments) {
        // An artifact makes exactly one row and leaves no record in built_, so it is made anew on
        // every rebuild.
        if (!segment.isMarkdown()) {
            MessageBlock b;
            b.kind = MessageBlock::Kind::artifact;
            b.artifact = segment.artifact;
            b.code = segment.artifact.content;
            b.language = segment.artifact.language.value_or("");
            // A content of 5000 lines shows and colours 2000, while b.code keeps all 5000. The
            // view refers to the text in b, so it has to be used before b is moved into the rows.
            const std::string_view shown = MessageSegmenter::firstLines(b.code, shownCodeLines);
            b.shownLines = std::min(MessageSegmenter::lineCount(b.code), shownCodeLines);
            if (segment.artifact.isComplete)
                b.highlighted = themed.highlightCode(shown, segment.artifact.language);
            else
                b.highlighted = StyledText::plain(std::string(shown));
            rows.push_back(std::move(b));
            continue;
        }
        // Only the last segment of a streaming message counts as still growing. The flag is part
        // of the match below, so a segment that stops being last is built once more, now with
        // colours.
        const bool tail = streaming_ && segment.id() == lastID;
        const std::size_t first = rows.size();
        auto old = built_.find(segment.id());
        if (old != built_.end() && old->second.text == segment.text && old->second.tail == tail) {
            // The old position counts into rows_, which must stay untouched until this loop is
            // over. The rows are copied, not moved, because they are compared with the new ones
            // further down.
            const auto from = rows_.begin() + std::ptrdiff_t(old->second.first);
            rows.insert(rows.end(), from, from + std::ptrdiff_t(old->second.count));
            built.emplace(segment.id(), Built{std::move(old->second.text), tail, first, old->second.count});
            continue;
        }
        std::vector<MessageBlock> mine;
        if (tail) {
            // The growing text bypasses the shared cache, which would otherwise be handed a new
            // document for every token.
            const auto doc = MarkdownDocument::parse(math_ ? MarkdownBlocks::preprocessStreamingFlush(segment.text)
                                                           : segment.text);
            mine = MarkdownBlocks::build(*doc, plain, style);
        } else {
            const auto doc = MarkdownContentCache::shared().content(segment.text, math_);
            mine = MarkdownBlocks::build(*doc, themed, style);
        }
        built.emplace(segment.id(), Built{segment.text, tail, first, mine.size()});
        rows.insert(rows.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }
    // Segments that are gone lose their records here, as only those met in the loop were carried
    // over.
    built_ = std::move(built);
    // Taken now, because rows_ is about to become as long as rows.
    const bool countChanges = rows.size() != rows_.size();

    // Report only what differs: rows changed in place, then rows added or removed at the end.
    const std::size_t common = std::min(rows.size(), rows_.size());
    // Collected before rows_ is altered. The positions lie below the shorter length, so they stay
    // valid after an insertion or a removal.
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < common; ++i)
        if (!(rows[i] == rows_[i])) changed.push_back(i);
    if (rows.size() > rows_.size()) {
        // From 3 rows to 5, rows 3 and 4 are announced as new; rows 0 to 2 are overwritten in
        // place and reported below if they differ.
        beginInsertRows({}, int(rows_.size()), int(rows.size()) - 1);
        for (std::size_t i = 0; i < common; ++i) rows_[i] = rows[i];
        rows_.insert(rows_.end(), rows.begin() + std::ptrdiff_t(common), rows.end());
        endInsertRows();
    } else if (rows.size() < rows_.size()) {
        // From 5 rows to 3, rows 3 and 4 go. The range has to be worked out while rows_ still has
        // its old length.
        beginRemoveRows({}, int(rows.size()), int(rows_.size()) - 1);
        rows_.resize(rows.size());
        endRemoveRows();
        for (std::size_t i = 0; i < common; ++i) rows_[i] = rows[i];
    } else {
        rows_ = std::move(rows);
    }
    for (std::size_t i : changed) emit dataChanged(index(int(i)), index(int(i)));
    // Cut once rows_ is final and its insertions are reported, so that a new part refers to rows
    // that already exist.
    parts_.cut(rows_);
    if (countChanges) emit countChanged();
    if (countChanges || !changed.empty()) {
        // One step per rebuild however many rows differ, and none when a new text gives the same
        // rows.
        ++revision_;
        emit revisionChanged();
    }
}

namespace {

// The average advance of a character and the distance of lines in the interface font at a size.
std::pair<double, double> textMetrics(double size) {
    thread_local std::map<long, std::pair<double, double>> metrics;
    // The key counts quarter pixels: 15 gives 60, and 15.1 shares it. The map is per thread, so it
    // needs no lock.
    const long key = std::lround(size * 4);
    if (auto it = metrics.find(key); it != metrics.end()) return it->second;
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, int(std::lround(size))));
    const QFontMetricsF m(font);
    const std::pair<double, double> found{m.averageCharWidth(), m.lineSpacing()};
    // Past 64 sizes the metrics are still measured, just not kept.
    if (metrics.size() < 64) metrics.emplace(key, found);
    return found;
}

// The lines rich text takes at `room` pixels: its characters counted without the markup (an
// entity is one, a letter of the wide scripts two), at a line break or where the width runs out.
double wrappedLines(std::string_view html, double advance, double room) {
    double lines = 0, chars = 0;
    // An empty line still counts as one. With 5 % on top, 200 characters of 7 pixels make 1470,
    // which in a room of 400 is 4 lines.
    auto endLine = [&] { lines += std::max(1.0, std::ceil(chars * advance * 1.05 / room)); chars = 0; };
    for (std::size_t i = 0; i < html.size(); ++i) {
        const auto c = static_cast<unsigned char>(html[i]);
        if (c == '<') {
            const std::size_t close = html.find('>', i);
            if (close == std::string_view::npos) break;
            const auto tag = html.substr(i, close - i);
            // Matched by its start, so a break with or without a closing slash ends the line. An
            // image counts as two characters, other tags as none.
            if (tag.substr(0, 3) == "<br") endLine();
            else if (tag.substr(0, 4) == "<img") chars += 2;
            i = close;
        } else if (c == '&') {
            const std::size_t semi = html.find(';', i);
            chars += 1;
            // Jumps to the semicolon so that the entity's letters are not counted too. Without a
            // semicolon in the next nine bytes the ampersand is plain text.
            if (semi != std::string_view::npos && semi - i < 10) i = semi;
        } else if (c < 0x80 || c >= 0xc0) {
            // Bytes 0x80 to 0xbf continue a UTF-8 character and are skipped. By its first byte é
            // (0xc3) counts 1, 中 (0xe4) counts 2 and an emoji from 0xf0 counts 1.
            chars += c >= 0xe1 && c <= 0xef ? 2 : 1;
        }
    }
    endLine();
    return lines;
}

} // namespace

double MessageBlocksModel::estimatedHeight(int first, int count, double width) const {
    using K = MessageBlock::Kind;
    const double body = double(fontSize_);
    double total = 0;
    // Negative arguments count as zero and the end stops at the last row: first 8 and count 5 of
    // 10 rows measure rows 8 and 9.
    const int end = int(std::min<std::size_t>(rows_.size(), std::size_t(std::max(0, first)) + std::size_t(std::max(0, count))));
    for (int i = std::max(0, first); i < end; ++i) {
        const MessageBlock& b = rows_[std::size_t(i)];
        // Where line breaks are kept, a heading gets a paragraph's spacing, though its text is
        // still measured at its own font size.
        const bool heading = b.kind == K::heading && !lineBreaks_;
        // The spacing of the view's blocks, and the room left beside their indents.
        total += heading ? b.fontSize : b.kind == K::code ? body * 0.8 : b.kind == K::table ? 8 : 0;
        // Tested against the whole message, not the run, so a run's last block brings the gap to
        // its successor and the heights of adjoining runs add up.
        if (std::size_t(i) + 1 < rows_.size()) total += heading ? b.fontSize * 0.5 : body * 0.8;
        // Quote depth 2 and list depth 3 take 28 + 54 = 82, leaving 518 of 600. The indent stops
        // at 160 and the room does not fall below 40.
        const double room = std::max(40.0, width - std::min(b.quoteDepth * 14 + b.listDepth * 18, 160));
        switch (b.kind) {
        case K::paragraph:
        case K::heading: {
            const auto [advance, line] = textMetrics(b.fontSize);
            const double lines = wrappedLines(b.html, advance, room - (b.marker.empty() ? 0 : 2 * advance));
            // The room between the lines: 0.45 em, in an answer's headings 0.125 em.
            total += lines * line + std::max(0.0, lines - 1) * b.fontSize * (heading ? 0.125 : 0.45);
            break;
        }
        case K::code: {
            const double lines = double(MessageSegmenter::lineCount(b.code));
            // Three lines take 55, three line spacings and two gaps of 2.6. A long line counts
            // once, as if it did not wrap.
            total += 55 + lines * textMetrics(13).second + std::max(0.0, lines - 1) * 13 * 0.2;
            break;
        }
        case K::math: total += b.mathHeight + 8; break;
        case K::rule: total += 1; break;
        // A table row is taken as one line of text plus 10, however long its cells are.
        case K::table: total += double(b.tableRows.size()) * (textMetrics(14).second + 10); break;
        case K::artifact: total += 64; break;
        }
    }
    return total;
}

void MessageBlocksModel::copyText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QVariant MessageBlockParts::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= parts_.size()) return {};
    const auto& [first, size] = parts_[std::size_t(index.row())];
    return role == firstRole ? first : role == sizeRole ? size : QVariant();
}

// Fills parts greedily from the first block, then compares them with the old ones and reports the
// difference in the same way as rebuild does for rows.
void MessageBlockParts::cut(const std::vector<MessageBlock>& blocks) {
    constexpr int maxBlocks = 24;
    constexpr std::size_t maxBytes = 4000;
    std::vector<std::pair<int, int>> parts;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // A card weighs with its whole code, not just the lines it shows.
        const std::size_t size = blocks[i].html.size() + blocks[i].code.size();
        // Of three blocks of 1500 bytes the first two share a part, and the third opens the next
        // because 4500 passes 4000. The test for bytes above zero lets an oversized block into a
        // part that has no text yet; the block after it then starts a new part.
        if (parts.empty() || parts.back().second >= maxBlocks || (bytes > 0 && bytes + size > maxBytes)) {
            parts.emplace_back(int(i), 0);
            bytes = 0;
        }
        ++parts.back().second;
        bytes += size;
    }
    const std::size_t common = std::min(parts.size(), parts_.size());
    // With 26 short blocks the parts are (0, 24) and (24, 2); a 27th changes only the second, to
    // (24, 3). A part with the same range is not reported even if its blocks changed, since slices
    // pass that on themselves.
    std::vector<int> changed;
    for (std::size_t i = 0; i < common; ++i)
        if (parts[i] != parts_[i]) changed.push_back(int(i));
    if (parts.size() > parts_.size()) {
        beginInsertRows({}, int(parts_.size()), int(parts.size()) - 1);
        parts_ = std::move(parts);
        endInsertRows();
    } else if (parts.size() < parts_.size()) {
        beginRemoveRows({}, int(parts.size()), int(parts_.size()) - 1);
        parts_ = std::move(parts);
        endRemoveRows();
    } else {
        parts_ = std::move(parts);
    }
    for (int i : changed) emit dataChanged(index(i), index(i));
}

int MessageBlockSlice::wanted() const {
    // With 10 blocks, first 8 and size 5 give 2 rows, and a start past the end gives 0. The inner
    // max keeps a negative size from putting clamp's upper bound below its lower one, which is
    // undefined.
    return blocks_ ? std::clamp(blocks_->rowCount() - first_, 0, std::max(0, size_)) : 0;
}

QVariant MessageBlockSlice::data(const QModelIndex& index, int role) const {
    // Bounded by shown_, the count announced to views, and not by wanted(), which may already be
    // ahead of it.
    if (!blocks_ || !index.isValid() || index.row() < 0 || index.row() >= shown_) return {};
    return blocks_->data(blocks_->index(first_ + index.row()), role);
}

QHash<int, QByteArray> MessageBlockSlice::roleNames() const {
    // Taken from a temporary model, so the names are there even when no source is set.
    static const QHash<int, QByteArray> names = MessageBlocksModel().roleNames();
    return names;
}

void MessageBlockSlice::reset() {
    beginResetModel();
    // rowCount returns shown_, so it may change only between the begin and end calls.
    shown_ = wanted();
    endResetModel();
}

// Moves only the end, so the rows that stay keep their blocks. A full slice does nothing when the
// message grows beyond it.
void MessageBlockSlice::follow() {
    const int rows = wanted();
    if (rows > shown_) {
        beginInsertRows({}, shown_, rows - 1);
        shown_ = rows;
        endInsertRows();
    } else if (rows < shown_) {
        beginRemoveRows({}, rows, shown_ - 1);
        shown_ = rows;
        endRemoveRows();
    }
}

void MessageBlockSlice::setBlocks(MessageBlocksModel* blocks) {
    if (blocks == blocks_) return;
    if (blocks_) disconnect(blocks_, nullptr, this, nullptr);
    blocks_ = blocks;
    if (blocks_) {
        // These signals arrive after the model has changed, so wanted() already reads the new
        // count.
        connect(blocks_, &QAbstractItemModel::rowsInserted, this, &MessageBlockSlice::follow);
        connect(blocks_, &QAbstractItemModel::rowsRemoved, this, &MessageBlockSlice::follow);
        connect(blocks_, &QAbstractItemModel::modelReset, this, &MessageBlockSlice::reset);
        connect(blocks_, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                    // Clips the change to the slice and shifts it: with first 24 and 24 rows
                    // shown, 20 to 30 becomes 0 to 6. A change of row 3 alone gives low 0 and high
                    // -21, and nothing is sent.
                    const int low = std::max(from.row(), first_) - first_, high = std::min(to.row(), first_ + shown_ - 1) - first_;
                    if (low <= high) emit dataChanged(index(low), index(high), roles);
                });
        // The slice does not own the model; without this, blocks_ would go on pointing at a
        // destroyed object.
        connect(blocks_, &QObject::destroyed, this, [this] { setBlocks(nullptr); });
    }
    reset();
    emit blocksChanged();
}

void MessageBlockSlice::setFirst(int first) {
    if (first == first_) return;
    first_ = first;
    // A new start puts another block behind every row, so the rows are reset rather than adjusted
    // at the end.
    reset();
    emit firstChanged();
}

void MessageBlockSlice::setSize(int size) {
    if (size == size_) return;
    size_ = size;
    follow(); // the rows before stay as they are
    emit sizeChanged();
}

} // namespace brindle
