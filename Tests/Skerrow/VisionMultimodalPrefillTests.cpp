// Multimodal prefill of the forward runner on the tiny Gemma-shaped model: image spans take
// precomputed rows as embeddings and see each other in both directions in the sliding-window
// layers; the result equals a plain reference fed the same embeddings with the same masks.
#include <gtest/gtest.h>

#include "RunnerModelFixture.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"
#include "Skerrow/Vision/VisionRuntimeError.h"

namespace skerrow::testing {
namespace {

struct Block {
  int64_t lower, upper;
};

// The reference forward pass over a whole sequence of input rows at once: the logits of every
// position. A query inside an image block of a sliding-window layer also sees the later keys of
// its block (still within the window below it).
std::vector<std::vector<float>> referenceLogits(const TinyModel& m, std::vector<std::vector<float>> xs,
                                                const std::vector<Block>& blocks) {
  const ArchConfig& a = m.pack.arch;
  const int64_t n = int64_t(xs.size());
  for (int64_t l = 0; l < a.numLayers; ++l) {
    const bool full = a.layerIsFull(l);
    std::vector<std::vector<float>> qs, ks, vs;
    for (int64_t pos = 0; pos < n; ++pos) {
      auto [q, k, v] = referenceQKV(m, l, xs[size_t(pos)], pos);
      qs.push_back(q), ks.push_back(k), vs.push_back(v);
    }
    std::vector<std::vector<float>> next = xs;
    for (int64_t pos = 0; pos < n; ++pos) {
      const int64_t lo = full ? 0 : std::max<int64_t>(0, pos + 1 - a.slidingWindow);
      int64_t hi = pos + 1;
      if (!full)
        for (const Block& b : blocks)
          if (pos >= b.lower && pos < b.upper) hi = std::max(hi, b.upper);
      referenceLayerTail(m, l, referenceAttention(a, l, qs[size_t(pos)], ks, vs, lo, hi), next[size_t(pos)]);
    }
    xs = std::move(next);
  }
  std::vector<std::vector<float>> out;
  for (const auto& x : xs) out.push_back(m.embed.apply(rms(x, &m.finalNorm)));
  return out;
}

std::vector<float> embedText(const TinyModel& m, int32_t token) {
  const int64_t d = m.pack.arch.hiddenSize;
  std::vector<float> x(static_cast<size_t>(d));
  for (int64_t i = 0; i < d; ++i) x[size_t(i)] = m.embed.w[size_t(token * d + i)] * std::sqrt(float(d));
  return x;
}

// Features of `rows` image tokens: the tiny model's rows (hidden size 64) at the front of a buffer
// sized for the tower's width, as the input's validation requires.
VisionFeatures visionMultimodalPrefillFeatures(const std::vector<std::vector<float>>& rows) {
  VisionFeatures f;
  f.tokenCount = int64_t(rows.size());
  f.hiddenSize = MultimodalPrefillInput::featureWidth;
  f.buffer = Buffer::allocate(rows.size() * size_t(MultimodalPrefillInput::featureWidth) * 2);
  auto* p = f.buffer->at<uint16_t>(0);
  size_t at = 0;
  for (const auto& r : rows)
    for (float v : r) p[at++] = f2h(v);
  return f;
}

std::vector<std::vector<float>> imageRows(size_t n, size_t d) {
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(randomFloats(d, 1.0f));
  return rows;
}

PrefillRuntimeConfig visionMultimodalPrefillChunked(int64_t tokens) { return {PrefillRuntimeConfig::Mode::chunked, tokens}; }

} // namespace

TEST(VisionMultimodalPrefill, MatchesTheReferenceFedTheSameEmbeddings) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const ArchConfig& a = m.pack.arch;
  const size_t V = size_t(a.vocabSize), d = size_t(a.hiddenSize);
  // text 0..4, image 5..8, image 8..10 (adjacent), text 10..15; chunk 3 cuts the text.
  const std::vector<int32_t> text = {5, 17, 42, 3, 3, 0, 0, 0, 0, 0, 11, 29, 7, 1, 2};
  auto first = imageRows(3, d), second = imageRows(2, d);
  std::vector<MultimodalImageSpan> spans = {{{5, 8}, visionMultimodalPrefillFeatures(first)}, {{8, 10}, visionMultimodalPrefillFeatures(second)}};
  MultimodalPrefillInput input(text, text, spans);

  std::vector<std::vector<float>> xs;
  for (size_t p = 0; p < text.size(); ++p) {
    if (p >= 5 && p < 8) xs.push_back(first[p - 5]);
    else if (p >= 8 && p < 10) xs.push_back(second[p - 8]);
    else xs.push_back(embedText(m, text[p]));
  }
  for (auto& x : xs)
    for (auto& v : x) v = roundHalf(v);
  std::vector<std::vector<float>> withNext = xs;
  withNext.push_back(embedText(m, 9));
  auto expected = referenceLogits(m, withNext, {{5, 8}, {8, 10}});
  // The same rows fed as plain causal text would differ: the block matters.
  auto causal = referenceLogits(m, withNext, {});

  RealForwardRunner runner(loadTiny(m, 16), context(), 64, logitsConfig());
  BufferPtr logits = Buffer::allocate(V * 2);
  std::vector<int64_t> progress;
  PrefillResult r = runner.prefillMultimodal(input, 0, PrefillOutputMode::logits, visionMultimodalPrefillChunked(3), *logits,
                                             [&](int64_t n) { progress.push_back(n); });
  EXPECT_EQ(r, (PrefillResult{15, PrefillSeed::logitsWritten()}));
  EXPECT_EQ(progress, (std::vector<int64_t>{3, 5, 8, 10, 13, 15}));
  EXPECT_FALSE(runner.prefillChunkState().isDirty);
  expectClose(readHalf(logits, V), expected[14], 0.05f);
  runner.produce(9, 15, logits);
  expectClose(readHalf(logits, V), expected[15], 0.05f);
  float gap = 0;
  for (size_t i = 0; i < V; ++i) gap = std::max(gap, std::fabs(expected[15][i] - causal[15][i]));
  EXPECT_GT(gap, 0.01f);
}

TEST(VisionMultimodalPrefill, ImageFirstContinuationAndRefusals) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const ArchConfig& a = m.pack.arch;
  const size_t V = size_t(a.vocabSize), d = size_t(a.hiddenSize);
  // A text prefix decoded first, then a prompt that starts with an image at position 4.
  const std::vector<int32_t> prefix = {5, 17, 42, 3}, rest = {0, 0, 0, 21, 8};
  auto rows = imageRows(3, d);
  MultimodalPrefillInput input(rest, rest, TokenRange{0, 3}, visionMultimodalPrefillFeatures(rows));
  std::vector<std::vector<float>> xs;
  for (int32_t t : prefix) xs.push_back(embedText(m, t));
  for (auto& r : rows) {
    xs.push_back(r);
    for (auto& v : xs.back()) v = roundHalf(v);
  }
  xs.push_back(embedText(m, 21));
  xs.push_back(embedText(m, 8));
  auto expected = referenceLogits(m, xs, {{4, 7}});

  RealForwardRunner runner(loadTiny(m, 16), context(), 12, logitsConfig());
  BufferPtr logits = Buffer::allocate(V * 2);
  for (size_t p = 0; p < prefix.size(); ++p) runner.produce(prefix[p], int64_t(p), logits);
  PrefillResult r = runner.prefillMultimodal(input, 4, PrefillOutputMode::logits, visionMultimodalPrefillChunked(64), *logits, {});
  EXPECT_EQ(r.newPosition, 9);
  expectClose(readHalf(logits, V), expected[8], 0.05f);

  // Refusals before any work: wrong mode, cursor, context; nothing changes.
  struct Case {
    int64_t start;
    PrefillRuntimeConfig config;
    std::string text;
  } cases[] = {{9, PrefillRuntimeConfig::off(), "multimodal prefill requires the complete chunked prefill path"},
               {4, visionMultimodalPrefillChunked(8), "multimodal prefill cursor 9 != startPosition 4"},
               {9, visionMultimodalPrefillChunked(8), "multimodal prefill range exceeds maxContext 12"},
               {-1, visionMultimodalPrefillChunked(8), "multimodal prefill range exceeds maxContext 12"}};
  for (const Case& c : cases) {
    try {
      runner.prefillMultimodal(input, c.start, PrefillOutputMode::logits, c.config, *logits, {});
      ADD_FAILURE() << c.text;
    } catch (const PrefillError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(runner.kv().position(), 9);
  }
  // A feature buffer shorter than its span's rows is refused before the chunk starts.
  RealForwardRunner fresh(loadTiny(m, 16), context(), 32, logitsConfig());
  // The input's own validation wants the tower's width, so the short buffer is put in place
  // after validation.
  MultimodalPrefillInput okInput(rest, rest, TokenRange{0, 3}, visionMultimodalPrefillFeatures(rows));
  const_cast<MultimodalImageSpan&>(okInput.imageSpans()[0]).features.buffer = Buffer::allocate(3 * d * 2 - 2);
  try {
    fresh.prefillMultimodal(okInput, 0, PrefillOutputMode::logits, visionMultimodalPrefillChunked(8), *logits, {});
    ADD_FAILURE() << "short features accepted";
  } catch (const VisionRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid vision input: projected image feature buffer is too small");
  }
  EXPECT_EQ(fresh.kv().position(), 0);
  EXPECT_FALSE(fresh.prefillChunkState().isDirty);
  // An empty prompt cannot be built: the input needs an image span.
  EXPECT_THROW(MultimodalPrefillInput({}, {}, std::vector<MultimodalImageSpan>{}), MultimodalPrefillInputError);
}

} // namespace skerrow::testing
