/*
 * Exercises the path from an embedding input to a unit-length vector. An input is given its task
 * prompt, turned into token ids with placeholders for media, grouped with others of similar
 * length, run through the model, then shortened and scaled. Tiny cores with random weights stand
 * behind most tests, so they compare vectors with each other and not with stored values. Media
 * tests replace the encoders with fixed feature rows, which makes placeholder counts predictable.
 * Sequence layout and batching are also tested directly, without a model.
 */
#include "EmbeddingTestSupport.h"

#include "PellucorVLM/Embeddings/EmbeddingGemma2Embedding.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2Sequence.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include <gtest/gtest.h>

namespace pellucor::testing {
namespace {

using EmbeddingGemma2EmbeddingError = EmbeddingGemma2EmbeddingError;
using EmbeddingGemma2EmbeddingSegment = EmbeddingGemma2Sequence::Segment;
using tensor::Array;

/// The kind of the EmbeddingGemma2EmbeddingError `run` throws.
template <typename F> std::optional<EmbeddingGemma2EmbeddingError::Kind> errorOf(F&& run) {
  // Other exception types pass through and fail the test. When nothing is thrown the result is
  // empty, which never equals a kind, so an expected error that fails to appear is noticed.
  try {
    run();
  } catch (const EmbeddingGemma2EmbeddingError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Builds a model from a config without media sections, so it takes text alone. The width is
// adjustable because the tests of reduced vectors need one larger than 128.
std::shared_ptr<EmbeddingGemma2Embedding> textModel(int64_t embeddingDim = 48) {
  return std::make_shared<EmbeddingGemma2Embedding>(randomCore(tinyConfig(false, embeddingDim)),
                                                    std::make_shared<WordTokenizer>(), "");
}

/// A core whose vision and audio "towers" return fixed feature rows: 4 per image (or frame), 3
/// per clip.
class FakeTowerCore : public EmbeddingGemma2 {
public:
  using EmbeddingGemma2::EmbeddingGemma2;
  std::set<ModelComponent> supportedComponents() const override { return {ModelComponent::vision(), ModelComponent::audio()}; }
  void loadMediaComponents(const std::set<ModelComponent>& components) override {
    // Records the requested names and loads nothing, so a test can see which encoders an input
    // asked for and how often.
    for (const auto& c : components) loads.push_back(c.name);
  }
  std::optional<Array> imageFeatures(const Array& pixels) override {
    // The first dimension follows the number of images or frames passed in. The row width of 32
    // equals the hidden size of the tiny text config, as the rows take the place of token
    // embeddings.
    return tensor::full({pixels.shape(0), 4, 32}, Array(0.5f), tensor::float32);
  }
  // The clip's length is ignored, so an audio input that reaches this method yields three rows
  // whatever its samples are.
  std::optional<Array> audioFeatures(const Array&) override { return tensor::full({1, 3, 32}, Array(-0.5f), tensor::float32); }
  std::vector<std::string> loads;
};

TEST(EmbeddingGemma2Embedding, TaskPrompts) {
  using T = EmbeddingTask;
  const std::vector<std::pair<T, std::string>> prefixes = {
      {T::searchQuery, "task: search result | query: "},      {T::clustering, "task: clustering | query: "},
      {T::classification, "task: classification | query: "}, {T::questionAnswering, "task: question answering | query: "},
      {T::factChecking, "task: fact checking | query: "},     {T::codeRetrieval, "task: code retrieval | query: "},
      {T::sentenceSimilarity, "task: sentence similarity | query: "}, {T::none, ""},
  };
  for (const auto& [task, prefix] : prefixes) EXPECT_EQ(EmbeddingGemma2Embedding::prompt("hi", std::nullopt, task), prefix + "hi");
  // Runs of whitespace inside the title become one space and the ends are trimmed. A title that is
  // blank after that counts as absent and gives "none".
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt("x", " \tTwo \n words  ", T::document), "title: Two words | text: x");
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt("x", " \n ", T::document), "title: none | text: x");
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt("x", std::nullopt, T::document), "title: none | text: x");
  // Text that already begins with a prompt prefix is left alone, so it is not prefixed twice. The
  // check looks at the very first character: the leading space in the last case defeats it, and
  // the text is prefixed with its space kept.
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt("task: mine", std::nullopt, T::searchQuery), "task: mine");
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt("title: mine", std::nullopt, T::document), "title: mine");
  EXPECT_EQ(EmbeddingGemma2Embedding::prompt(" task: mine", std::nullopt, T::clustering), "task: clustering | query:  task: mine");

  // A leading image gets an empty prefixed text part in front; with `none` it adds no token.
  EmbeddingInput input({EmbeddingInput::Part::image(UserInputImage::bitmap(Bitmap{})), EmbeddingInput::Part::text("a")});
  auto parts = EmbeddingGemma2Embedding::prompted(input, T::none);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*parts[0].textValue(), "");
  EXPECT_EQ(parts[1].modality(), EmbeddingModality::image);
  EXPECT_EQ(EmbeddingInput::text("t").parts.size(), 1u);
}

TEST(EmbeddingGemma2Embedding, OutputDimensions) {
  // With a full width of 256, the size 128 is a real reduction, while 384 and 512 are both wider
  // than the model's output.
  auto model = textModel(256);
  EXPECT_EQ(model->outputDimension(std::nullopt), 256);
  EXPECT_EQ(model->outputDimension(256), 256);
  EXPECT_EQ(model->outputDimension(128), 128);
  EXPECT_EQ(errorOf([&] { model->outputDimension(512); }), EmbeddingGemma2EmbeddingError::Kind::invalidDimension);
  EXPECT_EQ(errorOf([&] { model->outputDimension(384); }), EmbeddingGemma2EmbeddingError::Kind::invalidDimension);
  // Refused before any input is read (an empty input would fail otherwise).
  EXPECT_EQ(errorOf([&] { model->embed({EmbeddingInput::text(" ")}, EmbeddingTask::none, 384); }), EmbeddingGemma2EmbeddingError::Kind::invalidDimension);
  // An empty list is a valid request with no results, unlike a list that holds a blank input,
  // which is an error.
  EXPECT_TRUE(model->embed(std::vector<EmbeddingInput>{}, EmbeddingTask::none).empty());
}

TEST(EmbeddingGemma2Embedding, VectorsAreUnitLengthAndReducedVectorsArePrefixes) {
  auto model = textModel(256);
  const auto full = model->embed(EmbeddingInput::text("the quick brown fox"), EmbeddingTask::searchQuery, std::nullopt);
  const auto reduced = model->embed(EmbeddingInput::text("the quick brown fox"), EmbeddingTask::searchQuery, 128);
  ASSERT_EQ(full.size(), 256u);
  ASSERT_EQ(reduced.size(), 128u);
  EXPECT_NEAR(dot(full, full), 1.0f, 1e-5f);
  EXPECT_NEAR(dot(reduced, reduced), 1.0f, 1e-5f);
  // A reduced vector is the first 128 values of the full one, scaled up to unit length again. One
  // factor must therefore fit all the positions, and it is taken from the first.
  const float scale = reduced[0] / full[0];
  for (size_t i = 0; i < 128; ++i) EXPECT_NEAR(reduced[i], full[i] * scale, 1e-5f);
  // The task prefix changes the vector.
  const auto plain = model->embed(EmbeddingInput::text("the quick brown fox"), EmbeddingTask::none, std::nullopt);
  EXPECT_GT(maxDifference(full, plain), 1e-3f);
}

TEST(EmbeddingGemma2Embedding, BatchedTextEqualsTextAlone) {
  auto model = textModel();
  std::vector<EmbeddingInput> inputs;
  // The texts have 2, 12, 5 and 1 words, so the batch mixes lengths and its order differs from the
  // order by length. Results must still line up with their inputs.
  for (const char* text : {"a b", "one two three four five six seven eight nine ten eleven twelve", "w5 w6 w7 w8 w9", "solo"})
    inputs.push_back(EmbeddingInput::text(text));
  const auto batch = model->embed(inputs, EmbeddingTask::document);
  ASSERT_EQ(batch.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_LT(maxDifference(batch[i], model->embed(inputs[i], EmbeddingTask::document, std::nullopt)), 2e-5f) << i;
  // Guards the loop above, which would also pass if the model gave the same vector for every text.
  EXPECT_GT(maxDifference(batch[0], batch[1]), 1e-3f);
}

TEST(EmbeddingGemma2Embedding, InputErrors) {
  auto model = textModel();
  // A no-break space counts as blank too, so this text has no content left.
  EXPECT_EQ(errorOf([&] { model->embed({EmbeddingInput::text(" \n\t\u00a0")}, EmbeddingTask::none); }), EmbeddingGemma2EmbeddingError::Kind::emptyInput);
  EXPECT_EQ(errorOf([&] { model->embed({EmbeddingInput(std::vector<EmbeddingInput::Part>{})}, EmbeddingTask::none); }), EmbeddingGemma2EmbeddingError::Kind::emptyInput);
  EXPECT_EQ(errorOf([&] {
              // The bitmap is empty, yet the error concerns the missing image support and not the
              // picture itself.
              model->embed({EmbeddingInput::text("look", std::nullopt, {UserInputImage::bitmap(Bitmap{})})}, EmbeddingTask::none);
            }),
            EmbeddingGemma2EmbeddingError::Kind::unsupportedMedia);
  EXPECT_EQ(model->supportedModalities(), std::set<EmbeddingModality>{EmbeddingModality::text});

  // A tokenizer without end-of-sequence token nor "<eos>" cannot frame a sequence.
  auto tokenizer = std::make_shared<WordTokenizer>();
  tokenizer->eos = "</s>";
  EmbeddingGemma2Embedding noEnd(randomCore(tinyConfig()), tokenizer, "");
  EXPECT_NO_THROW(noEnd.embed({EmbeddingInput::text("x")}, EmbeddingTask::none)); // falls back to "<eos>"

  std::stop_source stop;
  // The stop is requested before the call, so even a single short input has to notice it. The
  // exception is not an embedding error, which is why the helper above is not used here.
  stop.request_stop();
  EXPECT_THROW(model->embed({EmbeddingInput::text("x")}, EmbeddingTask::none, stop.get_token()), CancellationError);
}

TEST(EmbeddingGemma2Embedding, UnitRowsRejectUnusableRows) {
  EXPECT_EQ(errorOf([] { EmbeddingGemma2Embedding::unitRows(tensor::zeros({1, 4}), 4); }), EmbeddingGemma2EmbeddingError::Kind::invalidEmbedding);
  // The NaN sits in the last column, outside the two values that are kept. The row is refused all
  // the same, so the check covers the full row and not just its prefix.
  Array nan(std::vector<float>{1, 0, 0, NAN}, {1, 4});
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Embedding::unitRows(nan, 2); }), EmbeddingGemma2EmbeddingError::Kind::invalidEmbedding);
  // A row whose kept part is zero cannot be scaled to unit length.
  Array tail(std::vector<float>{0, 0, 3, 4}, {1, 4});
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Embedding::unitRows(tail, 2); }), EmbeddingGemma2EmbeddingError::Kind::invalidEmbedding);
  // Only the first two of four columns count: 3, 4 has length 5 and becomes 0.6, 0.8, and 0, 2
  // becomes 0, 1. The trailing 1, 1 must not enter the length.
  const auto rows = EmbeddingGemma2Embedding::unitRows(Array(std::vector<float>{3, 4, 1, 1, 0, 2, 0, 0}, {2, 4}), 2);
  EXPECT_EQ(rows, (std::vector<std::vector<float>>{{0.6f, 0.8f}, {0.0f, 1.0f}}));
}

TEST(EmbeddingGemma2Sequence, LayoutWithinTheLimit) {
  const auto config = EmbeddingGemma2Configuration::decode(tinyConfig(true));
  const int64_t limit = EmbeddingGemma2Configuration::contextLength;
  std::vector<int64_t> long9000(9000, 7), text8000(8000, 8);

  // The arguments 1 and 2 are the ids that open and close the sequence. They are counted in the
  // limit, so 8190 of the 9000 text tokens remain and the closing id is not cut off.
  auto text = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text(long9000)}, config, 1, 2, limit);
  EXPECT_EQ(text.size(), size_t(limit));
  EXPECT_EQ(text.front(), 1);
  EXPECT_EQ(text.back(), 2);

  // The image takes 256 placeholders and two markers, and the frame of the sequence takes two
  // more, leaving 8192 - 260 = 7932 tokens for text. The markers land at positions 1 and 258.
  auto mixed = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::image(256), EmbeddingGemma2EmbeddingSegment::text(text8000)}, config, 1, 2, limit);
  EXPECT_EQ(mixed.size(), size_t(limit));
  EXPECT_EQ(mixed[1], beginImage);
  EXPECT_EQ(mixed[258], endImage);
  EXPECT_EQ(std::count(mixed.begin(), mixed.end(), 8), 7932);

  // Each frame has its own pair of image markers, so it costs 70 + 2 = 72 tokens. The first frame
  // fills positions 1 to 72 and the next one begins at 73.
  auto video = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::video(4, 70)}, config, 1, 2, limit);
  EXPECT_EQ(video.size(), size_t(2 + 4 * 72));
  EXPECT_EQ(video[72], endImage);
  EXPECT_EQ(video[73], beginImage);

  // A clip without feature rows still contributes its two markers.
  auto audio = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::audio(0)}, config, 1, 2, limit);
  EXPECT_EQ(audio, (std::vector<int64_t>{1, beginAudio, endAudio, 2}));

  // Earlier text takes the budget first; media is never shortened.
  auto order = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text({5, 5, 5}), EmbeddingGemma2EmbeddingSegment::text({6}), EmbeddingGemma2EmbeddingSegment::image(1)}, config, 1, 2, 7);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 5, 5, beginImage, imageToken, endImage, 2}));
  auto cut = EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text({5, 5, 5}), EmbeddingGemma2EmbeddingSegment::image(1)}, config, 1, 2, 6);
  EXPECT_EQ(cut, (std::vector<int64_t>{1, 5, beginImage, imageToken, endImage, 2}));

  // One token too many: 8189 placeholders, two markers and the two framing ids make 8193.
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::image(8189)}, config, 1, 2, limit); }),
            EmbeddingGemma2EmbeddingError::Kind::contextExceeded);
  // The markers alone come to 2^31 tokens, more than a signed 32-bit total can hold. The count has
  // to be made in a wider type and refused before a list of that size is built.
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::video(1 << 30, 0)}, config, 1, 2, limit); }),
            EmbeddingGemma2EmbeddingError::Kind::contextExceeded);
  EXPECT_EQ(std::string(EmbeddingGemma2EmbeddingError::contextExceeded().what()), "The embedding input exceeds 8192 tokens.");

  // Placeholder ids in text are refused only next to media; marker ids are fine.
  EXPECT_NO_THROW(EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text({imageToken})}, config, 1, 2, limit));
  // The id belongs to audio while the media is an image, and it is still refused. Feature rows are
  // matched to placeholders, so a stray one in text would upset the count; markers receive no
  // rows.
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text({audioToken}), EmbeddingGemma2EmbeddingSegment::image(1)}, config, 1, 2, limit); }),
            EmbeddingGemma2EmbeddingError::Kind::placeholderInText);
  EXPECT_NO_THROW(EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::text({beginImage}), EmbeddingGemma2EmbeddingSegment::image(1)}, config, 1, 2, limit));

  // The vision section stays when the video id is missing, so a video is refused although the
  // checkpoint takes images.
  auto noVideo = EmbeddingGemma2Configuration::decode([] {
    auto j = tinyConfig(true);
    j.erase("video_token_id");
    return j;
  }());
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::video(1, 1)}, noVideo, 1, 2, limit); }),
            EmbeddingGemma2EmbeddingError::Kind::unsupportedMedia);
  // Every segment's section is needed before the lengths are counted: media the checkpoint
  // cannot take is named as such even behind media too long for the limit.
  EXPECT_EQ(errorOf([&] {
              EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::image(9000), EmbeddingGemma2EmbeddingSegment::video(1, 1)},
                                              noVideo, 1, 2, limit);
            }),
            EmbeddingGemma2EmbeddingError::Kind::unsupportedMedia);
  const auto textOnly = EmbeddingGemma2Configuration::decode(tinyConfig(false));
  EXPECT_EQ(errorOf([&] { EmbeddingGemma2Sequence::tokens({EmbeddingGemma2EmbeddingSegment::audio(1)}, textOnly, 1, 2, limit); }),
            EmbeddingGemma2EmbeddingError::Kind::unsupportedMedia);
}

TEST(EmbeddingGemma2Sequence, Batches) {
  // Indices are ordered by length, and a batch costs its size times its longest member. Lengths 5,
  // 7 and 300 cost 3 * 300 = 900, but adding 600 would cost 2400. A plain sum of 912 would have
  // fitted, so padding is what counts.
  EXPECT_EQ(EmbeddingGemma2Sequence::batches({5, 300, 7, 600}, 1024), (std::vector<std::vector<size_t>>{{0, 2, 1}, {3}}));
  // Two rows of four reach the budget of 8 exactly, which is allowed. Equal lengths keep their
  // input order.
  EXPECT_EQ(EmbeddingGemma2Sequence::batches({4, 4, 4}, 8), (std::vector<std::vector<size_t>>{{0, 1}, {2}}));
  // An input longer than the budget is not dropped; it gets a batch of its own, after the shorter
  // ones.
  EXPECT_EQ(EmbeddingGemma2Sequence::batches({2000, 3}, 1024), (std::vector<std::vector<size_t>>{{1}, {0}}));
  EXPECT_TRUE(EmbeddingGemma2Sequence::batches({}, 1024).empty());
}

TEST(EmbeddingGemma2Embedding, MediaInputsRunAloneWithTheirFeatures) {
  auto core = std::make_shared<FakeTowerCore>(EmbeddingGemma2Configuration::decode(tinyConfig(true)));
  core->update(randomWeights(*core, 5));
  const auto dir = scratchFolder("processor");
  // The limit of 4 soft tokens agrees with the four rows the fake vision encoder returns per
  // image, and at most two video frames are kept.
  writeText(dir / "processor_config.json", R"({"processor_class": "Gemma4Processor", "max_soft_tokens": 4,
    "video_processor": {"fps": 1, "max_frames": 2, "max_soft_tokens": 4, "overflow_strategy": "uniform", "add_timestamps": false},
    "feature_extractor": {"feature_size": 8, "sampling_rate": 16000, "frame_length": 64, "hop_length": 32, "fft_length": 64,
                          "min_frequency": 0, "max_frequency": 8000, "mel_floor": 0.001}})");
  EmbeddingGemma2Embedding model(core, std::make_shared<WordTokenizer>(), dir.string());
  EXPECT_EQ(model.supportedModalities().size(), 4u);

  Bitmap red{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
  const auto image = UserInputImage::bitmap(red);
  auto seq = model.sequence(EmbeddingInput({EmbeddingInput::Part::image(image), EmbeddingInput::Part::text("caption")}),
                            EmbeddingTask::document);
  // No text prefix before the image (the text part is not first), and four placeholders.
  EXPECT_EQ(std::count(seq.tokens.begin(), seq.tokens.end(), imageToken), 4);
  ASSERT_TRUE(seq.softTokens);
  // There is one feature row for each placeholder, each as wide as the hidden size.
  EXPECT_EQ(seq.softTokens->shape(), (tensor::Shape{4, 32}));
  // Just the vision encoder has been requested so far, since no audio has been seen.
  EXPECT_EQ(core->loads, std::vector<std::string>{"vision"});

  UserInputVideo video = UserInputVideo::frames({{image, {}}, {image, {}}, {image, {}}});
  Array samples = tensor::zeros({1600});
  // The first clip has 1600 samples. The second has 10, fewer than one analysis frame of 64, so it
  // yields no rows but still gets its markers.
  auto all = model.sequence(EmbeddingInput({EmbeddingInput::Part::video(video), EmbeddingInput::Part::audio(UserInputAudio::array(samples)),
                                            EmbeddingInput::Part::audio(UserInputAudio::array(tensor::zeros({10})))}),
                            EmbeddingTask::none);
  EXPECT_EQ(std::count(all.tokens.begin(), all.tokens.end(), videoToken), 2 * 4); // two frames kept
  EXPECT_EQ(std::count(all.tokens.begin(), all.tokens.end(), audioToken), 3);    // the short clip adds none
  EXPECT_EQ(std::count(all.tokens.begin(), all.tokens.end(), beginAudio), 2);
  // Two frames of 4 rows and one clip of 3 rows make 11, joined into a single array for the whole
  // input.
  EXPECT_EQ(all.softTokens->shape(), (tensor::Shape{11, 32}));

  // The text itself contains a word that becomes the image placeholder id, which is refused
  // because a real image follows.
  EXPECT_EQ(errorOf([&] { model.embed({EmbeddingInput({EmbeddingInput::Part::text("see <img>"), EmbeddingInput::Part::image(image)})},
                                      EmbeddingTask::none); }),
            EmbeddingGemma2EmbeddingError::Kind::placeholderInText);
  // Samples must be one-dimensional, as in the clips above; an array of shape 2 by 800 is refused
  // as invalid media.
  EXPECT_EQ(errorOf([&] { model.embed({EmbeddingInput({EmbeddingInput::Part::audio(UserInputAudio::array(tensor::zeros({2, 800})))})},
                                      EmbeddingTask::none); }),
            EmbeddingGemma2EmbeddingError::Kind::invalidMedia);

  // An input with media runs alone; it and a text batch come back in input order.
  const auto vectors = model.embed({EmbeddingInput::text("first text"), EmbeddingInput::text("x", std::nullopt, {image}),
                                    EmbeddingInput::text("third")},
                                   EmbeddingTask::none);
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_LT(maxDifference(vectors[0], model.embed(EmbeddingInput::text("first text"), EmbeddingTask::none, std::nullopt)), 2e-5f);
  EXPECT_LT(maxDifference(vectors[1], model.embed(EmbeddingInput::text("x", std::nullopt, {image}), EmbeddingTask::none, std::nullopt)),
            2e-5f);
  EXPECT_NEAR(dot(vectors[1], vectors[1]), 1.0f, 1e-5f);
}

} // namespace
} // namespace pellucor::testing
