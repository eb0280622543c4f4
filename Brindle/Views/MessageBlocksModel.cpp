#include "Views/MessageBlocksModel.h"

#include "Rendering/MarkdownContentCache.h"
#include "Rendering/MessageSegmenter.h"
#include "Rendering/SegmentCache.h"
#include "Rendering/TextScan.h"
#include "Rendering/ThemedCodeHighlighter.h"
#include "Views/ExpandableArtifactCard.h"

#include <QClipboard>
#include <QGuiApplication>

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
    rebuild();
    emit textChanged();
}

void MessageBlocksModel::setStreaming(bool streaming) {
    if (streaming == streaming_) return;
    streaming_ = streaming;
    rebuild();
    emit streamingChanged();
}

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
    if (size == fontSize_ || !(size > 0)) return;
    fontSize_ = size;
    built_.clear();
    rebuild();
    emit fontSizeChanged();
}

void MessageBlocksModel::setMessageID(const QString& id) {
    if (id == messageID_) return;
    messageID_ = id;
    emit messageIDChanged();
}

void MessageBlocksModel::componentComplete() {
    deferred_ = false;
    rebuild();
}

namespace {

// The text up to (not including) the line break that ends its `count`th line.
std::string_view firstLines(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t line = 0; line < count; ++line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return text;
        if (line + 1 < count) ++at;
    }
    return text.substr(0, at);
}

} // namespace

void MessageBlocksModel::rebuild() {
    if (deferred_) return;
    const std::string text = text_.toStdString();
    std::vector<RenderBlock> segments;
    if (!segmented_) {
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
    CodeHighlighting& themed = codeColours_ ? static_cast<CodeHighlighting&>(themedScheme) : plain;
    const BlockStyle style{dark_, lineBreaks_, mathItems_, double(fontSize_)};
    for (const auto& segment : segments) {
        if (!segment.isMarkdown()) {
            MessageBlock b;
            b.kind = MessageBlock::Kind::artifact;
            b.artifact = segment.artifact;
            b.code = segment.artifact.content;
            b.language = segment.artifact.language.value_or("");
            const std::string_view shown = firstLines(b.code, shownCodeLines);
            b.shownLines = std::min(MessageSegmenter::lineCount(b.code), shownCodeLines);
            if (segment.artifact.isComplete)
                b.highlighted = themed.highlightCode(shown, segment.artifact.language);
            else
                b.highlighted = StyledText::plain(std::string(shown));
            rows.push_back(std::move(b));
            continue;
        }
        const bool tail = streaming_ && segment.id() == lastID;
        auto old = built_.find(segment.id());
        if (old != built_.end() && old->second.text == segment.text && old->second.tail == tail) {
            built.emplace(segment.id(), std::move(old->second));
        } else {
            Built b{segment.text, tail, {}};
            if (tail) {
                const auto doc = MarkdownDocument::parse(math_ ? MarkdownBlocks::preprocessStreamingFlush(segment.text)
                                                               : segment.text);
                b.rows = MarkdownBlocks::build(*doc, plain, style);
            } else {
                const auto doc = MarkdownContentCache::shared().content(segment.text, math_);
                b.rows = MarkdownBlocks::build(*doc, themed, style);
            }
            built.emplace(segment.id(), std::move(b));
        }
        const auto& mine = built.at(segment.id()).rows;
        rows.insert(rows.end(), mine.begin(), mine.end());
    }
    built_ = std::move(built);

    // Report only what differs: rows changed in place, then rows added or removed at the end.
    const std::size_t common = std::min(rows.size(), rows_.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < common; ++i)
        if (!(rows[i] == rows_[i])) changed.push_back(i);
    if (rows.size() > rows_.size()) {
        beginInsertRows({}, int(rows_.size()), int(rows.size()) - 1);
        for (std::size_t i = 0; i < common; ++i) rows_[i] = rows[i];
        rows_.insert(rows_.end(), rows.begin() + std::ptrdiff_t(common), rows.end());
        endInsertRows();
    } else if (rows.size() < rows_.size()) {
        beginRemoveRows({}, int(rows.size()), int(rows_.size()) - 1);
        rows_.resize(rows.size());
        endRemoveRows();
        for (std::size_t i = 0; i < common; ++i) rows_[i] = rows[i];
    } else {
        rows_ = std::move(rows);
    }
    for (std::size_t i : changed) emit dataChanged(index(int(i)), index(int(i)));
}

void MessageBlocksModel::copyText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

} // namespace brindle
