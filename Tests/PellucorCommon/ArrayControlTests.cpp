/*
 * Checks the array-level controls around generation: logit masking, the reasoning budget, user
 * input with its media, and the memory estimates for weights and caches. The logit tests feed
 * small rows of known values through a processor and read them back as floats, so results can be
 * worked out by hand. The memory tests run stub models whose parameters and caches have fixed or
 * predictable sizes, and compare byte counts. State beyond a single test sits in the shared
 * registry of suppressed tokens, whose entries must follow the lifetime of their model.
 */
#include "FakeTokenizer.h"
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/SpeculativeDecoding.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Generation/WiredMemoryUtils.h"
#include "PellucorCommon/Reasoning/ThinkingBudgetProcessor.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pellucor;
using pellucor::testing::FakeTokenizer;

namespace {

// Builds one row of logits where id i has the value i * 0.5, so id 4 reads 2.0 and a changed or
// shifted entry shows at once. The row is made in float32 and then cast to the requested type.
tensor::Array ramp(std::int64_t vocabulary, tensor::Dtype dtype = tensor::float32) {
    std::vector<float> v(static_cast<std::size_t>(vocabulary));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f;
    return tensor::asType(tensor::Array(v, tensor::Shape{1, vocabulary}, tensor::float32), dtype);
}

// Flattens to float32 whatever the input type is. In a batch, id i of row r is at index r *
// vocabulary + i.
std::vector<float> values(const tensor::Array& a) { return tensor::asType(a, tensor::float32).toVector<float>(); }

} // namespace

TEST(SuppressTokensProcessor, MasksIdsInsideTheVocabulary) {
    const float inf = std::numeric_limits<float>::infinity();
    {
        // The id 200000 lies beyond the 1000 logits and must be skipped when masking, while 3 and
        // 5 still take effect. The neighbour at 4 keeps its 2.0.
        auto p = SuppressTokensProcessor::make({5, 3, 200000});
        ASSERT_TRUE(p);
        auto out = values(p->process(ramp(1000)));
        EXPECT_EQ(out[3], -inf);
        EXPECT_EQ(out[5], -inf);
        EXPECT_EQ(out[4], 2.0f);
    }
    {
        // With no id inside the row, the logits come back unchanged. The processor exists all the
        // same, since the vocabulary size is known only when logits arrive.
        auto p = SuppressTokensProcessor::make({200000});
        EXPECT_EQ(values(p->process(ramp(10))), values(ramp(10)));
    }
    {
        // Negative ids are dropped when the processor is made, not when it runs, so they are
        // missing from sortedIds().
        auto p = SuppressTokensProcessor::make({-1, 7});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->sortedIds(), std::vector<std::int64_t>{7});
        // Masking must keep the type of the logits; half precision can hold negative infinity too.
        auto out = p->process(ramp(10, tensor::float16));
        EXPECT_EQ(out.dtype(), tensor::float16);
        EXPECT_EQ(values(out)[7], -inf);
    }
    // When no usable id remains, make returns nothing instead of a processor without effect.
    EXPECT_FALSE(SuppressTokensProcessor::make({-1}));
    // An id of 2^32 + 3 must not wrap around to id 3.
    EXPECT_FALSE(SuppressTokensProcessor::make({(1LL << 32) + 3}));
    // Both rows of a batch are masked: index 11 is id 1 of the second row, 1 * 10 + 1.
    auto batch = tensor::concatenate({ramp(10), ramp(10)}, 0);
    auto masked = values(SuppressTokensProcessor::make({1})->process(batch));
    EXPECT_EQ(masked[1], -inf);
    EXPECT_EQ(masked[11], -inf);
}

namespace {
// Has no place of its own for suppressed ids, so those merged from a generation config have to be
// kept in the shared registry.
struct PlainModel : LanguageModel {
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
};
// Carries its own set of suppressed ids, the alternative to the registry.
struct ProvidingModel : LanguageModel, SuppressedTokensProviding {
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
    std::set<std::int64_t> ids;
    // Returns a reference, which is how the merge can write into the model's set.
    std::set<std::int64_t>& suppressedTokenIds() override { return ids; }
};
} // namespace

TEST(SuppressTokensProcessor, GenerationConfigMergeAndRegistryLifetime) {
    // A bare number is accepted as well as a list.
    auto config = GenerationConfigFile::parse(R"({"suppress_tokens": 4})");
    auto plain = std::make_shared<PlainModel>();
    mergeGenerationConfigSuppressedTokens(config, plain);
    EXPECT_EQ(suppressedTokenIds(plain), std::set<std::int64_t>{4});
    auto providing = std::make_shared<ProvidingModel>();
    mergeGenerationConfigSuppressedTokens(GenerationConfigFile::parse(R"({"suppress_tokens": [1, 2]})"), providing);
    EXPECT_EQ(providing->ids, (std::set<std::int64_t>{1, 2}));
    // Ids of a model that keeps its own set must not be stored in the registry as well.
    EXPECT_TRUE(SuppressedTokensRegistry::shared().tokenIds(providing).empty());
    // Ends the first model before the next one is created, so that the allocator may hand out the
    // same address again. A registry that went by address alone would then return id 4 for the new
    // model.
    plain.reset();
    auto fresh = std::make_shared<PlainModel>();
    EXPECT_TRUE(suppressedTokenIds(fresh).empty()); // a new model starts empty, even at a reused address
    EXPECT_THROW(GenerationConfigFile::parse(R"({"suppress_tokens": "x"})"), std::runtime_error);
}

TEST(ThinkingBudgetProcessor, ConstrainsLogits) {
    auto logits = ramp(8);
    // The finite minimum, not negative infinity, is what blocked ids get from this processor.
    const float lowest = -std::numeric_limits<float>::max();
    // With false, the allowed id gets 0 and its own logit of 1.5 is lost.
    auto forced = values(ThinkingBudgetProcessor::constrain(logits, {3}, false));
    for (std::size_t i = 0; i < forced.size(); ++i) EXPECT_EQ(forced[i], i == 3 ? 0.0f : lowest);
    // With true, allowed ids keep their logits, so sampling can still choose between them: id 2
    // stays at 1.0 and id 6 at 3.0.
    auto kept = values(ThinkingBudgetProcessor::constrain(logits, {2, 6}, true));
    EXPECT_EQ(kept[2], 1.0f);
    EXPECT_EQ(kept[6], 3.0f);
    EXPECT_EQ(kept[0], lowest);
    // Id 9 does not fit into 8 logits. Blocking all the others would leave nothing to sample, so
    // the row is returned as it was.
    EXPECT_EQ(values(ThinkingBudgetProcessor::constrain(logits, {9}, false)), values(logits)); // out of range
}

TEST(ThinkingBudgetProcessor, DrivesAModelThatWouldReasonForever) {
    auto t = FakeTokenizer::withBytes();
    // The logits below are word + 1 wide, so the id of `word` must be the highest of the three or
    // the closing token would have no logit to be forced with.
    auto start = t->add("<think>", true), end = t->add("</think>", true), word = t->add("hmm");
    auto config = ReasoningConfig::alwaysOnThinking().declaringBudgetTransition(ReasoningBudgetTransition::immediate());
    auto components = applyingThinkingBudget({}, ThinkingBudgetConfiguration(20, 5), config, t);
    GenerateParameters parameters;
    // The limit works out to 28 tokens, which validate refuses for this budget. With no limit at
    // all the same components pass.
    parameters.maxTokens = 20 + 3 + 1 + 5 - 1;
    EXPECT_THROW(components.validate(parameters), ThinkingBudgetError);
    parameters.maxTokens.reset();
    EXPECT_NO_THROW(components.validate(parameters));

    auto processor = components.logitProcessorFactory();
    // The prompt already holds the opening token, so reasoning is under way before the first token
    // is generated.
    processor->prompt(tensor::Array(std::vector<std::int64_t>{start}, tensor::Shape{1}, tensor::int64));
    std::vector<TokenId> generated;
    // Twice the budget of 20, so the loop also runs well past the forced end of reasoning.
    for (int step = 0; step < 40; ++step) {
        // Greedy sampling over logits that favour `word` unless the processor intervenes.
        const std::int64_t vocabulary = word + 1;
        std::vector<float> raw(static_cast<std::size_t>(vocabulary), 0.0f);
        raw[static_cast<std::size_t>(word)] = 5.0f;
        // Each step keeps one order: process the logits, sample, report the sampled array, then
        // report the emitted id. The processor learns about its progress from these reports, so
        // leaving them out would keep the budget from advancing.
        auto logits = processor->process(tensor::Array(raw, tensor::Shape{1, vocabulary}, tensor::float32));
        auto token = tensor::argMax(logits, -1);
        processor->didSample(token);
        auto id = token.item<std::int64_t>();
        processor->didEmit(id);
        generated.push_back(id);
    }
    processor->finalizeGeneration();
    auto endAt = std::find(generated.begin(), generated.end(), end);
    ASSERT_NE(endAt, generated.end());
    // The words take indices 0 to 19, so the closing token is at 20. It is not part of the
    // reasoning count, which stays at 20.
    EXPECT_EQ(endAt - generated.begin(), 20);
    EXPECT_EQ(processor->generationReasoningTokenCount(), 20);
}

TEST(UserInput, PromptsAndMediaLists) {
    auto image = UserInput::Image::bitmap(Bitmap{1, 1, {0, 0, 0, 255}});
    // Text with media becomes a chat of one message that carries the image, and the same image
    // appears in the input's own list.
    UserInput fromText("hi", {image});
    ASSERT_EQ(fromText.prompt().kind, UserInput::Prompt::Kind::chat);
    EXPECT_EQ(fromText.prompt().chat.at(0).content, "hi");
    EXPECT_EQ(fromText.prompt().chat.at(0).images.size(), 1u);
    EXPECT_EQ(fromText.images.size(), 1u);

    auto chat = UserInput::Prompt::fromChat({Chat::Message::user("a"), Chat::Message::user("b")});
    EXPECT_EQ(chat.description(), "a\nb");
    // For a chat prompt the media come from its messages. These two have none, so the separately
    // passed images are dropped.
    UserInput ignoresList(chat, {image, image}, {}, {}, {});
    EXPECT_TRUE(ignoresList.images.empty());
    UserInput keeps = fromText;
    // Changing to a text prompt leaves the image list alone, whereas changing to a chat rebuilds
    // it from the messages and empties it here.
    keeps.setPrompt(UserInput::Prompt::fromText("plain"));
    EXPECT_EQ(keeps.images.size(), 1u);
    keeps.setPrompt(chat);
    EXPECT_TRUE(keeps.images.empty());

    // The label holds two marker characters, '|' and '<', and the one reported is '|'. A label of
    // plain letters, digits and spaces has none.
    EXPECT_EQ(UserInput::Image::bitmap({}, "x|y<z").labelMarkerCharacter(), U'|');
    EXPECT_EQ(UserInput::Image::bitmap({}, "photo 1").labelMarkerCharacter(), std::nullopt);
    EXPECT_EQ(UserInput::Image::promptText("cat"), "[cat]");

    UserInputVideoProcessing video;
    video.setTargetFramesPerSecond(2.0);
    // Clearing the frame count must not wipe the frame rate that was set before it.
    video.setTargetFrames(std::nullopt);
    EXPECT_EQ(video.targetFramesPerSecond(), 2.0);
    video.setTargetFrames(8);
    EXPECT_EQ(video.targetFrames(), 8);
    EXPECT_EQ(UserInputVideoProcessing{}, UserInputVideoProcessing{});
    // Both hold the number 4, but one as a frame count and the other as a rate, so they must not
    // compare equal.
    UserInputVideoProcessing a, b;
    a.setTargetFrames(4);
    b.setTargetFramesPerSecond(4.0);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(UserInputAudioProcessing{}.sampleRate, 48000.0);
    EXPECT_EQ(UserInputAudioProcessing::asAudioFormatID(UserInputAudioProcessing::AudioFormat::linearPCM), 1819304813u);
}

TEST(UserInput, ArrayImagesBecomeEightBitPixels) {
    // Channels first: {3, 2, 2} is a 2 by 2 image. The value 0.5 becomes 128, and the alpha that
    // the array lacks is filled in as 255.
    std::vector<float> chw(12, 0.5f);
    auto image = UserInput::Image::array(tensor::Array(chw, tensor::Shape{3, 2, 2}, tensor::float32)).asBitmap();
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{128, 128, 128, 255, 128, 128, 128, 255, 128, 128, 128, 255, 128,
                                                     128, 128, 255}));
    // Channels last, with values already on the 8-bit scale: 200 stays 200 instead of being scaled
    // up as 0.5 was.
    std::vector<float> hwc(12, 200.0f);
    auto padded = UserInput::Image::array(tensor::Array(hwc, tensor::Shape{2, 2, 3}, tensor::float32)).asBitmap();
    EXPECT_EQ(padded.rgba[0], 200);
    EXPECT_EQ(padded.rgba[3], 255);
    try {
        // Five channels fit neither layout: no dimension of {2, 2, 5} is 3 or 4. The message has
        // to show the whole shape.
        UserInput::Image::array(tensor::Array(std::vector<float>(20, 2.0f), tensor::Shape{2, 2, 5}, tensor::float32)).asBitmap();
        FAIL();
    } catch (const UserInputError& e) {
        EXPECT_STREQ(e.what(), "Error processing image array: channel dimension must be last and 3/4: [2, 2, 5].");
    }
    try {
        // The number of dimensions is checked first, so this message gives the count, 2, and not
        // the shape.
        UserInput::Image::array(tensor::Array(std::vector<float>(4, 2.0f), tensor::Shape{2, 2}, tensor::float32)).asBitmap();
        FAIL();
    } catch (const UserInputError& e) {
        EXPECT_STREQ(e.what(), "Error processing image array: array must have 3 dimensions: 2.");
    }
    auto samples = tensor::Array(std::vector<float>{0.1f, 0.2f}, tensor::Shape{2}, tensor::float32);
    // Samples given as an array pass through default processing unchanged.
    EXPECT_EQ(UserInput::Audio::array(samples).asArray({}).toVector<float>(), samples.toVector<float>());
}

namespace {
// The inner processor: it keeps the input that reaches it and answers with a single token. The
// field is mutable because prepare is const, and each call overwrites it.
struct RecordingProcessor : UserInputProcessor {
    mutable std::optional<UserInput> seen;
    LMInput prepare(const UserInput& input) const override {
        seen = input;
        return LMInput{{tensor::Array(std::vector<std::int32_t>{1}, tensor::Shape{1}, tensor::int32), std::nullopt}, {}, {}, {}};
    }
};
} // namespace

TEST(MessageGeneratorUserInputProcessor, RendersMessagesAndScreensLabels) {
    auto inner = std::make_shared<RecordingProcessor>();
    auto tokenizer = FakeTokenizer::withBytes();
    // Registering "<image>" as a special token is what makes the image's label below a clash.
    tokenizer->add("<image>", true);
    auto image = UserInput::Image::bitmap(Bitmap{1, 1, {1, 2, 3, 4}}, "<image>");
    UserInput input("look", {image});
    MessageGeneratorUserInputProcessor screened(inner, std::make_shared<MessageGenerator>(), tokenizer);
    screened.prepare(input);
    ASSERT_TRUE(inner->seen);
    // The wrapper has turned the chat into rendered messages before calling the inner processor,
    // and the image must survive that step.
    EXPECT_EQ(inner->seen->prompt().kind, UserInput::Prompt::Kind::messages);
    EXPECT_EQ(inner->seen->prompt().messages.at(0)["content"], "look");
    EXPECT_EQ(inner->seen->images.size(), 1u);
    // The label is removed because this tokenizer knows it as a special token; the image itself
    // stays. A tokenizer without that token leaves the label as it is.
    EXPECT_EQ(input.removingSpecialTokenLabels(*tokenizer).images.at(0).label, std::nullopt);
    EXPECT_EQ(input.removingSpecialTokenLabels(FakeTokenizer()).images.at(0).label, "<image>");

    // The tokenizer is optional: without one, messages are still rendered.
    MessageGeneratorUserInputProcessor plain(inner, std::make_shared<MessageGenerator>());
    plain.prepare(input);
    EXPECT_EQ(inner->seen->prompt().kind, UserInput::Prompt::Kind::messages);
    EXPECT_THROW(StandInUserInputProcessor().prepare(input), UserInputError);
}

TEST(SpeculativeDecoding, WeightBytesOfParameters) {
    // Sizes follow from elements times width: 16 * 4 = 64 and 8 * 2 = 16 bytes for the main model,
    // 2 * 4 = 8 for the draft.
    std::vector<tensor::Array> main{tensor::zeros({4, 4}, tensor::float32), tensor::zeros({8}, tensor::float16)};
    std::vector<tensor::Array> draft{tensor::zeros({2}, tensor::float32)};
    EXPECT_EQ(SpeculativeDecodingMemoryPolicy::modelWeightBytes(main), 64 + 16);
    // 64 + 16 + 8 is exactly the limit of 88, and a total equal to the limit is still allowed.
    auto evaluation = SpeculativeDecodingMemoryPolicy(88, 0).evaluate(main, draft);
    EXPECT_EQ(evaluation.estimatedBytes(), 88);
    EXPECT_TRUE(evaluation.shouldUseSpeculativeDecoding());

    // From the module trees: every parameter counts, wherever it sits in the tree.
    struct Leaf : tensor::nn::Module {
        // The member initializer below has run by the time the constructor body does, so a filled
        // array is registered and not an empty one.
        Leaf() { registerParameter("weight", weight); }
        tensor::Array weight = tensor::zeros({4, 4}, tensor::float32);
    };
    // Two leaves of 64 bytes each and a direct parameter of 16, which makes 144 bytes. A count
    // that stopped at the top level would find 16.
    struct Tree : tensor::nn::Module {
        Tree() {
            registerModule("a", a);
            registerModule("b", b);
            registerParameter("bias", bias);
        }
        std::shared_ptr<Leaf> a = std::make_shared<Leaf>(), b = std::make_shared<Leaf>();
        tensor::Array bias = tensor::zeros({8}, tensor::float16);
    };
    auto tree = std::make_shared<Tree>();
    auto leaf = std::make_shared<Leaf>();
    EXPECT_EQ(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*tree), 64 + 64 + 16);
    // 144 for the tree and 64 for the leaf give 208, the same estimate path as with plain arrays.
    EXPECT_EQ(SpeculativeDecodingMemoryPolicy(208, 0).evaluate(*tree, *leaf).estimatedBytes(), 208);
}

namespace {
// Reports one array of 16 floats, 64 bytes, whatever was run, so the measured cache size does not
// depend on the prompt.
struct FixedCache : KVCacheSimple {
    tensor::Array keys = tensor::zeros({1, 16}, tensor::float32);
    std::vector<tensor::Array> state() const override { return {keys}; }
};
// Has 10 floats of weights (40 bytes) and two fixed caches (128 bytes), which are the numbers the
// measurement must report.
struct TinyModel : LanguageModel {
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
    TinyModel() { registerParameter("weight", weight); }
    tensor::Array weight = tensor::zeros({10}, tensor::float32);
    std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters&) const override {
        return {std::make_shared<FixedCache>(), std::make_shared<FixedCache>()};
    }
    LMOutput forward(const LMInput::Text& input, std::vector<std::shared_ptr<KVCache>>&) override {
        // Remembers the shape of the latest call, so a test can see what was fed to the model, or
        // that nothing was. The caches are not touched.
        lastShape = input.tokens.shape();
        return {tensor::zeros({1, input.tokens.shape(-1), 5}, tensor::float32)};
    }
    tensor::Shape lastShape;
};
} // namespace

TEST(WiredMemoryUtils, SyntheticPromptAndMeasurement) {
    auto t = FakeTokenizer::withBytes();
    auto ids = WiredMemoryUtils::syntheticPrompt(*t, 8, "abc");
    // The seed text is repeated and then cut at the requested length, in the middle of a
    // repetition if need be: 8 = 3 + 3 + 2.
    EXPECT_EQ(ids, (std::vector<TokenId>{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b'}));
    EXPECT_TRUE(WiredMemoryUtils::syntheticPrompt(*t, 0, "abc").empty());

    auto model = std::make_shared<TinyModel>();
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, t);
    GenerateParameters parameters;
    auto m = WiredMemoryUtils::tune(context, 8, parameters, "abc");
    EXPECT_EQ(m.weightBytes, 40);
    EXPECT_EQ(m.kvBytes, 128);
    EXPECT_EQ(m.tokenCount, 8);
    EXPECT_EQ(m.prefillStepSize, 512);
    EXPECT_GE(m.workspaceBytes, 0);
    // All 8 tokens fit into one prefill step of 512, so the model sees them in a single call with
    // a batch dimension added.
    EXPECT_EQ(model->lastShape, (tensor::Shape{1, 8}));

    // A count below 1 measures an empty prompt and reports the count it was asked for.
    model->lastShape = {};
    const auto none = WiredMemoryUtils::tune(context, -3, parameters, "abc");
    EXPECT_EQ(none.tokenCount, -3);
    EXPECT_EQ(none.kvBytes, 128);
    EXPECT_EQ(model->lastShape, tensor::Shape{});
}

namespace {
// Writes one 64-wide key/value row per position into a single plain cache.
struct WideCacheModel : LanguageModel {
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
    std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters&) const override {
        return {std::make_shared<KVCacheSimple>()};
    }
    LMOutput forward(const LMInput::Text& input, std::vector<std::shared_ptr<KVCache>>& caches) override {
        const auto length = input.tokens.shape(-1);
        // One row per position, so the cache grows with the prompt. The width of 64 splits evenly
        // into two groups of 32 when the cache is quantized.
        auto kv = tensor::ones({1, 1, length, 64}, tensor::float32);
        caches[0]->update(kv, kv);
        return {tensor::zeros({1, length, 5}, tensor::float32)};
    }
};
} // namespace

TEST(WiredMemoryUtils, MeasurementRunsTheCachePlan) {
    auto t = FakeTokenizer::withBytes();
    auto model = std::make_shared<WideCacheModel>();
    ModelContext context(ModelConfiguration::directory("/models/test"), model, nullptr, t);
    GenerateParameters plain;
    // The unquantized size is the baseline for the comparison at the end, so it uses the same
    // prompt and count.
    const auto full = WiredMemoryUtils::tune(context, 8, plain, "abcd");
    // A cache setting the plan refuses fails the measurement.
    GenerateParameters refused;
    refused.kvScheme = "no-such-scheme";
    EXPECT_ANY_THROW(WiredMemoryUtils::tune(context, 8, refused, "abcd"));
    // A quantized cache setting is applied to the prefilled caches, so it shows in the cache bytes.
    GenerateParameters quantized;
    // If the setting were ignored, both measurements would give equal bytes; the strict comparison
    // fails in that case.
    quantized.kvBits = 4;
    quantized.kvGroupSize = 32;
    const auto small = WiredMemoryUtils::tune(context, 8, quantized, "abcd");
    EXPECT_LT(small.kvBytes, full.kvBytes);
}
