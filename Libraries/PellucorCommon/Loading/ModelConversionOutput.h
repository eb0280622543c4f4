#pragma once
// What the model converter writes: the output directory, sidecar copies, weight shards with
// their index, and the rewritten config.json.
#include "PellucorCommon/Loading/ModelConversion.h"
#include "Tensor/Array.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

/// Name of the file that marks a directory as the converter's own output.
inline constexpr const char* modelConversionOutputMarker = ".pellucor-conversion";

/// Creates the output directory (with the marker). An existing one is refused unless
/// `overwriteExistingOutput`; even then only an empty directory or one that carries the marker
/// is removed, so a mistaken path never deletes a user's files.
void prepareOutputDirectoryForModelConversion(const std::string& output, bool overwriteExistingOutput);

/// Copies the sidecar files (json, jsonl, jinja, txt, model, tiktoken, py; no weights or weight
/// index; config.json only with `copiesConfig`).
void copyModelConversionSidecars(const std::string& from, const std::string& to, bool copiesConfig);
void copyModelConversionFiles(const std::string& modelDirectory, const std::optional<std::string>& tokenizerDirectory,
                              const std::string& to);

using NamedArrays = std::vector<std::pair<std::string, tensor::Array>>;
/// Consecutive shards of at most `maxShardSize` bytes (a larger tensor alone). Throws
/// invalidShardSize for a size of zero or less.
std::vector<NamedArrays> makeModelConversionShards(const NamedArrays& arrays, int64_t maxShardSize);
/// Writes the shards and the index; returns the shard paths in order.
std::vector<std::string> saveModelConversionWeights(const NamedArrays& arrays, const std::string& to,
                                                    int64_t maxShardSize, std::map<std::string, std::string> metadata);
void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap, int64_t totalSize,
                              const std::string& to);
/// Adds "quantization" and "quantization_config" to `at`/config.json (nothing when it is missing).
void updateModelConfigWithQuantization(const std::string& at, const ModelConversionQuantization& quantization,
                                       const std::map<std::string, ModelConversionQuantizationDecision>& layerQuantization);
/// Removes the safetensors files and weight indexes of a directory.
void removeModelConversionWeights(const std::string& in);

} // namespace pellucor
