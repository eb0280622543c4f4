#pragma once

// The process-wide memo of parsed Markdown documents, keyed by the exact text and by whether TeX
// is rewritten into math links first. Two generations of 256; used from the main thread only.

#include "Rendering/MarkdownDocument.h"
#include "Rendering/TwoGenerationCache.h"

#include <functional>
#include <memory>
#include <string>

namespace brindle {

class MarkdownContentCache {
public:
    struct Key {
        std::string text;
        bool math = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            const std::size_t h = std::hash<std::string>()(k.text);
            return h ^ (std::hash<bool>()(k.math) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
        }
    };

    static MarkdownContentCache& shared();

    /// The parsed document of the text; with `math`, TeX is turned into math image links first.
    std::shared_ptr<const MarkdownDocument> content(const std::string& text, bool math);

    TwoGenerationCache<Key, std::shared_ptr<const MarkdownDocument>, KeyHash> cache{256};
};

} // namespace brindle
