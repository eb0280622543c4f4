/*
 * Builds a tiny model pack on disk whose weight bytes follow from formulas, so a test can check
 * what it loads without keeping a copy. writePack takes its dimensions from tinyArch, fills the
 * tensors through residentByte and expertByte, and hands a map from path to contents to
 * finishPack. That writes the files, then a manifest with their digests, then a receipt with the
 * manifest's digest, so an edit must come before the step that hashes it. Damage done later with
 * flipByte or writeFile leaves those digests as they were, while replaceResidentFile updates the
 * manifest to match.
 */
#include "PackFixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "SkerrowFormat/TarnelResidentIndex.h"
#include "SkerrowRepackCore/RepackAudit.h"
#include "SkerrowRepackCore/VerifiedInstallTool.h"

namespace skerrow::testing {

namespace fs = std::filesystem;

// Must run inside a test, since gtest has no current test info outside one. The path depends only
// on the test's name, so a second call in the same test deletes what the first one's directory
// held.
std::string scratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have '/' in both suite and test names, which would otherwise nest
  // directories.
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "test-tmp" / "skerrow" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Needs at least one layer, because the mask's last element is set through back(). Only that last
// layer gets full attention: two layers give the mask {0, 1}.
ArchConfig tinyArch(int64_t layers, int64_t experts) {
  ArchConfig a;
  a.hiddenSize = 64; a.intermediateSize = 96; a.moeIntermediateSize = 32; a.numHeads = 2; a.numKVHeads = 1;
  a.numFullKVHeads = 1; a.headDim = 32; a.fullHeadDim = 32; a.vocabSize = 100; a.slidingWindow = 16;
  a.finalLogitSoftcap = 30.0; a.ropeTheta = 10000.0; a.fullRopeTheta = 1000000.0; a.partialRotaryFactor = 0.25;
  a.numLayers = layers; a.numExperts = experts; a.topKExperts = 2; a.tieWordEmbeddings = true; a.attentionKEqV = true;
  a.fullAttentionLayerMask.assign(static_cast<size_t>(layers), 0);
  a.fullAttentionLayerMask.back() = 1;
  a.hiddenActivation = "gelu_pytorch_tanh"; a.family = ModelFamily::gemma4;
  // The optional manifest fields are left out, so these equal the Gemma 4 baseline's values.
  a.attnOutputGate = false; a.attentionScale = 1.0; a.embeddingScaledBySqrtHidden = true; a.routerScaled = true;
  a.ffnSandwichNorms = true; a.sharedExpertGated = false; a.ropeNeoxSubdim = false;
  a.maxPositionEmbeddings = 4096;
  return a;
}

// The i * 7 term repeats every 256 bytes; i >> 8 shifts each such block by one, so a read
// misplaced by a multiple of 256 within a 16384-byte stride still shows. Layer 1, expert 3, byte 0
// gives 131 + 93 + 0 + 0 + 1 = 225.
uint8_t expertByte(int64_t layer, int64_t expert, uint64_t i) {
  return static_cast<uint8_t>(layer * 131 + expert * 31 + i * 7 + (i >> 8) + 1);
}

// Hashes the tensor name with the part letter ("w", "s" or "b"), so the sequence's start depends
// on both. The i >> 5 term keeps it from repeating every 256 bytes; it first repeats after 8192,
// beyond the 3200 bytes of the largest tensor here.
uint8_t residentByte(const std::string& name, const char* part, uint64_t i) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name + part) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return static_cast<uint8_t>(h + i * 13 + (i >> 5));
}

// A file that cannot be opened reads as an empty string rather than throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void flipByte(const std::string& path, uint64_t offset) {
  std::string bytes = readFile(path);
  // The XOR changes the byte but not the file's size, so a size comparison still passes and only a
  // digest notices. An offset past the end throws from at().
  bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x5A);
  writeFile(path, bytes);
}

std::string sha256Hex(const std::string& bytes) { return Sha256Verifier::hashData(bytes); }

// Reverses residentFileFromBytes, in index order, so a test can alter the parts and build the file
// again. Shapes are not carried over; the rebuild derives them from the byte counts.
std::vector<WeightTensor> residentTensorsOf(const std::string& dir) {
  const std::string weights = readFile(dir + "/model_weights.bin");
  const auto* bytes = reinterpret_cast<const uint8_t*>(weights.data());
  const auto header = TarnelResidentIndexCodec::decodeHeader(bytes, weights.size());
  std::vector<WeightTensor> tensors;
  for (const auto& e : TarnelResidentIndexCodec::decodeRegion(bytes, weights.size(), header))
    tensors.push_back({e.name, e.dtype, weights.substr(e.fileOffset, e.sizeBytes), weights.substr(e.scaleOffset, e.scaleSize),
                       weights.substr(e.biasOffset, e.biasSize)});
  return tensors;
}

// Keeps the manifest's size and digest in step with the new weights, so a load can get past the
// checksum to the check under test. A receipt already in the directory is not rewritten and still
// belongs to the former manifest.
void replaceResidentFile(const std::string& dir, const std::string& file) {
  writeFile(dir + "/model_weights.bin", file);
  TarnelManifestV1 manifest = TarnelManifestCodec::decodeUnchecked(readFile(dir + "/manifest.json"));
  manifest.files["model_weights.bin"] = {file.size(), sha256Hex(file)};
  writeFile(dir + "/manifest.json", TarnelManifestCodec::encode(manifest));
}

// Lays out a 24-byte header, 72-byte entries, the names, zero fill up to 16384, then the payload.
// Header, entries and names together must fit in those 16384 bytes.
std::string residentFileFromBytes(const std::vector<WeightTensor>& tensors) {
  const uint64_t indexSize = 16384;
  std::string strings;
  std::vector<uint32_t> nameOffsets;
  const uint64_t tableEnd = 24 + 72 * tensors.size();
  for (const auto& t : tensors) {
    // Name offsets count from the start of the file: with six tensors the table ends at 24 + 6 *
    // 72 = 456, where the first name begins.
    nameOffsets.push_back(static_cast<uint32_t>(tableEnd + strings.size()));
    strings += t.name;
  }
  std::string payload;
  std::vector<TarnelResidentIndexEntryV1> entries;
  for (const auto& t : tensors) {
    TarnelResidentIndexEntryV1 e;
    e.name = t.name;
    e.dtype = t.dtype;
    e.shape = {static_cast<uint32_t>(t.weights.size()), 1, 0, 0};
    // Takes the offset before appending and adds no alignment, so a part of odd length pushes the
    // next to an odd offset. With the embedding first, its weights start at 16384, scales at 19584
    // and biases at 19784; one more byte of scales moves the biases to 19785.
    auto place = [&](const std::string& bytes, uint64_t& offset) {
      offset = indexSize + payload.size();
      payload += bytes;
    };
    e.sizeBytes = t.weights.size();
    place(t.weights, e.fileOffset);
    if (!t.scales.empty()) {
      e.scaleSize = t.scales.size();
      place(t.scales, e.scaleOffset);
    }
    if (!t.biases.empty()) {
      e.biasSize = t.biases.size();
      place(t.biases, e.biasOffset);
    }
    entries.push_back(e);
  }
  std::string file(indexSize, '\0');
  auto* d = reinterpret_cast<uint8_t*>(file.data());
  TarnelResidentIndexCodec::writeHeader(d, {indexSize, payload.size(), tensors.size()});
  for (size_t i = 0; i < entries.size(); ++i) TarnelResidentIndexCodec::writeEntry(d + 24 + 72 * i, entries[i], nameOffsets[i]);
  std::copy(strings.begin(), strings.end(), file.begin() + static_cast<std::ptrdiff_t>(tableEnd));
  return file + payload;
}

static std::string residentFile(const std::vector<ResidentTensor>& tensors) {
  std::vector<WeightTensor> out;
  for (const auto& t : tensors) {
    auto bytes = [&](uint64_t size, const char* part) {
      std::string b;
      for (uint64_t i = 0; i < size; ++i) b.push_back(static_cast<char>(residentByte(t.name, part, i)));
      return b;
    };
    out.push_back({t.name, t.dtype, bytes(t.size, "w"), bytes(t.scaleSize, "s"), bytes(t.biasSize, "b")});
  }
  return residentFileFromBytes(out);
}

// Expects pack.dir and pack.arch to be set already, and fills in pack.manifestBytes.
void finishPack(Pack& pack, const std::map<std::string, std::string>& files, const PackSpec& setup) {
  const std::string& dir = pack.dir;
  TarnelManifestV1 m;
  m.modelID = "test/tiny-tarnel";
  m.flags = {{"streamingPresent", true}};
  auto& a = m.arch;
  const ArchConfig& c = pack.arch;
  a.hiddenSize = c.hiddenSize; a.ffnIntermediate = c.intermediateSize; a.moeIntermediateSize = c.moeIntermediateSize;
  a.numHeads = c.numHeads; a.numKVHeads = c.numKVHeads; a.numFullKVHeads = c.numFullKVHeads; a.headDim = c.headDim;
  a.fullHeadDim = c.fullHeadDim; a.vocabSize = c.vocabSize; a.slidingWindow = c.slidingWindow;
  a.finalLogitSoftcap = c.finalLogitSoftcap; a.ropeTheta = c.ropeTheta; a.fullRopeTheta = c.fullRopeTheta;
  a.partialRotaryFactor = c.partialRotaryFactor; a.numLayers = c.numLayers; a.numExperts = c.numExperts;
  a.topKExperts = c.topKExperts; a.tieWordEmbeddings = c.tieWordEmbeddings; a.attentionKEqV = c.attentionKEqV;
  a.hiddenActivation = c.hiddenActivation;
  for (uint8_t v : c.fullAttentionLayerMask) a.fullAttentionLayerMask.push_back(v);
  m.expertsPerLayer = pack.arch.numExperts;
  m.numLayers = pack.arch.numLayers;
  m.expertStride = setup.stride;
  std::vector<RepackAudit::OutputFile> outputs;
  for (const auto& [path, bytes] : files) {
    writeFile(dir + "/" + path, bytes);
    m.files[path] = {bytes.size(), sha256Hex(bytes)};
    outputs.push_back({path, bytes.size(), sha256Hex(bytes)});
  }
  // Runs after the file entries are filled in, so an edit can override a size or digest, and
  // before encoding, so the receipt covers the edited manifest. The receipt's own file list keeps
  // the values of the bytes written.
  if (setup.editManifest) setup.editManifest(m);
  // encode() refuses what the codec's rules refuse; tests that need such a manifest edit the JSON.
  pack.manifestBytes = TarnelManifestCodec::encode(m);
  writeFile(dir + "/manifest.json", pack.manifestBytes);
  // Turning this off only skips the writing: a receipt left by an earlier pack in the same
  // directory stays.
  if (setup.writeReceipt)
    writeFile(dir + "/verified-install.json",
              VerifiedInstallTool::receiptData(dir, sha256Hex(pack.manifestBytes), pack.manifestBytes.size(), std::nullopt,
                                               std::nullopt, "tests 1", outputs));
}

Pack writePack(const std::string& dir, const PackSpec& setup) {
  Pack pack;
  pack.dir = dir;
  pack.arch = tinyArch(setup.layers, setup.experts);
  fs::create_directories(dir + "/packed_experts");
  pack.tensors = {{"language_model.model.embed_tokens.weight", 0, 3200, 200, 200},
                  {"language_model.model.norm.weight", 1, 128, 0, 0}};
  for (int64_t l = 0; l < setup.layers; ++l) {
    std::string p = "language_model.model.layers." + std::to_string(l);
    pack.tensors.push_back({p + ".router.proj.weight", 0, 256, 16, 16});
    pack.tensors.push_back({p + ".input_layernorm.weight", 1, 128, 0, 0});
  }
  std::map<std::string, std::string> files;
  files["model_weights.bin"] = residentFile(pack.tensors);

  TarnelPackedExpertsLayoutV1 layout{setup.stride, setup.layers, setup.experts, {}};
  for (int64_t l = 0; l < setup.layers; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
    TarnelLayerV1 layer{l, name, {}};
    std::string blob(setup.stride * static_cast<uint64_t>(setup.experts), '\0');
    for (int64_t e = 0; e < setup.experts; ++e) {
      // Reversed ranks make an expert's id differ from its place in the file, so code that
      // confuses the two reads wrong bytes. With four experts and a stride of 16384, expert 3 lies
      // at 0 and expert 0 at 49152.
      int64_t rank = setup.reversedRanks ? setup.experts - 1 - e : e;
      TarnelExpertV1 x;
      x.expert = e;
      x.physicalRank = rank;
      x.offset = static_cast<uint64_t>(rank) * setup.stride;
      x.size = setup.stride;
      const char* names[] = {"gate", "gate_scales", "gate_biases", "up", "up_scales", "up_biases", "down", "down_scales", "down_biases"};
      uint64_t at = 0;
      // Every third name is a weight of 1024 bytes (32 x 8 words of 4 bytes); scales and biases
      // take 64 (32 values of 2 bytes). The nine parts lie back to back, down_biases at 3 * 1024 +
      // 5 * 64 = 3392, and end at 3456, so a stride must be at least that.
      for (int i = 0; i < 9; ++i) {
        bool weights = i % 3 == 0;
        uint64_t size = weights ? 1024 : 64;
        x.tensors[names[i]] = TarnelSubTensorV1{at, size, weights ? "U32" : "BF16", {weights ? 32u : 32u, weights ? 8u : 1u}, weights ? std::optional<int64_t>(4) : std::nullopt};
        at += size;
      }
      // Fills the whole stride, including the tail past the last part, so tests can compare it to
      // its final byte.
      for (uint64_t i = 0; i < setup.stride; ++i) blob[x.offset + i] = static_cast<char>(expertByte(l, e, i));
      layer.experts.push_back(std::move(x));
    }
    files[std::string("packed_experts/") + name] = blob;
    layout.layers.push_back(std::move(layer));
  }
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);

  finishPack(pack, files, setup);
  return pack;
}

}  // namespace skerrow::testing
