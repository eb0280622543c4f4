/*
 * Fine-tunes a language model on LoRA samples: it tokenizes them with a mask of the tokens to
 * learn, batches them, steps the optimizer and saves the trainable weights. The string overloads
 * wrap their texts as samples and forward to the sample versions. `train` checks its settings and
 * every sample first, then loops over an endless shuffled LoRABatchIterator, while `evaluate`
 * makes one ordered pass with training mode off. The iterator and `loss` share a convention:
 * targets are inputs shifted by one, -1 marks context, and the lengths separate real tokens from
 * padding. Progress callbacks can end the run after any event.
 */
#include "PellucorLLM/Training/LoRATrain.h"

#include "PellucorCommon/Tokenizer.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Training/LoRAData.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Gradients.h"
#include "Tensor/nn/Optimizers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numeric>
#include <sstream>

namespace pellucor {

using tensor::Array;

const char* datasetName(LoRATrainError::Dataset dataset) {
  return dataset == LoRATrainError::Dataset::train ? "train" : "validate";
}

// The index is printed as given; checkSamples passes a zero-based position.
LoRATrainError::LoRATrainError(Dataset d, int64_t i, int64_t n)
    : std::runtime_error(std::string("LoRA ") + datasetName(d) + " sample " + std::to_string(i) + " encodes to " +
                         std::to_string(n) + " token(s); each sample needs at least 2."),
      dataset(d), index(i), tokenCount(n) {}

namespace {

std::vector<LoRASample> textSamples(const std::vector<std::string>& texts) {
  std::vector<LoRASample> samples;
  samples.reserve(texts.size());
  for (const std::string& t : texts) samples.emplace_back(t);
  return samples;
}

// How many leading tokens two sequences share.
size_t commonPrefix(const std::vector<TokenId>& a, const std::vector<TokenId>& b) {
  // The range is cut to the shorter sequence because this form of std::mismatch does not check the
  // end of `b`. [5, 7, 9] and [5, 7] share 2.
  return size_t(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(std::min(a.size(), b.size())), b.begin()).first -
                a.begin());
}

} // namespace

// Returns the tokens with a parallel `target` that is 1 where a token is to be predicted. For
// conversations the assistant spans are found by rendering the message list up to and including
// each turn and comparing the result with the full rendering, so no knowledge of the template's
// markers is needed.
LoRATokens tokenizeLoRASample(const LoRASample& sample, const Tokenizer& tokenizer) {
  LoRATokens out;
  if (sample.format == LoRASample::Format::text) {
    out.tokens = tokenizer.encode(sample.text);
    out.target.assign(out.tokens.size(), 1);
    // Nothing precedes the first token, so it can never be predicted.
    if (!out.target.empty()) out.target[0] = 0;
    return out;
  }
  const nlohmann::json* tools = sample.tools.is_null() ? nullptr : &sample.tools;
  const nlohmann::json prompt{{"add_generation_prompt", true}}, closed{{"add_generation_prompt", false}};
  const nlohmann::json& messages = sample.messages;
  out.tokens = tokenizer.applyChatTemplate(messages, tools, &closed);
  out.target.assign(out.tokens.size(), 0);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", "") != "assistant") continue;
    nlohmann::json before = nlohmann::json::array(), through;
    for (size_t j = 0; j < i; ++j) before.push_back(messages[j]);
    through = before;
    through.push_back(messages[i]);
    // Rendering the earlier messages with the generation prompt takes in the template's opening of
    // the assistant turn, so learning starts at the reply itself. Taking the shared prefix, not
    // the length, keeps the position right if the two renderings part earlier.
    size_t start = commonPrefix(out.tokens, tokenizer.applyChatTemplate(before, tools, &prompt));
    // The last message runs to the end of the sequence, so closing tokens are learnt too. If 20
    // tokens share 12 with the prompt rendering, tokens 12 to 19 become targets.
    size_t end = i + 1 == messages.size() ? out.tokens.size()
                                          : commonPrefix(out.tokens, tokenizer.applyChatTemplate(through, tools, &closed));
    // Starts at 1 at the earliest, for the same reason as with plain text; a span whose end is not
    // past its start marks nothing.
    for (size_t t = std::max<size_t>(start, 1); t < end; ++t) out.target[t] = 1;
  }
  return out;
}

LoRABatchIterator::LoRABatchIterator(const std::vector<std::string>& dataset, const Tokenizer& tokenizer, int batchSize,
                                     bool train, std::optional<uint32_t> seed)
    : LoRABatchIterator(textSamples(dataset), tokenizer, batchSize, train, seed) {}

// Shuffling moves the indices, never the samples. A given seed fixes the whole series of shuffles,
// as the generator also serves the later epochs; without one the order differs from run to run.
LoRABatchIterator::LoRABatchIterator(std::vector<LoRASample> dataset, const Tokenizer& tokenizer, int batchSize,
                                     bool train, std::optional<uint32_t> seed)
    : dataset_(std::move(dataset)), tokenizer_(tokenizer), batchSize_(batchSize), train_(train),
      rng_(seed ? *seed : std::random_device{}()) {
  if (batchSize <= 0) throw std::invalid_argument("The batch size must be positive");
  indices_.resize(dataset_.size());
  std::iota(indices_.begin(), indices_.end(), size_t(0));
  if (train_) std::shuffle(indices_.begin(), indices_.end(), rng_);
}

// Tokenizes the next group of samples on demand and pads it to a rectangle. Training reshuffles
// and starts over when the samples run out, validation returns none, and an empty data set returns
// none in both modes.
std::optional<LoRABatchIterator::Batch> LoRABatchIterator::next() {
  if (indices_.empty()) return std::nullopt;
  if (index_ >= indices_.size()) {
    if (!train_) return std::nullopt;
    std::shuffle(indices_.begin(), indices_.end(), rng_);
    index_ = 0;
  }
  // A batch never crosses an epoch: 10 samples in batches of 4 come as 4, 4 and 2.
  size_t end = std::min(index_ + size_t(batchSize_), indices_.size());
  std::vector<LoRATokens> rows;
  size_t maxLength = 0;
  for (size_t i = index_; i < end; ++i) {
    rows.push_back(tokenizeLoRASample(dataset_[indices_[i]], tokenizer_));
    maxLength = std::max(maxLength, rows.back().tokens.size());
  }
  index_ = end;
  // This only warns; long samples are kept at full length.
  if (maxLength > 2048)
    std::cout << "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory."
              << std::endl;
  // A batch whose longest sample has under two tokens has nothing to predict: it still gets a
  // well-formed shape, one (padding) column.
  const size_t width = std::max<size_t>(maxLength, 2);
  const int64_t B = int64_t(rows.size());
  const int64_t w = int64_t(width);
  std::vector<int32_t> inputs(rows.size() * (width - 1), 0), targets(rows.size() * (width - 1), 0), lengths;
  for (size_t r = 0; r < rows.size(); ++r) {
    const LoRATokens& row = rows[r];
    // With width 4, tokens [5, 7, 9] and target [0, 1, 1] give inputs 5 7 9 and targets 7 9 0. The
    // last 0 is padding, which the loss drops because the row's length is 3.
    for (size_t t = 0; t < row.tokens.size(); ++t) {
      if (t + 1 < width) inputs[r * (width - 1) + t] = int32_t(row.tokens[t]);
      // Padding and a real token 0 look alike in these arrays, so context needs a value no token
      // has.
      if (t > 0) targets[r * (width - 1) + t - 1] = row.target[t] ? int32_t(row.tokens[t]) : -1;
    }
    // The unpadded and unshifted token count; the loss subtracts the one lost to the shift.
    lengths.push_back(int32_t(row.tokens.size()));
  }
  return Batch{Array(inputs, {B, w - 1}, tensor::int32), Array(targets, {B, w - 1}, tensor::int32),
               Array(lengths, {B}, tensor::int32)};
}

namespace LoRATrain {

namespace {

// A steady clock, so a change of the system time cannot disturb the measured rates.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Default stream formatting gives six significant digits: 1.2345678 prints as 1.23457.
std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// Restores a module's training-mode flag on every way out of a scope.
class TrainingMode {
public:
  // The old flag is read in the initializer list, before the body changes the mode.
  TrainingMode(tensor::nn::Module& m, bool on) : m_(m), was_(m.training()) { m_.train(on); }
  ~TrainingMode() { m_.train(was_); }
  TrainingMode(const TrainingMode&) = delete;
  TrainingMode& operator=(const TrainingMode&) = delete;

private:
  tensor::nn::Module& m_;
  bool was_;
};

} // namespace

// Iterations are stored from zero and shown from one.
std::string Progress::description() const {
  std::string n = "Iteration " + std::to_string(iteration + 1) + ": ";
  switch (kind) {
  case Kind::train:
    return n + "training loss " + number(loss) + ", iterations/sec " + number(iterationsPerSecond) + ", Tokens/sec " +
           number(tokensPerSecond);
  case Kind::validation:
    return n + "validation loss " + number(loss) + ", validation time " + number(validationTime) + "s";
  case Kind::save: return n + "saved weights to " + percentEncodedPath(url);
  }
  return n;
}

// Returns the mean cross entropy over the learnt positions and their number, which callers need to
// weigh batches against each other.
std::pair<Array, Array> loss(LLMModel& model, const Array& inputs, const Array& targets, const Array& lengths) {
  std::vector<KVCachePtr> noCache;
  Array logits = tensor::asType(model.forward(LMInput::Text{inputs, std::nullopt}, noCache).logits, tensor::float32);
  const int64_t L = inputs.shape(1);
  // Position t predicts token t + 1, which is real while t + 1 < length.
  Array positions = tensor::reshape(tensor::arange(0, int(L)), {1, L});
  // A row of length 3 keeps positions 0 and 1, those below 3 - 1. An empty row gives the bound -1
  // and keeps none.
  Array mask = tensor::less(positions, tensor::subtract(tensor::reshape(lengths, {-1, 1}), 1));
  // A target written as -1 is context, not something to learn.
  mask = tensor::logicalAnd(mask, tensor::greaterEqual(targets, tensor::zerosLike(targets)));
  Array maskF = tensor::asType(mask, tensor::float32);
  Array count = tensor::sum(maskF);
  // Raising -1 to 0 gives the cross entropy a valid class index; the mask then cancels that term.
  Array ce = tensor::multiply(tensor::nn::crossEntropy(logits, tensor::maximum(targets, tensor::zerosLike(targets))), maskF);
  // The floor of 1 makes a batch with nothing to learn yield a loss of 0 instead of 0/0, while the
  // returned count stays 0.
  return {tensor::divide(tensor::sum(ce), tensor::maximum(count, 1.0f)), count};
}

// Tokenizes the whole set once in advance and throws at the first sample that is too short, so a
// bad sample is reported before any training step; the iterator tokenizes again for each batch.
void checkSamples(const std::vector<LoRASample>& samples, LoRATrainError::Dataset dataset, const Tokenizer& tokenizer) {
  for (size_t i = 0; i < samples.size(); ++i) {
    size_t n = tokenizeLoRASample(samples[i], tokenizer).tokens.size();
    if (n < 2) throw LoRATrainError(dataset, int64_t(i), int64_t(n));
  }
}

void checkSamples(const std::vector<std::string>& samples, LoRATrainError::Dataset dataset, const Tokenizer& tokenizer) {
  checkSamples(textSamples(samples), dataset, tokenizer);
}

float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& lossFunction,
               const Tokenizer& tokenizer, int batchSize, int batchCount) {
  return evaluate(model, textSamples(dataset), lossFunction, tokenizer, batchSize, batchCount);
}

float evaluate(LLMModel& model, const std::vector<LoRASample>& dataset, const LossFunction& lossFunction,
               const Tokenizer& tokenizer, int batchSize, int batchCount) {
  TrainingMode mode(model, false);
  LoRABatchIterator batches(dataset, tokenizer, batchSize, false);
  double total = 0;
  int64_t tokens = 0;
  int done = 0;
  while (auto batch = batches.next()) {
    auto [l, n] = lossFunction(model, batch->inputs, batch->targets, batch->lengths);
    tensor::eval(l, n);
    float count = n.item<float>();
    // Each batch mean is weighted by its token count: 2.0 over 10 tokens and 1.0 over 30 give 50 /
    // 40 = 1.25, not 1.5.
    total += double(l.item<float>() * count);
    tokens += int64_t(count);
    // A batchCount of 0 means the whole data set.
    if (batchCount != 0 && ++done >= batchCount) break;
  }
  return float(total / double(tokens));
}

void train(LLMModel& model, const std::vector<std::string>& trainSet, const std::vector<std::string>& validate,
           tensor::nn::Optimizer& optimizer, const LossFunction& lossFunction, const Tokenizer& tokenizer,
           const Parameters& p, const ProgressCallback& progress) {
  // Repeated from the sample version so that a finished run returns before its texts are copied.
  if (p.completedIterations >= p.iterations) return;
  train(model, textSamples(trainSet), textSamples(validate), optimizer, lossFunction, tokenizer, p, progress);
}

// Runs from completedIterations up to iterations, returning early if a callback asks to stop. All
// checks come before the first update, so a rejected call leaves the weights as they were.
void train(LLMModel& model, const std::vector<LoRASample>& trainSet, const std::vector<LoRASample>& validate,
           tensor::nn::Optimizer& optimizer, const LossFunction& lossFunction, const Tokenizer& tokenizer,
           const Parameters& p, const ProgressCallback& progress) {
  if (p.completedIterations >= p.iterations) return;
  if (p.completedIterations < 0) throw std::invalid_argument("The completed iterations must not be negative");
  // The cadences divide the step number: a zero would stop the run with a division fault.
  if (p.stepsPerReport < 1) throw std::invalid_argument("The steps per report must be positive");
  // A single-iteration run may leave this at zero: its only step has iteration 0, where the test
  // in the loop succeeds before it reaches the division.
  if (p.stepsPerEval < 1 && p.iterations > 1) throw std::invalid_argument("The steps per evaluation must be positive");
  if (p.adapterURL && p.saveEvery < 1) throw std::invalid_argument("The steps between saves must be positive");
  checkSamples(trainSet, LoRATrainError::Dataset::train, tokenizer);
  checkSamples(validate, LoRATrainError::Dataset::validate, tokenizer);
  // Without this check the iterator would return no batch and the loop would dereference an empty
  // optional.
  if (trainSet.empty()) throw std::invalid_argument("The training list is empty");
  TrainingMode mode(model, true);

  std::vector<float> losses;
  double tokens = 0;
  double start = now();
  tensor::resetPeakMemory();
  LoRABatchIterator batches(trainSet, tokenizer, p.batchSize, true, p.seed);
  for (int64_t n = 0;; ++n) {
    // Resuming shifts the numbering: with 100 completed of 103, the loop runs iterations 100, 101
    // and 102, shown as 101 to 103.
    const int64_t iteration = n + p.completedIterations;
    auto batch = batches.next();
    auto [values, grads] = tensor::nn::valueAndGrad(model, [&] {
      auto [l, count] = lossFunction(model, batch->inputs, batch->targets, batch->lengths);
      // The order matters: the loss is read back below as values[0] and the token count as
      // values[1].
      return std::vector<Array>{l, count};
    });
    optimizer.update(model, grads);
    grads.clear();
    // Optimizer state, parameters and loss are evaluated together at every step; otherwise the
    // pending computation would carry over into the next step and keep growing.
    std::vector<Array> pending = optimizer.state();
    for (const auto& [path, a] : model.parameters()) pending.push_back(a);
    pending.insert(pending.end(), values.begin(), values.end());
    tensor::eval(pending);
    losses.push_back(values[0].item<float>());
    tokens += values[1].item<double>();

    // A due report comes first, then validation, then the save. A stop returned from one skips
    // those still to come in that step.
    if ((iteration + 1) % p.stepsPerReport == 0) {
      // The floor keeps the rates finite if no measurable time has passed.
      double elapsed = std::max(now() - start, 1e-9);
      Progress e;
      e.kind = Progress::Kind::train;
      e.iteration = iteration;
      // A plain mean of the batch losses since the last report, not weighted by tokens as in
      // evaluate.
      e.loss = float(std::accumulate(losses.begin(), losses.end(), 0.0) / double(losses.size()));
      e.iterationsPerSecond = double(losses.size()) / elapsed;
      e.tokensPerSecond = tokens / elapsed;
      e.peakMemory = tensor::peakMemory();
      if (progress(e) == ProgressDisposition::stop) return;
      // Losses, tokens, peak memory and the clock restart together, so each report covers only the
      // steps since the previous one.
      losses.clear();
      tokens = 0;
      tensor::resetPeakMemory();
      start = now();
    }
    // A fresh run also validates after its first step, so a cadence of 200 gives validations after
    // steps 1, 200 and 400. A resumed run starts above 0 and follows the cadence alone.
    if (iteration == 0 || (iteration + 1) % p.stepsPerEval == 0) {
      double t0 = now();
      Progress e;
      e.kind = Progress::Kind::validation;
      e.iteration = iteration;
      e.loss = evaluate(model, validate, lossFunction, tokenizer, p.batchSize, p.validationBatches);
      e.validationTime = now() - t0;
      if (progress(e) == ProgressDisposition::stop) return;
      start = now();
    }
    if (p.adapterURL && (iteration + 1) % p.saveEvery == 0) {
      // Every save goes to the same path, so the file holds the most recent one.
      saveLoRAWeights(model, *p.adapterURL);
      Progress e;
      e.kind = Progress::Kind::save;
      e.iteration = iteration;
      e.url = *p.adapterURL;
      if (progress(e) == ProgressDisposition::stop) return;
      start = now();
    }
    // Tested at the end of the step; the check on entry guarantees that at least one step is due.
    if (iteration + 1 >= p.iterations) return;
  }
}

// Writes whatever is trainable at the moment of the call, so frozen parameters stay out of the
// file.
void saveLoRAWeights(const tensor::nn::Module& model, const std::filesystem::path& url) {
  tensor::saveSafetensors(url.string(), model.trainableParameters(), {});
}

void loadLoRAWeights(tensor::nn::Module& model, const std::filesystem::path& url) {
  // The file holds only part of the parameters, so missing ones are accepted. An unknown name or a
  // different shape is an error, which means the adapter layers must already be in the model.
  model.update(tensor::loadArrays(url.string()), tensor::nn::Verify::noUnusedKeys | tensor::nn::Verify::shapeMismatch);
  // Evaluates the parameters now instead of leaving the loading to their first use.
  model.evalParameters();
}

} // namespace LoRATrain
} // namespace pellucor
