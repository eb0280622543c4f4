// The multimodal prefill input's invariants and operations, and the rendering of chats with
// images into it.
#include <gtest/gtest.h>

#include "GenerationFixture.h"
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"
#include "Skerrow/Vision/MultimodalPromptRenderer.h"

namespace skerrow {
namespace {

using InputKind = MultimodalPrefillInputError::Kind;
using RenderKind = MultimodalPromptRendererError::Kind;

// Allocates two bytes per value, so 280 rows of 2816 take 280 × 2816 × 2 = 1576960 bytes. shortBy
// shrinks the buffer while the declared shape stays the same, and the minimum of 1 gives a
// zero-row case a buffer as well.
VisionFeatures visionPromptFeatures(int64_t rows, int64_t width = 2816, int64_t shortBy = 0) {
  VisionFeatures f;
  f.tokenCount = rows;
  f.hiddenSize = width;
  f.buffer = Buffer::allocate(size_t(std::max<int64_t>(rows * width * 2 - shortBy, 1)));
  return f;
}

// Returns nullopt when f finishes normally. An exception of another type is not caught here and
// fails the test.
template <typename F> std::optional<InputKind> inputError(F&& f) {
  try {
    f();
  } catch (const MultimodalPrefillInputError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Each id is 100 plus its index, so an id read back after an edit tells its original position.
std::vector<int32_t> visionPromptIds(size_t n) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int32_t(100 + i);
  return v;
}

// Gives every span as many feature rows as its range has positions, so a refusal comes from the
// range and not from the features.
MultimodalPrefillInput visionPromptMake(size_t n, std::vector<std::pair<int64_t, int64_t>> ranges) {
  std::vector<MultimodalImageSpan> spans;
  for (auto [lo, hi] : ranges) spans.push_back({{lo, hi}, visionPromptFeatures(hi - lo)});
  return MultimodalPrefillInput(visionPromptIds(n), visionPromptIds(n), spans);
}

} // namespace

TEST(VisionPrefillInput, Validation) {
  // This input also has no image, so the expected kind shows that the id counts are compared
  // before the spans.
  EXPECT_EQ(inputError([] { MultimodalPrefillInput(visionPromptIds(10), visionPromptIds(9), {}); }), InputKind::tokenCountMismatch);
  EXPECT_EQ(inputError([] { MultimodalPrefillInput(visionPromptIds(10), visionPromptIds(10), {}); }), InputKind::invalidImageTokenRange);
  EXPECT_EQ(inputError([] { visionPromptMake(10, {{2, 5}, {4, 8}}); }), InputKind::invalidImageTokenRange);
  EXPECT_EQ(inputError([] { visionPromptMake(10, {{7, 7}}); }), InputKind::invalidImageTokenRange);
  EXPECT_EQ(inputError([] { visionPromptMake(10, {{8, 11}}); }), InputKind::invalidImageTokenRange);
  EXPECT_EQ(inputError([] { visionPromptMake(300, {{0, 280}}); }), std::nullopt);
  // The range fits in 300 ids and its features match, so what is refused here is an image of more
  // than 280 positions.
  EXPECT_EQ(inputError([] { visionPromptMake(300, {{0, 281}}); }), InputKind::invalidImageTokenRange);
  // The range stays {0, 280} throughout; the refused cases have one byte too few, another width,
  // or one row too few.
  struct Case {
    VisionFeatures f;
    std::optional<InputKind> kind;
  } cases[] = {{visionPromptFeatures(280), std::nullopt},
               {visionPromptFeatures(280, 2816, 1), InputKind::featureShapeMismatch},
               {visionPromptFeatures(280, 2560), InputKind::featureShapeMismatch},
               {visionPromptFeatures(279), InputKind::featureShapeMismatch}};
  for (auto& c : cases)
    EXPECT_EQ(inputError([&] { MultimodalPrefillInput(visionPromptIds(300), visionPromptIds(300), TokenRange{0, 280}, c.f); }), c.kind);
  EXPECT_EQ(visionPromptFeatures(280).buffer->length(), 1576960u);
}

TEST(VisionPrefillInput, PrependingAndDroppingWholeImages) {
  auto input = visionPromptMake(12, {{3, 10}});
  EXPECT_EQ(input.prepending({}).effectiveTokenIDs(), input.effectiveTokenIDs());
  auto longer = input.prepending({7, 8});
  // Two ids in front move the range from {3, 10} to {5, 12}. Both id lists must get the prefix, or
  // their lengths would no longer match.
  EXPECT_EQ(longer.imageTokenRange(), (TokenRange{5, 12}));
  EXPECT_EQ(longer.effectiveTokenIDs()[0], 7);
  EXPECT_EQ(longer.embeddingTokenIDs()[1], 8);
  EXPECT_EQ(longer.effectiveTokenIDs().size(), 14u);
  EXPECT_EQ(longer.imageFeatures().buffer, input.imageFeatures().buffer);  // shared, not copied

  auto two = visionPromptMake(20, {{2, 5}, {8, 12}});
  EXPECT_EQ(two.suffix(0).imageSpans().size(), 2u);
  // Dropping all 20 ids leaves no image, which is the same error as constructing without spans.
  EXPECT_EQ(inputError([&] { two.suffix(20); }), InputKind::invalidImageTokenRange);
  // A cut at 3 would split the image at {2, 5}.
  EXPECT_EQ(inputError([&] { two.suffix(3); }), InputKind::invalidImageTokenRange);
  // Range ends are exclusive, so a cut at 5 removes exactly the first image. The second moves from
  // {8, 12} to {3, 7}, and the first id left is 100 + 5.
  auto rest = two.suffix(5);
  ASSERT_EQ(rest.imageSpans().size(), 1u);
  EXPECT_EQ(rest.imageTokenRange(), (TokenRange{3, 7}));
  EXPECT_EQ(rest.effectiveTokenIDs().front(), 105);
  EXPECT_EQ(inputError([&] { two.suffix(13); }), InputKind::invalidImageTokenRange);
}

namespace {

// The gemma test vocabulary with "<|image|>" as the special token 258880 and "<|IMG|>" split.
std::shared_ptr<const tokenizers::Tokenizer> imageTokenizer(bool splitPlaceholder) {
  auto v = testing::gemmaVocab();
  v.pieces.push_back("look");
  std::string json = v.tokenizerJson();
  if (!splitPlaceholder) {
    const std::string added =
        R"({"id":258880,"content":"<|image|>","special":true,"lstrip":false,"rstrip":false,"normalized":false,"single_word":false},)";
    // Both inserted snippets end in a comma, so the array and the vocabulary object must already
    // hold an entry for the JSON to stay valid.
    json.insert(json.find("[") + 1, added);
    json.insert(json.find("\"vocab\":{") + 9, R"("<|image|>":258880,)");
  }
  return tokenizers::Tokenizer::fromFiles(json, v.configJson);
}

// Leaves the role at its default; tests that need a system or developer message overwrite it
// afterwards.
MultimodalMessage visionPromptUser(std::vector<MultimodalContentPart> parts) {
  MultimodalMessage m;
  m.content = std::move(parts);
  return m;
}

// Writes id only when a renderer error is caught. A MultimodalPrefillInputError passes through, so
// cases that expect one use inputError instead.
template <typename F> std::optional<RenderKind> renderError(F&& f, std::string* id = nullptr) {
  try {
    f();
  } catch (const MultimodalPromptRendererError& e) {
    if (id) *id = e.id();
    return e.kind();
  }
  return std::nullopt;
}

} // namespace

TEST(VisionPromptRenderer, WidensEachPlaceholderIntoAFramedRun) {
  SkTokenizer tok(imageTokenizer(false));
  using P = MultimodalContentPart;
  const std::vector<MultimodalMessage> chat = {visionPromptUser({P::text("look "), P::image("A")})};
  std::map<std::string, VisionFeatures> feats = {{"A", visionPromptFeatures(256)}};
  // The prompt as the text renderer tokenizes it, placeholder included.
  SkTokenizer::Message plain(SkTokenizer::Role::user, "look <|image|>");
  const auto base = tok.encode(tok.applyChatTemplate({plain}), false);
  // If the placeholder were absent, this index would equal the size, and the assertion below stops
  // the test before it is used.
  const auto placeholderAt = size_t(std::find(base.begin(), base.end(), 258880) - base.begin());
  ASSERT_LT(placeholderAt, base.size());

  auto input = MultimodalPromptRenderer::render(chat, feats, tok, {});
  const auto& eff = input.effectiveTokenIDs();
  const auto& emb = input.embeddingTokenIDs();
  // One placeholder becomes a begin token, 256 image positions and an end token: 258 ids in place
  // of 1 add 257.
  ASSERT_EQ(eff.size(), base.size() + 257);
  ASSERT_EQ(emb.size(), eff.size());
  EXPECT_EQ(input.imageTokenRange(), (TokenRange{int64_t(placeholderAt) + 1, int64_t(placeholderAt) + 257}));
  EXPECT_EQ(eff[placeholderAt], MultimodalPromptRenderer::beginImageTokenID);
  EXPECT_EQ(emb[placeholderAt], MultimodalPromptRenderer::beginImageTokenID);
  EXPECT_EQ(eff[placeholderAt + 1], MultimodalPromptRenderer::imageTokenID);
  // At an image position the effective list holds the image token while the embedding list holds
  // 0; the begin token is the same in both.
  EXPECT_EQ(emb[placeholderAt + 1], 0);
  EXPECT_EQ(eff[placeholderAt + 257], MultimodalPromptRenderer::endImageTokenID);
  EXPECT_EQ(std::vector<int32_t>(eff.begin(), eff.begin() + std::ptrdiff_t(placeholderAt)),
            std::vector<int32_t>(base.begin(), base.begin() + std::ptrdiff_t(placeholderAt)));
  EXPECT_EQ(eff.back(), base.back());

  // One id used twice: both placeholders get the same features.
  auto twice = MultimodalPromptRenderer::render({visionPromptUser({P::image("A"), P::text(" look "), P::image("A")})}, feats, tok, {});
  ASSERT_EQ(twice.imageSpans().size(), 2u);
  EXPECT_EQ(twice.imageSpans()[0].features.buffer, twice.imageSpans()[1].features.buffer);
}

TEST(VisionPromptRenderer, Refusals) {
  SkTokenizer tok(imageTokenizer(false));
  using P = MultimodalContentPart;
  std::map<std::string, VisionFeatures> feats = {{"A", visionPromptFeatures(4)}};
  std::string id;
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({}, feats, tok, {}); }), RenderKind::emptyMessages);
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({visionPromptUser({})}, feats, tok, {}); }), RenderKind::emptyContent);
  // The marker written as plain text would look like one more image placeholder, so it is refused
  // even in a system message.
  MultimodalMessage system = visionPromptUser({P::text("you see <|image|> here")});
  system.role = SkTokenizer::Role::system;
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({system, visionPromptUser({P::image("A")})}, feats, tok, {}); }),
            RenderKind::reservedImageMarker);
  // The chat lacks features for B and also leaves A unused; the missing image is the one reported,
  // with its name in id.
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({visionPromptUser({P::image("B")})}, feats, tok, {}); }, &id),
            RenderKind::missingImage);
  EXPECT_EQ(id, "B");
  auto extra = feats;
  extra["C"] = visionPromptFeatures(4);
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({visionPromptUser({P::image("A")})}, extra, tok, {}); }, &id),
            RenderKind::unexpectedImage);
  EXPECT_EQ(id, "C");
  // No image at all passes the renderer and fails the input's validation.
  EXPECT_EQ(inputError([&] { MultimodalPromptRenderer::render({visionPromptUser({P::text("look")})}, {}, tok, {}); }),
            InputKind::invalidImageTokenRange);
  // Feature rows the input refuses.
  for (auto bad : {visionPromptFeatures(0), visionPromptFeatures(281), visionPromptFeatures(4, 2560)}) {
    std::map<std::string, VisionFeatures> one = {{"A", bad}};
    // A renderer error would escape this helper, so the check shows that the renderer lets the
    // rows through and the input refuses them.
    EXPECT_NE(inputError([&] { MultimodalPromptRenderer::render({visionPromptUser({P::image("A")})}, one, tok, {}); }), std::nullopt);
  }
  // A tokenizer without a single token for the placeholder.
  SkTokenizer split(imageTokenizer(true));
  EXPECT_EQ(renderError([&] { MultimodalPromptRenderer::render({visionPromptUser({P::image("A")})}, feats, split, {}); }),
            RenderKind::placeholderMismatch);
  // A developer message switches to the tool template, which this tokenizer lacks.
  MultimodalMessage dev = visionPromptUser({P::text("x")});
  dev.role = SkTokenizer::Role::developer;
  // The tokenizer's own error type reaches the caller of render unwrapped.
  EXPECT_THROW(MultimodalPromptRenderer::render({dev, visionPromptUser({P::image("A")})}, feats, tok, {}), SkTokenizerError);
}

} // namespace skerrow
