// The engine tokenizer: dialect detection, special tokens, encode and decode, folder search,
// load sharing, chat rendering and continuations; on tokenizers written here and on real files.
#include <gtest/gtest.h>

#include "../Tokenizers/Fixtures.h"
#include "GenerationFixture.h"
#include "Skerrow/Tokenization/SkDetokenizer.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

#include <algorithm>

#include <atomic>
#include <fstream>
#include <thread>

namespace skerrow {
namespace {

using Role = SkTokenizer::Role;
using Msg = SkTokenizer::Message;

// Gives the message of the SkTokenizerError thrown while building a tokenizer from the vocabulary,
// or an empty string when building succeeds, so a vocabulary that is wrongly accepted fails the
// text comparison in the caller. Exceptions of other types pass through and fail the test.
std::string missingTokenError(const testing::TinyVocab& v) {
  try {
    SkTokenizer t(v.library());
  } catch (const SkTokenizerError& e) {
    return e.what();
  }
  return "";
}

TEST(EngineTokenizer, DialectDetectionAndResolvers) {
  auto g = testing::gemmaVocab();
  SkTokenizer gemma(g.library());
  EXPECT_EQ(gemma.dialect, ChatDialect::gemma);
  // The response opener is a stop token beside the end markers: the tool's result has to be
  // supplied from that point, and the tool-result continuation tested below begins with this same
  // token.
  EXPECT_EQ(gemma.stopTokenIDs, (std::unordered_set<int32_t>{g.id("<eos>"), g.id("<turn|>"), g.id("<|tool_response>")}));
  EXPECT_EQ(gemma.bosPrefixID, g.id("<bos>"));
  EXPECT_FALSE(gemma.thinkStartID);
  EXPECT_EQ(gemma.vocabSize, 262144);

  auto q = testing::qwenVocab();
  SkTokenizer qwen(q.library());
  EXPECT_EQ(qwen.dialect, ChatDialect::chatml);
  EXPECT_EQ(qwen.chatMLFamily, ChatMLFamily::qwen);
  EXPECT_EQ(qwen.endOfTurnID, q.id("<|im_end|>"));
  EXPECT_EQ(qwen.thinkStartID, q.id("<think>"));

  SkTokenizer lfm(testing::lfmVocab(false).library());
  EXPECT_EQ(lfm.chatMLFamily, ChatMLFamily::lfm);
  // Without <|pad|> the padding id falls back to <|endoftext|>. The id is looked up in a second
  // vocabulary, which works because the fixture gives the same ids for the same argument.
  EXPECT_EQ(lfm.padID, testing::lfmVocab(false).id("<|endoftext|>"));
  SkTokenizer lfmPad(testing::lfmVocab(true).library());
  EXPECT_EQ(lfmPad.padID, testing::lfmVocab(true).id("<|pad|>"));

  // ChatML with <|startoftext|> and <tool_call> is Qwen.
  auto both = testing::qwenVocab();
  both.specials.push_back("<|startoftext|>");
  EXPECT_EQ(SkTokenizer(both.library()).chatMLFamily, ChatMLFamily::qwen);

  auto f = testing::flintVocab(false);
  SkTokenizer flint(f.library());
  EXPECT_EQ(flint.dialect, ChatDialect::flint);
  EXPECT_FALSE(flint.thinkStartID);
  auto ft = testing::flintVocab(true);
  SkTokenizer flintThink(ft.library());
  // The marker is recognised as structure yet kept out of the special ids. The two sets answer
  // different questions, so adding a marker to one must not add it to the other.
  EXPECT_TRUE(flintThink.structuralMarkerIDs().count(ft.id("<think>")));
  EXPECT_FALSE(flintThink.specialTokenIDs.count(ft.id("<think>")));  // think text stays visible in Flint

  // Each refusal starts from a complete vocabulary and takes away one thing, so the message can
  // only be about that one. ChatML names the exact token, while Gemma reports its tool and channel
  // markers as a group.
  auto noResponseEnd = testing::qwenVocab();
  std::erase(noResponseEnd.specials, "</tool_response>");
  EXPECT_EQ(missingTokenError(noResponseEnd), "tokenizer missing required special token: </tool_response>");
  auto noChannel = testing::gemmaVocab();
  std::erase(noChannel.specials, "<|channel>");
  EXPECT_EQ(missingTokenError(noChannel), "tokenizer missing required special token: Gemma tool/channel markers");
  // Here the token list is left alone and only the config stops naming a BOS token, so the refusal
  // comes from the config and not from a lookup of <bos> in the vocabulary.
  auto noBos = testing::gemmaVocab();
  noBos.configJson = R"({"eos_token":"<eos>"})";
  EXPECT_EQ(missingTokenError(noBos), "tokenizer missing required special token: <bos>");
}

// The second argument of encode asks for the BOS prefix. Gemma and LFM have one and put it before
// the text; Qwen and Flint give the same single id as the bare text.
TEST(EngineTokenizer, EncodeAndDecode) {
  auto g = testing::gemmaVocab();
  auto q = testing::qwenVocab();
  auto l = testing::lfmVocab(true);
  auto f = testing::flintVocab(false);
  EXPECT_EQ(SkTokenizer(g.library()).encode("abc", true), (std::vector<int32_t>{g.id("<bos>"), g.id("abc")}));
  EXPECT_EQ(SkTokenizer(l.library()).encode("abc", true), (std::vector<int32_t>{l.id("<|startoftext|>"), l.id("abc")}));
  EXPECT_EQ(SkTokenizer(q.library()).encode("abc", true), std::vector<int32_t>{q.id("abc")});
  EXPECT_EQ(SkTokenizer(f.library()).encode("abc", true), std::vector<int32_t>{f.id("abc")});

  SkTokenizer gemma(g.library());
  // The escaped bytes are U+2581, the mark that stands for a space in SentencePiece vocabularies.
  // The space in both expected strings comes from this piece and not from the removed markers.
  std::vector<int32_t> ids{g.id("<bos>"), g.id("hello"), g.id("<turn|>"), g.id("\xE2\x96\x81world")};
  EXPECT_EQ(gemma.decode(ids, true), "hello world");
  EXPECT_EQ(gemma.decode(ids, false), "<bos>hello<turn|> world");
}

// The steps build on each other's files: the environment folder is checked before the model's own
// tokenizer.json is written, and the loads need that file. Moving a write changes which folder
// wins.
TEST(EngineTokenizer, FolderSearchAndSharedLoads) {
  auto root = std::filesystem::temp_directory_path() / ("skgen-tok-" + std::to_string(::getpid()));
  // Process ids are reused, so a directory left by an earlier run could already hold the files
  // whose absence is tested here.
  std::filesystem::remove_all(root);
  auto model = root / "model", envDir = root / "env";
  std::filesystem::create_directories(model / "tokenizer");
  std::filesystem::create_directories(envDir);
  auto v = testing::flintVocab(false);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next line can read it.
  std::ofstream(envDir / "tokenizer.json") << v.tokenizerJson();

  std::map<std::string, std::string> env{{"SKERROW_TOKENIZER_DIR", envDir.string()}};
  // model/tokenizer exists by now but is empty. A folder counts only when it holds tokenizer.json,
  // so the search moves on to the environment's folder.
  EXPECT_EQ(SkTokenizer::tokenizerFolder(model, env), envDir);
  // An empty setting counts as unset, and on the next line a folder without tokenizer.json is
  // passed over. Both leave no folder at all instead of a path that fails later.
  EXPECT_EQ(SkTokenizer::tokenizerFolder(model, {{"SKERROW_TOKENIZER_DIR", ""}}), std::nullopt);
  EXPECT_EQ(SkTokenizer::tokenizerFolder(model, {{"SKERROW_TOKENIZER_DIR", model.string()}}), std::nullopt);
  std::ofstream(model / "tokenizer" / "tokenizer.json") << v.tokenizerJson();
  // With the file in place, the model's own folder wins over the environment. Paths compare by
  // their text, hence the normalised form.
  EXPECT_EQ(SkTokenizer::tokenizerFolder(model, env), (model / "tokenizer").lexically_normal());

  // Concurrent loads of one folder share one tokenizer.
  std::vector<std::shared_ptr<const tokenizers::Tokenizer>> seen(4);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run. Each thread
  // writes its own element of a vector sized beforehand, so the writes need no lock.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = SkTokenizer::load(model, env).tokenizer; });
  for (auto& th : threads) th.join();
  // These are shared pointers, so equality means the very same tokenizer object, not just equal
  // contents.
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);

  // A failed load is retried by the next call.
  auto broken = root / "broken";
  std::filesystem::create_directories(broken);
  std::ofstream(broken / "tokenizer.json") << "{not json";
  EXPECT_ANY_THROW(SkTokenizer::loadFrom(broken));
  std::ofstream(broken / "tokenizer.json", std::ios::trunc) << v.tokenizerJson();
  EXPECT_EQ(SkTokenizer::loadFrom(broken).dialect, ChatDialect::flint);

  // Without a local folder the hub tokenizer is asked for, through the installed loader.
  SkTokenizer::setPretrainedLoader({});
  // This has to run before a loader succeeds: the hub tokenizer is kept once loaded, and a later
  // call would be answered without any loader.
  EXPECT_ANY_THROW(SkTokenizer::load(root / "nothing", {}));
  std::atomic<int> calls = 0;
  SkTokenizer::setPretrainedLoader([&](const std::string& repo) {
    EXPECT_EQ(repo, "google/gemma-4-26B-A4B-it");
    ++calls;
    return testing::gemmaVocab().library();
  });
  EXPECT_EQ(SkTokenizer::load(root / "nothing", {}).dialect, ChatDialect::gemma);
  EXPECT_EQ(SkTokenizer::loadPretrained().dialect, ChatDialect::gemma);
  // Two requests, one through load and one through loadPretrained, reached the loader once, so
  // both entry points share the kept result.
  EXPECT_EQ(calls, 1);
  std::filesystem::remove_all(root);
}

TEST(EngineTokenizer, BuiltInRenderers) {
  SkTokenizer gemma(testing::gemmaVocab().library());
  SkTokenizer qwen(testing::qwenVocab().library());
  SkTokenizer lfm(testing::lfmVocab(true).library());
  SkTokenizer flint(testing::flintVocab(false).library());

  // With no messages only the opening of the model's turn is left. Gemma, Qwen and LFM also write
  // an empty, already closed thought block there, so the reply starts after it; Flint writes its
  // role marker alone.
  EXPECT_EQ(gemma.applyChatTemplate({}), "<bos><|turn>model\n<|channel>thought\n<channel|>");
  EXPECT_EQ(qwen.applyChatTemplate({}), "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // Checks the literal itself: 12 for <|im_start|>, 9 for assistant, 1 newline, 7 for <think>, 2
  // newlines, 8 for </think> and 2 newlines make 41.
  EXPECT_EQ(std::string("<|im_start|>assistant\n<think>\n\n</think>\n\n").size(), 41u);
  EXPECT_EQ(lfm.applyChatTemplate({}), "<|startoftext|><|im_start|>assistant\n<think></think>");
  EXPECT_EQ(flint.applyChatTemplate({}), "<|assistant|>");

  std::vector<Msg> chat{Msg(Role::system, "Be brief."), Msg(Role::user, "  Hi there\n"), Msg(Role::assistant, "Hello")};
  EXPECT_EQ(gemma.applyChatTemplate(chat),
            "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHi there<turn|>\n<|turn>model\nHello<turn|>\n"
            "<|turn>model\n<|channel>thought\n<channel|>");
  EXPECT_EQ(qwen.applyChatTemplate(chat),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n"
            "Hello<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // Flint has no end-of-turn marker; the next role marker ends a turn, so the reply's opening
  // follows Hello directly.
  EXPECT_EQ(flint.applyChatTemplate(chat), "<|system|>Be brief.<|user|>Hi there<|assistant|>Hello<|assistant|>");

  std::vector<Msg> callOnly{Msg(Role::assistant, std::nullopt, {{"c1", "f", JSONValue::object({})}}, {}, {})};
  std::vector<Msg> lateSystem{Msg(Role::user, "a"), Msg(Role::system, "b")};
  for (const SkTokenizer* t : {&gemma, &qwen, &flint}) {
    try {
      t->applyChatTemplate(callOnly);
      // Reached only when the call returns normally. Without it a chat that was wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE();
    } catch (const SkTokenizerError& e) {
      EXPECT_STREQ(e.what(), "invalid chat messages: text-only messages require content");
    }
    try {
      t->applyChatTemplate(lateSystem);
      ADD_FAILURE();
    } catch (const SkTokenizerError& e) {
      EXPECT_STREQ(e.what(), "invalid chat messages: system message must be first");
    }
  }
  // Content with tool calls renders its content only.
  std::vector<Msg> withCalls{Msg(Role::assistant, "ok", {{"c1", "f", JSONValue::object({})}}, {}, {})};
  EXPECT_EQ(qwen.applyChatTemplate(withCalls),
            "<|im_start|>assistant\nok<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

TEST(EngineTokenizer, FlintPromptCleaning) {
  // User text is trimmed, its role markers are escaped so they cannot open a turn, and its think
  // tags go while the x between them stays. Assistant text is trimmed but keeps its tag. The blank
  // system prompt writes no system turn.
  EXPECT_EQ(SkTokenizer::flintPrompt({{"user", " say <|assistant|> and <think>x</think>\0 "}, {"assistant", " <think>kept "}},
                                     "  "),
            "<|user|>say &lt;|assistant|&gt; and x<|assistant|><think>kept<|assistant|>");
  // System text comes from the second argument alone; a system message in the list is left out.
  EXPECT_EQ(SkTokenizer::flintPrompt({{"system", "dropped"}, {"tool", "out"}}, "sys"), "<|system|>sys<|tool|>out<|assistant|>");
}

TEST(EngineTokenizer, TextContinuations) {
  auto f = testing::flintVocab(false);
  SkTokenizer flint(f.library());
  // The text is trimmed and the user marker comes first, as Flint has no turn to close.
  EXPECT_EQ(flint.encodeTextContinuation(" hi "), (std::vector<int32_t>{f.id("<|user|>"), f.id("hi"), f.id("<|assistant|>")}));
  auto g = testing::gemmaVocab();
  SkTokenizer gemma(g.library());
  auto ids = gemma.encodeTextContinuation("hello");
  // An assertion and not an expectation, because front and back on an empty vector are undefined.
  ASSERT_FALSE(ids.empty());
  // Gemma first closes the cached model turn and repeats no <bos>, since the conversation is
  // already under way. The last id closes the empty thought channel of the new model turn.
  EXPECT_EQ(ids.front(), g.id("<turn|>"));
  EXPECT_EQ(ids.back(), g.id("<channel|>"));
}

// A Gemma-like tool template: tool calls are written between the call markers.
const char* kToolTemplate =
    "{% for m in messages %}<|turn>{{ m.role }}\n{% if m.content %}{{ m.content }}{% endif %}"
    "{% if m.tool_calls %}{% for c in m.tool_calls %}<|tool_call>call:{{ c.function.name }}{}<tool_call|>{% endfor %}"
    "{% endif %}<turn|>\n{% endfor %}{% if add_generation_prompt %}<|turn>model\n{% endif %}";

TEST(EngineTokenizer, ToolChatAndToolResultContinuation) {
  auto g = testing::gemmaVocab();
  // Added before the library is built, so that the role names, the call text and the result each
  // become one token and the expected ids can be listed.
  g.pieces.insert(g.pieces.end(), {"call:f{}", "user", "model", "tool", "assistant", "sunny"});
  SkTokenizer noTemplate(g.library());
  try {
    noTemplate.encodeToolChat({Msg(Role::user, "hi")}, {});
    ADD_FAILURE();
  } catch (const SkTokenizerError& e) {
    EXPECT_STREQ(e.what(), "installed tokenizer is missing chat_template.jinja; reinstall the model");
  }
  g.chatTemplate = kToolTemplate;
  SkTokenizer gemma(g.library());
  std::vector<SkTokenizer::FunctionDefinition> tools{{"f", "does f", JSONValue::object({})}};
  Msg assistant(Role::assistant, std::nullopt, {{"c1", "f", JSONValue::object({})}}, {}, {});
  std::vector<Msg> cached{Msg(Role::user, "hi")};
  Msg toolResult(Role::tool, "sunny", {}, std::string("c1"), std::string("f"));

  // The template writes the tool message's turn, which does not begin with the response opener.
  try {
    // After the call this template writes <turn|> and then a new tool turn, so the ids that follow
    // the cached ones start with the wrong token.
    gemma.encodeToolResultContinuation(cached, assistant, {cached[0], assistant, toolResult}, tools);
    ADD_FAILURE();
  } catch (const SkTokenizerError& e) {
    EXPECT_STREQ(e.what(), "invalid chat messages: tool-result continuation does not begin at the KV boundary");
  }
  try {
    gemma.encodeToolResultContinuation(cached, Msg(Role::assistant, "no calls"), {cached[0]}, tools);
    ADD_FAILURE();
  } catch (const SkTokenizerError& e) {
    EXPECT_STREQ(e.what(), "invalid chat messages: cached assistant tool-call boundary is missing");
  }
  try {
    // The same call appears twice in the rendered chat, so there are two places where the cached
    // ids could end and no ground for choosing one.
    gemma.encodeToolResultContinuation(cached, assistant, {cached[0], assistant, assistant, toolResult}, tools);
    ADD_FAILURE();
  } catch (const SkTokenizerError& e) {
    EXPECT_STREQ(e.what(), "invalid chat messages: cached assistant tool-call boundary is ambiguous");
  }
  // A template that writes tool results right after the calls: the continuation is exactly
  // the response and the next model turn.
  g.chatTemplate =
      "{% for m in messages %}{% if m.role == 'tool' %}<|tool_response>{{ m.content }}<tool_response|>{% else %}"
      "<|turn>{{ m.role }}\n{% if m.content %}{{ m.content }}{% endif %}{% if m.tool_calls %}{% for c in m.tool_calls %}"
      "<|tool_call>call:{{ c.function.name }}{}<tool_call|>{% endfor %}{% else %}<turn|>\n{% endif %}{% endif %}"
      "{% endfor %}{% if add_generation_prompt %}<|turn>model\n{% endif %}";
  SkTokenizer inline_(g.library());
  // The rendered chat runs up to <tool_call|>, which is already cached, then
  // <|tool_response>sunny<tool_response|><|turn>model. Only that tail is returned; the template's
  // closing newline has no id in the expected list.
  EXPECT_EQ(inline_.encodeToolResultContinuation(cached, assistant, {cached[0], assistant, toolResult}, tools),
            (std::vector<int32_t>{g.id("<|tool_response>"), g.id("sunny"), g.id("<tool_response|>"), g.id("<|turn>"),
                                  g.id("model")}));

  SkTokenizer qwen(testing::qwenVocab().library());
  EXPECT_THROW(qwen.encodeToolResultContinuation({}, assistant, {}, tools), SkTokenizerError);

  // Matches may overlap: the pair 1, 1 starts at 0 and at 1, while at 2 the pair is 1, 2.
  EXPECT_EQ(subsequenceStartIndices({1, 1, 1, 2}, {1, 1}), (std::vector<size_t>{0, 1}));
  // An empty pattern matches nowhere instead of everywhere. On the next line the pattern is longer
  // than the sequence, where a count of starts taken as 1 - 2 in size_t would wrap around.
  EXPECT_TRUE(subsequenceStartIndices({1}, {}).empty());
  EXPECT_TRUE(subsequenceStartIndices({1}, {1, 1}).empty());
}

TEST(EngineTokenizer, RealTokenizerFiles) {
  auto qwen3 = tokenizers::testing::fixtureTokenizer("qwen3");
  SKIP_WITHOUT_FIXTURE(qwen3, "qwen3");
  SkTokenizer t(qwen3);
  EXPECT_EQ(t.dialect, ChatDialect::chatml);
  EXPECT_EQ(t.chatMLFamily, ChatMLFamily::qwen);
  std::string text = "Grüße, 世界! <think>x</think> naïve café 🙂";
  auto ids = t.encode(text, false);
  EXPECT_EQ(t.decode(ids, false), text);
  // Only the tags go; the x and the spaces on both sides of them stay.
  EXPECT_EQ(t.decode(ids, true), "Grüße, 世界! x naïve café 🙂");
  // Streaming the same ids gives the same text, whole characters at every step.
  SkDetokenizer d;
  d.tokenizer = t.tokenizer;
  d.dialect = t.dialect;
  // Tags are kept so that the stream can be compared with the full text; skipping them would give
  // the shorter string above.
  d.skipSpecialTokens = false;
  std::string streamed;
  for (auto id : ids) streamed += d.push(id);
  // One character's bytes can be spread over several tokens, so the text is complete only with
  // what finish returns.
  streamed += d.finish();
  EXPECT_EQ(streamed, text);
  auto rendered = t.applyChatTemplate({Msg(Role::user, "hi")});
  auto prompt = t.encode(rendered, false);
  // The single end marker belongs to the user's turn, as the assistant's is still open. Finding
  // its id also shows that the rendered marker is encoded as one token and not as plain
  // characters.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), t.endOfTurnID), 1);

  auto gemma3 = tokenizers::testing::fixtureTokenizer("gemma3");
  if (gemma3) {  // Gemma 3's vocabulary lacks Gemma 4's turn markers
    try {
      SkTokenizer g(gemma3);
      ADD_FAILURE();
    } catch (const SkTokenizerError& e) {
      // The kind is compared and not the message, so the test does not depend on which missing
      // marker is reported first.
      EXPECT_EQ(e.kind(), SkTokenizerError::Kind::missingSpecialToken);
    }
  }
}

}  // namespace
}  // namespace skerrow
