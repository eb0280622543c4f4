/*
 * Extracts bounded plain text from a file, choosing the route by its extension, MIME type or first
 * bytes. extract is the entry point: PDFs go to extractPDF, accepted text files to
 * extractTextFile, and the rest are refused. Text is read in chunks through readBoundedUTF8, which
 * carries a character split between two chunks over to the next one and restarts with a lossy
 * decode if the bytes aren't UTF-8. Both routes may return slightly more than the limit, and
 * extract makes the final cut and adds the marker. Failures detected here are thrown as
 * ExtractError.
 */
#include "Support/FileTextExtractor.h"

#include "Support/ExtractError.h"
#include "Support/Utf8.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace brindle {

namespace {

using Kind = ExtractError::Kind;

// An open regular file, closed on every path. FIFOs and devices are refused: a read from them
// could block forever or never end.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) {
        // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so
        // the check below gets the chance to refuse it. O_NOCTTY keeps a terminal device from
        // becoming the controlling terminal.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) throw ExtractError(Kind::unreadable);
        struct stat st {};
        // Checked on the open descriptor rather than the path, so the answer concerns the very
        // file that will be read.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            // The destructor doesn't run for an object whose constructor throws, which is why the
            // descriptor is closed by hand first.
            throw ExtractError(Kind::unreadable);
        }
    }
    ~OpenFile() { (void)::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Reads up to `limit` bytes (fewer only at the end of the file).
    std::vector<std::uint8_t> read(std::size_t limit) {
        // Each call goes on from where the last one stopped, so repeated calls walk through the
        // file and an empty result means its end. A single ::read may return less than asked; the
        // loop repeats until the buffer is full or the file ends, and retries when a signal
        // interrupts it.
        std::vector<std::uint8_t> out(limit);
        std::size_t got = 0;
        while (got < limit) {
            const ssize_t n = ::read(fd_, out.data() + got, limit - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ExtractError(Kind::unreadable);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

private:
    int fd_ = -1;
};

// The view borrows the vector's bytes and must not outlive it.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte characters
// alone.
std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// Extension to MIME type: the system's table (/etc/mime.types) when present, then a few of ours.
const std::map<std::string, std::string>& mimeTable() {
    // Built once, on first use; C++ makes this initialisation thread-safe. Later changes to the
    // system file are not seen until the program restarts.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t = {
            {"rtf", "text/rtf"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
            {"gif", "image/gif"}, {"webp", "image/webp"}, {"heic", "image/heic"}, {"zip", "application/zip"},
            {"js", "text/javascript"}, {"rs", "text/rust"}, {"properties", "text/x-java-properties"},
            {"text", "text/plain"}, {"bib", "text/x-bibtex"}, {"jl", "text/x-julia"}, {"pl", "text/x-perl"},
            {"pm", "text/x-perl"}, {"hs", "text/x-haskell"}, {"ml", "text/x-ocaml"}, {"clj", "text/x-clojure"},
            {"bat", "text/plain"}, {"ps1", "text/plain"}, {"srt", "text/plain"}, {"vtt", "text/vtt"},
        };
        std::ifstream in("/etc/mime.types");
        std::string line;
        std::size_t lines = 0;
        // The line cap bounds the work if the file is unexpectedly long.
        while (lines++ < 20000 && std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::size_t p = line.find_first_of(" \t");
            if (p == std::string::npos) continue;
            const std::string type = lowercase(line.substr(0, p));
            while (true) {
                p = line.find_first_not_of(" \t", p);
                if (p == std::string::npos) break;
                // For the last extension find_first_of returns npos, the largest value, so min
                // picks the end of the line. A line "text/x-foo foo bar" thus adds both foo and
                // bar.
                const std::size_t e = std::min(line.find_first_of(" \t", p), line.size());
                // emplace doesn't replace an existing key, so the built-in entries win over the
                // system's, and the first system line naming an extension wins over later ones.
                t.emplace(lowercase(line.substr(p, e - p)), type);
                p = e;
            }
        }
        return t;
    }();
    return table;
}

// An empty sink for poppler's diagnostics, which would otherwise go to standard error.
void quietPoppler(const std::string&, void*) {}

} // namespace

const std::set<std::string>& FileTextExtractor::textExtensions() {
    static const std::set<std::string> extensions = {
        "txt", "md", "markdown", "mdx", "swift", "py", "js", "mjs", "cjs", "ts", "mts", "cts", "jsx", "tsx",
        "json", "jsonl", "csv", "tsv", "xml", "svg", "plist", "yaml", "yml", "log", "html", "htm", "css", "scss",
        "sass", "less", "sh", "bash", "zsh", "fish", "rb", "go", "rs", "java", "kt", "kts", "scala", "c", "h",
        "hpp", "cc", "cpp", "cxx", "m", "mm", "cs", "sql", "toml", "ini", "cfg", "conf", "env", "tex", "rst",
        "graphql", "gql", "proto", "tf", "hcl", "lua", "php", "ex", "exs", "erl", "zig", "nim", "r", "dart",
        "vue", "svelte", "diff", "patch", "gradle", "cmake", "nix"};
    return extensions;
}

// isSupportedContentType doesn't read this list but applies its own rules, so a type added here
// needs to be covered there as well.
const std::vector<std::string>& FileTextExtractor::supportedContentTypes() {
    // plain text, UTF-8 plain text, source code, JSON, XML, YAML, property lists
    static const std::vector<std::string> types = {"text/plain", "text/plain;charset=utf-8", "text/x-*",
                                                   "application/json", "application/xml", "application/yaml",
                                                   "application/x-plist"};
    return types;
}

bool FileTextExtractor::isSupportedContentType(std::string_view raw) {
    // Drops parameters: "Text/Plain ; charset=utf-8" is cut at the semicolon and lowercased, and
    // the loop below strips the blank left at the end, giving "text/plain". Without a semicolon
    // find returns npos and the whole string is kept.
    std::string type = lowercase(std::string(raw.substr(0, raw.find(';'))));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.empty()) return false;
    // Subtypes: any text type but rich text is plain or source text; structured +json/+xml
    // types conform to JSON and XML.
    if (type.rfind("text/", 0) == 0) return type != "text/rtf" && type != "text/richtext" && type != "text/enriched";
    // Accepts "image/svg+xml", for example, although it isn't a text/ type. The length test
    // refuses a bare suffix.
    if (type.size() > 5 && (type.ends_with("+json") || type.ends_with("+xml"))) return true;
    static const std::set<std::string> application = {
        "application/json", "application/xml", "application/yaml", "application/x-yaml", "application/x-plist",
        "application/javascript", "application/x-javascript", "application/x-sh", "application/x-shellscript",
        "application/sql", "application/toml", "application/x-tex", "application/x-latex", "application/ld+json",
        "application/x-httpd-php", "application/x-perl", "application/x-ruby", "application/x-python",
        "application/graphql", "application/x-ndjson", "application/jsonl"};
    return application.count(type) != 0;
}

std::optional<std::string> FileTextExtractor::declaredContentType(const std::string& ext) {
    const auto& table = mimeTable();
    if (auto it = table.find(ext); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> FileTextExtractor::recordedContentType(const std::filesystem::path& url) {
    char buf[256];
    // The value isn't null-terminated, so its length comes from n. A missing attribute, a file
    // system without attributes and a value longer than the buffer all give n <= 0 or an error of
    // -1, and count as no recorded type.
    const ssize_t n = ::getxattr(url.c_str(), "user.mime_type", buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string FileTextExtractor::extract(const std::filesystem::path& url) {
    // The extension loses its dot and its capitals: "Notes.MD" gives "md". A name such as
    // ".profile" has no extension for std::filesystem, and "notes." has just a dot, so both end up
    // empty and are judged by attribute or content.
    const std::string ext = lowercase(url.extension().string().empty() ? std::string()
                                                                         : url.extension().string().substr(1));
    std::string text;
    if (ext == "pdf") text = extractPDF(url);
    else if (isSupportedTextFile(url, ext)) text = extractTextFile(url);
    else throw ExtractError(Kind::unsupportedType);
    utf8::CharacterCounter counter;
    // The extractors stop at boundedReadLimit, one character above this limit, so that a cut can
    // be noticed. A text of exactly 100,000 characters passes unmarked; one of 100,001 is cut to
    // 100,000 and gets the marker, which comes on top of the limit.
    if (counter.feed(text) > characterLimit) {
        text.resize(utf8::prefixCharacters(text, characterLimit).size());
        text += truncationMarker;
    }
    return text;
}

bool FileTextExtractor::isSupportedTextFile(const std::filesystem::path& url, const std::string& ext) {
    const auto recordedIsSupported = [&] {
        const auto type = recordedContentType(url);
        return type && isSupportedContentType(*type);
    };
    if (!ext.empty()) {
        // The fixed list comes before the MIME table, so a system entry that gives one of these
        // extensions a non-text type can't cause a refusal. A file with an unknown extension is
        // never sniffed: only the table or its recorded type can admit it.
        if (textExtensions().count(ext)) return true;
        if (auto declared = declaredContentType(ext); declared && isSupportedContentType(*declared)) return true;
        return recordedIsSupported();
    }
    if (recordedIsSupported()) return true;
    return extensionlessFileLooksLikeUTF8Text(url);
}

bool FileTextExtractor::extensionlessFileLooksLikeUTF8Text(const std::filesystem::path& url) {
    OpenFile file(url);
    const auto bytes = file.read(sniffBytes);
    // An empty file counts as text and yields an empty string.
    if (bytes.empty()) return true;
    // A zero byte is valid UTF-8, so the decoding below wouldn't reject binary data that contains
    // one.
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) return false;
    // An incomplete tail is allowed because the sample may end in the middle of a character.
    return decodeUTF8(bytes, true).has_value();
}

std::string FileTextExtractor::extractTextFile(const std::filesystem::path& url) {
    OpenFile file(url);
    // Both lambdas are called only during this call. The reader shares one descriptor and its
    // position, while the fallback opens the file again to start from the first byte.
    return readBoundedUTF8([&] { return file.read(chunkBytes); }, [&] { return lossyBoundedPrefix(url); });
}

std::string FileTextExtractor::readBoundedUTF8(const ChunkReader& readChunk,
                                               const std::function<std::string()>& lossyFallback) {
    std::string text;
    std::vector<std::uint8_t> carry;
    utf8::CharacterCounter counter;
    while (counter.count() <= characterLimit) {
        std::vector<std::uint8_t> chunk;
        try {
            chunk = readChunk();
        } catch (const ExtractError&) {
            // Keeps the reader's own error kind; other exceptions become unreadable.
            throw;
        } catch (...) {
            throw ExtractError(Kind::unreadable);
        }
        if (chunk.empty() && carry.empty()) break;
        std::vector<std::uint8_t> joined = std::move(carry);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        // An unfinished character is tolerated only while more bytes may follow. If "é" (C3 A9) is
        // split, C3 is carried over and joined with A9 from the next chunk. If the file ends after
        // C3, the empty chunk makes the tail an error and the lossy fallback takes over.
        auto decoded = decodeUTF8(joined, !chunk.empty());
        // The text decoded so far is dropped, since the fallback decodes again from the start of
        // the file. Invalid bytes beyond the point where reading stops are never seen and don't
        // trigger it.
        if (!decoded) return lossyFallback();
        if (!decoded->first.empty()) {
            text += decoded->first;
            if (counter.feed(decoded->first) > characterLimit)
                return std::string(utf8::prefixCharacters(text, boundedReadLimit));
        }
        carry = std::move(decoded->second);
        if (chunk.empty()) break;
    }
    if (counter.count() > boundedReadLimit) return std::string(utf8::prefixCharacters(text, boundedReadLimit));
    return text;
}

// Returns the decoded text with the bytes left over for the next call, or nothing if the input is
// invalid. With a tail allowed, 61 E2 82 gives "a" and the leftover E2 82; E2 82 alone gives an
// empty text and both bytes back.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> FileTextExtractor::decodeUTF8(
    const std::vector<std::uint8_t>& bytes, bool allowIncompleteTail) {
    const std::string_view all = asText(bytes);
    if (utf8::isValid(all)) return std::make_pair(std::string(all), std::vector<std::uint8_t>{});
    if (allowIncompleteTail) {
        const std::size_t n = incompleteUTF8TailCount(bytes);
        if (n > 0) {
            if (n == bytes.size()) return std::make_pair(std::string(), bytes);
            const auto head = all.substr(0, bytes.size() - n);
            if (utf8::isValid(head))
                return std::make_pair(std::string(head), std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end()));
        }
    }
    return std::nullopt;
}

// Counts the bytes of a character cut off at the end, from 0 to 3. E2 82 gives 2, because the lead
// byte announces three bytes and two are there; a complete E2 82 AC gives 0, as does a final ASCII
// byte.
std::size_t FileTextExtractor::incompleteUTF8TailCount(const std::vector<std::uint8_t>& bytes) {
    const std::size_t length = bytes.size();
    if (length == 0) return 0;
    const std::size_t stop = length >= 4 ? length - 4 : 0;
    std::optional<std::size_t> lead;
    // The test comes before the decrement, so i runs from the last byte down to stop without
    // wrapping below zero. Four bytes suffice, the longest UTF-8 sequence; if all are continuation
    // bytes there is no lead, and the data is invalid rather than cut.
    for (std::size_t i = length; i-- > stop;) {
        if ((bytes[i] & 0xC0) != 0x80) {
            lead = i;
            break;
        }
    }
    if (!lead) return 0;
    const std::uint8_t b = bytes[*lead];
    std::size_t expected;
    if ((b & 0xE0) == 0xC0) expected = 2;
    else if ((b & 0xF0) == 0xE0) expected = 3;
    else if ((b & 0xF8) == 0xF0) expected = 4;
    else return 0;
    const std::size_t available = length - *lead;
    return available < expected ? available : 0;
}

std::string FileTextExtractor::lossyBoundedPrefix(const std::filesystem::path& url) {
    OpenFile file(url);
    // lossyBytes is four times boundedReadLimit, and UTF-8 uses at most four bytes for a code
    // point, so valid text of that size holds at least 100,001 code points. The temporary buffer
    // lives until the end of the statement, long enough for the view.
    return utf8::decodeLossy(asText(file.read(lossyBytes)));
}

std::string FileTextExtractor::extractPDF(const std::filesystem::path& url) {
    static std::once_flag quiet;
    // The error function is global to poppler, so it is set once even when several threads extract
    // at the same time.
    std::call_once(quiet, [] { poppler::set_debug_error_function(quietPoppler, nullptr); });
    { OpenFile probe(url); } // a regular file we may read
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(url.string()));
    if (!doc) throw ExtractError(Kind::unreadable);
    // Reported as unreadable too, but with the flag that tells a password-protected file from a
    // damaged one.
    if (doc->is_locked()) throw ExtractError(Kind::unreadable, true);
    std::string text;
    utf8::CharacterCounter counter;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that can't be created is skipped, so the other pages still give their text.
        if (!page) continue;
        const auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        std::string pageText(bytes.begin(), bytes.end());
        if (!utf8::isValid(pageText)) pageText = utf8::decodeLossy(pageText);
        // Page breaks aren't fed to the counter, so it may lag behind the real length; extract
        // counts the whole text again. The early stop below also requires something other than
        // white space, or a long blank opening would end the loop and be reported as an empty PDF.
        if (i > 0) text += '\n';
        text += pageText;
        // the caller keeps 100,000 characters: once past them the rest of the document is not needed
        if (counter.feed(pageText) > boundedReadLimit && text.find_first_not_of(" \t\r\n\f\v") != std::string::npos)
            break;
    }
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) throw ExtractError(Kind::emptyPDF);
    return text;
}

} // namespace brindle
