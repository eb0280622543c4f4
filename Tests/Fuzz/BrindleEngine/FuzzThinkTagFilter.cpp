// Feeds a reply to the thinking split whole and cut into arbitrary chunks; the thinking text, the
// answer text (but for line feeds at its start) and the reclassification must not depend on the cut.

#include "Engine/CatalogModel.h"
#include "Engine/ThinkTagFilter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace brindle;

namespace {

struct Split {
    std::string thinking, answer;
    bool reclassified = false;
    bool operator==(const Split&) const = default;
};

Split run(ThinkTagFilter filter, const std::vector<std::string_view>& chunks, bool cancel) {
    Split s;
    for (auto c : chunks) {
        auto o = filter.consume(c);
        s.thinking += o.thinking;
        s.answer += o.answer;
    }
    if (cancel) {
        auto o = filter.flushPartialOnCancel();
        s.thinking += o.thinking;
        s.answer += o.answer;
        return s;
    }
    auto f = filter.finish();
    s.thinking += f.thinking;
    s.answer += f.answer;
    s.reclassified = f.reclassified;
    if (f.reclassified) s.thinking.clear();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const ThinkingConfig configs[] = {
        {"<think>", "</think>", false, true},
        {"<思考>", "</思考>", false, true},
        {"[", "]", false, true},
        {"<|channel|>analysis<|message|>", "<|end|>", false, true},
    };
    const std::uint8_t flags = data[0];
    const std::uint8_t step = static_cast<std::uint8_t>(data[1] % 13 + 1);
    const auto& config = configs[flags % 4];
    const bool enabled = (flags & 0x10) == 0;
    const bool preopened = (flags & 0x20) != 0;
    const bool cancel = (flags & 0x40) != 0;
    std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<std::string_view> chunks;
    std::size_t widths = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t width = (step + widths++ * 7) % 11 + 1;
        chunks.push_back(text.substr(pos, width));
        pos += width;
    }
    auto whole = run(config.makeFilter(enabled, preopened), {text}, cancel);
    auto cut = run(config.makeFilter(enabled, preopened), chunks, cancel);
    // Line feeds after the close marker go only with the marker's own chunk: the answer's start
    // is the one place where the cut may differ.
    for (auto* s : {&whole, &cut}) s->answer.erase(0, s->answer.find_first_not_of('\n'));
    // On cancel a partial marker at the very end may be cut differently; finish must agree exactly.
    if (!cancel && !(whole == cut)) std::abort();
    return 0;
}
