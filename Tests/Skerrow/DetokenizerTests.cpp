// Streaming detokenizer: Gemma byte tokens, byte-level pieces, barriers, and multibyte text
// cut at every byte.
#include <gtest/gtest.h>

#include "../Tokenizers/Fixtures.h"
#include "GenerationFixture.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"

namespace skerrow {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

SkDetokenizer detokenizerFor(const SkTokenizer& t, bool barriers) {
  SkDetokenizer d;
  d.tokenizer = t.tokenizer;
  d.dialect = t.dialect;
  d.specialTokenIDs = t.specialTokenIDs;
  if (barriers) d.barrierTokenIDs = t.structuralMarkerIDs();
  return d;
}

TEST(Detokenizer, GemmaByteRuns) {
  auto v = testing::gemmaVocab();
  SkTokenizer t(v.library());
  auto d = detokenizerFor(t, true);
  EXPECT_EQ(d.push(v.id("<0xE4>")), "");
  EXPECT_EQ(d.push(v.id("<0xB8>")), "");
  EXPECT_EQ(d.push(v.id("<0xAD>")), "");
  EXPECT_EQ(d.push(v.id("\xE2\x96\x81hi")), "\xE4\xB8\xAD hi");

  // An unfinished run before an ordinary piece becomes one U+FFFD per byte ...
  d.push(v.id("<0xe4>"));  // lower-case digits are byte tokens too
  d.push(v.id("<0xB8>"));
  EXPECT_EQ(d.push(v.id("hello")), kFFFD + kFFFD + "hello");
  // ... but nothing at a barrier or at the end of the stream.
  d.push(v.id("<0xE4>"));
  d.push(v.id("<0xB8>"));
  EXPECT_EQ(d.push(v.id("<|channel>")), "");
  d.push(v.id("<0xE4>"));
  EXPECT_EQ(d.finish(), "");

  // A broken run poisons until the next ordinary piece.
  EXPECT_EQ(d.push(v.id("<0xE4>")), "");
  EXPECT_EQ(d.push(v.id("<0x41>")), kFFFD + kFFFD);
  EXPECT_EQ(d.push(v.id("<0xB8>")), kFFFD);
  EXPECT_EQ(d.push(v.id("hello")), "hello");
  EXPECT_EQ(d.push(v.id("<0x41>")), "");
  EXPECT_EQ(d.push(v.id("x")), "Ax");

  EXPECT_EQ(d.push(v.id("<0xABC>")), "<0xABC>");  // seven characters: an ordinary piece
  EXPECT_EQ(d.push(99999), "");                   // no piece
  EXPECT_EQ(d.push(v.id("<eos>")), "");           // special, not a barrier
}

TEST(Detokenizer, ByteLevelPieces) {
  auto v = testing::qwenVocab();
  SkTokenizer t(v.library());
  auto d = detokenizerFor(t, true);
  EXPECT_EQ(d.push(v.id("\xC3\xA4\xC2\xB8")), "");
  EXPECT_EQ(d.push(v.id("\xC5\x83")), "\xE4\xB8\xAD");
  EXPECT_EQ(d.push(v.id("A")), "A");
  EXPECT_EQ(d.push(v.id("\xC3\xBF")), "");  // 0xFF is dropped
  EXPECT_EQ(d.push(v.id("B")), "B");
  EXPECT_EQ(d.push(v.id("plain text")), "plain text");  // a space is outside the alphabet: raw bytes
  EXPECT_EQ(d.push(v.id("\xC4\xA0world")), " world");
  // A special id that is not a barrier keeps held bytes; a barrier drops an unfinished tail.
  d.push(v.id("\xC3\xA4\xC2\xB8"));
  EXPECT_EQ(d.push(v.id("<|im_end|>")), "");
  EXPECT_EQ(d.push(v.id("\xC5\x83")), "\xE4\xB8\xAD");
  d.push(v.id("\xC3\xA4\xC2\xB8"));
  EXPECT_EQ(d.push(v.id("<think>")), "");
  EXPECT_EQ(d.push(v.id("\xC5\x83")), "");  // the lone continuation byte is dropped

  // A lead byte whose next byte cannot continue it starts no character: the text after it is
  // released at once, not held until more bytes come, and is not lost at a barrier or the end.
  EXPECT_EQ(d.push(v.id("\xC3\xA4")), "");  // 0xE4 alone: still possibly a character
  EXPECT_EQ(d.push(v.id("A")), "A");
  d.push(v.id("\xC3\xB0"));  // 0xF0
  EXPECT_EQ(d.push(v.id("<think>")), "");
  d.push(v.id("\xC3\xB0"));
  EXPECT_EQ(d.push(v.id("A")), "A");
  d.push(v.id("\xC3\xA4"));
  EXPECT_EQ(d.push(v.id("A")) + d.finish(), "A");
}

TEST(Detokenizer, MultibyteTextCutAtEveryByte) {
  // Every split of the bytes into two chunks gives the same text back, whole characters only.
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    PartialByteBuffer b;
    b.bytes.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string first = b.drainCompleteUTF8();
    b.bytes.insert(b.bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(cut), text.end());
    std::string second = b.drainCompleteUTF8();
    EXPECT_EQ(first + second, text) << cut;
    EXPECT_TRUE(b.bytes.empty());
    ByteFallbackRun run;
    std::string out;
    for (size_t i = 0; i < cut; ++i) out += run.push(static_cast<uint8_t>(text[i]));
    std::string head = run.commit(true);
    // The run gives the prefix when it ends on a character boundary, nothing otherwise.
    bool boundary = cut == text.size() || (static_cast<uint8_t>(text[cut]) & 0xC0) != 0x80;
    EXPECT_EQ(out + head, boundary ? text.substr(0, cut) : "") << cut;
  }
  PartialByteBuffer bad;
  bad.bytes = {0xED, 0xA0, 0x80, 'x', 0xC0, 0xAF, 'y'};  // a surrogate and an overlong form are dropped
  EXPECT_EQ(bad.drainCompleteUTF8(), "xy");
}

// Qwen 3's byte-level vocabulary: ids whose bytes hold a lead byte that the next byte cannot
// continue. The hub's decoder writes U+FFFD for the broken lead; ours drops it, and keeps every
// character after it (the texts below are the hub's decodes without their U+FFFD).
TEST(Detokenizer, RealByteLevelVocabularyKeepsTheTextAfterABrokenLead) {
  auto lib = tokenizers::testing::fixtureTokenizer("qwen3");
  SKIP_WITHOUT_FIXTURE(lib, "qwen3");
  SkTokenizer t(lib);
  const struct {
    std::vector<int32_t> ids;
    std::string text;
  } cases[] = {{{161, 76}, "m"},
               {{19634, 157, 215}, " intellectual\x1b"},
               {{148507, 119953, 156, 8}, "\xE2\x9D\xA1\xE6\xB3\x96)"},
               {{92, 87, 11, 171, 25}, "}x,:"}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.decode(c.ids, true), c.text);
    auto d = detokenizerFor(t, true);
    std::string streamed;
    for (int32_t id : c.ids) streamed += d.push(id);
    EXPECT_EQ(streamed + d.finish(), c.text);
  }
}

TEST(Detokenizer, RealGemmaVocabularyStreamsWholeCharacters) {
  // Gemma 3's vocabulary has the same piece encoding (U+2581 spaces, byte-fallback tokens).
  auto lib = tokenizers::testing::fixtureTokenizer("gemma3");
  SKIP_WITHOUT_FIXTURE(lib, "gemma3");
  const std::string text = "Grüße aus Köln \xF0\x9F\xA6\x94 und \xE4\xB8\xAD\xE6\x96\x87 \xF0\x90\x8D\x88!";
  auto ids = lib->encode(text, false);
  SkDetokenizer d;
  d.tokenizer = lib;
  d.dialect = ChatDialect::gemma;
  d.skipSpecialTokens = false;
  std::string streamed;
  int byteTokens = 0;
  for (auto id : ids) {
    byteTokens += GemmaDecoding::isByteFallback(lib->convertIdToToken(id).value_or(""));
    std::string piece = d.push(static_cast<int32_t>(id));
    PartialByteBuffer check;
    check.bytes.assign(piece.begin(), piece.end());
    EXPECT_EQ(check.drainCompleteUTF8(), piece) << "broken character";
    streamed += piece;
  }
  streamed += d.finish();
  EXPECT_EQ(streamed, text);
  EXPECT_GT(byteTokens, 0);  // the rare characters arrive as byte runs
}

TEST(Detokenizer, EmitCursor) {
  SkEmitCursor c;
  EXPECT_EQ(c.commit("Hel"), "Hel");
  EXPECT_EQ(c.commit("Hello"), "lo");
  EXPECT_EQ(c.commit("Help"), "p");
  EXPECT_EQ(c.emitted, "Help");
  // Counted in whole characters up to canonical equivalence: a combining accent joins the
  // letter before it, so that letter is handed out again with it.
  EXPECT_EQ(c.commit("Help e"), " e");
  EXPECT_EQ(c.commit("Help e\xCC\x81!"), "e\xCC\x81!");
  EXPECT_EQ(c.commit("Help \xC3\xA9!?"), "?");
  EXPECT_EQ(SkEmitCursor::holdingTrailingReplacements("ab" + kFFFD + kFFFD), "ab");
  EXPECT_EQ(SkEmitCursor::holdingTrailingReplacements("a" + kFFFD + "b"), "a" + kFFFD + "b");
}

}  // namespace
}  // namespace skerrow
