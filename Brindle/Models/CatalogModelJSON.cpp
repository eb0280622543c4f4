/*
 * Converts catalog entries to and from their stored JSON text. Reading runs from the size check
 * and parser to a field-by-field conversion that throws CatalogDecodingError at the first bad
 * field; writing builds an object whose keys keep their insertion order. Both directions share the
 * category and backend spellings, so what is written can be read back. Optional fields are left
 * out when empty, and reading takes a missing key and a null alike.
 */
#include "Models/CatalogModelJSON.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace brindle {

using json = nlohmann::ordered_json;

namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes; text of exactly that size is still accepted.
constexpr size_t kMaxStoredBytes = 16u << 20;

// Returns a reference into the given object, so the object must outlive the result. A null value
// counts as missing.
const json& required(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) throw CatalogDecodingError(std::string("Missing \"") + key + "\".");
    return *it;
}

std::string requiredString(const json& o, const char* key) {
    const json& v = required(o, key);
    if (!v.is_string()) throw CatalogDecodingError(std::string("\"") + key + "\" is not a string.");
    return v.get<std::string>();
}

bool requiredBool(const json& o, const char* key) {
    const json& v = required(o, key);
    if (!v.is_boolean()) throw CatalogDecodingError(std::string("\"") + key + "\" is not a boolean.");
    return v.get<bool>();
}

// A whole number, written as an integer or as a float without a fraction (4096.0), as the
// platform's JSON decoders read an integer field; a fraction or a value past 64 bits fails.
std::int64_t requiredInteger(const json& o, const char* key) {
    const json& v = required(o, key);
    // Unsigned values are tested first because the library's is_number_integer is true for them as
    // well, and a value above INT64_MAX would turn negative in the conversion.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw CatalogDecodingError(std::string("\"") + key + "\" is out of range.");
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d)) {
            // The upper bound is exclusive because INT64_MAX has no exact double: it rounds up to
            // 2^63, which no longer fits. The lower bound, -2^63, is exact and allowed. So 4096.0
            // gives 4096, while 4096.5 fails the whole-number test above and reaches the last
            // throw.
            if (d < -0x1p63 || d >= 0x1p63) throw CatalogDecodingError(std::string("\"") + key + "\" is out of range.");
            return static_cast<std::int64_t>(d);
        }
    }
    throw CatalogDecodingError(std::string("\"") + key + "\" is not an integer.");
}

// Only absence and null give nothing; a value of another type is still an error, and an empty
// string is kept as a value.
std::optional<std::string> optionalString(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw CatalogDecodingError(std::string("\"") + key + "\" is not a string.");
    return it->get<std::string>();
}

// Checks the fields in a fixed order, so the error names the first bad one. Keys it does not look
// up are ignored.
CatalogModel fromJSON(const json& o) {
    if (!o.is_object()) throw CatalogDecodingError("A stored model is not a JSON object.");
    CatalogModel m;
    m.id = requiredString(o, "id");
    m.displayName = requiredString(o, "displayName");
    const json& size = required(o, "sizeGB");
    if (!size.is_number()) throw CatalogDecodingError("\"sizeGB\" is not a number.");
    m.sizeGB = size.get<double>();
    m.ctxTokens = requiredInteger(o, "ctxTokens");
    m.quantLabel = requiredString(o, "quantLabel");
    auto category = CatalogModelJSON::category(requiredString(o, "category"));
    if (!category) throw CatalogDecodingError("Unknown \"category\".");
    m.category = *category;
    m.blurb = requiredString(o, "blurb");
    const json& eos = required(o, "extraEOSTokens");
    if (!eos.is_array()) throw CatalogDecodingError("\"extraEOSTokens\" is not an array.");
    for (const auto& t : eos) {
        if (!t.is_string()) throw CatalogDecodingError("\"extraEOSTokens\" holds a value that is not a string.");
        // The tokens go into a set, so a token listed twice is kept once.
        m.extraEOSTokens.insert(t.get<std::string>());
    }
    // Without this key the entry keeps the backend that CatalogModel starts with; an unknown name
    // is an error and does not fall back to it.
    if (auto b = optionalString(o, "backend")) {
        auto backend = CatalogModelJSON::backend(*b);
        if (!backend) throw CatalogDecodingError("Unknown \"backend\".");
        m.backend = *backend;
    }
    auto thinking = o.find("thinking");
    if (thinking != o.end() && !thinking->is_null()) {
        if (!thinking->is_object()) throw CatalogDecodingError("\"thinking\" is not an object.");
        m.thinking = ThinkingConfig{requiredString(*thinking, "open"), requiredString(*thinking, "close"),
                                    requiredBool(*thinking, "startsInside"), requiredBool(*thinking, "toggleable")};
    }
    auto vision = o.find("supportsVision");
    if (vision != o.end() && !vision->is_null()) {
        if (!vision->is_boolean()) throw CatalogDecodingError("\"supportsVision\" is not a boolean.");
        m.supportsVision = vision->get<bool>();
    }
    m.sourceSubfolder = optionalString(o, "sourceSubfolder");
    m.sourceRepoID = optionalString(o, "sourceRepoID");
    m.installRestriction = optionalString(o, "installRestriction");
    return m;
}

json toJSON(const CatalogModel& m) {
    json o = json::object();
    o["id"] = m.id;
    o["displayName"] = m.displayName;
    o["sizeGB"] = m.sizeGB;
    o["ctxTokens"] = m.ctxTokens;
    o["quantLabel"] = m.quantLabel;
    o["category"] = CatalogModelJSON::categoryText(m.category);
    o["blurb"] = m.blurb;
    o["extraEOSTokens"] = json::array();
    // Written in the set's own order, which need not be the order in which the tokens were first
    // stored.
    for (const auto& t : m.extraEOSTokens) o["extraEOSTokens"].push_back(t);
    o["backend"] = CatalogModelJSON::backendText(m.backend);
    // A list of pairs that each start with a string becomes a JSON object. All four keys are
    // written because fromJSON requires each of them once "thinking" is present.
    if (m.thinking)
        o["thinking"] = json{{"open", m.thinking->open},
                             {"close", m.thinking->close},
                             {"startsInside", m.thinking->startsInside},
                             {"toggleable", m.thinking->toggleable}};
    o["supportsVision"] = m.supportsVision;
    if (m.sourceSubfolder) o["sourceSubfolder"] = *m.sourceSubfolder;
    if (m.sourceRepoID) o["sourceRepoID"] = *m.sourceRepoID;
    if (m.installRestriction) o["installRestriction"] = *m.installRestriction;
    return o;
}

json parse(const std::string& text) {
    if (text.size() > kMaxStoredBytes) throw CatalogDecodingError("The stored model list is too large.");
    try {
        return json::parse(text);
    } catch (const std::exception& e) {
        // The library's own exceptions are turned into the one error type that callers of the
        // decoders have to handle.
        throw CatalogDecodingError(e.what());
    }
}

} // namespace

const char* CatalogModelJSON::categoryText(CatalogModel::Category c) {
    switch (c) {
    case CatalogModel::Category::general: return "general";
    case CatalogModel::Category::coding: return "coding";
    case CatalogModel::Category::reasoning: return "reasoning";
    case CatalogModel::Category::imported: return "imported";
    }
    return "general";
}

std::optional<CatalogModel::Category> CatalogModelJSON::category(const std::string& text) {
    using C = CatalogModel::Category;
    // Looks the text up through categoryText, so each spelling stands in one place and must match
    // exactly, letter case included. A new category has to join this list too, or its stored text
    // would be refused on reading.
    for (auto c : {C::general, C::coding, C::reasoning, C::imported})
        if (text == categoryText(c)) return c;
    return std::nullopt;
}

const char* CatalogModelJSON::backendText(CatalogModel::Backend b) {
    switch (b) {
    case CatalogModel::Backend::mlx: return "mlx";
    case CatalogModel::Backend::streamedMoE: return "streamedMoE";
    case CatalogModel::Backend::mlxStreamed: return "mlxStreamed";
    }
    return "mlx";
}

std::optional<CatalogModel::Backend> CatalogModelJSON::backend(const std::string& text) {
    using B = CatalogModel::Backend;
    for (auto b : {B::mlx, B::streamedMoE, B::mlxStreamed})
        if (text == backendText(b)) return b;
    return std::nullopt;
}

std::vector<CatalogModel> CatalogModelJSON::decodeList(const std::string& text) {
    json list = parse(text);
    if (!list.is_array()) throw CatalogDecodingError("The stored model list is not a JSON array.");
    std::vector<CatalogModel> out;
    // One malformed entry throws and discards the whole list; a partial result is never returned.
    for (const auto& o : list) out.push_back(fromJSON(o));
    return out;
}

std::string CatalogModelJSON::encodeList(const std::vector<CatalogModel>& models) {
    json list = json::array();
    for (const auto& m : models) list.push_back(toJSON(m));
    // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD; the
    // library's default handler would throw.
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string CatalogModelJSON::encode(const CatalogModel& model) { return toJSON(model).dump(-1, ' ', false, json::error_handler_t::replace); }

CatalogModel CatalogModelJSON::decode(const std::string& text) { return fromJSON(parse(text)); }

} // namespace brindle
