/*
 * Moves an adapter between files, memory and a live model. Both directory readers end in the same
 * form, a configuration plus tensors keyed by path from the model root, so load, fuse, unload and
 * save treat a PEFT adapter like one of the own format. load checks the tensors, installs fresh
 * adapter layers and fills them; fuse builds on load, and unload finds the layers again through
 * the same configuration. The PEFT side rests on two renamings that undo each other, and fromPEFT
 * refuses what the configuration cannot express before it renames a tensor.
 */
#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"

#include "PellucorCommon/Adapters/LoRA/LoRAAttachment.h"
#include "PellucorCommon/Adapters/LoRA/LoRALayer.h"
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/io/AtomicFileWriter.h"
#include "Tensor/io/Safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace pellucor {

using tensor::nn::ArrayMap;

namespace {

// Adapter configuration files are small; anything larger is not one.
constexpr std::streamsize maximumConfigurationBytes = 16 << 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("The file \"" + path + "\" couldn't be opened.");
  in.seekg(0, std::ios::end);
  std::streamsize size = in.tellg();
  // tellg gives -1 on failure, and this check has to come before the cast to size_t, where that
  // would become a huge length. The limit is 16777216 bytes (16 MiB), and a file of exactly that
  // size still passes.
  if (size < 0 || size > maximumConfigurationBytes)
    throw std::runtime_error("The file \"" + path + "\" is too large to be an adapter configuration.");
  in.seekg(0);
  std::string text(size_t(size), '\0');
  if (!in.read(text.data(), size)) throw std::runtime_error("The file \"" + path + "\" couldn't be read.");
  return text;
}

nlohmann::json parseJson(const std::string& text) {
  // With exceptions turned off, bad input gives a discarded value, so callers see a DecodingError
  // as they do for a wrong field, not the library's own exception.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  return json;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // An empty directory gives the bare name, relative to the working directory, and not "/name" at
  // the root.
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The throwing form of the cast. unload makes its own, because it must not throw and simply leaves
// such a model alone.
LoRAModel& loraModel(LanguageModel& model) {
  auto* adopter = dynamic_cast<LoRAModel*>(&model);
  if (!adopter) throw ModelAdapterError::incompatibleModelType();
  return *adopter;
}

// One walk serves both fusing and reverting: the member pointer says which of the two each adapter
// layer is asked for. A selected layer that is not an adapter gives nullptr and stays in place, so
// a model without adapters yields an empty list and apply then does nothing.
lora::Replacements layerReplacements(LoRAModel& model, const LoRAConfiguration& c,
                                     tensor::nn::ModulePtr (LoRALayer::*operation)() const) {
  return lora::replacements(lora::selectedBlocks(model, c.numLayers), lora::selectedKeys(model, c),
                            [operation](const std::string&, const tensor::nn::ModulePtr& layer) -> tensor::nn::ModulePtr {
                              if (auto* adapter = dynamic_cast<LoRALayer*>(layer.get())) return (adapter->*operation)();
                              return nullptr;
                            });
}

void writeJson(const std::string& path, const nlohmann::json& json) {
  // Serialised before the writer exists, so a failure in dump, for example on text that is not
  // UTF-8, touches no file.
  std::string text = json.dump(2) + "\n";
  tensor::AtomicFileWriter writer(path);
  writer.write(text.data(), text.size());
  writer.commit();
}

// The two suffixes have the same length, 14 characters; renamePEFTWeights depends on this when it
// cuts either of them by the length of the first.
const std::string peftPrefix = "base_model.model.", peftA = ".lora_A.weight", peftB = ".lora_B.weight";

} // namespace

// ---- PEFT ------------------------------------------------------------------------------------

PEFTAdapterConfiguration PEFTAdapterConfiguration::decode(const nlohmann::json& json) {
  if (!json.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected to decode a dictionary.");
  // A JSON null counts as absent: an optional key then keeps its default and a required one throws
  // keyNotFound.
  auto field = [&](const char* key, bool required) -> const nlohmann::json* {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
      if (required)
        throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key \"") + key + "\".");
      return nullptr;
    }
    return &*it;
  };
  auto mismatch = [](const char* key, const char* what) {
    return DecodingError(DecodingError::Kind::typeMismatch, key, std::string("Expected to decode ") + what + ".");
  };
  PEFTAdapterConfiguration c;
  if (auto* v = field("peft_type", false)) {
    if (!v->is_string()) throw mismatch("peft_type", "a string");
    c.peftType = v->get<std::string>();
  }
  const nlohmann::json* r = field("r", true);
  c.r = decodeAdapterInteger(*r, "r");
  // A rank of 0 passes; fromPEFT gives such an adapter a scale of 0 and so never divides by it.
  if (c.r < 0 || c.r > maximumLoRARank)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "r", "PEFT LoRA rank must be between 0 and " + std::to_string(maximumLoRARank));
  const nlohmann::json* alpha = field("lora_alpha", true);
  if (!alpha->is_number()) throw mismatch("lora_alpha", "a number");
  c.loraAlpha = decodeFloat32(*alpha, "lora_alpha");
  if (auto* v = field("lora_dropout", false)) {
    if (!v->is_number()) throw mismatch("lora_dropout", "a number");
    c.loraDropout = decodeFloat32(*v, "lora_dropout");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(c.loraDropout >= 0.0f && c.loraDropout < 1.0f))
      throw DecodingError(DecodingError::Kind::dataCorrupted, "lora_dropout", "PEFT LoRA dropout must be in the range [0, 1)");
  }
  const nlohmann::json* targets = field("target_modules", true);
  // Only the array form is taken; a single string, which PEFT also permits here, is a type
  // mismatch.
  if (!targets->is_array()) throw mismatch("target_modules", "an array");
  for (const auto& t : *targets) {
    if (!t.is_string()) throw mismatch("target_modules", "an array of strings");
    c.targetModules.push_back(t.get<std::string>());
  }
  if (auto* v = field("use_dora", false)) {
    if (!v->is_boolean()) throw mismatch("use_dora", "a boolean");
    c.useDora = v->get<bool>();
  }
  if (auto* v = field("use_rslora", false)) {
    if (!v->is_boolean()) throw mismatch("use_rslora", "a boolean");
    c.useRslora = v->get<bool>();
  }
  // Values that mean "nothing extra" pass: an empty list, a bias of "none", a lora_bias of false.
  // Anything else, even of an unexpected type, is recorded here and not thrown, and fromPEFT
  // refuses the adapter because of it. When several keys apply, the last one checked is the one
  // named: with modules_to_save filled and bias "all", the text is "bias=all".
  if (auto* v = field("modules_to_save", false); v && !(v->is_array() && v->empty()))
    c.extraTrainedWeights = "modules_to_save";
  if (auto* v = field("bias", false); v && !(v->is_string() && v->get<std::string>() == "none"))
    c.extraTrainedWeights = "bias=" + (v->is_string() ? v->get<std::string>() : v->dump());
  if (auto* v = field("lora_bias", false); v && !(v->is_boolean() && !v->get<bool>()))
    c.extraTrainedWeights = "lora_bias=" + v->dump();
  if (auto* v = field("trainable_token_indices", false); v && !(v->is_array() && v->empty()) &&
                                                         !(v->is_object() && v->empty()))
    c.extraTrainedWeights = "trainable_token_indices";
  for (const char* key : {"rank_pattern", "alpha_pattern"})
    if (auto* v = field(key, false)) {
      if (!v->is_object()) throw mismatch(key, "a dictionary");
      // An empty dictionary sets no exceptions and is accepted; one filled dictionary of the two
      // is enough to set the flag.
      c.perModulePatterns = c.perModulePatterns || !v->empty();
    }
  return c;
}

// useRslora is not written, and decode reads its absence as false. That fits the alpha savePEFT
// computes, which is meant to be divided by r.
nlohmann::json PEFTAdapterConfiguration::encode() const {
  return {{"peft_type", peftType},         {"r", r},
          {"lora_alpha", loraAlpha},       {"lora_dropout", loraDropout},
          {"target_modules", targetModules}, {"use_dora", useDora}};
}

namespace {

/// A decimal integer of 64 bits with an optional sign ("7", "+7", "-7"), nothing else.
bool isDecimalInteger(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand. "+-7" then has to
  // be refused explicitly, because the "-7" that remains would parse.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return false;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "7a" parses without an error but stops early, while a number beyond 64
  // bits reports an error.
  return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<std::string> stripLayerPrefix(const std::string& path) {
  std::vector<std::string> pieces = tensor::nn::splitPath(path);
  if (pieces.size() < 3) return std::nullopt;
  // The first "layers" piece followed by an integer decides. For "model.layers.3.mlp.down_proj"
  // that is i = 1, and the pieces from index 3 on are joined to "mlp.down_proj".
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i] != "layers" || !isDecimalInteger(pieces[i + 1])) continue;
    std::string key;
    for (size_t j = i + 2; j < pieces.size(); ++j) key += (key.empty() && j == i + 2 ? "" : ".") + pieces[j];
    if (key.empty()) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

// PEFT stores A as rank × inputs and B as outputs × rank. At rank 8 on a layer from 1024 to 4096
// values, the transposed tensors are 1024 × 8 and 8 × 4096.
std::pair<ArrayMap, std::vector<std::string>> renamePEFTWeights(const ArrayMap& weights) {
  const std::string &prefix = peftPrefix, &a = peftA, &b = peftB;
  ArrayMap mapped;
  std::set<std::string> keys;
  for (const auto& [original, array] : weights) {
    // The prefix is optional; a name without it is taken as a path from the model root already.
    std::string name = original.rfind(prefix, 0) == 0 ? original.substr(prefix.size()) : original;
    std::string suffix;
    if (name.ends_with(a)) suffix = ".lora_a";
    else if (name.ends_with(b)) suffix = ".lora_b";
    else continue;
    std::string path = name.substr(0, name.size() - a.size());
    // Dense, like the tensors of the own format, so the adapter products take the same kernels.
    mapped[path + suffix] = tensor::contiguous(tensor::transpose(array));
    // The set merges the same module across blocks and its two matrices: q_proj adapted in two
    // blocks gives four tensors but one key. A tensor outside a numbered block is still mapped and
    // only adds no key.
    if (auto key = stripLayerPrefix(path)) keys.insert(*key);
  }
  return {std::move(mapped), {keys.begin(), keys.end()}};
}

ArrayMap peftWeights(const ArrayMap& parameters) {
  ArrayMap out;
  for (const auto& [path, array] : parameters) {
    size_t dot = path.rfind('.');
    std::string leaf = dot == std::string::npos ? path : path.substr(dot + 1);
    // A bare "lora_a" is refused too, since without a module path in front there is nothing to
    // build a PEFT name from.
    if (dot == std::string::npos || (leaf != "lora_a" && leaf != "lora_b"))
      throw ModelAdapterError::unsupportedAdapterType("'" + path + "' has no PEFT LoRA name (DoRA adapters are not written as PEFT)");
    out[peftPrefix + path.substr(0, dot) + (leaf == "lora_a" ? peftA : peftB)] = tensor::transpose(array);
  }
  return out;
}

// ---- LoRAContainer -----------------------------------------------------------------------------

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, ArrayMap parameters)
    : configuration_(std::move(configuration)), parameters_(std::move(parameters)) {
  // Pending work, such as the transposes made by renamePEFTWeights, is carried out here in a
  // single eval call over the whole list, which is skipped when there are no tensors.
  std::vector<tensor::Array> arrays;
  for (const auto& [path, array] : parameters_) arrays.push_back(array);
  if (!arrays.empty()) tensor::eval(arrays);
}

LoRAContainer LoRAContainer::from(const std::string& directory) {
  // Decoded first, so a bad configuration fails before the tensor file is read.
  LoRAConfiguration configuration =
      LoRAConfiguration::decode(parseJson(readFile(joinPath(directory, "adapter_config.json"))));
  ArrayMap tensors = tensor::loadArrays(joinPath(directory, "adapters.safetensors"));
  return LoRAContainer(std::move(configuration), std::move(tensors));
}

LoRAContainer LoRAContainer::fromPEFT(const std::string& directory, int64_t numLayers) {
  PEFTAdapterConfiguration peft =
      PEFTAdapterConfiguration::decode(parseJson(readFile(joinPath(directory, "adapter_config.json"))));
  // Upper-cased for the comparison only, so "lora" and "LoRA" pass while the error shows the type
  // as the file spells it. The lambda takes unsigned char because toupper is undefined for
  // negative values other than EOF.
  std::string upper = peft.peftType;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (upper != "LORA")
    throw ModelAdapterError::unsupportedAdapterType("PEFT adapter type " + peft.peftType + " (only LORA is supported)");
  if (peft.useDora) throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with use_dora=true");
  // One rank and one scale serve every adapted layer here: a per-module pattern would load with
  // the wrong scale (or fail on the tensors' shapes).
  if (peft.perModulePatterns)
    throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with rank_pattern or alpha_pattern");
  // Weights trained beside the low-rank matrices (whole modules, biases) would be left out.
  if (!peft.extraTrainedWeights.empty())
    throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with " + peft.extraTrainedWeights);
  // The count comes from the caller, not from the file, and has to reach every block the file has
  // tensors for. With 32 adapted blocks and numLayers 16, the entries of blocks 0 to 15 find no
  // adapter layer in a plain model and load fails.
  if (numLayers < 0) throw DecodingError(DecodingError::Kind::dataCorrupted, "num_layers", "num_layers must not be negative");
  ArrayMap weights = tensor::loadArrays(joinPath(directory, "adapter_model.safetensors"));
  // What PEFT trained in the embedding and output tables keeps names of its own; dropped, the
  // adapted model would embed (and score) every token as the base model does.
  for (const auto& [name, array] : weights) {
    const std::vector<std::string> pieces = tensor::nn::splitPath(name);
    for (const std::string& piece : pieces) {
      if (piece == "lora_embedding_A" || piece == "lora_embedding_B")
        throw ModelAdapterError::unsupportedAdapterType("PEFT LORA on embedding layers (lora_embedding_A/lora_embedding_B)");
      if (piece == "trainable_tokens_delta")
        throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with trainable_token_indices");
    }
    // A table saved whole is known by its last two pieces, as in
    // "base_model.model.lm_head.weight". It has neither LoRA suffix, so without this test
    // renamePEFTWeights would drop it silently.
    if (pieces.size() >= 2 && pieces.back() == "weight" &&
        (pieces[pieces.size() - 2] == "embed_tokens" || pieces[pieces.size() - 2] == "lm_head"))
      throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with saved embedding layers (embed_tokens/lm_head weights)");
  }
  auto [mapped, keys] = renamePEFTWeights(weights);
  LoRAConfiguration configuration;
  configuration.numLayers = numLayers;
  configuration.fineTuneType = FineTuneType::lora;
  // With lora_alpha 32 and r 16 the scale below is 32 / 16 = 2, or 32 / √16 = 8 with use_rslora.
  configuration.loraParameters.rank = peft.r;
  // lora_alpha / r, or over √r where PEFT scales rank-stabilised ("use_rslora"). A rank of 0 has
  // no meaningful scale; the adapter then adds nothing anyway.
  configuration.loraParameters.scale =
      peft.r > 0 ? peft.loraAlpha / (peft.useRslora ? std::sqrt(float(peft.r)) : float(peft.r)) : 0.0f;
  configuration.loraParameters.dropout = peft.loraDropout;
  // Taken from the tensor names and not from target_modules, whose entries may be bare names such
  // as "q_proj", while the walk over a block needs full paths such as "self_attn.q_proj".
  configuration.loraParameters.keys = keys;
  return LoRAContainer(std::move(configuration), std::move(mapped));
}

LoRAContainer LoRAContainer::from(LanguageModel& model, const LoRAConfiguration& configuration) {
  LoRAModel& adopter = loraModel(model);
  // Built before the model is changed, so a layer that cannot carry an adapter throws while
  // nothing is frozen or swapped yet.
  lora::Replacements list = lora::adapterReplacements(lora::selectedBlocks(adopter, configuration.numLayers),
                                                      lora::selectedKeys(adopter, configuration), configuration);
  // Freezing has to come before the swap: the adapter layers enter afterwards and stay trainable,
  // so trainableParameters returns just their tensors. In the other order they would be frozen
  // with the rest.
  model.freeze();
  lora::apply(list, model);
  return LoRAContainer(configuration, model.trainableParameters());
}

void LoRAContainer::save(const std::string& directory) const {
  tensor::saveSafetensors(joinPath(directory, "adapters.safetensors"), parameters_);
  writeJson(joinPath(directory, "adapter_config.json"), configuration_.encode());
}

void LoRAContainer::savePEFT(const std::string& directory) const {
  if (configuration_.fineTuneType != FineTuneType::lora)
    throw ModelAdapterError::unsupportedAdapterType("PEFT is written for LoRA adapters only, not DoRA");
  ArrayMap weights = peftWeights(parameters_);
  PEFTAdapterConfiguration peft;
  peft.r = configuration_.loraParameters.rank;
  // Undoes the division in fromPEFT: a scale of 2 at rank 16 gives an alpha of 32.
  peft.loraAlpha = configuration_.loraParameters.scale * float(peft.r);
  peft.loraDropout = configuration_.loraParameters.dropout;
  // Running the exported names back through the renaming lists the modules that really have
  // tensors, which can be fewer than the configured keys.
  peft.targetModules = renamePEFTWeights(weights).second;
  nlohmann::json json = peft.encode();
  // PEFT scales by lora_alpha / r; the alpha is written from the float scale so that the
  // loader's division gives the scale back.
  json["lora_alpha"] = double(peft.loraAlpha);
  std::set<int64_t> layers;
  for (const auto& [path, array] : parameters_) {
    std::vector<std::string> pieces = tensor::nn::splitPath(path);
    // "model.layers.30.self_attn.q_proj.lora_a" adds 30, and the break keeps a nested "layers"
    // piece from adding a second index. The bound is written as i + 1 < size() because size() - 1
    // would wrap around for an empty list.
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
      if (pieces[i] == "layers" && !pieces[i + 1].empty() &&
          std::all_of(pieces[i + 1].begin(), pieces[i + 1].end(), [](unsigned char c) { return std::isdigit(c); })) {
        layers.insert(std::stoll(pieces[i + 1]));
        break;
      }
  }
  json["layers_to_transform"] = std::vector<int64_t>(layers.begin(), layers.end());
  json["task_type"] = "CAUSAL_LM";
  json["bias"] = "none";
  json["fan_in_fan_out"] = false;
  json["inference_mode"] = true;
  // Names and configuration are complete by now, so an adapter that is refused leaves the
  // directory untouched.
  tensor::saveSafetensors(joinPath(directory, "adapter_model.safetensors"), weights);
  writeJson(joinPath(directory, "adapter_config.json"), json);
}

void LoRAContainer::load(LanguageModel& model) const {
  LoRAModel& adopter = loraModel(model);
  // Only adapter tensors may come from an adapter file: a base weight is never overwritten.
  for (const auto& [path, array] : parameters_) {
    // The last dotted piece, or the whole name when it has no dot. An entry such as
    // "model.layers.0.mlp.up_proj.weight" is refused here, before a layer is swapped, so no
    // rollback is needed.
    std::string leaf = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    if (leaf != "lora_a" && leaf != "lora_b" && leaf != "m")
      throw tensor::nn::ModuleError("update", "Unused parameter '" + path + "': it is not an adapter parameter");
    if (!tensor::isFloating(array.dtype()))
      throw tensor::nn::ModuleError("update", "Parameter '" + path + "' must hold floating-point values, not " +
                                                  tensor::dtypeName(array.dtype()));
  }
  lora::Replacements list = lora::adapterReplacements(lora::selectedBlocks(adopter, configuration_.numLayers),
                                                      lora::selectedKeys(adopter, configuration_), configuration_);
  // Has to be taken before apply: afterwards the blocks hold the new layers, and the catch below
  // would put those back in place of the old ones.
  lora::Replacements previous = lora::originals(list);
  lora::apply(list, model);
  try {
    // Adapter tensors without a file entry keep their fresh values; every entry must name an
    // adapter parameter of the right shape.
    model.update(parameters_, tensor::nn::Verify::noUnusedKeys | tensor::nn::Verify::shapeMismatch);
  } catch (...) {
    // previous kept the old modules alive, so the very same objects return with their weights, and
    // values already written into the fresh layers go away with those layers.
    lora::apply(previous, model);
    throw;
  }
}

void LoRAContainer::fuse(LanguageModel& model) const {
  LoRAModel& adopter = loraModel(model);
  // Has to run before the walk below, which finds the new adapter layers through the same
  // configuration. On plain layers the walk would get nullptr each time and fuse nothing. If load
  // throws, fusing never starts.
  load(model);
  lora::apply(layerReplacements(adopter, configuration_, &LoRALayer::fused), model);
}

void LoRAContainer::unload(LanguageModel& model) const noexcept {
  auto* adopter = dynamic_cast<LoRAModel*>(&model);
  // No error here: a model that is no LoRAModel cannot have been given layers by load.
  if (!adopter) return;
  try {
    // Layers are matched by path and type, not by who installed them, so adapters that another
    // container put under the same paths are reverted too. After fuse the layers are plain and
    // this changes nothing.
    lora::apply(layerReplacements(*adopter, configuration_, &LoRALayer::reverted), model);
  } catch (...) {
    // Reverting only rebuilds layers from tensors they already hold; nothing to report.
  }
}

} // namespace pellucor
