/*
 * Parses Markdown with cmark-gfm into a tree that the document object owns until its destructor
 * frees it, and renders that tree as HTML on request.
 */
#include "Rendering/MarkdownDocument.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace brindle {

namespace {
std::once_flag registered;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};
} // namespace

std::shared_ptr<const MarkdownDocument> MarkdownDocument::parse(std::string_view source) {
    // The extension registry is process-wide; call_once makes other first callers wait until the
    // lookups below can succeed.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    if (!parser) throw std::bad_alloc();
    // An extension that isn't found is skipped, and its syntax then stays ordinary text.
    for (const char* name : kExtensions)
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
    cmark_parser_feed(parser, source.data(), source.size());
    cmark_node* root = cmark_parser_finish(parser);
    // The finished tree belongs to the caller and outlives the parser.
    cmark_parser_free(parser);
    if (!root) throw std::bad_alloc();
    return std::shared_ptr<const MarkdownDocument>(new MarkdownDocument(root, std::string(source)));
}

MarkdownDocument::~MarkdownDocument() { cmark_node_free(root_); }

std::string MarkdownDocument::html() const {
    char* out = cmark_render_html(root_, CMARK_OPT_DEFAULT, nullptr);
    std::string html = out ? out : "";
    std::free(out);
    return html;
}

} // namespace brindle
