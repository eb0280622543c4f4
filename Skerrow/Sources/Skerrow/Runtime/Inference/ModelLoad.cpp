// Model load and integrity checks.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayoutReader.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndexReader.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/ResidentRowBlocks.h"
#include "Skerrow/Runtime/Inference/ResidentTensorSizes.h"
#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

namespace {

uint64_t uptimeNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Writes the measured phases to the caller's record on every way out of the load.
struct StatsWriter {
  ModelLoadStats* out;
  ModelLoadStats stats;
  ~StatsWriter() {
    if (out) *out = stats;
  }
};

// Adds the time of the enclosing scope to a counter when the scope completes; a phase that
// fails is not recorded.
struct PhaseTimer {
  uint64_t& counter;
  uint64_t start = uptimeNanos();
  int exceptionsAtStart = std::uncaught_exceptions();
  ~PhaseTimer() {
    if (std::uncaught_exceptions() == exceptionsAtStart) counter += uptimeNanos() - start;
  }
};

std::string hexLower(const std::string& s) { return tarnelLowerASCII(s); }

// The model relies on layers[L] being layer L and on every expert blob and sub-tensor lying
// inside its stride. The v1 decoder guarantees this; a layout read by the legacy rules is put
// in layer order here and refused when it cannot be.
PackedExpertsLayout normalizedLegacyLayout(PackedExpertsLayout layout, const Manifest& manifest) {
  auto refuse = [](const std::string& why) { return ModelError::indexCorrupt("layout.json: " + why); };
  if (layout.numLayers != manifest.numLayers || layout.expertsPerLayer != manifest.expertsPerLayer ||
      layout.expertStride != manifest.expertStride)
    throw refuse("dimensions do not match the manifest");
  if (layout.numLayers < 0 || static_cast<uint64_t>(layout.numLayers) != layout.layers.size())
    throw refuse("missing layer entries");
  std::vector<std::optional<LayerLayout>> byNumber(layout.layers.size());
  for (auto& layer : layout.layers) {
    if (layer.layer < 0 || static_cast<uint64_t>(layer.layer) >= byNumber.size() || byNumber[static_cast<size_t>(layer.layer)])
      throw refuse("missing layer entries");
    for (const auto& expert : layer.experts)
      for (const auto& [name, t] : expert.subTensors) {
        uint64_t end;
        if (__builtin_add_overflow(t.offset, t.size, &end) || end > layout.expertStride)
          throw refuse("tensor " + name + " lies outside the expert blob");
      }
    byNumber[static_cast<size_t>(layer.layer)] = std::move(layer);
  }
  layout.layers.clear();
  for (auto& l : byNumber) layout.layers.push_back(std::move(*l));
  return layout;
}

void validateTrustedReceiptLayerLayout(const TarnelModelDirectory& directory, const Manifest& manifest,
                                       const PackedExpertsLayout& layout) {
  auto fail = [](const std::string& d) { return ModelError::trustedReceiptInvalid(d); };
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
  const uint64_t stride = layout.expertStride;
  if (stride % page != 0) throw fail("expertStride " + std::to_string(stride) + " is not page-aligned");
  if (layout.numLayers != manifest.numLayers || layout.expertsPerLayer != manifest.expertsPerLayer ||
      stride != manifest.expertStride)
    throw fail("layout does not match manifest dimensions");
  uint64_t expected;
  if (layout.expertsPerLayer < 0 || __builtin_mul_overflow(stride, static_cast<uint64_t>(layout.expertsPerLayer), &expected))
    throw fail("layout does not match manifest dimensions");
  for (const auto& layer : layout.layers) {
    if (layer.layer < 0 || layer.layer >= layout.numLayers) throw fail("layout layer out of range");
    const std::string path = "packed_experts/" + layer.file;
    auto entry = manifest.files.find(path);
    if (entry == manifest.files.end()) throw fail("manifest missing " + path);
    if (entry->second.size != expected)
      throw fail(path + " manifest size " + std::to_string(entry->second.size) + " != " + std::to_string(expected));
    ScopedFD fd(directory.openFile(path));
    uint64_t actual = TarnelModelDirectory::fileSize(fd.get(), path);
    if (actual != expected) throw fail(path + " size " + std::to_string(actual) + " != " + std::to_string(expected));
    if (static_cast<int64_t>(layer.experts.size()) != layout.expertsPerLayer) throw fail(path + " expert count mismatch");
    for (const auto& e : layer.experts) {
      const std::string id = path + " expert " + std::to_string(e.expert);
      if (e.size != stride) throw fail(id + " size mismatch");
      if (e.offset % page != 0) throw fail(id + " offset is not page-aligned");
      uint64_t end;
      if (__builtin_add_overflow(e.offset, stride, &end) || end > actual) throw fail(id + " range exceeds file size");
    }
  }
}

}  // namespace

Model Model::load(const std::string& directoryURL, const DevicePtr& device, ExpertStreamingMode streamingMode,
                  ExpertCachePolicy expertCachePolicy, std::optional<ModelIntegrityPolicy> integrityPolicy,
                  ModelLoadStats* loadStats) {
  if (loadStats) *loadStats = {};
  ModelFamily family = ManifestReader::peekFamily(directoryURL, manifestMaxBytes);
  const auto& known = ArchConfig::knownArchitectures();
  auto it = known.find(family);
  if (it == known.end()) throw ModelError::indexCorrupt(std::string("no baseline for family ") + modelFamilyName(family));
  return load(directoryURL, device, it->second, streamingMode, expertCachePolicy, integrityPolicy, loadStats);
}

Model Model::load(const std::string& directoryURL, const DevicePtr& device, const ArchConfig& expecting,
                  ExpertStreamingMode streamingMode, ExpertCachePolicy expertCachePolicy,
                  std::optional<ModelIntegrityPolicy> integrityPolicy, ModelLoadStats* loadStats) {
  StatsWriter stats{loadStats, {}};
  const ModelIntegrityPolicy policy = integrityPolicy.value_or(ModelIntegrityPolicy::fullSha256);
  auto directory = std::make_shared<const TarnelModelDirectory>(directoryURL);

  ScopedFD manifestFD;
  try {
    manifestFD = ScopedFD(directory->openFile("manifest.json"));
  } catch (const ModelError& e) {
    if (e.kind() == ModelError::Kind::missingFile) throw ModelError::partialInstall(directoryURL);
    throw;
  }
  const std::string manifestBytes = TarnelModelDirectory::readMetadata(manifestFD.get(), "manifest.json", manifestMaxBytes);
  std::string manifestSha;
  {
    PhaseTimer t{stats.stats.manifestSha256Nanos};
    manifestSha = Sha256Verifier::hashData(manifestBytes);
  }

  std::optional<VerifiedInstallReceipt> receipt;
  if (policy == ModelIntegrityPolicy::sizeCheckTrustedReceipt) {
    PhaseTimer t{stats.stats.receiptValidationNanos};
    ScopedFD receiptFD;
    try {
      receiptFD = ScopedFD(directory->openFile(VerifiedInstallReceiptReader::fileName));
    } catch (const ModelError& e) {
      if (e.kind() == ModelError::Kind::missingFile) throw ModelError::trustedReceiptInvalid("verified-install.json is missing");
      throw;
    }
    receipt = VerifiedInstallReceiptReader::decode(
        TarnelModelDirectory::readMetadata(receiptFD.get(), VerifiedInstallReceiptReader::fileName, receiptMaxBytes));
    VerifiedInstallReceiptReader::validateManifestBinding(*receipt, directoryURL, manifestSha);
  }

  auto manifest = std::make_shared<const Manifest>(ManifestReader::decode(manifestBytes, expecting));
  if (receipt) {
    PhaseTimer t{stats.stats.receiptValidationNanos};
    VerifiedInstallReceiptReader::validate(*receipt, directoryURL, *manifest, manifestSha, manifestBytes.size());
  }
  for (const char* name : {"model_weights.bin", "packed_experts/layout.json"})
    if (!manifest->files.count(name)) throw ModelError::missingFile(name);
  const ManifestFileEntry& weightsEntry = manifest->files.at("model_weights.bin");
  const ManifestFileEntry& layoutEntry = manifest->files.at("packed_experts/layout.json");

  ScopedFD weightsFD(directory->openFile("model_weights.bin"));
  ScopedFD layoutFD(directory->openFile("packed_experts/layout.json"));
  const std::string layoutBytes =
      TarnelModelDirectory::readMetadata(layoutFD.get(), "packed_experts/layout.json", layoutMaxBytes);
  if (layoutBytes.size() != layoutEntry.size)
    throw ModelError::tensorSizeMismatch("packed_experts/layout.json", layoutEntry.size, layoutBytes.size());
  const uint64_t weightsSize = TarnelModelDirectory::fileSize(weightsFD.get(), "model_weights.bin");
  if (weightsSize != weightsEntry.size) throw ModelError::tensorSizeMismatch("model_weights.bin", weightsEntry.size, weightsSize);

  {
    PhaseTimer t{stats.stats.eagerSha256Nanos};
    if (hexLower(Sha256Verifier::hashFile(weightsFD.get(), "model_weights.bin")) != hexLower(weightsEntry.sha256))
      throw ModelError::checksumMismatch("model_weights.bin");
    if (hexLower(Sha256Verifier::hashData(layoutBytes)) != hexLower(layoutEntry.sha256))
      throw ModelError::checksumMismatch("packed_experts/layout.json");
  }

  std::shared_ptr<const PackedExpertsLayout> layout;
  try {
    layout = std::make_shared<const PackedExpertsLayout>(PackedExpertsLayoutReader::decodeV1(layoutBytes, manifest.get()));
  } catch (const std::exception&) {
    layout = std::make_shared<const PackedExpertsLayout>(
        normalizedLegacyLayout(PackedExpertsLayoutReader::decodeLegacy(layoutBytes), *manifest));
  }
  // Every layer keeps slots of one stride each and reads a whole stride per expert: a stride far
  // beyond what an expert of this model holds (its three matrices, even unquantized, and their
  // scales) would make the cache and every read that many times larger, up to the machine's
  // memory, for bytes no kernel reads.
  {
    uint64_t most = 0;
    const uint64_t d = uint64_t(std::max<int64_t>(expecting.hiddenSize, 0)),
                   f = uint64_t(std::max<int64_t>(expecting.moeIntermediateSize, 0));
    if (d > (uint64_t(1) << 24) || f > (uint64_t(1) << 24) ||
        __builtin_add_overflow(6 * d * f, uint64_t(64) << 10, &most))
      most = UINT64_MAX;
    else
      most = (most + TarnelFormatV1::alignmentBytes - 1) / TarnelFormatV1::alignmentBytes * TarnelFormatV1::alignmentBytes;
    if (layout->expertStride > most)
      throw ModelError::indexCorrupt("packed_experts/layout.json: expert stride " + std::to_string(layout->expertStride) +
                                     " is more than the " + std::to_string(most) + " bytes an expert of this model takes");
  }
  if (policy == ModelIntegrityPolicy::sizeCheckTrustedReceipt) {
    PhaseTimer t{stats.stats.receiptValidationNanos};
    validateTrustedReceiptLayerLayout(*directory, *manifest, *layout);
  }

  auto index = std::make_shared<const ResidentIndex>(
      ResidentIndexReader::load(weightsFD.get(), "model_weights.bin", TarnelFormatV1::residentIndexMaxBytes));
  const auto& h = index->header;
  uint64_t sum;
  bool overflow = __builtin_add_overflow(h.indexSize, h.residentSize, &sum);
  if (overflow || sum != weightsEntry.size)
    throw ModelError::indexCorrupt("model_weights.bin size " + std::to_string(weightsEntry.size) + " != indexSize " +
                                   std::to_string(h.indexSize) + " + residentSize " + std::to_string(h.residentSize) +
                                   " = " + std::to_string(h.indexSize + h.residentSize));
  // The format sets no alignment, but every resident element is two or four bytes wide and the
  // kernels take packed weights two bytes at a time, stopping the process on an odd offset: such a
  // tensor is refused here, before anything is read. The writer never makes one.
  for (const auto& [name, e] : index->entries) {
    auto odd = [&](uint64_t fileOffset) { return (fileOffset - h.indexSize) % 2 != 0; };
    const char* part = odd(e.fileOffset)                   ? "weights"
                       : e.scaleSize != 0 && odd(e.scaleOffset) ? "scales"
                       : e.biasSize != 0 && odd(e.biasOffset)   ? "biases"
                                                                : nullptr;
    if (part) throw ModelError::indexCorrupt("the " + std::string(part) + " of tensor " + name + " lie at an odd offset");
  }
  checkResidentTensorSizes(*index, residentTensorNeeds(expecting,
                                                      manifest->quant ? manifest->quant->sharedExpert.weightBits : 8,
                                                      Model::routerWeightBits(*manifest)));
  auto loaded = std::make_shared<ResidentBuffer>(directory->rootURL() + "/model_weights.bin", h.indexSize, h.residentSize,
                                                 device ? device : Device::systemDefault(), weightsFD.get());
  // The matrices a decode step reads with one-row products, in row blocks from here on (the
  // switch that keeps experts as stored keeps these so too).
  std::map<uint64_t, uint64_t> residentRowBlocks;
  if (streamingMode.rowBlocks && expecting.family == ModelFamily::lfm2moe)
    residentRowBlocks = convertToRowBlocks(*loaded, *index, lfm2OneRowMatrices(expecting));
  std::shared_ptr<const ResidentBuffer> resident = std::move(loaded);

  MoEExpertOffsets rowBlockOffsets;
  std::vector<std::shared_ptr<const ExpertSlotForm>> slotForms;
  if (streamingMode.rowBlocks) slotForms = rowBlockForms(*layout, expecting, rowBlockOffsets);
  if (streamingMode.automatic) {
    const uint64_t page = uint64_t(::getpagesize());
    ExpertCacheRequest request;
    request.expertLayers = layout->numLayers;
    request.expertsPerLayer = layout->expertsPerLayer;
    request.topK = expecting.topKExperts;
    // The Gemma and Qwen runner reads a prompt's experts in tiles of 8 with one tile in flight.
    if (expecting.family == ModelFamily::gemma4 || expecting.family == ModelFamily::qwen36) request.minimumSlots = 16;
    request.cap = streamingMode.slotCount;
    // Measured after the resident weights were read, so the headroom no longer counts them.
    stats.stats.memory = readMemoryLimits();
    auto sized = [&](bool rowBlocks) {
      const uint64_t held = std::max(layout->expertStride, rowBlocks ? slotForms[0]->slotBytes : 0);
      request.slotBytes = (held + page - 1) / page * page;
      // With row blocks the reads go through the staging buffers too.
      request.reservedBytes = streamingMode.reservedBytes + (rowBlocks ? slotForms[0]->staging->footprint() : 0);
      return sizeExpertCache(request, stats.stats.memory.expertCacheHeadroom());
    };
    stats.stats.expertCache = sized(!slotForms.empty());
    if (!slotForms.empty() && !stats.stats.expertCache.allExperts) stats.stats.expertCache = sized(false);
    streamingMode.slotCount = stats.stats.expertCache.slotsPerLayer;
  }
  // Experts are converted into row blocks only when every one of them has a slot, so that each is
  // converted once. A cache that reads experts again keeps them as stored: there the conversion
  // on every read cost more than the faster products gave (Benchmarks/README.md).
  if (streamingMode.slotCount < layout->expertsPerLayer) slotForms.clear();

  Model model;
  model.device_ = device ? device : Device::systemDefault();
  model.config_ = std::make_shared<const ArchConfig>(expecting);
  model.streamingMode_ = streamingMode;
  model.expertCachePolicy_ = expertCachePolicy;
  model.integrityPolicy_ = policy;
  model.residentBuffer_ = std::move(resident);
  if (!residentRowBlocks.empty())
    model.residentRowBlocks_ = std::make_shared<const std::map<uint64_t, uint64_t>>(std::move(residentRowBlocks));
  model.residentIndex_ = std::move(index);
  model.layout_ = std::move(layout);
  model.manifest_ = std::move(manifest);
  model.directoryURL_ = directoryURL;
  model.modelDirectory_ = std::move(directory);
  model.streamersBox_ = std::make_shared<StreamersBox>(model.layout_->numLayers);
  if (!slotForms.empty()) model.expertStaging_ = slotForms[0]->staging;
  model.slotForms_ = std::move(slotForms);
  model.rowBlockOffsets_ = rowBlockOffsets;
  model.streamersQueue_ = std::make_shared<SerialQueue>("skerrow.expert-streamers");
  if (stats.stats.expertCache.withheldSlots > 0)
    model.withholdExpertSlots(uint64_t(stats.stats.expertCache.withheldSlots) * model.expertSlotBytes(),
                              std::max<int64_t>(expecting.topKExperts, 1));
  return model;
}

}  // namespace skerrow
