/*
 * Turns the state of the model store, the chat and the settings into the maps and lists that the
 * model pages, the download and import sheets, the picker and the download queue show, and passes
 * the user's actions back. Rows are built afresh on every read, so views read again when
 * `changed`, `sheetChanged`, `importChanged` or `pageChanged` is emitted. The constructor observes
 * the chat and its runtime but not the store: `storeChanged` has to be called when the store
 * changes, and it also drives the open sheet. An open sheet is held as a copied model with a
 * chosen mode, and closes itself when its streamed model becomes ready. Imports carry a generation
 * number, so that a late answer from a cancelled one is ignored.
 */
#include "Views/ModelManager.h"

#include "Engine/AppleIntelligenceEngine.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Models/MLXStreamedInstall.h"
#include "Models/ModelCatalog.h"
#include "Models/StreamedMoEInstall.h"
#include "PellucorCommon/Tool/Text.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brindle {

namespace {

// These two convert between the UTF-8 strings of the store and the strings of Qt, and are used at
// nearly every border between them below.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Works byte by byte, so the length stays the same and an offset found in the result also fits the
// original, which normalizeRepoID relies on. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which UTF-8 bytes give where char is signed.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Trims white space other than line breaks from both ends.
std::string trimBlanks(const std::string& text) { return std::string(pellucor::text::trimSpaceSeparators(text)); }

// Unlike trimBlanks this also removes line breaks, which a pasted repo id may bring along.
std::string trimWhitespace(const std::string& text) { return std::string(pellucor::text::trim(text)); }

// The platform's byte-count formatter in its file style: decimal units.
QString formatBytes(std::uint64_t bytes) {
    // The cap is about 9.2 EB, so the loop below can't run past the last unit.
    const auto capped = std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max());
    if (capped == 0) return "0 bytes";
    if (capped < 1000) return QString::number(capped) + (capped == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(capped) / 1000.0;
    int unit = 0;
    // The limit is 999.5 and not 1000 because a KB value is rounded to a whole number: 999,600
    // bytes would read "1000 KB". Here 999.6 is divided once more and comes out as "1 MB".
    while (value >= 999.5 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    // Larger units get more decimals: none for KB, one for MB, two from GB on. 1,141,187,680 bytes
    // become 1.14118768 GB and read "1.14 GB".
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    QString text = QString::number(value, 'f', decimals);
    // Zeros are cut only behind a decimal point. Without this test "100" KB would shrink to "1".
    if (text.contains('.')) {
        while (text.endsWith('0')) text.chop(1);
        if (text.endsWith('.')) text.chop(1);
    }
    return text + " " + units[unit];
}

// The size comes back through `bytes`. A value that matches no case leaves it untouched, which is
// why expertCacheBytes sets it to 0 first.
const char* bytesPerSlotArchitecture(StreamedMoEArchitecture a, std::uint64_t& bytes) {
    switch (a) {
    case StreamedMoEArchitecture::gemma4: bytes = 100'761'600; break;
    case StreamedMoEArchitecture::qwen36: bytes = 70'778'880; break;
    case StreamedMoEArchitecture::lfm2moe: bytes = 201'719'808; break;
    case StreamedMoEArchitecture::flint: bytes = 83'165'184; break;
    }
    return nullptr;
}

// a × b + c, saturating at the largest 64-bit value.
std::uint64_t mulAdd(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // The compiler built-ins return true on overflow. Saturating keeps an absurdly large estimate
    // large, where plain unsigned arithmetic would wrap round to a small, believable number.
    std::uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t sum;
    if (__builtin_add_overflow(product, c, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// A family card's badge: its text, its symbol and the palette colour it is drawn in.
QVariantMap badgeChip(ModelFamily::Badge badge) {
    using B = ModelFamily::Badge;
    // The starting values are those of the `newModel` badge, so its case has nothing to set.
    const char* symbol = "sparkle";
    const char* tint = "iconOrange";
    switch (badge) {
    case B::newModel: break;
    case B::thinking: symbol = "lightbulb.fill", tint = "iconPurple"; break;
    case B::coding: symbol = "chevron.left.forwardslash.chevron.right", tint = "brandGreen"; break;
    case B::reasoning: symbol = "brain.head.profile", tint = "iconBlue"; break;
    case B::recommended: symbol = "checkmark.seal.fill", tint = "statusGreen"; break;
    case B::vision: symbol = "eye", tint = "iconBlue"; break;
    }
    return {{"text", ModelFamily::badgeText(badge)}, {"symbol", symbol}, {"tint", tint}};
}

// The inverse of the reading in openDownloadSheet and selectSheetMode, which compare with
// "ssdStreamed" and take any other text as the in-memory mode. The spelling has to stay the same
// in all three.
QString modeText(ModelManager::Mode m) { return m == ModelManager::Mode::mlx ? "mlx" : "ssdStreamed"; }

} // namespace

ModelManager::ModelManager(ChatController& chat, ModelStore& store, UserDefaults& defaults, QObject* parent)
    : QObject(parent), chat_(chat), store_(store), defaults_(defaults) {
    // Both observers capture `this`, so their handles are kept for the destructor to remove.
    chatObserver_ = chat_.addObserver([this] { emit changed(); });
    runtimeObserver_ = chat_.runtime().addObserver([this] { emit changed(); });
    quietTimer_.setInterval(1000);
    // A download that has gone silent causes no store change, so nothing would tell the views to
    // show its waiting message. The timer asks once per interval and emits only while some
    // download has been quiet for the threshold, which also keeps the stated waiting time moving.
    connect(&quietTimer_, &QTimer::timeout, this, [this] {
        if (anyDownloadQuiet()) emit changed();
    });
}

// The import's callback and both observers hold `this`, so they are called off here. The chat and
// its runtime must therefore outlive this object.
ModelManager::~ModelManager() {
    if (importTask_) importTask_->cancel();
    chat_.removeObserver(chatObserver_);
    chat_.runtime().removeObserver(runtimeObserver_);
}

// Has to be called after each change in the store. The quiet timer runs only while the store lists
// downloads in progress, and isn't restarted when already active: frequent progress updates would
// otherwise keep pushing its next tick away.
void ModelManager::storeChanged() {
    if (store_.downloadProgress().empty()) quietTimer_.stop();
    else if (!quietTimer_.isActive()) quietTimer_.start();
    // Nothing was selected because nothing was on disk: the first model that arrives is chosen.
    if (chat_.selectedModelID().empty() && !chat_.isStreaming())
        if (auto first = chat_.fallbackModelID(std::nullopt); !first.empty()) chat_.setSelectedModelID(first);
    emit changed();
    // checkReadiness needs an open sheet and may close it, which resets `sheet_` and emits
    // sheetChanged by itself. The second test avoids a further signal for a sheet that is gone.
    if (sheet_) {
        checkReadiness();
        if (sheet_) emit sheetChanged();
    }
}

// ---- Lists ----

std::vector<CatalogModel> ModelManager::pool() const {
    // Returns a fresh copy with the built-in models first and the user's own after them. A lookup
    // that stops at the first match, as poolModel does, therefore prefers the built-in entry when
    // an id occurs twice.
    std::vector<CatalogModel> out = ModelCatalog::models();
    const auto& custom = store_.customModels();
    out.insert(out.end(), custom.begin(), custom.end());
    return out;
}

// Returns a copy and not a pointer, since the list that pool() made ends with this call.
std::optional<CatalogModel> ModelManager::poolModel(const std::string& id) const {
    for (auto& m : pool())
        if (m.id == id) return m;
    return std::nullopt;
}

// Picks the family card a model is counted under. Imported models share one key, and so does a
// model whose display name matches no prefix.
std::string ModelManager::familyKey(const CatalogModel& m) {
    if (m.category == CatalogModel::Category::imported) return "imported";
    // The first matching prefix wins, so a longer prefix must stand before a shorter one that it
    // contains. "Qwen3.5" has to come before "Qwen3" and "Gemma 4" before "Gemma", or a model
    // named "Qwen3.5 9B" would be filed under "qwen3".
    static const std::pair<const char*, const char*> table[] = {
        {"Dazovoz", "zuruvod2"}, {"Flint", "flint"},         {"LFM2.5", "lfm25"},      {"Qwen3.6", "qwen36"},
        {"Qwen3.5", "qwen35"},   {"Quenby", "quenby"},       {"Bonsai", "bonsai"},     {"Qwen3", "qwen3"},
        {"Qwen2.5 VL", "qwen25vl"}, {"Qwen2.5 Coder", "coder"}, {"Llama", "llama"},   {"Phi", "phi"},
        {"Gemma 4", "gemma4"},   {"Gemma", "gemma"},         {"DeepSeek", "deepseek"},
    };
    for (auto& [prefix, key] : table)
        if (m.displayName.starts_with(prefix)) return key;
    return "imported";
}

// Plain models are always listed. A streamed one appears once it is on disk, is downloading, or
// has an install that can still be removed; until then it is reached through its source model's
// download sheet.
bool ModelManager::isVisibleInModelManager(const CatalogModel& m) const {
    if (!CatalogModel::isSSDStreamed(m.backend)) return true;
    return store_.isAvailable(m.id) || store_.isDownloading(m.id) || store_.streamedModelRemovalKind(m.id).has_value();
}

namespace {
// The streamed counterpart's id of a restricted plain model.
std::optional<std::string> counterpartID(const CatalogModel& m) {
    // Only restricted models are given a counterpart here: one that can also run in memory keeps
    // its own row beside the streamed form. The library variants aren't consulted, whereas
    // streamedID covers both kinds and ignores the restriction.
    if (!m.installRestriction) return std::nullopt;
    if (auto* v = StreamedMoEInstall::variantForSource(m.id)) return v->modelID;
    return std::nullopt;
}
} // namespace

// Lists a family by its plain models. A restricted one gives its place to its streamed counterpart
// once that is visible, so the order stays that of the pool and the model isn't shown twice. Until
// then the plain row stays, and it is the one that offers the download.
std::vector<CatalogModel> ModelManager::members(const std::string& familyID) const {
    const auto all = pool();
    std::vector<CatalogModel> out;
    for (auto& m : all) {
        if (CatalogModel::isSSDStreamed(m.backend) || familyKey(m) != familyID) continue;
        if (auto c = counterpartID(m)) {
            auto it = std::find_if(all.begin(), all.end(), [&](const CatalogModel& x) { return x.id == *c; });
            if (it != all.end() && isVisibleInModelManager(*it)) {
                out.push_back(*it);
                continue;
            }
        }
        out.push_back(m);
    }
    return out;
}

// Compares without regard to case or accents. The KD form splits an accented letter into the base
// letter and a combining mark, and `strip` drops the marks, so "cafe" finds "Café". An empty
// needle would match everything, which searchResults rules out beforehand.
bool ModelManager::standardContains(const std::string& haystack, const std::string& needle) {
    auto fold = [](const std::string& text) {
        return QString::fromStdString(text).normalized(QString::NormalizationForm_KD).toCaseFolded();
    };
    auto strip = [](QString t) {
        QString out;
        for (auto c : t)
            if (c.category() != QChar::Mark_NonSpacing) out.append(c);
        return out;
    };
    return strip(fold(haystack)).contains(strip(fold(needle)));
}

// Leaves out a restricted plain model whose streamed counterpart is among the given ids, so that a
// search doesn't list the same model twice. Streamed models pass unchanged, and the order of the
// matches is kept.
std::vector<CatalogModel> ModelManager::deduplicatedSearchResults(const std::vector<CatalogModel>& matches,
                                                                  const std::set<std::string>& visibleStreamedIDs) {
    std::vector<CatalogModel> out;
    for (auto& m : matches) {
        if (!CatalogModel::isSSDStreamed(m.backend))
            if (auto c = counterpartID(m); c && visibleStreamedIDs.count(*c)) continue;
        out.push_back(m);
    }
    return out;
}

std::vector<CatalogModel> ModelManager::searchResults() const {
    const auto query = trimBlanks(searchText_);
    if (query.empty()) return {};
    std::vector<CatalogModel> visible;
    std::set<std::string> streamedIDs;
    for (auto& m : pool())
        if (isVisibleInModelManager(m)) {
            // Collected from the visible models before the query is applied, so the set holds
            // every visible streamed model.
            if (CatalogModel::isSSDStreamed(m.backend)) streamedIDs.insert(m.id);
            visible.push_back(m);
        }
    std::vector<CatalogModel> matches;
    for (auto& m : visible)
        if (standardContains(m.displayName, query) || standardContains(m.id, query)) matches.push_back(m);
    return deduplicatedSearchResults(matches, streamedIDs);
}

// Sorts the pool in one pass: streamed models go to their own list if visible, plain ones are
// grouped by family, and those on disk are listed as local too. Families then follow the
// catalogue's order and not that of the map.
ModelManager::Overview ModelManager::overview() const {
    Overview o;
    std::map<std::string, std::vector<CatalogModel>> groups;
    for (auto& m : pool()) {
        if (CatalogModel::isSSDStreamed(m.backend)) {
            if (isVisibleInModelManager(m)) o.streamedModels.push_back(m);
            continue;
        }
        groups[familyKey(m)].push_back(m);
        if (store_.isAvailable(m.id)) o.localModels.push_back(m);
    }
    for (auto& f : ModelCatalog::families()) {
        auto it = groups.find(f.id);
        if (it == groups.end()) continue;
        // A family's card stays while at least one member is neither on disk itself nor replaced
        // by a streamed counterpart on disk. With three members and two of them installed the card
        // is still shown.
        bool needsDownload = std::any_of(it->second.begin(), it->second.end(), [&](const CatalogModel& m) {
            if (store_.isAvailable(m.id)) return false;
            if (auto c = counterpartID(m); c && store_.isAvailable(*c)) return false;
            return true;
        });
        if (needsDownload) o.visibleFamilies.push_back(f.id);
    }
    // The counts cover the installed members as well, so the card in that example reads "3
    // models". Streamed models are not in the groups and don't count.
    for (auto& [key, models] : groups) o.memberCounts[key] = int(models.size());
    o.showDownloadQueue = showDownloadQueue();
    return o;
}

// ---- Rows ----

QString ModelManager::contextText(std::int64_t tokens) { return QString::number(tokens / 1024) + "K ctx"; }

// Two kinds of streaming exist: one with an install of its own made by repacking, and one that
// shares the files of the plain download. Either is enough here.
bool ModelManager::hasStreamedForm(const std::string& id) const {
    return StreamedMoEInstall::supportsSSDStreaming(id) || MLXStreamedInstall::supportsSSDStreaming(id);
}

// Names the mode the download button starts with. No value means that no sheet is opened for the
// model: it isn't a plain in-memory model, or it is restricted and has no streamed form.
std::optional<ModelManager::Mode> ModelManager::downloadActionMode(const CatalogModel& m) const {
    if (m.backend != CatalogModel::Backend::mlx) return std::nullopt;
    if (m.installRestriction) {
        if (hasStreamedForm(m.id)) return Mode::ssdStreamed;
        return std::nullopt;
    }
    return Mode::mlx;
}

// Goes through row() so that the enum and the "state" text can't disagree. It builds the whole map
// for that, so code that already has the row should read its "state".
ModelManager::RowState ModelManager::rowState(const CatalogModel& m) const {
    auto map = row(m);
    const auto state = map.value("state").toString();
    if (state == "downloading") return RowState::downloading;
    if (state == "installed") return RowState::installed;
    if (state == "downloadable") return RowState::downloadable;
    return RowState::unavailable;
}

// Gathers what a view shows of one model. The facts are collected first, because the state, the
// status icon and the removal texts are each chosen from several of them.
QVariantMap ModelManager::row(const CatalogModel& m) const {
    QVariantMap r;
    const bool available = store_.isAvailable(m.id);
    // A restriction from the catalogue comes first. The store is asked for an obstacle only when
    // the model is on disk and has no such restriction.
    std::optional<std::string> reason = m.installRestriction;
    if (!reason && available) reason = store_.unsupportedReason(m.id);
    const auto error = store_.downloadError(m.id);
    // Empty means "not downloading", which differs from a download at 0. The row turns it into -1.
    std::optional<double> progress;
    const auto& table = store_.downloadProgress();
    // A library variant has no files of its own, so it shows the progress of its source model, and
    // only while its streamed mode is enabled.
    if (auto it = table.find(m.id); it != table.end()) progress = it->second;
    else if (auto* v = MLXStreamedInstall::variant(m.id); v && store_.enabledMLXStreamedModelIDs().count(m.id))
        if (auto jt = table.find(v->sourceModelID); jt != table.end()) progress = jt->second;
    // Left empty for the other backends, so the comparisons with a kind below fail for them.
    std::optional<ModelStore::StreamedModelRemovalKind> kind;
    if (m.backend == CatalogModel::Backend::streamedMoE) kind = store_.streamedModelRemovalKind(m.id);

    std::optional<std::string> counterpart;
    if (auto* v = StreamedMoEInstall::variantForSource(m.id)) counterpart = v->modelID;
    else if (auto* w = MLXStreamedInstall::variantForSource(m.id)) counterpart = w->modelID;
    // The page offers to add the streamed form only while that form is neither on disk nor on its
    // way.
    const bool offer = counterpart && hasStreamedForm(m.id) && !store_.isAvailable(*counterpart) &&
                       !store_.isDownloading(*counterpart);
    const bool hasDownload = downloadActionMode(m).has_value() || m.backend == CatalogModel::Backend::streamedMoE ||
                             m.backend == CatalogModel::Backend::mlxStreamed;
    const bool ssd = CatalogModel::isSSDStreamed(m.backend);

    r["id"] = q(m.id);
    r["displayName"] = q(m.displayName);
    r["sizeText"] = m.sizeGB > 0 ? QString::asprintf("%.1f GB", m.sizeGB) : QString();
    // Imports of earlier versions were labelled with the array library's name.
    r["quantLabel"] = m.quantLabel == "MLX" ? QString("Hub checkpoint") : q(m.quantLabel);
    r["contextText"] = contextText(ModelCatalog::runtimeContextTokens(m, defaults_));
    r["blurb"] = q(m.blurb);
    r["icon"] = ssd ? "externaldrive.fill"
                    : m.category == CatalogModel::Category::coding   ? "chevron.left.forwardslash.chevron.right"
                    : m.category == CatalogModel::Category::reasoning ? "brain"
                                                                      : "message";
    r["reason"] = reason ? q(*reason) : QString();
    // The store may give the restriction itself as the download error. It is then left out here,
    // so the same sentence isn't shown twice.
    r["error"] = error && error != reason ? q(*error) : QString();
    r["linkTitle"] = m.backend == CatalogModel::Backend::streamedMoE ? "About SSD Streaming" : "View on HuggingFace";
    r["progress"] = progress ? *progress : -1.0;
    // Truncated and not rounded, so 0.999 shows 99 and the row doesn't claim 100 % too early.
    r["percent"] = progress ? int(std::trunc(*progress * 100)) : 0;
    r["canAddStreamed"] = offer;
    r["canSetupStreamed"] = ssd;
    r["available"] = available;

    // The first match wins. A running download comes before "installed", and a streamed install
    // that is present but not active counts as installed, so that it can be removed. A model with
    // a reason against it is still "downloadable" if it has a way to be fetched in streamed form.
    QString state;
    if (progress) state = "downloading";
    else if (available || kind) state = "installed";
    else if (!reason || hasDownload) state = "downloadable";
    else state = "unavailable";
    r["state"] = state;

    // The installed state's status icon.
    if (available || kind != ModelStore::StreamedModelRemovalKind::managed) {
        // An empty `kind` is unequal to `managed`, so models without a separate streamed install
        // come here too. The other branch is left for managed files that lie on disk without being
        // active.
        r["statusIcon"] = reason ? "warning" : "check";
        r["statusTip"] = reason ? "This model can't run in this build" : "";
    } else {
        r["statusIcon"] = "managedFiles";
        r["statusTip"] = "Managed SSD files remain on disk but are not active";
    }
    // The removal button.
    const auto name = q(m.displayName);
    // The cross marks removals that leave files on disk, the bin those that take them away. The
    // tip and label below must tell the same story as removalConfirmation.
    r["removeSymbol"] = m.backend == CatalogModel::Backend::mlxStreamed || kind == ModelStore::StreamedModelRemovalKind::external
                            ? "xmark.circle"
                            : "trash";
    if (m.backend == CatalogModel::Backend::mlxStreamed) {
        r["removeTip"] = "Disable SSD-streamed mode";
        r["removeLabel"] = "Disable SSD-streamed mode for " + name;
    } else if (kind == ModelStore::StreamedModelRemovalKind::external) {
        r["removeTip"] = "Forget external install";
        r["removeLabel"] = "Forget external install for " + name;
    } else if (kind == ModelStore::StreamedModelRemovalKind::managed) {
        r["removeTip"] = "Move managed install to Trash";
        r["removeLabel"] = "Move " + name + " to Trash";
    } else {
        r["removeTip"] = "Delete download";
        r["removeLabel"] = "Delete " + name + " download";
    }
    const bool plainDownload = !m.installRestriction && m.backend != CatalogModel::Backend::streamedMoE;
    r["downloadTip"] = plainDownload ? "Download" : "Download SSD-streamed model";
    r["downloadLabel"] = (plainDownload ? "Download " : "Download SSD-streamed model for ") + name;
    return r;
}

QVariantList ModelManager::rows(const std::vector<CatalogModel>& models) const {
    QVariantList out;
    for (auto& m : models) out.push_back(row(m));
    return out;
}

// ---- Removal ----

QVariantMap ModelManager::removalConfirmation(const QString& id) const {
    // Words the question that comes before removeModel. An id that neither the store nor the pool
    // knows still gets a title and a button, with an empty message, so the dialog has something to
    // show.
    QVariantMap c;
    auto m = store_.model(s(id));
    if (!m) m = poolModel(s(id));
    if (!m) {
        c["title"] = "Remove model?";
        c["button"] = "Delete";
        c["message"] = "";
        return c;
    }
    const auto name = q(m->displayName);
    switch (m->backend) {
    case CatalogModel::Backend::mlx: {
        // The streamed variant reads the same files, so deleting them ends its streamed mode too.
        // The message says so only if that mode is enabled.
        auto* v = MLXStreamedInstall::variantForSource(m->id);
        c["title"] = "Delete model download?";
        c["button"] = "Delete";
        c["message"] = v && store_.enabledMLXStreamedModelIDs().count(v->modelID)
                           ? "Delete " + name + " download? The shared model files move to the Trash (empty it to free their disk space), which also disables SSD-streamed mode."
                           : "Delete " + name + " download? The model files move to the Trash; empty it to free their disk space. You can download them again anytime.";
        break;
    }
    case CatalogModel::Backend::mlxStreamed:
        c["title"] = "Disable SSD-streamed mode?";
        c["button"] = "Disable";
        c["message"] = "Remove " + name + " from SSD-Streamed Models? The shared model files stay on disk.";
        break;
    case CatalogModel::Backend::streamedMoE: {
        // The kind decides what happens to the files: managed ones move to the Trash, an external
        // folder stays. Without a kind the text makes no statement about files.
        auto kind = store_.streamedModelRemovalKind(m->id);
        if (kind == ModelStore::StreamedModelRemovalKind::managed) {
            c["title"] = "Move model install to Trash?";
            c["button"] = "Move to Trash";
            c["message"] = "Move " + name + QString::fromUtf8("’s SSD-streamed model files (managed by Brindle) to Trash? Empty Trash to reclaim their disk space.");
        } else if (kind == ModelStore::StreamedModelRemovalKind::external) {
            c["title"] = "Forget model install?";
            c["button"] = "Forget";
            c["message"] = "Forget " + name + "? Its SSD-streamed model folder stays on disk.";
        } else {
            c["title"] = "Remove model install?";
            c["button"] = "Forget";
            c["message"] = "Forget " + name + "?";
        }
        break;
    }
    }
    return c;
}

// Returns the error text, or an empty string on success, and keeps the same error for
// removalError(). The model that is writing a reply can't be removed; another one can be, even
// while a reply is streaming.
QString ModelManager::removeModel(const QString& qid) {
    const auto id = s(qid);
    auto m = store_.model(id);
    if (!m) m = poolModel(id);
    const std::string name = m ? m->displayName : id;
    if (chat_.isStreaming() && chat_.selectedModelID() == id) {
        removalError_ = "Stop the current response before removing " + name + ".";
        emit removalErrorChanged();
        return q(*removalError_);
    }
    // The runtime is told before the store touches the files. The chat is told only after a
    // removal that succeeded, so a failed one doesn't take the model away from the chat.
    chat_.runtime().modelDeleted(id);
    const bool imported = m && m->category == CatalogModel::Category::imported;
    removalError_ = imported ? store_.removeImported(id) : store_.remove(id);
    emit removalErrorChanged();
    if (!removalError_) chat_.handleModelDeleted(id);
    emit changed();
    return removalError_ ? q(*removalError_) : QString();
}

void ModelManager::clearRemovalError() {
    if (!removalError_) return;
    removalError_.reset();
    emit removalErrorChanged();
}

QString ModelManager::removalError() const { return removalError_ ? q(*removalError_) : QString(); }

// ---- Page actions ----

void ModelManager::download(const QString& qid) {
    // Routes by backend: a repacked model opens the sheet of its source, a library variant goes
    // straight to the store, and a plain model opens its sheet in the mode that downloadActionMode
    // names.
    auto m = poolModel(s(qid));
    if (!m) return;
    if (m->backend == CatalogModel::Backend::streamedMoE) {
        setupStreamed(qid);
        return;
    }
    // A library variant has no sheet of its own: the store enables it and fetches its source.
    if (m->backend == CatalogModel::Backend::mlxStreamed) {
        store_.download(m->id);
        return;
    }
    if (auto mode = downloadActionMode(*m)) openDownloadSheet(qid, modeText(*mode));
    else store_.download(m->id);
}

void ModelManager::cancelDownload(const QString& id) { store_.cancelDownload(s(id)); }

void ModelManager::addStreamed(const QString& id) { openDownloadSheet(id, "ssdStreamed"); }

// The sheet is always opened for the source model, so a streamed id is first translated into the
// id it was made from. If that source isn't in the catalogue, nothing opens.
void ModelManager::setupStreamed(const QString& qid) {
    const auto id = s(qid);
    std::string source;
    if (auto* v = StreamedMoEInstall::variant(id)) source = v->sourceRepoID;
    else if (auto* w = MLXStreamedInstall::variant(id)) source = w->sourceModelID;
    else return;
    auto it = ModelCatalog::modelsByID().find(source);
    if (it == ModelCatalog::modelsByID().end()) return;
    openDownloadSheet(q(source), "ssdStreamed");
}

// Expects the program in a `bin` folder beside `share`: from /opt/brindle/bin it looks for
// /opt/brindle/share/doc/brindle/README.md. The canonical path removes the ".." and any symbolic
// links. The result is empty if the file isn't there.
QUrl ModelManager::streamingDocumentation(const QString& applicationDir) {
    if (applicationDir.isEmpty()) return {};
    const QFileInfo file(QDir(applicationDir).filePath("../share/doc/brindle/README.md"));
    if (!file.isFile()) return {};
    QUrl url = QUrl::fromLocalFile(file.canonicalFilePath());
    url.setFragment("skerrow-repack"); // the repacker and the SSD-streamed models it makes
    return url;
}

// A repacked model has no hub page, so its local notes are opened if they are installed. Other
// models go to openWebPage when that is set, and otherwise to the desktop's browser.
void ModelManager::openModelPage(const QString& qid) {
    auto m = poolModel(s(qid));
    if (!m) return;
    if (m->backend == CatalogModel::Backend::streamedMoE) {
        const QUrl notes = streamingDocumentation(applicationDirectory_.isEmpty() ? QCoreApplication::applicationDirPath()
                                                                                  : applicationDirectory_);
        if (!notes.isEmpty()) QDesktopServices::openUrl(notes);
        return;
    }
    const QUrl url = modelPageURL(qid);
    if (url.isEmpty()) return;
    if (openWebPage) openWebPage(url);
    else QDesktopServices::openUrl(url);
}

namespace {

// The store's hub as a web address: only http(s) is ever handed to the browser.
QString webEndpoint(const std::string& endpoint) {
    // Callers append a path that begins with a slash, so slashes at the end are removed first.
    // QUrl lower-cases the scheme, so an address typed in capitals passes the test below as well.
    QString base = QString::fromStdString(endpoint);
    while (base.endsWith('/')) base.chop(1);
    const QUrl url(base);
    return url.isValid() && (url.scheme() == "https" || url.scheme() == "http") && !url.host().isEmpty() ? base : QString();
}

} // namespace

// An endpoint that isn't a web address falls back to the public hub here. modelPageURL gives an
// empty address in that case instead, since the model's page belongs to the configured hub.
QString ModelManager::hubBrowseURL() const {
    const QString base = webEndpoint(store_.hubEndpoint());
    return (base.isEmpty() ? QStringLiteral("https://huggingface.co") : base) + "/models?library=mlx";
}

QUrl ModelManager::modelPageURL(const QString& qid) const {
    auto m = poolModel(s(qid));
    const QString base = webEndpoint(store_.hubEndpoint());
    if (!m || base.isEmpty() || m->backend == CatalogModel::Backend::streamedMoE) return {};
    return QUrl(q(ModelCatalog::huggingFaceURL(*m, base.toStdString())));
}

// ---- Download-options sheet ----

std::vector<ModelManager::Mode> ModelManager::availableModes(const CatalogModel& model) const {
    // The result always holds at least one mode, and openDownloadSheet counts on that when it
    // falls back to the first. In memory comes first where both are offered, which makes it the
    // default.
    const bool streamed = hasStreamedForm(model.id);
    auto it = ModelCatalog::modelsByID().find(model.id);
    // Only a built-in entry is ever restricted here.
    const bool restricted = it != ModelCatalog::modelsByID().end() && it->second.installRestriction.has_value();
    if (restricted && streamed) return {Mode::ssdStreamed};
    if (streamed) return {Mode::mlx, Mode::ssdStreamed};
    return {Mode::mlx};
}

// Looks at the repacked variants before the library ones. sheet() and confirmSheet search in the
// same order, so all three settle on the same streamed model.
std::optional<std::string> ModelManager::streamedID(const CatalogModel& model) const {
    if (auto* v = StreamedMoEInstall::variantForSource(model.id)) return v->modelID;
    if (auto* w = MLXStreamedInstall::variantForSource(model.id)) return w->modelID;
    return std::nullopt;
}

bool ModelManager::streamedReady(const SheetState& st) const {
    auto id = streamedID(st.model);
    return id && store_.isAvailable(*id);
}

void ModelManager::openDownloadSheet(const QString& qid, const QString& mode) {
    auto m = poolModel(s(qid));
    if (!m) return;
    const Mode wanted = mode == "ssdStreamed" ? Mode::ssdStreamed : Mode::mlx;
    auto modes = availableModes(*m);
    SheetState st;
    st.model = *m;
    // A mode the model doesn't offer is replaced by its first one: asking for "mlx" on a
    // restricted model opens the sheet in streamed mode.
    st.selectedMode = std::find(modes.begin(), modes.end(), wanted) != modes.end() ? wanted : modes.front();
    // Remembers whether the streamed model was ready on opening. Without it the next store change
    // would look like a finished download, and would select the model and close the sheet at once.
    st.wasReady = streamedReady(st);
    sheet_ = st;
    // Normalise the two runtime settings; a changed value reloads a streamed engine.
    if (StreamedMoERuntimeSettings::normalise(defaults_)) chat_.runtime().streamedModelSettingsDidChange();
    // The sheet shows the free disk space, so the figures are refreshed before the views are told
    // to read it.
    store_.refreshStorageStats();
    emit sheetChanged();
    emit presentSheet("download");
}

// Does nothing when no sheet is open, so a second close sends no second sheetClosed.
void ModelManager::closeSheet() {
    if (!sheet_) return;
    sheet_.reset();
    emit sheetChanged();
    emit sheetClosed();
}

void ModelManager::selectSheetMode(const QString& mode) {
    if (!sheet_) return;
    const Mode wanted = mode == "ssdStreamed" ? Mode::ssdStreamed : Mode::mlx;
    auto modes = availableModes(sheet_->model);
    // A mode that isn't offered leaves the sheet as it is.
    if (std::find(modes.begin(), modes.end(), wanted) == modes.end()) return;
    sheet_->selectedMode = wanted;
    emit sheetChanged();
}

// The selection doesn't move while a reply is streaming. A model that becomes ready then stays
// installed but has to be chosen by hand.
void ModelManager::select(const std::string& id) {
    if (!chat_.isStreaming()) chat_.setSelectedModelID(id);
}

// Must be called with a sheet open. It acts on the change from not ready to ready and not on being
// ready, and only if the streamed mode is the chosen one.
void ModelManager::checkReadiness() {
    const bool ready = streamedReady(*sheet_);
    const bool was = sheet_->wasReady;
    // Stored before anything else happens, since closeSheet below discards the whole sheet state.
    sheet_->wasReady = ready;
    if (ready && !was && sheet_->selectedMode == Mode::ssdStreamed) {
        if (auto id = streamedID(sheet_->model)) {
            select(*id);
            closeSheet();
        }
    }
}

void ModelManager::confirmSheet() {
    if (!sheet_) return;
    // A copy, so that the steps below don't depend on the sheet staying open.
    const auto model = sheet_->model;
    if (sheet_->selectedMode == Mode::mlx) {
        if (store_.isAvailable(model.id)) select(model.id);
        else store_.download(model.id);
        closeSheet();
        return;
    }
    auto sid = streamedID(model);
    if (!sid) return;
    if (auto* tarnel = StreamedMoEInstall::variantForSource(model.id)) {
        // The pair says whether the vision pack is missing and whether the install is a managed
        // one. This is tested before availability, because the text model can be on disk and
        // usable while its companion still has to be fetched.
        auto [missing, managed] = store_.gemmaVisionPackMissing(tarnel->modelID);
        if (missing && managed) {
            store_.installStreamedModel(*sid);
        } else if (store_.isAvailable(*sid)) {
            // Read before select(), which may change the answer. Selecting a model that is already
            // selected changes nothing, so loading it is asked for separately.
            const bool already = chat_.selectedModelID() == *sid;
            select(*sid);
            if (already) chat_.preloadSelectedModelIfAvailable();
            closeSheet();
            return;
        } else {
            store_.installStreamedModel(*sid);
        }
        // After starting an install the sheet stays open and shows its progress. checkReadiness
        // closes it when the model turns ready.
        emit sheetChanged();
        return;
    }
    // Can't be null here: streamedID found a variant, and it wasn't one of the repacked kind.
    auto* library = MLXStreamedInstall::variantForSource(model.id);
    const bool already = chat_.selectedModelID() == library->modelID;
    // Both answers are taken before the store and the selection are changed. Loading is asked for
    // only if the model was selected already and its shared files were on disk, as otherwise there
    // is a download to wait for.
    const bool sourceOnDisk = store_.isAvailable(library->sourceModelID);
    store_.enableAndDownloadMLXStreamedModel(library->modelID);
    select(library->modelID);
    if (sourceOnDisk && already) chat_.preloadSelectedModelIfAvailable();
    closeSheet();
}

void ModelManager::cancelSheetDownload() {
    if (!sheet_) return;
    // Only the streamed download is stopped. The sheet stays open, so it can be started again.
    if (auto sid = streamedID(sheet_->model)) store_.cancelDownload(*sid);
    emit sheetChanged();
}

// Returns the error text. An empty string means success, but also that there was nothing to do: no
// sheet, no repacked form, or no folder chosen. On an error the sheet stays open for another try.
QString ModelManager::chooseExistingInstall(const QString& folder) {
    if (!sheet_) return {};
    auto* tarnel = StreamedMoEInstall::variantForSource(sheet_->model.id);
    if (!tarnel) return {};
    QString path = folder;
    // A folder picker hands over a file URL, in which a space is written as %20. Turning it into a
    // local path decodes that; a plain path is left alone.
    if (path.startsWith("file:")) path = QUrl(path).toLocalFile();
    if (path.isEmpty()) return {};
    auto error = store_.registerStreamedModelDirectory(tarnel->modelID, std::filesystem::path(s(path)));
    if (error) return q(*error);
    select(tarnel->modelID);
    closeSheet();
    return {};
}

int ModelManager::contextTokens() const {
    return int(StreamedMoERuntimeSettings::current(defaults_).contextTokens);
}

void ModelManager::setContextTokens(int value) {
    // The settings type is used as the judge: it is built with the new value, and a value that
    // comes back altered is refused, not silently adjusted. The 16 only fills the other field. An
    // unchanged value is dropped too, so the runtime isn't told for nothing.
    StreamedMoERuntimeSettings fixed(value, 16);
    if (fixed.contextTokens != value || value == contextTokens()) return;
    defaults_.setValue(StreamedMoERuntimeSettings::contextTokensKey, std::int64_t(value));
    chat_.runtime().streamedModelSettingsDidChange();
    emit sheetChanged();
    // The rows show each model's context size, so they are announced as well as the sheet. The
    // cache setter below needs only the sheet.
    emit changed();
}

int ModelManager::expertCacheSlots() const {
    return int(StreamedMoERuntimeSettings::current(defaults_).expertCacheSlots);
}

void ModelManager::setExpertCacheSlots(int value) {
    // The same test as in setContextTokens, with 4096 filling the field that isn't looked at.
    StreamedMoERuntimeSettings fixed(4096, value);
    if (fixed.expertCacheSlots != value || value == expertCacheSlots()) return;
    defaults_.setValue(StreamedMoERuntimeSettings::expertCacheSlotsKey, std::int64_t(value));
    chat_.runtime().streamedModelSettingsDidChange();
    emit sheetChanged();
}

// Estimates the memory that the expert cache takes once it is full. A negative slot count is taken
// as 0. For a repacked model it is slots times a fixed size: 16 slots of 100,761,600 bytes give
// 1,612,185,600, shown as "1.61 GB". A model without a streamed form has no estimate.
std::optional<std::uint64_t> ModelManager::expertCacheBytes(const std::string& sourceModelID, std::int64_t slotCount) {
    const auto n = std::uint64_t(std::max<std::int64_t>(slotCount, 0));
    if (auto* v = StreamedMoEInstall::variantForSource(sourceModelID)) {
        std::uint64_t perSlot = 0;
        bytesPerSlotArchitecture(v->architecture, perSlot);
        return mulAdd(n, perSlot, 0);
    }
    if (auto* w = MLXStreamedInstall::variantForSource(sourceModelID)) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < w->expertBytesPerLayer.size(); ++i) {
            // Layers from coreStart up to, but not including, coreEnd get the full slot count and
            // the others half of it. The count is then limited to the experts that exist and
            // raised to at least topK, in that order, so topK wins. With 8 slots, 128 experts and
            // topK 8, an outer layer starts at 4 and ends at 8.
            const bool core = std::int64_t(i) >= w->coreStart && std::int64_t(i) < w->coreEnd;
            std::uint64_t layerSlots = core ? n : n / 2;
            layerSlots = std::min<std::uint64_t>(layerSlots, std::uint64_t(std::max(w->expertCount, 0)));
            layerSlots = std::max<std::uint64_t>(layerSlots, std::uint64_t(std::max(w->topK, 0)));
            total = mulAdd(layerSlots, w->expertBytesPerLayer[i], total);
        }
        return total;
    }
    return std::nullopt;
}

// Describes the open sheet in one map, and gives an empty map when it is closed. `tarnel` and
// `library` are never both set, and both are null for a model without a streamed form.
QVariantMap ModelManager::sheet() const {
    QVariantMap m;
    if (!sheet_) return m;
    const auto& model = sheet_->model;
    const auto modes = availableModes(model);
    const bool ssdMode = sheet_->selectedMode == Mode::ssdStreamed;
    const auto sid = streamedID(model);
    auto* tarnel = StreamedMoEInstall::variantForSource(model.id);
    auto* library = tarnel ? nullptr : MLXStreamedInstall::variantForSource(model.id);
    const bool ready = sid && store_.isAvailable(*sid);
    std::pair<bool, bool> vision{false, false};
    if (sid) vision = store_.gemmaVisionPackMissing(*sid);
    // The same missing pack leads to two messages: a managed install can fetch it, while for an
    // external folder the user has to put it there.
    const bool visionNeeded = vision.first && vision.second;
    const bool visionExternal = vision.first && !vision.second;
    const auto state = sid ? store_.managedStreamedInstallState(*sid) : ModelStore::StreamedManagedInstallState::absent;
    const bool downloading = sid && store_.isDownloading(*sid);
    const bool modelAvailable = store_.isAvailable(model.id);
    // A negative figure is raised to 0 before the cast, which would otherwise turn it into an
    // enormous amount of free space.
    const auto free = QString(formatBytes(std::uint64_t(std::max<std::int64_t>(store_.storage().available, 0))));

    m["identity"] = "download-" + q(model.id) + "-" + modeText(sheet_->selectedMode);
    m["modelID"] = q(model.id);
    m["displayName"] = q(model.displayName);
    m["mode"] = modeText(sheet_->selectedMode);
    const bool supportsSSD = hasStreamedForm(model.id);
    m["showsMLX"] = !model.installRestriction.has_value();
    m["showsSSD"] = supportsSSD;
    m["hero"] = !supportsSSD ? "This model downloads its hub checkpoint and runs in memory."
                : model.installRestriction
                    ? "This MoE model runs from SSD. The shared core and KV cache stay in memory while routed experts stream from disk."
                    : "Choose how this MoE model runs. In memory is the default; streaming from the SSD is an optional low-memory layout.";
    m["title"] = (modelAvailable || ready || state == ModelStore::StreamedManagedInstallState::installed ? "Use " : "Download ") +
                 q(model.displayName);
    m["quantLabel"] = q(model.quantLabel);
    m["downloading"] = downloading;
    m["hasStreamedForm"] = sid.has_value();
    m["isTarnel"] = tarnel != nullptr;
    m["isStreaming"] = chat_.isStreaming();

    // Status card.
    QString statusTitle, statusIcon, statusColour = "primary", statusText, statusNote, border = "card";
    // The first match wins. The vision warnings stand before "ready" because both can hold at
    // once, and the missing pack is what the user can act on.
    if (visionNeeded) statusTitle = "Vision pack needed", statusIcon = "warning", statusColour = "orange";
    else if (visionExternal) statusTitle = "Vision pack not found", statusIcon = "warning", statusColour = "orange";
    else if (ready) statusTitle = "Ready to use", statusIcon = "check", statusColour = "green";
    else if (library && store_.isAvailable(library->sourceModelID)) statusTitle = "Shared weights on disk", statusIcon = "drive";
    else if (library) statusTitle = "Shared download setup", statusIcon = "sparkles";
    else if (state == ModelStore::StreamedManagedInstallState::partial) statusTitle = "Saved download", statusIcon = "resume";
    else if (state == ModelStore::StreamedManagedInstallState::installed) statusTitle = "Install found", statusIcon = "drive";
    else statusTitle = "Automatic setup", statusIcon = "sparkles";
    if (visionNeeded || visionExternal) border = "orange";
    else if (ready) border = "green";

    // Stays at -1 when there is no download to show.
    double progress = -1;
    QString progressBytes, errorText;
    if (tarnel) {
        auto p = store_.streamedInstallProgress(tarnel->modelID);
        if (p && downloading) {
            statusText = q(p->title());
            // A fraction that isn't known yet counts as 0.01, so a download that has begun can be
            // told from one that hasn't.
            progress = p->fraction.value_or(0.01);
            if (p->downloadedBytes && p->totalBytes)
                progressBytes = formatBytes(*p->downloadedBytes) + " of " + formatBytes(*p->totalBytes);
        } else if (visionNeeded) {
            statusText = "The SSD text model is ready. Download the vision pack to attach images. This fetches only the companion, not the text model again.";
            statusNote = "Download: about " + formatBytes(1'141'187'680) + QString::fromUtf8(" · Free: ") + free;
        } else if (visionExternal) {
            statusText = "The external SSD text model is ready, but no sibling vision pack was found beside that folder. Add its companion vision directory next to it to attach images.";
        } else if (ready) {
            statusText = "Brindle validated the streamed layout. The install stays on disk and only the experts needed for each token enter memory.";
        } else if (state == ModelStore::StreamedManagedInstallState::installed) {
            statusText = "Brindle found SSD-streamed model files that are not active. Use the SSD model to validate and register them, or remove them from Manage Models.";
        } else if (state == ModelStore::StreamedManagedInstallState::partial) {
            statusText = "Brindle found a saved SSD download. Resume it to fetch only the remaining verified ranges, or remove it from Manage Models.";
        } else {
            statusText = "Brindle will download, repack, verify, register, and select the SSD model for you. No Terminal or setup command is needed. The download can resume after cancellation.";
            statusNote = "Download: about " + formatBytes(tarnel->approximateDownloadBytes) + QString::fromUtf8(" · Free: ") + free;
        }
        if (auto e = store_.streamedInstallError(tarnel->modelID)) errorText = q(*e);
    } else if (library) {
        const auto& table = store_.downloadProgress();
        // The shared files are downloaded under the source model's id, so the progress is looked
        // up there, while the error further down is read under the variant's own id.
        if (auto it = table.find(library->sourceModelID); it != table.end()) {
            statusText = QString::fromUtf8("Downloading the shared model files…");
            progress = std::max(it->second, 0.01);
        } else if (ready) {
            statusText = "SSD-streamed mode is active using the shared download. Only the active core, KV cache, and expert cache enter RAM.";
        } else if (store_.isAvailable(library->sourceModelID)) {
            statusText = "The shared model files are already on disk. Enable SSD-streamed mode with no extra disk copy.";
        } else {
            statusText = "Downloads the hub checkpoint once and enables SSD-streamed mode with no second copy or repack.";
            statusNote = "Download: about " + formatBytes(library->approximateDownloadBytes) + QString::fromUtf8(" · Free: ") + free;
        }
        if (auto e = store_.downloadError(library->modelID)) errorText = q(*e);
    }
    m["statusTitle"] = statusTitle;
    m["statusIcon"] = statusIcon;
    m["statusColour"] = statusColour;
    m["statusBorder"] = border;
    m["statusText"] = statusText;
    m["statusNote"] = statusNote;
    m["progress"] = progress;
    m["progressBytes"] = progressBytes;
    m["statusError"] = errorText;
    m["showsChooseExisting"] = tarnel != nullptr && !downloading;
    // The folder picker of an existing install.
    m["pickerTitle"] = tarnel ? "Choose " + q(tarnel->displayName) + " .tarnel Install" : QString();
    m["pickerAcceptLabel"] = "Use Model";

    // Footer.
    m["cancelTitle"] = downloading ? "Close" : "Cancel";
    // The label has to match what confirmSheet will do in the same state. A new branch in one of
    // them needs its partner in the other.
    QString primary;
    if (!ssdMode) primary = modelAvailable ? "Use In Memory" : "Download to Run in Memory";
    else if (visionNeeded) primary = "Download vision pack";
    else if (library) primary = ready || store_.isAvailable(library->sourceModelID) ? "Use SSD Model" : "Download SSD Model";
    else if (tarnel && (ready || state == ModelStore::StreamedManagedInstallState::installed)) primary = "Use SSD Model";
    else if (tarnel && state == ModelStore::StreamedManagedInstallState::partial) primary = "Resume SSD Download";
    else primary = "Download SSD Model";
    m["primaryTitle"] = primary;
    m["showsCancelDownload"] = ssdMode && downloading;

    // Runtime settings card.
    const auto slotCount = expertCacheSlots();
    const auto name = tarnel ? tarnel->displayName : library ? library->displayName : std::string();
    // The automatic setting has no fixed slot count. For a repacked model the text says how the
    // size is found; for a library variant the estimate is worked out with 16 slots.
    if (slotCount == StreamedMoERuntimeSettings::automaticExpertCacheSlots && tarnel) {
        m["memoryEstimate"] = "Auto sizes the expert cache for " + q(name) +
                              " when it loads, from the memory that is free, up to every expert.";
    } else if (auto bytes = expertCacheBytes(model.id,
                                             slotCount == StreamedMoERuntimeSettings::automaticExpertCacheSlots ? 16 : slotCount)) {
        m["memoryEstimate"] = QString::number(slotCount == 0 ? 16 : slotCount) + " slots use about " + formatBytes(*bytes) + " of RAM for " + q(name) +
                              " once filled.";
    } else {
        m["memoryEstimate"] = QString();
    }
    return m;
}

// ---- Import sheet ----

std::string ModelManager::normalizeRepoID(const std::string& raw, const std::string& host) {
    // Reduces what was typed or pasted to "Author/Name". The host prefix is looked for in a
    // lower-cased copy but cut from the original, so the capitals of the id survive. `host` itself
    // isn't lowered and must be given in lower case.
    const auto trimmed = trimWhitespace(raw);
    const auto low = lower(trimmed);
    std::string rest = trimmed;
    for (const auto& prefix : {"https://" + host + "/", "http://" + host + "/", host + "/"})
        if (low.rfind(prefix, 0) == 0) {
            rest = trimmed.substr(prefix.size());
            break;
        }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at slashes and skips empty pieces, so "a//b/tree/main" gives "a" and "b" first and
    // comes back as "a/b". With fewer than two pieces the text is returned as it stands, which
    // includes an empty one.
    while (start <= rest.size()) {
        auto slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        if (slash > start) pieces.push_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.size() < 2) return rest;
    return pieces[0] + "/" + pieces[1];
}

QString ModelManager::normalizedRepoID(const QString& raw) const { return q(normalizeRepoID(s(raw))); }

void ModelManager::runImport(const QString& input) {
    // One import at a time: a second call is ignored until the first has answered or was
    // cancelled.
    if (importing_) return;
    // A folder on this computer is opened, not looked up on the hub.
    const QString typed = input.trimmed();
    if (typed.startsWith('/') || typed.startsWith("~/") || typed.startsWith("file:")) {
        QString folder = typed;
        // `mid(1)` drops only the tilde, so "~/models" becomes the home folder followed by
        // "/models".
        if (folder.startsWith("~/")) folder = QString::fromLocal8Bit(qgetenv("HOME")) + folder.mid(1);
        const auto error = openModelFolder(folder);
        importError_ = error.isEmpty() ? std::nullopt : std::optional<std::string>(s(error));
        emit importChanged();
        if (error.isEmpty()) emit importSucceeded();
        return;
    }
    const auto id = normalizeRepoID(s(input));
    // Blank input is ignored silently. Input that had text but left no id, such as the bare host
    // with its slash, gets the explanation.
    if (id.empty()) {
        if (!input.trimmed().isEmpty()) {
            importError_ = "Enter a repo id like ModelAuthor/ModelName, or the path of a model folder.";
            emit importChanged();
        }
        return;
    }
    // A model already listed is not imported again: the page shows its row (a download that
    // stopped offers Resume there).
    if (auto listed = listedModelID(id)) {
        importError_.reset();
        emit importChanged();
        emit importSucceeded();
        revealedID_ = q(*listed);
        // A model with no running or unfinished download is brought up by searching for its id.
        // For the others the search is cleared, so that the whole page is shown.
        if (!store_.isDownloading(*listed) && !store_.unfinishedDownloads().count(*listed)) setSearchText(revealedID_);
        else setSearchText({});
        emit revealedChanged();
        emit revealRequested(revealedID_);
        // The row stands out for a moment.
        QTimer::singleShot(4000, this, [this, shown = revealedID_] {
            // If another model was revealed within the four seconds, this older timer leaves it
            // alone. With `this` as its context the timer doesn't fire after the object is gone.
            if (revealedID_ != shown) return;
            revealedID_.clear();
            emit revealedChanged();
        });
        return;
    }
    importing_ = true;
    importError_.reset();
    if (importTask_) importTask_->cancel();
    emit importChanged();
    // Each import has its generation; a result of an older (cancelled) one changes nothing. The
    // store may answer at once, before `importModel` returns.
    const std::uint64_t generation = ++importGeneration_;
    auto task = store_.importModel(id, [this, generation](std::optional<std::string> result) {
        // cancelImport raises the generation, so the answer of a cancelled import stops here and
        // can't overwrite the state of a newer one.
        if (generation != importGeneration_) return;
        importing_ = false;
        importTask_.reset();
        importError_ = result;
        emit importChanged();
        emit changed();
        if (!result) emit importSucceeded();
    });
    // If the answer came before importModel returned, `importing_` is false by now, and keeping
    // the task would hold on to one that is finished.
    if (importing_ && generation == importGeneration_) importTask_ = task;
}

void ModelManager::cancelImport() {
    // Raised before the cancelling, so that an answer given from within cancel() already counts as
    // outdated.
    ++importGeneration_;
    if (importTask_) importTask_->cancel();
    importTask_.reset();
    importing_ = false;
    emit importChanged();
}

void ModelManager::resetImport() {
    cancelImport();
    // cancelImport leaves the last error standing; a reset clears it as well.
    importError_.reset();
    emit importChanged();
}

// Compares without regard to case and returns the spelling of the list, because other lookups here
// compare ids exactly.
std::optional<std::string> ModelManager::listedModelID(const std::string& id) const {
    for (const auto& m : pool())
        if (lower(m.id) == lower(id)) return m.id;
    return std::nullopt;
}

QString ModelManager::importError() const { return importError_ ? q(*importError_) : QString(); }

// ---- Model folders ----

QString ModelManager::openModelFolder(const QString& folder) {
    // Returns the error text, or an empty string on success. Without a folder list there is
    // nowhere to add the model.
    if (!folders_) return "Model folders can't be opened in this window.";
    const QUrl url(folder);
    // Accepts a file URL or a plain path, which has no scheme. Another scheme leads to an empty
    // path and so to the message below.
    const QString local = url.isLocalFile() ? url.toLocalFile() : (url.scheme().isEmpty() ? folder : QString());
    if (local.isEmpty()) return "Only folders on this computer can be opened.";
    auto result = folders_->add(std::filesystem::path(s(local)));
    if (!result.model) return q(result.error);
    // During a reply the folder is still added, but the selection stays where it is.
    if (!chat_.isStreaming()) chat_.setSelectedModelID(result.model->id);
    emit changed();
    return {};
}

void ModelManager::forgetModelFolder(const QString& id) {
    if (!folders_ || chat_.isStreaming()) return;
    const auto key = s(id);
    // An unknown id stops here, before the chat is told that a model is gone.
    if (!folders_->model(key)) return;
    chat_.handleModelDeleted(key); // unloads it, and moves the selection on
    folders_->remove(key);
    emit changed();
}

QVariantList ModelManager::folderModelRows() const {
    QVariantList out;
    if (!folders_) return out;
    for (auto& f : folders_->folders()) {
        QVariantMap r;
        r["id"] = q(f.model.id);
        r["name"] = q(f.model.displayName);
        r["path"] = q(f.path.string());
        r["sizeText"] = formatBytes(f.bytes);
        r["kind"] = f.model.backend == CatalogModel::Backend::streamedMoE ? "Streamed from the SSD" : "In memory";
        r["available"] = folders_->isAvailable(f.model.id);
        r["selected"] = chat_.selectedModelID() == f.model.id;
        out.push_back(r);
    }
    return out;
}

// ---- Welcome view ----

QVariantMap ModelManager::recommendedModel() const {
    // A fixed model is recommended unless it is absent or restricted in this build. The search
    // then takes the first usable candidate and after it only smaller ones: sizes 4.3, 2.1 and 3.0
    // GB end at 2.1.
    auto m = poolModel(recommendedModelID);
    if (!m || m->installRestriction) {
        // The smallest in-memory catalogue model this build can download.
        for (auto& c : ModelCatalog::models())
            if (c.backend == CatalogModel::Backend::mlx && !c.installRestriction && c.sizeGB > 0 &&
                (!m || m->installRestriction || c.sizeGB < m->sizeGB))
                m = c;
    }
    if (!m) return {};
    QVariantMap r;
    r["id"] = q(m->id);
    r["name"] = q(m->displayName);
    r["sizeText"] = QString::asprintf("%.1f GB", m->sizeGB);
    r["blurb"] = q(m->blurb);
    const auto& table = store_.downloadProgress();
    const auto it = table.find(m->id);
    r["state"] = it != table.end() ? "downloading" : store_.isAvailable(m->id) ? "installed" : "downloadable";
    r["percent"] = it != table.end() ? int(std::trunc(it->second * 100)) : 0;
    const auto error = store_.downloadError(m->id);
    r["error"] = error ? q(*error) : QString();
    return r;
}

// One button with two uses: it starts the download, or cancels it while it runs. An installed
// model is left alone.
void ModelManager::downloadRecommended() {
    const auto r = recommendedModel();
    const auto id = s(r.value("id").toString());
    if (id.empty() || r.value("state").toString() == "installed") return;
    if (store_.isDownloading(id)) store_.cancelDownload(id);
    else store_.download(id);
    emit changed();
}

// ---- Picker ----

QVariantList ModelManager::pickerRows() const {
    QVariantList out;
    const auto& state = chat_.runtime().state();
    using K = EngineRuntime::EngineState::Kind;
    // A row is marked as resident only when the runtime is ready or generating, so a model in
    // another state, though named by `state.id`, isn't shown as loaded.
    const bool residentReady = state.kind == K::ready || state.kind == K::generating;
    if (folders_)
        for (auto& f : folders_->folders()) {
            // A folder that isn't available now is left out of the picker, while folderModelRows
            // still lists it so that it can be forgotten.
            if (!folders_->isAvailable(f.model.id)) continue;
            QVariantMap r;
            r["id"] = q(f.model.id);
            r["name"] = q(ModelCatalog::pickerDisplayName(f.model));
            r["selected"] = chat_.selectedModelID() == f.model.id;
            r["resident"] = residentReady && state.id == f.model.id;
            out.push_back(r);
        }
    for (auto& m : pool()) {
        // Being on disk isn't enough: a model the store gives a reason against can't be chosen
        // here, though its row on the page remains.
        if (!store_.isAvailable(m.id) || store_.unsupportedReason(m.id)) continue;
        QVariantMap r;
        r["id"] = q(m.id);
        r["name"] = q(ModelCatalog::pickerDisplayName(m));
        r["selected"] = chat_.selectedModelID() == m.id;
        r["resident"] = residentReady && state.id == m.id;
        out.push_back(r);
    }
    return out;
}

bool ModelManager::onDeviceAvailable() const { return chat_.onDeviceModelAvailable(); }

QString ModelManager::selectedModelName() const {
    const auto& id = chat_.selectedModelID();
    // The store's entry gives the same name as the picker. An id the store doesn't know is named
    // by the chat.
    if (auto m = store_.model(id)) return q(ModelCatalog::pickerDisplayName(*m));
    return q(chat_.modelDisplayName(id));
}

bool ModelManager::selectedModelBusy() const {
    return store_.isDownloading(chat_.selectedModelID()) || chat_.isSelectedModelPreparing();
}

void ModelManager::selectModel(const QString& id) {
    if (chat_.isStreaming()) return;
    chat_.setSelectedModelID(s(id));
}

void ModelManager::ejectResident() {
    if (chat_.isStreaming()) return;
    chat_.ejectResidentModel();
}

// ---- Queue ----

QVariantList ModelManager::downloads() const {
    const auto& running = store_.downloadProgress();
    const auto& unfinished = store_.unfinishedDownloads();
    std::set<std::string> ids; // sorted, as the queue lists them
    for (auto& [id, fraction] : running) ids.insert(id);
    for (auto& [id, entry] : unfinished) ids.insert(id);
    QVariantList out;
    for (const auto& id : ids) {
        auto m = store_.model(id);
        std::optional<ModelStore::DownloadBytes> bytes = store_.downloadBytes(id);
        double fraction = 0;
        QString state, message;
        bool waiting = false;
        // An id can stand in both tables when a stopped download was started again. The running
        // one then decides.
        if (auto it = running.find(id); it != running.end()) {
            fraction = it->second;
            // A download that has reached 1 but is still listed is being checked, and has no
            // silence to report.
            state = fraction >= 1 ? "checking" : "running";
            if (auto quiet = store_.downloadQuietFor(id); quiet && state == "running" && *quiet >= quietThreshold_) {
                waiting = true;
                message = q(ModelStore::downloadWaitingSentence(*quiet));
            }
        } else {
            // at() can't throw here: the id came from one of the two tables and wasn't found in
            // the first.
            const auto& entry = unfinished.at(id);
            fraction = entry.fraction;
            if (entry.bytes.total > 0) bytes = entry.bytes;
            state = entry.failure ? "failed" : "stopped";
            if (entry.failure) message = q(*entry.failure);
        }
        // The share done and, when known, the size: the catalogue's, or the hub's file list
        // for an imported model, which has no size of its own.
        QString caption = QString::number(int(std::trunc(fraction * 100))) + "%";
        // At a fraction of 0.426 a model of 4.2 GB reads "42% • 1.8 / 4.2 GB".
        if (m && m->sizeGB > 0)
            caption += QString::fromUtf8(" • ") + QString::asprintf("%.1f / %.1f GB", fraction * m->sizeGB, m->sizeGB);
        else if (bytes && bytes->total > 0)
            caption += QString::fromUtf8(" • ") + formatBytes(std::uint64_t(bytes->done)) + " / " +
                       formatBytes(std::uint64_t(bytes->total));
        // Done last, because "stopped" and "failed" put their words before the finished caption,
        // while "checking" replaces it.
        if (state == "checking") caption = QString::fromUtf8("Checking…");
        else if (state == "stopped") caption = "Stopped at " + caption;
        else if (state == "failed") caption = "Failed at " + caption;
        QVariantMap r;
        r["id"] = q(id);
        r["name"] = m ? q(m->displayName) : q(id);
        r["fraction"] = fraction;
        r["caption"] = caption;
        r["state"] = state;
        r["message"] = message;
        r["waiting"] = waiting;
        out.push_back(r);
    }
    return out;
}

// Gives the same ids in the same order as downloads(), without building the rows.
QStringList ModelManager::downloadIDs() const {
    std::set<std::string> ids;
    for (auto& [id, fraction] : store_.downloadProgress()) ids.insert(id);
    for (auto& [id, entry] : store_.unfinishedDownloads()) ids.insert(id);
    QStringList out;
    for (const auto& id : ids) out << q(id);
    return out;
}

// A download that was merely stopped doesn't bring up the overlay; a running or a failed one does.
bool ModelManager::showDownloadOverlay() const {
    if (!store_.downloadProgress().empty()) return true;
    const auto& unfinished = store_.unfinishedDownloads();
    return std::any_of(unfinished.begin(), unfinished.end(), [](const auto& u) { return u.second.failure.has_value(); });
}

bool ModelManager::anyDownloadQuiet() const {
    for (const auto& [id, fraction] : store_.downloadProgress())
        if (auto quiet = store_.downloadQuietFor(id); quiet && *quiet >= quietThreshold_) return true;
    return false;
}

void ModelManager::setQuietThreshold(std::chrono::milliseconds threshold) {
    quietThreshold_ = threshold;
    // Checks twice per threshold, but at most every 10 ms and at least every second: 300 ms gives
    // 150, 5 ms gives 10, and a minute gives 1000.
    quietTimer_.setInterval(int(std::clamp<std::chrono::milliseconds::rep>(threshold.count() / 2, 10, 1000)));
}

void ModelManager::resumeDownload(const QString& id) {
    store_.download(s(id));
    emit changed();
}

// ---- Page state ----

QString ModelManager::familyID() const { return q(familyID_); }

// Setting the same value emits nothing, so a two-way binding comes to rest. `changed` follows
// `pageChanged` because the lists depend on the page.
void ModelManager::setFamilyID(const QString& id) {
    if (s(id) == familyID_) return;
    familyID_ = s(id);
    emit pageChanged();
    emit changed();
}

QString ModelManager::searchText() const { return q(searchText_); }

void ModelManager::setSearchText(const QString& text) {
    if (s(text) == searchText_) return;
    searchText_ = s(text);
    emit pageChanged();
    emit changed();
}

// An id the catalogue doesn't know isn't a family page, and pageTitle then falls back to the
// general title.
bool ModelManager::isFamilyPage() const { return !familyID_.empty() && ModelCatalog::family(familyID_); }

QString ModelManager::pageTitle() const {
    if (auto* f = familyID_.empty() ? nullptr : ModelCatalog::family(familyID_)) return q(f->name);
    return "Manage Models";
}

QString ModelManager::familyBlurb() const {
    if (auto* f = familyID_.empty() ? nullptr : ModelCatalog::family(familyID_)) return q(f->blurb);
    return {};
}

// A search counts only on the main page. Text typed before a family was opened is kept and applies
// again on the way back.
bool ModelManager::isSearching() const { return familyID_.empty() && !trimBlanks(searchText_).empty(); }

QVariantList ModelManager::searchResultRows() const { return isSearching() ? rows(searchResults()) : QVariantList{}; }
QVariantList ModelManager::familyMemberRows() const { return isFamilyPage() ? rows(members(familyID_)) : QVariantList{}; }
// Each of these lists runs overview() anew over the whole pool, so a view should read them when
// something has changed and not per row.
QVariantList ModelManager::streamedModelRows() const { return rows(overview().streamedModels); }
QVariantList ModelManager::localModelRows() const { return rows(overview().localModels); }

QVariantList ModelManager::familyCards() const {
    const auto o = overview();
    QVariantList out;
    for (auto& id : o.visibleFamilies) {
        auto* f = ModelCatalog::family(id);
        if (!f) continue;
        QVariantMap card;
        card["id"] = q(f->id);
        card["name"] = q(f->name);
        card["icon"] = q(f->icon);
        card["blurb"] = q(f->blurb);
        // The count is of the family's plain models, installed or not, so it can be larger than
        // the number still to be downloaded.
        const int count = o.memberCounts.count(id) ? o.memberCounts.at(id) : 0;
        card["countText"] = QString::number(count) + (count == 1 ? " model" : " models");
        QVariantList badges;
        for (auto b : f->badges) badges.push_back(badgeChip(b));
        card["badges"] = badges;
        out.push_back(card);
    }
    return out;
}

} // namespace brindle
