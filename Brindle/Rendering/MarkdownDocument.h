#pragma once

// A parsed GitHub-flavoured Markdown document (cmark-gfm's tree), immutable once built and
// shared by reference between the cache and the views that draw it.

#include <memory>
#include <string>
#include <string_view>

struct cmark_node;

namespace brindle {

class MarkdownDocument {
public:
    /// Parses the source with the GitHub extensions (tables, strikethrough, autolinks, task lists).
    static std::shared_ptr<const MarkdownDocument> parse(std::string_view source);

    ~MarkdownDocument();
    MarkdownDocument(const MarkdownDocument&) = delete;
    MarkdownDocument& operator=(const MarkdownDocument&) = delete;

    /// The document node; read-only for callers.
    const cmark_node* root() const { return root_; }
    /// The text that was parsed (after any math rewrite).
    const std::string& source() const { return source_; }
    /// The document rendered as HTML (used by tests and the plain-text copy path).
    std::string html() const;

private:
    MarkdownDocument(cmark_node* root, std::string source) : root_(root), source_(std::move(source)) {}
    cmark_node* root_;
    std::string source_;
};

} // namespace brindle
