#pragma once

// What the window's QML reads and calls: the chat controller's observable state as properties
// (one `changed` signal), the sidebar and transcript models, the selected conversation, and the
// actions of the chat screen, the header, the composer and the status rows.

#include "App/ChatController.h"
#include "Data/ConversationStore.h"
#include "Views/ConversationListModel.h"
#include "Views/TranscriptModel.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace brindle {

class ChatViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* conversations READ conversations CONSTANT)
    Q_PROPERTY(QObject* transcript READ transcript CONSTANT)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY changed)
    Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY changed)
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY changed)
    Q_PROPERTY(QString selectedConversationID READ selectedConversationID NOTIFY changed)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY changed)
    Q_PROPERTY(bool isStreamingHere READ isStreamingHere NOTIFY changed)
    Q_PROPERTY(QString streamingMessageID READ streamingMessageID NOTIFY changed)
    Q_PROPERTY(bool isPreparing READ isPreparing NOTIFY changed)
    Q_PROPERTY(bool isInThinkPhase READ isInThinkPhase NOTIFY changed)
    Q_PROPERTY(double prefillProgress READ prefillProgress NOTIFY changed)
    Q_PROPERTY(bool prefillIsImage READ prefillIsImage NOTIFY changed)
    Q_PROPERTY(int transcriptRevision READ transcriptRevision NOTIFY streamed)
    Q_PROPERTY(double liveTokensPerSecond READ liveTokensPerSecond NOTIFY streamed)
    Q_PROPERTY(QString errorBanner READ errorBanner NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(QString toastText READ toastText NOTIFY changed)
    Q_PROPERTY(QString toastIcon READ toastIcon NOTIFY changed)
    Q_PROPERTY(QString readinessNotice READ readinessNotice NOTIFY changed)
    Q_PROPERTY(QString progressLabel READ progressLabel NOTIFY changed)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
    Q_PROPERTY(bool progressCancellable READ progressCancellable NOTIFY changed)
    Q_PROPERTY(QString selectedModelID READ selectedModelID NOTIFY changed)
    Q_PROPERTY(QString selectedModelName READ selectedModelName NOTIFY changed)
    Q_PROPERTY(QVariantList modelOptions READ modelOptions NOTIFY changed)
    Q_PROPERTY(bool showsThinkingToggle READ showsThinkingToggle NOTIFY changed)
    Q_PROPERTY(bool thinkingCanDisable READ thinkingCanDisable NOTIFY changed)
    Q_PROPERTY(bool thinkingEnabled READ thinkingEnabled NOTIFY changed)
    Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
    Q_PROPERTY(int presetIndex READ presetIndex NOTIFY changed)
    Q_PROPERTY(bool showsAttachMenu READ showsAttachMenu NOTIFY changed)
    Q_PROPERTY(QString pendingFileName READ pendingFileName NOTIFY changed)
    // What is said about the pending file ("" when nothing): that only its start will be sent.
    Q_PROPERTY(QString pendingFileNotice READ pendingFileNotice NOTIFY changed)
    Q_PROPERTY(bool hasPendingAttachment READ hasPendingAttachment NOTIFY changed)
    Q_PROPERTY(bool hasPendingImage READ hasPendingImage NOTIFY changed)
    Q_PROPERTY(bool hasPendingImagePreview READ hasPendingImagePreview NOTIFY changed)
    // The pending image's thumbnail ("image://attachments/pending/<n>", new for each image), and
    // the files still being read off the window's thread ("" when none).
    Q_PROPERTY(QString pendingImageSource READ pendingImageSource NOTIFY changed)
    Q_PROPERTY(QString attachmentsReading READ attachmentsReading NOTIFY changed)
    // A message sent while the model was still downloading or loading waits for it: what the
    // composer says about it ("" when none waits).
    Q_PROPERTY(QString queuedNotice READ queuedNotice NOTIFY changed)

public:
    ChatViewModel(ChatController& chat, ConversationStore& store, UserDefaults& defaults, QStringList arguments,
                  QObject* parent = nullptr);
    ~ChatViewModel() override;

    QObject* conversations() { return &conversations_; }
    QObject* transcript() { return &transcript_; }
    int selectedRow() const;
    bool hasMessages() const { return selected_ && !selected_->messages.empty(); }
    QString selectedTitle() const;
    QString selectedConversationID() const {
        return selected_ ? QString::fromStdString(selected_->id.string()) : QString();
    }
    bool isStreaming() const { return chat_.isStreaming(); }
    // A reply is streaming into the conversation on screen.
    bool isStreamingHere() const;
    QString streamingMessageID() const {
        return chat_.streamingMessageID() ? QString::fromStdString(chat_.streamingMessageID()->string()) : QString();
    }
    bool isPreparing() const { return chat_.isSelectedModelPreparing(); }
    bool isInThinkPhase() const { return chat_.isInThinkPhase(); }
    double prefillProgress() const { return chat_.prefillProgress().value_or(-1.0); }
    // The progress is the encoding of the message's picture, not yet the reading of its text.
    bool prefillIsImage() const { return chat_.prefillIsImage(); }
    int transcriptRevision() const { return int(chat_.transcriptRevision()); }
    // The streaming answer's speed so far; -1 before there is one.
    double liveTokensPerSecond() const { return chat_.liveTokensPerSecond().value_or(-1.0); }
    QString errorBanner() const;
    bool canRetry() const { return chat_.retryConversation() != nullptr; }
    QString toastText() const;
    QString toastIcon() const;
    QString readinessNotice() const;
    QString progressLabel() const;
    double progressFraction() const;
    bool progressCancellable() const;
    QString selectedModelID() const { return QString::fromStdString(chat_.selectedModelID()); }
    QString selectedModelName() const;
    QVariantList modelOptions() const;
    bool showsThinkingToggle() const;
    bool thinkingCanDisable() const;
    bool thinkingEnabled() const;
    QStringList presetNames() const;
    int presetIndex() const;
    bool showsAttachMenu() const;

    QString pendingFileName() const { return pendingFile_ ? QString::fromStdString(pendingFile_->name) : QString(); }
    QString pendingFileNotice() const;
    // Before sending: what of a message with this draft (and the pending file) the selected model
    // takes in, when it is more than the model's context allows; empty otherwise.
    Q_INVOKABLE QString contextNotice(const QString& draft) const;
    bool hasPendingAttachment() const { return pendingFile_.has_value() || pendingImage_.has_value(); }
    bool hasPendingImage() const { return pendingImage_.has_value(); }
    // Whether the pending image's bytes decode, so that a thumbnail can show it.
    bool hasPendingImagePreview() const { return pendingImage_.has_value() && pendingImagePreview_; }
    // The attachment pickers' results, sent with the next message; `truncated`: the text is only
    // the file's first characters.
    void setPendingFile(std::string name, std::string text, bool truncated = false);
    void setPendingImage(std::vector<std::uint8_t> jpeg);
    QString pendingImageSource() const;
    // The names of the files being read ("" when none), shown as a chip while they are.
    QString attachmentsReading() const { return reading_.join(", "); }
    void beginReading(const QString& name);
    void endReading(const QString& name);
    // The JPEG bytes behind an attachment thumbnail: "pending/<n>" or "message/<message id>" (of
    // the conversation on screen).
    std::optional<std::vector<std::uint8_t>> attachmentImage(const QString& id) const;
    // The stored conversations, newest update first (whatever the sidebar's search shows).
    std::vector<ConversationPtr> storedConversations() const;
    // Selects a conversation of the history (`--open-chat`, seeds).
    void selectStored(const ConversationPtr& conversation);
    // Shows the conversation a launch flag seeded; what is pending stays with it.
    void selectSeeded(const ConversationPtr& conversation);

    ConversationPtr selectedConversation() const { return selected_; }

    // The chat screen's send: creates a conversation when none is selected. While the selected
    // model still downloads or loads, the message (with what is pending) waits and goes as soon as
    // it is ready. False when the message was not taken (the draft keeps it), with the reason in
    // the banner.
    Q_INVOKABLE bool send(const QString& text);
    // The text holds a character that is not Unicode white space (the script's trim also drops
    // U+FEFF, which is not blank).
    Q_INVOKABLE static bool hasContent(const QString& text);
    // How the banner that refuses a picture for the selected model begins; it goes once a model
    // that reads images is chosen.
    static constexpr const char* imageRefusalStart = "The selected model can't read images (";
    QString queuedNotice() const;
    bool hasQueuedMessage() const { return queued_.has_value(); }
    // The waiting message goes back into the draft (and its attachments back to pending).
    Q_INVOKABLE void editQueued();
    Q_INVOKABLE void stop();
    // The download row's Cancel: the download and the turn waiting for it.
    Q_INVOKABLE void cancelDownload();
    // The model store changed (a download's progress among others).
    void modelStoreChanged();
    Q_INVOKABLE void clearPendingFile();
    Q_INVOKABLE void clearPendingImage();
    // A picker's failure, shown in the error banner.
    Q_INVOKABLE void showError(const QString& text);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void dismissBanner();
    Q_INVOKABLE void regenerate(int row);
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void selectConversation(int row);
    Q_INVOKABLE void deleteConversation(int row);
    // Deletes the conversation with this id (the confirmation keeps the id, not the row).
    Q_INVOKABLE void deleteConversationWithID(const QString& id);
    Q_INVOKABLE void renameConversation(int row, const QString& title);
    // Renames the conversation with this id (the rename dialog keeps the id, not the row).
    Q_INVOKABLE void renameConversationWithID(const QString& id, const QString& title);
    Q_INVOKABLE void setSearchQuery(const QString& query);
    Q_INVOKABLE void selectModel(const QString& id);
    Q_INVOKABLE void ejectModel();
    Q_INVOKABLE void toggleThinking();
    Q_INVOKABLE void selectPreset(int index);

signals:
    // Any property but the two below changed value.
    void changed();
    // The streamed answer's text (transcriptRevision) or its speed so far: several times a
    // second while an answer is written, when nothing else on the page changes.
    void streamed();
    // The composer should take keyboard focus.
    void focusComposer();
    // A message that waited for the model was not sent: its text goes back into the draft.
    void draftReturned(const QString& text);
    // A waiting message started this conversation, which is about to be shown: what was typed
    // since stays in the draft.
    void conversationStarted(const QString& id);

private:
    void refresh();
    // Tells the page what changed: `changed` only when a property on it has another value than
    // last told (a streamed answer's flushes re-evaluate no binding of the sidebar, the header or
    // the composer), `streamed` for the answer's text and speed.
    void publish();
    void deleteStored(const ConversationPtr& conversation);
    // Sends the waiting message once the model is no longer being prepared.
    void sendQueued();
    void returnQueued();

    ChatController& chat_;
    ConversationStore& store_;
    UserDefaults& defaults_;
    QStringList arguments_;
    ConversationListModel conversations_;
    TranscriptModel transcript_;
    ConversationPtr selected_;
    // The file waiting to go with the next message (its name and extracted text).
    std::optional<ChatController::Attachment> pendingFile_;
    bool pendingFileTruncated_ = false;
    std::optional<std::vector<std::uint8_t>> pendingImage_; // JPEG bytes
    int pendingImageRevision_ = 0;
    bool pendingImagePreview_ = false;
    QStringList reading_;
    // The message waiting for the model: its text, the conversation it was written in (none for a
    // new chat) and what went with it.
    struct Queued {
        QString text;
        ConversationPtr conversation;
        std::optional<ChatController::Attachment> file;
        bool fileTruncated = false;
        std::optional<std::vector<std::uint8_t>> image;
    };
    std::optional<Queued> queued_;
    bool queuedFlushPosted_ = false;
    // The model and the conversation the pending attachments were picked under.
    std::string pendingModel_;
    std::optional<pellucor::Uuid> pendingConversation_;
    bool pendingTracked_ = false;
    std::size_t observer_ = 0;
    // What publish() last told: the values of the properties that notify with `changed`, and the
    // streamed ones.
    QVariantList published_;
    int publishedRevision_ = -1;
    double publishedSpeed_ = -2;
};

} // namespace brindle
