/*
 * Keeps an ordered list of model folders the user opened and offers each as a model under a
 * "local/" id. Folders come in through the constructor, which takes the remembered ones unchecked,
 * or through add(), which validates first; makeFolder() builds the entry for both. The mutex
 * guards the list, and lookups hand out copies, so callers use them without the lock. Whether a
 * folder is still on disk is asked anew at each call, so an entry outlives its folder and can
 * explain its absence. storedDirectories() and save() carry the list between launches through the
 * user defaults.
 */
#include "App/DirectoryModelStore.h"

#include "Models/ModelSupport.h"
#include "Data/TextRules.h"

#include "Engine/ChatEngine.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelDirectories.h"
#include "Models/ModelSupport.h"

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brindle {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t configByteLimit = 4u << 20; // a config.json is a few kilobytes

// Gives nothing when the file is missing, can't be opened or is over the limit; the size is
// checked before reading, so a huge file is never loaded. An empty file comes back as empty text
// and is left to the JSON parsing to refuse.
std::optional<std::string> readConfig(const fs::path& folder) {
    std::error_code ec;
    const auto file = folder / "config.json";
    const auto size = fs::file_size(file, ec);
    if (ec || size > configByteLimit) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mere presence of manifest.json decides, not its content. Validation, naming and the choice
// of backend all branch on this, so a folder with both manifest.json and config.json counts as a
// pack everywhere.
bool isTarnel(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "manifest.json", ec);
}

std::string lower(std::string s) {
    // The cast matters: std::tolower on a negative char, as in the bytes of a UTF-8 name, is
    // undefined.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Folder names that say how a checkpoint is stored, not which model it is.
bool namesStorage(const std::string& name) {
    static const char* generic[] = {"mlx", "model", "models", "weights", "checkpoint", "hf", "main", "snapshot", "snapshots"};
    const auto l = lower(name);
    for (auto* g : generic)
        if (l == g) return true;
    // A hub snapshot folder is named by its 40-digit commit.
    return l.size() == 40 && std::all_of(l.begin(), l.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Folder names that give only the precision of the weights: worth keeping beside the model's name.
bool namesPrecision(const std::string& name) {
    static const char* generic[] = {"4bit", "8bit", "bf16", "fp16", "fp32", "float16", "bfloat16", "q4", "q8"};
    const auto l = lower(name);
    for (auto* g : generic)
        if (l == g) return true;
    return false;
}

bool saysNothing(const std::string& name) { return namesStorage(name) || namesPrecision(name); }

// A path that ends in a separator has an empty filename, so "/models/qwen/" takes its name from
// the parent path and still gives "qwen". The root gives an empty name, which makeFolder()
// refuses.
std::string folderName(const fs::path& folder) {
    auto name = folder.filename().string();
    return name.empty() ? folder.parent_path().filename().string() : name;
}

// Brings different spellings of a folder (links, "..", a trailing separator) to one form, because
// the list finds duplicates by comparing paths. The weak variant also accepts a path whose end no
// longer exists, so a remembered folder that has gone can still be listed.
fs::path absoluteFolder(const fs::path& folder) {
    std::error_code ec;
    auto absolute = fs::weakly_canonical(folder, ec);
    if (ec) absolute = fs::absolute(folder, ec);
    if (!absolute.empty() && absolute.filename().empty()) absolute = absolute.parent_path();
    return absolute;
}

} // namespace

std::string DirectoryModelStore::incompleteFilesMessage(const ModelDirectories::ShortWeightFile& file) {
    // An expected size of 0 means the full length isn't known, so only the present size is told.
    if (file.expected == 0)
        return "This model's files are incomplete: " + file.name + " is cut short (" + text::groupedDigits(file.size) +
               " bytes). Download it again.";
    return "This model's files are incomplete: " + file.name + " is " + text::groupedDigits(file.size) + " of " +
           text::groupedDigits(file.expected) + " bytes. Download it again.";
}

DirectoryModelStore::DirectoryModelStore(std::optional<fs::path> directory)
    : DirectoryModelStore(directory && !directory->empty() ? std::vector<fs::path>{*directory} : std::vector<fs::path>{}) {}

// Unlike add(), this doesn't validate: a remembered folder that was moved or deleted stays listed,
// so that whyMissing() can name it. Empty paths and repeated folders are skipped, and onChange
// isn't called.
DirectoryModelStore::DirectoryModelStore(const std::vector<fs::path>& directories) {
    std::lock_guard lock(mutex_);
    for (const auto& d : directories) {
        if (d.empty()) continue;
        const auto absolute = absoluteFolder(d);
        if (std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == absolute; })) continue;
        if (auto folder = makeFolder(absolute)) folders_.push_back(std::move(*folder));
    }
}

// Needs mutex_ held by the caller, since it reads folders_ to find a free id and doesn't lock for
// itself. It doesn't add the entry either; the caller does that under the same lock, or two
// folders could be given the same id.
std::optional<DirectoryModelStore::Folder> DirectoryModelStore::makeFolder(const fs::path& directory) const {
    Folder f;
    f.path = directory;
    const auto name = folderName(directory);
    if (name.empty()) return std::nullopt;
    // The id keeps the folder's name; a second folder of the same name gets a number.
    std::string id = "local/" + name;
    // With "local/qwen" and "local/qwen-2" taken, the next folder named "qwen" becomes
    // "local/qwen-3". The numbers follow the order in which folders are added, which is why that
    // order counts when the list is saved and loaded again.
    for (int n = 2; std::any_of(folders_.begin(), folders_.end(), [&](const Folder& o) { return o.model.id == id; }); ++n)
        id = "local/" + name + "-" + std::to_string(n);
    CatalogModel m;
    m.id = id;
    m.category = CatalogModel::Category::imported;
    m.ctxTokens = 8192;
    m.quantLabel = "Folder";
    m.blurb = directory.string();
    // A Tarnel directory (the repacker's output) runs on the SSD-streamed engine.
    if (isTarnel(directory)) {
        m.backend = CatalogModel::Backend::streamedMoE;
        m.thinking = tarnelThinking(directory);
    } else {
        m.backend = CatalogModel::Backend::mlx;
        const auto config = readConfig(directory);
        // A missing or unparsable configuration becomes a JSON null, so the checks below simply
        // find no keys and the folder is still listed.
        auto json = config ? ModelSupport::configurationObject(*config).value_or(nlohmann::json()) : nlohmann::json();
        m.supportsVision = json.is_object() && json.contains("vision_config");
        m = ModelCatalog::applyingKnownCapabilities(m, config);
    }
    // Set after the known capabilities are applied, as that step replaces the whole model; the
    // folder's own name has the last word.
    m.displayName = readableName(directory);
    // Every file under it: a pack keeps most of its bytes in its layer files' own folder. Folder
    // links are not followed (a link back up would count for ever); file links are, as a hub
    // snapshot's files are links to its blobs.
    std::error_code ec;
    // Every step reports through ec instead of throwing. A missing folder ends the loop at once
    // with 0 bytes, and an error midway keeps the sum reached so far.
    for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // A separate error code, so that one unreadable file or broken link is left out of the sum
        // without ending the walk, which stops on ec.
        std::error_code e;
        if (it->is_regular_file(e)) {
            const auto size = it->file_size(e);
            if (!e) f.bytes += size;
        }
    }
    // Decimal gigabytes: 4200000000 bytes give 4.2.
    m.sizeGB = double(f.bytes) / 1e9;
    f.model = std::move(m);
    return f;
}

// Returns the first problem as a sentence for the user, or nothing when the folder can be added.
// The checks run from the general to the particular, so each message names the cause that has to
// be solved first.
std::optional<std::string> DirectoryModelStore::validationError(const fs::path& folder) {
    std::error_code ec;
    const auto name = "\u201C" + folderName(folder) + "\u201D";
    if (!fs::is_directory(folder, ec))
        return name + " isn't a folder. Choose the model's folder, the one that holds its config.json.";
    if (isTarnel(folder)) {
        // A pack is settled here on both paths: it needs neither config.json nor a tokenizer file
        // of its own to be accepted, only a manifest whose family can be read. peekFamily()
        // reports a bad one by throwing.
        try {
            (void)skerrow::ManifestReader::peekFamily(folder.string());
            return std::nullopt;
        } catch (const std::exception&) {
            return name + " has a manifest.json that isn't an SSD-streamed model of a supported family. Make the "
                          "folder again with skerrow-repack, or choose another one.";
        }
    }
    if (!fs::is_regular_file(folder / "config.json", ec))
        return name + " isn't a model folder: it has no config.json. Choose the folder that holds config.json, "
                      "the .safetensors weights and tokenizer.json.";
    const auto config = readConfig(folder);
    const auto json = config ? ModelSupport::configurationObject(*config).value_or(nlohmann::json()) : nlohmann::json();
    // Also reached when readConfig() gave nothing. Past this point config surely holds a value,
    // since an object can only have come from it, and the *config below relies on that.
    if (!json.is_object())
        return name + " has a config.json that can't be read. Download the model again, or choose another folder.";
    // A model this build cannot run says so first, whatever else the folder lacks (a refused
    // download leaves its configuration alone).
    if (json.contains("model_type") && json["model_type"].is_string())
        if (auto reason = ModelSupport::unsupportedReason(*config))
            return "\u201C" + readableName(folder) + "\u201D can't be opened: " + *reason;
    if (!ModelDirectories::directoryHasWeights(folder))
        return name + " has no complete model weights (.safetensors files, all the shards its index lists). "
                      "Download the model again, or choose the folder that holds its weights.";
    // Comes after the check that the weights are there, so a file cut short gets its own message
    // with the sizes instead of being reported as missing.
    if (auto cut = ModelDirectories::shortWeightFile(folder))
        return incompleteFilesMessage(*cut);
    // Either tokenizer file is enough; only a folder with neither is refused.
    if (!fs::is_regular_file(folder / "tokenizer.json", ec) && !fs::is_regular_file(folder / "tokenizer.model", ec))
        return name + " has no tokenizer (tokenizer.json). Put the model's tokenizer.json into the folder, or "
                      "choose another one.";
    return std::nullopt;
}

// Tries the checkpoint name in config.json first, then the folder's own name, then the folders
// above it. A pack skips the first source. The result is for display only: ids are built from the
// folder name, so a changed rule here doesn't change a stored id.
std::string DirectoryModelStore::readableName(const fs::path& folder) {
    if (!isTarnel(folder))
        if (auto config = readConfig(folder)) {
            auto json = ModelSupport::configurationObject(*config).value_or(nlohmann::json());
            // The hub checkpoint the folder was made from ("Qwen/Qwen3-0.6B"), not a local path.
            if (json.is_object() && json.contains("_name_or_path") && json["_name_or_path"].is_string()) {
                std::string source = json["_name_or_path"].get<std::string>();
                while (!source.empty() && source.back() == '/') source.pop_back();
                // Accepts only what looks like "name" or "owner/name". "/data/qwen", "./qwen",
                // "a/b/c" and anything with a backslash are taken for local paths and passed over.
                if (!source.empty() && source.front() != '/' && source.front() != '.' && source.find('\\') == std::string::npos &&
                    std::count(source.begin(), source.end(), '/') <= 1) {
                    auto last = source.substr(source.find('/') == std::string::npos ? 0 : source.find('/') + 1);
                    // A last part such as "model" or "4bit" doesn't identify the model either, so
                    // the search goes on with the folder names.
                    if (!last.empty() && !saysNothing(last)) return last;
                }
            }
        }
    // A folder named for how it is stored ("mlx", "model", a hub snapshot's commit) takes the name
    // of the nearest folder above it that names the model; a precision ("4bit") stays beside it.
    const auto name = folderName(folder);
    if (!saysNothing(name)) return name;
    const auto withPrecision = [&](std::string model) {
        return namesPrecision(name) ? model + " (" + name + ")" : model;
    };
    // With a trailing separator the first parent_path() only removes the separator, so a second
    // one is needed to reach the folder above.
    fs::path above = folder.filename().empty() ? folder.parent_path().parent_path() : folder.parent_path();
    // Climbs at most four levels and stops at the root, which has no filename.
    // "/m/Qwen3-0.6B/4bit" gives "Qwen3-0.6B (4bit)", while "/m/Qwen3-0.6B/mlx" gives
    // "Qwen3-0.6B". The "models--" form has to be tested before saysNothing(), which would let the
    // whole cache folder name through as a model name.
    for (int level = 0; level < 4 && !above.empty() && above.has_filename(); ++level, above = above.parent_path()) {
        const auto aboveName = above.filename().string();
        // ".../models--org--name/snapshots/<commit>": the repository's name.
        if (auto at = aboveName.rfind("--"); aboveName.rfind("models--", 0) == 0 && at != std::string::npos)
            return withPrecision(aboveName.substr(at + 2));
        if (!saysNothing(aboveName)) return withPrecision(aboveName);
    }
    // Nothing above names a model, so a generic name like "mlx" is better than none.
    return name;
}

// The result holds either a model or an error. Validation reads the disk and therefore runs before
// the lock is taken.
DirectoryModelStore::AddResult DirectoryModelStore::add(const fs::path& folder) {
    AddResult result;
    const auto absolute = absoluteFolder(folder);
    if (auto error = validationError(absolute)) {
        result.error = *error;
        return result;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& f : folders_)
            if (f.path == absolute) {
                // Opening a listed folder again succeeds with its existing entry and id; as the
                // list is unchanged, onChange isn't called.
                result.model = f.model;
                return result;
            }
        auto made = makeFolder(absolute);
        if (!made) {
            result.error = "That folder can't be opened as a model. Choose the model's own folder, the one that "
                           "holds its config.json.";
            return result;
        }
        // Copied before the next line moves the entry into the list.
        result.model = made->model;
        folders_.push_back(std::move(*made));
    }
    // Called after the lock's block has ended, so a listener can call folders() or another method
    // that takes mutex_.
    if (onChange) onChange();
    return result;
}

// Takes the folder off the list and leaves its files on disk. An unknown id returns false without
// a notification. As in add(), onChange runs outside the lock.
bool DirectoryModelStore::remove(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.model.id == id; });
        if (it == folders_.end()) return false;
        folders_.erase(it);
    }
    if (onChange) onChange();
    return true;
}

std::vector<fs::path> DirectoryModelStore::storedDirectories(const UserDefaults& defaults) {
    std::vector<fs::path> out;
    if (auto text = defaults.string(directoriesSettingKey)) {
        // Parsing without exceptions turns damaged text into a value that is not an array, so a
        // broken setting means an empty list rather than a failed launch.
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_array())
            for (const auto& item : json)
                if (item.is_string() && !item.get<std::string>().empty()) out.emplace_back(item.get<std::string>());
    }
    // The single folder of earlier versions.
    if (auto single = defaults.string(directorySettingKey); single && !single->empty())
        if (std::find(out.begin(), out.end(), fs::path(*single)) == out.end()) out.insert(out.begin(), fs::path(*single));
    // Paths are compared here as they were written, so two spellings of one folder can both be
    // returned; the constructor drops the second. The single folder goes to the front, which makes
    // it the one localModel() returns.
    return out;
}

void DirectoryModelStore::save(UserDefaults& defaults) const {
    auto list = nlohmann::json::array();
    // directories() takes the lock itself and returns a copy, so the settings are written without
    // holding it.
    const auto folders = directories();
    for (const auto& d : folders) list.push_back(d.string());
    defaults.setValue(directoriesSettingKey, list.dump());
    // The last "--model" folder is remembered only while it is listed: a folder taken off the list
    // does not come back at the next launch.
    if (auto single = defaults.string(directorySettingKey))
        if (std::find(folders.begin(), folders.end(), absoluteFolder(*single)) == folders.end())
            defaults.removeValue(directorySettingKey);
}

std::optional<CatalogModel> DirectoryModelStore::localModel() const {
    std::lock_guard lock(mutex_);
    if (folders_.empty()) return std::nullopt;
    return folders_.front().model;
}

std::vector<DirectoryModelStore::Folder> DirectoryModelStore::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::vector<fs::path> DirectoryModelStore::directories() const {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> out;
    for (const auto& f : folders_) out.push_back(f.path);
    return out;
}

// Returns a copy, so the callers below can query the disk about the folder without the lock, even
// if the entry is removed meanwhile.
std::optional<DirectoryModelStore::Folder> DirectoryModelStore::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& f : folders_)
        if (f.model.id == id) return f;
    return std::nullopt;
}

std::optional<ThinkingConfig> DirectoryModelStore::tarnelThinking(const fs::path& directory) {
    // The family's reasoning markers as the streamed catalog rows give them: Gemma 4 and Qwen
    // 3.6 may think or not, LFM2-MoE always starts inside its reasoning, Flint writes its own
    // "<think>". A manifest that cannot be read leaves it to the load to report.
    try {
        // A family without a case, like a manifest that throws, falls through to the end and gives
        // no reasoning markers.
        switch (skerrow::ManifestReader::peekFamily(directory.string())) {
        case skerrow::ModelFamily::gemma4: return ThinkingConfig{"<|channel>thought", "<channel|>", false, true};
        case skerrow::ModelFamily::qwen36: return ThinkingConfig{"<think>", "</think>", true, true};
        case skerrow::ModelFamily::lfm2moe: return ThinkingConfig{"<think>", "</think>", true, false};
        case skerrow::ModelFamily::flint: return ThinkingConfig{"<think>", "</think>", false, false};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Only an unknown id gives nothing. A listed folder that has gone still resolves, with isAvailable
// false and no location, so the caller can tell the two apart.
std::optional<ResolvedModel> DirectoryModelStore::resolve(const std::string& id) {
    auto f = find(id);
    if (!f) return std::nullopt;
    ResolvedModel resolved(f->model);
    resolved.openedFolder = true;
    resolved.kind = f->model.backend == CatalogModel::Backend::streamedMoE ? ResolvedModel::Kind::tarnelPack
                                                                            : ResolvedModel::Kind::plainFolder;
    std::error_code ec;
    resolved.isAvailable = fs::is_directory(f->path, ec);
    if (resolved.isAvailable) resolved.location = f->path;
    return resolved;
}

std::optional<CatalogModel> DirectoryModelStore::model(const std::string& id) const {
    if (auto f = find(id)) return f->model;
    return std::nullopt;
}

bool DirectoryModelStore::isAvailable(const std::string& id) const {
    auto f = find(id);
    std::error_code ec;
    return f && fs::is_directory(f->path, ec);
}

// Nothing is ever fetched for a folder: it is either there, and this returns at once, or the call
// throws with the reason. The general sentence serves ids that aren't listed, for which
// whyMissing() has no answer.
void DirectoryModelStore::downloadAndWait(const std::string& id) {
    if (isAvailable(id)) return;
    throw EngineError::generationFailed(whyMissing(id).value_or("That model isn't on this computer."));
}

std::optional<std::string> DirectoryModelStore::whyMissing(const std::string& id) const {
    if (isAvailable(id)) return std::nullopt;
    auto f = find(id);
    if (!f) return std::nullopt;
    std::error_code ec;
    // Tells a path that has gone from one that is there but is no usable folder, for example a
    // file that took its place.
    if (!fs::exists(fs::symlink_status(f->path, ec)))
        return "The model folder " + f->path.string() +
               " is no longer there: it was moved or deleted. Open it again with Open a Model Folder\u2026, or "
               "choose another model.";
    return "The model folder " + f->path.string() + " can't be read. Check that it is a folder you may open.";
}

std::string DirectoryModelStore::noSuchFolderMessage(const fs::path& given) {
    return "There is no folder " + given.string() +
           " on this computer: a model folder is expected. Hub models are downloaded from the model menu.";
}

// The only reason given here is absence, and an id that isn't listed gets it too; whether the
// model can run was checked when add() validated the folder.
std::optional<std::string> DirectoryModelStore::unsupportedReason(const std::string& id) {
    if (isAvailable(id)) return std::nullopt;
    return "The model folder is missing.";
}

std::optional<fs::path> DirectoryModelStore::availableDirectory(const std::string& id) const {
    if (isAvailable(id)) return find(id)->path;
    return std::nullopt;
}

// In list order, including folders that are gone from disk; isAvailable() tells which can be used.
std::vector<CatalogModel> DirectoryModelStore::catalogModels() const {
    std::lock_guard lock(mutex_);
    std::vector<CatalogModel> out;
    for (const auto& f : folders_) out.push_back(f.model);
    return out;
}

bool DirectoryModelStore::isUsableLocalSelection(const std::string& id) { return isAvailable(id); }

} // namespace brindle
