// peer-check: one family of the model zoo against llama.cpp. Writes a random-weight checkpoint
// of ours (float32, or 4-bit affine with group 32 and half-exact float scales), the same
// numbers as a GGUF file in the peer's names and layout, loads ours through the text-model
// factory (a vision-language model through its type table, text only) and the peer's through
// its C API, feeds both the same token ids, and compares the logits of every position and 32
// greedily generated tokens. Prints one table row:
//   family | result | max Δ | note
//
//   peer-check --list
//   peer-check --names <family>        (our parameter names and shapes)
//   peer-check <family> <32|4> <work-dir>
//   peer-check --real <model-dir> <conversation.json> <tokens> [<peer.gguf>]
// The last form is for real checkpoints (see real_models.sh): the conversation ({"messages":
// [{"role", "content"}...], "image": optional path, given with the last message}) goes through
// the model's own input processor and chat template; prints one JSON line with the prompt's
// token ids, our greedy tokens up to the end token (at most <tokens>) and, with a GGUF file, the
// peer's greedy tokens from the same prompt ids.
#include "Families.h"
#include "GgufWriter.h"
#include "VisionCheck.h"

#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/RandomModelDirectory.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "Tensor/Ops.h"
#include "Tensor/io/Safetensors.h"

#include <llama.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

using namespace pellucor;
using namespace peercheck;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// compare walks exactly this many positions, so the logits it gets must come from a prompt made by
// promptIds.
constexpr int promptLength = 20;
// Also the default token count of runPeer: compare indexes the peer's greedy tokens by the length
// of ours, so the peer must generate at least as many.
constexpr int generated = 32;

// What one engine produced for one prompt. The logit of token v at position p is values[p *
// vocabulary + v]; greedy holds the tokens generated after the prompt. runPeer leaves margins
// empty.
struct Logits {
  int64_t vocabulary = 0;
  std::vector<float> values; // positions × vocabulary
  std::vector<int32_t> greedy;
  std::vector<float> margins; // ours: lead of the chosen token over the next best, per step
};

// ---- The GGUF side --------------------------------------------------------------------------

GgufValue jsonValue(const json& v) {
  GgufValue out;
  using K = GgufValue::Kind;
  // An unsigned number also passes is_number_integer, so it is tested first. A parsed 5 becomes
  // u32 and -5 becomes i32, but a plain int assigned in C++ is stored as signed and becomes i32,
  // which is why ggufKeys converts its counts to uint32_t.
  if (v.is_boolean()) out.kind = K::boolean, out.b = v.get<bool>();
  else if (v.is_number_unsigned()) out.kind = K::u32, out.u = v.get<uint32_t>();
  else if (v.is_number_integer()) out.kind = K::i32, out.i = v.get<int32_t>();
  else if (v.is_number_float()) out.kind = K::f32, out.f = v.get<float>();
  else if (v.is_string()) out.kind = K::string, out.s = v.get<std::string>();
  else if (v.is_array() && !v.empty() && v[0].is_boolean()) {
    out.kind = K::boolArray;
    for (const auto& x : v) out.bools.push_back(x.get<bool>());
  } else if (v.is_array() && !v.empty() && v[0].is_number_float()) {
    out.kind = K::f32Array;
    for (const auto& x : v) out.floats.push_back(x.get<float>());
  } else if (v.is_array() && !v.empty() && v[0].is_string()) {
    out.kind = K::stringArray;
    for (const auto& x : v) out.strings.push_back(x.get<std::string>());
  } else if (v.is_array()) {
    // The first element alone picks an array's type, so a float list must start with a float: [1,
    // 2.5] would land here and lose the fraction. An empty array also ends up here, as an i32
    // array of length 0.
    out.kind = K::i32Array;
    for (const auto& x : v) out.ints.push_back(x.get<int32_t>());
  } else throw std::runtime_error("unsupported GGUF value " + v.dump());
  return out;
}

/// The text decoder's settings: "text_config" of a vision-language config, else the config.
const json& textConfig(const Family& family) {
  // The result refers into the family, so it lives only as long as the family does. The contains
  // test is needed because operator[] on a const json must not be given a missing key.
  return family.config.contains("text_config") ? family.config["text_config"] : family.config;
}

/// The keys every family shares, from config.json, then the family's own.
json ggufKeys(const Family& family) {
  const json& c = textConfig(family);
  json keys = json::object();
  // Zero stands for a config without attention heads; the attention and rope dimension keys are
  // then left for the family's own keys to supply.
  const int64_t heads = c.value("num_attention_heads", int64_t(0));
  keys["context_length"] = c.value("max_position_embeddings", 4096u);
  if (c.contains("hidden_size")) keys["embedding_length"] = c["hidden_size"].get<uint32_t>();
  if (c.contains("num_hidden_layers")) keys["block_count"] = c["num_hidden_layers"].get<uint32_t>();
  if (c.contains("intermediate_size")) keys["feed_forward_length"] = c["intermediate_size"].get<uint32_t>();
  if (heads) {
    keys["attention.head_count"] = uint32_t(heads);
    keys["attention.head_count_kv"] = c.value("num_key_value_heads", uint32_t(heads));
    // The fallback is evaluated even when head_dim is present, so a config with heads must have
    // hidden_size too. A hidden size of 64 with 4 heads gives 16.
    const uint32_t headDim = c.value("head_dim", uint32_t(c["hidden_size"].get<int64_t>() / heads));
    keys["attention.key_length"] = headDim;
    keys["attention.value_length"] = headDim;
    keys["rope.dimension_count"] = headDim;
  }
  // Reading as float fixes the GGUF type: a rope_theta written as the integer 10000 in the config
  // still comes out as f32.
  if (c.contains("rms_norm_eps")) keys["attention.layer_norm_rms_epsilon"] = c["rms_norm_eps"].get<float>();
  if (c.contains("rope_theta")) keys["rope.freq_base"] = c["rope_theta"].get<float>();
  keys["vocab_size"] = c.at("vocab_size").get<uint32_t>();
  // Runs last so that a family can replace a derived value, or remove it with null where the peer
  // must not see the key.
  for (const auto& [key, value] : family.keys.items()) {
    if (value.is_null()) keys.erase(key);
    else keys[key] = value;
  }
  return keys;
}

// Translates one of our tensor names by the first rule that matches the whole name. No value means
// the tensor is deliberately dropped; a name without any rule throws, so a new parameter can't go
// missing from the GGUF file unnoticed.
std::optional<std::string> peerName(const Family& family, const std::string& ours) {
  static const std::vector<std::pair<std::string, std::string>> common = {
      // (the text decoder of a vision-language model sits under "language_model.")
      {"^(?:language_model\\.)?(?:model\\.)?embed_tokens\\.weight$", "token_embd.weight"},
      {"^(?:language_model\\.)?(?:model\\.)?norm\\.(weight|bias)$", "output_norm.$1"},
      {"^(?:language_model\\.)?lm_head\\.(weight|bias)$", "output.$1"},
      {"input_layernorm", "attn_norm"},
      {"post_attention_layernorm", "ffn_norm"},
      {"self_attn.q_proj", "attn_q"},
      {"self_attn.k_proj", "attn_k"},
      {"self_attn.v_proj", "attn_v"},
      {"self_attn.o_proj", "attn_output"},
      {"self_attn.q_norm", "attn_q_norm"},
      {"self_attn.k_norm", "attn_k_norm"},
      {"mlp.gate_proj", "ffn_gate"},
      {"mlp.up_proj", "ffn_up"},
      {"mlp.down_proj", "ffn_down"},
  };
  // The family's rules come before the common ones, so a family can redirect a name such as
  // post_attention_layernorm that the common table would map to ffn_norm.
  for (const auto* rules : {&family.names, &common})
    for (const auto& [from, to] : *rules) {
      std::regex pattern;
      std::string replacement = to;
      if (from.starts_with("^")) pattern = std::regex(from);
      else {
        // The dots of the path are escaped to match literally, and any dotted prefix before
        // "layers." is accepted. Thus "model.layers.3.self_attn.q_proj.weight" matches the rule
        // "self_attn.q_proj" with $1 = 3 and $2 = ".weight", and becomes "blk.3.attn_q.weight". A
        // name without a suffix leaves $2 empty.
        pattern = std::regex("^(?:\\w+\\.)*?layers\\.(\\d+)\\." + std::regex_replace(from, std::regex("\\."), "\\.") +
                             "(\\.weight|\\.bias)?$");
        replacement = "blk.$1." + to + "$2";
      }
      if (std::regex_match(ours, pattern)) {
        if (to.empty()) return std::nullopt; // dropped: the peer derives it
        // The pattern matched the whole name, so the replacement is the entire result; "^" rules
        // may use $1 and so on in the peer name.
        return std::regex_replace(ours, pattern, replacement);
      }
    }
  throw std::runtime_error("no peer name for " + ours);
}

// Converts to float32 first, so tensors stored in another type can be read out as floats as well.
std::vector<float> floats(const tensor::Array& a) { return tensor::asType(a, tensor::float32).toVector<float>(); }

GgufTensor plainTensor(const std::string& name, const tensor::Array& array) {
  GgufTensor t;
  t.name = name;
  t.shape.assign(array.shape().begin(), array.shape().end());
  t.values = floats(array);
  return t;
}

/// Our weight (float, or packed 4-bit with its scales and biases) as the peer's tensor.
GgufTensor peerWeight(const std::string& name, const tensor::nn::ArrayMap& weights, const std::string& base) {
  const tensor::Array& w = weights.at(base + ".weight");
  auto scales = weights.find(base + ".scales");
  // A missing scales entry is what marks a weight as float; 4-bit weights have ".scales" and
  // ".biases" next to them.
  if (scales == weights.end()) return plainTensor(name, w);
  GgufTensor t;
  t.name = name;
  t.shape.assign(w.shape().begin(), w.shape().end());
  // A packed 4-bit row stores eight codes in each 32-bit word, so a stored shape of {4, 8} stands
  // for {4, 64}.
  t.shape.back() *= 8;
  const auto packed = w.toVector<uint32_t>();
  t.codes.resize(packed.size() * 8);
  // The lowest four bits hold the first code: the word 0x21 unpacks to 1, 2 and then six zeros.
  for (size_t i = 0; i < packed.size(); ++i)
    for (int j = 0; j < 8; ++j) t.codes[i * 8 + j] = uint8_t((packed[i] >> (4 * j)) & 15);
  t.scales = floats(scales->second);
  t.minimums = floats(weights.at(base + ".biases"));
  // One scale must cover 32 codes, because the GGUF block has that fixed size. Another group size,
  // or another bit width unpacked as if it were 4-bit, fails here rather than giving scrambled
  // weights.
  if (t.scales.size() * 32 != t.codes.size()) throw std::runtime_error(base + ": not 4-bit groups of 32");
  return t;
}

/// Reorders the rows of each head from halves-rotation order into pairwise order: all rows as
/// `heads` heads, or the first `span` rows only (the rest, say values of a fused projection, stay).
void permuteHeads(GgufTensor& t, int64_t heads, int64_t span = 0) {
  // columns counts all entries behind one row, whatever the number of trailing dimensions, so the
  // moves below work on whole rows of any tensor.
  const int64_t rows = t.shape[0], columns = t.quantized() ? int64_t(t.codes.size()) / rows : int64_t(t.values.size()) / rows;
  const int64_t width = (span ? span : rows) / heads, half = width / 2;
  auto reorder = [&](auto& data, int64_t perRow) {
    // Reads come from a copy because the permutation would otherwise overwrite rows before they
    // are moved.
    auto copy = data;
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < half; ++i)
        for (int64_t part = 0; part < 2; ++part) {
          // With 4 rows per head, the old rows 0, 1, 2, 3 land at 0, 2, 1, 3: the first half fills
          // the even places and the second half the odd ones.
          const int64_t from = h * width + part * half + i, to = h * width + 2 * i + part;
          std::copy_n(copy.begin() + from * perRow, perRow, data.begin() + to * perRow);
        }
  };
  if (t.quantized()) {
    reorder(t.codes, columns);
    // Blocks of 32 lie within a row, so each row owns columns / 32 scales and minimums. They must
    // follow the same permutation as the codes, or rows would be decoded with another row's scale.
    reorder(t.scales, columns / 32);
    reorder(t.minimums, columns / 32);
  } else reorder(t.values, columns);
}

/// "tile:axis,offset,groups,perGroup,width": the `groups` × `perGroup` heads of `width` rows
/// (axis 0) or columns (axis 1) from `offset` on, stored grouped (head g·perGroup + j), are
/// written tiled (head j·groups + g), as the peer broadcasts grouped heads by repetition.
void tileHeads(GgufTensor& t, const std::string& layout) {
  std::vector<int64_t> v;
  std::stringstream list(layout);
  for (std::string n; std::getline(list, n, ',');) v.push_back(std::stoll(n));
  // at() makes a layout with fewer than five numbers throw instead of reading past the list.
  const int64_t axis = v.at(0), offset = v.at(1), groups = v.at(2), perGroup = v.at(3), width = v.at(4);
  const int64_t rows = t.shape[0], columns = int64_t(t.quantized() ? t.codes.size() : t.values.size()) / rows;
  auto target = [&](int64_t i) { // position of grouped index i (relative to offset) in tiled order
    // With 2 groups of 3 heads and width 1, index 1 (g = 0, j = 1) goes to 2 and index 3 (g = 1, j
    // = 0) goes to 1. The remainder i % width keeps the order inside a head.
    const int64_t head = i / width, g = head / perGroup, j = head % perGroup;
    return (j * groups + g) * width + i % width;
  };
  // Moves either whole rows or single entries within every row. For scales and minimums on the
  // column axis one entry covers 32 columns, so unit is 32 and only each 32nd index acts: at
  // offset 0, index 64 moves entry 2 of the row.
  auto move = [&](auto& data, int64_t rowLength, int64_t unit) { // unit: entries per column step
    auto copy = data;
    const int64_t count = groups * perGroup * width;
    for (int64_t i = 0; i < count; ++i) {
      if (axis == 0)
        std::copy_n(copy.begin() + (offset + i) * rowLength, rowLength, data.begin() + (offset + target(i)) * rowLength);
      else if (i % unit == 0)
        for (int64_t r = 0; r < rows; ++r)
          std::copy_n(copy.begin() + r * rowLength + (offset + i) / unit, 1,
                      data.begin() + r * rowLength + (offset + target(i)) / unit);
    }
  };
  if (!t.quantized()) return move(t.values, columns, 1), void();
  // Columns in one block share a scale and a minimum, so a head that starts or ends inside a block
  // can't move without requantizing. Row tiling has no such limit.
  if (axis == 1 && (width % 32 || offset % 32)) throw std::runtime_error("column tiling inside 4-bit blocks of " + t.name);
  if (axis == 0) {
    move(t.codes, columns, 1), move(t.scales, columns / 32, 1), move(t.minimums, columns / 32, 1);
  } else {
    const auto copy = t.codes; // whole blocks of 32 codes move together
    // Since width is a multiple of 32, a step of 32 never straddles two heads and target(i) is the
    // start of 32 consecutive places.
    for (int64_t i = 0; i < groups * perGroup * width; i += 32)
      for (int64_t r = 0; r < rows; ++r)
        std::copy_n(copy.begin() + r * columns + offset + i, 32, t.codes.begin() + r * columns + offset + target(i));
    // The same move as for the codes, counted in blocks; the two must stay in step for each block
    // to keep its scale.
    move(t.scales, columns / 32, 32), move(t.minimums, columns / 32, 32);
  }
}

/// "regroup:g,s1,s2,...": rows stored as g groups of parts sized s1, s2, ... become all the
/// first parts, then all the second parts, and so on.
void regroupRows(GgufTensor& t, const std::string& layout) {
  std::vector<int64_t> v;
  std::stringstream list(layout);
  for (std::string n; std::getline(list, n, ',');) v.push_back(std::stoll(n));
  const int64_t groups = v.at(0);
  const std::vector<int64_t> sizes(v.begin() + 1, v.end());
  int64_t groupRows = 0;
  for (int64_t size : sizes) groupRows += size;
  // For "regroup:2,1,2" the old rows are two groups of 1 + 2, and the order becomes 0, 3, 1, 2, 4,
  // 5: both first parts, then both second parts.
  std::vector<int64_t> order; // order[new row] = old row
  for (size_t part = 0, start = 0; part < sizes.size(); start += sizes[part], ++part)
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t r = 0; r < sizes[part]; ++r) order.push_back(g * groupRows + int64_t(start) + r);
  const int64_t rows = t.shape[0];
  // Groups times the sum of the part sizes must equal the row count; otherwise the copy below
  // would index past the order list or leave rows out.
  if (int64_t(order.size()) != rows) throw std::runtime_error("regroup does not cover the rows of " + t.name);
  // Works on whole rows, so the same order serves values, codes, scales and minimums, each with
  // its own number of entries per row.
  auto apply = [&](auto& data) {
    const auto copy = data;
    const int64_t perRow = int64_t(data.size()) / rows;
    for (int64_t r = 0; r < rows; ++r) std::copy_n(copy.begin() + order[r] * perRow, perRow, data.begin() + r * perRow);
  };
  if (t.quantized()) apply(t.codes), apply(t.scales), apply(t.minimums);
  else apply(t.values);
}

// Applies one layout or value change in place. The permuting, tiling and regrouping operations
// handle 4-bit tensors too; squeeze and reshape change only the shape, as the row-major data stays
// as it is.
void adjust(GgufTensor& t, const std::string& op, const json& config) {
  // A 4-bit tensor has no entries in values, so without the throw a value change would silently do
  // nothing to it.
  auto each = [&](auto f) {
    if (t.quantized()) throw std::runtime_error(op + " on a 4-bit tensor " + t.name);
    for (float& v : t.values) v = f(v);
  };
  // Query rows are divided into the attention heads, key rows into the key/value heads, which fall
  // back to the attention head count when the config doesn't name them.
  if (op == "permute_q") permuteHeads(t, config.at("num_attention_heads").get<int64_t>());
  else if (op == "permute_k")
    permuteHeads(t, config.value("num_key_value_heads", config.at("num_attention_heads").get<int64_t>()));
  else if (op.starts_with("permute:")) { // "permute:rows,heads"
    // The text gives rows first and heads second, while permuteHeads takes heads first.
    // "permute:32,4" therefore calls it with 4 heads over a span of 32 rows.
    const size_t comma = op.find(',');
    permuteHeads(t, std::stoll(op.substr(comma + 1)), std::stoll(op.substr(8, comma - 8)));
  } else if (op == "plus1") each([](float v) { return v + 1; });
  else if (op == "exp") each([](float v) { return std::exp(v); });
  else if (op == "neg_exp") each([](float v) { return -std::exp(v); });
  else if (op.starts_with("tile:")) tileHeads(t, op.substr(5));
  else if (op.starts_with("regroup:")) regroupRows(t, op.substr(8));
  else if (op == "squeeze") t.shape.erase(std::remove(t.shape.begin(), t.shape.end(), 1), t.shape.end());
  else if (op.starts_with("reshape:")) { // "reshape:2,-1"
    // known multiplies the positive dimensions only. A {4, 6} tensor with "reshape:2,-1" has total
    // 24 and known 2, so the last dimension becomes 12.
    int64_t total = 1, known = 1;
    for (int64_t d : t.shape) total *= d;
    std::vector<int64_t> shape;
    std::stringstream dims(op.substr(8));
    for (std::string d; std::getline(dims, d, ',');) shape.push_back(std::stoll(d));
    for (int64_t d : shape) known *= d > 0 ? d : 1;
    for (int64_t& d : shape) if (d < 0) d = total / known;
    t.shape = shape;
  }
  else throw std::runtime_error("unknown adjustment " + op);
}

/// A peer name "<prefix>a|b|c<suffix>" (from a rule whose peer name lists alternatives) splits
/// the outermost axis into parts named "<prefix>a<suffix>", "<prefix>b<suffix>", ...: equal
/// ones, or in the shares that "a*3" (three shares) gives.
std::vector<GgufTensor> splitRows(GgufTensor t) {
  const size_t bar = t.name.find('|');
  if (bar == std::string::npos) return {std::move(t)};
  // The alternatives form one dotted component: in "blk.0.attn_q|attn_k.weight" they run from
  // after "blk.0." up to ".weight". A suffix has to follow, since substr throws when there is no
  // dot after the bar.
  const size_t begin = t.name.rfind('.', bar) + 1, end = t.name.find('.', bar);
  std::vector<std::string> names;
  std::vector<int64_t> shares; // "name*3" takes three shares of the rows, a bare name one
  std::stringstream list(t.name.substr(begin, end - begin));
  for (std::string n; std::getline(list, n, '|');) {
    const size_t star = n.find('*');
    shares.push_back(star == std::string::npos ? 1 : std::stoll(n.substr(star + 1)));
    names.push_back(t.name.substr(0, begin) + n.substr(0, star) + t.name.substr(end));
  }
  int64_t total = 0;
  for (int64_t share : shares) total += share;
  // unit is the number of rows in one share, so the row count should be a multiple of the share
  // total. "a*3|b" over 40 rows has 4 shares of 10 rows: a takes rows 0 to 29 and b rows 30 to 39.
  const int64_t parts = int64_t(names.size()), unit = t.shape[0] / total;
  const int64_t perRow = (t.quantized() ? int64_t(t.codes.size()) : int64_t(t.values.size())) / t.shape[0];
  std::vector<GgufTensor> out;
  // first is the starting row of the current part; it advances by the rows just taken before p
  // moves on.
  for (int64_t p = 0, first = 0; p < parts; first += shares[p] * unit, ++p) {
    GgufTensor part;
    const int64_t rows = shares[p] * unit;
    part.name = names[p];
    part.shape = t.shape;
    part.shape[0] = rows;
    auto slice = [&](const auto& data, int64_t width) {
      return std::decay_t<decltype(data)>(data.begin() + first * width, data.begin() + (first + rows) * width);
    };
    if (t.quantized()) {
      // Splitting along rows never cuts a block, so each part takes its codes with the matching
      // perRow / 32 scales and minimums per row.
      part.codes = slice(t.codes, perRow);
      part.scales = slice(t.scales, perRow / 32);
      part.minimums = slice(t.minimums, perRow / 32);
    } else part.values = slice(t.values, perRow);
    out.push_back(std::move(part));
  }
  return out;
}

/// `dequantize`: 4-bit weights written as the float values they stand for.
void writeGguf(const Family& family, const tensor::nn::ArrayMap& weights, const std::string& path, bool dequantize) {
  // Turns our checkpoint into the peer's file. Each tensor is renamed, adjusted and optionally
  // dequantized, and then goes one of three ways: into a per-layer key, into a stacked tensor, or
  // through splitRows to the writer. Stacks and per-layer keys are finished after the loop because
  // their entries arrive from separate tensors.
  GgufWriter writer;
  writer.set("general.architecture", jsonValue(family.arch));
  // No vocabulary is written here, as runPeer passes token ids directly; the vocabulary's size
  // goes in through the vocab_size key.
  writer.set("tokenizer.ggml.model", jsonValue("none"));
  const json keys = ggufKeys(family);
  for (const auto& [key, value] : keys.items()) {
    const bool global = key.starts_with("general.") || key.starts_with("tokenizer.");
    writer.set(global ? key : family.arch + "." + key, jsonValue(value));
  }
  std::map<std::string, std::vector<float>> layerKeys; // "=key" rules: one number per layer
  std::map<std::string, std::vector<GgufTensor>> stacked; // "name[k]" rules: entries of one tensor
  for (const auto& [name, array] : weights) {
    // These are the companions of a 4-bit weight and peerWeight fetches them by name. On their own
    // they have no peer name, and peerName would throw. An ordinary ".bias" doesn't match.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    auto peer = peerName(family, name);
    if (!peer) continue;
    // A "=key" rule turns into a name such as "blk.3.=key", so the layer number sits between
    // position 4 and the ".=" mark, and the key follows it.
    if (const size_t equals = peer->find(".="); equals != std::string::npos) {
      const std::vector<float> value = floats(array);
      if (value.size() != 1) throw std::runtime_error(name + " is not one number");
      auto& entries = layerKeys[peer->substr(equals + 2)];
      // The array always spans all layers, so layers without such a tensor keep 0, and at() below
      // throws for a layer number outside block_count. The key must come from the config or from
      // the family.
      entries.resize(keys.at("block_count").get<size_t>(), 0.0f);
      entries.at(std::stoul(peer->substr(4, equals - 4))) = value[0];
      continue;
    }
    GgufTensor t = name.ends_with(".weight") ? peerWeight(*peer, weights, name.substr(0, name.size() - 7))
                                             : plainTensor(*peer, array);
    // Every matching adjustment is applied in list order, on our name and before any stacking or
    // splitting, so its row numbers refer to our tensor as a whole. The pattern may match part of
    // the name, unlike the naming rules.
    for (const auto& [pattern, op] : family.adjust)
      if (std::regex_search(name, std::regex(pattern))) adjust(t, op, textConfig(family));
    // A scale of 0.5, a code of 3 and a minimum of -1 give 0.5. Clearing the codes is what turns
    // the tensor into a float one, because quantized() looks at nothing else.
    if (dequantize && t.quantized()) {
      t.values.resize(t.codes.size());
      for (size_t i = 0; i < t.codes.size(); ++i) t.values[i] = t.scales[i / 32] * float(t.codes[i]) + t.minimums[i / 32];
      t.codes.clear();
    }
    if (t.name.ends_with("]")) {
      const size_t open = t.name.rfind('[');
      // stoul stops at the closing bracket, so "12]" reads as 12.
      const size_t index = std::stoul(t.name.substr(open + 1));
      auto& entries = stacked[t.name.substr(0, open)];
      // Grows to the highest index seen so far, so the entries may arrive in any order.
      entries.resize(std::max(entries.size(), index + 1));
      entries[index] = std::move(t);
      continue;
    }
    for (auto& part : splitRows(std::move(t))) writer.add(std::move(part));
  }
  for (auto& [peer, entries] : stacked) {
    // Copied before entry 0 is moved from and given its new axis, since the other entries are
    // compared with the original shape.
    const auto shape = entries.at(0).shape;
    GgufTensor t = std::move(entries[0]);
    t.name = peer;
    // In row-major order a new outermost axis is plain concatenation: three {8, 16} entries
    // appended one after another are a {3, 8, 16} tensor.
    t.shape.insert(t.shape.begin(), int64_t(entries.size()));
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].shape != shape || entries[i].quantized() != t.quantized())
        throw std::runtime_error("the entries of " + peer + " differ in shape or kind");
      auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
      append(t.values, entries[i].values), append(t.codes, entries[i].codes);
      append(t.scales, entries[i].scales), append(t.minimums, entries[i].minimums);
    }
    writer.add(std::move(t));
  }
  for (const GgufTensor& t : family.extra) writer.add(t);
  // These names are written without the architecture prefix, and set replaces an earlier value
  // under the same key.
  for (const auto& [key, values] : layerKeys) writer.set(key, jsonValue(values));
  writer.write(path);
}

} // namespace

// The pieces the image check shares with this one.
GgufValue peercheck::toGgufValue(const json& value) { return jsonValue(value); }
// 4-bit weights stay in 4-bit blocks here; only the check in main asks for the dequantized form.
void peercheck::writeTextGguf(const Family& family, const tensor::nn::ArrayMap& weights, const std::string& path) {
  writeGguf(family, weights, path, false);
}
std::shared_ptr<LanguageModel> peercheck::createVisionModel(const json& config) {
  return VLMTypeRegistry::shared().createModel(config.dump(), config.at("model_type").get<std::string>());
}

namespace {

// ---- Both engines ---------------------------------------------------------------------------

std::vector<int32_t> promptIds(int64_t vocabulary) {
  // A fixed start value makes the prompt the same on each run for a given vocabulary size, so
  // results can be compared between runs.
  std::vector<int32_t> ids;
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < promptLength; ++i) {
    // The unsigned multiplication wraps modulo 2^64, as intended for such a generator. Its low
    // bits repeat with short periods, so the upper 31 bits pick the token.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    ids.push_back(int32_t((state >> 33) % uint64_t(vocabulary)));
  }
  return ids;
}

// The lowest index wins among equal logits. Both engines' tokens are chosen here, so exact ties
// are resolved the same way.
int32_t argmax(const float* row, int64_t n) { return int32_t(std::max_element(row, row + n) - row); }

/// A model of the vision-language table, built from its config.json.
std::shared_ptr<LanguageModel> visionModel(const json& config) {
  // The parameters still have to be filled: runOurs loads the weights afterwards, while --names
  // only reads names and shapes.
  return VLMTypeRegistry::shared().createModel(config.dump(), config.at("model_type").get<std::string>());
}

/// Ours through the text factory, or a vision-language model filled from the directory (its
/// factory also wants an image processor, which token ids never reach).
Logits runOurs(const Family& family, const std::string& directory, const std::vector<int32_t>& ids) {
  std::shared_ptr<LanguageModel> loaded;
  if (family.vision) {
    // The text is kept because it is decoded twice: as plain json to build the model and as a
    // BaseConfiguration to get the quantization settings for loading.
    const std::string bytes = (std::stringstream() << std::ifstream(fs::path(directory) / "config.json").rdbuf()).str();
    loaded = visionModel(json::parse(bytes));
    LoadWeightsOptions options;
    options.perLayerQuantization = BaseConfiguration::decode(std::string_view(bytes)).perLayerQuantization();
    loadWeights(directory, *loaded, options);
  } else {
    loaded = LLMModelFactory::shared()
                 .load(ResolvedModelConfiguration::forDirectory(directory), HuggingFaceTokenizerLoader())
                 .model;
  }
  auto& model = *loaded;
  Logits out;
  // Runs one forward pass and returns the logits of all given positions as one flat list. The
  // caches carry the state from call to call, so after the prompt only the newest token is passed
  // in.
  auto run = [&](const std::vector<int32_t>& tokens, std::vector<KVCachePtr>& caches) {
    tensor::Array input(tokens, tensor::Shape{1, int64_t(tokens.size())});
    tensor::Array logits = model.forward(LMInput::Text{input, std::nullopt}, caches).logits;
    out.vocabulary = logits.shape().back();
    return floats(logits);
  };
  auto caches = model.newCache(GenerateParameters());
  out.values = run(ids, caches);
  // Only the last position predicts the next token; the full prompt logits stay in values for
  // compare.
  std::vector<float> last(out.values.end() - out.vocabulary, out.values.end());
  for (int i = 0; i < generated; ++i) {
    out.greedy.push_back(argmax(last.data(), out.vocabulary));
    // Sorted on a copy, as last must keep its token order. The margin is the best logit minus the
    // second best, 0 for an exact tie, and needs a vocabulary of at least two.
    std::vector<float> sorted = last;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
    out.margins.push_back(sorted[0] - sorted[1]);
    // The last token needs no further pass, since nothing is generated after it.
    if (i + 1 < generated) last = run({out.greedy.back()}, caches);
  }
  return out;
}

// Collects the peer's warnings and errors for the exception texts. It sits at namespace scope
// because the log callback is a C function pointer, so its lambda can't capture. It isn't cleared
// between runs, so it may hold messages of an earlier one.
std::string peerLog;

// Loads the GGUF file and decodes the prompt twice: first for the logits of every position, then
// from an empty memory to generate count tokens. It doesn't stop at end tokens; that is left to
// the caller.
Logits runPeer(const std::string& path, const std::vector<int32_t>& ids, int count = generated) {
  llama_log_set([](ggml_log_level level, const char* text, void*) { if (level >= GGML_LOG_LEVEL_WARN) peerLog += text; }, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(path.c_str(), mp);
  if (!model) throw std::runtime_error("peer refused the file: " + peerLog);
  llama_context_params cp = llama_context_default_params();
  // Room for the prompt and all generated tokens, rounded up to a multiple of 64 and at least 128.
  // 20 + 32 tokens round to 64 and get 128; 100 + 50 get 192.
  const uint32_t contextSize = std::max<uint32_t>(128, uint32_t(ids.size() + size_t(count) + 63) / 64 * 64);
  // With batch and micro-batch as large as the context, the prompt always fits into one
  // llama_decode call.
  cp.n_ctx = cp.n_batch = cp.n_ubatch = contextSize, cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = 2;
  // Float32 caches keep keys and values from being rounded in half precision, which would
  // otherwise count as a difference between the engines.
  cp.type_k = cp.type_v = GGML_TYPE_F32;
  cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  llama_context* context = llama_init_from_model(model, cp);
  if (!context) throw std::runtime_error("peer made no context: " + peerLog);
  Logits out;
  out.vocabulary = llama_vocab_n_tokens(llama_model_get_vocab(model));
  llama_batch batch = llama_batch_init(int32_t(contextSize), 0, 1);
  // Decodes tokens at consecutive positions from start, all in sequence 0. Logits are requested
  // for each token or just the last one; only requested rows can be read afterwards.
  auto decode = [&](const std::vector<int32_t>& tokens, int32_t start, bool all) {
    batch.n_tokens = int32_t(tokens.size());
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
      batch.token[i] = tokens[i], batch.pos[i] = start + i, batch.n_seq_id[i] = 1, batch.seq_id[i][0] = 0;
      batch.logits[i] = all || i + 1 == batch.n_tokens;
    }
    if (llama_decode(context, batch) != 0) throw std::runtime_error("peer decode failed: " + peerLog);
  };
  decode(ids, 0, true);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The row belongs to the context and is overwritten by the next decode, so it is copied out
    // here.
    const float* row = llama_get_logits_ith(context, int32_t(i));
    out.values.insert(out.values.end(), row, row + out.vocabulary);
  }
  // The second pass starts at position 0 again, so the cells of the first one have to go;
  // otherwise the same positions would be in the memory twice.
  llama_memory_clear(llama_get_memory(context), true);
  decode(ids, 0, false);
  int32_t position = int32_t(ids.size());
  for (int i = 0; i < count; ++i) {
    // Index -1 is the last row with logits, which is the newest token both after the prompt and
    // after each single step.
    out.greedy.push_back(argmax(llama_get_logits_ith(context, -1), out.vocabulary));
    // The first generated token takes the position right after the prompt, 20 for a 20-token
    // prompt with positions 0 to 19.
    if (i + 1 < count) decode({out.greedy.back()}, position++, false);
  }
  llama_batch_free(batch);
  llama_free(context);
  llama_model_free(model);
  return out;
}

// Two significant digits: 0.00123 prints as "1.2e-03".
std::string format(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

// delta is the largest absolute logit difference and spread the range of our logits; the bounds
// apply to their ratio. topMismatches leaves out the positions that compare tolerates,
// firstMismatch stays -1 if there are none, and sameGreedy counts the leading tokens that agree.
struct Comparison {
  double delta = 0, spread = 0;
  int topMismatches = 0, firstMismatch = -1;
  size_t sameGreedy = 0;
  bool agree = false;
};

/// Strict: max |Δ| within `tolerance` (1e-3 unless the family says otherwise) of the spread of our logits, the same top-1 everywhere and the
/// same greedy tokens. Otherwise (the peer's 4-bit kernels round activations to 8 bits): within
/// 5e-2 of the spread, and the same top-1 wherever ours leads by more than twice max |Δ|.
/// `ties`: the top-1 and greedy decoding may part where our two best logits lie within twice max |Δ|.
Comparison compare(const Logits& ours, const Logits& peer, bool strict, bool ties, double tolerance) {
  // Everything below indexes both lists with our sizes, so unequal shapes have to stop here.
  if (ours.vocabulary != peer.vocabulary || ours.values.size() != peer.values.size())
    throw std::runtime_error("logit shapes differ: ours " + std::to_string(ours.values.size()) + " over a vocabulary of " +
                             std::to_string(ours.vocabulary) + ", the peer's " + std::to_string(peer.values.size()) +
                             " over " + std::to_string(peer.vocabulary));
  Comparison c;
  const auto [low, high] = std::minmax_element(ours.values.begin(), ours.values.end());
  c.spread = *high - *low;
  for (size_t i = 0; i < ours.values.size(); ++i) c.delta = std::max(c.delta, double(std::fabs(ours.values[i] - peer.values[i])));
  // Goes to stderr, so the table row on stdout stays the same with or without the variable.
  if (std::getenv("PEER_CHECK_POSITIONS")) // max |Δ| of every position, to see where a difference starts
    for (int p = 0; p < promptLength; ++p) {
      double d = 0;
      for (int64_t v = 0; v < ours.vocabulary; ++v)
        d = std::max(d, double(std::fabs(ours.values[p * ours.vocabulary + v] - peer.values[p * ours.vocabulary + v])));
      std::cerr << "position " << p << ": max |Δ| " << d << "\n";
    }
  for (int p = 0; p < promptLength; ++p) {
    const float* a = ours.values.data() + p * ours.vocabulary;
    const float* b = peer.values.data() + p * ours.vocabulary;
    const int32_t top = argmax(a, ours.vocabulary), peerTop = argmax(b, ours.vocabulary);
    // Two logits can each shift by up to delta in opposite directions, so a lead of up to twice
    // delta can be lost: with delta 0.01 a lead of 0.015 may flip. In strict mode without ties any
    // different top token counts.
    if (top == peerTop || ((!strict || ties) && a[top] - a[peerTop] <= 2 * c.delta)) continue;
    if (c.firstMismatch < 0) c.firstMismatch = p;
    ++c.topMismatches;
  }
  while (c.sameGreedy < ours.greedy.size() && ours.greedy[c.sameGreedy] == peer.greedy[c.sameGreedy]) ++c.sameGreedy;
  // Only the first differing step is judged, since from there on the two engines continue
  // different texts. The size test comes first and keeps the margins index in range.
  const bool greedyAgrees = c.sameGreedy == ours.greedy.size() ||
                            (ties && ours.margins[c.sameGreedy] <= 2 * c.delta);
  // With a spread of 12 and a tolerance of 1e-3, strict mode allows a delta of 0.012, the other
  // mode 0.6. Greedy tokens decide nothing outside strict mode; they are only reported.
  c.agree = c.delta <= (strict ? tolerance : 5e-2) * c.spread && c.topMismatches == 0 && (!strict || greedyAgrees);
  return c;
}

/// --real: a real checkpoint through the model's own processor, greedily, and the peer on the
/// same prompt ids.
int realMain(int argc, char** argv) {
  // main passes argv on without the program name, so argv[0] is "--real" and four entries mean
  // three arguments.
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: peer-check --real <model-dir> <conversation.json> <tokens> [<peer.gguf>]\n";
    return 2;
  }
  try {
    const std::string directory = argv[1];
    const json conversation = json::parse(std::ifstream(argv[2]));
    const int count = std::atoi(argv[3]);
    const json config = json::parse(std::ifstream(fs::path(directory) / "config.json"));
    const auto configuration = ResolvedModelConfiguration::forDirectory(directory);
    // A vision_config entry selects the vision-language factory, whose processor can take the
    // image.
    ModelContext context = config.contains("vision_config")
                               ? VLMModelFactory::shared().load(configuration, HuggingFaceTokenizerLoader())
                               : LLMModelFactory::shared().load(configuration, HuggingFaceTokenizerLoader());
    std::vector<Chat::Message> chat;
    const auto& messages = conversation.at("messages");
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto role = chatRole(messages[i].at("role").get<std::string>());
      if (!role) throw std::runtime_error("unknown role " + messages[i].at("role").dump());
      Chat::Message message(*role, messages[i].at("content").get<std::string>());
      if (i + 1 == messages.size() && conversation.contains("image"))
        message.images.push_back(UserInputImage::url(conversation.at("image").get<std::string>()));
      chat.push_back(std::move(message));
    }
    const LMInput input = context.processor->prepare(UserInput::fromChat(std::move(chat)));
    // Flattened, since the processor's token array may have a batch dimension while the peer takes
    // a plain list.
    const auto prompt = tensor::reshape(tensor::asType(input.text.tokens, tensor::int64), {-1}).toVector<int64_t>();
    GenerateParameters parameters;
    // Temperature 0 makes the generation greedy, which is what runPeer does with argmax; sampling
    // would make the two lists incomparable.
    parameters.temperature = 0;
    parameters.maxTokens = count;
    std::vector<TokenId> ours;
    // The callback always asks for more, so the end is decided by the token limit or by generate
    // itself.
    generate(input, parameters, context, [&](TokenId token) {
      ours.push_back(token);
      return GenerateDisposition::more;
    });
    json out = {{"prompt_ids", prompt}, {"ours", ours}};
    if (argc == 5) {
      const std::vector<int32_t> ids(prompt.begin(), prompt.end());
      std::vector<int32_t> peer = runPeer(argv[4], ids, count).greedy;
      const auto& eos = context.configuration.eosTokenIds;
      // runPeer generates the full count, so its list is cut before the first end token. If there
      // is none, find_if returns the end and nothing is erased.
      peer.erase(std::find_if(peer.begin(), peer.end(), [&](int32_t t) { return eos.count(t) > 0; }), peer.end());
      out["peer"] = peer;
    }
    std::cout << out.dump() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "peer-check --real: " << error.what() << "\n" << peerLog;
    return 1;
  }
}

} // namespace

int main(int argc, char** argv) {
  // Both modes have to be picked out before the argument count is checked below, where "--vision"
  // or "--real" would be taken for a family name or rejected.
  if (argc >= 2 && std::string(argv[1]) == "--vision") return visionMain(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "--real") return realMain(argc - 1, argv + 1);
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& f : families()) std::cout << f.name << "\n";
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--names") { // our parameter names, for writing a family's rules
    for (const auto& f : families())
      if (f.name == argv[2])
        for (const auto& [name, array] :
             (f.vision ? visionModel(f.config)
                       : LLMTypeRegistry::shared().createModel(f.config.dump(), f.config["model_type"].get<std::string>()))
                 ->parameters()) {
          std::cout << name;
          for (auto d : array.shape()) std::cout << " " << d;
          std::cout << "\n";
        }
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: peer-check --list | --names <family> | <family> <32|4> <work-dir>\n";
    return 2;
  }
  const std::string name = argv[1];
  // Text that isn't a number gives 0, which the check below rejects along with every value other
  // than 32 and 4.
  const int bits = std::atoi(argv[2]);
  auto found = std::find_if(families().begin(), families().end(), [&](const Family& f) { return f.name == name; });
  if (found == families().end() || (bits != 32 && bits != 4)) {
    std::cerr << "peer-check: unknown family or bit count\n";
    return 2;
  }
  const Family& family = *found;
  const std::string label = bits == 32 ? family.name : family.name + " (4-bit)";
  try {
    // Each family and bit count has its own subdirectory, which is emptied first so that no file
    // of an earlier run is picked up. Only this subdirectory is deleted, not the given work
    // directory.
    const fs::path work = fs::path(argv[3]) / (family.name + "-" + std::to_string(bits));
    fs::remove_all(work);
    fs::create_directories(work);
    // The text factory is given a tokenizer loader, so the directory needs tokenizer files even
    // though the prompt consists of ids. Each temporary stream closes at the end of its statement,
    // so the files are complete before anything reads them.
    std::ofstream(work / "tokenizer.json") << R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "b": 2}, "unk_token": "<unk>"}})";
    std::ofstream(work / "tokenizer_config.json") << R"({"unk_token": "<unk>"})";
    RandomModelDirectoryOptions options;
    options.bits = bits;
    // Must stay 32: peerWeight rejects any other group size, because a GGUF 4-bit block holds 32
    // values.
    options.groupSize = 32;
    options.scale = 0.15f;
    options.normScale = 0.1f;
    options.seed = 7;
    options.float32Base = true;
    if (family.vision) writeRandomModelDirectory(work.string(), family.config, *visionModel(family.config), options);
    else writeRandomModelDirectory(work.string(), family.config, options);
    // Both sides start from this one file, so any difference in the logits comes from the engines
    // or from the name and layout rules, not from the numbers.
    auto weights = tensor::loadArrays((work / "model.safetensors").string());
    auto matches = [](const std::string& name, const std::vector<std::string>& patterns) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::string& p) { return std::regex_search(name, std::regex(p)); });
    };
    if (!family.absent.empty() || !family.nearOne.empty()) {
      // The file is saved again after these edits and before runOurs loads it, so our model and
      // the GGUF file see the same changed set of tensors.
      std::erase_if(weights, [&](const auto& entry) { return matches(entry.first, family.absent); });
      for (auto& [name, array] : weights)
        if (matches(name, family.nearOne)) array = tensor::add(array, tensor::Array(1.0f, array.dtype()));
      tensor::saveSafetensors((work / "model.safetensors").string(), weights, {{"format", "mlx"}});
    }
    const bool ties = !family.peerRounding.empty();
    const auto ids = promptIds(textConfig(family).at("vocab_size").get<int64_t>());
    const Logits ours = runOurs(family, work.string(), ids);
    writeGguf(family, weights, (work / "peer.gguf").string(), false);
    // Float checkpoints are compared strictly. 4-bit ones get the wider bounds here and face the
    // strict ones in the dequantized run below.
    const Comparison peer = compare(ours, runPeer((work / "peer.gguf").string(), ids), bits == 32, ties, family.tolerance);

    std::ostringstream note;
    note << "spread " << format(peer.spread) << ", greedy " << peer.sameGreedy << "/" << generated;
    if (peer.topMismatches) note << ", top-1 differs at " << peer.topMismatches << " positions from " << peer.firstMismatch;
    bool agree = peer.agree;
    if (bits == 4) {
      // The same weights dequantized to float32 must agree as strictly as the float checkpoints:
      // that separates our 4-bit arithmetic from the peer's 8-bit rounding of activations.
      writeGguf(family, weights, (work / "peer-f32.gguf").string(), true);
      const Comparison exact = compare(ours, runPeer((work / "peer-f32.gguf").string(), ids), true, ties, family.tolerance);
      note << "; dequantized: max Δ " << format(exact.delta / exact.spread) << ", greedy " << exact.sameGreedy << "/"
           << generated;
      if (exact.topMismatches) note << ", top-1 differs at " << exact.topMismatches << " positions";
      // A 4-bit family passes only if both runs agree; the second one is compared with the same
      // logits of ours.
      agree = agree && exact.agree;
    }
    if (ties) note << "; peer rounds: " << family.peerRounding;
    if (!family.note.empty()) note << "; " << family.note;
    // The difference is printed relative to the spread, so rows of different families are
    // comparable. The exit status is 0 only for "agree".
    std::cout << label << " | " << (agree ? "agree" : "DIFFER") << " | " << format(peer.delta / peer.spread) << " | "
              << note.str() << std::endl;
    return agree ? 0 : 1;
  } catch (const std::exception& error) {
    // Peer log text inside the message can hold line breaks, which would split the table row.
    std::string what = error.what();
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cout << label << " | ERROR | - | " << what << std::endl;
    return 1;
  }
}
