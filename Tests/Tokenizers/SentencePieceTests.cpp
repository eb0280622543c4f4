// Folders with only a SentencePiece tokenizer.model: a tiny model is trained with the
// library's own trainer, then read through the tokenizer.
#include "Fixtures.h"

#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>

#ifdef BRINDLE_TOKENIZERS_SENTENCEPIECE
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>
#endif

#include <fstream>

using namespace tokenizers;
using namespace tokenizers::testing;

namespace {

#ifdef BRINDLE_TOKENIZERS_SENTENCEPIECE

TEST(SentencePiece, ReadsModelOnlyFolders) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "tokenizer-tests" / "sentencepiece";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        std::ofstream corpus(dir / "corpus.txt");
        for (int i = 0; i < 50; ++i)
            corpus << "the cat sat on the mat\nhello world, the world is wide\nsmall models tokenize small texts\n";
    }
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
    std::vector<int64_t> expected{1};
    expected.insert(expected.end(), reference.begin(), reference.end());
    EXPECT_EQ(tok->encode(text, true), expected);
    EXPECT_EQ(tok->encode(text, false), std::vector<int64_t>(expected.begin() + 1, expected.end()));
    EXPECT_EQ(tok->decode(tok->encode(text, false), false), text);

    // Control pieces are special tokens: found in text, kept or skipped when decoding.
    auto ids = tok->encode("<s>hello</s>", false);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 2);
    EXPECT_EQ(tok->decode(ids, false), "<s>hello</s>");
    EXPECT_EQ(tok->decode(ids, true), "hello");
    EXPECT_EQ(tok->convertTokenToId("</s>"), 2);
    EXPECT_EQ(tok->unknownToken(), "<unk>");
    EXPECT_FALSE(tok->convertTokenToId("no such piece"));
    EXPECT_EQ(tok->convertIdToToken(1), "<s>");

    std::ofstream(dir / "tokenizer.model", std::ios::trunc) << "not a model";
    EXPECT_THROW(Tokenizer::fromDirectory(dir), TokenizerFileError);
    std::filesystem::remove_all(dir);
}

#else

TEST(SentencePiece, ReadsModelOnlyFolders) { GTEST_SKIP() << "built without libsentencepiece-dev"; }

#endif

} // namespace
