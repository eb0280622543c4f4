#pragma once
// The Pixtral vision encoder, the vision tower of Pixtral and Mistral 3: a strided convolution
// cuts the image into patches, an RMS norm, then pre-norm transformer layers whose attention
// rotates queries and keys by the patch's row and column (two-dimensional rotary positions).
// It can hand back the hidden state after every layer. Also here: the splice of projected patch
// features into a prompt and the chunked prompt step both Pixtral-vision models share.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorLLM/Models/Llama.h"

#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

/// The "vision_config" object of a Pixtral or Mistral 3 checkpoint. Optional keys are kept as
/// read; the accessors apply the defaults.
struct PixtralVisionConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0, numHiddenLayers = 0, numAttentionHeads = 0, intermediateSize = 0, patchSize = 0,
               imageSize = 0;
  std::optional<std::int64_t> numChannelsValue;
  std::optional<float> rmsNormEpsValue;
  std::optional<std::int64_t> headDimValue;
  std::optional<float> ropeThetaValue;
  std::optional<std::string> hiddenActValue;

  std::int64_t numChannels() const { return numChannelsValue.value_or(3); }
  float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-5f); }
  std::int64_t headDim() const { return headDimValue ? *headDimValue : hiddenSize / numAttentionHeads; }
  /// "rope_theta", else the "rope_theta" of "rope_parameters" (where the published library now
  /// saves it), else 10000.
  float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
  /// The feed-forward activation; the published encoder's default is exact GELU.
  std::string hiddenAct() const { return hiddenActValue.value_or("gelu"); }
  /// The side of the square grid of patch positions the rotary table covers.
  std::int64_t maxPatchesPerSide() const { return imageSize / patchSize; }

  /// Throws DecodingError for missing or mistyped keys, an activation the encoder does not know,
  /// and sizes the encoder cannot be built with (heads × head width must be the hidden size, an
  /// even head width, a patch grid of at least one cell and a rotary table of bounded size),
  /// before anything is allocated.
  static PixtralVisionConfiguration decode(const nlohmann::json& json);
  /// The required keys, and each optional key only when it was read.
  nlohmann::json encode() const;
};

class DecodingError;

namespace PixtralVision {

/// Runs `read` on the object under `key`, or on `absent` when the key is absent or null
/// (DecodingError naming the key when there is neither, or the value is not an object); a
/// DecodingError out of `read` is thrown again with its coding path below `key`.
void decodeSection(const nlohmann::json& json, const char* key, const std::function<void(const nlohmann::json&)>& read,
                   const nlohmann::json* absent = nullptr);

/// The row-major patch positions i · maxWidth + j of a patchHeight × patchWidth grid.
tensor::Array positionIdsInMeshgrid(std::int64_t patchHeight, std::int64_t patchWidth, std::int64_t maxWidth);
/// An additive mask [batchSize, 1, T, T] (T the sum of the counts) that lets each image's
/// patches see only one another: 0 inside the diagonal blocks, −1e9 elsewhere.
tensor::Array generateBlockAttentionMask(const std::vector<std::int64_t>& patchCounts, std::int64_t batchSize,
                                         tensor::Dtype dtype);
/// q · cos + rotateHalf(q) · sin, and the same for k.
std::pair<tensor::Array, tensor::Array> applyRotaryPosEmb(const tensor::Array& q, const tensor::Array& k,
                                                          const tensor::Array& cos, const tensor::Array& sin);

/// The two-dimensional angle table [P², headDim]: row i · P + j holds the row angles of i and the
/// column angles of j (even and odd base frequencies), twice. Not a checkpoint parameter.
class RotaryEmbedding {
public:
  explicit RotaryEmbedding(const PixtralVisionConfiguration& config);
  /// (cos, sin) [L, headDim] of the table rows `positionIds`, in `dtype`.
  std::pair<tensor::Array, tensor::Array> operator()(tensor::Dtype dtype, const tensor::Array& positionIds) const;
  std::int64_t dim;
  tensor::Array invFreq;
};

class Attention : public tensor::nn::Module {
public:
  explicit Attention(const PixtralVisionConfiguration& config);
  const char* kind() const override { return "Attention"; }
  /// x [B, L, hidden]; (cos, sin) [L, headDim]; an optional additive mask.
  tensor::Array operator()(const tensor::Array& x, const std::pair<tensor::Array, tensor::Array>& positionEmbeddings,
                           const std::optional<tensor::Array>& mask) const;
  std::int64_t numHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

/// The gated feed-forward of the Llama decoder, down_proj(act(gate_proj(x)) · up_proj(x)), with
/// the activation named by "hidden_act".
class FeedForward : public LlamaMLP {
public:
  enum class Activation { silu, gelu, tanhGelu, quickGelu };
  /// The activation of a published name; nothing for a name the encoder does not know.
  static std::optional<Activation> activationNamed(const std::string& name);
  /// The activation of a name that activationNamed knows (a DecodingError at `key` for another).
  static Activation activationAt(const std::string& name, const char* key);
  static tensor::Array apply(Activation activation, const tensor::Array& x);
  /// A LlamaMLP's gate activation for a name activationAt knows: empty for SiLU (the fused path).
  static std::function<tensor::Array(const tensor::Array&)> gateActivation(const std::string& name, const char* key);
  FeedForward(std::int64_t dims, std::int64_t hidden, Activation activation);
  const char* kind() const override { return "FeedForward"; }
  tensor::Array operator()(const tensor::Array& x) const;
  Activation activation;
};

class EncoderLayer : public tensor::nn::Module {
public:
  explicit EncoderLayer(const PixtralVisionConfiguration& config);
  const char* kind() const override { return "EncoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const std::pair<tensor::Array, tensor::Array>& positionEmbeddings,
                           const std::optional<tensor::Array>& mask) const;
  std::shared_ptr<Attention> attention;
  std::shared_ptr<tensor::nn::RMSNorm> attentionNorm;
  std::shared_ptr<FeedForward> feedForward; // gate_proj, up_proj, down_proj
  std::shared_ptr<tensor::nn::RMSNorm> ffnNorm;
};

class Encoder : public tensor::nn::Module {
public:
  explicit Encoder(const PixtralVisionConfiguration& config);
  const char* kind() const override { return "Encoder"; }
  std::vector<std::shared_ptr<EncoderLayer>> layers;
};

struct EncoderOutput {
  tensor::Array output;
  std::optional<std::vector<tensor::Array>> hiddenStates;
};

class PixtralVisionModelInner : public tensor::nn::Module {
public:
  explicit PixtralVisionModelInner(const PixtralVisionConfiguration& config);
  const char* kind() const override { return "PixtralVisionModel"; }
  /// Images [B, H, W, C] (sides multiples of the patch size, at most imageSize) to patch states
  /// [B, rows · columns, hidden]. With `outputHiddenStates` the list holds the normalised patch
  /// embeddings and the state after each layer. Throws VLMError::processing for an image whose
  /// patch grid leaves the rotary table or does not cover whole patches.
  EncoderOutput operator()(const tensor::Array& x, bool outputHiddenStates) const;
  std::shared_ptr<tensor::nn::Conv2d> patchConv;
  std::shared_ptr<tensor::nn::RMSNorm> lnPre;
  std::shared_ptr<Encoder> transformer;
  PixtralVisionConfiguration config;
  RotaryEmbedding patchPositionalEmbedding;
};

struct VisionOutput {
  tensor::Array output;
  tensor::Array first; // the first hidden state when requested, else the output
  std::optional<std::vector<tensor::Array>> hiddenStates;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const PixtralVisionConfiguration& config);
  const char* kind() const override { return "VisionModel"; }
  VisionOutput operator()(const tensor::Array& x, bool outputHiddenStates) const;
  /// The hidden state at `layer` (negative counts from the end) of images [B, C, H, W].
  tensor::Array selectedFeatures(const tensor::Array& pixels, std::int64_t layer) const;
  /// A convolution weight saved channels-first ([out, C, p, p]) made channels-last.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights, const std::string& prefix) const;
  std::shared_ptr<PixtralVisionModelInner> visionModel;
  PixtralVisionConfiguration config;
};

/// True when `layer` picks an entry of the encoder's hidden-state list (layers + 1 entries).
bool validFeatureLayer(std::int64_t layer, std::int64_t layers);

// ---- Shared by the Pixtral-vision models ----------------------------------------------------

/// The prompt embeddings [1, L, D] with the rows of `features` [1, n, D] in place of the n
/// positions whose id (first row of `ids`) is `imageTokenIndex`, in order. Throws
/// VLMError::processing when the prompt holds another number of image tokens.
tensor::Array mergeInputIdsWithImageFeatures(std::int64_t imageTokenIndex, const tensor::Array& imageFeatures,
                                             const tensor::Array& inputsEmbeds, const tensor::Array& inputIds);

/// The decoder's output head as the published loaders choose it, on weights already mapped onto
/// the model tree: untied, `lmHead` is the checkpoint's own head; tied, an "language_model.lm_head"
/// that copies the embedding (or none) is dropped and the embedding serves, while a head of the
/// checkpoint's own that differs from it is kept and `lmHead` built for it (with a warning naming
/// `model` when the configuration said the head is tied, `stated`).
tensor::nn::ArrayMap chooseOutputHead(tensor::nn::ArrayMap weights, bool tied, bool stated,
                                      std::shared_ptr<tensor::nn::Linear>& lmHead, std::int64_t hiddenSize,
                                      std::int64_t vocabularySize, const std::string& model);

/// The language model over ids [1, l] and their embeddings [1, l, D] with the caches: logits.
using EmbeddedForward = std::function<tensor::Array(const tensor::Array& ids, const tensor::Array& embeddings)>;
/// Runs all but the last prompt position in chunks (512 by default), the caches evaluated after
/// each, then the rest; returns the logits of that last call.
PrepareResult chunkedPrefill(const tensor::Array& ids, const tensor::Array& embeddings,
                             std::vector<KVCachePtr>& caches, const PrefillParameters& prefill,
                             const EmbeddedForward& forward);

} // namespace PixtralVision

} // namespace pellucor
