#pragma once
// LoRA fine-tuning of a text model: padded token batches from lists of text samples, a masked
// next-token cross-entropy loss, and the optimisation loop with training reports, validation
// passes, adapter saves and a progress callback that answers whether to go on. With adapters
// attached and the rest of the model frozen (LoRAContainer::from(model, configuration)), the
// trainable parameters are the adapter weights; this code updates, saves and loads whatever is
// trainable and knows nothing else of adapters.
#include "PellucorLLM/Training/LoRAData.h"
#include "Tensor/Array.h"
#include "Tensor/nn/Module.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tensor::nn {
class Optimizer;
}

namespace pellucor {

class LLMModel;
class Tokenizer;

/// A sample that encodes to fewer than two tokens (nothing to predict).
class LoRATrainError : public std::runtime_error {
public:
  enum class Dataset { train, validate };
  LoRATrainError(Dataset dataset, int64_t index, int64_t tokenCount);
  bool operator==(const LoRATrainError& o) const {
    return dataset == o.dataset && index == o.index && tokenCount == o.tokenCount;
  }
  Dataset dataset;
  int64_t index;
  int64_t tokenCount;
};
/// "train", "validate".
const char* datasetName(LoRATrainError::Dataset dataset);

/// A sample's tokens and which of them the loss learns: every token but the first of a text; for
/// a conversation, the tokens of its assistant turns as the chat template renders them (the
/// turn's text and what the template closes it with), never the prompt before them.
struct LoRATokens {
  std::vector<int64_t> tokens;
  std::vector<uint8_t> target; // per token: 1 when it is a target
};
/// Text through `encode` (with the model's special tokens); a conversation, with its tools,
/// through the chat template. An assistant turn is a target from where the template's prompt
/// for it ends (the render of the messages before it with the generation prompt) to where the
/// render up to and including it stops agreeing with the whole conversation (the end, for the
/// last message). A turn the template renders differently once it is followed by more messages
/// thus stays context. Throws TokenizerError when the model has no chat template.
LoRATokens tokenizeLoRASample(const LoRASample& sample, const Tokenizer& tokenizer);

/// Batches of (inputs, targets, lengths): each sample encoded (with the model's special tokens),
/// right-padded with token 0 to the batch's longest, inputs all columns but the last, targets
/// all but the first, lengths the token counts. A target the loss must not learn (a prompt token
/// of a conversation) is written as -1. A training iterator is endless and reshuffles
/// after every pass; an evaluation iterator makes one pass in list order.
class LoRABatchIterator {
public:
  struct Batch {
    tensor::Array inputs;  // [B, maxLength - 1] int32
    tensor::Array targets; // [B, maxLength - 1] int32
    tensor::Array lengths; // [B] int32
  };
  LoRABatchIterator(const std::vector<std::string>& dataset, const Tokenizer& tokenizer, int batchSize, bool train,
                    std::optional<uint32_t> seed = std::nullopt);
  LoRABatchIterator(std::vector<LoRASample> dataset, const Tokenizer& tokenizer, int batchSize, bool train,
                    std::optional<uint32_t> seed = std::nullopt);
  /// The next batch; none at the end of an evaluation pass (or for an empty data set).
  std::optional<Batch> next();

private:
  std::vector<LoRASample> dataset_;
  const Tokenizer& tokenizer_;
  int batchSize_;
  bool train_;
  std::vector<size_t> indices_;
  size_t index_ = 0;
  std::mt19937 rng_;
};

namespace LoRATrain {

struct Parameters {
  int batchSize = 4;
  /// Total optimisation steps of the whole fine-tuning, counted across resumed runs.
  int iterations = 1000;
  int stepsPerReport = 10;
  /// A validation pass after every this many steps, and at the first step of a fresh run.
  int stepsPerEval = 100;
  /// Batches per validation pass; 0: the whole validation list.
  int validationBatches = 10;
  int saveEvery = 100;
  /// Where the trainable weights are saved (a ".safetensors" file); none: never.
  std::optional<std::filesystem::path> adapterURL;
  /// Steps done by earlier runs (resuming).
  int completedIterations = 0;
  /// Seed of the training order; none: a fresh one from the system.
  std::optional<uint32_t> seed;
};

struct Progress {
  enum class Kind { train, validation, save };
  Kind kind = Kind::train;
  /// The zero-based step, counting completed iterations of earlier runs.
  int64_t iteration = 0;
  /// train: the mean step loss since the last report; validation: the validation loss.
  float loss = 0;
  double iterationsPerSecond = 0; // train
  double tokensPerSecond = 0;     // train
  size_t peakMemory = 0;          // train: bytes, the array library's peak since the last report
  double validationTime = 0;      // validation, seconds
  std::filesystem::path url;      // save
  /// One line: "Iteration 10: training loss 2.5, iterations/sec 1.2, Tokens/sec 300", ...
  std::string description() const;
};

enum class ProgressDisposition { stop, more };
using ProgressCallback = std::function<ProgressDisposition(const Progress&)>;

/// (model, inputs, targets, lengths) → (mean loss per target token, token count).
using LossFunction = std::function<std::pair<tensor::Array, tensor::Array>(
    LLMModel& model, const tensor::Array& inputs, const tensor::Array& targets, const tensor::Array& lengths)>;

/// The masked next-token cross-entropy: targets at positions t < length − 1 of each row count
/// (the real next tokens; padding is never a target), except those written as -1.
std::pair<tensor::Array, tensor::Array> loss(LLMModel& model, const tensor::Array& inputs, const tensor::Array& targets,
                                             const tensor::Array& lengths);

/// Throws LoRATrainError for the first sample that encodes to fewer than two tokens.
void checkSamples(const std::vector<std::string>& samples, LoRATrainError::Dataset dataset, const Tokenizer& tokenizer);
void checkSamples(const std::vector<LoRASample>& samples, LoRATrainError::Dataset dataset, const Tokenizer& tokenizer);

/// The mean loss per target token over `batchCount` batches (0: all) in list order, with the
/// model's training mode off (restored after). An empty data set gives NaN.
float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& lossFunction,
               const Tokenizer& tokenizer, int batchSize, int batchCount);
float evaluate(LLMModel& model, const std::vector<LoRASample>& dataset, const LossFunction& lossFunction,
               const Tokenizer& tokenizer, int batchSize, int batchCount);

/// Fine-tunes the model's trainable parameters. Returns at once when `completedIterations`
/// already reaches `iterations`. Throws LoRATrainError (before touching the model) and the
/// errors of saving; the training-mode flag is restored on every way out.
void train(LLMModel& model, const std::vector<std::string>& train, const std::vector<std::string>& validate,
           tensor::nn::Optimizer& optimizer, const LossFunction& lossFunction, const Tokenizer& tokenizer,
           const Parameters& parameters, const ProgressCallback& progress);
/// As above, over samples of every format (text, conversations, prompt/completion pairs).
void train(LLMModel& model, const std::vector<LoRASample>& train, const std::vector<LoRASample>& validate,
           tensor::nn::Optimizer& optimizer, const LossFunction& lossFunction, const Tokenizer& tokenizer,
           const Parameters& parameters, const ProgressCallback& progress);

/// Writes every trainable parameter, by dotted path, to a ".safetensors" file (atomically: a
/// failed write leaves an existing file as it was).
void saveLoRAWeights(const tensor::nn::Module& model, const std::filesystem::path& url);
/// Reads such a file into the model: a path the model lacks is an error (and nothing changes);
/// parameters the file lacks keep their values.
void loadLoRAWeights(tensor::nn::Module& model, const std::filesystem::path& url);

} // namespace LoRATrain
} // namespace pellucor
