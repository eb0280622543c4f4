// The completion loop over a fake producer: prefill paths, stop rules, results and errors.
#include <gtest/gtest.h>

#include "../Tokenizers/Fixtures.h"
#include "GenerationFixture.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"

namespace skerrow {
namespace {

using testing::ChunkedFakeProducer;
using testing::FakeProducer;

struct Outcome {
  RawDecodeResult result;
  std::vector<RawDecodeProgress> events;
  // Joins token and tail events, so text held back during the run and released at its end is
  // counted too.
  std::string text() const {
    std::string s;
    for (const auto& e : events)
      if (e.kind != RawDecodeProgress::Kind::prefill) s += e.text;
    return s;
  }
  int tokenEvents() const {
    int n = 0;
    for (const auto& e : events) n += e.kind == RawDecodeProgress::Kind::token;
    return n;
  }
};

// The members initialize one another in declaration order: `tok`, `V` and `prompt` read `vocab`,
// and `scratch` reads `V`, so they must not be reordered. GoogleTest builds a new fixture for each
// test, so a test may change `prompt` freely.
class GenerationLoop : public ::testing::Test {
protected:
  testing::TinyVocab vocab = testing::gemmaVocab();
  SkTokenizer tok{vocab.library()};
  int64_t V = static_cast<int64_t>(vocab.specials.size() + vocab.pieces.size());
  RawCompletionScratch scratch{V, 0.0f};
  std::vector<int32_t> prompt{vocab.id("<bos>"), vocab.id("abc"), vocab.id("x")};

  GenerationConfig greedy(int64_t maxNew = 16) {
    GenerationConfig c;
    c.maxNewTokens = maxNew;
    c.temperature = 0;
    return c;
  }
  // Events are collected by reference while the loop runs. If the run throws, the Outcome is lost
  // with them, so tests of errors look at the producer or the exception instead.
  Outcome run(LogitProducer& p, const GenerationConfig& c, PrefillRuntimeConfig pc = {},
          RawCompletionStart start = RawCompletionStart::reset(), std::function<bool()> stop = {},
          std::stop_token cancel = {}) {
    Outcome r;
    r.result = runRawCompletion(p, tok, prompt, nullptr, c, scratch, pc, start, stop,
                                [&](const RawDecodeProgress& e) { r.events.push_back(e); }, cancel);
    return r;
  }
};

// The prompt's 3 tokens are fed, then "hello" and the world piece, giving kvPosition 5. The stop
// token is chosen from the logits after the fifth token and is counted in newTokens, but it is not
// fed; it is reported as the uncommitted boundary.
TEST_F(GenerationLoop, GreedyRunStopsOnStopTokensWithTheirReasons) {
  struct Case {
    const char* stopToken;
    StopReason reason;
  } cases[] = {{"<eos>", StopReason::eos}, {"<turn|>", StopReason::endOfTurn}, {"<|tool_response>", StopReason::toolCalls}};
  for (const auto& c : cases) {
    FakeProducer p(V, {vocab.id("hello"), vocab.id("\xE2\x96\x81world"), vocab.id(c.stopToken)}, 3);
    auto r = run(p, greedy());
    EXPECT_EQ(r.result.reason, c.reason) << c.stopToken;
    EXPECT_EQ(r.text(), "hello world");
    EXPECT_EQ(r.tokenEvents(), 2);  // the stop token sends no event
    EXPECT_EQ(r.result.newTokens, 3);
    EXPECT_EQ(r.result.kvPosition, 5);
    EXPECT_EQ(r.result.kvBackedTokenIDs,
              (std::vector<int32_t>{prompt[0], prompt[1], prompt[2], vocab.id("hello"), vocab.id("\xE2\x96\x81world")}));
    EXPECT_EQ(r.result.uncommittedBoundaryTokenIDs, std::vector<int32_t>{vocab.id(c.stopToken)});
    EXPECT_EQ(p.fed, r.result.kvBackedTokenIDs);  // every token but the last was fed back
  }
}

TEST_F(GenerationLoop, LimitOfOneAndFirstTokenStop) {
  FakeProducer p(V, {vocab.id("hello")}, 3);
  // The single token allowed is counted but never fed back, so the cached tokens are exactly the
  // prompt and kvPosition stays at 3.
  auto r = run(p, greedy(1));
  EXPECT_EQ(r.result.reason, StopReason::maxTokens);
  EXPECT_EQ(r.result.newTokens, 1);
  EXPECT_EQ(r.result.kvPosition, 3);
  EXPECT_EQ(r.result.kvBackedTokenIDs, prompt);

  FakeProducer q(V, {vocab.id("<eos>")}, 3);
  auto s = run(q, greedy());
  EXPECT_EQ(s.tokenEvents(), 0);
  EXPECT_EQ(s.result.newTokens, 1);
  EXPECT_EQ(s.result.uncommittedBoundaryTokenIDs, std::vector<int32_t>{vocab.id("<eos>")});

  auto c = greedy();
  // An extra stop token is an ordinary piece here, and stopping on it is reported as `eos`, just
  // like the built-in one.
  c.extraStopTokens = {vocab.id("x")};
  FakeProducer e(V, {vocab.id("hello"), vocab.id("x")}, 3);
  EXPECT_EQ(run(e, c).result.reason, StopReason::eos);
}

// Text that could be the start of a stop string must not be sent before the next token settles the
// matter: "ST" waits, and "OP" completes "STOP", so neither reaches the caller. The trailing "abc"
// in the script is never reached.
TEST_F(GenerationLoop, StopStringSplitAcrossTokens) {
  auto c = greedy();
  c.stopStrings = {"STOP"};
  FakeProducer p(V, {vocab.id("hello"), vocab.id("ST"), vocab.id("OP"), vocab.id("abc")}, 3);
  auto r = run(p, c);
  EXPECT_EQ(r.result.reason, StopReason::stopString);
  ASSERT_EQ(r.tokenEvents(), 3);
  // Events 0 to 2 are the prefill steps of the 3-token prompt, so the first generated token is at
  // index 3.
  EXPECT_EQ(r.events[3].text, "hello");
  EXPECT_EQ(r.events[4].text, "");  // "ST" held back
  EXPECT_EQ(r.events[5].text, "");  // stop string found
  EXPECT_EQ(r.events.back().kind, RawDecodeProgress::Kind::token);  // no tail event

  // A held-back prefix that never completes comes out as the tail.
  FakeProducer q(V, {vocab.id("hello"), vocab.id("ST")}, 3);
  // The lambda changes a copy, leaving `c` as it was. The limit of 2 ends the run right after
  // "ST", while that text is still held back.
  auto s = run(q, [&] { auto g = c; g.maxNewTokens = 2; return g; }());
  EXPECT_EQ(s.result.reason, StopReason::maxTokens);
  EXPECT_EQ(s.events.back().kind, RawDecodeProgress::Kind::tail);
  EXPECT_EQ(s.events.back().text, "ST");
}

TEST_F(GenerationLoop, ShouldStopAndCancellation) {
  FakeProducer p(V, {vocab.id("hello"), vocab.id("x"), vocab.id("x")}, 3);
  // The callback asks to stop at once, yet one token is still generated. The reason is the same
  // one that a matched stop string gives.
  auto r = run(p, greedy(), {}, RawCompletionStart::reset(), [] { return true; });
  EXPECT_EQ(r.result.reason, StopReason::stopString);
  EXPECT_EQ(r.result.newTokens, 1);

  std::stop_source source;
  FakeProducer q(V, {vocab.id("hello"), vocab.id("x"), vocab.id("x"), vocab.id("x")}, 3);
  int tokens = 0;
  EXPECT_THROW(runRawCompletion(q, tok, prompt, nullptr, greedy(), scratch, {}, RawCompletionStart::reset(), {},
                                [&](const RawDecodeProgress& e) {
                                  // Cancelling from inside the callback of the second token shows
                                  // the order of work: deliver the token, feed it, then check for
                                  // cancellation. Hence 3 + 2 = 5 fed tokens below, and the
                                  // script's later entries stay unused.
                                  if (e.kind == RawDecodeProgress::Kind::token && ++tokens == 2) source.request_stop();
                                },
                                source.get_token()),
               GenerationCancelled);
  EXPECT_EQ(q.fed.size(), 5u);  // the prompt and both delivered tokens were fed before the check
}

TEST_F(GenerationLoop, ResumeAndPrefillProgress) {
  FakeProducer p(V, {vocab.id("hello"), vocab.id("<eos>")}, 3);
  // Stands in for an earlier run that cached the first prompt token. Without it, the first
  // position fed would be 1 against an empty list and the producer would throw.
  p.fed = {prompt[0]};
  auto r = run(p, greedy(), {}, RawCompletionStart::resume(1));
  EXPECT_EQ(r.result.cachedPromptTokens, 1);
  EXPECT_EQ(r.result.computedPrefillTokens, 2);
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].kind, RawDecodeProgress::Kind::prefill);
  // `done` counts from the start of the prompt, cached part included: 1 cached plus 1 computed
  // gives 2 of 3.
  EXPECT_EQ(r.events[0].done, 2);
  EXPECT_EQ(r.events[0].total, 3);
  EXPECT_EQ(r.events[1].done, 3);
  EXPECT_EQ(r.events[1].total, 3);
  EXPECT_EQ(p.resets, 0);

  // Both ends of the range are refused: 0 means there is nothing to resume, and 3 covers the whole
  // prompt, leaving no token to compute logits from. The producer's own refusal is a
  // runtime_error, so the GeneratorError kind shows that the loop made this check itself.
  for (int64_t bad : {0, 3}) {
    FakeProducer q(V, {}, 3);
    try {
      run(q, greedy(), {}, RawCompletionStart::resume(bad));
      ADD_FAILURE();
    } catch (const GeneratorError& e) {
      EXPECT_EQ(e.kind(), GeneratorError::Kind::invalidContinuation);
      EXPECT_TRUE(q.fed.empty() && q.resets == 0);
    }
  }
}

TEST_F(GenerationLoop, RequestErrorsBeforeTheProducerIsTouched) {
  FakeProducer p(V, {vocab.id("hello")}, 3);
  // The limit is inclusive: 3 + 16 = 19 fits exactly, while 3 + 17 = 20 does not.
  p.window = 3 + 16;
  EXPECT_NO_THROW(run(p, greedy(16)));
  try {
    run(p, greedy(17));
    ADD_FAILURE();
  } catch (const GeneratorError& e) {
    EXPECT_STREQ(e.what(), "context overflow: prompt 3 + maxNew 17 exceeds maxContext 19");
  }
  auto bad = greedy(0);
  EXPECT_THROW(run(p, bad), GeneratorError);
  // Empties the fixture's shared prompt, so this has to come after the checks that need its 3
  // tokens.
  prompt.clear();
  EXPECT_THROW(run(p, greedy()), GeneratorError);
  EXPECT_EQ(GeneratorError::contextOverflow(5000, 8192, 8192).what(),
            std::string("context overflow: prompt 5000 + maxNew 8192 exceeds maxContext 8192"));
}

TEST_F(GenerationLoop, ChunkedPrefillAndSeeds) {
  // Chunks of 2 over a 3-token prompt leave a shorter last chunk, so the uneven case is covered
  // too.
  PrefillRuntimeConfig chunked{PrefillRuntimeConfig::Mode::chunked, 2};
  FakeProducer plain(V, {vocab.id("hello")}, 3);
  try {
    run(plain, greedy(), chunked);
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_STREQ(e.what(), "chunked prefill requires a ChunkedPrefillRunner-backed runtime");
  }
  // The prefill-only path falls back to token-by-token feeding instead.
  runRawPrefill(plain, prompt, scratch, chunked, RawCompletionStart::reset());
  EXPECT_EQ(plain.fed, prompt);

  // One producer serves all the runs below. Each starts with a reset, which empties `fed` and so
  // replays the script from its first entry.
  ChunkedFakeProducer c(V, {vocab.id("hello"), vocab.id("<eos>")}, 3);
  auto r = run(c, greedy(), chunked);
  EXPECT_EQ(r.text(), "hello");
  EXPECT_EQ(r.result.kvBackedTokenIDs.size(), 4u);

  c.fusedOn = true;
  // The prefill now answers with a token instead of pointing to the logits, and the visible text
  // has to stay the same.
  r = run(c, greedy(), chunked);  // greedy seed accepted for a pure greedy run
  EXPECT_EQ(r.text(), "hello");
  auto sampling = greedy();
  // A fused head yields just its top token, which leaves nothing to sample from, so a non-zero
  // temperature has to be refused.
  sampling.temperature = 0.7f;
  try {
    run(c, sampling, chunked);
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_STREQ(e.what(), "the fused-head producer cannot serve this sampling configuration; use a logits head");
  }
  c.fusedOn = false;
  // With `fusedOn` off the loop requests logits, and the producer returns a token regardless. The
  // loop must report the mismatch rather than accept the seed; the message carries the id of
  // "hello", which is 20.
  c.answerGreedyAnyway = true;
  try {
    run(c, greedy(), chunked);
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_EQ(std::string(e.what()), "RawCompletion chunked prefill requested logits but producer returned greedyToken(" +
                                         std::to_string(vocab.id("hello")) + ")");
  }
}

TEST_F(GenerationLoop, MultimodalInputNeedsAMultimodalRunner) {
  // The input is never read when the producer cannot take it.
  int placeholder = 0;
  // A non-null pointer is enough to ask for multimodal prefill. It points at a plain int, so
  // reading through it would be invalid: the check on the producer's type must come first.
  const auto* input = reinterpret_cast<const MultimodalPrefillInput*>(&placeholder);
  ChunkedFakeProducer p(V, {vocab.id("hello")}, 3);
  try {
    runRawCompletion(p, tok, prompt, input, greedy(), scratch, {}, RawCompletionStart::reset(), {}, {});
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_STREQ(e.what(), "multimodal prefill requires a MultimodalPrefillRunner-backed runtime");
  }
}

TEST_F(GenerationLoop, SeededSamplingIsReproducible) {
  auto c = greedy(12);
  // The favoured logit is 8 and the others 0. Dividing by 5 gives 1.6, and e^1.6 is about 5, so
  // under a plain softmax over 34 tokens the favourite gets roughly 13%. The draws therefore
  // depend on the seed, not on the largest logit.
  c.temperature = 5.0f;  // nearly flat over the fake logits
  c.seed = 1234;
  auto once = [&] {
    // An empty script means that `fallback` is favoured at every generated position.
    FakeProducer p(V, {}, 3);
    p.fallback = vocab.id("x");
    return run(p, c).result.kvBackedTokenIDs;
  };
  auto a = once(), b = once();
  EXPECT_EQ(a, b);
  c.seed = 99;
  FakeProducer p(V, {}, 3);
  EXPECT_NE(run(p, c).result.kvBackedTokenIDs, a);
}

// The bytes E4 B8 AD arrive as three tokens and form one character, so the decoder has to hold the
// first two back. The second E4 is a lead byte with nothing after it when the turn ends.
TEST_F(GenerationLoop, MultibyteTextFromByteTokensIsWhole) {
  FakeProducer p(V, {vocab.id("<0xE4>"), vocab.id("<0xB8>"), vocab.id("<0xAD>"), vocab.id("\xE2\x96\x81hi"),
                     vocab.id("<0xE4>"), vocab.id("<turn|>")},
                 3);
  auto r = run(p, greedy());
  EXPECT_EQ(r.text(), "\xE4\xB8\xAD hi");  // the unfinished last character is dropped at the end
}

TEST(GenerationLoopRealTokenizer, StreamsWholeCharactersUpToAStopString) {
  auto lib = tokenizers::testing::fixtureTokenizer("qwen3");
  SKIP_WITHOUT_FIXTURE(lib, "qwen3");
  SkTokenizer tok(lib);
  auto script = tok.encode("Grüße, 世界 🙂 and ENDING here", false);
  // The encoded text has no end marker of its own; this token is what ends the second run below.
  script.push_back(tok.endOfTurnID);
  auto prompt = tok.encode(tok.applyChatTemplate({SkTokenizer::Message(SkTokenizer::Role::user, "hi")}), false);
  // The added tokens lie past the base vocabulary: size the logits by the largest id.
  const auto vocab = std::max<int64_t>(static_cast<int64_t>(lib->vocabularySize()), tok.endOfTurnID + 1);
  // The prompt length has to be the real encoded length, or the script would start too early or
  // too late.
  FakeProducer p(vocab, script, static_cast<int64_t>(prompt.size()));
  RawCompletionScratch scratch(vocab, 0);
  GenerationConfig c;
  c.temperature = 0;
  // Matches inside "ENDING", so the stop need not fall on a word boundary. The text before it,
  // including the space, must still be delivered.
  c.stopStrings = {"END"};
  std::string streamed;
  auto r = runRawCompletion(p, tok, prompt, nullptr, c, scratch, {}, RawCompletionStart::reset(), {},
                            [&](const RawDecodeProgress& e) {
                              if (e.kind == RawDecodeProgress::Kind::prefill) return;
                              // Every piece is whole UTF-8.
                              PartialByteBuffer check;
                              // drainCompleteUTF8 gives back only finished characters, so getting
                              // the whole piece back proves that no character was cut at its end.
                              check.bytes.assign(e.text.begin(), e.text.end());
                              EXPECT_EQ(check.drainCompleteUTF8(), e.text);
                              streamed += e.text;
                            });
  EXPECT_EQ(r.reason, StopReason::stopString);
  EXPECT_EQ(streamed, "Grüße, 世界 🙂 and ");

  // Without the stop string the run ends on the end-of-turn token with the whole text.
  c.stopStrings.clear();
  // The callback appends to this string, so the first run's text has to go before the second run
  // starts.
  streamed.clear();
  FakeProducer q(vocab, script, static_cast<int64_t>(prompt.size()));
  r = runRawCompletion(q, tok, prompt, nullptr, c, scratch, {}, RawCompletionStart::reset(), {},
                       [&](const RawDecodeProgress& e) {
                         if (e.kind != RawDecodeProgress::Kind::prefill) streamed += e.text;
                       });
  EXPECT_EQ(r.reason, StopReason::endOfTurn);
  EXPECT_EQ(streamed, "Grüße, 世界 🙂 and ENDING here");
  // The count includes the end-of-turn token, although it adds nothing to the text.
  EXPECT_EQ(r.newTokens, static_cast<int64_t>(script.size()));
}

}  // namespace
}  // namespace skerrow
