/*
 * Stands between the chat window and the objects behind it: user actions become calls on the view
 * model, navigation, dropdowns, settings and defaults, and signals tell the window what to read
 * again. Slow work leaves the main thread: attachments are read on a pool of one thread and the
 * models folder is measured on a thread of its own. Both come back through queued calls that carry
 * a generation number, so a superseded result is dropped on arrival. The destructor waits for
 * both, because they post to this object. Links and folders are opened through xdg-open, whose
 * exit status decides whether a failure is reported.
 */
#include "Views/WindowShell.h"

#include "App/ConversationSidebar.h"
#include "App/WindowOnScreenNudge.h"
#include "Support/ArtifactNavigationPolicy.h"
#include "Support/AttachmentPicker.h"
#include "Views/DesktopDialogSize.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QClipboard>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace brindle {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
// A string_view need not end in a null character, so its length is passed along.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

constexpr std::size_t storageWalkLimit = 2'000'000; // entries: a runaway tree is not walked to its end

// The size of every regular file under `root`, symbolic links not followed.
std::int64_t folderBytes(const std::filesystem::path& root, const std::atomic<std::uint64_t>& generation,
                         std::uint64_t mine) {
    // Errors are tolerated at two levels. One from opening or advancing the iterator lands in ec
    // and ends the walk with the total so far; one on a single entry lands in e and leaves that
    // entry out.
    std::int64_t total = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    std::size_t seen = 0;
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The 2,000,000th entry is still counted and the next one ends the walk, so a huge tree
        // reports a partial total. A changed generation also ends it, but that partial total is
        // discarded by refreshStorageStats.
        if (++seen > storageWalkLimit || generation.load() != mine) break;
        std::error_code e;
        // This test has to come before is_regular_file, which looks through a link: a linked file
        // would otherwise be counted at the link as well as at its real place.
        if (it->is_symlink(e)) continue;
        if (it->is_regular_file(e)) {
            auto size = it->file_size(e);
            // The size is compared with the room left below INT64_MAX, so the sum cannot overflow;
            // a file that would not fit is left out.
            if (!e && size <= std::uintmax_t(INT64_MAX - total)) total += std::int64_t(size);
        }
    }
    return total;
}

} // namespace

WindowShell::WindowShell(ChatController& chat, ChatViewModel& viewModel, ConversationStore& store,
                         UserDefaults& defaults, Options options, QObject* parent)
    : QObject(parent), chat_(chat), viewModel_(viewModel), store_(store), defaults_(defaults), settings_(defaults),
      options_(std::move(options)), storageGeneration_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    // With one thread, attachments are read one after another in the order they were picked.
    attachmentPool_.setMaxThreadCount(1);
    std::vector<std::string> args;
    for (auto& a : options_.arguments) args.push_back(a.toStdString());
    launch_ = LaunchArguments::parse(args);
    // Every navigation change, whichever method caused it, comes through this callback, so the
    // dropdown and the composer's focus are handled in one place.
    navigation_.onChange = [this] { navigationDidChange(); };
    dropdown_.onChange = [this] { emit dropdownChanged(); };
    // The sidebar's width and collapsed state are settings, so a settings change is a layout
    // change too. The floating state is not a setting, and its methods emit sidebarLayoutChanged
    // themselves.
    connect(this, &WindowShell::settingsChanged, this, &WindowShell::sidebarLayoutChanged);
    refreshSystemAppearance();
    // The clock that relativeTime reads. It moves once a minute, so the conversation rows are
    // measured against the same instant and change together on minuteTick.
    now_ = QDateTime::currentMSecsSinceEpoch();
    minuteTimer_.setInterval(60'000);
    connect(&minuteTimer_, &QTimer::timeout, this, [this] {
        now_ = QDateTime::currentMSecsSinceEpoch();
        emit minuteTick();
    });
    minuteTimer_.start();
    // The settings page shows the selected model and the streaming flag; the chat changes many
    // times a second while it streams, so only a change of those two is passed on.
    observer_ = chat_.addObserver([this] {
        // The two watched values are folded into one string, such as "m1|idle" turning into
        // "m1|streaming" when a reply begins. Each further piece of that reply gives the same key
        // and stops at the next line.
        std::string key = chat_.selectedModelID() + (chat_.isStreaming() ? "|streaming" : "|idle");
        if (key == observedKey_) return;
        observedKey_ = std::move(key);
        emit figuresChanged();
    });
}

// The order matters. Pool tasks and the storage thread both use this object, so both must have
// ended before its members are destroyed. Raising the generation before the join makes the walk
// give up early instead of holding up the exit until a large tree is measured.
WindowShell::~WindowShell() {
    attachmentPool_.waitForDone(); // an attachment being read reports to this object
    storageGeneration_->fetch_add(1); // the walk stops at its next entry
    // A std::thread destroyed while still joinable terminates the program, so the join is needed
    // even when the walk ended long ago.
    if (storageThread_.joinable()) storageThread_.join();
    // The observer captured this object, so it must not stay registered with the chat controller,
    // which is held by reference and lives on.
    chat_.removeObserver(observer_);
}

// MARK: navigation

QString WindowShell::route() const { return navigation_.current() ? q(navigation_.current()->name()) : QString(); }

QString WindowShell::routeKind() const {
    auto* r = navigation_.current();
    if (!r) return {};
    switch (r->kind) {
    case AppRoute::Kind::settings: return "settings";
    case AppRoute::Kind::models: return "models";
    case AppRoute::Kind::modelFamily: return "modelFamily";
    }
    return {};
}

// Empty for any route but a model family's, since familyID has a meaning for that kind alone.
QString WindowShell::familyID() const {
    auto* r = navigation_.current();
    return r && r->kind == AppRoute::Kind::modelFamily ? q(r->familyID) : QString();
}

QStringList WindowShell::path() const {
    QStringList out;
    for (auto& r : navigation_.path()) out << q(r.name());
    return out;
}

QStringList WindowShell::forwardStack() const {
    QStringList out;
    for (auto& r : navigation_.forwardStack()) out << q(r.name());
    return out;
}

void WindowShell::navigationDidChange() {
    // A dropdown does not outlive the page it was opened on. applyLaunchArguments depends on this
    // order and opens its dropdown after pushing the route.
    dropdown_.close();
    emit navigationChanged();
    // An empty path means the chat itself is in front, so the composer takes the focus. For a
    // page, the focus is given up one turn of the event loop later, after the directly connected
    // receivers of navigationChanged have run.
    if (navigation_.path().empty()) emit focusComposer();
    else QTimer::singleShot(0, this, [this] { emit resignComposerFocus(); });
}

void WindowShell::push(const QString& route) {
    // A name that AppRoute does not know gives no route, and the call does nothing.
    if (auto r = AppRoute::fromName(route.toStdString())) navigation_.push(*r);
}
void WindowShell::goBack() { navigation_.goBack(); }
void WindowShell::goForward() { navigation_.goForward(); }
void WindowShell::goHome() { navigation_.goHome(); }
void WindowShell::openSettings() { navigation_.push(AppRoute::settings()); }

// Returns the warning to show before quitting, or an empty string when there is nothing to warn
// about. Two separate losses are checked: a history that lives in memory because it could not be
// opened, and a store whose last save failed.
QString WindowShell::unsavedHistoryAtQuit() {
    // The conditions run from left to right, so saveInMemoryHistory is called just when the
    // history is in memory and holds a conversation. A callback that was not given counts as not
    // saved. If it succeeds, the check for a failed save below still applies.
    if (options_.historyInMemoryOnly && !store_.context().conversations().empty() &&
        !(options_.saveInMemoryHistory && options_.saveInMemoryHistory()))
        return "The chat history couldn't be opened when Brindle started, so this session's chats are only in this "
               "window and are lost when you quit. Copy what you want to keep before you quit.";
    if (!store_.saveFailure()) return {};
    store_.persist(); // there may be room again
    if (!store_.saveFailure()) return {};
    std::string reason = *store_.saveFailure();
    // The reason becomes a sentence of its own: "disk full" turns into "disk full." while one that
    // already ends in a full stop stays as it is. The empty test comes first because back() on an
    // empty string is undefined.
    if (!reason.empty() && reason.back() != '.') reason += '.';
    return q("Brindle couldn't save the chat history: " + reason +
             " What changed since then is only in this window and is lost if you quit now. Free some space or "
             "make the history's folder writable, then quit again: it is saved first.");
}

void WindowShell::newChat() {
    closeFloatingSidebar();
    viewModel_.newChat();
    navigation_.goHome();
}

void WindowShell::chooseConversation(int row) {
    closeFloatingSidebar();
    viewModel_.selectConversation(row);
    navigation_.goHome();
}

void WindowShell::deleteConversation(int row) { viewModel_.deleteConversation(row); }

bool WindowShell::canRename(const QString& text) const { return ConversationSidebar::canRename(text.toStdString()); }

void WindowShell::renameConversation(int row, const QString& text) { viewModel_.renameConversation(row, text); }

// Both times are turned from milliseconds into the sidebar's clock type. The present is now_, the
// last minute tick, so a chat updated 40 seconds after the tick is passed on with a time 40
// seconds later than "now".
QString WindowShell::relativeTime(qint64 updatedAtMs) const {
    using namespace std::chrono;
    auto at = ConversationSidebar::Clock::time_point(duration_cast<ConversationSidebar::Clock::duration>(milliseconds(updatedAtMs)));
    auto now = ConversationSidebar::Clock::time_point(duration_cast<ConversationSidebar::Clock::duration>(milliseconds(now_)));
    return q(ConversationSidebar::relativeTime(at, now));
}

// MARK: dropdowns

QString WindowShell::dropdownOpen() const { return dropdown_.open() ? q(HeaderDropdown::name(*dropdown_.open())) : QString(); }

// A panel needs both an open dropdown and a known frame for its header button. Until setAnchor has
// reported that frame there is no place to put it, and the X and Y getters return 0; the width
// depends on the kind alone.
bool WindowShell::dropdownHasPanel() const { return dropdown_.open() && dropdown_.anchor(*dropdown_.open()); }

double WindowShell::dropdownPanelX() const {
    if (!dropdownHasPanel()) return 0;
    return HeaderDropdown::panelOrigin(*dropdown_.open(), *dropdown_.anchor(*dropdown_.open())).first;
}

double WindowShell::dropdownPanelY() const {
    if (!dropdownHasPanel()) return 0;
    return HeaderDropdown::panelOrigin(*dropdown_.open(), *dropdown_.anchor(*dropdown_.open())).second;
}

double WindowShell::dropdownPanelWidth() const {
    return dropdown_.open() ? HeaderDropdown::panelWidth(*dropdown_.open()) : 0;
}

void WindowShell::toggleDropdown(const QString& kind) {
    if (auto k = HeaderDropdown::kindNamed(kind.toStdString())) dropdown_.toggle(*k);
}

void WindowShell::closeDropdown() { dropdown_.close(); }

void WindowShell::setAnchor(const QString& kind, double x, double y, double width, double height) {
    auto k = HeaderDropdown::kindNamed(kind.toStdString());
    if (!k) return;
    WindowRect frame{x, y, width, height};
    if (dropdown_.anchor(*k) == frame) return; // the layout reports unchanged frames too
    dropdown_.setAnchor(*k, frame);
}

// Removes one layer per call, from the top down: an open dropdown, then a streaming reply, then
// the page in front. True means something was dismissed; false leaves the key press or click to
// the caller.
bool WindowShell::dismissHeaderDropdown(bool sheetShown, bool keptByFocus) {
    if (dropdown_.open()) {
        dropdown_.close();
        return true;
    }
    // A sheet or the prompt editor lies above the chat, so neither the reply nor the page beneath
    // it is touched while one is up.
    if (sheetShown || dropdown_.editingPrompt()) return false;
    // A streaming reply stops first, wherever the window is: a page in front stays.
    if (chat_.isStreaming()) {
        viewModel_.stop();
        emit focusComposer();
        return true;
    }
    // A page over the chat goes the way it came: a family's page to the models, the models or
    // the settings to what was in front before them.
    if (navigation_.current() && !keptByFocus) {
        navigation_.goBack();
        return true;
    }
    return false;
}

// MARK: presets and the editor

QString WindowShell::editingPrompt() const {
    return dropdown_.editingPrompt() ? q(rawValue(*dropdown_.editingPrompt())) : QString();
}

QString WindowShell::editorTitle() const {
    return draft_ ? "Edit " + q(PresetPresentation::of(draft_->preset).title) + " Prompt" : QString();
}
QString WindowShell::editorText() const { return draft_ ? q(draft_->text) : QString(); }
void WindowShell::setEditorText(const QString& text) {
    // Writing back the same text emits nothing, so a text field bound to editorText that returns
    // what it was just given does not set off an endless round of changes.
    if (!draft_ || q(draft_->text) == text) return;
    draft_->text = text.toStdString();
    emit editorChanged();
}
// Without a draft the default temperature is reported, so a control bound to this has a usable
// value while the editor is closed.
double WindowShell::editorTemperature() const { return draft_ ? draft_->temperature : EditPromptDraft::defaultTemperature; }
void WindowShell::setEditorTemperature(double value) {
    if (!draft_ || draft_->temperature == value) return;
    draft_->temperature = value;
    emit editorChanged();
}
QString WindowShell::editorCountText() const { return draft_ ? q(draft_->characterCountText()) : QString(); }
bool WindowShell::editorCanReset() const { return draft_ && draft_->canReset(); }
QString WindowShell::editorDescription() const {
    return draft_ ? q(EditPromptDraft::description(draft_->preset)) : QString();
}

QVariantList WindowShell::temperatureChoices() const {
    QVariantList out;
    for (auto& [label, value] : EditPromptDraft::temperatureChoices()) out.push_back(QVariantMap{{"label", q(label)}, {"value", value}});
    return out;
}

QVariantList WindowShell::presetRows() const {
    // The selection is read from the defaults each time and not kept here, so the stored key that
    // choosePreset writes is the one source for these rows and for the selectedPreset getters.
    const auto selected = PromptPresets(defaults_).selected();
    QVariantList out;
    for (auto p : allPromptPresets) {
        auto look = PresetPresentation::of(p);
        out.push_back(QVariantMap{{"raw", q(rawValue(p))},
                                  {"title", q(look.title)},
                                  {"symbol", q(look.symbol)},
                                  {"colour", q(look.colour)},
                                  {"selected", p == selected}});
    }
    return out;
}

QString WindowShell::selectedPresetTitle() const { return q(PresetPresentation::of(PromptPresets(defaults_).selected()).title); }
QString WindowShell::selectedPresetSymbol() const { return q(PresetPresentation::of(PromptPresets(defaults_).selected()).symbol); }
QString WindowShell::selectedPresetColour() const { return q(PresetPresentation::of(PromptPresets(defaults_).selected()).colour); }

void WindowShell::choosePreset(const QString& raw) {
    // raw is the value presetRows gave out for the row. An unknown one is refused before anything
    // is stored.
    auto preset = promptPresetFromRawValue(raw.toStdString());
    if (!preset) return;
    defaults_.setValue(PromptPresets::selectedPresetKey, std::string(rawValue(*preset)));
    dropdown_.close();
    emit presetsChanged();
    viewModel_.changed();
}

void WindowShell::editSelectedPrompt() {
    const auto preset = PromptPresets(defaults_).selected();
    // The draft is the editor's working state: typing and the temperature control change it alone,
    // and the defaults are written when saveEditor is called. Calling this again replaces a draft
    // that was still open.
    draft_.emplace(preset, defaults_);
    // The editor is marked open before the dropdown closes, so whatever reacts to the close
    // already finds the draft and the editing state in place.
    dropdown_.setEditingPrompt(preset);
    dropdown_.close();
    emit editorChanged();
}

void WindowShell::resetEditor() {
    if (!draft_) return;
    draft_->reset();
    emit editorChanged();
}

void WindowShell::saveEditor() {
    // Saving also closes, through cancelEditor, so both ways out clear the same state. With no
    // draft there is nothing to write and the call just closes.
    if (draft_) draft_->save(defaults_);
    cancelEditor();
}

void WindowShell::cancelEditor() {
    draft_.reset();
    // While this mark is set, dismissHeaderDropdown does nothing beyond closing a dropdown, so
    // leaving it behind would block stopping a reply or going back that way.
    dropdown_.setEditingPrompt(std::nullopt);
    emit editorChanged();
}

// MARK: settings

QString WindowShell::appearance() const { return q(settings_.appearance()); }

void WindowShell::setAppearance(const QString& value) {
    if (value == appearance()) return;
    settings_.setAppearance(value.toStdString());
    emit settingsChanged();
}

// The stored choice and the system's preference are combined on each read, so a change of either
// needs no more than settingsChanged.
bool WindowShell::isDark() const { return WindowSettings::isDark(settings_.appearance(), systemDark_); }

void WindowShell::refreshSystemAppearance() {
    // The desktop's own preference first (a dark GNOME desktop without a platform theme leaves
    // the palette light), else the palette's lightness.
    bool dark = false;
    // The portal may have no preference, and then the palette decides. Lightness runs from 0 to
    // 255 and is split at 128: a window colour with red, green and blue all 48 counts as dark, one
    // with all 240 as light. With neither a portal answer nor an application object the result is
    // light.
    if (portal_ && portal_->prefersDark()) dark = *portal_->prefersDark();
    else if (qGuiApp) dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    // Runs at construction, when a portal is set and when the portal reports a change, so
    // unchanged answers are common and stop here.
    if (dark == systemDark_) return;
    systemDark_ = dark;
    emit settingsChanged();
}

double WindowShell::sidebarWidth() const { return settings_.sidebarWidth(); }
bool WindowShell::sidebarCollapsed() const { return settings_.sidebarCollapsed(); }

void WindowShell::setSidebarCollapsed(bool collapsed) {
    if (collapsed == sidebarCollapsed()) return;
    settings_.setSidebarCollapsed(collapsed);
    dropdown_.close();
    emit settingsChanged();
}

// In a wide window this flips the stored collapsed setting. In a narrow one it flips a floating
// state kept in memory, so what the user chose for wide windows is not overwritten.
void WindowShell::toggleSidebar() {
    if (!narrowWindow_) return setSidebarCollapsed(!sidebarCollapsed());
    sidebarFloats_ = !sidebarFloats_;
    dropdown_.close();
    emit sidebarLayoutChanged();
}

void WindowShell::setNarrowWindow(bool narrow) {
    if (narrow == narrowWindow_) return;
    narrowWindow_ = narrow;
    // Crossing the limit in either direction starts with the floating sidebar closed; in a wide
    // window it has no role.
    sidebarFloats_ = false;
    emit sidebarLayoutChanged();
}

void WindowShell::closeFloatingSidebar() {
    if (!sidebarFloats_) return;
    sidebarFloats_ = false;
    emit sidebarLayoutChanged();
}

void WindowShell::dragSidebar(double translation) {
    // The width is taken once, on the first move of a drag, and translation counts from there.
    // From a base of 260, moves reported as 10 and then 30 ask for 270 and then 290. Using the
    // stored width as the base each time would add them up to 300.
    if (!dragBaseWidth_) dragBaseWidth_ = settings_.sidebarWidth();
    settings_.setSidebarWidth(WindowSettings::draggedSidebarWidth(*dragBaseWidth_, translation));
    emit settingsChanged();
}

// Must be called when the drag ends; otherwise the next drag would start from the old base width.
void WindowShell::endSidebarDrag() { dragBaseWidth_.reset(); }

int WindowShell::autoUnloadMinutes() const {
    auto m = settings_.autoUnloadMinutes();
    // The stored number can be wider than an int. One out of range is held at the nearest limit,
    // so 3,000,000,000 is shown as 2,147,483,647 and does not wrap to a negative number.
    return m > INT32_MAX ? INT32_MAX : (m < INT32_MIN ? INT32_MIN : int(m));
}

void WindowShell::setAutoUnloadMinutes(int minutes) {
    settings_.setAutoUnloadMinutes(minutes);
    emit settingsChanged();
}

QVariantList WindowShell::autoUnloadChoices() const {
    QVariantList out;
    for (auto& [label, value] : WindowSettings::autoUnloadChoices()) out.push_back(QVariantMap{{"label", q(label)}, {"value", qint64(value)}});
    return out;
}

QVariantList WindowShell::appearanceChoices() const {
    QVariantList out;
    for (auto& [label, value] : WindowSettings::appearanceChoices()) out.push_back(QVariantMap{{"label", q(label)}, {"value", q(value)}});
    return out;
}

void WindowShell::attachModelStore(ModelStore* store) {
    modelStore_ = store;
    emit figuresChanged();
}

void WindowShell::modelStoreChanged() {
    if (!modelStore_) return;
    // The figures are copied into the same members that the storage thread fills when there is no
    // model store, so the text and fraction getters do not care where they came from.
    auto figures = modelStore_->storage();
    usedBytes_ = figures.used;
    availableBytes_ = figures.available;
    totalBytes_ = figures.total;
    emit figuresChanged();
}

int WindowShell::localModelCount() const {
    // The seam counts the catalog, the imported models and the folder given with "--model".
    int count = 0;
    auto& store = chat_.modelStore();
    // Catalog and imported models are listed whether or not they are on this computer, so each is
    // checked for availability before it counts.
    for (auto& m : store.catalogModels()) count += store.isAvailable(m.id) ? 1 : 0;
    for (auto& m : store.customModels()) count += store.isAvailable(m.id) ? 1 : 0;
    return count;
}

QString WindowShell::modelsFolder() const {
    // The model store's download folder wins over the folder from the options. With neither, the
    // result is empty, which revealFolder answers with a message.
    if (modelStore_) return q(modelStore_->directories().hubCacheDirectory().string());
    return options_.modelsFolder ? q(options_.modelsFolder->string()) : QString();
}

QString WindowShell::localModelName() const {
    auto models = chat_.modelStore().catalogModels();
    return models.empty() ? QString() : q(models.front().displayName);
}

QString WindowShell::usedBytesText() const { return q(WindowSettings::formatBytes(usedBytes_)); }
QString WindowShell::availableBytesText() const { return q(WindowSettings::formatBytes(availableBytes_)); }
double WindowShell::usageFraction() const { return WindowSettings::usageFraction(usedBytes_, totalBytes_); }

// An empty result means the engine can be used; contextCaption and selectAppleIntelligence rely on
// that. No engine at all gives a fixed text, and an engine that has nothing to report gives the
// empty string.
QString WindowShell::aiMessage() const {
    auto& engine = chat_.runtime().appleEngine();
    if (!engine) return "Apple Intelligence is unavailable: not on this system";
    auto message = engine->availabilityMessage();
    return message ? q(*message) : QString();
}

bool WindowShell::aiSelected() const { return chat_.selectedModelID() == ChatController::appleIntelligenceID; }

QString WindowShell::contextCaption() const {
    if (!aiMessage().isEmpty()) return "Text only";
    return "4096 token context \u2022 Text only";
}

void WindowShell::selectAppleIntelligence() {
    // An unavailable engine or a running reply makes this a silent no-op, so the model does not
    // change in the middle of an answer.
    if (!aiMessage().isEmpty() || chat_.isStreaming()) return;
    viewModel_.selectModel(q(std::string(ChatController::appleIntelligenceID)));
}

QString WindowShell::earlierModelsFolder() const {
    if (!modelStore_) return {};
    const auto& directories = modelStore_->directories();
    std::error_code ec;
    // Both sides of the comparison below are made canonical, so the hub folder is recognised even
    // when it is reached through a link or spelled differently.
    const auto hub = std::filesystem::weakly_canonical(directories.hubCacheDirectory(), ec);
    // The first entry that is not the hub folder decides. A models root holding just its hub
    // folder gives an empty string; with one more folder beside it, the root is returned. A root
    // that cannot be read sets ec, the loop does not run, and the result is empty.
    for (std::filesystem::directory_iterator it(directories.modelsRoot, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code same;
        if (std::filesystem::weakly_canonical(it->path(), same) == hub) continue;
        return q(directories.modelsRoot.string());
    }
    return {};
}

QString WindowShell::modelsFolderNote() const {
    if (!modelStore_) return {};
    return QStringLiteral("Downloads go here, into the Hugging Face cache that other programs share. "
                          "HF_HUB_CACHE or HF_HOME sets where it is.");
}

QString WindowShell::revealEarlierModelsFolder() { return revealFolder(earlierModelsFolder()); }

QString WindowShell::revealModelsFolder() { return revealFolder(modelsFolder()); }

// Failures come back in two ways. Those known at once are returned as text; an empty return means
// xdg-open was launched, and a later failure arrives through modelsFolderNotOpened. A caller has
// to handle both.
QString WindowShell::revealFolder(const QString& folder) {
    if (folder.isEmpty()) return QStringLiteral("There is no model folder yet.");
    std::error_code ec;
    std::filesystem::create_directories(folder.toStdString(), ec); // a folder not made yet opens empty
    if (ec) return "Couldn't create " + folder + ": " + QString::fromStdString(ec.message());
    const auto notOpened = "No file manager opened the folder. Your models are in " + folder + ".";
    const auto opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) return notOpened;
    // xdg-open tells by its exit status whether a file manager took the folder: without one it
    // fails after it has started.
    auto* process = new QProcess(this);
    connect(process, &QProcess::finished, this, [this, process, notOpened](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status != QProcess::NormalExit || code != 0) emit modelsFolderNotOpened(notOpened);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, notOpened](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so that case is reported and
        // cleaned up here. A crash is followed by finished, and handling it here as well would
        // report it twice.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        emit modelsFolderNotOpened(notOpened);
    });
    // Nobody reads the output, so it goes to the null device and does not pile up in the process
    // object's buffers.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The folder is passed as one argument without a shell, so spaces and quotes in its name need
    // no escaping.
    process->start(opener, {folder});
    return {};
}

void WindowShell::copyText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void WindowShell::refreshStorageStats() {
    // With a model store attached, the store does the measuring and modelStoreChanged picks up the
    // result; the thread below is for a window that has none.
    if (modelStore_) {
        modelStore_->refreshStorageStats();
        return;
    }
    // A newer request supersedes one still running; only the latest result is published.
    const std::uint64_t mine = storageGeneration_->fetch_add(1) + 1;
    // Assigning to a std::thread that is still joinable terminates the program, so the old one is
    // joined even if it has finished.
    if (storageThread_.joinable()) storageThread_.join();
    // The thread gets its own copies of the counter's pointer and of the folder, so it does not
    // read those members while the main thread may be using them.
    auto generation = storageGeneration_;
    auto folder = options_.modelsFolder;
    storageThread_ = std::thread([this, generation, mine, folder] {
        std::int64_t used = 0, available = 0, total = 0;
        if (folder) {
            used = folderBytes(*folder, *generation, mine);
            std::error_code ec;
            auto space = std::filesystem::space(*folder, ec);
            if (!ec) {
                // The file system reports unsigned sizes; anything above INT64_MAX is held there
                // so the conversion cannot turn negative. If the query fails, both figures stay 0.
                available = std::int64_t(std::min<std::uintmax_t>(space.available, INT64_MAX));
                total = std::int64_t(std::min<std::uintmax_t>(space.capacity, INT64_MAX));
            }
        }
        if (generation->load() != mine) return;
        // This object outlives the thread (its destructor joins it); a queued call is delivered
        // on the main thread.
        QMetaObject::invokeMethod(
            this, [this, used, available, total, mine] { setStorageFigures(used, available, total, mine); },
            Qt::QueuedConnection);
    });
}

// Runs on the main thread. The generation is tested again because a newer request may have been
// made after the worker's own test, while this call was waiting in the event queue.
void WindowShell::setStorageFigures(std::int64_t used, std::int64_t available, std::int64_t total,
                                    std::uint64_t generation) {
    if (storageGeneration_->load() != generation) return;
    // Unchanged figures are not announced, so repeated refreshes of a quiet folder cause no
    // updates in the window.
    if (used == usedBytes_ && available == availableBytes_ && total == totalBytes_) return;
    usedBytes_ = used;
    availableBytes_ = available;
    totalBytes_ = total;
    emit figuresChanged();
}

// MARK: welcome view, links, pickers

QVariantList WindowShell::welcomeChips() const {
    struct Chip {
        const char* title;
        const char* subtitle;
        const char* templateText;
    };
    static const Chip chips[] = {
        {"Summarise", "this text",
         "Could you please provide a concise summary of this text, highlighting the main points and key takeaways? "
         "Focus on the most important information while maintaining the core message."},
        {"Organise", "my finances",
         "I need help creating a monthly budget and developing better spending habits. Please provide practical tips "
         "for saving money, tracking expenses, and planning for future financial goals."},
        {"Explain", "a complex topic simply",
         "Could you explain how quantum computing works in simple terms? Please use everyday analogies and avoid "
         "technical jargon."},
        {"Start learning", "French",
         "I want to start learning French. Could you create a beginner-friendly study plan with daily exercises, "
         "recommended resources, and practical conversation starters?"},
    };
    QVariantList out;
    for (auto& c : chips)
        out.push_back(QVariantMap{{"title", QString::fromUtf8(c.title)},
                                  {"subtitle", QString::fromUtf8(c.subtitle)},
                                  {"template", QString::fromUtf8(c.templateText)}});
    return out;
}

QString WindowShell::linkDecision(const QString& url, bool isLinkActivated) const {
    std::optional<std::string> u;
    // An empty string is passed to the policy as "no URL", which is a different input from a URL
    // with no characters.
    if (!url.isEmpty()) u = url.toStdString();
    return ArtifactNavigationPolicy::name(ArtifactNavigationPolicy::decision(u, isLinkActivated));
}

bool WindowShell::openLink(const QString& url) {
    // The link is judged as one the user activated, and just the policy's openInBrowser answer
    // lets it out; allow and cancel both return false here.
    if (linkDecision(url, true) != "openInBrowser") return false;
    return openOutside(url, [this, url] { viewModel_.showError(notOpened(url)); });
}

bool WindowShell::openPage(const QString& url) {
    const QUrl page(url);
    // QUrl gives the scheme in lower case, so "HTTPS" passes as well. The link policy is not
    // asked; any other scheme returns false with no message.
    if (page.scheme() != "https" && page.scheme() != "http") return false;
    return openOutside(url, [this, url] { emit pageNotOpened(notOpened(url)); });
}

// xdg-open tells by its exit status whether a program took the link: without a browser (or a
// mail program) it fails after it has started.
bool WindowShell::openOutside(const QString& url, std::function<void()> failed) {
    // What the return value means depends on the route taken. Without xdg-open the answer is known
    // at once, and failed has already run when false is returned. With it, true says that the
    // launch was attempted, and failed may still run later from the event loop.
    const auto opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) {
        if (QDesktopServices::openUrl(QUrl(url))) return true;
        failed();
        return false;
    }
    auto* process = new QProcess(this);
    // failed is captured by value, because the caller's copy is gone by the time the process ends.
    connect(process, &QProcess::finished, this, [process, failed](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status != QProcess::NormalExit || code != 0) failed();
    });
    connect(process, &QProcess::errorOccurred, this, [process, failed](QProcess::ProcessError error) {
        // As in revealFolder, the other errors are left to finished, so failed runs once for one
        // link.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        failed();
    });
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(opener, {url});
    return true;
}

// What a link no program took says; the link is copied for the person to paste.
QString WindowShell::notOpened(const QString& url) {
    // Building the message replaces the clipboard's contents, so this belongs in a failure
    // callback, where openLink and openPage call it, and not ahead of time.
    copyText(url);
    const bool mail = url.startsWith("mailto:", Qt::CaseInsensitive);
    return (mail ? "No mail program on this computer opened " : "No web browser on this computer opened ") + url +
           (mail ? ". The address is copied, so you can paste it into one."
                 : ". The link is copied, so you can paste it into one.");
}

QStringList WindowShell::imageNameFilters() const {
    QStringList patterns;
    for (auto& p : AttachmentPicker::imagePatterns()) patterns << q(p);
    // Qt's dialogs expect a label followed by the patterns in parentheses, separated by spaces.
    return {"Images (" + patterns.join(' ') + ")"};
}

QUrl WindowShell::homeFolder() const { return QUrl::fromLocalFile(QDir::homePath()); }

void WindowShell::fitDesktopFileChoosers() const {
    QScreen* screen = nullptr;
    // The first visible window that is not a dialog of another one decides the screen; if there is
    // none, the primary screen is used.
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (w->isVisible() && !w->transientParent()) {
            screen = w->screen();
            break;
        }
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    // The chooser may still size itself once it is on screen: once more after that.
    DesktopDialogSize::fitGtkFileChoosers(available);
    // The timer hangs on the application and the lambda holds just the rectangle, so the second
    // pass does not depend on this object still being there.
    QTimer::singleShot(100, qApp, [available] { DesktopDialogSize::fitGtkFileChoosers(available); });
}

// Turns typed or pasted text into a folder URL, or an empty URL when it names no existing folder.
// A file URL, a bare "~" and a leading "~/" are understood. With a home of /home/me, "~/models"
// keeps its slash and becomes /home/me/models.
QUrl WindowShell::folderAt(const QString& typed) const {
    QString path = typed.trimmed();
    if (path.startsWith("file:")) path = QUrl(path).toLocalFile();
    if (path == "~") path = QDir::homePath();
    else if (path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
    // A relative path is refused instead of being resolved against the process's working
    // directory, which the person typing cannot see. "~name" counts as relative and is refused
    // too.
    if (path.isEmpty() || QDir::isRelativePath(path)) return {};
    const QFileInfo info(path);
    if (!info.isDir()) return {};
    return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
}

QString WindowShell::folderChooser() const {
    // The portal comes first when it can choose folders, then the toolkit's native dialog if the
    // options allow it, then the window's own chooser.
    if (portal_ && portal_->choosesFolders()) return "portal";
    return options_.nativeFileDialogs ? "native" : "window";
}

void WindowShell::setDesktopPortal(DesktopPortal* portal) {
    // Just the connections to this object are cut. Without this, a replaced portal would go on
    // triggering refreshes here.
    if (portal_) disconnect(portal_, nullptr, this, nullptr);
    portal_ = portal;
    if (portal_) {
        connect(portal_, &DesktopPortal::appearanceChanged, this, &WindowShell::refreshSystemAppearance);
        connect(portal_, &DesktopPortal::folderChooserChanged, this, &WindowShell::folderChooserChanged);
    }
    // Adding or removing a portal can change both answers at once, so they are refreshed here
    // without waiting for a signal from it. A null portal is allowed and brings back the palette's
    // lightness.
    refreshSystemAppearance();
    emit folderChooserChanged();
}

void WindowShell::chooseModelFolderWithPortal() {
    if (!portal_) {
        // Having no portal is reported just like a chooser that failed, so the caller has one case
        // to handle.
        emit portalFolderChooserFailed();
        return;
    }
    // The portal puts its chooser over the window it is told of (on X11, by its id).
    QString parent;
    // The portal's form for an X11 window is "x11:" and the id in hexadecimal: 255 gives "x11:ff".
    // The focused window is preferred, then the first top-level one. value(0) gives null for an
    // empty list, and then, as on other platforms, the parent stays empty.
    if (QGuiApplication::platformName() == "xcb")
        if (auto* window = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow()
                           : QGuiApplication::topLevelWindows().value(0))
            parent = "x11:" + QString::number(window->winId(), 16);
    portal_->chooseFolder("Open a model folder", homeFolder(), parent, [this](DesktopPortal::Choice choice) {
        if (choice.failed) {
            emit portalFolderChooserFailed();
            return;
        }
        if (!choice.folder || !openModelFolder) return; // cancelled
        // openModelFolder answers with a reason for refusing, or with an empty string once it
        // accepts the folder.
        const auto reason = openModelFolder(choice.folder->toString());
        if (!reason.isEmpty()) emit modelFolderRefused(reason);
    });
}

QStringList WindowShell::fileNameFilters() const {
    QStringList patterns;
    for (auto& p : AttachmentPicker::filePatterns()) patterns << q(p);
    return {"PDF and text files (" + patterns.join(' ') + ")"};
}

namespace {
// A chosen or dropped file's path: nothing for a cancelled panel, an empty path for what is not a
// local file.
std::optional<std::filesystem::path> chosenPath(const QString& fileUrl) {
    if (fileUrl.isEmpty()) return std::nullopt;
    QUrl url(fileUrl);
    // Three cases: a file URL gives its local path, text without a scheme such as /tmp/a.png is
    // taken as a path unchanged, and any other scheme leaves an empty path for the caller to
    // refuse.
    const QString local = url.isLocalFile() ? url.toLocalFile() : (url.scheme().isEmpty() ? fileUrl : QString());
    if (local.isEmpty()) return std::filesystem::path(); // not a local file: treated as unreadable
    return std::filesystem::path(local.toStdString());
}
} // namespace

void WindowShell::readAttachment(const std::filesystem::path& path, bool asImage) {
    readAttachment(q(path.filename().string()), asImage, [path, asImage] {
        // The pair has one real half, chosen by asImage; the other is a default value that the
        // result handler does not look at. The path is captured by value because this runs later,
        // on the attachment thread.
        return std::pair(asImage ? AttachmentPicker::image(path) : AttachmentPicker::ImageResult{},
                         asImage ? AttachmentPicker::FileResult{} : AttachmentPicker::file(path));
    });
}

void WindowShell::readAttachment(const QString& name, bool asImage,
                                 std::function<std::pair<AttachmentPicker::ImageResult, AttachmentPicker::FileResult>()> read) {
    // Images and files are numbered separately, so picking a file does not cancel an image still
    // being read. If image A gets 1 and image B gets 2, A's result arrives with 1, no longer
    // matches, and is dropped. The counters are touched on the main thread alone.
    const std::uint64_t generation = ++(asImage ? imageGeneration_ : fileGeneration_);
    viewModel_.beginReading(name);
    // Decoding an image or a PDF can take seconds: it runs on the attachment thread and its
    // result comes back to this one; a newer pick of the same kind wins over an older one.
    attachmentPool_.start([this, read = std::move(read), name, asImage, generation] {
        auto [image, file] = read();
        QMetaObject::invokeMethod(
            this,
            [this, name, asImage, generation, image = std::move(image), file = std::move(file)]() mutable {
                // This comes before the generation test, so a superseded read also ends the
                // beginReading made for it; otherwise its name would stay marked as being read.
                viewModel_.endReading(name);
                if (generation != (asImage ? imageGeneration_ : fileGeneration_)) return;
                const bool failed = asImage ? image.kind == AttachmentPicker::ImageResult::Kind::failed
                                            : file.kind == AttachmentPicker::FileResult::Kind::failed;
                if (failed) {
                    // The text is remembered so that a later success can recognise its own banner:
                    // the comparison below leaves a banner with any other text alone.
                    attachmentError_ = asImage ? image.message : file.message;
                    viewModel_.showError(q(attachmentError_));
                    return;
                }
                // A file that could be read takes away the banner of one that could not.
                if (chat_.storedErrorBanner() == attachmentError_) viewModel_.dismissBanner();
                // A result that is neither failed nor picked matches no branch and leaves the
                // pending attachment as it was.
                if (asImage && image.kind == AttachmentPicker::ImageResult::Kind::picked)
                    viewModel_.setPendingImage(std::move(image.jpeg));
                else if (!asImage && file.kind == AttachmentPicker::FileResult::Kind::picked)
                    viewModel_.setPendingFile(std::move(file.name), std::move(file.text), file.truncated);
            },
            Qt::QueuedConnection);
    });
}

// Returns the text of a refusal known at once. An empty string means the panel was cancelled or
// the reading has begun; a failure during reading is shown later through the view model.
QString WindowShell::attachImage(const QString& fileUrl) {
    auto path = chosenPath(fileUrl);
    if (!path) return {};
    if (path->empty()) return "Couldn't load that image: only files on this computer can be attached.";
    // The model is checked before the image is decoded, so a model that reads text alone costs no
    // decoding time.
    if (!viewModel_.showsAttachMenu()) return imageRefusal(q(path->filename().string()));
    readAttachment(*path, true);
    return {};
}

QString WindowShell::imageRefusal(const QString& what) const {
    // Which models would take it: those on this computer that read images.
    auto& store = chat_.modelStore();
    // Names are collected once each: a model found in both the catalog and the imported list would
    // otherwise be offered twice.
    QStringList seeing;
    for (const auto& list : {store.catalogModels(), store.customModels()})
        for (const auto& m : list)
            if (m.supportsVision && store.isAvailable(m.id) && !seeing.contains(q(m.displayName)))
                seeing << q(m.displayName);
    const QString refused = ChatViewModel::imageRefusalStart + what + "). ";
    if (seeing.isEmpty())
        return refused + "None of the models on this computer reads images: download one that does from the "
                         "models page, or attach a PDF or text file.";
    return refused + (seeing.size() == 1 ? "This one does: " : "These do: ") + seeing.join(", ") +
           ". Switch to " + (seeing.size() == 1 ? "it" : "one of them") + ", or attach a PDF or text file.";
}

// True means the paste was dealt with here, even if it ended in a refusal; false leaves it to the
// text field. The order is files first, then text, then a picture.
bool WindowShell::pasteAttachments() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard ? clipboard->mimeData() : nullptr;
    if (!mime) return false;
    // Files copied in a file manager come as their links, with their paths as text: they are
    // attached as a drop of them is. A web link or a folder pastes as text.
    if (const QList<QUrl> urls = mime->urls(); !urls.isEmpty() && std::all_of(urls.begin(), urls.end(), [](const QUrl& url) {
            std::error_code ec;
            return url.isLocalFile() && std::filesystem::is_regular_file(url.toLocalFile().toStdString(), ec);
        })) {
        // One folder or web link in the list fails the test above for the whole list. When it
        // passes, dropUrls shows any errors itself, so the paste counts as handled either way.
        dropUrls(urls);
        return true;
    }
    // Text wins over a picture: a clipboard that offers both is pasted as text.
    if (mime->hasText()) return false;
    const QStringList formats = mime->formats();
    const bool picture = mime->hasImage() ||
                         std::any_of(formats.begin(), formats.end(), [](const QString& f) { return f.startsWith("image/"); });
    if (!picture) return false;
    const QString what = QStringLiteral("the pasted image");
    if (!viewModel_.showsAttachMenu()) {
        viewModel_.showError(imageRefusal(what));
        // The refusal has been shown, so the paste is taken as handled and the text field is not
        // asked to insert anything.
        return true;
    }
    // The image file's own bytes where the clipboard has them (kept exactly as copied), else the
    // picture Qt decoded from it, as a PNG.
    QByteArray bytes;
    for (const QString& type : formats)
        if (type.startsWith("image/")) {
            bytes = mime->data(type);
            // A type may be announced and still deliver nothing, so the search goes on to the next
            // image type until one has bytes.
            if (!bytes.isEmpty()) break;
        }
    if (bytes.isEmpty())
        if (const QImage image = qvariant_cast<QImage>(mime->imageData()); !image.isNull()) {
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        }
    // The bytes are copied here because the reader runs on the attachment thread, and the
    // clipboard may be used from the main thread alone.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    readAttachment("Pasted image", true, [data = std::move(data), what] {
        return std::pair(AttachmentPicker::image(data, what.toStdString()), AttachmentPicker::FileResult{});
    });
    return true;
}

QString WindowShell::attachFile(const QString& fileUrl) {
    auto path = chosenPath(fileUrl);
    if (!path) return {};
    if (path->empty()) return "Couldn't read that file: only files on this computer can be attached.";
    // A picture chosen as a file for a model that reads only text: say which models would read it.
    if (!viewModel_.showsAttachMenu() && AttachmentPicker::isImageFile(*path)) return attachImage(fileUrl);
    readAttachment(*path, false);
    return {};
}

// Sorts dropped items into model folders, images and other files, and gathers every message into
// one report at the end. An item that fails does not stop those after it.
void WindowShell::dropUrls(const QList<QUrl>& urls) {
    QStringList errors, leftOut;
    bool image = false, file = false;
    for (const auto& url : urls) {
        auto path = chosenPath(url.toString());
        if (!path || path->empty()) {
            errors << "Only files and folders on this computer can be dropped here.";
            continue;
        }
        std::error_code ec;
        QString error;
        // Folders are recognised first, so one whose name looks like an image's is still opened as
        // a model folder. Without an openModelFolder callback a folder gives a message.
        if (std::filesystem::is_directory(*path, ec)) {
            error = openModelFolder ? openModelFolder(QUrl::fromLocalFile(q(path->string())).toString())
                                    : QString("Model folders can't be opened in this window.");
        } else if (AttachmentPicker::isImageFile(*path)) {
            // One image and one file go with a message: the first of each kind is taken, and the
            // others are named.
            if (image) {
                leftOut << QString::fromUtf8("\u201C") + q(path->filename().string()) + QString::fromUtf8("\u201D");
                continue;
            }
            // The place is taken before the attempt, so a second image is named as left out even
            // when the first was refused. Files follow the same rule.
            image = true;
            error = attachImage(QUrl::fromLocalFile(q(path->string())).toString());
        } else {
            if (file) {
                leftOut << QString::fromUtf8("\u201C") + q(path->filename().string()) + QString::fromUtf8("\u201D");
                continue;
            }
            file = true;
            error = attachFile(QUrl::fromLocalFile(q(path->string())).toString());
        }
        if (!error.isEmpty()) errors << error;
    }
    if (!leftOut.isEmpty()) {
        // The last name is joined with "and": one name stands alone, and three read as "a", "b"
        // and "c" with "were" after them.
        const QString names = leftOut.size() == 1 ? leftOut.first()
                                                  : leftOut.mid(0, leftOut.size() - 1).join(", ") + " and " + leftOut.last();
        errors << "One image and one file go with a message, so " + names + (leftOut.size() == 1 ? " was" : " were") +
                      " left out.";
    }
    if (!errors.isEmpty()) viewModel_.showError(errors.join(' '));
}

// MARK: launch arguments and the window's place

void WindowShell::applyLaunchArguments() {
    // The arguments act once per shell; a second call would undo what the user has changed since.
    if (launchApplied_) return;
    launchApplied_ = true;
    if (launch_.sidebarCollapsed) setSidebarCollapsed(*launch_.sidebarCollapsed);
    if (launch_.route) navigation_.push(*launch_.route);
    // A seeded conversation, selected at start, wins over "--open-chat".
    std::vector<std::string> problems = launch_.problems;
    if (!options_.seeded) {
        // The count that checks the chat index and the list it picks from are the same snapshot,
        // so the index cannot point past the end.
        const auto stored = viewModel_.storedConversations();
        if (auto index = launch_.openChatIndex(stored.size())) viewModel_.selectStored(stored[*index]);
        problems = launch_.problemsWith(stored.size());
    }
    // A switch written so that it does nothing is said, in the terminal and in the window.
    if (!problems.empty()) {
        QStringList sentences;
        for (auto& p : problems) {
            std::fprintf(stderr, "brindle: %s\n", p.c_str());
            sentences << q(p);
        }
        viewModel_.showError(sentences.join(' '));
    }
    // This has to follow the sidebar and route steps above, since both close an open dropdown.
    if (launch_.openPromptDropdown && dropdown_.open() != HeaderDropdown::Kind::promptPresets)
        dropdown_.setOpen(HeaderDropdown::Kind::promptPresets);
    // Opening the editor closes the dropdown again, so when both switches are given the editor is
    // what remains.
    if (launch_.openPromptEditor) editSelectedPrompt();
    if (launch_.captureAppearance) {
        // The value is copied because the timer fires 800 ms after this method has returned.
        // setAppearance then stores it as if the user had chosen it.
        const std::string value = *launch_.captureAppearance;
        QTimer::singleShot(800, this, [this, value] { setAppearance(q(value)); });
    }
}

namespace {

WindowRect rectOf(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// The screens in the platform's order, and which of them is the main one.
std::vector<WindowOnScreenNudge::Screen> screenList(std::optional<std::size_t>& primary) {
    std::vector<WindowOnScreenNudge::Screen> screens;
    const auto list = QGuiApplication::screens();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // The index refers to the vector being built, as both follow the same order. If no screen
        // matches, primary keeps the empty value the caller gave it.
        if (list[i] == QGuiApplication::primaryScreen()) primary = std::size_t(i);
        screens.push_back({rectOf(list[i]->geometry()), rectOf(list[i]->availableGeometry())});
    }
    return screens;
}

} // namespace

void WindowShell::placeForReleaseCapture(QWindow* window) {
    if (!window) return;
    std::optional<std::size_t> primary;
    const auto frame = WindowOnScreenNudge::releaseCaptureFrame(screenList(primary), primary);
    // The frame is set before show, so a window that was hidden comes up in its place and does not
    // jump there.
    window->setFramePosition(QPoint(int(frame.x), int(frame.y)));
    window->resize(int(frame.width), int(frame.height));
    window->show();
    window->raise();
    window->requestActivate();
}

// Fits a new window to its screen. The arithmetic is done on the outer frame, decorations
// included, and turned back into the inner size that Qt's resize takes.
void WindowShell::fitFirstFrame(QWindow* window) {
    if (!window || !window->screen()) return;
    // Before the window manager has framed the window its decorations are unknown: room is
    // kept for a title bar.
    QMargins margins = window->frameMargins();
    if (margins.isNull()) margins = QMargins(0, 40, 0, 0);
    const auto horizontal = margins.left() + margins.right(), vertical = margins.top() + margins.bottom();
    // With the assumed 40-pixel title bar, a window at y 100 and 600 high becomes a frame at y 60
    // and 640 high. The minimum size gets the same margins, so frame is compared with frame.
    const WindowRect frame{double(window->x() - margins.left()), double(window->y() - margins.top()),
                           double(window->width() + horizontal), double(window->height() + vertical)};
    const WindowRect minimum{0, 0, double(window->minimumWidth() + horizontal),
                             double(window->minimumHeight() + vertical)};
    auto target = WindowOnScreenNudge::firstFrame(frame, rectOf(window->screen()->availableGeometry()), minimum);
    if (!target) return;
    // A screen smaller than the window's smallest size lowers that size to the screen.
    if (target->width < minimum.width) window->setMinimumWidth(std::max(1, int(target->width) - horizontal));
    // The smaller minimum must be set before the resize, or the window may be held at its old
    // smallest size. A target 500 high with 40 of margins gives 460; max keeps the result at 1 or
    // more when the decorations would take everything.
    if (target->height < minimum.height) window->setMinimumHeight(std::max(1, int(target->height) - vertical));
    window->resize(int(target->width) - horizontal, int(target->height) - vertical);
    window->setFramePosition(QPoint(int(target->x), int(target->y)));
}

void WindowShell::nudgeOnScreen(QWindow* window) {
    if (!window) return;
    auto rect = rectOf;
    std::optional<std::size_t> primary;
    const auto screens = screenList(primary);
    WindowOnScreenNudge::WindowState state{rect(window->frameGeometry()), window->isVisible(),
                                           window->windowState() == Qt::WindowMinimized,
                                           window->type() == Qt::Tool || window->type() == Qt::Popup};
    auto target = WindowOnScreenNudge::target(state, screens, primary);
    // No target means the window may stay where it is; it is then neither moved nor activated.
    if (!target) return;
    window->setFramePosition(QPoint(int(target->x), int(target->y)));
    const QMargins margins = window->frameMargins();
    // The target is an outer frame while resize takes the inner size: a frame 800 wide with
    // borders of 4 on each side gives 792.
    window->resize(int(target->width) - margins.left() - margins.right(),
                   int(target->height) - margins.top() - margins.bottom());
    window->requestActivate();
}

} // namespace brindle
