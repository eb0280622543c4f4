#pragma once
// Internal: reading helpers over simdjson's DOM for the tokenizer-file components.
#include "Tokenizers/TokenizerError.h"

#include <simdjson.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers::json {

using Element = simdjson::dom::element;

[[noreturn]] inline void malformed(const std::string& what) {
    throw TokenizerFileError("Malformed tokenizer file: " + what);
}

inline std::optional<Element> field(Element e, std::string_view key) {
    if (!e.is_object()) return std::nullopt;
    auto r = e[key];
    if (r.error()) return std::nullopt;
    Element v = r.value_unsafe();
    if (v.is_null()) return std::nullopt;
    return v;
}

inline std::string string(Element e, std::string_view key, std::string fallback = {}) {
    auto f = field(e, key);
    if (!f) return fallback;
    if (!f->is_string()) malformed("\"" + std::string(key) + "\" is not a string");
    return std::string(std::string_view(*f));
}

inline bool boolean(Element e, std::string_view key, bool fallback) {
    auto f = field(e, key);
    if (!f) return fallback;
    if (!f->is_bool()) malformed("\"" + std::string(key) + "\" is not a boolean");
    return bool(*f);
}

inline int64_t integer(Element e, std::string_view key, int64_t fallback) {
    auto f = field(e, key);
    if (!f) return fallback;
    if (f->is_int64()) return int64_t(*f);
    if (f->is_uint64()) return static_cast<int64_t>(uint64_t(*f));
    if (f->is_double()) {
        double d = double(*f);
        if (!(d > -9.2e18 && d < 9.2e18)) malformed("\"" + std::string(key) + "\" is out of range");
        return static_cast<int64_t>(d);
    }
    malformed("\"" + std::string(key) + "\" is not a number");
}

inline double number(Element e, std::string_view key, double fallback) {
    auto f = field(e, key);
    if (!f) return fallback;
    if (f->is_double()) return double(*f);
    if (f->is_int64()) return static_cast<double>(int64_t(*f));
    if (f->is_uint64()) return static_cast<double>(uint64_t(*f));
    malformed("\"" + std::string(key) + "\" is not a number");
}

/// Whether `id` can name a token: a whole number from 0, as the hub's library reads ids (unsigned),
/// and within the ids a vocabulary may use. Cut to 32 bits, one past them or negative would reach
/// the model as another token's row (2^40 as 0, a negative id counted from the end).
inline bool usableTokenId(int64_t id) { return id >= 0 && id <= std::numeric_limits<int32_t>::max() / 2; }

inline std::string type(Element e, std::string_view what) {
    if (!e.is_object()) malformed(std::string(what) + " is not an object");
    std::string t = string(e, "type");
    if (t.empty()) malformed(std::string(what) + " has no \"type\"");
    return t;
}

} // namespace tokenizers::json
