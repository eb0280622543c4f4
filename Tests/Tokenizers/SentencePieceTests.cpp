// Folders with only a SentencePiece tokenizer.model: a tiny model is trained with the
// library's own trainer, then read through the tokenizer.
#include "Fixtures.h"

#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>

#ifdef BRINDLE_TOKENIZERS_SENTENCEPIECE
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>
#endif

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

#ifdef BRINDLE_TOKENIZERS_SENTENCEPIECE

// Trains a tiny model, loads the same tokenizer.model through the library and through
// Tokenizer::fromDirectory, and compares the two; the later checks cover control pieces, unknown
// text and a damaged model. The folder is emptied first because a failed ASSERT returns before the
// clean-up at the end.
TEST(SentencePiece, ReadsModelOnlyFolders) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "tokenizer-tests" / "sentencepiece";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the stream, so the corpus is flushed to disk before the trainer
        // opens it.
        std::ofstream corpus(dir / "corpus.txt");
        for (int i = 0; i < 50; ++i)
            corpus << "the cat sat on the mat\nhello world, the world is wide\nsmall models tokenize small texts\n";
    }
    // The ids set here are used as literals below: 0 for unknown, 1 for begin and 2 for end of
    // sequence, with -1 turning padding off. Without hard_vocab_limit=false, training would fail
    // if this small corpus could not fill the requested 40 pieces.
    auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + (dir / "corpus.txt").string() + " --model_prefix=" + (dir / "tokenizer").string() +
        " --vocab_size=40 --hard_vocab_limit=false --model_type=unigram --character_coverage=1.0"
        " --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=-1 --minloglevel=2");
    ASSERT_TRUE(status.ok()) << status.ToString();
    sentencepiece::SentencePieceProcessor sp;
    ASSERT_TRUE(sp.Load((dir / "tokenizer.model").string()).ok());

    auto tok = Tokenizer::fromDirectory(dir);
    std::string text = "the small cat, hello world";
    std::vector<int> reference;
    ASSERT_TRUE(sp.Encode(text, &reference).ok());
    // The library's Encode adds no control pieces by default, so the begin id 1 is put in front by
    // hand. That is the sequence encode must give with special tokens on; without them the first
    // element is dropped again.
    std::vector<int64_t> expected{1};
    expected.insert(expected.end(), reference.begin(), reference.end());
    EXPECT_EQ(tok->encode(text, true), expected);
    EXPECT_EQ(tok->encode(text, false), std::vector<int64_t>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(tok->decode(tok->encode(text, false), false), text);

    // Control pieces are special tokens: found in text, kept or skipped when decoding. As the
    // hub's converted tokenizer.json files decode them, only the text's first word loses its
    // word-start space; a word after a control piece keeps it.
    auto ids = tok->encode("<s>hello</s>", false);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 2);
    EXPECT_EQ(tok->decode(ids, false), "<s> hello</s>");
    EXPECT_EQ(tok->decode(ids, true), "hello");
    // Built by hand as "hello", id 2, "the world". The second part is encoded on its own, so its
    // first piece carries a word-start mark, and its space must survive whether id 2 is written or
    // skipped.
    auto two = tok->encode("hello", false);
    two.push_back(2);
    for (auto id : tok->encode("the world", false)) two.push_back(id);
    EXPECT_EQ(tok->decode(two, false), "hello</s> the world");
    EXPECT_EQ(tok->decode(two, true), "hello the world");
    // The unknown piece is special too: written as its text, left out when skipping.
    auto unknown = tok->encode("cat \xE2\x98\x83 mat", false);
    // The snowman U+2603 does not occur in the corpus, so it has no piece and must come out as id
    // 0.
    EXPECT_NE(std::find(unknown.begin(), unknown.end(), 0), unknown.end());
    // These bytes are U+2047, which the library itself writes for an unknown piece by default. The
    // tokenizer writes the piece's own text "<unk>" instead.
    EXPECT_EQ(tok->decode(unknown, false).find("\xE2\x81\x87"), std::string::npos) << tok->decode(unknown, false);
    EXPECT_NE(tok->decode(unknown, false).find("<unk>"), std::string::npos) << tok->decode(unknown, false);
    EXPECT_EQ(tok->decode(unknown, true).find("<unk>"), std::string::npos) << tok->decode(unknown, true);
    EXPECT_EQ(tok->encode("<unk>", false), std::vector<int64_t>{0});
    EXPECT_EQ(tok->convertTokenToId("</s>"), 2);
    EXPECT_EQ(tok->unknownToken(), "<unk>");
    // A look-up that finds nothing gives an empty result; it does not fall back to the unknown id
    // 0.
    EXPECT_FALSE(tok->convertTokenToId("no such piece"));
    EXPECT_EQ(tok->convertIdToToken(1), "<s>");

    // The temporary stream is closed at the end of this statement, so the overwritten model is
    // complete on disk before it is loaded again.
    std::ofstream(dir / "tokenizer.model", std::ios::trunc) << "not a model";
    EXPECT_THROW(Tokenizer::fromDirectory(dir), TokenizerFileError);
    std::filesystem::remove_all(dir);
}

// The length-delimited field `field` of a serialized protobuf message, or empty.
std::string protoField(std::string_view msg, uint32_t field) {
    size_t p = 0;
    // Reads seven bits per byte, lowest group first, until a byte without its high bit. The bytes
    // AC 02 give 0x2C + (2 << 7) = 300. The shift limit stops after ten bytes, and the end of the
    // message ends the number early. It moves the shared cursor p.
    auto varint = [&]() -> uint64_t {
        uint64_t v = 0;
        for (int shift = 0; p < msg.size() && shift < 64; shift += 7) {
            uint8_t b = static_cast<uint8_t>(msg[p++]);
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    };
    while (p < msg.size()) {
        uint64_t tag = varint();
        // The low three bits of a tag hold the wire type and the rest the field number: 0x1A is
        // type 2, field 3.
        uint32_t type = tag & 7;
        // A skipped value must be passed over exactly, or the next tag would be read from the
        // middle of it. An unknown type has no known length, so it ends the search with an empty
        // result.
        if (type == 0) varint();
        else if (type == 1) p += 8;
        else if (type == 5) p += 4;
        else if (type == 2) {
            // The cursor now stands on the payload. The first field with the wanted number wins,
            // and substr shortens a length that runs past the end of the message.
            size_t len = static_cast<size_t>(varint());
            if ((tag >> 3) == field) return std::string(msg.substr(p, len));
            p += len;
        } else return {};
    }
    return {};
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. A remainder of one or two
// bytes is padded with "=": "M" is 0x4D, so the digits are 19 and 16 and the result is "TQ==".
std::string base64(std::string_view in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i, not subtracting from the unsigned size, keeps inputs shorter than three bytes
    // from wrapping around.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their
        // neighbours.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out += table[(v >> (6 * k)) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A SentencePiece Unigram model converted to tokenizer.json (its precompiled NFKC character map
// as the normalizer) encodes like the library itself.
TEST(SentencePiece, PrecompiledCharacterMapMatchesTheLibrary) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "tokenizer-tests" / "precompiled";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        std::ofstream corpus(dir / "corpus.txt");
        for (int i = 0; i < 50; ++i) corpus << "fine abc 123 office file cafe caf\u00e9 one two\nthe fifth office of ABC\n";
    }
    // The nmt_nfkc rule puts the character map, which is taken out below, into the model.
    auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + (dir / "corpus.txt").string() + " --model_prefix=" + (dir / "m").string() +
        " --vocab_size=45 --hard_vocab_limit=false --model_type=unigram --character_coverage=1.0"
        " --normalization_rule_name=nmt_nfkc --minloglevel=2");
    ASSERT_TRUE(status.ok()) << status.ToString();
    std::string proto = readText(dir / "m.model");
    sentencepiece::SentencePieceProcessor sp;
    ASSERT_TRUE(sp.LoadFromSerializedProto(proto).ok());
    // In a serialized model, field 3 is the normalizer settings and field 2 inside it the
    // precompiled character map. protoField returns an empty string for a field it does not find,
    // hence the check that follows.
    std::string charsmap = protoField(protoField(proto, 3), 2);
    ASSERT_FALSE(charsmap.empty());

    // A piece's place in the array is its id, so the pieces are added in id order, each as a
    // [piece, score] pair.
    nlohmann::json vocab = nlohmann::json::array();
    for (int i = 0; i < sp.GetPieceSize(); ++i) vocab.push_back({sp.IdToPiece(i), sp.GetScore(i)});
    nlohmann::json json = {
        {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", base64(charsmap)}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", sp.unk_id()}, {"vocab", vocab}}},
    };
    auto tok = Tokenizer::fromFiles(json.dump());
    for (std::string text : {"fine office", "\uFF41\uFF42\uFF43 \uFF11\uFF12\uFF13", "\uFB01ne \uFB03ce", "\u2460 one", "cafe\u0301 caf\u00e9", "ＡＢＣ"}) {
        std::vector<int> reference;
        ASSERT_TRUE(sp.Encode(text, &reference).ok());
        EXPECT_EQ(tok->encode(text, false), std::vector<int64_t>(reference.begin(), reference.end())) << text;
    }
    std::filesystem::remove_all(dir);
}

#else

// Keeps the test's name in builds without the library, so it is reported as skipped instead of
// vanishing.
TEST(SentencePiece, ReadsModelOnlyFolders) { GTEST_SKIP() << "built without libsentencepiece-dev"; }

#endif

} // namespace
