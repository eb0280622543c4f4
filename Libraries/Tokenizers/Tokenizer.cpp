/*
 * Builds a tokenizer from a model folder or from file texts, then turns text into ids, ids into
 * text and chat messages into prompts. Loading has a fixed order: the vocabulary and its
 * processing stages come first, from tokenizer.json or a SentencePiece model, then the
 * configuration, which adds more tokens, builds the added vocabulary and resolves special tokens
 * and templates against it. Encoding cuts out added tokens, normalizes what lies between, splits
 * it and passes the pieces to the model. Lookups by text or id ask the added vocabulary before the
 * model. After loading, the object is handed out as const.
 */
#include "Tokenizers/Tokenizer.h"

#include "Tokenizers/AddedVocabulary.h"
#include "Tokenizers/ChatTemplate.h"
#include "Tokenizers/Decoder.h"
#include "Tokenizers/Json.h"
#include "Tokenizers/Model.h"
#include "Tokenizers/Normalizer.h"
#include "Tokenizers/PostProcessor.h"
#include "Tokenizers/PreTokenizer.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/SentencePieceModel.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace tokenizers {

namespace {

// Byte limits: 512 << 20 is 536,870,912 bytes for the vocabulary files, and 16 << 20 is 16,777,216
// for the small configuration files.
constexpr size_t maxTokenizerJson = 512u << 20;
constexpr size_t maxSmallFile = 16u << 20;

// An absent file, or a path that is no regular file, gives nullopt so callers can try the next
// name; a file that exists but is too large or unreadable throws. The size is tested before the
// buffer is allocated.
std::optional<std::string> readFile(const std::filesystem::path& p, size_t limit) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    auto size = std::filesystem::file_size(p, ec);
    if (ec) throw TokenizerFileError("Cannot read " + p.filename().string() + ": " + ec.message());
    if (size > limit) throw TokenizerFileError("Tokenizer file " + p.filename().string() + " is too large");
    std::ifstream in(p, std::ios::binary);
    if (!in) throw TokenizerFileError("Cannot open " + p.filename().string());
    std::string s(size, '\0');
    in.read(s.data(), static_cast<std::streamsize>(size));
    // Reading fewer bytes than the measured size sets the fail state, so a file that shrank in
    // between is reported rather than returned with zero bytes at its end.
    if (!in) throw TokenizerFileError("Cannot read " + p.filename().string());
    return s;
}

nlohmann::ordered_json parseSmall(std::string_view text, const char* name) {
    // Empty text stands for an absent file and reads as an object without entries, so callers need
    // no separate case for it.
    if (text.empty()) return nlohmann::ordered_json::object();
    // Bounded in depth as it is read: a file of nested brackets within the size cap would
    // otherwise become a value tree some forty times its size (over a gigabyte).
    constexpr int maxDepth = 64;
    const nlohmann::ordered_json::parser_callback_t bounded = [](int depth, nlohmann::ordered_json::parse_event_t event,
                                                                 nlohmann::ordered_json&) {
        // The depth passed in counts the containers already open, so the outermost object arrives
        // with 0: 64 nested levels pass and the opening of the 65th throws. Scalars are not
        // tested, as they open no level.
        if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
             event == nlohmann::ordered_json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw std::length_error("nested more than " + std::to_string(maxDepth) + " levels deep");
        return true;
    };
    try {
        auto j = nlohmann::ordered_json::parse(text, bounded);
        if (!j.is_object()) throw TokenizerFileError(std::string("Malformed ") + name + ": not a JSON object");
        return j;
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerFileError(std::string("Malformed ") + name + ": " + e.what());
    } catch (const std::length_error& e) {
        throw TokenizerFileError(std::string("Malformed ") + name + ": " + e.what());
    }
}

// A token entry of tokenizer_config.json: a string or an {"content": ...} object.
std::optional<std::string> tokenText(const nlohmann::ordered_json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("content") && j["content"].is_string()) return j["content"].get<std::string>();
    return std::nullopt;
}

} // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

// Gathers the optional texts first, then loads the vocabulary, then applies the configuration.
// That last step must come after the vocabulary, because it asks the model for the unknown token
// and checks it against the known tokens.
std::shared_ptr<const Tokenizer> Tokenizer::fromDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) throw TokenizerFileError("Tokenizer folder not found: " + dir.string());
    auto config = readFile(dir / "tokenizer_config.json", maxSmallFile).value_or("");
    std::string chatTemplate;
    // A chat_template.jinja file hides chat_template.json, which is not even opened then. If
    // neither yields text, the string stays empty and readConfig falls back to the template entry
    // of the tokenizer config.
    if (auto jinja = readFile(dir / "chat_template.jinja", 4u << 20)) {
        chatTemplate = *jinja;
    } else if (auto tj = readFile(dir / "chat_template.json", 4u << 20)) {
        auto j = parseSmall(*tj, "chat_template.json");
        if (j.contains("chat_template") && j["chat_template"].is_string()) chatTemplate = j["chat_template"].get<std::string>();
    }
    auto specialMap = readFile(dir / "special_tokens_map.json", maxSmallFile).value_or("");
    std::string generation;
    try {
        generation = readFile(dir / "generation_config.json", maxSmallFile).value_or("");
    } catch (const TokenizerFileError&) {
        // Left out, as the model loaders leave out a generation file they cannot read.
    }

    std::shared_ptr<Tokenizer> t(new Tokenizer());
    t->added = std::make_unique<AddedVocabulary>();
    auto jsonPath = dir / "tokenizer.json";
    // tokenizer.json wins when both vocabulary files are present; tokenizer.model is tried just
    // when it is missing, not when it is malformed.
    if (std::filesystem::is_regular_file(jsonPath, ec)) {
        auto size = std::filesystem::file_size(jsonPath, ec);
        if (ec) throw TokenizerFileError("Cannot read tokenizer.json: " + ec.message());
        if (size > maxTokenizerJson) throw TokenizerFileError("Tokenizer file tokenizer.json is too large");
        // simdjson reads a little past the end of its input, so the file is loaded into a buffer
        // with the padding it needs.
        auto padded = simdjson::padded_string::load(jsonPath.string());
        if (padded.error()) throw TokenizerFileError(std::string("Cannot read tokenizer.json: ") + simdjson::error_message(padded.error()));
        t->loadTokenizerJson(padded.value_unsafe());
    } else if (auto model = readFile(dir / "tokenizer.model", maxTokenizerJson)) {
        t->loadSentencePiece(*model, config);
    } else {
        throw TokenizerFileError("The model folder has no tokenizer.json");
    }
    t->loadConfig(config, chatTemplate, specialMap, generation);
    return t;
}

std::shared_ptr<const Tokenizer> Tokenizer::fromFiles(std::string_view tokenizerJson, std::string_view configJson,
                                                      std::string_view chatTemplate, std::string_view specialMapJson,
                                                      std::string_view generationJson) {
    std::shared_ptr<Tokenizer> t(new Tokenizer());
    t->added = std::make_unique<AddedVocabulary>();
    // The text is copied into a padded buffer, which lives until this call returns. The other
    // arguments may be empty, which readConfig treats as files that are absent.
    t->loadTokenizerJson(simdjson::padded_string(tokenizerJson));
    t->loadConfig(configJson, chatTemplate, specialMapJson, generationJson);
    return t;
}

// Fills the stages from the parsed document. The elements point into the local parser, so they
// must not be kept beyond this call. A model is required; the normalizer, pre-tokenizer, decoder,
// added tokens and post-processor may each be missing.
void Tokenizer::loadTokenizerJson(const simdjson::padded_string& padded) {
    Tokenizer* t = this;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root)) throw TokenizerFileError(std::string("Malformed tokenizer.json: ") + simdjson::error_message(err));
    if (!root.is_object()) throw TokenizerFileError("Malformed tokenizer.json: not a JSON object");

    auto modelJson = json::field(root, "model");
    if (!modelJson) throw TokenizerFileError("Malformed tokenizer.json: no \"model\"");
    t->model = Model::fromJson(*modelJson);
    if (auto n = json::field(root, "normalizer")) t->normalizer = Normalizer::fromJson(*n);
    if (auto p = json::field(root, "pre_tokenizer")) t->preTokenizer = PreTokenizer::fromJson(*p);
    if (auto d = json::field(root, "decoder")) t->decoder = Decoder::fromJson(*d);
    // When the pre-tokenizer offers this pattern, encodeSegment applies it directly and skips the
    // pre-tokenizer.
    if (t->preTokenizer) t->byteLevelSplit = t->preTokenizer->byteLevelSplit();

    if (auto list = json::field(root, "added_tokens")) {
        if (!list->is_array()) json::malformed("\"added_tokens\" is not a list");
        for (auto e : simdjson::dom::array(*list)) {
            AddedToken a;
            a.content = json::string(e, "content");
            // One without an id reads as -1, which names no token.
            const int64_t id = json::integer(e, "id", -1);
            if (!json::usableTokenId(id)) json::malformed("added token id out of range");
            a.id = static_cast<int32_t>(id);
            a.special = json::boolean(e, "special", false);
            a.lstrip = json::boolean(e, "lstrip", false);
            a.rstrip = json::boolean(e, "rstrip", false);
            // Without an explicit value, normalized is the opposite of special: a special token
            // gets false, an ordinary one true. readConfig uses the same default.
            a.normalized = json::boolean(e, "normalized", !a.special);
            a.singleWord = json::boolean(e, "single_word", false);
            t->added->add(std::move(a));
        }
    }

    // Comes after the model and the added tokens, because the lookup it passes along searches
    // both; -1 reports a text that neither knows.
    if (auto p = json::field(root, "post_processor")) {
        t->postProcessor = PostProcessor::fromJson(*p, [t](std::string_view s) -> int32_t {
            if (auto id = t->added->find(s)) return *id;
            if (auto id = t->model->tokenToId(s)) return *id;
            return -1;
        });
    }
}

// Wraps readConfig so that a value of the wrong type, such as a string where "special" should be a
// boolean, surfaces as a TokenizerFileError instead of the JSON library's own exception.
void Tokenizer::loadConfig(std::string_view configJson, std::string_view chatTemplate, std::string_view specialMapJson,
                           std::string_view generationJson) {
    try {
        readConfig(configJson, chatTemplate, specialMapJson, generationJson);
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerFileError(std::string("Malformed tokenizer configuration: ") + e.what());
    }
}

void Tokenizer::readConfig(std::string_view configJson, std::string_view chatTemplate, std::string_view specialMapJson,
                           std::string_view generationJson) {
    Tokenizer* t = this;
    auto config = parseSmall(configJson, "tokenizer_config.json");
    auto specialMap = parseSmall(specialMapJson, "special_tokens_map.json");
    // Here the id is the object's key, so an entry "32000": {"content": "<x>"} gives id 32000.
    // Entries that are unusable are skipped one by one, where the same list in tokenizer.json
    // would fail the load for an id out of range.
    if (config.contains("added_tokens_decoder") && config["added_tokens_decoder"].is_object()) {
        for (auto it = config["added_tokens_decoder"].begin(); it != config["added_tokens_decoder"].end(); ++it) {
            auto& e = it.value();
            if (!e.is_object() || !e.contains("content") || !e["content"].is_string()) continue;
            AddedToken a;
            try {
                a.id = std::stoi(it.key());
            } catch (...) {
                continue;
            }
            // A key that names no id a vocabulary may use is passed over like one that is no number.
            if (!json::usableTokenId(a.id)) continue;
            a.content = e["content"].get<std::string>();
            a.special = e.value("special", false);
            a.lstrip = e.value("lstrip", false);
            a.rstrip = e.value("rstrip", false);
            a.normalized = e.value("normalized", !a.special);
            a.singleWord = e.value("single_word", false);
            t->added->add(std::move(a));
        }
    }
    // Runs after the tokens of both sources have been added and before the lookups below, which go
    // through the added vocabulary.
    t->added->build();

    // Named special tokens: the tokenizer config first, then the special-tokens map.
    auto special = [&](const char* key) -> std::optional<std::string> {
        if (config.contains(key))
            if (auto s = tokenText(config[key])) return s;
        if (specialMap.contains(key))
            if (auto s = tokenText(specialMap[key])) return s;
        return std::nullopt;
    };
    t->bos = special("bos_token");
    t->eos = special("eos_token");
    t->unk = special("unk_token");
    t->pad = special("pad_token");
    // The model's own unknown token fills in when the files name none. The next step drops a name
    // that resolves to no id, so a remaining unk can be converted.
    if (!t->unk) t->unk = t->model->unknownToken();
    if (t->unk && !t->convertTokenToId(*t->unk)) t->unk.reset();
    // Templates receive the texts as the files give them, whether or not they resolve to an id;
    // the unknown token taken from the model above is not among them.
    for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token"})
        if (auto s = special(key)) t->specialTokenVariables.set(key, Value(*s));
    // The first source that holds a list supplies the whole variable; the two lists are not
    // merged. Elements without text are left out of it.
    for (auto* source : {&config, &specialMap}) {
        auto it = source->find("additional_special_tokens");
        if (it == source->end() || !it->is_array()) continue;
        Value list = Value::list();
        for (auto& e : *it)
            if (auto s = tokenText(e)) list.push(Value(*s));
        t->specialTokenVariables.set("additional_special_tokens", list);
        break;
    }
    // "clean_up_tokenization_spaces" is not applied: it deletes spaces before punctuation that the
    // model did write (code like "a ? b : c" would lose them), so decoding stays lossless.

    // The generation file belongs to the model: its end-of-sequence ids only stand in for the
    // eos token's, and a file that does not parse is left out rather than failing the tokenizer.
    nlohmann::ordered_json generation = nlohmann::ordered_json::object();
    try {
        generation = parseSmall(generationJson, "generation_config.json");
    } catch (const TokenizerFileError&) {
    }
    // Both a single id and a list are read, so 2 gives {2} and [2, 7] gives {2, 7}. Values that
    // are not integers are passed over, and if none remain eosTokenIds goes back to the eos token.
    if (generation.contains("eos_token_id")) {
        auto& e = generation["eos_token_id"];
        if (e.is_number_integer()) t->generationEosIds.push_back(e.get<int64_t>());
        else if (e.is_array())
            for (auto& x : e)
                if (x.is_number_integer()) t->generationEosIds.push_back(x.get<int64_t>());
    }

    // Chat templates: a separate template file wins over the config's entry.
    // A template that does not parse leaves the tokenizer usable: rendering reports the error.
    auto addTemplate = [&](const std::string& name, std::string_view source) {
        try {
            t->templates[name] = std::make_shared<const ChatTemplate>(source);
        } catch (const TemplateError& e) {
            t->templates[name] = nullptr;
            t->templateErrors[name] = e.what();
        }
    };
    if (!chatTemplate.empty()) {
        addTemplate("default", chatTemplate);
    } else if (config.contains("chat_template")) {
        auto& ct = config["chat_template"];
        if (ct.is_string()) {
            addTemplate("default", ct.get<std::string>());
        } else if (ct.is_array()) {
            // A list holds named templates; elements lacking a string name or a string template
            // are ignored.
            for (auto& e : ct)
                if (e.is_object() && e.contains("name") && e["name"].is_string() && e.contains("template") && e["template"].is_string())
                    addTemplate(e["name"].get<std::string>(), e["template"].get<std::string>());
        }
    }
}

// Sets up the stages that loadTokenizerJson would otherwise fill, leaving the normalizer and
// pre-tokenizer unset so text reaches the model whole between added tokens. The config is parsed
// here for its two flags and again later by readConfig.
void Tokenizer::loadSentencePiece(const std::string& modelProto, std::string_view configJson) {
    auto sp = SentencePieceModel::load(modelProto);
    // The slow tokenizers of SentencePiece checkpoints add a BOS (and optionally an EOS) to
    // every text unless the config says otherwise.
    auto config = parseSmall(configJson, "tokenizer_config.json");
    auto flag = [&](const char* key, bool fallback) {
        auto it = config.find(key);
        return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    std::vector<int32_t> before, after;
    // A negative id means the model has no such piece, so nothing is added even if the flag asks
    // for it. With no flags in the config and a BOS id of 1, before becomes {1} and after stays
    // empty.
    if (flag("add_bos_token", true) && sp->bosId() >= 0) before.push_back(sp->bosId());
    if (flag("add_eos_token", false) && sp->eosId() >= 0) after.push_back(sp->eosId());
    postProcessor = PostProcessor::wrapping(std::move(before), std::move(after));
    // Control pieces and the unknown piece are special tokens, as in the hub's converted files.
    std::vector<int32_t> specialIds = sp->controlIds();
    // The lookup cannot come back empty: the text is that of the unknown piece, which tokenToId
    // accepts for the unknown id.
    if (auto unknown = sp->unknownToken()) specialIds.push_back(*sp->tokenToId(*unknown));
    for (int32_t id : specialIds) {
        AddedToken a;
        a.content = *sp->idToToken(id);
        a.id = id;
        a.special = true;
        added->add(std::move(a));
    }
    // The decoder and everything above need sp, so giving it up to the model has to be the last
    // step.
    decoder = sp->makeDecoder();
    model = std::move(sp);
}

// Encodes one stretch of text between the added tokens that encode() cut out. It takes its own
// copy because normalizing changes the text in place, and it splits again afterwards, this time
// with the flag true, to find the tokens that are matched in normalized text.
void Tokenizer::encodeSegment(std::string text, bool startsText, std::vector<int32_t>& out) const {
    if (normalizer) normalizer->normalize(text);
    std::vector<AddedVocabulary::Piece> parts;
    added->split(text, true, parts);
    for (auto& part : parts) {
        if (part.id >= 0) {
            out.push_back(part.id);
            continue;
        }
        if (byteLevelSplit) {
            // Split and tokenize straight from the text: no piece strings, words cached by bytes.
            thread_local std::vector<char32_t> cps;
            thread_local std::vector<uint32_t> offsets;
            thread_local std::vector<std::pair<uint32_t, uint32_t>> matches;
            unicode::decode(part.text, cps, offsets);
            matches.clear();
            byteLevelSplit->findAll(cps.data(), cps.size(), matches);
            uint32_t last = 0;
            // Matches count scalars while the text is in bytes, so offsets translates between
            // them. For "é!" the offsets are 0, 2, 3 and the range (0, 1) becomes bytes 0 to 2.
            // The entry after the last scalar is needed for a range that ends the text.
            auto emit = [&](uint32_t a, uint32_t b) {
                model->tokenizeByteLevel(part.text.substr(offsets[a], offsets[b] - offsets[a]), out);
            };
            for (auto& [a, b] : matches) {
                // Text the pattern does not match is still tokenized, as a piece of its own. For
                // 10 scalars with matches (0, 4) and (6, 10), the emitted ranges are (0, 4), (4,
                // 6) and (6, 10).
                if (a > last) emit(last, a);
                emit(a, b);
                last = b;
            }
            if (last < cps.size()) emit(last, static_cast<uint32_t>(cps.size()));
            continue;
        }
        std::vector<std::string> pieces{std::string(part.text)};
        // The flag is true just for a piece that begins the whole input. If "<x>" is an added
        // token in "Hi<x>there", "Hi" gets true and "there", at offset 5, gets false.
        if (preTokenizer) preTokenizer->preTokenize(pieces, startsText && part.offset == 0);
        for (auto& p : pieces) model->tokenize(p, out);
    }
}

// Added tokens found in the raw text become ids directly and skip normalization and splitting. The
// post-processor runs once over the finished list, so what it adds surrounds the whole text and
// not each segment.
std::vector<int64_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    std::vector<int32_t> ids;
    std::vector<AddedVocabulary::Piece> parts;
    added->split(text, false, parts);
    for (auto& part : parts) {
        if (part.id >= 0) ids.push_back(part.id);
        else encodeSegment(std::string(part.text), part.offset == 0, ids);
    }
    if (addSpecialTokens && postProcessor) postProcessor->process(ids);
    return std::vector<int64_t>(ids.begin(), ids.end());
}

std::string Tokenizer::decode(std::span<const int64_t> ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (int64_t id : ids) {
        // The range test comes before the narrowing cast; without it 4294967297 would wrap to 1
        // and decode as an unrelated token. Ids that neither vocabulary knows are dropped too.
        if (id < 0 || id > INT32_MAX) continue;
        if (const AddedToken* a = added->byId(static_cast<int32_t>(id))) {
            if (skipSpecialTokens && a->special) continue;
            tokens.push_back(a->content);
        } else if (const std::string* s = model->idToToken(static_cast<int32_t>(id))) {
            tokens.push_back(*s);
        }
    }
    std::string text;
    if (decoder) {
        // The decoder rewrites the list in place and may return fewer entries, as the
        // SentencePiece one does with its single string, so the results are joined without
        // separators. Without a decoder, tokens are joined by single spaces.
        decoder->decode(tokens);
        for (auto& s : tokens) text += s;
    } else {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i) text.push_back(' ');
            text += tokens[i];
        }
    }
    return text;
}

// An added token hides a model token with the same text; convertIdToToken keeps the same
// precedence for ids.
std::optional<int64_t> Tokenizer::convertTokenToId(std::string_view token) const {
    if (auto id = added->find(token)) return *id;
    if (auto id = model->tokenToId(token)) return *id;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::convertIdToToken(int64_t id) const {
    if (id < 0 || id > INT32_MAX) return std::nullopt;
    if (const AddedToken* a = added->byId(static_cast<int32_t>(id))) return a->content;
    if (const std::string* s = model->idToToken(static_cast<int32_t>(id))) return *s;
    return std::nullopt;
}

// Special is a property of added tokens, so an id known to the model alone gives false.
bool Tokenizer::isSpecialToken(int64_t id) const {
    if (id < 0 || id > INT32_MAX) return false;
    const AddedToken* a = added->byId(static_cast<int32_t>(id));
    return a && a->special;
}

// This is the model's own count; added tokens are not counted on top of it.
size_t Tokenizer::vocabularySize() const { return model->vocabSize(); }

std::optional<int64_t> Tokenizer::bosTokenId() const { return bos ? convertTokenToId(*bos) : std::nullopt; }
std::optional<int64_t> Tokenizer::eosTokenId() const { return eos ? convertTokenToId(*eos) : std::nullopt; }

// Ids from the generation file replace the eos token's id rather than joining it. The result is
// empty when neither source gives one.
std::vector<int64_t> Tokenizer::eosTokenIds() const {
    if (!generationEosIds.empty()) return generationEosIds;
    if (auto id = eosTokenId()) return {*id};
    return {};
}

// An empty name asks whether there is any template at all. One that failed to parse counts as
// present here, and rendering it throws the stored error.
bool Tokenizer::hasChatTemplate(std::string_view name) const {
    if (name.empty()) return !templates.empty();
    return templates.find(name) != templates.end();
}

std::vector<std::string> Tokenizer::chatTemplateNames() const {
    std::vector<std::string> names;
    for (auto& [n, _] : templates) names.push_back(n);
    return names;
}

namespace {

// Python's str.strip (both ends) or rstrip: Unicode white space and the separator controls.
std::string_view stripWhitespace(std::string_view s, bool front = true) {
    auto space = [](char32_t c) { return unicode::isWhitespace(c) || (c >= 0x1C && c <= 0x1F); };
    size_t begin = 0, end = s.size();
    if (front)
        while (begin < end) {
            size_t pos = begin;
            if (!space(unicode::decodeOne(s, pos))) break;
            begin = pos;
        }
    while (end > begin) {
        size_t back = end - 1;
        while (back > begin && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        size_t pos = back;
        if (!space(unicode::decodeOne(s, pos))) break;
        end = back;
    }
    return s.substr(begin, end - begin);
}

// The messages as the hub's chat templates are given them: entries whose value is none are left
// out (an API's "content": null with tool calls must not render as the text "None"), and a
// message's reasoning is offered under both names templates read, "reasoning_content" and
// "thinking" (taken from the first of "reasoning_content", "thinking", "reasoning" present).
Value templateMessages(const Value& messages) {
    if (!messages.isArray()) return messages;
    Value out = Value::list();
    for (const Value& m : messages.asArray()) {
        if (!m.isObject()) {
            out.push(m);
            continue;
        }
        Value::Object kept;
        for (auto& [k, v] : m.asObject())
            if (!v.isNone()) kept.emplace_back(k, v);
        const Value* reasoning = nullptr;
        // The outer loop runs over the names, so their order here decides, not the order of
        // entries in the message. The pointer leads into kept, which must stay unchanged until the
        // value has been copied.
        for (const char* key : {"reasoning_content", "thinking", "reasoning"}) {
            for (auto& [k, v] : kept)
                if (k == key) reasoning = &v;
            if (reasoning) break;
        }
        if (!reasoning) {
            out.push(Value(std::move(kept)));
            continue;
        }
        Value r = *reasoning;
        Value copy = Value::map();
        // Set before the message's entries, so a "thinking" entry of its own takes its place,
        // while "reasoning_content" is set after them and gets the chosen value. A message with
        // just "reasoning": "x" ends up with "x" under all three names.
        copy.set("thinking", r);
        for (auto& [k, v] : kept) copy.set(k, v);
        copy.set("reasoning_content", r);
        out.push(copy);
    }
    return out;
}

} // namespace

// Picks a template, fills its context and renders it. To continue the final message it also plants
// a marker beforehand and cuts the output there, and it throws TemplateError if there is no text
// to continue or the text cannot be found again.
std::string Tokenizer::renderChatTemplate(const Value& messagesGiven, const Value& tools, const Value& extra,
                                          const ChatTemplateOptions& options) const {
    Value messages = templateMessages(messagesGiven);
    // Continuing the final message: a marker goes after its text (the last text part of a list),
    // and the rendering is cut where the marker lands, so the template's own spacing around the
    // text stays as it is.
    static const std::string marker = "CONTINUE_FINAL_MESSAGE_TAG ";
    std::string finalText;
    if (options.continueFinalMessage) {
        if (!messages.isArray() || messages.size() == 0) throw TemplateError("There is no final message to continue");
        Value& last = messages.asArray().back();
        const Value* content = last.isObject() ? last.find("content") : nullptr;
        if (!content) throw TemplateError("The final message has no content to continue");
        if (content->isString()) {
            finalText = content->asString();
            last.set("content", Value(finalText + marker));
        } else if (content->isArray()) {
            Value parts = Value::list();
            for (auto& p : content->asArray()) parts.push(p);
            bool marked = false;
            // Walks from the last part to the first, so with three parts i takes 2, 1, 0 until one
            // with a text string is marked. An image after the text therefore does not prevent
            // continuing.
            for (size_t i = parts.size(); i-- > 0 && !marked;) {
                Value& part = parts.asArray()[i];
                const Value* text = part.isObject() ? part.find("text") : nullptr;
                if (!text || !text->isString()) continue;
                finalText = text->asString();
                // The marker goes into a rebuilt part inside a rebuilt list. The old text was
                // saved in finalText first, since the assignment replaces the part it was read
                // from.
                Value copy = Value::map();
                for (auto& [k, v] : part.asObject()) copy.set(k, v);
                copy.set("text", Value(finalText + marker));
                part = copy;
                marked = true;
            }
            if (!marked) throw TemplateError("The final message has no text to continue");
            last.set("content", parts);
        } else {
            throw TemplateError("The final message has no text to continue");
        }
    }
    if (templates.empty()) throw MissingChatTemplateError();
    auto it = templates.end();
    // A name given explicitly must exist; there is no fallback from it. Otherwise "tool_use" is
    // tried when there are tools, then "default", then a sole template whatever its name. Two
    // templates named "a" and "b" with no name requested end in MissingChatTemplateError.
    if (!options.templateName.empty()) {
        it = templates.find(options.templateName);
    } else {
        bool hasTools = tools.isArray() && tools.size() > 0;
        if (hasTools) it = templates.find("tool_use");
        if (it == templates.end()) it = templates.find("default");
        if (it == templates.end() && templates.size() == 1) it = templates.begin();
    }
    if (it == templates.end()) throw MissingChatTemplateError();
    if (!it->second) throw TemplateError(templateErrors.at(it->first));
    const std::shared_ptr<const ChatTemplate>& chosen = it->second;
    Value context = Value::map();
    for (auto& [k, v] : specialTokenVariables.asObject()) context.set(k, v);
    context.set("messages", messages);
    // As the hub renders them: "tools" is always defined, none when there are no tools.
    context.set("tools", tools.isUndefined() ? Value(nullptr) : tools);
    context.set("documents", Value(nullptr));
    // A generation prompt would open a new turn after the message being continued, so it is turned
    // off in that case.
    context.set("add_generation_prompt", Value(options.addGenerationPrompt && !options.continueFinalMessage));
    // The caller's extra variables are set last, so one called "tools" or "bos_token" takes the
    // place of the value above.
    if (extra.isObject())
        for (auto& [k, v] : extra.asObject()) context.set(k, v);
    std::string text = chosen->render(context);
    if (options.continueFinalMessage) {
        // The search leaves out the marker's trailing space so that a trimmed marker is found as
        // well. The last occurrence counts, as the final message is the one marked.
        std::string_view bare(marker.data(), marker.size() - 1);
        size_t at = text.rfind(bare);
        // The text itself must also appear, compared without its outer white space because the
        // template may have trimmed it. A final text that is empty or all white space passes this
        // second test.
        if (at == std::string::npos || text.find(stripWhitespace(finalText)) == std::string::npos)
            throw TemplateError("The final message's content was not found in the rendered chat, so it cannot be continued");
        bool spacingKept = text.compare(at, marker.size(), marker) == 0;
        text.resize(at);
        // The template trimmed the text (and the marker's space with it): trim what precedes too.
        if (!spacingKept) text.resize(stripWhitespace(text, false).size());
    }
    return text;
}

std::vector<int64_t> Tokenizer::applyChatTemplate(const Value& messages, const Value& tools, const Value& extra,
                                                  const ChatTemplateOptions& options) const {
    // Encodes without the post-processor: the template is given the special tokens and writes them
    // itself, so a BOS added here could appear twice.
    return encode(renderChatTemplate(messages, tools, extra, options), false);
}

} // namespace tokenizers
