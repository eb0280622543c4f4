#include "Support/AttachmentPicker.h"
#include "Support/ExtractError.h"
#include "Support/FileTextExtractor.h"
#include "SupportTestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <string>
#include <vector>

using namespace brindle;
using brindle::testing::writeFile;

namespace {

const std::string kMarker = "\n\xE2\x80\xA6[truncated]";
const std::string kReplacement = "\xEF\xBF\xBD";

// A one-page PDF; `text` empty gives a page with no text at all. `encrypt` adds the standard
// security handler with a user password that is not the empty one, as a protected PDF has.
std::string tinyPdf(const std::string& text, bool encrypt = false) {
    const std::string stream = text.empty() ? "" : "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    if (encrypt)
        objects.push_back("<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, '7') + "> /U <" +
                          std::string(64, '3') + "> >>");
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
           (encrypt ? " /Encrypt 6 0 R /ID [<" + std::string(32, 'a') + "> <" + std::string(32, 'a') + ">]" : "") +
           " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// tinyPdf(text) with a stream of `hole` bytes before its cross-reference table, as an image or an
// embedded file would lie there, left as a hole in the file (it reads as zeros): a PDF of that
// size whose pages are those of tinyPdf.
std::filesystem::path writePdfWithHole(const std::string& name, const std::string& text, std::uintmax_t hole) {
    const std::string pdf = tinyPdf(text);
    const std::size_t xref = pdf.find("xref\n");
    const std::string opening = "6 0 obj\n<< /Length " + std::to_string(hole) + " >>\nstream\n";
    const std::string closing = "\nendstream\nendobj\n";
    const std::uintmax_t table = xref + opening.size() + hole + closing.size();
    const std::size_t at = pdf.rfind("startxref\n") + 10;
    const auto path = writeFile(name, pdf.substr(0, xref) + opening);
    std::filesystem::resize_file(path, xref + opening.size() + hole);
    std::ofstream(path, std::ios::binary | std::ios::app)
        << closing << pdf.substr(xref, at - xref) << table << "\n%%EOF\n";
    return path;
}

std::string errorOf(const std::filesystem::path& path) {
    try {
        FileTextExtractor::extract(path);
    } catch (const ExtractError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(FileTextExtractor, ReadsTextMarkdownAndCode) {
    EXPECT_EQ(FileTextExtractor::textExtensions().size(), 79u);
    EXPECT_EQ(FileTextExtractor::extract(writeFile("notes.txt", "héllo\nwörld")), "héllo\nwörld");
    EXPECT_EQ(FileTextExtractor::extract(writeFile("README.MD", "# Title\n")), "# Title\n");
    EXPECT_EQ(FileTextExtractor::extract(writeFile("main.rs", "fn main() {}\n")), "fn main() {}\n");
    EXPECT_EQ(FileTextExtractor::extract(writeFile("empty.json", "")), "");
    // not in our list, but declared as text by the MIME table
    EXPECT_EQ(FileTextExtractor::extract(writeFile("script.pl", "print 1;")), "print 1;");
}

TEST(FileTextExtractor, PdfTextEmptyAndDamaged) {
    const auto text = FileTextExtractor::extract(writeFile("doc.PDF", tinyPdf("Hello PDF world")));
    EXPECT_NE(text.find("Hello PDF world"), std::string::npos) << text;
    EXPECT_EQ(errorOf(writeFile("scan.pdf", tinyPdf(""))), "That PDF has no extractable text.");
    EXPECT_EQ(errorOf(writeFile("broken.pdf", "%PDF-1.4\ngarbage")), "Couldn't read that file.");
    EXPECT_EQ(errorOf(writeFile("missing-dir/none.pdf", "")), "Couldn't read that file.");
}

TEST(FileTextExtractor, RefusesBinaryAndUnknownFiles) {
    EXPECT_EQ(errorOf(writeFile("photo.png", "\x89PNG\r\n\x1a\n")), "That file type isn't supported.");
    EXPECT_EQ(errorOf(writeFile("blob.bin", std::string("\x00\x01", 2))), "That file type isn't supported.");
    // without extension: sniffed
    EXPECT_EQ(FileTextExtractor::extract(writeFile("Makefile", "all:\n\tcc x.c\n")), "all:\n\tcc x.c\n");
    EXPECT_EQ(FileTextExtractor::extract(writeFile("EMPTY", "")), "");
    const auto binary = writeFile("binary", std::string("abc\0def", 7));
    EXPECT_EQ(errorOf(binary), "That file type isn't supported.");
    // ... unless the file system records a text type for it
    if (::setxattr(binary.c_str(), "user.mime_type", "text/plain", 10, 0) == 0) {
        EXPECT_EQ(FileTextExtractor::extract(binary), std::string("abc\0def", 7));
    }
    // a sniff cut inside a multi-byte character still counts as text
    std::string cut(8191, 'a');
    cut += "\xE2\x82\xAC";
    EXPECT_EQ(FileTextExtractor::extract(writeFile("LICENSE", cut)), cut);
    // a FIFO is refused instead of blocking
    const auto fifo = brindle::testing::scratchDirectory() / "pipe.txt";
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
        EXPECT_EQ(errorOf(fifo), "Couldn't read that file.");
    }
}

TEST(FileTextExtractor, TruncatesAtOneHundredThousandCharacters) {
    const std::string exact(100000, 'a');
    EXPECT_EQ(FileTextExtractor::extract(writeFile("exact.txt", exact)), exact);
    EXPECT_EQ(FileTextExtractor::extract(writeFile("over.txt", exact + "b")), exact + kMarker);
    // characters, not bytes: combining sequences count once
    std::string accents;
    for (int i = 0; i < 100001; ++i) accents += "e\xCC\x81";
    const auto out = FileTextExtractor::extract(writeFile("accents.md", accents));
    EXPECT_EQ(out, accents.substr(0, 300000) + kMarker);
}

TEST(FileTextExtractor, MultiByteCharactersAcrossChunks) {
    for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (std::size_t shift = 1; shift < ch.size(); ++shift) {
            const std::string text = std::string(16384 - shift, 'x') + ch + "tail";
            EXPECT_EQ(FileTextExtractor::extract(writeFile("split.txt", text)), text);
        }
    }
}

TEST(FileTextExtractor, InvalidUtf8IsDecodedLossilyFromTheStart) {
    EXPECT_EQ(FileTextExtractor::extract(writeFile("latin1.txt", "caf\xE9 ok")), "caf" + kReplacement + " ok");
    const std::string head(3000, 'z');
    EXPECT_EQ(FileTextExtractor::extract(writeFile("cut.txt", head + "\xF0\x9F\x98")), head + kReplacement);
    // invalid bytes late in a big file: the lossy reread uses at most 400,004 bytes
    std::string big(500000, 'q');
    big[450000] = '\xFF';
    const auto out = FileTextExtractor::extract(writeFile("big.log", big));
    EXPECT_EQ(out, std::string(100000, 'q') + kMarker);
    std::string early(500000, 'q');
    early[10] = '\xFF';
    const auto lossy = FileTextExtractor::lossyBoundedPrefix(writeFile("early.log", early));
    EXPECT_EQ(lossy.size(), 400004u - 1 + kReplacement.size());
}

TEST(FileTextExtractor, Utf8Helpers) {
    using B = std::vector<std::uint8_t>;
    EXPECT_EQ(FileTextExtractor::incompleteUTF8TailCount(B{0xE2, 0x82}), 2u);
    EXPECT_EQ(FileTextExtractor::incompleteUTF8TailCount(B{0xE2, 0x82, 0xAC}), 0u);
    EXPECT_EQ(FileTextExtractor::incompleteUTF8TailCount(B{0x80, 0x80, 0x80, 0x80}), 0u);
    EXPECT_EQ(FileTextExtractor::incompleteUTF8TailCount(B{'a', 'b'}), 0u);
    EXPECT_EQ(FileTextExtractor::incompleteUTF8TailCount(B{'a', 0xF0, 0x9F, 0x98}), 3u);
    const auto tail = FileTextExtractor::decodeUTF8(B{'a', 0xE2, 0x82}, true);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->first, "a");
    EXPECT_EQ(tail->second, (B{0xE2, 0x82}));
    EXPECT_FALSE(FileTextExtractor::decodeUTF8(B{'a', 0xE2, 0x82}, false));
    EXPECT_FALSE(FileTextExtractor::decodeUTF8(B{0xC0, 0xAF}, true)); // overlong
    EXPECT_FALSE(FileTextExtractor::decodeUTF8(B{0xED, 0xA0, 0x80}, true)); // surrogate
}

// What the composer's file picker makes of a chosen file: a PDF or text file becomes its text
// under the file's name; a damaged PDF, a PDF without text, a type it cannot read and a PDF over
// the size limit fail with the reason and the file's name.
TEST(AttachmentPicker, FilesBecomeTextAndBadFilesSayWhy) {
    auto notes = AttachmentPicker::file(writeFile("notes.md", "# Plan\n"));
    ASSERT_EQ(notes.kind, AttachmentPicker::FileResult::Kind::picked);
    EXPECT_EQ(notes.name, "notes.md");
    EXPECT_EQ(notes.text, "# Plan\n");
    auto pdf = AttachmentPicker::file(writeFile("report.pdf", tinyPdf("Quarterly figures")));
    ASSERT_EQ(pdf.kind, AttachmentPicker::FileResult::Kind::picked);
    EXPECT_NE(pdf.text.find("Quarterly figures"), std::string::npos);

    // A large text file is read only as far as the character limit.
    const auto log = writeFile("big.log", std::string(1 << 20, 'a'));
    std::filesystem::resize_file(log, 200ull << 20); // sparse zeros past the first megabyte, never read
    auto large = AttachmentPicker::file(log);
    ASSERT_EQ(large.kind, AttachmentPicker::FileResult::Kind::picked);
    EXPECT_LT(large.text.size(), 200'000u);
    // So is a large PDF (a book of scanned plates): its pages are read only until their text is
    // past the limit. Before, a PDF over 100 MB was refused as too large to attach.
    auto book = AttachmentPicker::file(writePdfWithHole("book.pdf", "Chapter One", 150ull << 20));
    ASSERT_EQ(book.kind, AttachmentPicker::FileResult::Kind::picked) << book.message;
    EXPECT_NE(book.text.find("Chapter One"), std::string::npos);

    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);
    const auto folder = brindle::testing::scratchDirectory() / "folder.txt";
    std::filesystem::create_directories(folder);
    const auto huge = writeFile("huge.pdf", "");
    std::filesystem::resize_file(huge, 4ull << 20);
    struct Case {
        std::filesystem::path file;
        const char* message;
    } cases[] = {
        {writeFile("noise.pdf", noise), "Couldn't read that file. \u201Cnoise.pdf\u201D is damaged or isn't a PDF."},
        {writeFile("scan.pdf", tinyPdf("")), "That PDF has no extractable text. \u201Cscan.pdf\u201D may hold only scanned pages."},
        // Before, a PDF that needs a password was called damaged.
        {writeFile("locked.pdf", tinyPdf("Secret figures", true)),
         "Couldn't read that file. \u201Clocked.pdf\u201D is protected by a password: open it, save a copy without the "
         "password, and attach that."},
        {writeFile("photo.png", "\x89PNG\r\n\x1a\n"), "That file type isn't supported. \u201Cphoto.png\u201D is neither a PDF nor a text file."},
        {huge, "Couldn't read that file. \u201Chuge.pdf\u201D is damaged or isn't a PDF."},
        {folder, "\u201Cfolder.txt\u201D isn't a file."},
    };
    for (const auto& c : cases) {
        auto result = AttachmentPicker::file(c.file);
        EXPECT_EQ(result.kind, AttachmentPicker::FileResult::Kind::failed) << c.file;
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.text.empty());
    }
    // A file of a text type is attached as the extractor reads it: an empty one with no text, one
    // of other bytes decoded with a replacement character for each that is not UTF-8. Before, both
    // were refused ("is empty: there is nothing in it to send.", "holds binary data, not text.").
    const std::pair<std::filesystem::path, std::string> read[] = {
        {writeFile("empty.txt", ""), ""},
        {writeFile("dump.txt", std::string("\0\x01\x02\xff\xfe data", 10)), std::string("\0\x01\x02", 3) + "\uFFFD\uFFFD data"},
    };
    for (const auto& [path, text] : read) {
        auto result = AttachmentPicker::file(path);
        ASSERT_EQ(result.kind, AttachmentPicker::FileResult::Kind::picked) << path << ": " << result.message;
        EXPECT_EQ(result.name, path.filename().string());
        EXPECT_EQ(result.text, text);
    }
}
