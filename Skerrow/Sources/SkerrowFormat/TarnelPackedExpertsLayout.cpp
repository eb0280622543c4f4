/*
 * Reads, writes and checks the layout that places expert blobs in the packed layer files. Decoding
 * fills the record from JSON and then runs the structural check, and encoding runs the same check
 * before it builds any JSON, so both directions accept the same layouts. The check works on the
 * layout alone. Agreement with the manifest's dimensions and file sizes is a separate step,
 * crossValidate, which neither codec function calls.
 */
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"

#include <algorithm>
#include <set>

#include "SkerrowFormat/JsonSupport.h"

namespace skerrow {
using json::Json;

// Works from the outside in: overall dimensions, then each layer, its experts and their tensors.
// The sets reject repeats, and combined with the count checks they prove full coverage: numLayers
// distinct numbers in 0..numLayers-1 leave no layer out.
void TarnelV1StructuralValidator::validate(const TarnelPackedExpertsLayoutV1& l) {
  if (l.numLayers < 1 || l.expertsPerLayer < 1 || l.expertStride == 0 || l.expertStride % TarnelFormatV1::alignmentBytes != 0 ||
      static_cast<int64_t>(l.layers.size()) != l.numLayers)
    throw TarnelFormatError::invalid("layout", "invalid dimensions or stride");
  std::set<int64_t> layerNumbers;
  std::set<std::string> fileKeys;
  for (const auto& layer : l.layers) {
    const std::string n = std::to_string(layer.layer);
    const std::string fileField = "layout.layers[" + n + "].file";
    const std::string expertsField = "layout.layers[" + n + "].experts";
    // The insert is last in the condition, so a number enters the set only after its range is
    // checked. Layers may come in any order.
    if (layer.layer < 0 || layer.layer >= l.numLayers || !layerNumbers.insert(layer.layer).second)
      throw TarnelFormatError::invalid("layout.layers", "duplicate or invalid layer");
    TarnelPathValidator::validateBasename(layer.file, fileField);
    // Names are compared by their folded key, so "L0.bin" and "l0.bin" count as one file.
    // "layout.json" is reserved because the layout itself has that name in the same packed_experts
    // directory.
    std::string key = TarnelPathValidator::appleFilesystemKey(layer.file);
    if (key == "layout.json") throw TarnelFormatError::invalid(fileField, "reserved packed-expert filename");
    if (!fileKeys.insert(key).second) throw TarnelFormatError::invalid(fileField, "duplicate layer filename");
    if (static_cast<int64_t>(layer.experts.size()) != l.expertsPerLayer)
      throw TarnelFormatError::invalid(expertsField, "wrong expert count");
    // Counts the experts that carry an id. Only none or all is accepted, since a mix would let a
    // positional id clash with an explicit one.
    size_t explicitIDs = 0;
    for (const auto& e : layer.experts) explicitIDs += e.expert.has_value();
    if (explicitIDs != 0 && explicitIDs != layer.experts.size())
      throw TarnelFormatError::invalid(expertsField, "expert ids must be either all explicit or all positional");
    std::set<int64_t> ids, ranks;
    std::set<uint64_t> offsets;
    for (size_t p = 0; p < layer.experts.size(); ++p) {
      const auto& e = layer.experts[p];
      // Without an explicit id the array position is the id, and without a physicalRank the id is
      // the rank. The expert at position 1 with neither has id 1 and rank 1.
      int64_t id = e.expert.value_or(static_cast<int64_t>(p));
      int64_t rank = e.physicalRank.value_or(id);
      if (id < 0 || id >= l.expertsPerLayer || rank < 0 || rank >= l.expertsPerLayer || !ids.insert(id).second ||
          !ranks.insert(rank).second || !offsets.insert(e.offset).second)
        throw TarnelFormatError::invalid(expertsField, "duplicate or invalid expert mapping");
      // The blob must start at rank times stride: rank 2 with a stride of 16384 gives 32768. The
      // rank is known to be non-negative here, so the cast keeps its value, and a product beyond
      // 64 bits is reported instead of wrapping.
      uint64_t expected;
      if (__builtin_mul_overflow(static_cast<uint64_t>(rank), l.expertStride, &expected))
        throw TarnelFormatError::overflow("expert.offset");
      const std::string expertField = "expert[" + std::to_string(id) + "]";
      if (e.offset != expected || e.size != l.expertStride)
        throw TarnelFormatError::invalid(expertField, "offset or size does not match physical rank");
      struct Range {
        uint64_t start, end;
        std::string name;
      };
      std::vector<Range> ranges;
      const std::string tensorsField = expertField + ".tensors";
      for (const auto& [name, t] : e.tensors) {
        const std::string subField = tensorsField + "." + name;
        // A scalar with an empty shape and a zero dimension are both refused. bits may be absent;
        // if given it must lie in 1..32.
        bool bad = (t.dtype != "U32" && t.dtype != "BF16") || name.empty() || t.size == 0 || t.shape.empty() ||
                   std::find(t.shape.begin(), t.shape.end(), 0u) != t.shape.end() ||
                   (t.bits && (*t.bits < 1 || *t.bits > 32));
        if (bad) throw TarnelFormatError::invalid(subField, "invalid dtype or shape");
        uint64_t end;
        // Offsets count from the start of the expert's blob. The sum is checked for overflow
        // first, as a wrapped end could pass the comparison with the stride. An end equal to the
        // stride is allowed.
        if (__builtin_add_overflow(t.offset, t.size, &end)) throw TarnelFormatError::overflow("tensor." + name + ".range");
        if (end > l.expertStride) throw TarnelFormatError::invalid(subField, "range exceeds expert blob");
        ranges.push_back({t.offset, end, name});
      }
      std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
      });
      // After sorting by start, comparing neighbours is enough to find any overlap. Ranges that
      // touch pass: 0 to 64 followed by 64 to 128 has start 64, which is not below end 64.
      for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].start < ranges[i - 1].end)
          throw TarnelFormatError::invalid(tensorsField,
                                           "overlapping ranges " + ranges[i - 1].name + " and " + ranges[i].name);
    }
  }
}

void TarnelV1StructuralValidator::crossValidate(int64_t numLayers, int64_t expertsPerLayer, uint64_t stride,
                                                const std::map<std::string, uint64_t>& sizes,
                                                const TarnelPackedExpertsLayoutV1& l) {
  if (numLayers != l.numLayers || expertsPerLayer != l.expertsPerLayer || stride != l.expertStride)
    throw TarnelFormatError::invalid("manifest/layout", "dimension mismatch");
  // This overload can be called on a layout that has not been validated, where both sides could
  // agree on a negative count. Cast to unsigned, that count would become a huge number.
  if (l.expertsPerLayer < 0) throw TarnelFormatError::invalid("manifest/layout", "dimension mismatch");
  // Each layer file must be exactly this long: 64 experts with a stride of 32768 make 2097152
  // bytes.
  uint64_t layerSize = tarnelCheckedMultiply(static_cast<uint64_t>(l.expertsPerLayer), l.expertStride, "layout.layerSize");
  for (const auto& layer : l.layers) {
    std::string path = "packed_experts/" + layer.file;
    // The lookup is by exact bytes, without case folding, so the manifest must spell the path just
    // as the layout spells the file name.
    auto it = sizes.find(path);
    if (it == sizes.end() || it->second != layerSize)
      throw TarnelFormatError::invalid("manifest.files." + path, "missing or wrong layer size");
  }
}

// Reduces the manifest to path and size and hands over to the overload above; digests play no
// part.
void TarnelV1StructuralValidator::crossValidate(const TarnelManifestV1& m, const TarnelPackedExpertsLayoutV1& l) {
  std::map<std::string, uint64_t> sizes;
  for (const auto& [p, f] : m.files) sizes[p] = f.size;
  crossValidate(m.numLayers, m.expertsPerLayer, m.expertStride, sizes, l);
}

TarnelPackedExpertsLayoutV1 TarnelPackedExpertsLayoutCodec::decode(const std::string& data) {
  TarnelPackedExpertsLayoutV1 l;
  try {
    Json root = json::parse(data);
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    l.expertStride = json::reqU64(root, "expertStride");
    l.numLayers = json::reqI64(root, "numLayers");
    l.expertsPerLayer = json::reqI64(root, "expertsPerLayer");
    const Json& layers = json::required(root, "layers");
    if (!layers.is_array()) throw json::DecodeError("\"layers\" is not an array");
    for (const auto& lj : layers) {
      TarnelLayerV1 layer;
      layer.layer = json::reqI64(lj, "layer");
      layer.file = json::reqString(lj, "file");
      const Json& experts = json::required(lj, "experts");
      if (!experts.is_array()) throw json::DecodeError("\"experts\" is not an array");
      for (const auto& ej : experts) {
        TarnelExpertV1 e;
        e.expert = json::optI64(ej, "expert");
        e.physicalRank = json::optI64(ej, "physicalRank");
        e.offset = json::reqU64(ej, "offset");
        e.size = json::reqU64(ej, "size");
        const Json& tensors = json::required(ej, "tensors");
        if (!tensors.is_object()) throw json::DecodeError("\"tensors\" is not an object");
        for (auto it = tensors.begin(); it != tensors.end(); ++it) {
          const Json& tj = it.value();
          TarnelSubTensorV1 t;
          t.offset = json::reqU64(tj, "offset");
          t.size = json::reqU64(tj, "size");
          t.dtype = json::reqString(tj, "dtype");
          const Json& shape = json::required(tj, "shape");
          if (!shape.is_array()) throw json::DecodeError("\"shape\" is not an array");
          for (const auto& d : shape) {
            uint64_t v = json::asU64(d, "shape");
            // Dimensions are stored in 32 bits. Without this test 4294967296 would be cut to 0 by
            // the cast below.
            if (v > 0xFFFFFFFFull) throw json::DecodeError("\"shape\" entry out of range");
            t.shape.push_back(static_cast<uint32_t>(v));
          }
          t.bits = json::optI64(tj, "bits");
          e.tensors[it.key()] = t;
        }
        layer.experts.push_back(std::move(e));
      }
      l.layers.push_back(std::move(layer));
    }
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("packed_experts/layout.json", e.what());
  }
  // Runs once the whole tree is read, because the count and duplicate rules need every layer and
  // expert.
  TarnelV1StructuralValidator::validate(l);
  return l;
}

std::string TarnelPackedExpertsLayoutCodec::encode(const TarnelPackedExpertsLayoutV1& l) {
  TarnelV1StructuralValidator::validate(l);
  Json root = {{"expertStride", l.expertStride}, {"numLayers", l.numLayers}, {"expertsPerLayer", l.expertsPerLayer}};
  Json layers = Json::array();
  for (const auto& layer : l.layers) {
    Json experts = Json::array();
    for (const auto& e : layer.experts) {
      Json ej = {{"offset", e.offset}, {"size", e.size}};
      // Ids and ranks are written only if they were set, so a positional layout stays positional.
      // The order of the experts array then carries the ids and must not change.
      if (e.expert) ej["expert"] = *e.expert;
      if (e.physicalRank) ej["physicalRank"] = *e.physicalRank;
      Json tensors = Json::object();
      for (const auto& [name, t] : e.tensors) {
        Json tj = {{"offset", t.offset}, {"size", t.size}, {"dtype", t.dtype}, {"shape", t.shape}};
        if (t.bits) tj["bits"] = *t.bits;
        tensors[name] = tj;
      }
      ej["tensors"] = tensors;
      experts.push_back(ej);
    }
    layers.push_back({{"layer", layer.layer}, {"file", layer.file}, {"experts", experts}});
  }
  root["layers"] = layers;
  try {
    return json::canonical(root);
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("packed_experts/layout.json", e.what());
  }
}

}  // namespace skerrow
