/*
 * Presents the chat controller, the conversation store and the settings to the window as
 * properties, and turns the window's actions into calls on them. Controller notifications and most
 * actions end in refresh(), which reconciles the selection, the pending attachments and the
 * waiting message, updates the two list models and then calls publish() to signal what differs. A
 * message goes straight to the controller or, while the model is being prepared, into a single
 * queue slot. That slot is emptied from the event loop, either by sending the message or by
 * handing it back as a draft.
 */
#include "Views/ChatViewModel.h"

#include "App/ConversationSidebar.h"
#include "Data/TextRules.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"
#include "Support/FileTextExtractor.h"

#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QLocale>

#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace brindle {

namespace {

constexpr const char* thinkingEnabledKey = "thinking.enabled";

// Truncates rather than rounds, so 0.996 shows as 99% and 100% appears only when the work is
// complete. Values outside 0 to 1 are clamped.
QString percent(double fraction) {
    // An engine's report that is not a number reads as nothing done yet (converting it to an
    // integer is undefined, and printed a number like -9223372036854775808).
    if (!std::isfinite(fraction)) fraction = 0;
    return QString::number(static_cast<long long>(std::trunc(std::clamp(fraction, 0.0, 1.0) * 100.0))) + "%";
}

} // namespace

ChatViewModel::ChatViewModel(ChatController& chat, ConversationStore& store, UserDefaults& defaults,
                             QStringList arguments, QObject* parent)
    : QObject(parent), chat_(chat), store_(store), defaults_(defaults), arguments_(std::move(arguments)),
      conversations_(store.context(), this), transcript_(this) {
    transcript_.displayName = [this](const std::string& id) { return chat_.modelDisplayName(id); };
    observer_ = chat_.addObserver([this] { refresh(); });
    // For automated screenshots and checks.
    if (arguments_.contains("--seed-attachment")) pendingFile_ = ChatController::Attachment{"notes.txt", "hello"};
    if (arguments_.contains("--capture-hide-history")) conversations_.setHideHistory(true);
    if (arguments_.contains("--seed-error-banner")) chat_.showBanner("Seeded test banner: model failed to load.");
    pendingModel_ = chat_.selectedModelID();
}

// The observer captures `this`; left registered, it would call into a destroyed object. The
// controller is held by reference and must outlive this one.
ChatViewModel::~ChatViewModel() { chat_.removeObserver(observer_); }

// Finds the properties through the meta-object, so a new property declared with changed() as its
// notify signal is covered without touching this code. One with another signal is not compared
// here.
void ChatViewModel::publish() {
    const QMetaObject* meta = metaObject();
    const QMetaMethod changedSignal = QMetaMethod::fromSignal(&ChatViewModel::changed);
    QVariantList values;
    values.reserve(meta->propertyCount());
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.notifySignal() == changedSignal) values.push_back(property.read(this));
    }
    if (values != published_) {
        // The snapshot is stored before the signal goes out, so a handler that leads back into
        // publish() compares with the new values and does not signal the same change again.
        published_ = std::move(values);
        emit changed();
    }
    // These two move with nearly every piece of a streamed answer. Their own signal spares the
    // bindings on changed() from being evaluated again each time.
    const int revision = transcriptRevision();
    const double speed = liveTokensPerSecond();
    if (revision != publishedRevision_ || speed != publishedSpeed_) {
        publishedRevision_ = revision;
        publishedSpeed_ = speed;
        emit streamed();
    }
}

// Can run many times for one action, since the controller's observer and the action itself both
// call it. Each step therefore compares with recorded state and does nothing when that state is
// unchanged.
void ChatViewModel::refresh() {
    // Switching the conversation drops what was pending; switching the model keeps it when the new
    // model can take it (a file always, an image when it reads images). The draft stays.
    const std::optional<pellucor::Uuid> conversation = selected_ ? std::optional(selected_->id) : std::nullopt;
    if (!pendingTracked_) {
        pendingTracked_ = true; // the first look only records where things stand
    } else if (conversation != pendingConversation_) {
        pendingFile_.reset();
        pendingImage_.reset();
    } else if (chat_.selectedModelID() != pendingModel_ && pendingImage_ && !showsAttachMenu()) {
        pendingImage_.reset();
        // Said once the switch has settled (the banner is itself a change this method sees).
        const QString model = selectedModelName();
        QMetaObject::invokeMethod(
            this, [this, model] { showError("The image was taken off the message: " + model + " can't read images."); },
            Qt::QueuedConnection);
    } else if (chat_.selectedModelID() != pendingModel_ && showsAttachMenu() &&
               errorBanner().startsWith(imageRefusalStart)) {
        // The picture was refused for the model chosen before; this one reads it.
        QMetaObject::invokeMethod(
            this, [this] { if (errorBanner().startsWith(imageRefusalStart)) dismissBanner(); }, Qt::QueuedConnection);
    }
    // Recorded only after the comparisons above; set any earlier, a switch of conversation or
    // model would never be noticed.
    pendingConversation_ = conversation;
    pendingModel_ = chat_.selectedModelID();
    // The model a message waits for is ready (or no longer being prepared): it goes, once the
    // change that said so has settled.
    if (queued_ && !chat_.isSelectedModelPreparing() && !queuedFlushPosted_) {
        // Keeps further refreshes from posting a second call before the event loop runs the first.
        // sendQueued() clears the flag.
        queuedFlushPosted_ = true;
        QMetaObject::invokeMethod(this, [this] { sendQueued(); }, Qt::QueuedConnection);
    }
    // A deleted conversation is no longer selectable.
    if (selected_ && !store_.context().conversation(selected_->id)) selected_.reset();
    // selectedRow() looks its answer up in this list, so the list is brought up to date before
    // publish() reads the properties.
    conversations_.refresh();
    transcript_.update(selected_, chat_.streamingMessageID());
    publish();
}

// The controller may be streaming into a conversation that is not on screen, so the streaming
// message has to be found among the selected conversation's messages.
bool ChatViewModel::isStreamingHere() const {
    const auto& id = chat_.streamingMessageID();
    if (!chat_.isStreaming() || !id || !selected_) return false;
    for (const auto& m : selected_->messages)
        if (m->id == *id) return true;
    return false;
}

int ChatViewModel::selectedRow() const { return selected_ ? conversations_.rowOf(selected_) : -1; }

QString ChatViewModel::selectedTitle() const {
    return selected_ ? QString::fromStdString(selected_->title) : QString();
}

QString ChatViewModel::errorBanner() const {
    return chat_.storedErrorBanner() ? QString::fromStdString(*chat_.storedErrorBanner()) : QString();
}

QString ChatViewModel::toastText() const {
    return chat_.switchToast() ? QString::fromStdString(*chat_.switchToast()) : QString();
}

QString ChatViewModel::toastIcon() const {
    const auto& style = chat_.switchToastStyle();
    if (style.kind == ChatController::ToastStyleKind::modelSwitch) return "checkmark";
    if (style.kind == ChatController::ToastStyleKind::stopped) return "stop";
    return style.enabled ? "bulb" : "bulbOff";
}

QString ChatViewModel::readinessNotice() const {
    if (arguments_.contains("--fake-ai-preparing")) return "The on-device model is still preparing. Try again shortly.";
    // Only the system's on-device model has a readiness of its own to report, and it is offered
    // only where it exists; the welcome view leads to a model when none is set up.
    if (chat_.selectedModelID() != ChatController::appleIntelligenceID) return {};
    // A missing engine and an engine without a message both give an empty notice.
    auto& engine = chat_.runtime().appleEngine();
    auto message = engine ? engine->availabilityMessage() : std::optional<std::string>();
    return message ? QString::fromStdString(*message) : QString();
}

// A model the store does not know is called "model" while downloading and by its id while loading.
// The size is left out unless it is positive, as in "Downloading X (2.5 GB)… 40%".
QString ChatViewModel::progressLabel() const {
    const auto& s = chat_.runtime().state();
    using K = EngineRuntime::EngineState::Kind;
    auto model = chat_.modelStore().model(s.id);
    if (s.kind == K::downloading) {
        QString name = model ? QString::fromStdString(model->displayName) : QStringLiteral("model");
        if (model && model->sizeGB > 0) name += " (" + QString::asprintf("%.1f", model->sizeGB) + " GB)";
        return "Downloading " + name + "\u2026 " + percent(progressFraction());
    }
    if (s.kind == K::loading)
        return "Loading " + QString::fromStdString(model ? model->displayName : s.id) + "\u2026 " + percent(s.fraction);
    return {};
}

// Loading progress comes from the engine's state, download progress from the model store. Any
// other state, a missing value or one that is not finite reads as 0.
double ChatViewModel::progressFraction() const {
    const auto& s = chat_.runtime().state();
    using K = EngineRuntime::EngineState::Kind;
    const double f = s.kind == K::loading       ? s.fraction
                     : s.kind == K::downloading ? chat_.modelStore().downloadFraction(s.id).value_or(0.0)
                                                : 0.0;
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

bool ChatViewModel::progressCancellable() const {
    return chat_.runtime().state().kind == EngineRuntime::EngineState::Kind::downloading;
}

QString ChatViewModel::selectedModelName() const {
    return QString::fromStdString(chat_.modelDisplayName(chat_.selectedModelID()));
}

QVariantList ChatViewModel::modelOptions() const {
    QVariantList out;
    auto add = [&](const std::string& id, const std::string& name) {
        QVariantMap m;
        m["id"] = QString::fromStdString(id);
        m["name"] = QString::fromStdString(name);
        out.push_back(m);
    };
    if (chat_.onDeviceModelAvailable()) add(ChatController::appleIntelligenceID, "Apple Intelligence");
    for (auto& m : chat_.modelStore().catalogModels()) add(m.id, m.displayName);
    for (auto& m : chat_.modelStore().customModels()) add(m.id, m.displayName);
    return out;
}

// True also for a model whose thinking cannot be turned off; toggleThinking() then only explains
// that with a toast.
bool ChatViewModel::showsThinkingToggle() const {
    auto m = chat_.modelStore().model(chat_.selectedModelID());
    return m && m->thinking.has_value();
}

bool ChatViewModel::thinkingCanDisable() const {
    auto m = chat_.modelStore().model(chat_.selectedModelID());
    return m && m->thinking && m->thinking->toggleable;
}

// Thinking counts as on until a choice has been stored.
bool ChatViewModel::thinkingEnabled() const { return defaults_.boolean(thinkingEnabledKey).value_or(true); }

// Keeps the order of allPromptPresets, because presetIndex() and selectPreset() exchange positions
// in that array with the view.
QStringList ChatViewModel::presetNames() const {
    QStringList out;
    for (auto p : allPromptPresets) {
        auto raw = QString::fromUtf8(rawValue(p).data(), int(rawValue(p).size()));
        if (!raw.isEmpty()) raw[0] = raw[0].toUpper();
        out << raw;
    }
    return out;
}

int ChatViewModel::presetIndex() const {
    PromptPresets presets(defaults_);
    auto selected = presets.selected();
    for (std::size_t i = 0; i < allPromptPresets.size(); ++i)
        if (allPromptPresets[i] == selected) return int(i);
    return 0;
}

// Also serves refresh() as the test of whether the model reads images: when it is false after a
// model switch, the pending image is taken off.
bool ChatViewModel::showsAttachMenu() const {
    if (arguments_.contains("--fake-vision-support")) return true;
    auto m = chat_.modelStore().model(chat_.selectedModelID());
    return m && m->supportsVision;
}

bool ChatViewModel::hasContent(const QString& text) { return !text::trim(text.toStdString()).empty(); }

// Returns true once the message has been handed to the controller or queued, and false when
// nothing was taken. The checks come before any conversation is created, so a refused message
// leaves no empty one behind.
bool ChatViewModel::send(const QString& text) {
    if (chat_.isStreaming()) return false;
    if (chat_.selectedModelID().empty()) { // no empty conversation for a message that cannot go
        chat_.showBanner(ChatController::noModelBanner);
        refresh();
        return false;
    }
    if (!hasContent(text) && !hasPendingAttachment()) return false;
    if (chat_.isSelectedModelPreparing()) {
        if (queued_) {
            showError("A message is already waiting for " + selectedModelName() +
                      " to load; this one stays here until that one is sent.");
            return false;
        }
        // Remembers the conversation selected now, as the user may move on before the model is
        // ready. A null one means that sendQueued() creates it.
        queued_ = Queued{text, selected_, std::move(pendingFile_), pendingFileTruncated_, std::move(pendingImage_)};
        // Moving from an optional leaves it engaged with a moved-from value, so without the resets
        // pendingImageSource() would still offer an image.
        pendingFile_.reset();
        pendingImage_.reset();
        refresh();
        return true;
    }
    {
        // A new conversation is saved with its first message, once the engine has it.
        ConversationStore::SaveBatch batch(store_);
        auto conversation = selected_;
        if (!conversation) {
            conversation = store_.createConversation();
            selected_ = conversation;
        }
        // The attachments leave the members before the controller is called. Selecting a new
        // conversation above looks like a switch to refresh(), which would clear them if a
        // notification arrived during the call.
        auto attachment = std::move(pendingFile_);
        pendingFile_.reset();
        auto image = std::move(pendingImage_);
        pendingImage_.reset();
        chat_.send(text.toStdString(), conversation, std::move(image), std::move(attachment));
    }
    refresh();
    return true;
}

// Line breaks and runs of spaces are collapsed to keep the quoted text on one line. A message
// without text is named by its image, or else by its file.
QString ChatViewModel::queuedNotice() const {
    if (!queued_) return {};
    QString what = queued_->text.simplified();
    if (what.isEmpty()) what = queued_->image ? QStringLiteral("the image") : QString::fromStdString(queued_->file ? queued_->file->name : "");
    return "Sends as soon as " + selectedModelName() + " has loaded: \u201C" + what + "\u201D";
}

// Runs from the event loop, so everything refresh() saw may have changed since and is checked
// again. If the model is being prepared once more, the message stays queued and a later refresh()
// posts another call.
void ChatViewModel::sendQueued() {
    queuedFlushPosted_ = false;
    if (!queued_ || chat_.isSelectedModelPreparing()) return;
    // The conversation it was written in, unless that was deleted meanwhile.
    if (queued_->conversation && !store_.context().conversation(queued_->conversation->id)) return returnQueued();
    // Another answer under way or no model chosen: the message goes back to the composer rather
    // than being lost.
    if (chat_.isStreaming() || chat_.selectedModelID().empty()) return returnQueued();
    auto q = std::move(*queued_);
    // Emptied before the controller is called; a refresh() during that call would otherwise find
    // the message still waiting and post another send.
    queued_.reset();
    {
        ConversationStore::SaveBatch batch(store_);
        auto conversation = q.conversation;
        if (!conversation) {
            conversation = store_.createConversation();
            if (!selected_) {
                // Emitted while nothing is selected yet, so handlers run before the new
                // conversation becomes the selected one. If the user has opened another
                // conversation meanwhile, that selection stays and this signal is not sent.
                emit conversationStarted(QString::fromStdString(conversation->id.string()));
                selected_ = conversation;
            }
        }
        chat_.send(q.text.toStdString(), conversation, std::move(q.image), std::move(q.file));
    }
    refresh();
}

// Undoes the queueing: the attachments become pending again and the text goes out with
// draftReturned(). That signal comes last, after refresh(), so its handlers find the queue already
// empty.
void ChatViewModel::returnQueued() {
    if (!queued_) return;
    auto q = std::move(*queued_);
    queued_.reset();
    // What went with it is pending again, unless something newer took its place.
    if (q.file && !pendingFile_) {
        pendingFile_ = std::move(q.file);
        // The flag travels with the file, so pendingFileNotice() speaks of the right one.
        pendingFileTruncated_ = q.fileTruncated;
    }
    // Goes through the setter, which renews the preview flag and the revision in the image's URL.
    if (q.image && !pendingImage_) setPendingImage(std::move(*q.image));
    refresh();
    emit draftReturned(q.text);
}

void ChatViewModel::editQueued() { returnQueued(); }

// Newest first; conversations with equal times keep the store's order.
std::vector<ConversationPtr> ChatViewModel::storedConversations() const {
    auto all = store_.context().conversations();
    std::stable_sort(all.begin(), all.end(),
                     [](const ConversationPtr& a, const ConversationPtr& b) { return a->updatedAt > b->updatedAt; });
    return all;
}

void ChatViewModel::selectStored(const ConversationPtr& conversation) {
    if (!conversation || conversation == selected_) return;
    selected_ = conversation;
    refresh();
    emit focusComposer();
}

QString ChatViewModel::pendingFileNotice() const {
    if (!pendingFile_ || !pendingFileTruncated_) return {};
    return "Only the first " + QLocale(QLocale::English).toString(qlonglong(FileTextExtractor::characterLimit)) +
           " characters of " + QString::fromStdString(pendingFile_->name) + " will be sent.";
}

// Empty when the model is unknown, has no positive context size, or the estimate just fits: a
// message equal to the budget gives no notice. The budget, not the full context size, is the limit
// compared with.
QString ChatViewModel::contextNotice(const QString& draft) const {
    auto model = chat_.modelStore().model(chat_.selectedModelID());
    if (!model || model->ctxTokens <= 0) return {};
    // The message as the model gets it: the draft, then the file (as the turn folds it in).
    std::string text = draft.toStdString();
    if (pendingFile_) text += "\n\n[File: " + pendingFile_->name + "]\n" + pendingFile_->text;
    const auto tokens = PromptBuilder::estimatedTokens(text);
    const auto budget = PromptBuilder::budget(model->ctxTokens);
    if (tokens <= budget) return {};
    auto grouped = [](std::int64_t n) { return QString::fromStdString(text::groupedDigits(std::uint64_t(n))); };
    return "About " + grouped(tokens) + " tokens: " + QString::fromStdString(chat_.modelDisplayName(model->id)) +
           " takes in about " + grouped(budget) + " of its " + grouped(model->ctxTokens) +
           "-token context, so the end of this message will be left out.";
}

void ChatViewModel::selectSeeded(const ConversationPtr& conversation) {
    if (!conversation) return;
    selected_ = conversation;
    // Recorded ahead of refresh(), which then sees no switch and keeps the pending attachments.
    // selectStored() does not do this, so there they are dropped.
    pendingConversation_ = conversation->id;
    refresh();
}

void ChatViewModel::setPendingFile(std::string name, std::string text, bool truncated) {
    pendingFile_ = ChatController::Attachment{std::move(name), std::move(text)};
    pendingFileTruncated_ = truncated;
    publish();
}

void ChatViewModel::setPendingImage(std::vector<std::uint8_t> jpeg) {
    QImage preview;
    // Decoded only to learn whether a preview can be shown, and before the bytes are moved away in
    // the next statement. Bytes that cannot be decoded are still kept as the pending image.
    pendingImagePreview_ = !jpeg.empty() && preview.loadFromData(jpeg.data(), int(jpeg.size()), "JPEG");
    pendingImage_ = std::move(jpeg);
    // Changes the source URL, say from "pending/3" to "pending/4". With the same URL, Qt Quick
    // could go on showing the earlier picture from its cache.
    ++pendingImageRevision_;
    publish();
}

QString ChatViewModel::pendingImageSource() const {
    return pendingImage_ ? "image://attachments/pending/" + QString::number(pendingImageRevision_) : QString();
}

// A name may be listed twice when two files share it; endReading() removes one entry for each
// call, so the other remains.
void ChatViewModel::beginReading(const QString& name) {
    reading_.append(name);
    publish();
}

void ChatViewModel::endReading(const QString& name) {
    if (reading_.removeOne(name)) publish();
}

// The number after "pending/" is not looked at: whatever image is pending now is returned. Message
// images are searched for only in the selected conversation.
std::optional<std::vector<std::uint8_t>> ChatViewModel::attachmentImage(const QString& id) const {
    if (id.startsWith("pending/")) return pendingImage_;
    if (!id.startsWith("message/") || !selected_) return std::nullopt;
    // 8 is the length of "message/"; what follows is the message's id.
    const auto wanted = id.mid(8).toStdString();
    for (const auto& m : selected_->messages)
        if (m->id.string() == wanted)
            return m->imageData ? std::optional(*m->imageData) : std::nullopt; // read from the history now
    return std::nullopt;
}

void ChatViewModel::showError(const QString& text) {
    chat_.showBanner(text.toStdString());
    refresh();
}

void ChatViewModel::clearPendingImage() {
    pendingImage_.reset();
    publish();
}

void ChatViewModel::clearPendingFile() {
    pendingFile_.reset();
    publish();
}

void ChatViewModel::cancelDownload() {
    // A message waiting for this download is not sent: it goes back into the draft.
    returnQueued();
    // Follows returnQueued() because a message still queued when the preparation ends would make
    // refresh() post it for sending.
    chat_.cancelDownload();
    refresh();
}

void ChatViewModel::modelStoreChanged() { publish(); }

void ChatViewModel::stop() {
    chat_.stopGenerating();
    refresh();
}

void ChatViewModel::retry() {
    chat_.retry();
    refresh();
}

void ChatViewModel::dismissBanner() {
    chat_.dismissBanner();
    refresh();
}

// The row refers to the transcript as it stands now; without a message there or a selected
// conversation, nothing happens.
void ChatViewModel::regenerate(int row) {
    auto message = transcript_.at(row);
    if (!message || !selected_) return;
    chat_.regenerate(message, selected_);
    refresh();
    // Regenerate is greyed out while the new answer comes: a keyboard that pressed it goes on
    // in the composer (where Escape stops the answer) rather than nowhere.
    emit focusComposer();
}

// Only clears the selection. The conversation itself is created by send() or sendQueued() with its
// first message.
void ChatViewModel::newChat() {
    selected_.reset();
    refresh();
    emit focusComposer();
}

void ChatViewModel::selectConversation(int row) {
    auto c = conversations_.at(row);
    if (!c || c == selected_) return;
    selected_ = c;
    refresh();
    emit focusComposer();
}

void ChatViewModel::deleteConversation(int row) { deleteStored(conversations_.at(row)); }

// Searches the whole store rather than the listed rows, and returns at the first match instead of
// walking on through a list that the deletion may have changed.
void ChatViewModel::deleteConversationWithID(const QString& id) {
    const std::string wanted = id.toStdString();
    for (auto& c : store_.context().conversations())
        if (c->id.string() == wanted) return deleteStored(c);
}

void ChatViewModel::deleteStored(const ConversationPtr& c) {
    if (!c) return;
    std::optional<pellucor::Uuid> selectedID;
    if (selected_) selectedID = selected_->id;
    // The selected id goes in as a variable and is read back afterwards: if it comes back empty,
    // the selection is dropped too. Deleting some other conversation leaves the selection alone
    // when the id is still set.
    ConversationSidebar::remove(chat_, &store_, c, selectedID);
    if (!selectedID) selected_.reset();
    refresh();
}

void ChatViewModel::renameConversation(int row, const QString& title) {
    auto c = conversations_.at(row);
    if (!c) return;
    ConversationSidebar::rename(&store_, c, title.toStdString());
    refresh();
}

void ChatViewModel::renameConversationWithID(const QString& id, const QString& title) {
    const std::string wanted = id.toStdString();
    for (auto& c : store_.context().conversations())
        if (c->id.string() == wanted) {
            ConversationSidebar::rename(&store_, c, title.toStdString());
            break;
        }
    refresh();
}

void ChatViewModel::setSearchQuery(const QString& query) {
    conversations_.setQuery(query);
    publish();
}

// The refresh compares the new model with the recorded one, which is where a pending image the
// model cannot read is taken off.
void ChatViewModel::selectModel(const QString& id) {
    chat_.setSelectedModelID(id.toStdString());
    refresh();
}

void ChatViewModel::ejectModel() {
    chat_.ejectResidentModel();
    refresh();
}

void ChatViewModel::toggleThinking() {
    const std::string name = chat_.modelDisplayName(chat_.selectedModelID());
    if (!thinkingCanDisable()) {
        chat_.presentToast("Thinking is always on for " + name, ChatController::ToastStyle::thinking(true));
        return;
    }
    // With nothing stored, thinkingEnabled() is true, so the first press stores false and shows
    // "Thinking off".
    const bool now = !thinkingEnabled();
    defaults_.setValue(thinkingEnabledKey, now);
    chat_.presentToast(now ? "Thinking on" : "Thinking off", ChatController::ToastStyle::thinking(now));
    refresh();
}

void ChatViewModel::selectPreset(int index) {
    if (index < 0 || std::size_t(index) >= allPromptPresets.size()) return;
    // Stores the preset's name, not its position, so the saved choice does not depend on the order
    // of the array. An index outside the array has already been ignored.
    defaults_.setValue(PromptPresets::selectedPresetKey, std::string(rawValue(allPromptPresets[std::size_t(index)])));
    refresh();
}

} // namespace brindle
