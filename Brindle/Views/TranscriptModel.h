#pragma once

// The rows of the transcript: one per message of the conversation on screen, in order. A row's
// text is plain for now; the Markdown message view reads the same roles.

#include "Data/Conversation.h"

#include <QAbstractListModel>

#include <functional>
#include <optional>

namespace brindle {

class TranscriptModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        roleRole = Qt::UserRole + 1,
        contentRole,
        thinkingRole,
        thinkingSecondsRole,
        tokensPerSecondRole,
        modelNameRole,
        isStreamingRole,
        canRegenerateRole,
        hasImageRole,
        attachmentNameRole,
        idRole,
        interruptedRole,
        stoppedRole,
    };

    explicit TranscriptModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // The name shown for a model id.
    std::function<std::string(const std::string&)> displayName;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Shows `conversation` (or nothing); rows change only where the messages did.
    void update(const ConversationPtr& conversation, const std::optional<pellucor::Uuid>& streamingID);
    ChatMessagePtr at(int row) const;

private:
    struct Snapshot {
        std::string content;
        std::optional<std::string> thinking;
        std::optional<double> thinkingSeconds, tokensPerSecond;
        bool streaming = false;
        bool last = false;
        bool inProgress = false;
        bool stopped = false;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot(std::size_t row) const;

    ConversationPtr conversation_;
    std::vector<ChatMessagePtr> rows_;
    std::vector<Snapshot> shown_;
    std::optional<pellucor::Uuid> streamingID_;
};

} // namespace brindle
