/*
 * Turns text, images, video and audio into unit-length embedding vectors. Each input is checked,
 * given a task prompt if it has visible text, and built into one token sequence, with the encoded
 * media gathered as rows of soft tokens. Inputs with soft tokens run through the model one at a
 * time, while the rest are padded and run in batches; results return in input order. The public
 * embed calls hold one lock throughout, which also covers the media processors that encode()
 * creates on first use. Cancellation is polled between steps and surfaces as CancellationError.
 */
#include "PellucorVLM/Embeddings/EmbeddingGemma2Embedding.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
using Segment = EmbeddingGemma2Sequence::Segment;

namespace {

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

/// True when the text holds a character that is not white space.
bool hasVisibleText(const std::string& s) {
  // Decoding whole characters rather than bytes lets white space outside ASCII be recognised too.
  for (size_t pos = 0; pos < s.size();) {
    size_t length = 1;
    const char32_t scalar = text::decode(s, pos, length);
    if (!text::isWhitespace(scalar)) return true;
    pos += length;
  }
  return false;
}

/// The pieces between runs of white space, joined by single spaces.
std::string normalizedTitle(const std::string& s) {
  std::string out, word;
  for (size_t pos = 0; pos < s.size();) {
    size_t length = 1;
    const char32_t scalar = text::decode(s, pos, length);
    if (text::isWhitespace(scalar)) {
      // The separator is written just before a later word, so leading, trailing and repeated white
      // space leave no trace: "  A \t B " becomes "A B".
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(s, pos, length);
    }
    pos += length;
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The two flags add to the caller's exclusions and cannot undo them: loadVision = true still
// leaves vision out when `excluded` already names it.
ResolvedModelConfiguration directoryConfiguration(const std::string& directory, bool loadVision, bool loadAudio,
                                                  std::set<ModelComponent> excluded) {
  ResolvedModelConfiguration configuration = ResolvedModelConfiguration::forDirectory(directory);
  configuration.excludedComponents = std::move(excluded);
  if (!loadVision) configuration.excludedComponents.insert(ModelComponent::vision());
  if (!loadAudio) configuration.excludedComponents.insert(ModelComponent::audio());
  return configuration;
}

} // namespace

EmbeddingGemma2Embedding::EmbeddingGemma2Embedding(const std::string& modelDirectory, const TokenizerLoader& tokenizerLoader,
                                                   bool loadVision, bool loadAudio, std::set<ModelComponent> excludedComponents,
                                                   ComponentLoading componentLoading, std::stop_token stop)
    : EmbeddingGemma2Embedding(directoryConfiguration(modelDirectory, loadVision, loadAudio, std::move(excludedComponents)),
                               tokenizerLoader, componentLoading, std::move(stop)) {}

EmbeddingGemma2Embedding::EmbeddingGemma2Embedding(const ResolvedModelConfiguration& configuration,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   ComponentLoading componentLoading, std::stop_token stop) {
  // The same bytes are decoded twice, once for the model's own structure and once for the
  // quantization settings that loadWeights needs.
  const std::string bytes = readModelConfiguration(configuration.modelDirectory, configuration.name);
  const EmbeddingGemma2Configuration decoded = EmbeddingGemma2Configuration::decode(json5().parse(bytes));
  auto model = std::make_shared<EmbeddingGemma2>(decoded);
  const BaseConfiguration base = BaseConfiguration::decode(std::string_view(bytes));
  LoadWeightsOptions options;
  options.quantization = base.quantization();
  options.perLayerQuantization = base.perLayerQuantization();
  options.weightFileSelection = configuration.weightFileSelection;
  options.excludedComponents = configuration.excludedComponents;
  options.componentLoading = componentLoading;
  loadWeights(configuration.modelDirectory, *model, options);
  // loadWeights is not given the stop token, so a request made while it runs takes effect here,
  // before the tokenizer is loaded.
  checkCancellation(stop);
  tokenizer_ = tokenizerLoader.load(configuration.tokenizerDirectory);
  model_ = std::move(model);
  modelDirectory_ = configuration.modelDirectory;
  // Must follow the assignment of model_, which computeModalities() reads.
  computeModalities();
}

EmbeddingGemma2Embedding::EmbeddingGemma2Embedding(std::shared_ptr<EmbeddingGemma2> model,
                                                   std::shared_ptr<const Tokenizer> tokenizer, std::string modelDirectory)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), modelDirectory_(std::move(modelDirectory)) {
  computeModalities();
}

// Derives the accepted modalities from the components the model reports, so an input of an
// unavailable kind is turned away before it is encoded. Video needs a video token in the vision
// configuration as well as the vision component.
void EmbeddingGemma2Embedding::computeModalities() {
  supportedModalities_ = {EmbeddingModality::text};
  const std::set<ModelComponent> components = model_->supportedComponents();
  if (components.count(ModelComponent::vision())) {
    supportedModalities_.insert(EmbeddingModality::image);
    if (model_->config().vision && model_->config().vision->videoTokenID) supportedModalities_.insert(EmbeddingModality::video);
  }
  if (components.count(ModelComponent::audio())) supportedModalities_.insert(EmbeddingModality::audio);
}

// Takes the same lock as embed(), so it waits for a running embedding call to finish.
ModelMemory EmbeddingGemma2Embedding::memory() {
  std::lock_guard guard(lock_);
  return modelMemory(*model_);
}

std::string EmbeddingGemma2Embedding::prompt(const std::string& text, const std::optional<std::string>& title,
                                             EmbeddingTask task) {
  // Text that already carries a prompt is returned unchanged whatever the task, and the title is
  // then ignored.
  if (text.rfind("task:", 0) == 0 || text.rfind("title:", 0) == 0) return text;
  switch (task) {
  case EmbeddingTask::searchQuery: return "task: search result | query: " + text;
  case EmbeddingTask::document: {
    // A missing title and one made of white space both become "none": the document "cats" without
    // a title gives "title: none | text: cats".
    std::string normalized = title ? normalizedTitle(*title) : std::string();
    return "title: " + (normalized.empty() ? std::string("none") : normalized) + " | text: " + text;
  }
  case EmbeddingTask::clustering: return "task: clustering | query: " + text;
  case EmbeddingTask::classification: return "task: classification | query: " + text;
  case EmbeddingTask::questionAnswering: return "task: question answering | query: " + text;
  case EmbeddingTask::factChecking: return "task: fact checking | query: " + text;
  case EmbeddingTask::codeRetrieval: return "task: code retrieval | query: " + text;
  case EmbeddingTask::sentenceSimilarity: return "task: sentence similarity | query: " + text;
  case EmbeddingTask::none: return text;
  }
  return text;
}

// Rewrites a copy of the parts, putting the prompt at the very start. Leading text is wrapped in
// place; if media leads, a text part holding the bare prompt is inserted, so [image, "a cat"]
// becomes [prompt, image, "a cat"].
std::vector<EmbeddingInput::Part> EmbeddingGemma2Embedding::prompted(const EmbeddingInput& input, EmbeddingTask task) {
  std::vector<EmbeddingInput::Part> parts = input.parts;
  if (!parts.empty() && parts.front().textValue())
    parts.front() = EmbeddingInput::Part::text(prompt(*parts.front().textValue(), input.title, task));
  else
    parts.insert(parts.begin(), EmbeddingInput::Part::text(prompt("", input.title, task)));
  return parts;
}

// The model's full width is accepted whatever it is; otherwise just 128, 256 or 512, and none
// larger than the model. For a width of 256, a request for 512 throws.
int64_t EmbeddingGemma2Embedding::outputDimension(std::optional<int64_t> dimensions) const {
  const int64_t full = model_->config().embeddingDim;
  if (!dimensions || *dimensions == full) return full;
  if ((*dimensions == 128 || *dimensions == 256 || *dimensions == 512) && *dimensions <= full) return *dimensions;
  throw Error::invalidDimension();
}

// Cuts each row to its first `dimension` values and scales that part to length 1. Normalising
// after the cut matters, since a prefix of a unit vector is generally shorter than 1: (3, 4, 12,
// 0) cut to two values has norm 5 and becomes (0.6, 0.8).
std::vector<std::vector<float>> EmbeddingGemma2Embedding::unitRows(const Array& output, int64_t dimension) {
  output.eval();
  const int64_t width = output.shape(1);
  const std::vector<float> values = tensor::asType(output, tensor::float32).toVector<float>();
  std::vector<std::vector<float>> rows;
  for (size_t start = 0; width > 0 && start < values.size(); start += size_t(width)) {
    const auto begin = values.begin() + std::ptrdiff_t(start), end = begin + width;
    bool allZero = true;
    for (auto it = begin; it != end; ++it) {
      // The whole row is checked, so a NaN or infinity beyond the kept values also fails the call.
      if (!std::isfinite(*it)) throw Error::invalidEmbedding();
      if (*it != 0) allZero = false;
    }
    if (allZero) throw Error::invalidEmbedding();
    const int64_t kept = std::min(dimension, width);
    double sum = 0;
    for (auto it = begin; it != begin + kept; ++it) sum += double(*it) * double(*it);
    const double norm = std::sqrt(sum);
    // A row can hold non-zero values and still have a kept part of zeros; this check prevents the
    // division by zero.
    if (norm == 0 || !std::isfinite(norm)) throw Error::invalidEmbedding();
    std::vector<float> row;
    row.reserve(size_t(kept));
    for (auto it = begin; it != begin + kept; ++it) row.push_back(float(double(*it) / norm));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Prepares one media part and runs its encoder, returning the segment that reserves its token
// positions together with the features for them. Preparation comes before loadMediaComponents, so
// media that cannot be read fails before that call. The caller must hold lock_, because the
// processors are created here on first use.
EmbeddingGemma2Embedding::Encoded EmbeddingGemma2Embedding::encode(const EmbeddingInput::Part& part, std::stop_token stop) {
  if (const auto* image = std::get_if<UserInputImage>(&part.value)) {
    if (!imageProcessor_) imageProcessor_.emplace(modelDirectory_);
    Array pixels = imageProcessor_->pixels(*image).pixels;
    pixels.eval();
    checkCancellation(stop);
    model_->loadMediaComponents({ModelComponent::vision()});
    checkCancellation(stop);
    std::optional<Array> features = model_->imageFeatures(pixels);
    if (!features) throw Error::unsupportedMedia();
    return {Segment::image(features->shape(1)), features};
  }
  if (const auto* video = std::get_if<UserInputVideo>(&part.value)) {
    if (!videoProcessor_) videoProcessor_.emplace(modelDirectory_);
    Array frames = videoProcessor_->frames(*video);
    checkCancellation(stop);
    model_->loadMediaComponents({ModelComponent::vision()});
    checkCancellation(stop);
    std::optional<Array> features = model_->imageFeatures(frames);
    if (!features) throw Error::unsupportedMedia();
    // Video features keep one block per frame, so the segment needs both the frame count and the
    // tokens per frame; an image needs just the latter.
    return {Segment::video(features->shape(0), features->shape(1)), features};
  }
  const auto& audio = std::get<UserInputAudio>(part.value);
  if (!audioProcessor_) audioProcessor_.emplace(modelDirectory_);
  Array input = audioProcessor_->features(audio);
  // A clip too short for one frame skips the audio encoder and yields an empty segment without
  // features.
  if (input.shape(0) < 1) return {Segment::audio(0), std::nullopt};
  checkCancellation(stop);
  model_->loadMediaComponents({ModelComponent::audio()});
  checkCancellation(stop);
  std::optional<Array> features = model_->audioFeatures(input);
  if (!features) throw Error::unsupportedMedia();
  return {Segment::audio(features->shape(1)), features};
}

// Builds the token sequence of one input and the soft tokens that belong to it. All parts are
// checked first, so an unsupported one at the end fails before any earlier media is encoded.
EmbeddingGemma2Embedding::Sequence EmbeddingGemma2Embedding::sequence(const EmbeddingInput& input, EmbeddingTask task,
                                                                      std::stop_token stop) {
  bool hasMedia = false, hasText = false;
  for (const auto& part : input.parts) {
    if (const std::string* text = part.textValue()) {
      if (!hasText && hasVisibleText(*text)) hasText = true;
      continue;
    }
    hasMedia = true;
    if (!supportedModalities_.count(part.modality())) throw Error::unsupportedMedia();
  }
  // White space alone counts as empty, but media without text is accepted.
  if (!hasText && !hasMedia) throw Error::emptyInput();

  const std::optional<std::string> bosToken = tokenizer_->bosToken();
  const std::optional<TokenId> bos = bosToken ? tokenizer_->convertTokenToId(*bosToken) : std::nullopt;
  std::optional<TokenId> eos = tokenizer_->eosTokenId();
  // Falls back to looking up the literal token when the tokenizer reports no end token.
  if (!eos) eos = tokenizer_->convertTokenToId("<eos>");
  if (!bos || !eos) throw Error::invalidEmbedding();

  // Without visible text no prompt is added. White-space parts beside media remain in the list and
  // are still tokenised.
  const std::vector<EmbeddingInput::Part> parts = hasText ? prompted(input, task) : input.parts;
  std::string pending;
  std::vector<Segment> segments;
  std::vector<Array> blocks;
  // Adjacent text parts collect in `pending` and are tokenised as one string, so "foo" followed by
  // "bar" is encoded as "foobar", which may give other tokens than the two apart.
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<TokenId> ids = tokenizer_->encode(pending, false);
    segments.push_back(Segment::text(std::vector<int64_t>(ids.begin(), ids.end())));
    pending.clear();
  };
  for (const auto& part : parts) {
    if (const std::string* text = part.textValue()) {
      pending += *text;
      continue;
    }
    // The text before a media part has to become a segment first, or it would end up behind the
    // media.
    flush();
    Encoded encoded = encode(part, stop);
    if (encoded.features) {
      Array features = *encoded.features;
      features.eval();
      // Flattens all but the last dimension so that blocks of different shapes can be joined: [2,
      // 64, 768] becomes [128, 768]. Blocks are stored in part order, matching their segments.
      blocks.push_back(tensor::reshape(features, {-1, features.shape(-1)}));
    }
    segments.push_back(std::move(encoded.segment));
    checkCancellation(stop);
  }
  flush();

  Sequence result;
  result.tokens = EmbeddingGemma2Sequence::tokens(segments, model_->config(), *bos, *eos,
                                                  EmbeddingGemma2Configuration::contextLength);
  if (!blocks.empty()) result.softTokens = tensor::concatenate(blocks, 0);
  return result;
}

std::vector<std::vector<float>> EmbeddingGemma2Embedding::embed(const std::vector<EmbeddingInput>& inputs,
                                                                EmbeddingTask task, std::optional<int64_t> dimensions,
                                                                std::stop_token stop) {
  std::lock_guard guard(lock_);
  return embedLocked(inputs, task, dimensions, std::move(stop));
}

std::vector<float> EmbeddingGemma2Embedding::embed(const EmbeddingInput& input, EmbeddingTask task,
                                                   std::optional<int64_t> dimensions, std::stop_token stop) {
  std::lock_guard guard(lock_);
  // The lock is already held, so this goes straight to embedLocked. One input gives one result,
  // which makes front() valid.
  return embedLocked({input}, task, dimensions, std::move(stop)).front();
}

std::vector<std::vector<float>> EmbeddingGemma2Embedding::embed(const std::vector<EmbeddingInput>& inputs,
                                                                EmbeddingTask task, std::stop_token stop) {
  return embed(inputs, task, std::nullopt, std::move(stop));
}

// Does the work of the embed calls and requires lock_ to be held by the caller. An exception for
// one input ends the whole call, so no partial results are returned.
std::vector<std::vector<float>> EmbeddingGemma2Embedding::embedLocked(const std::vector<EmbeddingInput>& inputs,
                                                                      EmbeddingTask task, std::optional<int64_t> dimensions,
                                                                      std::stop_token stop) {
  // Resolved first, so a bad dimension fails before any input is encoded.
  const int64_t dimension = outputDimension(dimensions);
  std::vector<std::vector<float>> results(inputs.size());
  std::vector<size_t> textOnly;
  std::vector<std::vector<int64_t>> textTokens;
  for (size_t i = 0; i < inputs.size(); ++i) {
    checkCancellation(stop);
    Sequence built = sequence(inputs[i], task, stop);
    // An input with soft tokens runs alone and needs no padding or mask.
    if (built.softTokens) {
      std::vector<int32_t> ids(built.tokens.begin(), built.tokens.end());
      Array output = model_->embed(Array(ids, {1, int64_t(ids.size())}, tensor::int32), std::nullopt, built.softTokens);
      results[i] = unitRows(output, dimension).front();
    } else {
      // Besides plain text, this takes media inputs that produced no soft tokens, such as a clip
      // too short to analyse.
      textOnly.push_back(i);
      textTokens.push_back(std::move(built.tokens));
    }
  }

  std::vector<int64_t> lengths;
  for (const auto& tokens : textTokens) lengths.push_back(int64_t(tokens.size()));
  // Batch members are positions in textTokens and `lengths`, not in `inputs`.
  for (const std::vector<size_t>& batch : EmbeddingGemma2Sequence::batches(lengths, batchTokenBudget)) {
    checkCancellation(stop);
    int64_t longest = 0;
    bool ragged = false;
    for (size_t member : batch) longest = std::max(longest, lengths[member]);
    std::vector<int32_t> ids, mask;
    for (size_t member : batch) {
      const auto& tokens = textTokens[member];
      ragged = ragged || int64_t(tokens.size()) < longest;
      ids.insert(ids.end(), tokens.begin(), tokens.end());
      // Shorter rows are filled up with token 0 and masked out. Lengths 5 and 3 give the second
      // row two zeros and the mask 1, 1, 1, 0, 0.
      ids.insert(ids.end(), size_t(longest) - tokens.size(), 0);
      mask.insert(mask.end(), tokens.size(), 1);
      mask.insert(mask.end(), size_t(longest) - tokens.size(), 0);
    }
    const tensor::Shape shape{int64_t(batch.size()), longest};
    std::optional<Array> attention;
    // Rows of equal length contain no padding, so the model gets no mask for them.
    if (ragged) attention = Array(mask, shape, tensor::int32);
    Array output = model_->embed(Array(ids, shape, tensor::int32), attention, std::nullopt);
    std::vector<std::vector<float>> rows = unitRows(output, dimension);
    // Two lookups lead back to the input order. With text at inputs 0 and 2 and an image at 1,
    // textOnly is {0, 2}, so batch member 1 is written to results[2].
    for (size_t k = 0; k < batch.size(); ++k) results[textOnly[batch[k]]] = std::move(rows[k]);
  }
  // A stop requested during the last batch still discards the finished results.
  checkCancellation(stop);
  return results;
}

} // namespace pellucor
