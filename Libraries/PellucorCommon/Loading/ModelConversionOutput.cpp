/*
 * Writes a converted model into its output directory. Preparing the directory comes first because
 * it can delete what was there; sidecar files are then copied, and the config update needs the
 * copied config.json, since it does nothing when that is absent. Weights are split into
 * size-limited shards, saved one shard at a time, and followed by an index that maps each array
 * name to its file. Failures surface as exceptions and leave files already written in place.
 */
#include "PellucorCommon/Loading/ModelConversionOutput.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "Tensor/Eval.h"
#include "Tensor/io/Safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pellucor {
namespace {

std::string lowered(std::string s) {
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The JSON text of `value`, indented by two, with Infinity, -Infinity and NaN spelled as the
// source spelled them (Python's json module and the JSON5 reader take them), where a plain dump
// would write null: a state-space model's "time_step_limit": [0.0, Infinity] must not come back
// as [0.0, null], which no loader reads as a number.
std::string dumpKeepingNonFiniteNumbers(nlohmann::json value) {
  // Each non-finite number is swapped for a marked string before dumping, and the quoted marker is
  // cut away afterwards. The leading control character makes a clash with ordinary text unlikely.
  static const std::string marker = "\x01pellucor-non-finite:";
  bool found = false;
  std::function<void(nlohmann::json&)> mark = [&](nlohmann::json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      const double d = v.get<double>();
      v = marker + (std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
      found = true;
    } else if (v.is_structured()) {
      // Iterating an object visits its values, so numbers nested at any depth are reached through
      // both arrays and objects.
      for (auto& child : v) mark(child);
    }
  };
  mark(value);
  std::string text = value.dump(2);
  if (!found) return text;
  // The marker's control character is written as \u0001 inside the quoted string.
  const std::string quoted = "\"\\u0001pellucor-non-finite:";
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
    const size_t start = at + quoted.size(), end = text.find('"', start);
    text.replace(at, end + 1 - at, text.substr(start, end - start));
  }
  return text;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the test flushes buffered bytes, so a failure that shows up only then, such as
  // a full disk, is reported too.
  out.close();
  if (!out) throw std::runtime_error("Cannot write '" + path.string() + "'");
}

} // namespace

void prepareOutputDirectoryForModelConversion(const std::string& output, bool overwriteExistingOutput) {
  fs::path path(output);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as existing output.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    if (!overwriteExistingOutput)
      throw ModelConversionError::withPath(ModelConversionError::Kind::outputDirectoryExists, output);
    // Only a real directory that is empty or holds the marker as a regular file may be deleted. A
    // link to a directory is refused, as is a directory with foreign content.
    bool ours = fs::is_directory(fs::symlink_status(path)) &&
                (fs::is_empty(path) || fs::is_regular_file(fs::symlink_status(path / modelConversionOutputMarker)));
    if (!ours) throw ModelConversionError::withPath(ModelConversionError::Kind::unsafeOverwrite, output);
    fs::remove_all(path);
  }
  fs::create_directories(path);
  // Written before any other output, so a conversion that stops halfway leaves a directory that a
  // later run with overwriting enabled may replace.
  writeFile(path / modelConversionOutputMarker, "Written by the model converter; may be replaced by a later conversion.\n");
}

void copyModelConversionSidecars(const std::string& from, const std::string& to, bool copiesConfig) {
  static const char* extensions[] = {".json", ".jsonl", ".jinja", ".txt", ".model", ".tiktoken", ".py"};
  for (const auto& entry : fs::directory_iterator(from)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.is_directory()) continue;
    std::string lower = lowered(name);
    if (!copiesConfig && lower == "config.json") continue;
    // The index needs its own test because its .json extension would let it through below, and it
    // would then describe the source's shards and not the new ones.
    if (lower.ends_with(".safetensors.index.json") || entry.path().extension() == ".safetensors") continue;
    std::string extension = lowered(entry.path().extension().string());
    if (std::none_of(std::begin(extensions), std::end(extensions), [&](const char* e) { return extension == e; })) continue;
    fs::path destination = fs::path(to) / name;
    // copy_file refuses an existing destination, so it is removed first; if it is a link, the link
    // goes and its target stays untouched.
    if (fs::exists(fs::symlink_status(destination))) fs::remove(destination);
    fs::copy_file(entry.path(), destination);
  }
}

void copyModelConversionFiles(const std::string& modelDirectory, const std::optional<std::string>& tokenizerDirectory,
                              const std::string& to) {
  copyModelConversionSidecars(modelDirectory, to, true);
  // The tokenizer's files are copied second and replace the model's files of the same name, except
  // config.json, which stays the model's. The comparison is on normalised text, so links are not
  // resolved.
  if (tokenizerDirectory &&
      fs::path(*tokenizerDirectory).lexically_normal() != fs::path(modelDirectory).lexically_normal())
    copyModelConversionSidecars(*tokenizerDirectory, to, false);
}

// Fills shards greedily in input order. With a limit of 10, sizes 4, 5, 3, 12, 1 give [4, 5], [3],
// [12], [1]: an array above the limit gets a shard to itself and is not split. Empty input gives
// no shards.
std::vector<NamedArrays> makeModelConversionShards(const NamedArrays& arrays, int64_t maxShardSize) {
  if (maxShardSize <= 0) throw ModelConversionError::invalidShardSize(maxShardSize);
  std::vector<NamedArrays> shards;
  NamedArrays current;
  int64_t total = 0;
  for (const auto& item : arrays) {
    int64_t bytes = static_cast<int64_t>(item.second.nbytes());
    if (!current.empty() && total + bytes > maxShardSize) {
      shards.push_back(std::move(current));
      current.clear();
      total = 0;
    }
    current.push_back(item);
    total += bytes;
  }
  if (!current.empty()) shards.push_back(std::move(current));
  return shards;
}

std::vector<std::string> saveModelConversionWeights(const NamedArrays& arrays, const std::string& to,
                                                    int64_t maxShardSize, std::map<std::string, std::string> metadata) {
  auto shards = makeModelConversionShards(arrays, maxShardSize);
  int64_t totalSize = 0;
  for (const auto& [name, array] : arrays) totalSize += static_cast<int64_t>(array.nbytes());
  // Replaces a value the caller may have passed under this key.
  metadata["format"] = "mlx";
  std::map<std::string, std::string> weightMap;
  std::vector<std::string> paths;
  for (size_t i = 0; i < shards.size(); ++i) {
    std::string name = "model.safetensors";
    if (shards.size() > 1) {
      char buffer[64];
      // Numbering starts at 1 and is padded to five digits, so the second of three is
      // model-00002-of-00003.safetensors. A single shard keeps the plain name.
      std::snprintf(buffer, sizeof buffer, "model-%05zu-of-%05zu.safetensors", i + 1, shards.size());
      name = buffer;
    }
    std::map<std::string, tensor::Array> map(shards[i].begin(), shards[i].end());
    std::vector<tensor::Array> values;
    for (auto& [n, a] : map) values.push_back(a);
    // Arrays are computed shard by shard just before saving, not all at once up front.
    tensor::eval(values);
    std::string path = (fs::path(to) / name).string();
    tensor::saveSafetensors(path, map, metadata);
    for (const auto& [n, a] : map) weightMap[n] = name;
    paths.push_back(path);
  }
  // The index is written last, after every shard has been saved, and also for a single shard.
  saveModelConversionIndex(weightMap, totalSize, to);
  return paths;
}

void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap, int64_t totalSize,
                              const std::string& to) {
  nlohmann::json index = {{"metadata", {{"total_size", totalSize}}}, {"weight_map", weightMap}};
  writeFile(fs::path(to) / "model.safetensors.index.json", index.dump(2));
}

namespace {
nlohmann::json quantizationObject(const ModelConversionQuantization& q) {
  // Unset bits and group size are written as resolved numbers, for example 4 and 64 for standard
  // affine, so a reader does not need to know the defaults.
  return {{"bits", q.resolvedBits()}, {"group_size", q.resolvedGroupSize()}, {"mode", tensor::quantizationModeName(q.mode)}};
}
} // namespace

void updateModelConfigWithQuantization(const std::string& at, const ModelConversionQuantization& quantization,
                                       const std::map<std::string, ModelConversionQuantizationDecision>& layerQuantization) {
  fs::path path = fs::path(at) / "config.json";
  if (!fs::exists(path)) return;
  nlohmann::json config = json5().parseFile(path.string());
  if (!config.is_object()) throw std::runtime_error("'" + path.string() + "' does not hold a JSON object");
  nlohmann::json q = quantizationObject(quantization);
  // Layer entries sit beside the global settings in the same object: false for a skipped layer,
  // otherwise the layer's own settings or, if it has none, the global ones.
  for (const auto& [layer, decision] : layerQuantization)
    q[layer] = decision.skip ? nlohmann::json(false) : quantizationObject(decision.quantization.value_or(quantization));
  // The same object goes under both keys, the two that sourceConfigurationIsQuantized looks for,
  // so the result is refused as a source for another conversion.
  config["quantization"] = q;
  config["quantization_config"] = q;
  writeFile(path, dumpKeepingNonFiniteNumbers(config));
}

// Removes weight files and their index at the top level only; sidecars, hidden files and
// subdirectories stay. A missing directory is not an error.
void removeModelConversionWeights(const std::string& in) {
  if (!fs::exists(in)) return;
  for (const auto& entry : fs::directory_iterator(in)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || entry.is_directory()) continue;
    if (entry.path().extension() == ".safetensors" || lowered(name).ends_with(".safetensors.index.json"))
      fs::remove(entry.path());
  }
}

} // namespace pellucor
