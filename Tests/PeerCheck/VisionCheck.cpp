// peer-check --vision: the image path of the vision-language zoo against the peer's multimodal
// library. For one family: a random-weight checkpoint of ours (float32), its text decoder as the
// peer's model file and its vision tower and projector as the peer's projector file, one image
// through the peer (its pixels taken from the graph's raw input as it runs), the very same pixels
// through our tower and projector, and every element of the embeddings that reach the decoder
// compared. Then photographs through both preprocessors: pixel tensors and image-token counts
// (those rows inform: resample filters differ by design, so they do not fail the run).
// Prints table rows "family | result | max Δ | note".
//
//   peer-check --vision --list
//   peer-check --vision <family> <work-dir> [photo...]
//   peer-check --vision --bench <shape> <work-dir> <threads> [runs]   (the image path's speed)
#include "VisionCheck.h"

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/UserInput/Bitmap.h"
#include "PellucorLLM/RandomModelDirectory.h"
#include "PellucorVLM/MediaImage.h"
#include "PellucorVLM/Models/Gemma3.h"
#include "PellucorVLM/Models/Gemma3Processor.h"
#include "PellucorVLM/Models/Gemma4.h"
#include "PellucorVLM/Models/Idefics3.h"
#include "PellucorVLM/Models/LFM2VL.h"
#include "PellucorVLM/Models/Mistral3VLM.h"
#include "PellucorVLM/Models/Pixtral.h"
#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/Models/Qwen3VL.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/io/Safetensors.h"

#include <ggml-backend.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

using namespace pellucor;
using namespace peercheck;
namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;

namespace {

/// Pixels in the peer's raw-input layout, [images, 3, height, width] (row-major).
struct Pixels {
  // Outermost axis first, and the product of the entries equals values.size(). A single 64 × 64
  // image has {1, 3, 64, 64} and 12288 values.
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// One row of the family table. runFamily() patches the configuration with config, visionPatch and
// textKeys, then writeProjector() turns keys, names, adjust and extra into the projector file, and
// the checks finally call features, image and preprocess. Each member has a default, so a row can
// leave out what it does not need, but its designated initializers must follow the order of
// declaration here.
struct VisionFamily {
  // The word given on the command line and the first column of each printed row; it also names the
  // row's own work directory.
  std::string name = {};
  /// The family of Families.cpp whose checkpoint and text decoder this row uses.
  std::string family = {};
  /// clip.projector_type.
  std::string projector = {};
  /// The peer's keys (whole names) beyond clip.has_vision_encoder and clip.projector_type.
  std::function<json(const json& config)> keys = {};
  /// (regular expression on our name, the peer's name as its replacement); an empty peer name
  /// drops the tensor. Names no rule matches stay out of the projector file.
  std::vector<std::pair<std::string, std::string>> names = {};
  /// (regular expression on our name, layout change), applied in order: see adjustTensor.
  std::vector<std::pair<std::string, std::string>> adjust = {};
  /// The image both get for the embedding check.
  int width = 64, height = 64;
  /// The peer's least image-token count, where its default would resize the test image.
  int minTokens = 0, maxTokens = 0;
  /// Ours: the embeddings [tokens, text width] that reach the decoder from pixels [N, 3, H, W].
  std::function<Array(LanguageModel&, const Array&)> features = {};
  /// Ours: an image through the family's processor, in the peer's layout, and its image-token
  /// count.
  std::function<std::pair<Pixels, int64_t>(const json& config, const MediaImage&)> preprocess = {};
  // Appended to the note of the embedding row alone; the preprocessing rows have preprocessNote
  // instead.
  std::string note = {};
  /// Keys merged into the family's "vision_config" (a tower that shows more than the text check's).
  json visionPatch = json::object();
  /// Tensors of the projector file made from other weights (say a text embedding row).
  std::function<std::vector<GgufTensor>(const tensor::nn::ArrayMap&)> extra = {};
  /// What the preprocessing rows should know (where ours follows its design, not the peer).
  std::string preprocessNote = {};
  /// Keys of the peer's text file beyond the text check's (names without the "<arch>." prefix).
  json textKeys = json::object();
  /// Ours: the prompt ids that stand for an image of `tokens` tokens from pixels [N, 3, H, W], and
  /// the image as the model's prompt step takes it; unset where the greedy check is not built.
  std::function<std::pair<std::vector<int32_t>, LMInput::ProcessedImage>(const Array& pixels, int64_t tokens)> image = {};
  /// Families of no text row: our config.json (its "text_config" taken from the text family's)
  /// and the text family whose own checkpoint gives the peer's text file.
  std::function<json(const json& text)> config = {};
  // When empty, `family` gives both the configuration and the text file. When set, runFamily()
  // looks this name up instead and passes that family's configuration to `config`.
  std::string textFamily = {};
};

// The separator is put in front of a number once the string is no longer empty, so {1, 3, 64, 64}
// becomes "1×3×64×64" and an empty shape gives an empty string.
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s;
  for (int64_t d : shape) s += (s.empty() ? "" : "×") + std::to_string(d);
  return s;
}

// The conversion to float32 comes first because toVector<float>() reads elements as floats.
// Integer arrays pass through here too (the prompt ids of the Pixtral rows); whole numbers up to
// 2^24 survive the trip exactly.
std::vector<float> floats(const Array& a) { return tensor::asType(a, tensor::float32).toVector<float>(); }

// Turns a captured or preprocessed image back into an array for our tower, with the shape as it
// stands; fromArray() goes the other way.
Array nchw(const Pixels& p) { return Array(p.values, tensor::Shape(p.shape.begin(), p.shape.end())); }

// No axis is moved, so the array must already be laid out as [images, 3, height, width].
Pixels fromArray(const Array& a) {
  Pixels p;
  p.shape.assign(a.shape().begin(), a.shape().end());
  p.values = floats(a);
  return p;
}

// ---- The SigLIP towers (Gemma 3, SmolVLM, LFM2-VL) -----------------------------------------

/// Our SigLIP names under `prefix` (a regular expression) → the peer's.
std::vector<std::pair<std::string, std::string>> siglipNames(const std::string& prefix) {
  // The block number is capture group 1 here, which makes weight or bias group 2 in the rules
  // below. A prefix with a capturing group of its own would shift both numbers and so produce
  // wrong peer names.
  const std::string layer = "^" + prefix + "encoder\\.layers\\.(\\d+)\\.";
  return {
      {"^" + prefix + "embeddings\\.patch_embedding\\.(weight|bias)$", "v.patch_embd.$1"},
      {"^" + prefix + "embeddings\\.position_embedding\\.weight$", "v.position_embd.weight"},
      {layer + "self_attn\\.q_proj\\.(weight|bias)$", "v.blk.$1.attn_q.$2"},
      {layer + "self_attn\\.k_proj\\.(weight|bias)$", "v.blk.$1.attn_k.$2"},
      {layer + "self_attn\\.v_proj\\.(weight|bias)$", "v.blk.$1.attn_v.$2"},
      {layer + "self_attn\\.out_proj\\.(weight|bias)$", "v.blk.$1.attn_out.$2"},
      {layer + "layer_norm1\\.(weight|bias)$", "v.blk.$1.ln1.$2"},
      {layer + "layer_norm2\\.(weight|bias)$", "v.blk.$1.ln2.$2"},
      {layer + "mlp\\.fc1\\.(weight|bias)$", "v.blk.$1.ffn_up.$2"},
      {layer + "mlp\\.fc2\\.(weight|bias)$", "v.blk.$1.ffn_down.$2"},
      {"^" + prefix + "post_layernorm\\.(weight|bias)$", "v.post_ln.$1"},
  };
}

// The first list is taken by value, so a temporary such as the result of siglipNames() is extended
// in place and then returned.
template <typename T> std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returns a reference into `config`, which therefore has to outlive the result. The contains()
// test is needed because operator[] on a const json must not be used with a key that is absent. A
// plain text configuration without "text_config" is its own text part.
const json& textOf(const json& config) { return config.contains("text_config") ? config["text_config"] : config; }

/// The tower's sizes from a SigLIP "vision_config", tanh GELU, mean and deviation 0.5.
json siglipKeys(const json& config) {
  // at() throws when a size is missing, so an incomplete configuration stops the run here instead
  // of giving a projector file with a gap. Several rows call this function and then overwrite or
  // add keys, yet the sizes read below must still be present, even "image_size" where the caller
  // replaces it.
  const json& v = config.at("vision_config");
  // The uint32_t conversions make the json library store these numbers as unsigned integers, a
  // kind it keeps apart from signed ones, and that kind is what toGgufValue() is handed. The
  // projection size is the text model's hidden size, since the projector's output rows take the
  // place of token embeddings.
  return {{"clip.vision.embedding_length", v.at("hidden_size").get<uint32_t>()},
          {"clip.vision.feed_forward_length", v.at("intermediate_size").get<uint32_t>()},
          {"clip.vision.block_count", v.at("num_hidden_layers").get<uint32_t>()},
          {"clip.vision.attention.head_count", v.at("num_attention_heads").get<uint32_t>()},
          {"clip.vision.attention.layer_norm_epsilon", v.value("layer_norm_eps", 1e-6f)},
          {"clip.vision.projection_dim", textOf(config).at("hidden_size").get<uint32_t>()},
          {"clip.vision.image_size", v.at("image_size").get<uint32_t>()},
          {"clip.vision.patch_size", v.at("patch_size").get<uint32_t>()},
          {"clip.vision.image_mean", {0.5f, 0.5f, 0.5f}},
          {"clip.vision.image_std", {0.5f, 0.5f, 0.5f}},
          {"clip.use_gelu", true}};
}

// The cast is made on a pointer, so a model of another class yields null and a readable error
// rather than a bad_cast. The row's `family` or `config` has to lead createVisionModel() to the
// class its `features` asks for.
template <typename Model> Model& as(LanguageModel& model) {
  auto* m = dynamic_cast<Model*>(&model);
  if (!m) throw std::runtime_error("unexpected model class");
  return *m;
}

// The permutation names the source axis for each place: [N, 3, H, W] becomes [N, H, W, 3], the
// order in which the Gemma 3 and Idefics3 towers are called here.
Array channelsLast(const Array& pixels) { return tensor::transpose(pixels, {0, 2, 3, 1}); }

/// [N, T, D] → [N·T, D].
Array rows(const Array& x) { return tensor::reshape(x, {-1, x.shape(-1)}); }

/// Pixels [1, 3, H, W] as the Qwen-VL processors flatten them: patches of p × p, each frame
/// repeated `frames` times, in blocks of m × m patches (row-major blocks, row-major inside), each
/// patch as channel, frame, row, column.
Array qwenPatches(const Array& pixels, int64_t p, int64_t m, int64_t frames) {
  // Reads image 0 alone, as the index below has no batch term. The order of the loops is the order
  // of the output, and qwenPixels() walks the same loops to undo it, so a change in one must be
  // made in the other.
  const std::vector<float> values = floats(pixels);
  // Height and width must be multiples of p · m. For a 112 × 112 image with p = 14 and m = 2 there
  // are 8 × 8 patches in 4 × 4 blocks. The block loops run rows / m times while the returned shape
  // counts rows · columns, and the two agree only if nothing is left over.
  const int64_t height = pixels.shape(2), width = pixels.shape(3), rows = height / p, columns = width / p;
  std::vector<float> out;
  out.reserve(size_t(3 * frames * height * width));
  // With p = 14 and m = 2, patch 0 starts at pixel (0, 0), patch 1 at x = 14, patches 2 and 3 lie
  // one patch row lower at y = 14, and patch 4 opens the next block at x = 28. The frame loop does
  // not enter the index, which is how a still image gets the same pixels for each frame.
  for (int64_t br = 0; br < rows / m; ++br)
    for (int64_t bc = 0; bc < columns / m; ++bc)
      for (int64_t ir = 0; ir < m; ++ir)
        for (int64_t ic = 0; ic < m; ++ic)
          for (int64_t c = 0; c < 3; ++c)
            for (int64_t f = 0; f < frames; ++f)
              for (int64_t y = 0; y < p; ++y)
                for (int64_t x = 0; x < p; ++x)
                  out.push_back(values[size_t((c * height + (br * m + ir) * p + y) * width + (bc * m + ic) * p + x)]);
  // One row per patch: with 3 channels, 2 frames and p = 14 a row holds 3 · 2 · 14 · 14 = 1176
  // values.
  return Array(out, {rows * columns, 3 * frames * p * p});
}

/// The Qwen-VL tower's keys from its "vision_config" (`width`: its "embed_dim" or "hidden_size").
json qwenKeys(const json& config, const std::string& width, int64_t feedForward) {
  // The name of the width key and the feed-forward size come from the caller because the Qwen
  // configurations differ there: the qwen2_vl row passes "embed_dim" and a fixed 64, the later
  // ones "hidden_size" and their "intermediate_size". The qwen3_vl row then replaces the image
  // size, mean and deviation set here.
  const json& v = config.at("vision_config");
  return {{"clip.vision.embedding_length", v.at(width).get<uint32_t>()},
          {"clip.vision.feed_forward_length", uint32_t(feedForward)},
          {"clip.vision.block_count", v.at("depth").get<uint32_t>()},
          {"clip.vision.attention.head_count", v.at("num_heads").get<uint32_t>()},
          {"clip.vision.attention.layer_norm_epsilon", 1e-6f},
          {"clip.vision.projection_dim", textOf(config).at("hidden_size").get<uint32_t>()},
          {"clip.vision.image_size", 560u},
          {"clip.vision.patch_size", v.at("patch_size").get<uint32_t>()},
          {"clip.vision.spatial_merge_size", v.at("spatial_merge_size").get<uint32_t>()},
          {"clip.vision.image_mean", {0.48145466f, 0.4578275f, 0.40821073f}},
          {"clip.vision.image_std", {0.26862954f, 0.26130258f, 0.27577711f}}};
}

// Shared by the Qwen2-VL and Qwen2.5-VL rows. The alternatives such as fc1 and up_proj stand in a
// non-capturing group, so $2 stays weight or bias. The joined attn_qkv name is an intermediate
// one: the split3 change of qwenAdjust replaces it with three names, and it finds the place to
// edit by that very text.
const std::vector<std::pair<std::string, std::string>> qwenNames = {
    {"^vision_tower\\.patch_embed\\.proj\\.weight$", "v.patch_embd.weight"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.attn\\.qkv\\.(weight|bias)$", "v.blk.$1.attn_qkv.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.attn\\.proj\\.(weight|bias)$", "v.blk.$1.attn_out.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.norm1\\.(weight|bias)$", "v.blk.$1.ln1.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.norm2\\.(weight|bias)$", "v.blk.$1.ln2.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.mlp\\.(?:fc1|up_proj)\\.(weight|bias)$", "v.blk.$1.ffn_up.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.mlp\\.(?:fc2|down_proj)\\.(weight|bias)$", "v.blk.$1.ffn_down.$2"},
    {"^vision_tower\\.blocks\\.(\\d+)\\.mlp\\.gate_proj\\.(weight|bias)$", "v.blk.$1.ffn_gate.$2"},
    {"^vision_tower\\.merger\\.ln_q\\.(weight|bias)$", "v.post_ln.$1"},
    {"^vision_tower\\.merger\\.mlp\\.0\\.(weight|bias)$", "mm.0.$1"},
    {"^vision_tower\\.merger\\.mlp\\.2\\.(weight|bias)$", "mm.2.$1"},
};
// These patterns are searched for in our tensor name, not in the peer's name that qwenNames has
// already produced. The second one matches the weight and the bias alike, so both are cut into
// thirds.
const std::vector<std::pair<std::string, std::string>> qwenAdjust = {{"patch_embed\\.proj\\.weight$", "frames"},
                                                                     {"attn\\.qkv\\.", "split3"}};

// ---- Pixtral and Mistral 3 ---------------------------------------------------------------------

/// The break token of the Pixtral rows: its embedding ends every row of image tokens but the last.
constexpr int32_t imageBreakId = 251;

// Serves the pixtral and the mistral3 row. writeProjector() walks the checkpoint's tensors and
// looks for a rule for each, so a rule whose tensor a checkpoint does not have simply produces
// nothing.
std::vector<std::pair<std::string, std::string>> pixtralNames() {
  // Group 1 is the layer number. The rules built on it name weights alone, with no bias, so $1 is
  // their single reference.
  const std::string layer = "^vision_tower\\.vision_model\\.transformer\\.layers\\.(\\d+)\\.";
  return {
      {"^vision_tower\\.vision_model\\.patch_conv\\.weight$", "v.patch_embd.weight"},
      {"^vision_tower\\.vision_model\\.ln_pre\\.weight$", "v.pre_ln.weight"},
      {layer + "attention\\.q_proj\\.weight$", "v.blk.$1.attn_q.weight"},
      {layer + "attention\\.k_proj\\.weight$", "v.blk.$1.attn_k.weight"},
      {layer + "attention\\.v_proj\\.weight$", "v.blk.$1.attn_v.weight"},
      {layer + "attention\\.o_proj\\.weight$", "v.blk.$1.attn_out.weight"},
      {layer + "attention_norm\\.weight$", "v.blk.$1.ln1.weight"},
      {layer + "ffn_norm\\.weight$", "v.blk.$1.ln2.weight"},
      {layer + "feed_forward\\.gate_proj\\.weight$", "v.blk.$1.ffn_gate.weight"},
      {layer + "feed_forward\\.up_proj\\.weight$", "v.blk.$1.ffn_up.weight"},
      {layer + "feed_forward\\.down_proj\\.weight$", "v.blk.$1.ffn_down.weight"},
      {"^multi_modal_projector\\.linear_1\\.(weight|bias)$", "mm.1.$1"},
      {"^multi_modal_projector\\.linear_2\\.(weight|bias)$", "mm.2.$1"},
      {"^multi_modal_projector\\.norm\\.weight$", "mm.input_norm.weight"},
      {"^multi_modal_projector\\.patch_merger\\.merging_layer\\.weight$", "mm.patch_merger.weight"},
  };
}

json pixtralKeys(const json& config) {
  const json& v = config.at("vision_config");
  // The normalisation epsilon, image size, mean and deviation are constants here, not values of
  // the configuration; the sizes of the layers do come from it.
  json k = {{"clip.vision.embedding_length", v.at("hidden_size").get<uint32_t>()},
            {"clip.vision.feed_forward_length", v.at("intermediate_size").get<uint32_t>()},
            {"clip.vision.block_count", v.at("num_hidden_layers").get<uint32_t>()},
            {"clip.vision.attention.head_count", v.at("num_attention_heads").get<uint32_t>()},
            {"clip.vision.attention.layer_norm_epsilon", 1e-5f},
            {"clip.vision.projection_dim", textOf(config).at("hidden_size").get<uint32_t>()},
            {"clip.vision.image_size", 1024u},
            {"clip.vision.patch_size", v.at("patch_size").get<uint32_t>()},
            {"clip.vision.image_mean", {0.48145466f, 0.4578275f, 0.40821073f}},
            {"clip.vision.image_std", {0.26862954f, 0.26130258f, 0.27577711f}},
            {"clip.use_silu", true}};
  // Read from the top level of the configuration, not from "vision_config". A configuration
  // without it gets no such key in the projector file.
  if (config.contains("spatial_merge_size")) k["clip.vision.spatial_merge_size"] = config["spatial_merge_size"].get<uint32_t>();
  return k;
}

/// Rows of each head from halves-rotation order into the peer's pairwise order.
std::vector<std::pair<std::string, std::string>> pairwiseHeads(int heads) {
  // Queries and keys alone are reordered, because rotary positions act on them; values and the
  // output projection keep their order. Attention scores are unchanged as long as both are
  // permuted alike. `heads` has to be the tower's head count, since adjustTensor() divides the
  // rows by it.
  return {{"attention\\.[qk]_proj\\.weight$", "pairs:" + std::to_string(heads)}, {"patch_conv\\.weight$", "nchw"}};
}

std::vector<GgufTensor> imageBreak(const tensor::nn::ArrayMap& weights) {
  // The break row is copied from the text embedding table of the same checkpoint. Our side puts
  // imageBreakId into the prompt and looks that row up, so both engines place the same vector
  // between the image rows. at() throws if the checkpoint has no such table.
  const Array& table = weights.at("language_model.model.embed_tokens.weight");
  GgufTensor t;
  t.name = "v.token_embd.img_break";
  t.shape = {table.shape(1)};
  // The slice is still a table of one row; flattening it gives exactly as many values as the
  // one-axis shape above says.
  t.values = floats(tensor::slice(table, 0, imageBreakId, imageBreakId + 1));
  return {t};
}

/// The prompt ids of one image of rows × columns tokens, a break after every row but the last.
Array pixtralIds(int64_t rows, int64_t columns, int32_t imageToken) {
  // For 2 rows of 3 tokens the result is t t t 251 t t t. In general there are rows · columns +
  // rows − 1 ids, so a 4 × 4 image takes 19 places in the prompt and not 16.
  std::vector<int32_t> ids;
  for (int64_t r = 0; r < rows; ++r) {
    ids.insert(ids.end(), size_t(columns), imageToken);
    if (r + 1 < rows) ids.push_back(imageBreakId);
  }
  // Batch of one, the shape in which getInputEmbeddings() is given its ids.
  return Array(ids, {1, int64_t(ids.size())}, tensor::int32);
}

/// Rows [N, 3·frames·p·p] of the Qwen-VL processors back into pixels [1, 3, H, W] (frame 0).
Pixels qwenPixels(const Array& patches, const THW& grid, int64_t p, int64_t m, int64_t frames) {
  // The inverse of qwenPatches(): the same nest of loops and the same pixel index, with reading
  // and writing exchanged. The grid counts patches before merging, so grid.h = 8 with p = 14 gives
  // a height of 112.
  const std::vector<float> values = floats(patches);
  const int64_t height = grid.h * p, width = grid.w * p;
  Pixels out{{1, 3, height, width}, std::vector<float>(size_t(3 * height * width))};
  // Runs through the flattened patches without a gap. It sits in the innermost loop's step and not
  // beside the assignment, because the values of the later frames must be passed over too: with
  // two frames and p = 14, each channel uses 196 values and skips the next 196.
  size_t k = 0;
  // `m` must be the block size the patches were made with. A different value would still fill the
  // image, but with patches in the wrong places.
  for (int64_t br = 0; br < grid.h / m; ++br)
    for (int64_t bc = 0; bc < grid.w / m; ++bc)
      for (int64_t ir = 0; ir < m; ++ir)
        for (int64_t ic = 0; ic < m; ++ic)
          for (int64_t c = 0; c < 3; ++c)
            for (int64_t f = 0; f < frames; ++f)
              for (int64_t y = 0; y < p; ++y)
                for (int64_t x = 0; x < p; ++x, ++k)
                  if (f == 0) out.values[size_t((c * height + (br * m + ir) * p + y) * width + (bc * m + ic) * p + x)] = values[k];
  return out;
}

const std::string qwenPreprocessNote =
    "ours caps an image at 1280 tokens and refuses a side below 28 pixels, as its design says; the peer pads the "
    "pixels it rounds an image up by with black where the published processor stretches";

std::pair<Pixels, int64_t> qwenPreprocess(const json&, const MediaImage& image) {
  // Written out here instead of taken from the model, whose configuration argument is ignored. A
  // token covers 28 × 28 pixels (patch 14, merged 2 × 2), so the bounds are 4 · 784 = 3136 and
  // 16384 · 784 = 12845056, the same 4 and 16384 tokens that the two Qwen rows using this function
  // give the peer.
  const json config = {{"image_mean", {0.48145466, 0.4578275, 0.40821073}},
                       {"image_std", {0.26862954, 0.26130258, 0.27577711}},
                       {"merge_size", 2}, {"patch_size", 14}, {"temporal_patch_size", 2},
                       {"min_pixels", 3136}, {"max_pixels", 12845056}};
  const Qwen2VLProcessor processor(Qwen2VLProcessorConfiguration::decode(config), nullptr);
  const auto [patches, grid] = processor.preprocess({image}, std::nullopt);
  // The literals 14, 2 and 2 repeat the patch, merge and frame sizes of the configuration above
  // and must change with them. The division by 4 is the 2 × 2 merge: a grid of 1 × 8 × 8 patches
  // makes 16 tokens.
  return {qwenPixels(patches, grid, 14, 2, 2), grid.t * grid.h * grid.w / 4};
}

std::pair<Pixels, int64_t> gemma3Preprocess(const json& model, const MediaImage& image) {
  // The side comes from the model's configuration, so the image is resized to what this small test
  // tower takes and not to a published size.
  const int64_t side = model["vision_config"]["image_size"].get<int64_t>();
  // With mean and deviation 0.5 a channel value of 0 becomes −1 and a value of 1 becomes 1.
  const json config = {{"processor_class", "Gemma3Processor"}, {"image_processor_type", "Gemma3ImageProcessor"},
                       {"do_normalize", true}, {"do_rescale", true}, {"do_resize", true},
                       {"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}},
                       {"image_seq_length", model["mm_tokens_per_image"]}, {"resample", 2},
                       {"rescale_factor", 1.0 / 255}, {"size", {{"height", side}, {"width", side}}}};
  const Gemma3Processor processor(Gemma3ProcessorConfiguration::decode(config), nullptr);
  // The token count is the configured number and does not depend on the photograph; the comparison
  // with the peer's count therefore checks the peer's arithmetic against the configuration.
  return {fromArray(processor.preprocess({image}, std::nullopt).first), model["mm_tokens_per_image"].get<int64_t>()};
}

std::vector<std::pair<std::string, std::string>> qwen3Names() {
  // Group 1 is the block number. The qkv tensors keep their joined name in this family, as its
  // `adjust` list has no split3 entry.
  const std::string block = "^vision_tower\\.blocks\\.(\\d+)\\.";
  return {
      {"^vision_tower\\.patch_embed\\.proj\\.weight$", "v.patch_embd.weight"},
      {"^vision_tower\\.patch_embed\\.proj\\.bias$", "v.patch_embd.bias"},
      {"^vision_tower\\.pos_embed\\.weight$", "v.position_embd.weight"},
      {block + "attn\\.qkv\\.(weight|bias)$", "v.blk.$1.attn_qkv.$2"},
      {block + "attn\\.proj\\.(weight|bias)$", "v.blk.$1.attn_out.$2"},
      {block + "norm1\\.(weight|bias)$", "v.blk.$1.ln1.$2"},
      {block + "norm2\\.(weight|bias)$", "v.blk.$1.ln2.$2"},
      {block + "mlp\\.linear_fc1\\.(weight|bias)$", "v.blk.$1.ffn_up.$2"},
      {block + "mlp\\.linear_fc2\\.(weight|bias)$", "v.blk.$1.ffn_down.$2"},
      {"^vision_tower\\.merger\\.norm\\.(weight|bias)$", "v.post_ln.$1"},
      {"^vision_tower\\.merger\\.linear_fc1\\.(weight|bias)$", "mm.0.$1"},
      {"^vision_tower\\.merger\\.linear_fc2\\.(weight|bias)$", "mm.2.$1"},
      // Entry k of the deep-stack list belongs to block deepstack_visual_indexes[k] (here k).
      {"^vision_tower\\.deepstack_merger_list\\.(\\d+)\\.norm\\.(weight|bias)$", "v.deepstack.$1.norm.$2"},
      {"^vision_tower\\.deepstack_merger_list\\.(\\d+)\\.linear_fc1\\.(weight|bias)$", "v.deepstack.$1.fc1.$2"},
      {"^vision_tower\\.deepstack_merger_list\\.(\\d+)\\.linear_fc2\\.(weight|bias)$", "v.deepstack.$1.fc2.$2"},
  };
}

/// Pixels [N, 3, H, W] as the LFM2-VL processor flattens them: [N, h·w, p·p·3], each patch as row,
/// column, channel.
Array lfm2Patches(const Array& pixels, int64_t p) {
  // The patch grid, for instance 4 × 4 for a 64 × 64 image with p = 16. Both sides must be
  // multiples of p, or the element count would not fit the reshape below.
  const int64_t n = pixels.shape(0), h = pixels.shape(2) / p, w = pixels.shape(3) / p;
  // Cuts height into (h, p) and width into (w, p) without moving a value, which works because each
  // pair splits one row-major axis.
  Array patches = tensor::reshape(pixels, {n, 3, h, p, w, p});
  // Brings the axes to [n, h, w, p, p, 3] and then joins them. A 64 × 64 image ends as [1, 16,
  // 768]. Joining without the transpose would mix the pixels of different patches in a row.
  return tensor::reshape(tensor::transpose(patches, {0, 2, 4, 3, 5, 1}), {n, h * w, p * p * 3});
}

/// `tokens` copies of `id`.
std::vector<int32_t> repeated(int32_t id, int64_t tokens) { return std::vector<int32_t>(size_t(tokens), id); }

/// Qwen-VL prompt images: the pad token per merged row, the pixel rows and their grid.
std::function<std::pair<std::vector<int32_t>, LMInput::ProcessedImage>(const Array&, int64_t)> qwenImage(int64_t p) {
  // The patch size is captured by value because the returned function is stored in the table and
  // runs long after this call has ended. 250 is the image token id the rows here use, and `tokens`
  // is the peer's count, so the prompt has as many places as the peer filled.
  return [p](const Array& pixels, int64_t tokens) {
    // The grid counts patches before the 2 × 2 merge, so for a 112 × 112 image and p = 14 it is 1
    // × 8 × 8 while `tokens` is 16.
    const THW grid(1, pixels.shape(2) / p, pixels.shape(3) / p);
    return std::pair{repeated(250, tokens), LMInput::ProcessedImage{qwenPatches(pixels, p, 2, 2), std::nullopt,
                                                                    std::vector<THW>{grid}}};
  };
}

/// LFM2-VL at its own position grid (4 tokens: the peer's least count is lowered to them).
VisionFamily lfm2VisionFamily() {
  // Returned by value so that the table can hold it once as it is and once more as a changed copy
  // under another name.
  return VisionFamily{
      .name = "lfm2_vl",
      .family = "lfm2_vl",
      .projector = "lfm2",
      .keys =
          [](const json& c) {
            // siglipKeys() needs an "image_size" in the configuration to get through, although the
            // value is replaced a few lines below.
            json k = siglipKeys(c);
            k["clip.vision.projector.scale_factor"] = c["downsample_factor"].get<uint32_t>();
            // The position table is taken as a square: 16 positions give a side of 4, and with
            // 16-pixel patches an image size of 64. The count has to be a perfect square, as the
            // root is cut to a whole number.
            const int64_t side = int64_t(std::sqrt(double(c["vision_config"]["num_patches"].get<int64_t>())));
            k["clip.vision.image_size"] = uint32_t(side * c["vision_config"]["patch_size"].get<int64_t>());
            return k;
          },
      .names = concat(siglipNames("vision_tower\\."),
                      {{"^multi_modal_projector\\.layer_norm\\.(weight|bias)$", "mm.input_norm.$1"},
                       {"^multi_modal_projector\\.linear_1\\.(weight|bias)$", "mm.1.$1"},
                       {"^multi_modal_projector\\.linear_2\\.(weight|bias)$", "mm.2.$1"}}),
      .adjust = {{"patch_embedding\\.weight$", "reshape:32,16,16,3"}, {"patch_embedding\\.weight$", "nchw"}},
      .minTokens = 4,
      .features =
          [](LanguageModel& m, const Array& pixels) {
            // Takes the tower and projector apart from the model's prompt step, so that the rows
            // compared are the projector's output and nothing after it.
            auto& g = as<LFM2VL>(m);
            // The patch size is a literal and has to agree with the configuration and with the
            // "reshape:32,16,16,3" change of this row.
            const int64_t p = 16, h = pixels.shape(2) / p, w = pixels.shape(3) / p;
            const Array patches = lfm2Patches(pixels, p);
            // Local handles, so that the parts loaded on first use can fill them below without the
            // model's own members being set.
            auto tower = g.visionTower;
            auto projector = g.multiModalProjector;
            if (!tower || !projector) { // loaded on first use
              auto loaded = g.onDemandVision->load();
              tower = loaded->visionTower, projector = loaded->projector;
            }
            // Keeps the first h · w positions of the token axis and lays them out as a grid, since
            // the unshuffle that follows gathers neighbours in two dimensions.
            Array f = tensor::reshape(tensor::slice((*tower)(patches, {{h, w}}), 1, 0, h * w), {1, h, w, -1});
            // The unshuffle trades grid positions for width: with a factor of 2, the 4 × 4 patches
            // of the 64 × 64 test image become 2 × 2 = 4 tokens.
            return rows((*projector)(lfm2vl::pixelUnshuffle(f, g.config.downsampleFactor())));
          },
      .image =
          [](const Array& pixels, int64_t tokens) {
            // Unlike the Qwen rows this passes one set of pixels per patch with no second frame;
            // the grid again counts patches, not tokens.
            const THW grid(1, pixels.shape(2) / 16, pixels.shape(3) / 16);
            return std::pair{repeated(250, tokens), LMInput::ProcessedImage{lfm2Patches(pixels, 16), std::nullopt,
                                                                            std::vector<THW>{grid}}};
          }};
}

const std::vector<VisionFamily>& visionFamilies() {
  // Built on the first call and kept for the life of the program, so the references and iterators
  // that the callers hold stay valid. The order of the rows is the order in which --list prints
  // them.
  static const std::vector<VisionFamily> table = {
      {.name = "gemma3",
       .family = "gemma3-vlm",
       .projector = "gemma3",
       .keys =
           [](const json& c) {
             // The factor is the number of patches along a side divided by the number of tokens
             // along a side. With the bench shape's sizes, 896 / 14 = 64 patches and √256 = 16
             // tokens give 4. The token count therefore has to be a square whose side divides the
             // patch side.
             json k = siglipKeys(c);
             const auto& v = c["vision_config"];
             const int64_t side = v["image_size"].get<int64_t>() / v["patch_size"].get<int64_t>();
             const auto tokens = int64_t(std::sqrt(double(c["mm_tokens_per_image"].get<int64_t>())));
             k["clip.vision.projector.scale_factor"] = uint32_t(side / tokens);
             return k;
           },
       .names = concat(siglipNames("vision_tower\\.vision_model\\."),
                       {{"^multi_modal_projector\\.mm_input_projection_weight$", "mm.input_projection.weight"},
                        {"^multi_modal_projector\\.mm_soft_emb_norm\\.weight$", "mm.soft_emb_norm.weight"}}),
       .adjust = {{"patch_embedding\\.weight$", "nchw"}, {"mm_soft_emb_norm\\.weight$", "plus1"}},
       .features =
           [](LanguageModel& m, const Array& pixels) {
             auto& g = as<Gemma3>(m);
             // The tower takes channels last while the captured pixels are channels first, hence
             // the transposition before the call.
             return rows((*g.multiModalProjector)((*g.visionTower)(channelsLast(pixels))));
           },
       .preprocess = gemma3Preprocess,
       .preprocessNote = "ours resizes as the published processor does (bilinear, antialiased when shrinking; "
                         "checked against transformers' processor in the tests), the peer's bilinear resize samples "
                         "other points",
       .image = [](const Array& pixels, int64_t tokens) {
         // The pixels go in as captured, channels first and without a grid, in contrast to
         // `features` above, which calls the tower directly and has to transpose them itself.
         return std::pair{repeated(int32_t(Gemma3::imageTokenId), tokens), LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt}};
       }},
      // SmolVLM: an image of the tile size is the tile and the overview, in that order reversed.
      {.name = "smolvlm",
       .family = "smolvlm",
       .projector = "idefics3",
       .keys =
           [](const json& c) {
             // The tile size handed to the peer's preprocessor is the tower's own image size, so
             // an image of that size is not cut further.
             json k = siglipKeys(c);
             k["clip.vision.projector.scale_factor"] = c["scale_factor"].get<uint32_t>();
             k["clip.vision.preproc_image_size"] = c["vision_config"]["image_size"].get<uint32_t>();
             return k;
           },
       .names = concat(siglipNames("vision_model\\."),
                       {{"^connector\\.modality_projection\\.proj\\.weight$", "mm.model.fc.weight"}}),
       .adjust = {{"patch_embedding\\.weight$", "nchw"}},
       .features =
           [](LanguageModel& m, const Array& pixels) {
             // Called once per graph the peer ran, and runFamily() appends the results in that
             // order. The row leaves `image` unset: greedyRow() accepts exactly one captured
             // graph, and here tile and overview make two.
             auto& g = as<Idefics3>(m);
             return rows((*g.connector)((*g.visionModel)(channelsLast(pixels))));
           }},
      lfm2VisionFamily(),
      // Then at a grid the position table is resized to (the peer's least count of 64 tokens).
      [] {
        // Starts from the plain row and changes four members, so a fix to names, keys or layout
        // reaches both rows.
        VisionFamily v = lfm2VisionFamily();
        v.name = "lfm2_vl-resized";
        // Zero leaves the peer's own least count in force, and that is what makes it enlarge the
        // test image and so resize the position grid.
        v.minTokens = 0;
        // An empty function switches the greedy check off for this row.
        v.image = {};
        v.note = "both resize the learned position grid bilinearly with antialiasing, as the published model does";
        return v;
      }(),
      {.name = "qwen2_vl",
       .family = "qwen2_vl",
       .projector = "qwen2vl_merger",
       .keys = [](const json& c) { return qwenKeys(c, "embed_dim", 64); },
       .names = qwenNames,
       .adjust = qwenAdjust,
       .width = 112,
       .height = 112,
       .minTokens = 4,
       .maxTokens = 16384,
       .features =
           [](LanguageModel& m, const Array& pixels) {
             auto& g = as<Qwen2VL>(m);
             // The grid in patches: the 112 × 112 test image gives 8 × 8, merged 2 × 2 into 16
             // tokens. The row's least count of 4 keeps the peer from enlarging that image.
             const int64_t p = 14, h = pixels.shape(2) / p, w = pixels.shape(3) / p;
             return rows((*g.visionModel)(qwenPatches(pixels, p, 2, 2), {THW(1, h, w)}));
           },
       .preprocess = qwenPreprocess,
       .preprocessNote = qwenPreprocessNote,
       .image = qwenImage(14)},
      // Two blocks, the second with full attention, and windows of 112 pixels (the published
      // size, which the peer takes as fixed) over a 224-pixel image, so that four windows show.
      {.name = "qwen2_5_vl",
       .family = "qwen2_5_vl",
       .projector = "qwen2.5vl_merger",
       .keys =
           [](const json& c) {
             // Here the feed-forward size is read from the configuration, unlike the qwen2_vl row
             // with its literal.
             json k = qwenKeys(c, "hidden_size", c["vision_config"]["intermediate_size"].get<int64_t>());
             k["clip.use_silu"] = true;
             // The peer takes a period instead of a list: index 1 gives 2 (each second block is
             // full), and the bench shape's index 3 gives 4. Only the first entry is read, so the
             // list in the configuration must be evenly spaced for both towers to agree.
             k["clip.vision.n_wa_pattern"] = uint32_t(c["vision_config"]["fullatt_block_indexes"][0].get<int64_t>() + 1);
             return k;
           },
       .names = qwenNames,
       .adjust = qwenAdjust,
       .width = 224,
       .height = 224,
       .minTokens = 4,
       .maxTokens = 16384,
       .features =
           [](LanguageModel& m, const Array& pixels) {
             auto& g = as<Qwen25VL>(m);
             // 224 pixels make 16 × 16 patches, and a window of 112 pixels covers 8 × 8 of them,
             // hence the four windows.
             const int64_t p = 14, h = pixels.shape(2) / p, w = pixels.shape(3) / p;
             return rows((*g.visionModel)(qwenPatches(pixels, p, 2, 2), {THW(1, h, w)}));
           },
       .preprocess = qwenPreprocess,
       .visionPatch = {{"depth", 2}, {"fullatt_block_indexes", {1}}, {"window_size", 112}},
       .preprocessNote = qwenPreprocessNote,
       .image = qwenImage(14)},
      // Qwen3-VL: the peer hands the decoder each token's merged row and its deep-stack rows side
      // by side; the 4 × 4 position grid is resized to the image's 8 × 8 patches.
      {.name = "qwen3_vl",
       .family = "qwen3_vl",
       .projector = "qwen3vl_merger",
       .keys =
           [](const json& c) {
             // qwenKeys() supplies the sizes; the assignments after it must stay after it, as they
             // overwrite its image size, mean and deviation.
             json k = qwenKeys(c, "hidden_size", c["vision_config"]["intermediate_size"].get<int64_t>());
             k["clip.use_gelu"] = true;
             k["clip.vision.image_mean"] = {0.5f, 0.5f, 0.5f};
             k["clip.vision.image_std"] = {0.5f, 0.5f, 0.5f};
             k["clip.vision.image_size"] = 768u;
             return k;
           },
       .names = qwen3Names(),
       .adjust = {{"patch_embed\\.proj\\.weight$", "frames"}},
       .width = 128,
       .height = 128,
       .features =
           [](LanguageModel& m, const Array& pixels) {
             auto& g = as<Qwen3VL>(m);
             // Patches of 16 pixels in this family, not 14, so the 128 × 128 image gives 8 × 8
             // patches and 16 merged tokens.
             const int64_t p = 16, h = pixels.shape(2) / p, w = pixels.shape(3) / p;
             // The tower returns the merged rows and a list of deep-stack rows, one entry per
             // tapped block.
             auto out = (*g.visionModel)(qwenPatches(pixels, p, 2, 2), {THW(1, h, w)});
             // Joined on the last axis with the merged rows first. One deep-stack entry doubles
             // the width of a row, which is why the row's `textKeys` must announce the same number
             // of deep-stack layers: the peer's input width, used to size its embeddings, comes
             // from the text file.
             std::vector<Array> parts{out.features};
             parts.insert(parts.end(), out.deepstack.begin(), out.deepstack.end());
             return tensor::concatenate(parts, -1);
           },
       .textKeys = {{"n_deepstack_layers", 1u}},
       .image = qwenImage(16)},
      // Gemma 4: no text row holds its vision tower; the peer's text file is the gemma4_text row's.
      {.name = "gemma4",
       .family = "gemma4",
       .projector = "gemma4v",
       .keys =
           [](const json& c) {
             // Written out in full rather than built on siglipKeys(), as this tower also needs a
             // head size and a pooling factor. Mean 0 and deviation 1 leave the pixel values as
             // the rescaling made them.
             const json& v = c.at("vision_config");
             return json{{"clip.vision.embedding_length", v.at("hidden_size").get<uint32_t>()},
                         {"clip.vision.feed_forward_length", v.at("intermediate_size").get<uint32_t>()},
                         {"clip.vision.block_count", v.at("num_hidden_layers").get<uint32_t>()},
                         {"clip.vision.attention.head_count", v.at("num_attention_heads").get<uint32_t>()},
                         {"clip.vision.attention.head_dim", v.at("head_dim").get<uint32_t>()},
                         {"clip.vision.attention.layer_norm_epsilon", 1e-6f},
                         {"clip.vision.projection_dim", textOf(c).at("hidden_size").get<uint32_t>()},
                         {"clip.vision.image_size", 224u},
                         {"clip.vision.patch_size", v.at("patch_size").get<uint32_t>()},
                         {"clip.vision.projector.scale_factor", v.at("pooling_kernel_size").get<uint32_t>()},
                         {"clip.vision.image_mean", {0.0f, 0.0f, 0.0f}},
                         {"clip.vision.image_std", {1.0f, 1.0f, 1.0f}},
                         {"clip.use_gelu", true}};
           },
       .names =
           [] {
             // The list is built inside a function called on the spot, so that the layer prefix
             // can be a local constant in the middle of the table.
             const std::string layer = "^vision_tower\\.encoder\\.layers\\.(\\d+)\\.";
             return std::vector<std::pair<std::string, std::string>>{
                 {"^vision_tower\\.patch_embedder\\.input_proj\\.weight$", "v.patch_embd.weight"},
                 {"^vision_tower\\.patch_embedder\\.position_embedding_table$", "v.position_embd.weight"},
                 {layer + "input_layernorm\\.weight$", "v.blk.$1.ln1.weight"},
                 {layer + "self_attn\\.q_proj\\.linear\\.weight$", "v.blk.$1.attn_q.weight"},
                 {layer + "self_attn\\.k_proj\\.linear\\.weight$", "v.blk.$1.attn_k.weight"},
                 {layer + "self_attn\\.v_proj\\.linear\\.weight$", "v.blk.$1.attn_v.weight"},
                 {layer + "self_attn\\.o_proj\\.linear\\.weight$", "v.blk.$1.attn_out.weight"},
                 {layer + "self_attn\\.q_norm\\.weight$", "v.blk.$1.attn_q_norm.weight"},
                 {layer + "self_attn\\.k_norm\\.weight$", "v.blk.$1.attn_k_norm.weight"},
                 {layer + "post_attention_layernorm\\.weight$", "v.blk.$1.attn_post_norm.weight"},
                 {layer + "pre_feedforward_layernorm\\.weight$", "v.blk.$1.ln2.weight"},
                 {layer + "post_feedforward_layernorm\\.weight$", "v.blk.$1.ffn_post_norm.weight"},
                 {layer + "mlp\\.gate_proj\\.linear\\.weight$", "v.blk.$1.ffn_gate.weight"},
                 {layer + "mlp\\.up_proj\\.linear\\.weight$", "v.blk.$1.ffn_up.weight"},
                 {layer + "mlp\\.down_proj\\.linear\\.weight$", "v.blk.$1.ffn_down.weight"},
                 {"^vision_tower\\.std_bias$", "v.std_bias"},
                 {"^vision_tower\\.std_scale$", "v.std_scale"},
                 {"^embed_vision\\.embedding_projection\\.weight$", "mm.input_projection.weight"},
             };
           }(),
       .adjust = {{"input_proj\\.weight$", "reshape:32,16,16,3"}, {"input_proj\\.weight$", "nchw"}},
       .minTokens = 1,
       .features =
           [](LanguageModel& m, const Array& pixels) {
             // Unlike the SigLIP towers this one is given the pixels channels first, so there is
             // no transposition.
             auto& g = as<Gemma4>(m);
             return rows((*g.embedVision)((*g.visionTower)(pixels)));
           },
       .config =
           [](const json& text) {
             // The sizes depend on one another: 2 heads of 16 make the hidden size of 32, and the
             // row's "reshape:32,16,16,3" repeats the hidden and patch sizes. The 64 × 64 test
             // image gives 4 × 4 patches, pooled 2 × 2 into 4 tokens. A change to one of these
             // numbers has to be carried to the others.
             return json{{"model_type", "gemma4"},
                         {"text_config", text},
                         {"vision_config",
                          {{"model_type", "gemma4_vision"}, {"hidden_size", 32}, {"intermediate_size", 64},
                           {"num_hidden_layers", 1}, {"num_attention_heads", 2}, {"num_key_value_heads", 2},
                           {"head_dim", 16}, {"patch_size", 16}, {"position_embedding_size", 16},
                           {"pooling_kernel_size", 2}, {"standardize", true}, {"rms_norm_eps", 1e-6}}}};
           },
       .textFamily = "gemma4_text"},
      {.name = "pixtral",
       .family = "pixtral",
       .projector = "pixtral",
       .keys = pixtralKeys,
       .names = pixtralNames(),
       .adjust = pairwiseHeads(2),
       .features =
           [](LanguageModel& m, const Array& pixels) {
             // Goes through the model's embedding step instead of the bare tower, because the rows
             // to compare include the break embeddings: 4 × 4 patches give 16 image rows and 3
             // breaks, 19 rows in all.
             auto& g = as<PixtralVLM>(m);
             const int64_t tall = pixels.shape(2) / 16, wide = pixels.shape(3) / 16;
             return rows(g.getInputEmbeddings(pixtralIds(tall, wide, 250), pixels));
           },
       .extra = imageBreak,
       .image = [](const Array& pixels, int64_t) {
         // The peer's token count is ignored, since the ids follow from the pixel size. They pass
         // through floats() and back to int32_t, which is exact for ids as small as 250 and 251.
         const auto ids = floats(pixtralIds(pixels.shape(2) / 16, pixels.shape(3) / 16, 250));
         return std::pair{std::vector<int32_t>(ids.begin(), ids.end()), LMInput::ProcessedImage{pixels, std::nullopt, std::nullopt}};
       }},
      {.name = "mistral3",
       .family = "mistral3-vlm",
       .projector = "pixtral",
       .keys = pixtralKeys,
       .names = pixtralNames(),
       .adjust = pairwiseHeads(2),
       .minTokens = 4,
       .features =
           [](LanguageModel& m, const Array& pixels) {
             // A token covers 32 × 32 pixels, a 16-pixel patch merged 2 × 2. The 64 × 64 test
             // image becomes 2 × 2 tokens with one break, 5 rows. The last argument gives the
             // image's size in pixels.
             auto& g = as<Mistral3VLM>(m);
             const int64_t h = pixels.shape(2), w = pixels.shape(3);
             return rows(g.getInputEmbeddings(pixtralIds(h / 32, w / 32, 250), pixels, {{h, w}}));
           },
       .extra = imageBreak,
       .image = [](const Array& pixels, int64_t) {
         // The grid passed along holds the height and width in pixels, not in patches as in the
         // Qwen and LFM2 rows.
         const int64_t h = pixels.shape(2), w = pixels.shape(3);
         const auto ids = floats(pixtralIds(h / 32, w / 32, 250));
         return std::pair{std::vector<int32_t>(ids.begin(), ids.end()),
                          LMInput::ProcessedImage{pixels, std::nullopt, std::vector<THW>{THW(1, h, w)}}};
       }},
  };
  return table;
}

// ---- The projector file ---------------------------------------------------------------------

/// One layout change: "plus1" (norms the peer stores with the one added), "nchw" (a channels-last
/// kernel [o, h, w, c] as [o, c, h, w]), "reshape:a,b,..." (row-major), "pairs:heads" (each head's
/// rows from halves-rotation order into the peer's pairwise order); "split3" (rows into thirds:
/// "attn_qkv" becomes attn_q, attn_k and attn_v) and "frames" (a channels-last 3-D kernel
/// [o, t, h, w, c] as one [o, c, h, w] kernel per frame, the peer's ".1", ".2", ... after the
/// first) give several tensors.
std::vector<GgufTensor> adjustTensor(GgufTensor t, const std::string& op) {
  // Works on the first axis, which in row-major order means three equal runs of values. A weight
  // [96, 32] becomes three of [32, 32], and a bias [96] three of [32]. The length of that axis has
  // to be a multiple of 3.
  if (op == "split3") {
    std::vector<GgufTensor> out;
    const size_t third = t.values.size() / 3;
    for (int k = 0; k < 3; ++k) {
      GgufTensor part;
      // Indexing the literal "qkv" picks q, k or v, so the name goes from v.blk.0.attn_qkv.weight
      // to v.blk.0.attn_q.weight and so on, in the order in which the thirds are stored.
      part.name = std::regex_replace(t.name, std::regex("attn_qkv"), std::string("attn_") + "qkv"[k]);
      part.shape = t.shape;
      part.shape[0] /= 3;
      part.values.assign(t.values.begin() + k * third, t.values.begin() + (k + 1) * third);
      out.push_back(std::move(part));
    }
    return out;
  }
  if (op == "frames") {
    // The check comes before the shape is read, since the five axes below are taken by position.
    if (t.shape.size() != 5) throw std::runtime_error(t.name + ": not a 5-axis kernel");
    const int64_t o = t.shape[0], frames = t.shape[1], h = t.shape[2], w = t.shape[3], c = t.shape[4];
    std::vector<GgufTensor> out;
    for (int64_t f = 0; f < frames; ++f) {
      GgufTensor part;
      // The first frame keeps the plain name and the second one gets ".1" at its end, as in
      // v.patch_embd.weight.1.
      part.name = t.name + (f ? "." + std::to_string(f) : "");
      part.shape = {o, h, w, c};
      for (int64_t a = 0; a < o; ++a) {
        // The frame axis lies inside the output axis, so one frame is not a single run of values:
        // it is gathered as one block of h · w · c values per output channel. With 2 frames, frame
        // 1 takes blocks 1, 3, 5 and so on.
        const auto begin = t.values.begin() + (a * frames + f) * h * w * c;
        part.values.insert(part.values.end(), begin, begin + h * w * c);
      }
      // Each frame is now an ordinary channels-last kernel, and the nchw change gives back exactly
      // one tensor for it.
      out.push_back(adjustTensor(std::move(part), "nchw").at(0));
    }
    return out;
  }
  if (op.starts_with("pairs:")) {
    // Everything after the first axis is treated as one row of `columns` values, which is moved as
    // a whole.
    const int64_t heads = std::stoll(op.substr(6)), rows = t.shape[0], columns = int64_t(t.values.size()) / rows;
    // The rows one head owns, and half of them. `heads` must divide the rows, and a head's width
    // must be even for the pairs to cover it.
    const int64_t width = rows / heads, half = width / 2;
    // Source and target are the same tensor, so the rows are read from a copy; moving them in
    // place would overwrite rows still to be read.
    const auto copy = t.values;
    // Within a head, row i of the first half goes to place 2i and row i of the second half to
    // place 2i + 1. For a head of 8 rows the result holds the old rows 0, 4, 1, 5, 2, 6, 3, 7.
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < half; ++i)
        for (int64_t part = 0; part < 2; ++part)
          std::copy_n(copy.begin() + (h * width + part * half + i) * columns, columns,
                      t.values.begin() + (h * width + 2 * i + part) * columns);
  } else if (op == "plus1") {
    for (float& v : t.values) v += 1;
  } else if (op == "nchw") {
    // Lets a flat kernel fail with its name. Such a kernel needs a "reshape:" entry placed before
    // the "nchw" one in the row's list, as the LFM2 and Gemma 4 rows have.
    if (t.shape.size() != 4) throw std::runtime_error(t.name + ": not a 4-axis kernel");
    const int64_t o = t.shape[0], h = t.shape[1], w = t.shape[2], c = t.shape[3];
    // The values have to move and not just the shape: pixel (y, x) of channel k lies at ((a · h +
    // y) · w + x) · c + k before and at ((a · c + k) · h + y) · w + x after. A second buffer is
    // used because the two ranges overlap.
    std::vector<float> out(t.values.size());
    for (int64_t a = 0; a < o; ++a)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int64_t k = 0; k < c; ++k) out[((a * c + k) * h + y) * w + x] = t.values[((a * h + y) * w + x) * c + k];
    t.values = std::move(out);
    t.shape = {o, c, h, w};
  } else if (op.starts_with("reshape:")) {
    // Only the shape changes; the values stay in their row-major order. The listed sizes must
    // multiply to the number of values, as 32 · 16 · 16 · 3 = 24576 does for the kernels it is
    // used on.
    std::vector<int64_t> shape;
    std::stringstream list(op.substr(8));
    for (std::string n; std::getline(list, n, ',');) shape.push_back(std::stoll(n));
    t.shape = shape;
  } else throw std::runtime_error("unknown layout change " + op);
  // The tensor is moved in with push_back, as a braced list would copy all its values.
  std::vector<GgufTensor> out;
  out.push_back(std::move(t));
  return out;
}

// Each tensor of the checkpoint takes the same path: the first matching name rule renames it, each
// matching entry of `adjust` then changes what the previous one left, and the resulting pieces are
// added to the writer. Tensors made by `extra` follow at the end, and the file is written once
// everything is in.
void writeProjector(const VisionFamily& v, const json& config, const tensor::nn::ArrayMap& weights, const std::string& path) {
  GgufWriter writer;
  writer.set("general.architecture", toGgufValue("clip"));
  writer.set("clip.has_vision_encoder", toGgufValue(true));
  writer.set("clip.projector_type", toGgufValue(v.projector));
  // Kept in a variable because items() refers to the object it is called on; iterating over a
  // temporary would leave the loop with a dangling reference.
  const json keys = v.keys(config);
  for (const auto& [key, value] : keys.items()) writer.set(key, toGgufValue(value));
  for (const auto& [name, array] : weights) {
    for (const auto& [pattern, peer] : v.names) {
      // A name rule has to match the whole name, while the `adjust` patterns further down are
      // searched for anywhere in it. An unanchored fragment is therefore enough there but matches
      // nothing here.
      const std::regex re(pattern);
      if (!std::regex_match(name, re)) continue;
      if (peer.empty()) break;
      GgufTensor t;
      t.name = std::regex_replace(name, re, peer);
      t.shape.assign(array.shape().begin(), array.shape().end());
      t.values = floats(array);
      std::vector<GgufTensor> parts{std::move(t)};
      for (const auto& [where, op] : v.adjust)
        if (std::regex_search(name, std::regex(where))) {
          // An operation may split a tensor, so the next one is applied to all pieces made so far,
          // and their order is kept.
          std::vector<GgufTensor> next;
          for (auto& part : parts)
            for (auto& piece : adjustTensor(std::move(part), op)) next.push_back(std::move(piece));
          parts = std::move(next);
        }
      for (auto& part : parts) writer.add(std::move(part));
      // The first rule that matches wins, which keeps one tensor from being written under two
      // names. Rules for special cases must stand before more general ones.
      break;
    }
  }
  if (v.extra)
    for (auto& t : v.extra(weights)) writer.add(std::move(t));
  writer.write(path);
}

// ---- The peer -------------------------------------------------------------------------------

struct PeerImage {
  std::vector<Pixels> pixels; // the raw input of every graph the encode ran
  std::vector<float> embeddings;
  // `tokens` counts the image tokens of all image chunks, also those that were too long to encode,
  // so it can exceed embeddings.size() / width. `width` is the peer's input embedding width.
  int64_t tokens = 0, width = 0;
};

// State shared between Peer and the callback below. encode() and greedyRow() clear both members
// before they start a new image.
struct Capture {
  std::vector<Pixels> pixels;
  std::set<std::string> readers; // the nodes of the current graph that read the raw input
};

/// The scheduler's callback: the raw input, once per graph. It is read when the scheduler asks
/// about its first reader, before anything has run (an in-place first operation would overwrite
/// it). Several nodes of one graph may read it; a reader seen before starts the next graph.
bool captureRawInput(ggml_tensor* t, bool ask, void* data) {
  // The pointer registered as cb_eval_user_data in Peer's constructor.
  auto* capture = static_cast<Capture*>(data);
  // The scheduler calls twice at most per node: first to ask whether its result is wanted, then
  // with the result. True in the second case lets the computation go on. The question itself is
  // answered with false throughout, as the input is copied while the question is being asked.
  if (!ask) return true;
  // The list of sources has a fixed length with null in its unused places, which the test below
  // passes over.
  for (ggml_tensor* source : t->src) {
    if (!source || std::string(ggml_get_name(source)) != "inp_raw") continue;
    const std::string reader = ggml_get_name(t);
    // Say nodes A and B read the input. A finds the set empty and takes the pixels, B is new and
    // is just added. When A comes again a new graph has begun: the set shrinks to A and the pixels
    // are taken once more. Without the set, one graph would be recorded twice.
    if (!capture->readers.empty() && !capture->readers.contains(reader)) {
      capture->readers.insert(reader);
      return false;
    }
    capture->readers = {reader};
    Pixels p;
    // The library lists sizes innermost first, so walking down from the last axis gives the
    // row-major shape. Sizes {64, 64, 3, 1} lose the outer 1 and give [3, 64, 64]; a batch of 2
    // stays as [2, 3, 64, 64].
    for (int d = GGML_MAX_DIMS - 1; d >= 0; --d)
      if (source->ne[d] > 1 || !p.shape.empty() || d < 3) p.shape.push_back(source->ne[d]);
    // Puts the batch axis back for a single image, so that the towers and comparisons can count on
    // four axes.
    if (p.shape.size() == 3) p.shape.insert(p.shape.begin(), 1);
    p.values.resize(size_t(ggml_nelements(source)));
    // Copies through the backend interface instead of reading the tensor's memory directly. The
    // byte count takes the input to be float32.
    ggml_backend_tensor_get(source, p.values.data(), 0, p.values.size() * sizeof(float));
    capture->pixels.push_back(std::move(p));
    return false;
  }
  return false;
}

// Collects the peer's warnings and errors over the whole run. The exceptions below attach it to
// their text, because the library calls themselves report just a null pointer or a code.
std::string peerLog;

// Owns the peer's text model and multimodal context for one pair of files. The address of
// `capture` is given to the library in the constructor, so the object has to stay where it was
// built while the context is in use.
struct Peer {
  llama_model* model = nullptr;
  mtmd_context* context = nullptr;
  Capture capture;

  Peer(const std::string& text, const std::string& projector, int minTokens = 0, int maxTokens = 0, int threads = 2) {
    // The function captures nothing, as the library takes a plain function pointer; that is why
    // the log is a variable of the namespace and not a member.
    auto log = [](ggml_log_level level, const char* s, void*) {
      if (level >= GGML_LOG_LEVEL_WARN) peerLog += s;
    };
    llama_log_set(log, nullptr);
    mtmd_log_set(log, nullptr);
    llama_backend_init();
    model = llama_model_load_from_file(text.c_str(), llama_model_default_params());
    if (!model) throw std::runtime_error("peer refused the text file: " + peerLog);
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.print_timings = false;
    p.n_threads = threads;
    p.warmup = false;
    // Zero means that the row has no wish, and the library's default stays.
    if (minTokens > 0) p.image_min_tokens = minTokens;
    if (maxTokens > 0) p.image_max_tokens = maxTokens;
    // Attention is computed in its plain form, so a difference between the engines does not come
    // from a fused kernel.
    p.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    // The callback has to be in the parameters before the context is created from them.
    p.cb_eval = captureRawInput;
    p.cb_eval_user_data = &capture;
    context = mtmd_init_from_file(projector.c_str(), model, p);
    if (!context) throw std::runtime_error("peer refused the projector file: " + peerLog);
  }
  ~Peer() {
    // The context was made with the model and refers to it, so it is freed first.
    if (context) mtmd_free(context);
    if (model) llama_model_free(model);
  }

  /// The image's chunks, encoded unless they hold more than `limit` tokens (the token count only).
  PeerImage encode(mtmd_bitmap* bitmap, int64_t limit = -1) {
    // What an earlier image left is dropped, so the pixels returned belong to this call alone.
    capture.pixels.clear();
    capture.readers.clear();
    mtmd_input_chunks* chunks = mtmd_input_chunks_init();
    const char* marker = mtmd_default_marker();
    // The text is nothing but the image marker. The two flags ask for no added special tokens and
    // for special tokens in the text to be recognised; any text chunks that come out around the
    // image are skipped below.
    mtmd_input_text text{marker, std::strlen(marker), false, true};
    const mtmd_bitmap* list[] = {bitmap};
    if (mtmd_tokenize(context, chunks, &text, list, 1) != 0) {
      // The chunks are released by hand before the throw, as no destructor owns them.
      mtmd_input_chunks_free(chunks);
      throw std::runtime_error("peer could not take the image: " + peerLog);
    }
    PeerImage out;
    out.width = llama_model_n_embd_inp(model);
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
      const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
      if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_IMAGE) continue;
      const auto n = int64_t(mtmd_input_chunk_get_n_tokens(chunk));
      // Added before the limit is looked at, so the count stays complete for an image that is not
      // encoded.
      out.tokens += n;
      // The limit applies to each chunk, not to their sum. The default of −1 encodes everything.
      if (limit >= 0 && n > limit) continue;
      if (mtmd_encode_chunk(context, chunk) != 0) throw std::runtime_error("peer could not encode: " + peerLog);
      // The pointer leads into the context's own buffer, which the next encode fills again, so the
      // values are copied at once: n tokens of out.width floats each.
      const float* e = mtmd_get_output_embd(context);
      out.embeddings.insert(out.embeddings.end(), e, e + n * out.width);
    }
    mtmd_input_chunks_free(chunks);
    out.pixels = capture.pixels;
    return out;
  }
};

std::string format(double value) {
  // Two significant digits, so 0.00123 prints as 1.2e-03; the buffer has ample room for that.
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

struct Delta {
  double delta = 0, spread = 0;
  // Scales the largest difference by the range of our values, so one tolerance fits outputs of
  // different size: 0.002 over a spread of 4 is 5e-4. If all our values are equal the spread is 0
  // and the plain difference is returned.
  double relative() const { return spread > 0 ? delta / spread : delta; }
};

// Both vectors must have the same length, as the second is indexed by the length of the first. The
// callers compare sizes or shapes before they get here.
Delta compare(const std::vector<float>& ours, const std::vector<float>& peer) {
  Delta d;
  const auto [low, high] = std::minmax_element(ours.begin(), ours.end());
  // Both iterators are the end of an empty vector and must not be dereferenced, hence the test.
  d.spread = ours.empty() ? 0 : *high - *low;
  size_t at = 0;
  for (size_t i = 0; i < ours.size(); ++i)
    if (double(std::fabs(ours[i] - peer[i])) > d.delta) d.delta = std::fabs(ours[i] - peer[i]), at = i;
  if (std::getenv("PEER_CHECK_WHERE")) // where the largest difference lies
    std::cerr << "max |Δ| at element " << at << " of " << ours.size() << ": ours " << ours[at] << ", the peer's " << peer[at] << "\n";
  return d;
}

/// A smooth, colourful test image (no flat regions, no symmetry a transposition would hide).
std::vector<unsigned char> testImage(int width, int height) {
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
      // The waves run between 0 and 255, so the conversion to a byte does not overflow.
      p[0] = (unsigned char)(127.5 + 127.5 * std::sin(0.21 * x + 0.05 * y));
      p[1] = (unsigned char)(127.5 + 127.5 * std::cos(0.13 * y - 0.07 * x));
      // The unequal steps tell the axes apart: one pixel to the right adds 7, one pixel down adds
      // 13, so exchanged rows and columns change the values.
      p[2] = (unsigned char)((x * 7 + y * 13) % 256);
    }
  return rgb;
}


/// The family with a byte-level tokenizer in the peer's text file: the peer's image chunks come
/// with marker text around them, which it tokenizes (ids beyond the first 256 are fillers).
Family withByteTokenizer(Family family) {
  // One token string is made for each id of the vocabulary, so that the token list is as long as
  // the model's vocabulary.
  const int64_t vocabulary = textOf(family.config).at("vocab_size").get<int64_t>();
  json tokens = json::array(), types = json::array();
  int extra = 0;
  // One or two bytes are enough, because the highest character needed is 256 plus the number of
  // unprintable bytes, far below 0x800. Character 288 is encoded as C4 A0.
  auto utf8 = [](uint32_t c) {
    std::string s;
    if (c < 0x80) s += char(c);
    else s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
    return s;
  };
  for (int64_t id = 0; id < vocabulary; ++id) {
    if (id < 256) { // GPT-2's byte-to-character table
      // Bytes in these ranges stand for themselves. The others get characters from 256 upwards in
      // the order of their ids, so `extra` must advance with the loop. The space, byte 32, is the
      // 33rd of them and becomes 256 + 32 = 288.
      const bool printable = (id >= 33 && id <= 126) || (id >= 161 && id <= 172) || (id >= 174 && id <= 255);
      tokens.push_back(utf8(printable ? uint32_t(id) : uint32_t(256 + extra++)));
    } else tokens.push_back("<filler" + std::to_string(id) + ">");
    // Token type 1 marks a normal token; the fillers are given it as well.
    types.push_back(1);
  }
  family.keys["tokenizer.ggml.model"] = "gpt2";
  family.keys["tokenizer.ggml.pre"] = "default";
  family.keys["tokenizer.ggml.tokens"] = tokens;
  family.keys["tokenizer.ggml.token_type"] = types;
  // The merge list has a single entry, two spaces in the byte table's spelling. The prompts built
  // here have no two spaces in a row, so their bytes stay separate tokens.
  family.keys["tokenizer.ggml.merges"] = json::array({utf8(256 + 32) + " " + utf8(256 + 32)});
  return family;
}

std::string photoBytes(const std::string& path) {
  // Opened in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives
  // an empty string, not an exception.
  return (std::stringstream() << std::ifstream(path, std::ios::binary).rdbuf()).str();
}

constexpr int generated = 16;

// On equal values the lowest id wins, and both engines' rows go through this function, so a tie is
// settled alike on either side.
int32_t argmax(const float* row, int64_t n) { return int32_t(std::max_element(row, row + n) - row); }

/// A prompt holding the test image through both engines: its last logits and 16 greedy tokens.
/// The peer's chunks decide the prompt (its text around the image, tokenized byte by byte); ours
/// gets the same text ids with its own image tokens in the image chunk's place.
std::string greedyRow(const VisionFamily& v, LanguageModel& model, Peer& peer, bool& agree) {
  const auto rgb = testImage(v.width, v.height);
  mtmd_bitmap* bitmap = mtmd_bitmap_init(uint32_t(v.width), uint32_t(v.height), rgb.data());
  // Text on both sides of the image, so the check also covers the positions after the image and
  // not just the last image token.
  const std::string prompt = std::string("ab ") + mtmd_default_marker() + " cd";
  mtmd_input_text text{prompt.c_str(), prompt.size(), false, true};
  mtmd_input_chunks* chunks = mtmd_input_chunks_init();
  const mtmd_bitmap* list[] = {bitmap};
  const int32_t tokenized = mtmd_tokenize(peer.context, chunks, &text, list, 1);
  mtmd_bitmap_free(bitmap);
  if (tokenized != 0) throw std::runtime_error("peer could not take the prompt: " + peerLog);
  llama_context_params cp = llama_context_default_params();
  // The context has to hold the prompt and the 16 generated tokens. Batch and micro-batch are
  // equally large, so a chunk of up to 1024 tokens is decoded in one piece.
  cp.n_ctx = 1024, cp.n_batch = 1024, cp.n_ubatch = 1024, cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = 2;
  // A float32 cache, as half precision would round the stored keys and values and add a difference
  // of its own.
  cp.type_k = cp.type_v = GGML_TYPE_F32;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  llama_context* context = llama_init_from_model(peer.model, cp);
  if (!context) throw std::runtime_error("peer made no context: " + peerLog);
  // The embedding check has left its pixels here. They must go, because the code below insists on
  // exactly one captured graph.
  peer.capture.pixels.clear();
  peer.capture.readers.clear();
  llama_pos past = 0;
  // Runs text and image chunks in order from position 0 in sequence 0, asks for the logits of the
  // last token, and leaves the next free position in `past`. That position is taken from the
  // library because an image need not advance it by its number of tokens.
  if (mtmd_helper_eval_chunks(peer.context, context, chunks, 0, 0, 1024, true, &past) != 0)
    throw std::runtime_error("peer could not run the prompt: " + peerLog);
  const int64_t vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(peer.model));
  // Copied now, because each later decode replaces the context's logits.
  std::vector<float> peerLast(llama_get_logits_ith(context, -1), llama_get_logits_ith(context, -1) + vocabulary);
  std::vector<int32_t> peerGreedy;
  llama_batch batch = llama_batch_init(1, 0, 1);
  // The first token comes from the prompt's logits and each further one from a decode, so 16
  // tokens need 15 decodes and the last round skips it.
  for (int i = 0; i < generated; ++i) {
    peerGreedy.push_back(argmax(llama_get_logits_ith(context, -1), vocabulary));
    batch.n_tokens = 1, batch.token[0] = peerGreedy.back(), batch.pos[0] = past++, batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0, batch.logits[0] = 1;
    if (i + 1 < generated && llama_decode(context, batch) != 0) throw std::runtime_error("peer decode failed: " + peerLog);
  }
  llama_batch_free(batch);
  llama_free(context);

  // Ours: the same ids, the image chunk's place holding our image tokens.
  std::vector<int32_t> ids;
  std::optional<LMInput::ProcessedImage> image;
  // The chunks are walked in the peer's order, so our ids line up with the peer's prompt position
  // by position.
  for (size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
    const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
    if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
      size_t n = 0;
      const llama_token* t = mtmd_input_chunk_get_tokens_text(chunk, &n);
      ids.insert(ids.end(), t, t + n);
    } else {
      // The pixels have to be assigned to this one image chunk, which is clear only when a single
      // graph ran. An image cut into tiles ends here with an error row.
      if (peer.capture.pixels.size() != 1) throw std::runtime_error("the greedy check takes one image graph");
      // Our image is built from the peer's own input pixels, so differences in resizing cannot
      // reach the logits.
      auto [imageIds, processed] = v.image(nchw(peer.capture.pixels[0]), int64_t(mtmd_input_chunk_get_n_tokens(chunk)));
      ids.insert(ids.end(), imageIds.begin(), imageIds.end());
      image = std::move(processed);
    }
  }
  mtmd_input_chunks_free(chunks);
  const auto n = int64_t(ids.size());
  // The mask is all ones, since nothing is padded in a batch of one.
  LMInput input(LMInput::Text{Array(ids, {1, n}, tensor::int32), tensor::ones({1, n}, tensor::int8)}, image);
  auto caches = model.newCache(GenerateParameters());
  PrepareResult prepared = model.prepare(input, caches, PrefillParameters());
  // prepare() may already have run the whole prompt and hold its logits, or hand back tokens that
  // still have to go through the model. Both end in `out`.
  LMOutput out = prepared.logits ? *prepared.logits : model.forward(*prepared.tokens, caches, std::nullopt);
  // The last `width` values are the last position's logits, however many positions the model
  // returned.
  auto lastRow = [](const LMOutput& o) {
    const std::vector<float> all = floats(o.logits);
    const int64_t width = o.logits.shape(-1);
    return std::vector<float>(all.end() - width, all.end());
  };
  std::vector<float> last = lastRow(out);
  // A copy for the comparison, as `last` is replaced in the loop below.
  const std::vector<float> ourLast = last;
  std::vector<int32_t> ourGreedy;
  // Our lead of the best logit over the second best at each step. A tiny lead at the first
  // differing token points to a near tie rather than to a wrong computation.
  std::vector<float> margins;
  for (int i = 0; i < generated; ++i) {
    ourGreedy.push_back(argmax(last.data(), int64_t(last.size())));
    std::vector<float> sorted = last;
    // Just the two largest values are needed, so the rest of the copy is left unsorted.
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    margins.push_back(sorted[0] - sorted[1]);
    if (i + 1 < generated) {
      // The state of the previous output is passed on with the caches, so that what the model
      // noted about the prompt carries over to the next step.
      out = model.forward(LMInput::Text{Array(std::vector<int32_t>{ourGreedy.back()}, {1, 1}, tensor::int32), std::nullopt},
                          caches, out.state);
      last = lastRow(out);
    }
  }
  std::ostringstream note;
  // compare() needs equal lengths, so a difference in vocabulary is reported before it is called.
  if (ourLast.size() != peerLast.size())
    throw std::runtime_error("logit widths differ: ours " + std::to_string(ourLast.size()) + ", the peer's " +
                             std::to_string(peerLast.size()));
  const Delta d = compare(ourLast, peerLast);
  size_t same = 0;
  while (same < ourGreedy.size() && ourGreedy[same] == peerGreedy[same]) ++same;
  // Both conditions are needed: equal tokens alone would hide a drift in the logits, and the
  // logits compared are those of the prompt's last position alone.
  agree = d.relative() <= 1e-3 && same == ourGreedy.size();
  note << n << " prompt positions, last logits spread " << format(d.spread) << ", greedy " << same << "/" << generated;
  // `same` is a valid index here, as it is less than the number of generated tokens.
  if (same < ourGreedy.size()) note << " (our lead at the first difference " << format(margins[same]) << ")";
  return v.name + " (prompt with the image) | " + (agree ? "agree" : "DIFFER") + " | " + format(d.relative()) + " | " + note.str();
}

// Builds both engines' files from one random checkpoint, then runs the embedding check, the greedy
// check if the row has an `image`, and the photographs. The result counts failures of the first
// two. An exception in the set-up or the embedding check leaves the function and ends the run,
// while the later checks turn theirs into an error row.
int runFamily(const VisionFamily& v, const fs::path& workRoot, const std::vector<std::string>& photos) {
  const std::string& text = v.textFamily.empty() ? v.family : v.textFamily;
  const auto found = std::find_if(families().begin(), families().end(), [&](const Family& f) { return f.name == text; });
  if (found == families().end()) throw std::runtime_error("no family " + text);
  // A copy, so that the patches below do not change the shared table of families.
  Family family = *found;
  // The whole configuration may be replaced, so this has to come before the vision keys are merged
  // into it.
  if (v.config) family.config = v.config(found->config);
  family.config["vision_config"].update(v.visionPatch);
  family.keys.update(v.textKeys);
  const fs::path work = workRoot / ("vision-" + v.name);
  // Clears the results of an earlier run, in this family's own subdirectory and not in the work
  // directory the user named.
  fs::remove_all(work);
  fs::create_directories(work);
  RandomModelDirectoryOptions options;
  options.bits = 32;
  options.scale = 0.15f;
  options.normScale = 0.1f;
  // A fixed seed, so repeated runs start from the same random numbers.
  options.seed = 11;
  auto model = createVisionModel(family.config);
  // The checkpoint is written first, then read once as plain arrays for the peer's files and once
  // into our model. Both engines thus hold the same numbers.
  writeRandomModelDirectory(work.string(), family.config, *model, options);
  const auto weights = tensor::loadArrays((work / "model.safetensors").string());
  LoadWeightsOptions load;
  loadWeights(work.string(), *model, load);
  if (v.textFamily.empty()) writeTextGguf(withByteTokenizer(family), weights, (work / "text.gguf").string());
  else { // a text checkpoint of its own, written as the text check writes it
    const fs::path text = work / "text";
    // Uses the text family's configuration without the vision part and without the patches above.
    // This text model's weights are a separate set from our model's decoder, which does not matter
    // for the embedding check, since the decoder takes no part in it. The hidden sizes still have
    // to agree, as `config` was built from the same text family.
    writeRandomModelDirectory(text.string(), found->config, options);
    writeTextGguf(withByteTokenizer(*found), tensor::loadArrays((text / "model.safetensors").string()),
                  (work / "text.gguf").string());
  }
  writeProjector(v, family.config, weights, (work / "mmproj.gguf").string());

  // Comes after the files are written, as the constructor loads both of them.
  Peer peer((work / "text.gguf").string(), (work / "mmproj.gguf").string(), v.minTokens, v.maxTokens);
  int failures = 0;
  // The embeddings from the very same pixels.
  {
    const auto rgb = testImage(v.width, v.height);
    mtmd_bitmap* bitmap = mtmd_bitmap_init(uint32_t(v.width), uint32_t(v.height), rgb.data());
    const PeerImage image = peer.encode(bitmap);
    mtmd_bitmap_free(bitmap);
    // An empty list means that the callback found no node reading the raw input, and then there
    // would be no common pixels to feed to our tower.
    if (image.pixels.empty()) throw std::runtime_error("the peer's raw input was not seen");
    std::vector<float> ours;
    // One entry per graph, in the order in which the peer ran them. The peer's embeddings were
    // appended in that order too, so the two lists can be compared element by element.
    for (const Pixels& p : image.pixels) {
      const auto f = floats(v.features(*model, nchw(p)));
      ours.insert(ours.end(), f.begin(), f.end());
    }
    std::ostringstream note;
    // With unequal sizes the comparison is left out and both counts are printed, which usually
    // says more about the cause than a number would.
    bool agree = ours.size() == image.embeddings.size();
    Delta d;
    if (agree) {
      d = compare(ours, image.embeddings);
      // The tolerance is a thousandth of the range of our values.
      agree = d.relative() <= 1e-3;
      note << image.tokens << " tokens × " << image.width << ", spread " << format(d.spread) << ", pixels "
           << shapeText(image.pixels[0].shape) << (image.pixels.size() > 1 ? " ×" + std::to_string(image.pixels.size()) : "");
    } else {
      note << "ours " << ours.size() << " values, the peer's " << image.embeddings.size() << " (" << image.tokens
           << " tokens × " << image.width << ")";
    }
    if (!v.note.empty()) note << "; " << v.note;
    std::cout << v.name << " | " << (agree ? "agree" : "DIFFER") << " | " << (ours.size() == image.embeddings.size() ? format(d.relative()) : "-")
              << " | " << note.str() << std::endl;
    failures += !agree;
  }
  if (v.image) {
    // Starts as false and is set near the end of greedyRow(), so an exception on the way counts as
    // a failure.
    bool agree = false;
    try {
      std::cout << greedyRow(v, *model, peer, agree) << std::endl;
    } catch (const std::exception& error) {
      std::cout << v.name << " (prompt with the image) | ERROR | - | " << error.what() << std::endl;
    }
    failures += !agree;
  }
  // Photographs through both preprocessors.
  if (v.preprocess)
    for (const std::string& photo : photos) {
      const std::string label = v.name + " (preprocess " + fs::path(photo).filename().string() + ")";
      try {
        // Decoded once, by ours, so that both preprocessors start from the same bytes.
        const Bitmap decoded = Bitmap::load(photo);
        // Three bytes per pixel for the peer; the loop below copies red, green and blue and leaves
        // out the alpha byte of the decoded bitmap.
        std::vector<unsigned char> rgb(size_t(decoded.width * decoded.height) * 3);
        for (size_t i = 0; i < rgb.size() / 3; ++i) std::copy_n(&decoded.rgba[i * 4], 3, &rgb[i * 3]);
        mtmd_bitmap* bitmap = mtmd_bitmap_init(uint32_t(decoded.width), uint32_t(decoded.height), rgb.data());
        // Chunks of more than 4096 tokens are counted but not encoded, so a large photograph does
        // not cost a long run. Its pixels are then missing, as they are captured during the
        // encode.
        const PeerImage image = peer.encode(bitmap, 4096);
        mtmd_bitmap_free(bitmap);
        const MediaImage media = MediaImage::fromBitmap(decoded);
        const auto [ours, ourTokens] = v.preprocess(family.config, media);
        std::ostringstream note;
        note << decoded.width << "×" << decoded.height << ": tokens ours " << ourTokens << ", the peer's " << image.tokens;
        bool agree = ourTokens == image.tokens;
        std::string delta = "-";
        if (!image.pixels.empty()) {
          std::vector<float> peerValues;
          std::vector<int64_t> peerShape = image.pixels[0].shape;
          for (const Pixels& p : image.pixels) peerValues.insert(peerValues.end(), p.values.begin(), p.values.end());
          // The graphs are joined along the image axis: two graphs of [1, 3, 512, 512] count as
          // [2, 3, 512, 512]. This takes the graphs to have the shape of the first one.
          peerShape[0] = int64_t(image.pixels.size()) * image.pixels[0].shape[0];
          note << "; pixels ours " << shapeText(ours.shape) << ", the peer's " << shapeText(peerShape);
          agree = agree && ours.shape == peerShape;
          if (ours.shape == peerShape) {
            // The peer fills the few rows and columns by which it rounds an image up with black
            // (it pads where the published processor stretches), so a rim of 8 pixels is
            // compared apart.
            constexpr int64_t rim = 8;
            const Delta d = compare(ours.values, peerValues);
            // Drops a border of `rim` pixels from each channel of each image.
            const auto inner = [&](std::vector<float> x) {
              const int64_t h = ours.shape[2], w = ours.shape[3];
              std::vector<float> out;
              for (size_t k = 0; k < x.size(); ++k) {
                // Height and width are the innermost axes, so row and column follow from the
                // running index alone, whatever the channel. With h = w = 64, k = 4166 is row 65 %
                // 64 = 1 and column 6, which lies in the rim.
                const int64_t y = int64_t(k) / w % h, c = int64_t(k) % w;
                if (y >= rim && y < h - rim && c >= rim && c < w - rim) out.push_back(x[k]);
              }
              return out;
            };
            // The row shows this inner difference and is judged by it, with a looser tolerance
            // than the embeddings; the difference over the full image goes into the note.
            const Delta core = compare(inner(ours.values), inner(peerValues));
            delta = format(core.relative());
            note << "; max Δ with the rim " << format(d.relative());
            agree = agree && core.relative() <= 1e-2;
          }
        } else note << " (too many to encode: pixels not compared)";
        // 1 is the EXIF value for an upright picture. Any other value adds the remark and has no
        // effect on the result.
        if (Bitmap::jpegOrientation(reinterpret_cast<const uint8_t*>(photoBytes(photo).data()), photoBytes(photo).size()) != 1)
          note << "; both given the stored bytes (our file loader turns a photo upright by its EXIF orientation, as the "
                  "published processors' loader does; the peer's does not)";
        if (!v.preprocessNote.empty()) note << "; " << v.preprocessNote;
        std::cout << label << " | " << (agree ? "agree" : "DIFFER") << " | " << delta << " | " << note.str() << std::endl;
      } catch (const std::exception& error) {
        // Reported per photograph, so one unreadable file does not keep the rest from being
        // checked.
        std::cout << label << " | ERROR | - | " << error.what() << std::endl;
      }
    }
  return failures;
}

// ---- Speed of the image path -------------------------------------------------------------------

/// Towers of the published widths (fewer layers where noted) over the published image shapes.
struct BenchShape {
  // `name` is the word for the command line, `row` the name of the vision family whose keys, names
  // and functions are used.
  std::string name, row;
  // `top` is merged into the configuration itself and `vision` into its "vision_config".
  json top, vision;
  int width, height;
  std::string note;
};

const std::vector<BenchShape>& benchShapes() {
  // The counts in the notes can be recomputed. 896 / 14 = 64 patches a side make 4096, and 4 × 4
  // patches per token leave 256. 1024 × 768 goes to the nearest multiples of 28, 37 · 28 = 1036
  // and 27 · 28 = 756, so 74 · 54 = 3996 patches and a quarter of that, 999, tokens.
  static const std::vector<BenchShape> shapes = {
      {"gemma3-896", "gemma3", {{"mm_tokens_per_image", 256}},
       {{"hidden_size", 1152}, {"intermediate_size", 4304}, {"num_attention_heads", 16}, {"patch_size", 14},
        {"image_size", 896}, {"num_hidden_layers", 4}},
       896, 896, "SigLIP-so400m widths, 4 of its 27 layers, 4096 patches, 256 tokens"},
      {"qwen2.5-vl-1024x768", "qwen2_5_vl", json::object(),
       {{"hidden_size", 1280}, {"intermediate_size", 3420}, {"num_heads", 16}, {"depth", 4}, {"window_size", 112},
        {"fullatt_block_indexes", {3}}},
       1024, 768, "Qwen2.5-VL-7B tower widths, 4 of its 32 layers (the 4th full), 1036×756: 3996 patches, 999 tokens"},
      {"smolvlm-512", "smolvlm", {{"scale_factor", 4}},
       {{"hidden_size", 768}, {"intermediate_size", 3072}, {"num_attention_heads", 12}, {"patch_size", 16},
        {"image_size", 512}, {"num_hidden_layers", 12}},
       512, 512, "SmolVLM-256M tower (SigLIP-B/16 at 512, 12 layers); the peer encodes the tile and the overview"},
  };
  return shapes;
}

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative.
double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// peer-check --vision --bench <shape> <work-dir> <threads> [runs]: the best of `runs` encodes of one
/// image, ours (preprocess where our processor makes the peer's shape, tower, projector) and the
/// peer's (tokenize, which preprocesses, and encode), in one process.
int benchMain(int argc, char** argv) {
  // The caller has dropped one argument, so argv[0] is "--bench" itself, argv[1] the shape,
  // argv[2] the work directory and argv[3] the thread count.
  if (argc < 4) {
    std::cerr << "usage: peer-check --vision --bench <gemma3-896|qwen2.5-vl-1024x768|smolvlm-512> <work-dir> <threads> [runs]\n";
    return 2;
  }
  const auto shape = std::find_if(benchShapes().begin(), benchShapes().end(), [&](const BenchShape& b) { return b.name == argv[1]; });
  if (shape == benchShapes().end()) throw std::runtime_error("unknown shape");
  const int threads = std::atoi(argv[3]), runs = argc > 4 ? std::atoi(argv[4]) : 3;
  // The results of this lookup and the next are used directly, so a new bench shape must name an
  // existing vision family whose `family` is in turn a row of families().
  const auto row = std::find_if(visionFamilies().begin(), visionFamilies().end(), [&](const VisionFamily& v) { return v.name == shape->row; });
  Family family = *std::find_if(families().begin(), families().end(), [&](const Family& f) { return f.name == row->family; });
  family.config.update(shape->top);
  // The later merge wins: the qwen2_5_vl row asks for a depth of 2 and the bench shape then raises
  // it to 4. Swapping the two lines would measure the small test tower.
  family.config["vision_config"].update(row->visionPatch);
  family.config["vision_config"].update(shape->vision);
  const fs::path work = fs::path(argv[2]) / ("bench-" + shape->name);
  fs::remove_all(work);
  fs::create_directories(work);
  RandomModelDirectoryOptions options;
  options.bits = 32;
  options.scale = 0.02f;
  options.seed = 5;
  auto model = createVisionModel(family.config);
  writeRandomModelDirectory(work.string(), family.config, *model, options);
  loadWeights(work.string(), *model, LoadWeightsOptions());
  const auto weights = tensor::loadArrays((work / "model.safetensors").string());
  writeTextGguf(withByteTokenizer(family), weights, (work / "text.gguf").string());
  writeProjector(*row, family.config, weights, (work / "mmproj.gguf").string());
  // Both engines get the same number of threads, ours through this setting and the peer through
  // its constructor.
  tensor::setThreadCount(threads);
  Peer peer((work / "text.gguf").string(), (work / "mmproj.gguf").string(), row->minTokens, row->maxTokens, threads);
  const auto rgb = testImage(shape->width, shape->height);
  double peerBest = 1e30, ourBest = 1e30;
  // Declared outside the loop because the pixels of the last run are needed afterwards, for rows
  // without a preprocessing function.
  PeerImage image;
  for (int r = 0; r < runs; ++r) {
    mtmd_bitmap* bitmap = mtmd_bitmap_init(uint32_t(shape->width), uint32_t(shape->height), rgb.data());
    // The clock starts after the bitmap has been made and is read before it is freed, so the time
    // covers tokenizing, encoding and copying the embeddings.
    const auto start = std::chrono::steady_clock::now();
    image = peer.encode(bitmap);
    peerBest = std::min(peerBest, seconds(start));
    mtmd_bitmap_free(bitmap);
  }
  // Filled with 255 so that the alpha bytes, which the copy below does not touch, are opaque.
  std::vector<unsigned char> rgba(size_t(shape->width) * shape->height * 4, 255);
  for (size_t i = 0; i < rgb.size() / 3; ++i) std::copy_n(&rgb[i * 3], 3, &rgba[i * 4]);
  const MediaImage media = MediaImage::fromBitmap(Bitmap{shape->width, shape->height, rgba});
  bool preprocessed = false;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<Array> inputs;
    // Preprocessing falls inside the timed span, to match the peer's tokenizing step. Without such
    // a function the peer's captured pixels are used and the printed row says that preprocessing
    // was not timed.
    if (row->preprocess) { // our processor makes the peer's shape: its pixels go to the tower
      inputs.push_back(nchw(row->preprocess(family.config, media).first));
      preprocessed = true;
    } else
      for (const Pixels& p : image.pixels) inputs.push_back(nchw(p));
    std::vector<Array> out;
    for (const Array& pixels : inputs) out.push_back(row->features(*model, pixels));
    // Asks for the results before the clock is read, so that work still pending in the arrays
    // counts towards our time.
    tensor::eval(out);
    ourBest = std::min(ourBest, seconds(start));
  }
  // The order is our time, the peer's time, then the peer's time divided by ours: 0.5 s against 1
  // s prints 2.00×, and a ratio above 1 means that ours was faster.
  std::printf("%s | %d | %.3f s | %.3f s | %.2f× | %s%s\n", shape->name.c_str(), threads, ourBest, peerBest,
              peerBest / ourBest, shape->note.c_str(), preprocessed ? "" : "; ours from the peer's pixels (preprocessing not timed)");
  return 0;
}

} // namespace

// Chooses among the bench, the list and one family's run. The exit code is 0 for success, 1 for a
// failed check or an exception, and 2 for a wrong call or an unknown family.
int peercheck::visionMain(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--bench") {
    try {
      // Shifted by one, so that benchMain() finds its own arguments from index 1 on.
      return benchMain(argc - 1, argv + 1);
    } catch (const std::exception& error) {
      std::cerr << "peer-check: " << error.what() << "\n";
      return 1;
    }
  }
  // This has to stand before the argument count test, which would otherwise answer --list with the
  // usage text.
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& v : visionFamilies()) std::cout << v.name << "\n";
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: peer-check --vision --list | <family> <work-dir> [photo...]\n";
    return 2;
  }
  const std::string name = argv[1];
  const auto found = std::find_if(visionFamilies().begin(), visionFamilies().end(), [&](const VisionFamily& v) { return v.name == name; });
  if (found == visionFamilies().end()) {
    std::cerr << "peer-check: unknown vision family\n";
    return 2;
  }
  try {
    // The number of failures is folded into 0 or 1, so that the exit code does not depend on how
    // many checks failed. Everything after the work directory is taken as a photograph.
    return runFamily(*found, argv[2], std::vector<std::string>(argv + 3, argv + argc)) ? 1 : 0;
  } catch (const std::exception& error) {
    std::string what = error.what();
    // The message may carry the peer's log with its line breaks. They become spaces so that the
    // error stays a single row of the table, which goes to standard output like the other rows.
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cout << name << " | ERROR | - | " << what << std::endl;
    return 1;
  }
}
