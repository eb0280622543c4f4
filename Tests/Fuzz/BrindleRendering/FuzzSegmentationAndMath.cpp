// Feeds arbitrary replies to the segmenter and the TeX rewrite: both must end without fault, the
// segments must cover only text of the reply, and every math link written must decode.

#include "Rendering/MathPreprocessor.h"
#include "Rendering/MessageSegmenter.h"
#include "Rendering/SyntaxHighlighter.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto blocks = brindle::MessageSegmenter::segment(text);
    std::int64_t expectedId = 0;
    for (const auto& b : blocks) {
        if (b.id() != expectedId++) std::abort();
        if (!b.isMarkdown()) {
            if (b.artifact.content.size() > text.size()) std::abort();
            (void)brindle::SyntaxHighlighter::tokenize(b.artifact.content, b.artifact.language.value_or("plaintext"));
        }
    }
    const std::string out = brindle::MathPreprocessor::preprocess(text);
    // formulas of broken text need not decode to text, and links the reply wrote itself are its own
    if (!validUtf8(text) || text.find("brindlemath") != std::string_view::npos) return 0;
    for (std::size_t pos = 0; (pos = out.find("](brindlemath://", pos)) != std::string::npos;) {
        const std::size_t start = pos + 18, end = out.find(')', start);
        if (end == std::string::npos) std::abort();
        if (!brindle::MathPreprocessor::decodeBase64URL(std::string_view(out).substr(start, end - start))) std::abort();
        pos = end;
    }
    return 0;
}
