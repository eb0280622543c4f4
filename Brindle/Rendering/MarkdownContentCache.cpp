/*
 * Parses a text on the first request for its exact bytes and math flag and hands out the stored
 * document later; the TeX rewrite is skipped when the text has no character that could start a
 * formula.
 */
#include "Rendering/MarkdownContentCache.h"

#include "Rendering/MathPreprocessor.h"

namespace brindle {

MarkdownContentCache& MarkdownContentCache::shared() {
    static MarkdownContentCache instance;
    return instance;
}

std::shared_ptr<const MarkdownDocument> MarkdownContentCache::content(const std::string& text, bool math) {
    Key key{text, math};
    if (auto hit = cache.value(key)) return *hit;
    auto document = math && MathPreprocessor::hasPotentialMath(text)
                        ? MarkdownDocument::parse(MathPreprocessor::preprocess(text))
                        : MarkdownDocument::parse(text);
    cache.insert(document, key);
    return document;
}

} // namespace brindle
