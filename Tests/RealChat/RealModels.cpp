/*
 * Turns a hub repository into local model folders and loads them. A snapshot comes from the hub or
 * its cache; float32Copy or expertCopy can rewrite it, quantizedCopy converts a folder, and
 * loadModel opens one. Folders are the only thing passed between these steps, and each step learns
 * the model's kind from config.json. The two rewriting copies share madeOnce, which serialises
 * processes with a file lock and keeps the finished result, while quantizedCopy rebuilds its
 * output on each call.
 */
#include "RealModels.h"

#include "Hub/HubClient.h"
#include "Hub/HubEnvironment.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/Loading/ModelConverter.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "Tensor/Ops.h"
#include "Tensor/io/Safetensors.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <fstream>
#include <map>
#include <unordered_map>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace realchat {

HubUnavailable::HubUnavailable(const std::string& why)
    : std::runtime_error("The model hub (or its cache) is needed by this test and could not be used: " + why +
                         "\nRun `ctest -LE hub` to leave out the tests that need the hub.") {}

fs::path fetchModel(const std::string& repo, const std::string& revision) {
  // The cache and endpoint of the environment, as huggingface_hub reads them.
  hub::HubClient client(hub::HubEnvironment::read().clientOptions());
  hub::SnapshotRequest request;
  request.repoID = repo;
  request.revision = revision;
  request.patterns = {"*.safetensors", "*.json", "*.jinja", "*.txt"};
  // Any exception from the first attempt leads to the cache, not just a network error. If the
  // cache fails as well, its own error is dropped and the first one is reported, since that tells
  // why the hub could not be used.
  try {
    return client.snapshot(request);
  } catch (const std::exception& online) {
    // A cached snapshot of a pinned commit serves without the hub.
    request.localFilesOnly = true;
    try {
      fs::path snapshot = client.snapshot(request);
      // A snapshot folder without config.json is not accepted: the later steps all read that file.
      if (fs::exists(snapshot / "config.json")) return snapshot;
    } catch (const std::exception&) {
    }
    throw HubUnavailable(repo + " at " + revision + ": " + online.what());
  }
}

namespace {

/// Holds an exclusive lock on `path` (created) for its lifetime.
class FileLock {
public:
  // flock waits until the current holder lets go. The lock belongs to the open descriptor, so
  // O_CLOEXEC keeps a program started meanwhile from inheriting it and holding the lock on.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
  }
  // Closing the descriptor drops the lock; the lock file itself stays for the next run.
  ~FileLock() { ::close(fd_); }
  // A copy would close the same descriptor twice and release the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  int fd_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // An empty file gives an empty string: inserting nothing only sets the temporary stream's fail
  // bit.
  return (std::stringstream() << in.rdbuf()).str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace

// A folder made once under a lock: `fill` writes it beside its place, and only a finished one is
// moved there (marked complete), so an interrupted run leaves nothing that passes for it.
static fs::path madeOnce(const fs::path& destination, const std::function<void(const fs::path& partial)>& fill) {
  fs::create_directories(destination.parent_path());
  // The lock file sits beside the folder, not in it, because the folder is removed and replaced
  // below. A second process waits here, then finds the marker and returns. The marker says nothing
  // of the inputs, so each snapshot and expert count needs a destination of its own.
  FileLock lock(destination.string() + ".lock");
  const fs::path done = destination / ".complete";
  if (fs::exists(done)) return destination;
  const fs::path partial = destination.string() + ".partial";
  // Leftovers of an interrupted run go first. The destination has to go too, as a rename onto a
  // folder that is not empty fails.
  fs::remove_all(partial);
  fs::remove_all(destination);
  fs::create_directories(partial);
  fill(partial);
  // The marker is written before the rename, so the folder appears under its final name already
  // complete. If `fill` throws, neither line runs and the next call starts afresh.
  writeFile(partial / ".complete", "");
  fs::rename(partial, destination);
  return destination;
}

fs::path float32Copy(const fs::path& snapshot, const fs::path& destination) {
  return madeOnce(destination, [&](const fs::path& partial) {
    for (const auto& entry : fs::directory_iterator(snapshot)) {
      const fs::path name = entry.path().filename();
      // Files and tensors keep their names, so an index file copied along still points at the
      // right shards.
      if (entry.path().extension() == ".safetensors") {
        auto contents = tensor::loadSafetensors(entry.path().string());
        std::map<std::string, tensor::Array> widened;
        for (auto& [key, array] : contents.arrays) {
          // Integer tensors, and floats of other types, pass through unchanged.
          const bool narrowFloat = array.dtype() == tensor::bfloat16 || array.dtype() == tensor::float16;
          widened.emplace(key, narrowFloat ? array.asType(tensor::float32) : array);
        }
        tensor::saveSafetensors((partial / name).string(), widened, contents.metadata);
      } else if (name == "config.json") {
        auto config = nlohmann::ordered_json::parse(readFile(entry.path()));
        // The type may be given under either key; a key that is absent is not added.
        if (config.contains("torch_dtype")) config["torch_dtype"] = "float32";
        if (config.contains("dtype")) config["dtype"] = "float32";
        writeFile(partial / name, config.dump(2));
      } else if (entry.is_regular_file()) {
        // Symbolic links are followed, so a linked file arrives as its content; subfolders are
        // skipped.
        fs::copy_file(entry.path(), partial / name);
      }
    }
  });
}

fs::path expertCopy(const fs::path& snapshot, const fs::path& destination, int experts) {
  return madeOnce(destination, [&](const fs::path& partial) {
    auto config = nlohmann::ordered_json::parse(readFile(snapshot / "config.json"));
    if (config.value("model_type", "") != "llama") throw std::runtime_error("expertCopy takes a Llama snapshot");
    const int64_t layers = config.at("num_hidden_layers"), width = config.at("intermediate_size");
    // Equal slices are needed to cover every row once: a width of 8 with 2 experts gives slices of
    // 4, rows 0 to 3 and 4 to 7. `experts` must be at least 1.
    if (width % experts != 0) throw std::runtime_error("the MLP's width is not a multiple of the experts");
    const int64_t slice = width / experts;
    std::map<std::string, tensor::Array> out;
    std::map<std::string, std::string> metadata;
    for (const auto& entry : fs::directory_iterator(snapshot))
      if (entry.path().extension() == ".safetensors") {
        auto contents = tensor::loadSafetensors(entry.path().string());
        // All shards are gathered into one map, as a layer's three projections may lie in
        // different files.
        for (auto& [key, array] : contents.arrays) out.emplace(key, array);
        metadata = contents.metadata;
      }
    for (int64_t l = 0; l < layers; ++l) {
      const std::string mlp = "model.layers." + std::to_string(l) + ".mlp.";
      const std::string moe = "model.layers." + std::to_string(l) + ".block_sparse_moe.";
      // Held by value, because the entries are erased from the map next.
      const tensor::Array gate = out.at(mlp + "gate_proj.weight"), up = out.at(mlp + "up_proj.weight"),
                          down = out.at(mlp + "down_proj.weight");
      for (const char* name : {"gate_proj.weight", "up_proj.weight", "down_proj.weight"}) out.erase(mlp + name);
      const tensor::Array scale(float(experts), down.dtype());
      for (int e = 0; e < experts; ++e) {
        const std::string at = moe + "experts." + std::to_string(e) + ".";
        out.emplace(at + "w1.weight", tensor::contiguous(tensor::slice(gate, 0, e * slice, (e + 1) * slice)));
        out.emplace(at + "w3.weight", tensor::contiguous(tensor::slice(up, 0, e * slice, (e + 1) * slice)));
        // The MLP's output is a sum over its intermediate units, so it splits into one partial sum
        // per expert. With 2 experts the router weighs each by 1/2, and the factor 2 here cancels
        // that, giving the dense sum again.
        out.emplace(at + "w2.weight",
                    tensor::contiguous(tensor::multiply(tensor::slice(down, 1, e * slice, (e + 1) * slice), scale)));
      }
      // Zero weights give every expert the same logit for any input, hence equal shares after the
      // softmax.
      out.emplace(moe + "gate.weight", tensor::zeros({experts, int64_t(config.at("hidden_size"))}, gate.dtype()));
    }
    tensor::saveSafetensors((partial / "model.safetensors").string(), out, metadata);
    config["model_type"] = "mixtral";
    config["architectures"] = {"MixtralForCausalLM"};
    config["intermediate_size"] = slice;
    config["num_local_experts"] = experts;
    // Every expert must be picked: leaving one out would lose its slice of the sum.
    config["num_experts_per_tok"] = experts;
    config["sliding_window"] = nullptr;
    writeFile(partial / "config.json", config.dump(2));
    for (const auto& entry : fs::directory_iterator(snapshot))
      if (entry.is_regular_file() && entry.path().extension() != ".safetensors" && entry.path().filename() != "config.json")
        fs::copy_file(entry.path(), partial / entry.path().filename());
  });
}

bool isVisionModel(const fs::path& folder) {
  const std::string type = nlohmann::json::parse(readFile(folder / "config.json")).value("model_type", "");
  // A type found in both registries counts as a text model.
  return !pellucor::LLMTypeRegistry::shared().contains(type) && pellucor::VLMTypeRegistry::shared().contains(type);
}

fs::path quantizedCopy(const fs::path& source, const fs::path& destination, int bits) {
  pellucor::ModelConversionOptions options;
  options.quantization.bits = bits;
  options.overwriteExistingOutput = true;
  fs::remove_all(destination);
  fs::create_directories(destination.parent_path());
  if (!isVisionModel(source)) {
    pellucor::LLMModelFactory::shared().convert(source.string(), std::nullopt, destination.string(), options);
    return destination;
  }
  // The text factory's conversion over a vision-language model: the same steps, with the
  // model's own renaming of the checkpoint.
  const std::string bytes = readFile(source / "config.json");
  auto model = pellucor::VLMTypeRegistry::shared().createModel(bytes, nlohmann::json::parse(bytes).at("model_type"));
  pellucor::ModelConversionModelHooks hooks;
  hooks.excludedCheckpointNamespaces = model->excludedCheckpointNamespaces();
  // The hook captures `model` by value, so it does not depend on the local variable.
  hooks.prepareCheckpoint = [model](pellucor::ModelCheckpoint checkpoint) {
    return model->prepareCheckpoint(std::move(checkpoint));
  };
  pellucor::convert(source.string(), std::nullopt, *model, destination.string(), options, {}, std::nullopt, hooks);
  return destination;
}

pellucor::ModelContext loadModel(const fs::path& folder) {
  const auto configuration = pellucor::ResolvedModelConfiguration::forDirectory(folder.string());
  if (isVisionModel(folder)) return pellucor::VLMModelFactory::shared().load(configuration, pellucor::HuggingFaceTokenizerLoader());
  return pellucor::LLMModelFactory::shared().load(configuration, pellucor::HuggingFaceTokenizerLoader());
}

} // namespace realchat
