/*
 * Keeps a flat list of message pointers and tells attached views exactly which rows appeared,
 * vanished or changed. Messages are shared and can change in place, so comparing pointers only
 * finds rows added or removed. For changes within a row, update() compares a snapshot of each
 * message with the one kept from the previous call. data() reads the live message and not the
 * snapshot, so a view learns of new text only once update() has run.
 */
#include "Views/TranscriptModel.h"

#include <algorithm>

namespace brindle {

int TranscriptModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant TranscriptModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= rows_.size()) return {};
    const auto row = std::size_t(index.row());
    const auto& m = *rows_[row];
    switch (role) {
    case roleRole: return QString::fromStdString(m.role);
    case Qt::DisplayRole:
    case contentRole: return QString::fromStdString(m.content);
    case thinkingRole: return m.thinking ? QString::fromStdString(*m.thinking) : QString();
    // -1 stands for a missing number, so the role yields a double either way.
    case thinkingSecondsRole: return m.thinkingSeconds ? QVariant(*m.thinkingSeconds) : QVariant(-1.0);
    case tokensPerSecondRole: return m.tokensPerSecond ? QVariant(*m.tokensPerSecond) : QVariant(-1.0);
    case modelNameRole:
        return m.modelID ? QString::fromStdString(displayName ? displayName(*m.modelID) : *m.modelID) : QString();
    case isStreamingRole: return streamingID_ && *streamingID_ == m.id;
    // Only the last row qualifies, and only if the user did not write it: with 3 rows, that is row
    // 2.
    case canRegenerateRole: return row + 1 == rows_.size() && m.role != "user";
    case hasImageRole: return m.imageData.has_value();
    case attachmentNameRole: return m.attachmentName ? QString::fromStdString(*m.attachmentName) : QString();
    case idRole: return QString::fromStdString(m.id.string());
    // Still marked as being written, yet not the answer streaming now: the app stopped under it.
    case interruptedRole: return m.inProgress && !(streamingID_ && *streamingID_ == m.id);
    case stoppedRole: return m.stopped;
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptModel::roleNames() const {
    return {{roleRole, "role"},
            {contentRole, "content"},
            {thinkingRole, "thinking"},
            {thinkingSecondsRole, "thinkingSeconds"},
            {tokensPerSecondRole, "tokensPerSecond"},
            {modelNameRole, "modelName"},
            {isStreamingRole, "isStreaming"},
            {canRegenerateRole, "canRegenerate"},
            {hasImageRole, "hasImage"},
            {attachmentNameRole, "attachmentName"},
            {idRole, "messageID"},
            {interruptedRole, "interrupted"},
            {stoppedRole, "stopped"}};
}

// The values follow the declaration order of Snapshot. The two optional doubles could be swapped
// without a compile error. A message field left out here can change without dataChanged being
// emitted.
TranscriptModel::Snapshot TranscriptModel::snapshot(std::size_t row) const {
    const auto& m = *rows_[row];
    return {m.content, m.thinking, m.thinkingSeconds, m.tokensPerSecond, streamingID_ && *streamingID_ == m.id,
            row + 1 == rows_.size(), m.inProgress, m.stopped};
}

void TranscriptModel::update(const ConversationPtr& conversation, const std::optional<pellucor::Uuid>& streamingID) {
    std::vector<ChatMessagePtr> rows;
    if (conversation) rows = conversation->orderedMessages();
    // Set before any signal goes out, because views may call data() during the reset or insertion
    // and it reads this id.
    streamingID_ = streamingID;
    if (conversation != conversation_) {
        // Another conversation: the rows start over.
        beginResetModel();
        conversation_ = conversation;
        rows_ = std::move(rows);
        endResetModel();
        shown_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i) shown_.push_back(snapshot(i));
        return;
    }
    // Example: A, B, C becoming A, B, D gives kept = 2, so row 2 is removed and a new row 2
    // inserted. The last index passed to both begin calls is inclusive.
    if (rows != rows_) {
        // The same conversation: the rows after the last one both share are taken away and the
        // new ones put in (a regenerated answer replaces the last row), so the view keeps its
        // place and the rows above.
        const auto kept = std::size_t(std::mismatch(rows_.begin(), rows_.end(), rows.begin(), rows.end()).first - rows_.begin());
        if (rows_.size() > kept) {
            beginRemoveRows({}, int(kept), int(rows_.size()) - 1);
            rows_.resize(kept);
            shown_.resize(std::min(shown_.size(), kept));
            endRemoveRows();
        }
        if (rows.size() > kept) {
            beginInsertRows({}, int(kept), int(rows.size()) - 1);
            rows_ = std::move(rows);
            endInsertRows();
        }
    }
    // New rows get a default snapshot. An older row is also announced when it stops being the
    // last, since that alters canRegenerate.
    shown_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        auto now = snapshot(i);
        if (now == shown_[i]) continue;
        shown_[i] = std::move(now);
        emit dataChanged(index(int(i)), index(int(i)));
    }
}

// Returns null for an index outside the list, including negative ones.
ChatMessagePtr TranscriptModel::at(int row) const {
    if (row < 0 || std::size_t(row) >= rows_.size()) return nullptr;
    return rows_[std::size_t(row)];
}

} // namespace brindle
