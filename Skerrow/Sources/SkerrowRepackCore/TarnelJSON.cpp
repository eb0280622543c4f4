/*
 * Turns a repack plan into the two JSON texts that describe a pack, and checks a written layout
 * against the plan. Both writers build a tree in memory and return its canonical text, leaving the
 * file writing to the caller. The layout places expert e of a layer at e times the stride, and the
 * validator recomputes that product from the plan instead of trusting the file. A change to the
 * placement rule must therefore be made in both.
 */
#include "SkerrowRepackCore/TarnelJSON.h"

#include <map>
#include <set>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {
using json::Json;

// The caller supplies the digests and sizes of finished files, so those files must be complete
// first. The bits array is positional: embedding, attention, router, shared expert, routed expert.
std::string TarnelJSON::manifestData(const RepackPlan& plan, const std::string& modelID, const std::string& snapshot,
                                     const std::vector<std::pair<std::string, FileEntry>>& files, int64_t expertsPerLayer,
                                     int64_t numLayers, uint64_t expertStride, const std::array<int64_t, 5>& bits) {
  const ArchInfo& a = plan.arch;
  // Widening the elements to int64_t makes the mask an array of integers in the JSON.
  std::vector<int64_t> mask(a.fullAttentionLayerMask.begin(), a.fullAttentionLayerMask.end());
  Json arch = {{"hiddenSize", a.hiddenSize}, {"ffnIntermediate", a.intermediateSize},
               {"moeIntermediateSize", a.moeIntermediateSize}, {"numHeads", a.numHeads}, {"numKVHeads", a.numKVHeads},
               {"numFullKVHeads", a.numFullKVHeads}, {"headDim", a.headDim}, {"fullHeadDim", a.fullHeadDim},
               {"vocabSize", a.vocabSize}, {"slidingWindow", a.slidingWindow}, {"finalLogitSoftcap", a.finalLogitSoftcap},
               {"ropeTheta", a.ropeTheta}, {"fullRopeTheta", a.fullRopeTheta},
               {"partialRotaryFactor", a.partialRotaryFactor}, {"numLayers", a.numLayers}, {"numExperts", a.numExperts},
               {"topKExperts", a.topKExperts}, {"tieWordEmbeddings", a.tieWordEmbeddings},
               {"attentionKEqV", a.attentionKEqV}, {"hiddenActivation", a.hiddenActivation},
               {"fullAttentionLayerMask", mask}};
  // These keys are added for the other families only; a gemma4 manifest has no "family" key.
  if (a.family != RepackModelFamily::gemma4) {
    arch["family"] = repackFamilyName(a.family);
    arch["attnOutputGate"] = a.attnOutputGate;
    arch["attentionScale"] = a.attentionScale;
    arch["embeddingScaledBySqrtHidden"] = a.embeddingScaledBySqrtHidden;
    arch["routerScaled"] = a.routerScaled;
    arch["ffnSandwichNorms"] = a.ffnSandwichNorms;
    arch["sharedExpertGated"] = a.sharedExpertGated;
    arch["ropeNeoxSubdim"] = a.ropeNeoxSubdim;
    arch["linearNumKHeads"] = a.linearNumKHeads;
    arch["linearNumVHeads"] = a.linearNumVHeads;
    arch["linearKeyHeadDim"] = a.linearKeyHeadDim;
    arch["linearValueHeadDim"] = a.linearValueHeadDim;
    arch["linearConvKernelSize"] = a.linearConvKernelSize;
  }
  // The five slots differ only in weight bits; mode and group size come from the plan's base
  // settings.
  auto slot = [&](int64_t b) {
    return Json{{"weightBits", b}, {"scheme", plan.baseMode}, {"scaleType", "BF16"}, {"biasType", "BF16"},
                {"groupSize", plan.baseGroupSize}};
  };
  Json fileMap = Json::object();
  // Keyed by path, so if a path occurs twice the later entry wins.
  for (const auto& [path, entry] : files) fileMap[path] = {{"sha256", entry.sha256}, {"size", entry.size}};
  Json root = {{"magic", TarnelFormatV1::magic}, {"versionMajor", TarnelFormatV1::versionMajor},
               {"versionMinor", TarnelFormatV1::versionMinor},
               {"flags", {{"aneSharedExpert", false}, {"streamingPresent", true}, {"turboQuantKV", false}}},
               {"modelID", modelID}, {"sourceSnapshotHash", snapshot}, {"arch", arch},
               {"quant", {{"embedding", slot(bits[0])}, {"attention", slot(bits[1])}, {"router", slot(bits[2])},
                          {"sharedExpert", slot(bits[3])}, {"routedExpert", slot(bits[4])}}},
               {"files", fileMap}, {"expertsPerLayer", expertsPerLayer}, {"numLayers", numLayers},
               {"expertStride", expertStride}, {"bitWidthOverridesHonored", plan.bitsOverrideCount}};
  return json::canonical(root);
}

// Every expert in a layer gets the same tensor table, since those offsets count from the start of
// the expert's own block. A tensor's place in the layer file is the expert offset plus the tensor
// offset.
std::string TarnelJSON::layoutData(const std::vector<LayerFilePlan>& layers, uint64_t expertStride) {
  int64_t experts = 0;
  // The root count comes from the first layer that has experts, and stays 0 if none has.
  for (const auto& l : layers)
    if (l.expertsPerLayer > 0) {
      experts = l.expertsPerLayer;
      break;
    }
  Json layerArray = Json::array();
  for (const auto& l : layers) {
    Json tensors = Json::object();
    for (const auto& s : l.subTensors) {
      // Weights use the bare role as key and other components add a suffix: role "down" with
      // component "scales" becomes "down_scales".
      std::string key = s.component == "weights" ? s.role : s.role + "_" + s.component;
      Json t = {{"offset", s.offsetInExpertBlob}, {"size", s.sizeInExpertBlob}, {"dtype", s.dtype == 0 ? "U32" : "BF16"},
                {"shape", s.logicalShape}};
      // Written only when the plan carries a bit width for this tensor, so readers must expect the
      // key to be absent.
      if (s.bitsForWeights) t["bits"] = *s.bitsForWeights;
      tensors[key] = t;
    }
    Json experts = Json::array();
    // With a stride of 32768, expert 3 gets offset 98304 and size 32768. A layer without experts
    // still appears, with an empty array.
    for (int64_t e = 0; e < l.expertsPerLayer; ++e)
      experts.push_back({{"expert", e}, {"offset", static_cast<uint64_t>(e) * l.expertStride}, {"size", l.expertStride},
                         {"tensors", tensors}});
    layerArray.push_back({{"layer", l.layerIndex}, {"file", lastComponent(l.path)}, {"experts", experts}});
  }
  Json root = {{"expertStride", expertStride}, {"numLayers", static_cast<int64_t>(layers.size())},
               {"expertsPerLayer", experts}, {"layers", layerArray}};
  return json::canonical(root);
}

// Reads the layout back from disk, up to 64 MiB, and throws at the first mismatch. Only layer
// indices and expert ids, offsets and sizes are compared; file names, tensor tables and the root
// totals are not.
void TarnelJSON::validateLayout(const std::string& layoutPath, const RepackPlan& plan) {
  Json root = Json::parse(Posix::readFile(layoutPath, 64u << 20));
  // The checks below rely on this always throwing: later statements use values that an earlier
  // check has just proved present.
  auto fail = [](const std::string& what) { throw RepackError::configurationInvalid("layout.json validation failed: " + what); };
  if (!root.is_object() || !root.contains("layers") || !root["layers"].is_array()) fail("malformed root");
  std::map<int64_t, const LayerFilePlan*> byIndex;
  // The map points into plan.layers, which must stay unchanged during the call.
  for (const auto& l : plan.layers) byIndex[l.layerIndex] = &l;
  std::set<int64_t> seenLayers;
  for (const auto& lj : root["layers"]) {
    if (!lj.is_object() || !lj.contains("layer") || !lj["layer"].is_number_integer() || !lj.contains("experts") ||
        !lj["experts"].is_array())
      fail("malformed layer");
    int64_t n = lj["layer"].get<int64_t>();
    auto it = byIndex.find(n);
    if (it == byIndex.end()) fail("malformed layer");
    if (!seenLayers.insert(n).second) fail("duplicate layer " + std::to_string(n));
    const LayerFilePlan& pl = *it->second;
    const int64_t P = pl.expertsPerLayer;
    // A layer planned without experts only has to be present; its experts array is not examined.
    if (P == 0) continue;
    const uint64_t S = pl.expertStride;
    std::set<int64_t> ids;
    std::set<uint64_t> offsets;
    for (const auto& ej : lj["experts"]) {
      if (!ej.is_object() || !ej.contains("expert") || !ej["expert"].is_number_integer() || !ej.contains("offset") ||
          !ej["offset"].is_number_unsigned() || !ej.contains("size") || !ej["size"].is_number_unsigned())
        fail("malformed expert");
      int64_t e = ej["expert"].get<int64_t>();
      uint64_t off = ej["offset"].get<uint64_t>(), size = ej["size"].get<uint64_t>();
      // The range check comes first, so the cast and multiplication below work on a non-negative
      // id.
      if (e < 0 || e >= P) fail("expert out of range");
      if (!ids.insert(e).second) fail("duplicate expert " + std::to_string(e));
      if (!offsets.insert(off).second) fail("duplicate offset " + std::to_string(off));
      // Offsets must be multiples of 16384: 32768 passes, 40000 leaves 7232 and fails.
      if (off % 16384 != 0) fail("unaligned offset " + std::to_string(off));
      if (off != static_cast<uint64_t>(e) * S)
        fail("offset " + std::to_string(off) + " != expert * stride " + std::to_string(static_cast<uint64_t>(e) * S));
      // With four experts and a stride of 32768 the file ends at 131072, which is exactly where
      // expert 3, starting at 98304, stops.
      if (size != S || off + S > static_cast<uint64_t>(P) * S) fail("expert range outside layer file");
    }
    // Ids are unique and lie in 0 to P-1, so a count of P proves that none is missing.
    if (static_cast<int64_t>(ids.size()) != P) fail("missing experts in layer " + std::to_string(n));
  }
  // Each layer seen is planned and unique, so equal counts mean the sets match.
  if (seenLayers.size() != byIndex.size())
    fail("expected " + std::to_string(byIndex.size()) + " layers, found " + std::to_string(seenLayers.size()));
}

}  // namespace skerrow
