/*
 * Walks a reply line by line and splits it into Markdown runs and artifacts. A line goes to the
 * pending run or, while a fence is open, to that fence's body. When the fence closes, its language
 * and length decide whether the body joins the run as Markdown, returns to it as fenced code or
 * becomes a block of its own. Lines are held as views into the caller's text and joined into owned
 * strings.
 */
#include "Rendering/MessageSegmenter.h"

#include "Rendering/TextScan.h"

#include <utf8proc.h>

#include <array>
#include <deque>
#include <utility>

namespace brindle {

namespace {

// Tried in this order on the trimmed first non-blank line; the space in "# " keeps "#include <x>"
// from being read as a comment.
constexpr std::array<std::string_view, 6> kCommentPrefixes{"//", "#!", "# ", "--", "/*", "<!--"};

std::optional<std::string_view> displayName(std::string_view lower) {
    static const std::array<std::pair<std::string_view, std::string_view>, 20> table{{
        {"python", "Python"}, {"py", "Python"}, {"javascript", "JavaScript"}, {"js", "JavaScript"},
        {"typescript", "TypeScript"}, {"ts", "TypeScript"}, {"swift", "Swift"}, {"rust", "Rust"}, {"go", "Go"},
        {"bash", "Shell"}, {"sh", "Shell"}, {"shell", "Shell"}, {"zsh", "Shell"}, {"json", "JSON"}, {"c", "C"},
        {"cpp", "C++"}, {"java", "Java"}, {"kotlin", "Kotlin"}, {"ruby", "Ruby"}, {"sql", "SQL"},
    }};
    for (const auto& [name, display] : table)
        if (lower == name) return display;
    return std::nullopt;
}

// First letter of each word upper-case, the rest lower-case.
std::string capitalized(std::string_view text) {
    std::string out;
    bool startOfWord = true;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 0;
        const char32_t c = textscan::decodeAt(text, pos, len);
        // An apostrophe counts as part of the word while a hyphen ends it: "objective-c" becomes
        // "Objective-C".
        const bool wordChar = textscan::isLetterOrNumber(c) || c == U'\'';
        const auto cp = static_cast<utf8proc_int32_t>(c);
        textscan::appendScalar(out, static_cast<char32_t>(wordChar && startOfWord ? utf8proc_toupper(cp)
                                                                                  : utf8proc_tolower(cp)));
        startOfWord = !wordChar;
        pos += len;
    }
    return out;
}

// Puts breaks between lines and none after the last, so {"a", ""} gives "a\n" and a text split at
// its breaks is restored exactly.
std::string joinLines(const std::vector<std::string_view>& lines) {
    std::size_t total = 0;
    for (auto l : lines) total += l.size() + 1;
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace

std::optional<MessageSegmenter::OpeningFence> MessageSegmenter::parseOpeningFence(std::string_view line) {
    if (line.empty()) return std::nullopt;
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') {
        // Three leading spaces are accepted; a fourth makes the line indented code in Markdown,
        // not a fence.
        if (++pos > 3) return std::nullopt;
    }
    if (pos >= line.size()) return std::nullopt;
    const char marker = line[pos];
    if (marker != '`' && marker != '~') return std::nullopt;
    const std::size_t indentation = pos;
    std::size_t run = 0;
    while (pos < line.size() && line[pos] == marker) ++pos, ++run;
    if (run < 3) return std::nullopt;
    const std::string_view rest = textscan::trimSpacesAndTabs(line.substr(pos));
    // A backtick after the run means inline code such as ```x```; a tilde fence may carry
    // backticks.
    if (marker == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
    OpeningFence fence{marker, run, indentation, std::nullopt};
    std::size_t w = 0;
    while (w < rest.size() && rest[w] == ' ') ++w;
    if (w < rest.size()) {
        // The language is the first word, case kept: "python title=a" gives "python".
        const auto end = rest.find(' ', w);
        fence.language = std::string(rest.substr(w, end == std::string_view::npos ? std::string_view::npos : end - w));
    }
    return fence;
}

bool MessageSegmenter::isMarkdownDocumentFence(const std::optional<std::string>& language) {
    if (!language) return false;
    const std::string lower = textscan::lowercased(*language);
    return lower == "md" || lower == "markdown";
}

std::size_t MessageSegmenter::lineCount(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

// html and svg are artifacts at any size, Markdown at none; other languages, and fences naming
// none, are judged by length.
bool MessageSegmenter::isArtifact(const std::optional<std::string>& language, std::string_view content) {
    if (language) {
        const std::string lower = textscan::lowercased(*language);
        if (lower == "html" || lower == "svg") return true;
        if (lower == "md" || lower == "markdown") return false;
    }
    return isLongCode(content);
}

bool MessageSegmenter::isLongCode(std::string_view content) { return content.size() > 1199 || lineCount(content) > 15; }

std::string_view MessageSegmenter::firstLines(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t line = 0; line < count; ++line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return text;
        // Steps past a break only if another line is wanted: for "a\nb\nc" and 2, at ends on the
        // break at offset 3, giving "a\nb".
        if (line + 1 < count) ++at;
    }
    return text.substr(0, at);
}

std::string MessageSegmenter::title(Artifact::Kind kind, const std::optional<std::string>& language,
                                    std::string_view content) {
    std::size_t start = 0;
    std::string_view first;
    bool found = false;
    while (start <= content.size()) {
        auto nl = content.find('\n', start);
        if (nl == std::string_view::npos) nl = content.size();
        const auto line = textscan::trimSpacesAndTabs(content.substr(start, nl - start));
        if (!line.empty()) {
            first = line;
            found = true;
            break;
        }
        start = nl + 1;
    }
    if (found) {
        for (auto prefix : kCommentPrefixes) {
            if (first.substr(0, prefix.size()) != prefix) continue;
            std::string_view rest = first.substr(prefix.size());
            if (rest.ends_with("*/")) rest.remove_suffix(2);
            if (rest.ends_with("-->")) rest.remove_suffix(3);
            rest = textscan::trimSpacesAndTabs(rest);
            // A bare marker such as "//" leaves nothing, so the title falls back to the kind or
            // language.
            if (!rest.empty()) return std::string(textscan::prefixCharacters(rest, 40));
        }
    }
    switch (kind) {
    case Artifact::Kind::svg: return "SVG";
    case Artifact::Kind::markdown: return "Markdown";
    case Artifact::Kind::html: return "HTML";
    case Artifact::Kind::code: break;
    }
    if (!language) return "Code";
    if (auto name = displayName(textscan::lowercased(*language))) return std::string(*name) + " code";
    return capitalized(*language) + " code";
}

Artifact MessageSegmenter::makeArtifact(std::int64_t id, const std::optional<std::string>& language,
                                        std::string content, bool complete) {
    Artifact a;
    a.id = id;
    a.kind = Artifact::kindFor(language);
    a.language = language;
    // Must come before the content is moved from, since title reads its first non-blank line.
    a.title = title(a.kind, language, content);
    a.content = std::move(content);
    a.isComplete = complete;
    return a;
}

std::vector<RenderBlock> MessageSegmenter::segment(std::string_view text) {
    std::vector<RenderBlock> out;
    std::vector<std::string_view> pending;
    std::int64_t nextId = 0;

    struct OpenFence {
        OpeningFence fence;
        std::string_view openingLine;
        std::vector<std::string_view> body;
    };
    std::optional<OpenFence> open;
    // A deque keeps its elements in place on push_back, so the views in pending stay valid; a
    // growing vector could move short strings and leave those views dangling.
    std::deque<std::string> closings; // normalised closing lines, stable while the run is pending

    // The join copies the text before closings is cleared, since pending may hold views into it. A
    // blank run is dropped without using up an id.
    auto flush = [&] {
        std::string joined = joinLines(pending);
        pending.clear();
        closings.clear();
        if (!textscan::trimWhiteSpace(joined).empty()) out.push_back(RenderBlock::markdown(nextId++, std::move(joined)));
    };

    auto close = [&](bool complete) {
        OpenFence f = std::move(*open);
        open.reset();
        // The wrapping fence lines are dropped and the body joins the surrounding run; fences
        // inside it are not parsed again.
        if (isMarkdownDocumentFence(f.fence.language)) {
            pending.insert(pending.end(), f.body.begin(), f.body.end());
            return;
        }
        std::string content = joinLines(f.body);
        if (isArtifact(f.fence.language, content)) {
            // Flushing first gives the preceding run the lower id: "a", an html fence and "b"
            // become ids 0, 1 and 2.
            flush();
            out.push_back(RenderBlock::makeArtifact(makeArtifact(nextId++, f.fence.language, std::move(content), complete)));
            return;
        }
        pending.push_back(f.openingLine);
        pending.insert(pending.end(), f.body.begin(), f.body.end());
        // Short code returns to the run. Its closing line is rebuilt from the opening's
        // indentation and run length, and is left out if the fence was still open.
        if (complete) {
            closings.push_back(std::string(f.fence.indentation, ' ') + std::string(f.fence.runLength, f.fence.marker));
            pending.push_back(closings.back());
        }
    };

    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        // The piece after the last break is processed too, even when empty, which keeps a run's
        // final line break.
        const bool last = nl == std::string_view::npos;
        if (last) nl = text.size();
        const std::string_view line = text.substr(start, nl - start);
        // fence lines of a reply with CRLF line ends are fence lines too
        std::string_view probe = line;
        if (!probe.empty() && probe.back() == '\r') probe.remove_suffix(1);
        if (!open) {
            if (auto fence = parseOpeningFence(probe)) open = OpenFence{std::move(*fence), line, {}};
            else pending.push_back(line);
        } else {
            const auto trimmed = textscan::trimSpacesAndTabs(probe);
            // Closing needs the same marker and at least the opening length, so ``` inside a ````
            // fence stays body text, as does "```js".
            bool closes = !trimmed.empty() && trimmed.size() >= open->fence.runLength;
            for (char c : trimmed) closes = closes && c == open->fence.marker;
            if (closes) close(true);
            else open->body.push_back(line);
        }
        if (last) break;
        start = nl + 1;
    }
    // Has to precede the final flush, because closing a short or Markdown fence adds its lines to
    // pending.
    if (open) close(false);
    flush();
    return out;
}

} // namespace brindle
