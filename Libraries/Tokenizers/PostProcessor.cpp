/*
 * Adds special token ids around the ids of an encoded text, following the post-processor described
 * in tokenizer.json. PostProcessor::fromJson resolves all special tokens to ids while loading, so
 * process works on numbers alone and needs no vocabulary. Ids written in the file pass through
 * specialTokenId; token names without listed ids go through the lookup function. Processors in a
 * sequence run in order on the same vector, each one seeing what the former ones added.
 */
#include "Tokenizers/PostProcessor.h"

#include "Tokenizers/Json.h"

#include <limits>

namespace tokenizers {

namespace {

// A special token's id, refused where it names no token (see usableTokenId).
int32_t specialTokenId(simdjson::dom::element id) {
    // Stays -1 for anything that is not a fitting whole number, such as 1.5, so one check below
    // refuses all bad cases.
    int64_t value = -1;
    if (id.is_int64()) value = int64_t(id);
    else if (id.is_uint64() && uint64_t(id) <= uint64_t(std::numeric_limits<int32_t>::max())) value = int64_t(uint64_t(id));
    if (!json::usableTokenId(value)) json::malformed("special token id out of range");
    return static_cast<int32_t>(value);
}

// Rebuilds the list from its items. Items {false,{1}}, {true,{}}, {false,{2}} turn ids 5 6 into 1
// 5 6 2. The flag decides, not an empty list: a special item without ids just adds nothing. A
// template may name the sequence twice, or not at all, in which case the text's ids are dropped.
class TemplatePostProcessor : public PostProcessor {
public:
    // Each item: the ids of a special token, or empty for the sequence itself.
    std::vector<std::pair<bool, std::vector<int32_t>>> items;
    void process(std::vector<int32_t>& ids) const override {
        std::vector<int32_t> out;
        out.reserve(ids.size() + 4);
        for (auto& [isSequence, special] : items) {
            if (isSequence) out.insert(out.end(), ids.begin(), ids.end());
            else out.insert(out.end(), special.begin(), special.end());
        }
        ids = std::move(out);
    }
};

// Puts one id on each side. An empty text still gets both, giving just first and last.
class WrapPostProcessor : public PostProcessor {
public:
    int32_t first, last;
    WrapPostProcessor(int32_t f, int32_t l) : first(f), last(l) {}
    void process(std::vector<int32_t>& ids) const override {
        ids.insert(ids.begin(), first);
        ids.push_back(last);
    }
};

class NoPostProcessor : public PostProcessor {
public:
    void process(std::vector<int32_t>&) const override {}
};

// Later parts wrap the output of earlier ones: wrapping 5 with (1, 2) and then (3, 4) gives 3 1 5
// 2 4.
class SequencePostProcessor : public PostProcessor {
public:
    std::vector<std::unique_ptr<PostProcessor>> parts;
    void process(std::vector<int32_t>& ids) const override {
        for (auto& p : parts) p->process(ids);
    }
};

} // namespace

// Uses the template class because either side may hold any number of ids, including none.
std::unique_ptr<PostProcessor> PostProcessor::wrapping(std::vector<int32_t> before, std::vector<int32_t> after) {
    auto p = std::make_unique<TemplatePostProcessor>();
    p->items.push_back({false, std::move(before)});
    p->items.push_back({true, {}});
    p->items.push_back({false, std::move(after)});
    return p;
}

std::unique_ptr<PostProcessor> PostProcessor::fromJson(const simdjson::dom::element& e,
                                                       const std::function<int32_t(std::string_view)>& find) {
    std::string t = json::type(e, "post_processor");
    if (t == "ByteLevel") return std::make_unique<NoPostProcessor>();
    if (t == "Sequence") {
        auto seq = std::make_unique<SequencePostProcessor>();
        auto list = json::field(e, "processors");
        if (list && list->is_array())
            for (auto item : simdjson::dom::array(*list)) seq->parts.push_back(fromJson(item, find));
        return seq;
    }
    if (t == "RobertaProcessing" || t == "BertProcessing") {
        // Reads a [token, id] pair and uses only the id; the token text is neither looked up nor
        // compared.
        auto pairOf = [&](const char* key) -> int32_t {
            auto f = json::field(e, key);
            if (!f || !f->is_array()) json::malformed(std::string(t) + " without \"" + key + "\"");
            simdjson::dom::array a(*f);
            if (a.size() != 2 || !a.at(1).is_number()) json::malformed(std::string(t) + " \"" + key + "\" is not [token, id]");
            return specialTokenId(a.at(1));
        };
        return std::make_unique<WrapPostProcessor>(pairOf("cls"), pairOf("sep"));
    }
    if (t == "TemplateProcessing") {
        auto p = std::make_unique<TemplatePostProcessor>();
        auto single = json::field(e, "single");
        if (!single || !single->is_array()) json::malformed("TemplateProcessing without \"single\"");
        // May be absent; every special token is then resolved by name.
        auto specials = json::field(e, "special_tokens");
        for (auto item : simdjson::dom::array(*single)) {
            // Only the presence of the key counts; what it contains is not read.
            if (auto seq = json::field(item, "Sequence")) {
                p->items.push_back({true, {}});
            } else if (auto sp = json::field(item, "SpecialToken")) {
                std::string name = json::string(*sp, "id");
                std::vector<int32_t> ids;
                // One name may stand for several ids, which all go into a single item in the
                // listed order.
                std::optional<json::Element> entry = specials ? json::field(*specials, name) : std::nullopt;
                if (entry) {
                    auto list = json::field(*entry, "ids");
                    if (!list || !list->is_array()) json::malformed("special token \"" + name + "\" without ids");
                    for (auto id : simdjson::dom::array(*list)) {
                        if (!id.is_number()) json::malformed("special token id is not a number");
                        ids.push_back(specialTokenId(id));
                    }
                } else {
                    // The lookup reports an unknown token with a negative number. Refusing it
                    // while loading keeps such a value out of every encoded text.
                    int32_t id = find(name);
                    if (id < 0) json::malformed("template names unknown special token \"" + name + "\"");
                    ids.push_back(id);
                }
                p->items.push_back({false, std::move(ids)});
            } else {
                json::malformed("TemplateProcessing item");
            }
        }
        return p;
    }
    throw TokenizerFileError("Unsupported post-processor in tokenizer file: " + t);
}

} // namespace tokenizers
