/*
 * Keeps the filtered, sorted rows behind the sidebar. Changes of the query, the hide flag or the
 * history go through refresh(), which works out the new rows and compares them with the previous
 * ones to choose between no signal, a data change and a full reset. Rows hold conversation
 * pointers, so title, id and time are read from the conversation when the view asks.
 */
#include "Views/ConversationListModel.h"

#include "App/ConversationSidebar.h"
#include "Data/ConversationStore.h"

#include <chrono>

#include <algorithm>

namespace brindle {

ConversationListModel::ConversationListModel(ObjectContext& context, QObject* parent)
    : QAbstractListModel(parent), context_(context) {
    refresh();
}

// The list is flat: a valid parent is itself a row, and rows have no children.
int ConversationListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= rows_.size()) return {};
    const auto& c = rows_[std::size_t(index.row())];
    if (role == titleRole || role == Qt::DisplayRole) {
        // A blank title (only an edited or damaged file holds one) would leave the row, its
        // rename field and its delete question without a name.
        const QString title = QString::fromStdString(c->title);
        return title.trimmed().isEmpty() ? QStringLiteral("New Chat") : title;
    }
    if (role == idRole) return QString::fromStdString(c->id.string());
    if (role == updatedAtRole)
        return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(c->updatedAt.time_since_epoch()).count());
    return {};
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
    return {{titleRole, "title"}, {idRole, "conversationID"}, {updatedAtRole, "updatedAt"}};
}

void ConversationListModel::refresh() {
    // Searching reads every message, so it runs again only when the query, the conversations or
    // their message counts changed, not on every streamed update.
    std::string key = query_ + (hideHistory_ ? "|hidden" : "");
    // With the query "tea", a conversation X of 2 messages titled "Plan" gives the key
    // "tea|X:2:Plan". The update time is left out, so a new time alone does not repeat the search.
    for (auto& c : context_.conversations()) {
        key.push_back('|');
        key.append(c->id.string());
        key.push_back(':');
        key.append(std::to_string(c->messages.size()));
        key.push_back(':');
        key.append(c->title);
    }
    std::vector<ConversationPtr> rows;
    if (query_.empty() || key != filterKey_) {
        rows = ConversationSidebar::filtered(context_.conversations(), query_, hideHistory_);
        filterKey_ = std::move(key);
    } else {
        rows = rows_;
    }
    // Sorted even when the old rows are reused, since a new update time changes the order but not
    // the key. Equal times keep the order they came in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConversationPtr& a, const ConversationPtr& b) { return a->updatedAt > b->updatedAt; });
    std::vector<std::string> titles;
    // Title and update time: what a row shows.
    for (auto& c : rows) titles.push_back(c->title + '\x1f' + std::to_string(c->updatedAt.time_since_epoch().count()));
    if (rows == rows_ && titles == titles_) return;
    // Same conversations in the same order: only a title or time differs, so the view rereads
    // those roles and is spared a reset.
    if (rows == rows_) {
        titles_ = std::move(titles);
        if (!rows_.empty()) emit dataChanged(index(0), index(int(rows_.size()) - 1), {titleRole, updatedAtRole});
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    titles_ = std::move(titles);
    endResetModel();
}

void ConversationListModel::setHideHistory(bool hide) {
    hideHistory_ = hide;
    refresh();
}

void ConversationListModel::setQuery(const QString& query) {
    query_ = query.toStdString();
    refresh();
}

ConversationPtr ConversationListModel::at(int row) const {
    if (row < 0 || std::size_t(row) >= rows_.size()) return nullptr;
    return rows_[std::size_t(row)];
}

// Compares pointers, not ids; -1 also when the search leaves the conversation out.
int ConversationListModel::rowOf(const ConversationPtr& conversation) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i] == conversation) return int(i);
    return -1;
}

} // namespace brindle
