/*
 * Turns a checkpoint directory's two JSON files into one SourceMetadata and writes a weight map
 * back out in a fixed byte form. load finishes with the index before it opens config.json, so a
 * bad index is the error reported when both are bad. Text that does not parse becomes a
 * RepackError naming the file. canonicalIndexData shares no state with load and works from its
 * arguments alone.
 */
#include "SkerrowRepackCore/IndexLoader.h"

#include <cmath>
#include <set>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {
using json::Json;

// Accepts a whole number however the JSON spells it: 4 and 4.0 both give 4, while 4.5, a string or
// a missing key gives nullopt. The 9e18 bound lies below 2^63, so the cast from double cannot
// overflow.
static std::optional<int64_t> integral(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  double d = it->get<double>();
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  return std::nullopt;
}

IndexLoader::SourceMetadata IndexLoader::load(const std::string& directory) {
  SourceMetadata m;
  m.indexPath = joinPath(directory, "model.safetensors.index.json");
  m.configPath = joinPath(directory, "config.json");
  Json index;
  try {
    index = Json::parse(Posix::readFile(m.indexPath, 64u << 20, true));
  } catch (const RepackError&) {
    // A failed read keeps its own error and is not reported as invalid JSON.
    throw;
  } catch (const std::exception& e) {
    throw RepackError::indexJsonInvalid(m.indexPath, e.what());
  }
  // An array or scalar at the top level takes end() here, and the || chain below stops before wm
  // is dereferenced.
  auto wm = index.is_object() ? index.find("weight_map") : index.end();
  if (!index.is_object() || wm == index.end() || !wm->is_object())
    throw RepackError::indexJsonInvalid(m.indexPath, "no weight_map");
  for (auto it = wm->begin(); it != wm->end(); ++it) {
    if (!it.value().is_string()) throw RepackError::indexJsonInvalid(m.indexPath, "no weight_map");
    // A shard is a file beside the index: a name that climbs out of the checkpoint's folder, or
    // names a folder, would be read (or asked of the hub) in its place.
    const std::string& shard = it.value().get_ref<const std::string&>();
    // The explicit length 3 keeps the NUL in the search set; without it the string would end there
    // and a name holding a NUL would pass.
    if (shard.empty() || shard == "." || shard == ".." || shard.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
      throw RepackError::indexJsonInvalid(m.indexPath, "shard name \"" + shard + "\" is not a file name");
    m.weightMap[it.key()] = shard;
  }
  // The digest covers the file's bytes, not the parsed map, so a change in whitespace alone
  // changes it.
  m.indexSha256Hex = Sha256Stream::hashFile(m.indexPath, 65536, false, false);
  Json config;
  try {
    config = Json::parse(Posix::readFile(m.configPath, 16u << 20, true));
  } catch (const RepackError&) {
    throw;
  } catch (const std::exception& e) {
    throw RepackError::configJsonInvalid(m.configPath, e.what());
  }
  if (!config.is_object()) throw RepackError::configJsonInvalid(m.configPath, "not a JSON object");
  auto q = config.find("quantization");
  if (q == config.end() || !q->is_object()) throw RepackError::configJsonInvalid(m.configPath, "no quantization slot");
  // The quantization object must exist but may be empty: 4 and 64 then apply.
  m.baseBits = integral(*q, "bits").value_or(4);
  m.baseGroupSize = integral(*q, "group_size").value_or(64);
  auto mode = q->find("mode");
  if (mode != q->end() && mode->is_string()) m.baseMode = mode->get<std::string>();
  auto exp = config.find("mlx_export");
  if (exp != config.end() && exp->is_object()) {
    auto eb = exp->find("embedding_bits");
    if (eb != exp->end() && eb->is_number()) {
      // A width beyond 64 bits saturates (and is refused with the tensor it would apply to).
      const double width = std::trunc(eb->get<double>());
      // The range is tested before the cast, which is undefined for a double that does not fit.
      // 2^63 itself is too large, hence >=, while -2^63 fits, hence the strict <.
      const int64_t bits = width >= 0x1p63 ? INT64_MAX : width < -0x1p63 ? INT64_MIN : static_cast<int64_t>(width);
      if (bits != m.baseBits) {
        // Stored with and without the language_model prefix, so either name finds it. The loop
        // below runs later, so an explicit entry under the same name replaces this one.
        m.bitsOverrides["model.embed_tokens"] = {bits};
        m.bitsOverrides["language_model.model.embed_tokens"] = {bits};
      }
    }
  }
  // With base 4 and 64, an entry {"bits": 8} stores 8, {} stores 4, and {"group_size": 32} throws,
  // because the metadata carries a single group size.
  for (auto it = q->begin(); it != q->end(); ++it) {
    const std::string& key = it.key();
    if (key == "bits" || key == "group_size" || key == "mode" || !it.value().is_object()) continue;
    int64_t bits = integral(it.value(), "bits").value_or(m.baseBits);
    if (auto gs = integral(it.value(), "group_size"); gs && *gs != m.baseGroupSize)
      throw RepackError::configJsonInvalid(m.configPath, "quantization override " + key + " group_size " +
                                                             std::to_string(*gs) + " != base " + std::to_string(m.baseGroupSize));
    m.bitsOverrides[key] = {bits};
  }
  // weightMap iterates in name order, so shards are listed by first use: a in s2, b in s1, c in s2
  // gives s2, s1.
  std::set<std::string> seen;
  for (const auto& [name, shard] : m.weightMap)
    if (seen.insert(shard).second) m.shardFilenames.push_back(shard);
  return m;
}

std::string IndexLoader::canonicalIndexData(const std::map<std::string, std::string>& weightMap, uint64_t totalSize) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where dump's default would throw.
  auto quote = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out = "{\"metadata\":{\"total_size\":" + std::to_string(totalSize) + "},\"weight_map\":{";
  bool first = true;
  for (const auto& [name, shard] : weightMap) {
    if (!first) out += ',';
    first = false;
    out += quote(name) + ":" + quote(shard);
  }
  return out + "}}";
}

}  // namespace skerrow
