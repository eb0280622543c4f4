// Chat messages and their rendering into chat-template maps, tool-result text, and the chat
// session's round record: what a generation's events leave in it and what the transcript keeps.
#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/ChatSession/ChatSessionError.h"
#include "PellucorCommon/ChatSession/ChatSessionState.h"
#include "PellucorCommon/ChatSession/SpeculativeDecodingConfig.h"
#include "PellucorCommon/Extensions/ToolResult.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using nlohmann::json;
using chatsession::AssistantGeneration;
using chatsession::Cache;
using chatsession::Conversation;
using chatsession::RealizedCache;

// The argument is the same in each call, so rendered calls differ only in name and id. Without an
// id the optional stays empty.
ToolCall call(const std::string& name, std::optional<std::string> id = std::nullopt) {
  JSONValue::Object arguments;
  arguments.emplace("city", JSONValue::from(json("Oslo")));
  return ToolCall(ToolCall::Function(name, arguments), std::move(id));
}

UserInput::Image labelled(std::string label) {
  return UserInput::Image::array(tensor::Array(std::vector<float>{0.f}, tensor::Shape{1}, tensor::float32), std::move(label));
}

TEST(ChatMessage, RolesAndFactories) {
  EXPECT_EQ(chatRole("tool"), Chat::Role::tool);
  // Role names are matched with case, and an unknown one gives no value instead of a default role.
  EXPECT_FALSE(chatRole("User"));
  // Passing a list of calls, even an empty one, attaches it; leaving the argument out, as in the
  // plain assistant message below, attaches nothing.
  auto withCalls = Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{});
  ASSERT_TRUE(withCalls.tool);
  ASSERT_NE(withCalls.tool->calls(), nullptr);
  EXPECT_TRUE(withCalls.tool->calls()->empty());
  EXPECT_FALSE(Chat::Message::assistant("x").tool);
  EXPECT_FALSE(Chat::Message::toolResult("r").tool);
  // A name without an id is enough for an attachment, while a result with neither has none. For a
  // result calls() is null, so test the pointer before use.
  auto named = Chat::Message::toolResult("r", std::nullopt, "get_weather");
  ASSERT_TRUE(named.tool);
  EXPECT_TRUE(named.tool->isResult());
  EXPECT_EQ(named.tool->calls(), nullptr);
}

TEST(ChatMessage, DefaultRenderingOfEachAttachment) {
  DefaultMessageGenerator generator;
  // A text prompt is one user message, without the request's images.
  UserInput text("hello", {labelled("cat")});
  EXPECT_EQ(generator.generate(text), (std::vector<json>{json{{"role", "user"}, {"content", "hello"}}}));

  // Reasoning set to an empty string differs from reasoning left unset: the rendered message must
  // still carry the reasoning_content key.
  auto reasoning = Chat::Message::assistant("answer");
  reasoning.reasoning = "";
  const std::vector<json> rendered = generator.generate(std::vector<Chat::Message>{
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call("get_weather", "c1"), call("other")}),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{}), Chat::Message::toolResult("r"),
      Chat::Message::toolResult("r", std::nullopt, "get_weather"), Chat::Message::toolResult("r", "c1", "get_weather"),
      reasoning});
  ASSERT_EQ(rendered.size(), 6u);
  EXPECT_EQ(rendered[0]["content"], "");
  // Whole values are compared, so the second call, made without an id, must have no id key at all;
  // a null one would fail.
  EXPECT_EQ(rendered[0]["tool_calls"],
            (json{{{"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", {{"city", "Oslo"}}}}}, {"id", "c1"}},
                  {{"type", "function"}, {"function", {{"name", "other"}, {"arguments", {{"city", "Oslo"}}}}}}}));
  EXPECT_EQ(rendered[1]["tool_calls"], json::array());
  EXPECT_EQ(rendered[2], (json{{"role", "tool"}, {"content", "r"}}));
  EXPECT_EQ(rendered[3], (json{{"role", "tool"}, {"content", "r"}, {"name", "get_weather"}}));
  EXPECT_EQ(rendered[4]["tool_call_id"], "c1");
  EXPECT_EQ(rendered[5]["reasoning_content"], "");
}

TEST(ChatMessage, NoSystemGeneratorDropsSystemMessagesButNotReadyMaps) {
  NoSystemMessageGenerator generator;
  EXPECT_TRUE(generator.generate(std::vector<Chat::Message>{Chat::Message::system("s"), Chat::Message::system("t")}).empty());
  auto kept = generator.generate(std::vector<Chat::Message>{Chat::Message::user("a"), Chat::Message::system("s"),
                                                            Chat::Message::assistant("b")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["content"], "a");
  EXPECT_EQ(kept[1]["content"], "b");
  // Ready maps go through untouched, system role included; the filter applies to lists of
  // Chat::Message.
  const std::vector<json> ready = {json{{"role", "system"}, {"content", "s"}}};
  EXPECT_EQ(generator.generate(UserInput::fromMessages(ready)), ready);
}

TEST(ChatMessage, ContentPartsFollowTheLayout) {
  // The label "cat" becomes a text part "[cat]" right before its image, while "a|b" yields no such
  // part. Hence three parts for two images: label, image, image.
  Chat::Message message(Chat::Role::user, "look", {labelled("cat"), labelled("a|b")});
  message.videos = {UserInput::Video::url("a.mp4"), UserInput::Video::url("b.mp4")};
  const json text = {{"type", "text"}, {"text", "look"}};
  const json image = {{"type", "image"}};
  const json label = {{"type", "text"}, {"text", "[cat]"}};
  const json video = {{"type", "video"}};
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenVideosThenText),
            (std::vector<json>{label, image, image, video, video, text}));
  // The two layouts that do not name videos drop them, though the message has two.
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenText),
            (std::vector<json>{label, image, image, text}));
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::textThenImages),
            (std::vector<json>{text, label, image, image}));
  // Empty text gives no part when the message carries calls, but one part when it does not.
  auto calls = Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call("f")});
  EXPECT_TRUE(MessageGenerator::contentParts(calls, MessageContentLayout::imagesThenText).empty());
  EXPECT_EQ(MessageGenerator::contentParts(Chat::Message::assistant(""), MessageContentLayout::imagesThenText).size(), 1u);
}

TEST(ToolResult, KeysBecomeSnakeCaseAndBadTextBecomesAnEmptyObject) {
  // A run of capitals is one word, except that its last letter opens the next word if lower case
  // follows: myURLProperty splits into my, URL, Property. A capital after a digit also starts a
  // word, so a1B gives a1_b.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"myURLProperty", "my_url_property"}, {"tempC", "temp_c"}, {"plain", "plain"}, {"URL", "url"},
      {"already_snake", "already_snake"},   {"a1B", "a1_b"}};
  for (const auto& [camel, snake] : keys) EXPECT_EQ(snakeCaseKey(camel), snake) << camel;
  EXPECT_EQ(toolResult(json{{"outerKey", {{"innerKey", json::array({json{{"deepKey", 1}}})}}}}),
            "{\"outer_key\":{\"inner_key\":[{\"deep_key\":1}]}}");
  // The bytes ff fe are not valid UTF-8. A json value can hold them, but nlohmann's dump throws on
  // them by default; the caller gets an empty object instead of an exception.
  EXPECT_EQ(toolResult(json("\xff\xfe")), "{}");
}

// ---- The session's round record and transcript ---------------------------------------------------

Generation info(GenerateStopReason reason) {
  GenerateCompletionInfo i;
  i.stopReason = reason;
  return Generation::completion(i);
}

TEST(ChatSessionState, OpenReasoningIsLeftOutAndSteeredStopsCloseIt) {
  struct Case {
    std::vector<Generation> events;
    bool recorded;
    std::string content;
    std::optional<std::string> reasoning;
  };
  RejectedToolCall rejection;
  // Reasoning stays open until a text chunk follows it or a steered stop closes it. In the second
  // case "open" comes after the text and meets a normal stop, so it is dropped while "a" stays. A
  // length stop after reasoning alone still records a message, with empty content and no
  // reasoning. A rejected call, a cancelled stop or a round without output records none.
  const std::vector<Case> cases = {
      {{Generation::reasoningText("think"), Generation::chunk("answer"), info(GenerateStopReason::stop)}, true, "answer", "think"},
      {{Generation::chunk("a"), Generation::reasoningText("open"), info(GenerateStopReason::stop)}, true, "a", std::nullopt},
      {{Generation::reasoningText("only"), info(GenerateStopReason::steered)}, true, "", "only"},
      {{Generation::reasoningText("only"), info(GenerateStopReason::length)}, true, "", std::nullopt},
      {{Generation::chunk("a"), Generation::rejectedCall(rejection), info(GenerateStopReason::stop)}, false, "", std::nullopt},
      {{Generation::chunk("a"), info(GenerateStopReason::cancelled)}, false, "", std::nullopt},
      {{info(GenerateStopReason::stop)}, false, "", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    AssistantGeneration record;
    for (const auto& e : cases[i].events) record.consume(e);
    Conversation conversation;
    conversation.cachedTokens = {1, 2};
    // The last argument is the number of tokens the caches have processed. Two were on record and
    // 4 are processed, so 4 - 2 = 2 of the new tokens, 3 and 4, join cachedTokens; 5 was generated
    // but not fed, and goes to uncommittedTokens.
    EXPECT_EQ(conversation.record(record, {3, 4, 5}, 4), cases[i].recorded) << i;
    if (!cases[i].recorded) {
      EXPECT_TRUE(conversation.messages.empty()) << i;
      // The answer's tokens stay in the caches and in their record: a later prompt that shares
      // them (a stopped answer kept by the chat) reads only what follows.
      EXPECT_EQ(conversation.cachedTokens, (std::vector<TokenId>{1, 2, 3, 4})) << i;
      EXPECT_EQ(conversation.uncommittedTokens, (std::vector<TokenId>{5})) << i;
      continue;
    }
    ASSERT_EQ(conversation.messages.size(), 1u);
    EXPECT_EQ(conversation.messages[0].content, cases[i].content) << i;
    EXPECT_EQ(conversation.messages[0].reasoning, cases[i].reasoning) << i;
    EXPECT_EQ(conversation.cachedTokens, (std::vector<TokenId>{1, 2, 3, 4})) << i;
    EXPECT_EQ(conversation.uncommittedTokens, (std::vector<TokenId>{5})) << i;
  }
  // A processed count below the cached tokens keeps the message but forgets the token record.
  AssistantGeneration record;
  record.consume(Generation::chunk("a"));
  Conversation conversation;
  conversation.cachedTokens = {1, 2, 3};
  // Three tokens are on record but only 2 are processed, so the record cannot describe the caches
  // and both lists are emptied. The message is kept even without a completion event.
  EXPECT_TRUE(conversation.record(record, {4}, 2));
  EXPECT_EQ(conversation.messages.size(), 1u);
  EXPECT_TRUE(conversation.cachedTokens.empty());
  EXPECT_TRUE(conversation.uncommittedTokens.empty());
}

TEST(ChatSessionState, PlansCopiesAndReplacedTranscripts) {
  KVCacheParameters capped;
  capped.maxKVSize = 64;
  // The size cap makes this plan differ from the default one. It goes to the draft storage alone,
  // so a check of just the main storage would miss the mismatch.
  const KVCachePlan other = kvCachePlan(capped);
  RealizedCache realized;
  realized.main = std::make_shared<KVCacheStorage>(std::vector<KVCachePtr>{std::make_shared<KVCacheSimple>()}, KVCachePlan());
  realized.draft = std::make_shared<KVCacheStorage>(std::vector<KVCachePtr>{std::make_shared<KVCacheSimple>()}, other);
  realized.conversation = Conversation{};
  realized.conversation->messages = {Chat::Message::user("a")};
  // The main plan matches, but the draft storage was built under another.
  try {
    realized.requirePlan(KVCachePlan());
    ADD_FAILURE() << "accepted";
  } catch (const ChatSessionError& error) {
    EXPECT_EQ(error.kind(), ChatSessionError::Kind::kvCacheConfigurationChanged);
  }
  auto copied = realized.copy();
  EXPECT_NE(copied.main, realized.main);
  // The copy reaches the layers, not just the storage around them: with a shared layer, generating
  // on one copy would change the other.
  EXPECT_NE(copied.main->cache()[0], realized.main->cache()[0]);

  const Cache cache = Cache::fromRealized(realized);
  // New text keeps the caches but marks the result: transcriptBuiltCache is false because the
  // caches were built from the old messages, and storagesShared is true as the const cache lives
  // on beside the result.
  const auto replaced = cache.replacingTranscript({Chat::Message::user("b")});
  ASSERT_EQ(replaced.kind, Cache::Kind::kvcache);
  EXPECT_FALSE(replaced.realized->conversation->transcriptBuiltCache);
  EXPECT_TRUE(replaced.realized->conversation->storagesShared);
  EXPECT_EQ(replaced.realized->conversation->messages[0].content, "b");
  // An image in the new transcript gives up the caches and leaves a history. A cache that is
  // already a history stays one.
  const auto withImage = cache.replacingTranscript({Chat::Message::user("b", {labelled("x")})});
  EXPECT_EQ(withImage.kind, Cache::Kind::history);
  EXPECT_EQ(Cache::fromHistory({}).replacingTranscript({}).kind, Cache::Kind::history);
}

TEST(SpeculativeDecodingConfig, SourcesAndBlockSizes) {
  try {
    // The block size is checked even when the drafter is null; a null drafter alone is accepted,
    // as the next mtp call shows.
    SpeculativeDecodingConfig::mtp(nullptr, 1);
    ADD_FAILURE() << "accepted";
  } catch (const SpeculativeDecodingConfigurationError& error) {
    EXPECT_STREQ(error.what(), "MTP verification block size must be at least 2; received 1.");
  }
  auto mtp = SpeculativeDecodingConfig::mtp(nullptr, 2);
  // One token of the block is not drafted: size 2 gives 2 - 1 = 1 draft token, and size 1 would
  // leave none.
  EXPECT_EQ(mtp.numDraftTokens, 1);
  EXPECT_FALSE(mtp.memoryPolicy);
  EXPECT_FALSE(mtp.estimatedDraftModelBytes());
  EXPECT_EQ(mtp.draftModel(), nullptr);
  // The negative estimate of -5 bytes is reported as 0. The loader can return null here because
  // the test reads only the estimate.
  auto deferred = SpeculativeDecodingConfig::deferred(-5, 3, std::nullopt, [] { return std::shared_ptr<ModelContainer>(); });
  EXPECT_EQ(deferred.estimatedDraftModelBytes(), 0);
}

} // namespace
} // namespace pellucor
