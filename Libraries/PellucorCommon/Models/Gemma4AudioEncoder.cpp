/*
 * Decodes and checks the audio encoder's settings, then builds and runs the network that turns
 * feature frames into projected vectors. A call on the model first shrinks the time axis, and only
 * then builds one position table and one visibility mask from the reduced length; the layers run
 * in sequence and share both. Attention works on fixed-size blocks, and its geometry (chunk, past
 * and future horizon) is worked out separately in the attention constructor, in visibleKeys and in
 * relativePositionalEmbeddings, so a change to one must be made in all three. Ranges are checked
 * only in decode; the constructors divide and index on the strength of those checks.
 */
#include "PellucorCommon/Models/Gemma4AudioEncoder.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
namespace tn = tensor::nn;

// ---- Configuration -------------------------------------------------------------------------------

namespace {

using gemma4config::present;
using gemma4config::integer;
using gemma4config::number;

// False for NaN and infinity as well as for zero and negatives, so one call covers every bad value
// of a divisor, epsilon or clip bound.
bool positiveFinite(float v) { return std::isfinite(v) && v > 0; }

} // namespace

// Starts from the struct's defaults and overwrites each field whose key is present. Type errors
// are thrown key by key, while the ranges are tested together at the end because several of them
// relate one field to another.
Gemma4AudioConfiguration Gemma4AudioConfiguration::decode(const json& j) {
  // A lookup with find on a JSON value that is not an object simply finds nothing, so without this
  // test a list or a string would decode as a record made entirely of defaults.
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  Gemma4AudioConfiguration c;
  c.hiddenSize = integer(j, "hidden_size", c.hiddenSize);
  c.hiddenLayers = integer(j, "num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = integer(j, "num_attention_heads", c.attentionHeads);
  c.rmsNormEps = number(j, "rms_norm_eps", c.rmsNormEps);
  c.outputProjectionDimensions = integer(j, "output_proj_dims", c.outputProjectionDimensions);
  if (const json* v = present(j, "subsampling_conv_channels")) {
    if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "subsampling_conv_channels", "Expected a list of integers.");
    // The list replaces the default pair instead of extending it. An empty list therefore leaves
    // no channels and is refused by the size test below.
    c.subsamplingConvChannels.clear();
    for (const auto& x : *v) {
      if (!x.is_number_integer())
        throw DecodingError(DecodingError::Kind::typeMismatch, "subsampling_conv_channels", "Expected a list of integers.");
      c.subsamplingConvChannels.push_back(x.get<int64_t>());
    }
  }
  c.convKernelSize = integer(j, "conv_kernel_size", c.convKernelSize);
  c.attentionChunkSize = integer(j, "attention_chunk_size", c.attentionChunkSize);
  c.attentionContextLeft = integer(j, "attention_context_left", c.attentionContextLeft);
  c.attentionContextRight = integer(j, "attention_context_right", c.attentionContextRight);
  c.attentionLogitCap = number(j, "attention_logit_cap", c.attentionLogitCap);
  c.residualWeight = number(j, "residual_weight", c.residualWeight);
  c.gradientClipping = number(j, "gradient_clipping", c.gradientClipping);
  if (const json* v = present(j, "use_clipped_linears")) {
    if (!v->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, "use_clipped_linears", "Expected a boolean.");
    c.useClippedLinears = v->get<bool>();
  }
  // Beyond the layout itself: sizes no checkpoint comes near are refused, so that a corrupt file
  // cannot ask for unbounded memory.
  constexpr int64_t cap = int64_t(1) << 16;
  const auto& ch = c.subsamplingConvChannels;
  // The size test on the channels must stand before ch[0] and ch[1], since the short-circuit keeps
  // a shorter list from being indexed. An even hidden size lets the position table split into sine
  // and cosine halves, a multiple of the heads gives a whole head width, and a left context of at
  // least 1 keeps the past horizon from going negative. The residual weight need only be finite,
  // so zero or a negative value passes.
  const bool valid =
      c.hiddenSize > 0 && c.hiddenSize % 2 == 0 && c.hiddenSize <= cap && c.hiddenLayers > 0 && c.hiddenLayers <= 1024 &&
      c.attentionHeads > 0 && c.hiddenSize % c.attentionHeads == 0 && c.outputProjectionDimensions > 0 &&
      c.outputProjectionDimensions <= cap && ch.size() == 2 && ch[0] > 0 && ch[1] > 0 && ch[0] % 4 == 0 && ch[0] <= cap &&
      ch[1] <= cap && c.convKernelSize > 0 && c.convKernelSize <= 1024 && c.attentionChunkSize > 0 &&
      c.attentionChunkSize <= 4096 && c.attentionContextLeft > 0 && c.attentionContextLeft <= 4096 &&
      c.attentionContextRight >= 0 && c.attentionContextRight <= 4096 && positiveFinite(c.rmsNormEps) &&
      positiveFinite(c.attentionLogitCap) && positiveFinite(c.gradientClipping) && std::isfinite(c.residualWeight);
  if (!valid)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "hidden_size", "Unsupported Gemma 4 audio encoder layout.");
  return c;
}

// Writes every key that decode reads, including those still at their default, so a stored record
// keeps its meaning even if the struct's defaults change.
json Gemma4AudioConfiguration::encode() const {
  return json{{"hidden_size", hiddenSize},
              {"num_hidden_layers", hiddenLayers},
              {"num_attention_heads", attentionHeads},
              {"rms_norm_eps", rmsNormEps},
              {"output_proj_dims", outputProjectionDimensions},
              {"subsampling_conv_channels", subsamplingConvChannels},
              {"conv_kernel_size", convKernelSize},
              {"attention_chunk_size", attentionChunkSize},
              {"attention_context_left", attentionContextLeft},
              {"attention_context_right", attentionContextRight},
              {"attention_logit_cap", attentionLogitCap},
              {"residual_weight", residualWeight},
              {"gradient_clipping", gradientClipping},
              {"use_clipped_linears", useClippedLinears}};
}

// ---- Subsampling ---------------------------------------------------------------------------------

Gemma4AudioChannelNorm::Gemma4AudioChannelNorm(int64_t channels, float eps) : weight(tensor::ones({channels})), eps(eps) {
  registerParameter("weight", weight);
}

Array Gemma4AudioChannelNorm::operator()(const Array& x) const { return tensor::fast::layerNorm(x, weight, std::nullopt, eps); }

// Kernel 3, stride 2 and padding 1 give ⌊(n − 1)/2⌋ + 1 = ⌈n/2⌉ on both time and frequency: 128
// becomes 64, and 125 becomes 63.
Gemma4AudioSubsampleConvLayer::Gemma4AudioSubsampleConvLayer(int64_t in, int64_t out, float eps)
    : conv(std::make_shared<tn::Conv2d>(in, out, 3, 2, 1, 1, 1, false)), norm(std::make_shared<Gemma4AudioChannelNorm>(out, eps)) {
  registerModule("conv", conv);
  registerModule("norm", norm);
}

Array Gemma4AudioSubsampleConvLayer::operator()(const Array& x) const {
  // The input is brought to the kernel's dtype, so callers may pass features in another precision
  // than the weights.
  const tensor::Dtype d = conv->weight.dtype();
  return tn::relu((*norm)((*conv)(tensor::asType(x, d))));
}

Gemma4AudioSubsampleConvProjection::Gemma4AudioSubsampleConvProjection(const Gemma4AudioConfiguration& c)
    : expectedFrequencies(c.subsamplingConvChannels[0] / 4) {
  const int64_t c0 = c.subsamplingConvChannels[0], c1 = c.subsamplingConvChannels[1];
  layer0 = std::make_shared<Gemma4AudioSubsampleConvLayer>(1, c0, c.rmsNormEps);
  layer1 = std::make_shared<Gemma4AudioSubsampleConvLayer>(c0, c1, c.rmsNormEps);
  // The linear layer reads all channels of all remaining frequencies of one frame as a single
  // vector: with the default channels 128 and 32 that is 32 · (128 / 4) = 1024 inputs.
  inputProjLinear = std::make_shared<tn::Linear>(c1 * (c0 / 4), c.hiddenSize, false);
  registerModule("layer0", layer0);
  registerModule("layer1", layer1);
  registerModule("input_proj_linear", inputProjLinear);
}

Array Gemma4AudioSubsampleConvProjection::operator()(const Array& features) const {
  const int64_t bins = features.shape(2);
  // Repeats the two rounding-up halvings of the convolutions in integers, so a mismatch is
  // reported before any of them runs. With 32 expected frequencies, 125 to 128 bins all pass (125
  // → 63 → 32), while 124 gives 31 and is refused.
  const int64_t reduced = ((bins + 1) / 2 + 1) / 2;
  if (reduced != expectedFrequencies)
    throw std::invalid_argument("Gemma4AudioModel: " + std::to_string(bins) + " feature bins do not reduce to the " +
                                std::to_string(expectedFrequencies) + " frequencies the projection reads");
  // The convolutions take channels last, so the features gain a trailing axis of one channel. The
  // result is [B, T, F, C], and the reshape below flattens it with the channel varying fastest;
  // the projection's weights depend on that order.
  Array h = (*layer1)((*layer0)(tensor::expandDims(features, -1)));
  const int64_t b = h.shape(0), t = h.shape(1);
  return (*inputProjLinear)(tensor::reshape(h, {b, t, -1}));
}

// ---- Feed-forward and light convolution ----------------------------------------------------------

namespace {

// Clamps to [−limit, limit], with both bounds created in x's own dtype.
Array clipTo(const Array& x, float limit) {
  return tensor::clip(x, Array(-limit, x.dtype()), Array(limit, x.dtype()));
}

/// The published tower builds its feed-forward and layer norms with their default epsilon, not
/// "rms_norm_eps" (which only the light convolution's norms and the subsampling take).
constexpr float kFixedNormEps = 1e-6f;

} // namespace

Gemma4AudioFeedForward::Gemma4AudioFeedForward(const Gemma4AudioConfiguration& c)
    : clippingLimit(c.gradientClipping), residualWeight(c.residualWeight) {
  ffwLayer1 = std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, 4 * c.hiddenSize, false, c.useClippedLinears);
  ffwLayer2 = std::make_shared<Gemma4ClippableLinear>(4 * c.hiddenSize, c.hiddenSize, false, c.useClippedLinears);
  preLayerNorm = std::make_shared<Gemma4VisionRMSNorm>(c.hiddenSize, kFixedNormEps);
  postLayerNorm = std::make_shared<Gemma4VisionRMSNorm>(c.hiddenSize, kFixedNormEps);
  registerModule("ffw_layer_1", ffwLayer1);
  registerModule("ffw_layer_2", ffwLayer2);
  registerModule("pre_layer_norm", preLayerNorm);
  registerModule("post_layer_norm", postLayerNorm);
}

Array Gemma4AudioFeedForward::operator()(const Array& x) const {
  // Only the branch is clipped. The residual sum at the end adds the unclipped x, so values beyond
  // the limit still travel along the skip path.
  Array h = (*preLayerNorm)(clipTo(x, clippingLimit));
  h = (*ffwLayer2)(tn::silu((*ffwLayer1)(h)));
  h = (*postLayerNorm)(clipTo(h, clippingLimit));
  return tensor::add(x, tensor::multiply(h, Array(residualWeight, h.dtype())));
}

// The gate needs two values per channel, hence the doubled output of linearStart. The convolution
// has one group per channel and no padding of its own; leftPad supplies it on the past side alone.
Gemma4AudioLightConv1d::Gemma4AudioLightConv1d(const Gemma4AudioConfiguration& c)
    : clippingLimit(c.gradientClipping), leftPad(c.convKernelSize - 1) {
  const int64_t d = c.hiddenSize;
  linearStart = std::make_shared<Gemma4ClippableLinear>(d, 2 * d, false, c.useClippedLinears);
  linearEnd = std::make_shared<Gemma4ClippableLinear>(d, d, false, c.useClippedLinears);
  depthwiseConv1d = std::make_shared<tn::Conv1d>(d, d, c.convKernelSize, 1, 0, 1, d, false);
  preLayerNorm = std::make_shared<Gemma4VisionRMSNorm>(d, c.rmsNormEps);
  convNorm = std::make_shared<Gemma4VisionRMSNorm>(d, c.rmsNormEps);
  registerModule("linear_start", linearStart);
  registerModule("linear_end", linearEnd);
  registerModule("depthwise_conv1d", depthwiseConv1d);
  registerModule("pre_layer_norm", preLayerNorm);
  registerModule("conv_norm", convNorm);
}

Array Gemma4AudioLightConv1d::operator()(const Array& x) const {
  Array h = (*linearStart)((*preLayerNorm)(x));
  const int64_t d = h.shape(-1) / 2;
  // Gated linear unit: the first half of the channels is scaled by the sigmoid of the second half,
  // which brings the width back from 2d to d.
  h = tensor::multiply(tensor::slice(h, -1, 0, d), tensor::sigmoid(tensor::slice(h, -1, d, 2 * d)));
  // Zeros go only before the first frame, so with kernel 5 output frame t depends on frames t − 4
  // to t and never on later ones. The length is kept, as the residual sum requires: 10 frames are
  // padded to 14, and 14 − 5 + 1 = 10.
  h = tensor::pad(h, {1}, {leftPad}, {0}, Array(0.0f));
  h = clipTo((*depthwiseConv1d)(h), clippingLimit);
  h = (*linearEnd)(tn::silu((*convNorm)(h)));
  return tensor::add(x, h);
}

// ---- Chunked attention ---------------------------------------------------------------------------

Gemma4AudioAttention::Gemma4AudioAttention(const Gemma4AudioConfiguration& c)
    : heads(c.attentionHeads), headDim(c.hiddenSize / c.attentionHeads), chunkSize(c.attentionChunkSize),
      contextSize(0), pastHorizon(c.attentionContextLeft - 1), futureHorizon(c.attentionContextRight),
      queryScale(std::pow(float(c.hiddenSize / c.attentionHeads), -0.5f) / 0.6931472f), keyScale(1.8946360f),
      softCap(c.attentionLogitCap) {
  // Set in the body because the class declares contextSize ahead of the two horizons: members are
  // initialised in declaration order, so an initialiser using the horizons would read them before
  // they had values.
  contextSize = chunkSize + pastHorizon + futureHorizon;
  const int64_t d = c.hiddenSize;
  qProj = std::make_shared<Gemma4ClippableLinear>(d, d, false, c.useClippedLinears);
  kProj = std::make_shared<Gemma4ClippableLinear>(d, d, false, c.useClippedLinears);
  vProj = std::make_shared<Gemma4ClippableLinear>(d, d, false, c.useClippedLinears);
  post = std::make_shared<Gemma4ClippableLinear>(d, d, false, c.useClippedLinears);
  relativeKProj = std::make_shared<tn::Linear>(d, d, false);
  // One learned value per head dimension, shared by all heads. Zero gives a softplus of ln 2 =
  // 0.6931472, which the divisor in queryScale cancels, so an untrained layer scales queries by
  // exactly the usual 1/√headDim, about 0.088 for a width of 128.
  perDimScale = tensor::zeros({headDim});
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("post", post);
  registerModule("relative_k_proj", relativeKProj);
  registerParameter("per_dim_scale", perDimScale);
}

// Marks the keys each query may attend to. With the defaults (chunk 12, past 12, future 0, context
// 24), offset 3 of block 1 is frame 15: slot 15 is frame 15 itself at distance 0, slot 4 is frame
// 4 at distance 11, and slot 3 at distance 12 is already outside. The result depends on the length
// alone, so one mask serves the whole batch.
Array Gemma4AudioAttention::visibleKeys(int64_t length, const Gemma4AudioConfiguration& c) {
  const int64_t chunk = c.attentionChunkSize, past = c.attentionContextLeft - 1, future = c.attentionContextRight;
  const int64_t context = chunk + past + future, blocks = (length + chunk - 1) / chunk;
  // Bytes rather than vector<bool>, which packs its elements into bits and has no contiguous array
  // to hand over.
  std::vector<uint8_t> visible(size_t(blocks * chunk * context), 0);
  for (int64_t b = 0; b < blocks; ++b)
    for (int64_t q = 0; q < chunk; ++q)
      for (int64_t s = 0; s < context; ++s) {
        // Slot s of a block holds frame key, the same mapping that contextBlocks produces by
        // padding. The distance is query frame minus key frame, so positive values lie in the
        // past.
        const int64_t key = b * chunk - past + s, distance = q + past - s;
        const bool inWindow = (distance >= 0 && distance < past) || (-future < distance && distance < 0);
        // Slots that fall before the first frame or after the last hold padding zeros, and the
        // range test on key hides them.
        visible[size_t((b * chunk + q) * context + s)] = inWindow && key >= 0 && key < length;
      }
  return Array(visible, {blocks, chunk, context}, tensor::bool_);
}

// Cuts [B, T, hidden] into overlapping windows, one per chunk, shaped [B, heads, blocks, context,
// headDim]. Neighbouring windows start chunkSize apart, so a frame is copied into every window
// that reaches it.
Array Gemma4AudioAttention::contextBlocks(const Array& x, int64_t blockCount) const {
  const int64_t b = x.shape(0);
  // Padding by pastHorizon in front makes index block · chunkSize the start of each window. The
  // tail is long enough for the last one: 13 frames at the defaults give 2 blocks and a padded
  // length of 12 + 13 + 11 = 36, and the highest index read is 12 + 23 = 35.
  Array padded = tensor::pad(x, {1}, {pastHorizon}, {futureHorizon + chunkSize - 1}, Array(0.0f));
  std::vector<int32_t> index;
  index.reserve(size_t(blockCount * contextSize));
  for (int64_t block = 0; block < blockCount; ++block)
    for (int64_t s = 0; s < contextSize; ++s) index.push_back(int32_t(block * chunkSize + s));
  Array gathered = tensor::take(padded, Array(index, {int64_t(index.size())}, tensor::int32), 1);
  gathered = tensor::reshape(gathered, {b, blockCount, contextSize, heads, headDim});
  return tensor::transpose(gathered, {0, 3, 1, 2, 4});
}

Array Gemma4AudioAttention::operator()(const Array& x, const Array& positions, const Array& mask) const {
  const int64_t b = x.shape(0), t = x.shape(1), n = (t + chunkSize - 1) / chunkSize;
  const Array scale = perDimScale.dtype() == tensor::float32 ? perDimScale : tensor::asType(perDimScale, tensor::float32);
  // softplus, linear above 20
  Array softplus = tensor::where(tensor::greater(scale, Array(20.0f)), scale,
                                 tensor::log(tensor::add(Array(1.0f), tensor::exp(scale))));
  // For large scales the exponential may overflow to infinity, but the selection above then takes
  // the scale itself, so no infinity reaches the queries.
  Array multiplier = tensor::multiply(softplus, Array(queryScale));
  // Attention is computed in float32 whatever the input's dtype; the −1e9 used for masking lies
  // outside the range of half precision. The output is cast back at the end.
  auto heads4 = [&](const Array& a) { return tensor::reshape(tensor::asType(a, tensor::float32), {b, t, heads, headDim}); };
  Array q = tensor::multiply(heads4((*qProj)(x)), multiplier);
  Array k = tensor::multiply(heads4((*kProj)(x)), Array(keyScale));
  Array v = heads4((*vProj)(x));

  // Queries are filled up with zeros to whole chunks so they can be reshaped into blocks; the rows
  // this adds are cut off again after the heads are merged.
  Array qb = tensor::pad(q, {1}, {0}, {n * chunkSize - t}, Array(0.0f));
  qb = tensor::transpose(tensor::reshape(qb, {b, n, chunkSize, heads, headDim}), {0, 3, 1, 2, 4}); // [B, H, n, C, D]
  Array kb = contextBlocks(k, n), vb = contextBlocks(v, n);                                        // [B, H, n, X, D]
  Array logits = tensor::matmul(qb, tensor::swapAxes(kb, -1, -2));                                  // [B, H, n, C, X]

  // Position logits against the table, shifted so slot c of query row r reads row c − r.
  const int64_t p = positions.shape(0);
  // The table is projected once per head width and multiplied with the already scaled queries.
  // Unlike the content keys, these position keys do not get keyScale.
  Array r = tensor::reshape(tensor::asType((*relativeKProj)(positions), tensor::float32), {p, heads, headDim});
  r = tensor::transpose(r, {1, 2, 0}); // [H, D, P]
  Array pos = tensor::matmul(tensor::reshape(qb, {b, heads, n * chunkSize, headDim}), r);
  pos = tensor::reshape(pos, {b, heads, n, chunkSize, p});
  // Rows must be exactly one wider than the context for the shift to work. Reading the flat data
  // in rows of contextSize instead moves each row one slot further right. At the defaults, row r
  // slot c lands on table row c − r, whose position 12 − (c − r) equals the distance r + 12 − c in
  // visibleKeys. Slots with c < r read the padded end of the previous row, which is zero.
  if (p < contextSize + 1) pos = tensor::pad(pos, {4}, {0}, {contextSize + 1 - p}, Array(0.0f));
  else pos = tensor::slice(pos, 4, 0, contextSize + 1);
  pos = tensor::reshape(pos, {b, heads, n, chunkSize * (contextSize + 1)});
  pos = tensor::slice(pos, 3, 0, chunkSize * contextSize);
  pos = tensor::reshape(pos, {b, heads, n, chunkSize, contextSize});

  logits = tensor::add(logits, pos);
  // Squashes logits smoothly into ±softCap: with a cap of 50, a logit of 100 becomes 50 · tanh(2)
  // ≈ 48.2. This has to come before masking, otherwise −1e9 would be lifted to −50 and hidden keys
  // would gain weight.
  logits = tensor::multiply(tensor::tanh(tensor::divide(logits, Array(softCap))), Array(softCap));
  // The mask has no batch or head axis and broadcasts over both.
  logits = tensor::where(mask, logits, Array(-1e9f));
  Array weights = tensor::softmax(logits, -1);
  Array out = tensor::matmul(weights, vb); // [B, H, n, C, D]
  out = tensor::reshape(tensor::transpose(out, {0, 2, 3, 1, 4}), {b, n * chunkSize, heads * headDim});
  out = tensor::slice(out, 1, 0, t);
  return (*post)(tensor::asType(out, x.dtype()));
}

// ---- Layers and tower ----------------------------------------------------------------------------

Gemma4AudioEncoderLayer::Gemma4AudioEncoderLayer(const Gemma4AudioConfiguration& c) : clippingLimit(c.gradientClipping) {
  feedForward1 = std::make_shared<Gemma4AudioFeedForward>(c);
  feedForward2 = std::make_shared<Gemma4AudioFeedForward>(c);
  selfAttn = std::make_shared<Gemma4AudioAttention>(c);
  lconv1d = std::make_shared<Gemma4AudioLightConv1d>(c);
  normPreAttn = std::make_shared<Gemma4VisionRMSNorm>(c.hiddenSize, kFixedNormEps);
  normPostAttn = std::make_shared<Gemma4VisionRMSNorm>(c.hiddenSize, kFixedNormEps);
  normOut = std::make_shared<Gemma4VisionRMSNorm>(c.hiddenSize, kFixedNormEps);
  registerModule("feed_forward1", feedForward1);
  registerModule("feed_forward2", feedForward2);
  registerModule("self_attn", selfAttn);
  registerModule("lconv1d", lconv1d);
  registerModule("norm_pre_attn", normPreAttn);
  registerModule("norm_post_attn", normPostAttn);
  registerModule("norm_out", normOut);
}

// The feed-forward and convolution blocks add their own residuals, but the attention block returns
// only its branch, so the sum with f is made here. That sum takes f unclipped, while the attention
// sees a clipped and normalised copy. The final norm applies to the whole stream, skip path
// included.
Array Gemma4AudioEncoderLayer::operator()(const Array& x, const Array& positions, const Array& mask) const {
  Array f = (*feedForward1)(x);
  Array a = clipTo((*selfAttn)((*normPreAttn)(clipTo(f, clippingLimit)), positions, mask), clippingLimit);
  Array h = tensor::add(f, (*normPostAttn)(a));
  h = (*feedForward2)((*lconv1d)(h));
  return (*normOut)(clipTo(h, clippingLimit));
}

Gemma4AudioModel::Gemma4AudioModel(const Gemma4AudioConfiguration& c) : config(c) {
  subsampleConvProjection = std::make_shared<Gemma4AudioSubsampleConvProjection>(c);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma4AudioEncoderLayer>(c));
  outputProj = std::make_shared<tn::Linear>(c.hiddenSize, c.outputProjectionDimensions, true);
  registerModule("subsample_conv_projection", subsampleConvProjection);
  registerModules("layers", layers);
  registerModule("output_proj", outputProj);
}

// Row 0 holds the farthest position and the last row position 0, whose sines are 0 and cosines 1.
// The defaults give a context of 24 and thus 13 rows, for positions 12 down to 0. The attention's
// shift relies on this descending order.
Array Gemma4AudioModel::relativePositionalEmbeddings(const Gemma4AudioConfiguration& c) {
  const int64_t context = c.attentionChunkSize + (c.attentionContextLeft - 1) + c.attentionContextRight;
  const int64_t top = context / 2, half = c.hiddenSize / 2;
  // The frequencies run from 1 at i = 0 down to 1/10000 at the last i, which takes half − 1 steps.
  // For a hidden size of 2 that would be a division by zero, so the smallest sizes use 1.
  const double d = c.hiddenSize < 6 ? 1.0 : double(half - 1);
  std::vector<float> table(size_t((top + 1) * c.hiddenSize));
  for (int64_t row = 0; row <= top; ++row) {
    const double position = double(top - row);
    for (int64_t i = 0; i < half; ++i) {
      // Each frequency is rounded to float before it multiplies the position in double; dropping
      // the cast would shift table entries slightly.
      const double timescale = float(std::exp(-std::log(10000.0) * double(i) / d));
      table[size_t(row * c.hiddenSize + i)] = float(std::sin(position * timescale));
      table[size_t(row * c.hiddenSize + half + i)] = float(std::cos(position * timescale));
    }
  }
  return Array(table, {top + 1, c.hiddenSize}, tensor::float32);
}

Array Gemma4AudioModel::operator()(const Array& input) const {
  if (input.ndim() != 2 && input.ndim() != 3)
    throw std::invalid_argument("Gemma4AudioModel: features must be [batch, frames, bins]");
  Array features = input.ndim() == 2 ? tensor::expandDims(input, 0) : input;
  // Tested after the batch axis is added, since axis 1 counts frames only in the three-axis form.
  if (features.shape(1) < 1) throw std::invalid_argument("Gemma4AudioModel: no feature frames");
  Array h = (*subsampleConvProjection)(features);
  const Array positions = tensor::asType(relativePositionalEmbeddings(config), h.dtype());
  // The length must be the one after subsampling, because that is what the layers see: 100 input
  // frames become 25, which makes 3 blocks and a mask of [3, 12, 24] at the defaults.
  const Array mask = Gemma4AudioAttention::visibleKeys(h.shape(1), config);
  for (const auto& layer : layers) h = (*layer)(h, positions, mask);
  return (*outputProj)(h);
}

} // namespace pellucor
