/*
 * Renames and reshapes a Qwen checkpoint's tensors for two consumers. For the target model,
 * targetWeights and prepareTarget drop the multi-token-prediction names, and prepareTarget also
 * brings the rest to one naming scheme. For the drafter, prepare selects the head, settles whether
 * its norms are offsets or scales, then gathers the experts of each layer under "switch_mlp". The
 * expert helpers edit prepare's local checkpoint in place and carry quantization settings along
 * with the weights: merge under the new name, store the tensors, then remove the old entries. A
 * destination that is already taken is refused as an ambiguous layout.
 */
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"

#include "PellucorCommon/Loading/CheckpointNameMapping.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace pellucor {

using tensor::Array;
using Policy = Qwen35CheckpointPolicy;
using Quantization = BaseConfiguration::Quantization;

// ---- Errors --------------------------------------------------------------------------------

Policy::LoadingError Policy::LoadingError::unsupportedNormConvention(const std::string& value) {
  return {Kind::unsupportedNormConvention, "Unsupported Qwen MTP norm convention '" + value + "'."};
}
Policy::LoadingError Policy::LoadingError::incompleteExperts(const std::string& key) {
  return {Kind::incompleteExperts, "Incomplete or incompatible Qwen MTP experts at '" + key + "'."};
}
Policy::LoadingError Policy::LoadingError::conflictingExpertQuantization(const std::string& destination) {
  return {Kind::conflictingExpertQuantization,
          "Qwen MTP experts at '" + destination + "' have different quantization settings."};
}
Policy::LoadingError Policy::LoadingError::ambiguousLayout() {
  return {Kind::ambiguousLayout, "Checkpoint contains competing Qwen MTP layouts or aliases."};
}
Policy::LoadingError Policy::LoadingError::conflictingNormConventions() {
  return {Kind::conflictingNormConventions, "Qwen MTP norm tensors declare conflicting conventions."};
}

// ---- Constants -----------------------------------------------------------------------------

const CheckpointComponent& Policy::visionComponent() {
  static const CheckpointComponent component{"vision_tower", {"vision_tower", "model.visual", "visual"}, "vision_tower", {}};
  return component;
}

const std::map<std::string, std::vector<CheckpointComponent>>& Policy::components() {
  static const std::map<std::string, std::vector<CheckpointComponent>> table{{"vision", {visionComponent()}}};
  return table;
}

const std::vector<std::string>& Policy::excludedTargetNamespaces() {
  static const std::vector<std::string> namespaces{"mtp", "language_model.mtp"};
  return namespaces;
}

const CheckpointComponent& Policy::mtpComponent() {
  // The head is looked up under the same two names that the target side drops, so one list governs
  // both.
  static const CheckpointComponent component{
      "Qwen MTP", excludedTargetNamespaces(), "mtp",
      {"model", "language_model.model", "language_model.lm_head", "lm_head", "vision_tower", "visual"}};
  return component;
}

Policy Policy::forModelType(const std::string& modelType, bool preconvertedNorms) {
  // Any other model type, an unknown one included, falls back to the embedded layout.
  bool standalone = modelType == "qwen3_5_mtp" || modelType == "qwen3_8_mtp";
  return Policy(standalone ? Layout::standalone : Layout::embedded, preconvertedNorms);
}

std::vector<std::string> Policy::excludedCheckpointNamespaces() const {
  if (layout == Layout::standalone) return {};
  return mtpComponent().excludedNamespaces;
}

// ---- Target --------------------------------------------------------------------------------

std::map<std::string, Array> Policy::targetWeights(std::map<std::string, Array> weights) {
  std::erase_if(weights, [](const auto& entry) {
    for (const auto& ns : excludedTargetNamespaces())
      if (isUnderPrefix(entry.first, ns)) return true;
    return false;
  });
  return weights;
}

ModelCheckpoint Policy::prepareTarget(const ModelCheckpoint& checkpoint, TargetLayout layout) {
  using M = CheckpointNameMapping;
  M mapping;
  // The narrower prefixes "model.visual" and "model.language_model" are listed ahead of the bare
  // "model", which would also cover them. Keep that order when adding rules.
  for (const auto& ns : excludedTargetNamespaces()) mapping.rules.push_back(M::ExcludePrefix{ns});
  if (layout == TargetLayout::vision) {
    mapping.rules.push_back(M::ReplacePrefix{"model.visual", "vision_tower"});
    mapping.rules.push_back(M::ReplacePrefix{"visual", "vision_tower"});
  } else {
    // Text layouts have no place for the vision tensors, so they are dropped under all three of
    // their names.
    for (const char* ns : {"vision_tower", "model.visual", "visual"}) mapping.rules.push_back(M::ExcludePrefix{ns});
  }
  mapping.rules.push_back(M::ReplacePrefix{"model.language_model", "model"});
  if (layout == TargetLayout::text) {
    mapping.rules.push_back(M::ReplacePrefix{"language_model", ""});
  } else {
    mapping.rules.push_back(M::ReplacePrefix{"model", "language_model.model"});
    mapping.rules.push_back(M::ReplacePrefix{"lm_head", "language_model.lm_head"});
  }
  return checkpoint.mapNames(mapping);
}

// ---- MTP head ------------------------------------------------------------------------------

namespace {

bool isNormKey(const std::string& key) {
  // Matching by suffix makes the test independent of the layer number:
  // "mtp.layers.0.input_layernorm.weight" and the same norm of layer 5 both match.
  static const char* suffixes[] = {"mtp.norm.weight", "mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                                   ".input_layernorm.weight", ".post_attention_layernorm.weight", ".q_norm.weight",
                                   ".k_norm.weight"};
  for (const char* s : suffixes)
    if (key.ends_with(s)) return true;
  return false;
}

/// The setting of one module: absent means unquantized.
std::optional<Quantization> settingOf(const BaseConfiguration::PerLayerQuantization& plan, const std::string& module) {
  // An entry for the module wins over the plan's default even when it is a skip, which is why a
  // skip returns nothing here and does not fall through to the default.
  auto it = plan.perLayerQuantization.find(module);
  if (it != plan.perLayerQuantization.end()) {
    if (const auto* q = std::get_if<Quantization>(&it->second)) return *q;
    return std::nullopt;
  }
  return plan.quantization;
}

void mergeQuantization(ModelCheckpoint& c, const std::vector<std::string>& modules, const std::string& destination) {
  if (!c.perLayerQuantization || modules.empty()) return;
  auto& plan = *c.perLayerQuantization;
  // Stacked experts share a single setting, so all the sources must agree with the first one
  // before they can be merged.
  auto common = settingOf(plan, modules.front());
  for (const auto& m : modules)
    if (settingOf(plan, m) != common) throw Policy::LoadingError::conflictingExpertQuantization(destination);
  // An existing entry for the destination is refused even if it holds the same setting, since it
  // points to a second layout in the same checkpoint.
  if (plan.perLayerQuantization.count(destination)) throw Policy::LoadingError::ambiguousLayout();
  // The result is written out even when unquantized: without an explicit skip, the destination
  // would pick up the plan's default. Source entries stay, so the same source can be merged into a
  // second destination before removeQuantization runs.
  if (common)
    plan.perLayerQuantization[destination] = *common;
  else
    plan.perLayerQuantization[destination] = BaseConfiguration::Skip{};
}

void removeQuantization(ModelCheckpoint& c, const std::vector<std::string>& modules) {
  if (!c.perLayerQuantization) return;
  for (const auto& m : modules) c.perLayerQuantization->perLayerQuantization.erase(m);
}

void store(ModelCheckpoint& c, const std::string& key, Array value) {
  // Nothing is overwritten: a key that is already present means two layouts supply the same
  // tensor.
  if (c.weights.count(key)) throw Policy::LoadingError::ambiguousLayout();
  c.weights.emplace(key, std::move(value));
}

const char* const kSuffixes[] = {"weight", "scales", "biases"};

// Turns one tensor per expert into one tensor with a leading expert axis. With four experts,
// "experts.0.gate_proj.weight" to "experts.3.gate_proj.weight" of shape [h, d] become
// "switch_mlp.gate_proj.weight" of shape [4, h, d], where index i is expert i. An expert count of
// zero, or a projection without any per-expert weight, leaves the checkpoint untouched.
void stackPerExpertTensors(ModelCheckpoint& c, const std::string& p, int64_t numExperts) {
  for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
    std::vector<std::string> modules;
    for (int64_t e = 0; e < numExperts; ++e) modules.push_back(p + ".experts." + std::to_string(e) + "." + proj);
    bool any = std::any_of(modules.begin(), modules.end(), [&](const auto& m) { return c.weights.count(m + ".weight") != 0; });
    if (!any) continue;
    std::string destination = p + ".switch_mlp." + proj;
    mergeQuantization(c, modules, destination);
    for (const char* suffix : kSuffixes) {
      std::vector<std::string> keys;
      for (const auto& m : modules) keys.push_back(m + "." + suffix);
      auto present = std::count_if(keys.begin(), keys.end(), [&](const auto& k) { return c.weights.count(k) != 0; });
      // A suffix missing from every expert is normal, as with scales in an unquantized head; one
      // missing from only some experts is an error.
      if (present == 0) continue;
      // Every expert first, then one shape for all.
      for (const auto& k : keys)
        if (!c.weights.count(k)) throw Policy::LoadingError::incompleteExperts(k);
      std::vector<Array> parts;
      for (const auto& k : keys) {
        const Array& part = c.weights.at(k);
        if (!parts.empty() && part.shape() != parts.front().shape())
          throw Policy::LoadingError::incompleteExperts(p + ".experts");
        parts.push_back(part);
      }
      store(c, destination + "." + suffix, tensor::stack(parts, 0));
      // The sources go only after stacking, because the loop above reads them from the map by
      // reference.
      for (const auto& k : keys) c.weights.erase(k);
    }
    removeQuantization(c, modules);
  }
}

// Splits a tensor that holds the gate and up projections one above the other on the second-to-last
// axis. With 512 rows, rows 0 to 255 become gate_proj and rows 256 to 511 become up_proj, so an
// odd row count is refused.
void splitFusedGateUp(ModelCheckpoint& c, const std::string& p) {
  std::string g = p + ".experts.gate_up_proj";
  auto it = c.weights.find(g);
  if (it == c.weights.end()) return;
  const Array fused = it->second;
  if (fused.ndim() < 2 || fused.shape(-2) % 2 != 0) throw Policy::LoadingError::incompleteExperts(g);
  int64_t rows = fused.shape(-2);
  // Both halves inherit the setting of the fused module, which therefore has to stay in the plan
  // until both merges are done.
  mergeQuantization(c, {g}, p + ".switch_mlp.gate_proj");
  mergeQuantization(c, {g}, p + ".switch_mlp.up_proj");
  for (const char* suffix : kSuffixes) {
    // Fused tensors carry no ".weight": the weight is the bare name, and the others append
    // "_scales" or "_biases".
    std::string source = std::string(suffix) == "weight" ? g : g + "_" + suffix;
    auto s = c.weights.find(source);
    if (s == c.weights.end()) continue;
    Array value = s->second;
    c.weights.erase(s);
    // Scales and biases are cut at the same row as the weight, so they must have as many rows, or
    // the halves would no longer belong together.
    if (value.ndim() < 2 || value.shape(-2) != rows) throw Policy::LoadingError::incompleteExperts(source);
    int axis = value.ndim() - 2;
    store(c, p + ".switch_mlp.gate_proj." + suffix, tensor::slice(value, axis, 0, rows / 2));
    store(c, p + ".switch_mlp.up_proj." + suffix, tensor::slice(value, axis, rows / 2, rows));
  }
  removeQuantization(c, {g});
}

// The fused down projection already holds all experts in one tensor, so only its names and its
// quantization entry change.
void moveFusedDown(ModelCheckpoint& c, const std::string& p) {
  std::string r = p + ".experts.down_proj";
  if (!c.weights.count(r)) return;
  mergeQuantization(c, {r}, p + ".switch_mlp.down_proj");
  for (const char* suffix : kSuffixes) {
    std::string source = std::string(suffix) == "weight" ? r : r + "_" + suffix;
    auto s = c.weights.find(source);
    if (s == c.weights.end()) continue;
    Array value = s->second;
    c.weights.erase(s);
    store(c, p + ".switch_mlp.down_proj." + suffix, value);
  }
  removeQuantization(c, {r});
}

} // namespace

ModelCheckpoint Policy::prepare(const ModelCheckpoint& checkpoint, int64_t mtpNumHiddenLayers, int64_t numExperts) const {
  auto selection = mtpComponent().select(checkpoint, layout == Layout::standalone);
  ModelCheckpoint c = std::move(selection.checkpoint);
  bool fromMtp = !selection.source.standalone && selection.source.namespace_ == "mtp";

  enum class Convention { offset, scale };
  std::set<Convention> seen;
  for (auto& [key, value] : c.weights) {
    if (!isNormKey(key)) continue;
    const auto& md = c.metadata(key);
    // The convention is settled per tensor, the most specific evidence first: its own metadata
    // entry, then scale if the caller says the norms are converted or the head was not found under
    // "mtp", then the "format" entry. An embedded "mtp" head without a format therefore counts as
    // offset, while "MLX" in any letter case counts as scale.
    Convention convention = Convention::scale;
    if (auto it = md.find(normMetadataKey); it != md.end()) {
      if (it->second == "offset")
        convention = Convention::offset;
      else if (it->second != "scale")
        throw LoadingError::unsupportedNormConvention(it->second);
    } else if (!preconvertedNorms && fromMtp) {
      auto format = md.find("format");
      std::string lowered = format == md.end() ? "" : format->second;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      convention = lowered == "mlx" ? Convention::scale : Convention::offset;
    }
    seen.insert(convention);
    // 1 + weight in float32, as the published norm takes it: in a 16-bit checkpoint's own precision
    // a small offset would vanish (0.0031 gives exactly 1).
    if (convention == Convention::offset && value.ndim() == 1)
      value = tensor::add(tensor::asType(value, tensor::float32), Array(1.0f));
  }
  // Mixed conventions are refused even though each tensor could be converted alone. Some norms may
  // have been shifted by now, but only in the local checkpoint, which the exception discards.
  if (seen.size() > 1) throw LoadingError::conflictingNormConventions();

  // A layer count of zero or less still handles layer 0.
  for (int64_t n = 0; n < std::max<int64_t>(mtpNumHiddenLayers, 1); ++n) {
    std::string p = "mtp.layers." + std::to_string(n) + ".mlp";
    // Each step does nothing when its source form is absent, so per-expert gate and up projections
    // can be combined with a fused down projection. If two forms supply the same projection, the
    // later step finds its destination taken and throws.
    stackPerExpertTensors(c, p, numExperts);
    splitFusedGateUp(c, p);
    moveFusedDown(c, p);
  }
  return c;
}

} // namespace pellucor
