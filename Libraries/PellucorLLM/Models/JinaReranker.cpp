/*
 * Scores documents against a query in one pass: score() checks the prompt and notes where its
 * marker tokens sit, runs the body over the whole prompt without a cache, gathers the hidden
 * states at those positions, projects them and returns cosine similarities. The other entry point,
 * operator(), steps the same body as a language model and bypasses the projector. sanitize() maps
 * checkpoint keys onto the names the constructors register.
 */
#include "PellucorLLM/Models/JinaReranker.h"

#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {
constexpr const char* queryMarker = "<|rerank_token|>";
constexpr const char* documentMarker = "<|embed_token|>";
} // namespace

Array jinaCosineSimilarity(const Array& a, const Array& b) {
  // Widening comes first because the 1e-12 floor below would round to zero in half precision and
  // stop guarding the division.
  Array x = tensor::asType(a, tensor::float32), y = tensor::asType(b, tensor::float32);
  Array dot = tensor::sum(tensor::multiply(x, y), -1);
  Array norms = tensor::multiply(tensor::sqrt(tensor::sum(tensor::square(x), -1)),
                                 tensor::sqrt(tensor::sum(tensor::square(y), -1)));
  // An all-zero vector gives 0 / 1e-12 = 0 instead of NaN.
  Array cosine = tensor::divide(dot, tensor::maximum(norms, Array(1e-12f)));
  // Rounding can push the quotient of parallel vectors slightly past 1, hence the clip.
  return tensor::clip(cosine, Array(-1.0f), Array(1.0f));
}

JinaRerankerProjector::JinaRerankerProjector(int64_t hiddenSize) {
  linear1 = std::make_shared<tn::Linear>(hiddenSize, projectionSize, false);
  linear2 = std::make_shared<tn::Linear>(projectionSize, projectionSize, false);
  registerModule("linear1", linear1);
  registerModule("linear2", linear2);
}

Array JinaRerankerProjector::operator()(const Array& x) const { return (*linear2)(tn::relu((*linear1)(x))); }

JinaRerankerModel::JinaRerankerModel(const Qwen3Configuration& c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads) {
  model = std::make_shared<Qwen3ModelInner>(c);
  projector = std::make_shared<JinaRerankerProjector>(c.hiddenSize);
  registerModule("model", model);
  registerModule("projector", projector);
}

std::vector<double> JinaRerankerModel::score(const RerankerInput& input, int64_t documentCount) {
  if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
  if (!input.markerTokenIds)
    throw RerankerError::unsupportedModel("Jina reranker input is missing marker token IDs.");
  std::vector<int32_t> queryPositions, documentPositions, ids;
  ids.reserve(input.tokenIds.size());
  // One walk narrows the ids to 32 bits, after the range check, and records marker positions as
  // indices into the prompt.
  for (size_t i = 0; i < input.tokenIds.size(); ++i) {
    const int64_t id = input.tokenIds[i];
    if (id < 0 || id >= vocabularySize)
      throw RerankerError::unsupportedModel("Reranker prompt holds token id " + std::to_string(id) +
                                            " outside the model's vocabulary.");
    ids.push_back(int32_t(id));
    if (id == input.markerTokenIds->query) queryPositions.push_back(int32_t(i));
    if (id == input.markerTokenIds->document) documentPositions.push_back(int32_t(i));
  }
  if (queryPositions.empty()) throw RerankerError::missingSpecialToken(queryMarker);
  if (queryPositions.size() > 1)
    throw RerankerError::unsupportedModel("Expected exactly one <|rerank_token|>, found " +
                                          std::to_string(queryPositions.size()) + ".");
  // The count is compared before the zero case returns, so a prompt with document markers but
  // documentCount 0 throws instead of yielding an empty list.
  if (int64_t(documentPositions.size()) != documentCount) throw RerankerError::missingSpecialToken(documentMarker);
  if (documentCount == 0) return {};

  const int64_t length = int64_t(ids.size());
  Array hidden = tensor::squeeze((*model)(Array(ids, {1, length}), nullptr), 0); // [T, hidden]
  // The query stays a [1, hidden] row, so its projection broadcasts against the [documents,
  // hidden] rows and gives one score per document.
  Array query = tensor::take(hidden, Array(queryPositions, {1}), 0);
  Array documents = tensor::take(hidden, Array(documentPositions, {int64_t(documentPositions.size())}), 0);
  Array scores = jinaCosineSimilarity((*projector)(documents), (*projector)(query));
  scores = tensor::asType(scores, tensor::float32);
  scores.eval();
  // The pointer is read as 32-bit floats, so the type must be float32 and the array evaluated by
  // now.
  const float* values = scores.data<float>();
  return std::vector<double>(values, values + scores.size());
}

Array JinaRerankerModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return model->embedTokens->asLinear((*model)(ids, cache));
}

LMOutput JinaRerankerModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap JinaRerankerModel::sanitize(tn::ArrayMap weights) const {
  static const std::map<std::string, std::string> renames{{"projector.0.weight", "projector.linear1.weight"},
                                                          {"projector.2.weight", "projector.linear2.weight"},
                                                          {"linear1.weight", "projector.linear1.weight"},
                                                          {"linear2.weight", "projector.linear2.weight"}};
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    // Keys match in full, not by prefix. If two spellings of one weight are present, the one
    // visited later replaces the earlier.
    auto it = renames.find(key);
    out.insert_or_assign(it == renames.end() ? key : it->second, value);
  }
  return out;
}

} // namespace pellucor
