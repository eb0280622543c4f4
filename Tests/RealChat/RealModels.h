#pragma once
// Real checkpoints for the end-to-end chat tests: fetched from the model hub into the hub cache
// on this machine, then a float32 copy of the weights and our own 8-bit and 4-bit conversions of
// that copy, made beside the build.
#include "PellucorCommon/Loading/ModelContext.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace realchat {

/// The hub could not be reached and the cache does not hold the model.
class HubUnavailable : public std::runtime_error {
public:
  explicit HubUnavailable(const std::string& why);
};

/// The snapshot folder of `repo` at `revision` in the hub cache of the environment (HF_HUB_CACHE,
/// HF_HOME, ...), fetching what is missing (the weights, the configuration and the tokenizer
/// files); a cached snapshot serves when the hub cannot be reached. Throws HubUnavailable.
std::filesystem::path fetchModel(const std::string& repo, const std::string& revision);

/// `destination` holding the snapshot with every floating-point weight widened to float32
/// (bfloat16 and float16 widen exactly). Made once, under a lock, and kept.
std::filesystem::path float32Copy(const std::filesystem::path& snapshot, const std::filesystem::path& destination);

/// `destination` holding a dense Llama snapshot rewritten as a Mixtral mixture of `experts`
/// experts that computes the same function: expert e takes the e-th slice of every MLP's
/// intermediate rows (the gate and up rows, the down projection's columns, the latter times
/// `experts`), the router's weights are zero, so that every token takes every expert with the
/// weight 1 / `experts`. The weights keep the snapshot's type; the slices fall on whole quantization
/// groups when the slice width is a multiple of the group size, so a conversion of the folder
/// dequantizes to the dense conversion's weights (the down projections times a power of two).
/// Made once, under a lock, and kept.
std::filesystem::path expertCopy(const std::filesystem::path& snapshot, const std::filesystem::path& destination,
                                 int experts);

/// Whether the folder's model type is one of the vision-language zoo's (and not a text model's).
bool isVisionModel(const std::filesystem::path& folder);

/// Our affine conversion of a float folder at `bits` (group size left to the converter),
/// written to `destination` (replaced). A vision-language model is converted whole, its vision
/// tower and connector too, as the converter quantizes every layer it can.
std::filesystem::path quantizedCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    int bits);

/// The model of a folder loaded as the app loads it, through the text or the vision-language factory.
pellucor::ModelContext loadModel(const std::filesystem::path& folder);

} // namespace realchat
