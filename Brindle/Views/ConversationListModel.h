#pragma once

// The sidebar's list of conversations, newest update first, filtered by the search rule.

#include "Data/ObjectContext.h"

#include <QAbstractListModel>

namespace brindle {

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { titleRole = Qt::UserRole + 1, idRole, updatedAtRole };

    explicit ConversationListModel(ObjectContext& context, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Re-reads the history when its list or titles changed.
    void refresh();
    void setQuery(const QString& query);
    // "--capture-hide-history": the list stays empty.
    void setHideHistory(bool hide);
    ConversationPtr at(int row) const;
    int rowOf(const ConversationPtr& conversation) const;

private:
    ObjectContext& context_;
    std::string query_;
    bool hideHistory_ = false;
    std::vector<ConversationPtr> rows_;
    std::vector<std::string> titles_;
    std::string filterKey_;
};

} // namespace brindle
