/*
 * Turns the text of a layout document into a PackedExpertsLayout by one of two independent paths.
 * The v1 path lets the format codec parse and check, then places layers and experts into slots by
 * their ids. The legacy path walks the JSON itself, checks the type of each field it uses before
 * reading it, and keeps layers in document order. On both paths a layer is accepted only when
 * every expert id below expertsPerLayer has an entry, so the experts list can be indexed by id.
 */
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayoutReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"

namespace skerrow {

PackedExpertsLayout PackedExpertsLayoutReader::decodeV1(const std::string& data, const Manifest* manifest) {
  TarnelPackedExpertsLayoutV1 v1 = TarnelPackedExpertsLayoutCodec::decode(data);
  if (manifest) {
    std::map<std::string, uint64_t> sizes;
    // The validator takes plain path-to-size pairs, so the manifest's file entries are reduced to
    // their sizes first.
    for (const auto& [path, entry] : manifest->files) sizes[path] = entry.size;
    TarnelV1StructuralValidator::crossValidate(manifest->numLayers, manifest->expertsPerLayer, manifest->expertStride,
                                               sizes, v1);
  }
  // The codec guarantees numLayers ≥ 1, expertsPerLayer ≥ 1 and ids inside both ranges; the
  // range checks below keep this function sound on its own.
  const auto layerCount = static_cast<size_t>(v1.numLayers);
  const auto expertCount = static_cast<size_t>(v1.expertsPerLayer);
  // Optional slots tell an entry that never came from one that holds default values.
  std::vector<std::optional<LayerLayout>> layers(layerCount);
  for (const auto& layer : v1.layers) {
    std::vector<std::optional<ExpertEntry>> experts(expertCount);
    for (size_t p = 0; p < layer.experts.size(); ++p) {
      const auto& e = layer.experts[p];
      // An entry without an id takes its position, and one without a rank takes its id: the third
      // entry with neither becomes expert 2 with rank 2.
      int64_t id = e.expert.value_or(static_cast<int64_t>(p));
      int64_t rank = e.physicalRank.value_or(id);
      if (id < 0 || static_cast<uint64_t>(id) >= expertCount) throw ModelError::indexCorrupt("layout.json: missing expert entries");
      ExpertEntry entry{id, rank, e.offset, e.size, {}};
      for (const auto& [name, t] : e.tensors) entry.subTensors[name] = SubTensorEntry{t.offset, t.size, t.dtype, t.shape, t.bits};
      // A repeated id overwrites the earlier entry. With two experts per layer and ids 0 and 0,
      // slot 1 stays empty and the loop below refuses the layer.
      experts[static_cast<size_t>(id)] = std::move(entry);
    }
    LayerLayout out{layer.layer, layer.file, {}};
    for (auto& e : experts) {
      if (!e) throw ModelError::indexCorrupt("layout.json: missing expert entries");
      out.experts.push_back(std::move(*e));
    }
    if (layer.layer < 0 || static_cast<uint64_t>(layer.layer) >= layerCount)
      throw ModelError::indexCorrupt("layout.json: missing layer entries");
    // Placed by its own number, so layers may come in any order in the document.
    layers[static_cast<size_t>(layer.layer)] = std::move(out);
  }
  PackedExpertsLayout result{v1.expertStride, v1.numLayers, v1.expertsPerLayer, {}};
  for (auto& l : layers) {
    if (!l) throw ModelError::indexCorrupt("layout.json: missing layer entries");
    result.layers.push_back(std::move(*l));
  }
  return result;
}

namespace {
using Json = nlohmann::json;

bool isInteger(const Json& v) { return v.is_number_integer(); }
// Expects an integer, so callers test isInteger first. Unsigned values above the int64 maximum are
// clamped rather than wrapped to a negative number: 2^63 becomes 2^63 - 1, which later range
// checks still see as too large.
int64_t integer(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  return v.get<int64_t>();
}
// A JSON number read as unsigned 64-bit: negative, fractional or too large numbers do not fit.
bool unsignedNumber(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < 0) return false;
    out = static_cast<uint64_t>(s);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range test must come before the cast, because converting a double outside the uint64
    // range is undefined; its negated form refuses NaN as well. The round trip then catches
    // fractions: 3.0 gives 3, while 3.5 casts to 3 and differs.
    if (!(d >= 0 && d < 1.8446744073709552e19) || d != static_cast<double>(static_cast<uint64_t>(d))) return false;
    out = static_cast<uint64_t>(d);
    return true;
  }
  return false;
}
// Points into the document, so the result is good only while that document is unchanged. A key
// whose value is JSON null still gives a pointer, not nullptr.
const Json* find(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// True for an empty list.
bool allObjects(const Json& list) {
  return std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_object(); });
}
[[noreturn]] void corrupt(const std::string& detail) { throw ModelError::indexCorrupt("layout.json: " + detail); }

}  // namespace

PackedExpertsLayout PackedExpertsLayoutReader::decodeLegacy(const std::string& data) {
  Json root;
  try {
    root = Json::parse(data);
  } catch (const std::exception& e) {
    corrupt(e.what());
  }
  // Any other root, such as an array, becomes an empty object and so ends in the missing-keys
  // error below.
  if (!root.is_object()) root = Json::object();
  const Json* stride = find(root, "expertStride");
  const Json* numLayers = find(root, "numLayers");
  const Json* perLayer = find(root, "expertsPerLayer");
  const Json* layers = find(root, "layers");
  PackedExpertsLayout result;
  // The order matters: each pointer is tested for null before it is dereferenced, and allObjects
  // runs only on a real array.
  if (!stride || !unsignedNumber(*stride, result.expertStride) || !numLayers || !isInteger(*numLayers) || !perLayer ||
      !isInteger(*perLayer) || !layers || !layers->is_array() || !allObjects(*layers))
    corrupt("missing top-level keys");
  result.numLayers = integer(*numLayers);
  result.expertsPerLayer = integer(*perLayer);
  // Sized from the file: a negative or absurd count is refused before any list is made.
  if (result.expertsPerLayer < 0 || result.expertsPerLayer > (int64_t(1) << 24))
    corrupt("expertsPerLayer " + std::to_string(result.expertsPerLayer) + " is out of range");
  const auto expertCount = static_cast<size_t>(result.expertsPerLayer);
  for (const Json& layer : *layers) {
    const Json* number = find(layer, "layer");
    const Json* file = find(layer, "file");
    const Json* experts = find(layer, "experts");
    if (layer.empty() || !number || !isInteger(*number) || !file || !file->is_string() || !experts ||
        !experts->is_array() || !allObjects(*experts))
      corrupt("malformed layer entry");
    // By id, holding only the entries there are: a list with a slot for each of the largest
    // count took 1.4 GB for a layout of a hundred bytes.
    std::map<int64_t, ExpertEntry> slots;
    // Counts the distinct ids seen so far and serves as the id of the next entry that has none.
    // After explicit ids 0 and 0 it is 1, so an entry without an id becomes expert 1, not 2.
    size_t filled = 0;
    for (const Json& expert : *experts) {
      ExpertEntry entry;
      const Json* offset = find(expert, "offset");
      const Json* size = find(expert, "size");
      const Json* tensors = find(expert, "tensors");
      if (expert.empty() || !offset || !unsignedNumber(*offset, entry.offset) || !size ||
          !unsignedNumber(*size, entry.size) || !tensors || !tensors->is_object())
        corrupt("malformed expert entry");
      // All tensors are checked to be objects before any is decoded, so a wrong type here is
      // reported ahead of a bad field in another tensor.
      for (auto it = tensors->begin(); it != tensors->end(); ++it)
        if (!it.value().is_object()) corrupt("malformed expert entry");
      for (auto it = tensors->begin(); it != tensors->end(); ++it) {
        const std::string& name = it.key();
        const Json& t = it.value();
        SubTensorEntry sub;
        const Json* tOffset = find(t, "offset");
        const Json* tSize = find(t, "size");
        const Json* dtype = find(t, "dtype");
        const Json* shape = find(t, "shape");
        bool shapeOK = shape && shape->is_array() &&
                       std::all_of(shape->begin(), shape->end(), [](const Json& d) { return d.is_number_integer(); });
        if (!tOffset || !unsignedNumber(*tOffset, sub.offset) || !tSize || !unsignedNumber(*tSize, sub.size) || !dtype ||
            !dtype->is_string() || !shapeOK)
          corrupt("malformed tensor " + name);
        // The key may be absent, but when it is there it must be an integer; a null is refused.
        if (const Json* bits = find(t, "bits")) {
          if (!bits->is_number_integer()) corrupt("malformed tensor bits " + name);
          sub.bits = integer(*bits);
        }
        sub.dtype = dtype->get<std::string>();
        for (const Json& d : *shape) {
          // Dimensions are clamped to the uint32 range instead of refused: -1 becomes 0 and
          // 5000000000 becomes 4294967295.
          if (d.is_number_unsigned()) {
            uint64_t u = d.get<uint64_t>();
            sub.shape.push_back(u > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(u));
          } else {
            int64_t s = d.get<int64_t>();
            sub.shape.push_back(s < 0 ? 0u : (s > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(s)));
          }
        }
        entry.subTensors[name] = std::move(sub);
      }
      int64_t id;
      const Json* explicitId = find(expert, "expert");
      // An id of another type, such as a string, counts as absent and falls back to the running
      // count; only an integer outside the range is an error.
      if (explicitId && isInteger(*explicitId)) {
        id = integer(*explicitId);
        if (id < 0) corrupt("expert id out of range");
      } else {
        id = static_cast<int64_t>(filled);
      }
      // Covers the fallback id too: with two experts per layer, a third entry without an id after
      // ids 0 and 1 gets 2 and is refused.
      if (id >= result.expertsPerLayer) corrupt("expert id out of range");
      int64_t rank = id;
      const Json* explicitRank = find(expert, "physicalRank");
      if (explicitRank && isInteger(*explicitRank)) {
        rank = integer(*explicitRank);
        if (rank < 0 || rank >= result.expertsPerLayer) corrupt("physicalRank out of range");
      }
      entry.expert = id;
      entry.physicalRank = rank;
      // Must run before the assignment below, which creates the key. A repeated id replaces the
      // earlier entry and leaves the count as it was.
      if (!slots.count(id)) ++filled;
      slots[id] = std::move(entry);
    }
    LayerLayout out{integer(*number), file->get<std::string>(), {}};
    // Every id lies below the count, so all of them are there when the entries number as many.
    if (slots.size() != expertCount) corrupt("missing expert entries");
    // The map iterates in ascending id order, and the ids are exactly 0 to expertCount - 1 here,
    // so experts[e] is expert e.
    for (auto& [id, entry] : slots) out.experts.push_back(std::move(entry));
    result.layers.push_back(std::move(out));
  }
  return result;
}

}  // namespace skerrow
