/*
 * Turns the text of manifest.json into a Manifest and refuses one that does not fit the expected
 * ArchConfig. load reads the bytes and hands them to decode, which tries the V1 reading first and
 * the legacy one when that throws; the result of either then goes through validate. The legacy
 * reading checks less, so validate repeats some of the format's rules for both. peekFamily stops
 * earlier: it decodes the engine's keys and returns the family without those checks.
 */
#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"

namespace skerrow {

// Copies field by field, so a field added to Manifest keeps its default until it is copied here
// too.
Manifest Manifest::fromCodecRecord(const TarnelManifestV1& r) {
  Manifest m;
  m.magic = r.magic;
  m.versionMajor = r.versionMajor;
  m.versionMinor = r.versionMinor;
  m.flags = r.flags;
  m.modelID = r.modelID;
  m.sourceSnapshotHash = r.sourceSnapshotHash;
  m.arch = r.arch;
  m.quant = r.quant;
  m.files = r.files;
  m.expertsPerLayer = r.expertsPerLayer;
  m.numLayers = r.numLayers;
  m.expertStride = r.expertStride;
  return m;
}

const std::set<std::string>& ManifestReader::knownFlags() { return TarnelFormatV1::knownFlags(); }

const std::array<const char*, 2>& ManifestReader::requiredFiles() {
  static const std::array<const char*, 2> files{"model_weights.bin", "packed_experts/layout.json"};
  return files;
}

std::string manifestDoubleText(double value) {
  // NaN and the infinities must go first: their text has neither '.' nor 'e', so the last step
  // would add ".0" to it.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  // Plain decimal between 1e-4 and 1e16, exponent form outside, as the platform prints doubles.
  const double magnitude = std::fabs(value);
  const bool plain = value == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  // Without a precision, to_chars writes the shortest digits that read back to the same double. It
  // adds no terminating zero, so the text is cut at result.ptr.
  auto result = std::to_chars(buf, buf + sizeof buf, value, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, result.ptr);
  // 10000 becomes "10000.0", while 0.25 and 1e+16 stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string ManifestReader::readManifestBytes(const std::string& directoryURL, uint64_t maxBytes) {
  try {
    TarnelModelDirectory directory(directoryURL);
    ScopedFD fd(directory.openFile("manifest.json"));
    return TarnelModelDirectory::readMetadata(fd.get(), "manifest.json", maxBytes);
  } catch (const ModelError& e) {
    // Only this kind is translated; any other ModelError goes on unchanged.
    if (e.kind() == ModelError::Kind::missingFile) throw ModelError::partialInstall(directoryURL);
    throw;
  }
}

Manifest ManifestReader::load(const std::string& directoryURL, const ArchConfig& expecting, uint64_t maxBytes) {
  return decode(readManifestBytes(directoryURL, maxBytes), expecting);
}

static void checkHeader(const std::string& magic, int64_t major, int64_t minor, bool minorMustBeNonNegative,
                        const std::map<std::string, bool>& flags) {
  if (magic != TarnelFormatV1::magic) throw ModelError::notATarnelDirectory();
  // A negative minor is refused on the V1 path only, and neither path sets an upper limit on it.
  if (major != TarnelFormatV1::versionMajor || (minorMustBeNonNegative && minor < 0))
    throw ModelError::unsupportedVersion(major, minor);
  // Only the keys are checked, so an unknown flag is refused even when its value is false.
  for (const auto& [key, value] : flags) {
    (void)value;
    if (!ManifestReader::knownFlags().count(key)) throw ModelError::unknownFlag(key);
  }
}

static Manifest readV1(const std::string& data) {
  TarnelManifestV1 record = TarnelManifestCodec::decodeUnchecked(data);
  checkHeader(record.magic, record.versionMajor, record.versionMinor, true, record.flags);
  if (record.expertStride % TarnelFormatV1::alignmentBytes != 0)
    throw ModelError::expertStrideNotPageAligned(record.expertStride,
                                                 static_cast<int64_t>(TarnelFormatV1::alignmentBytes));
  TarnelManifestCodec::validate(record);
  return Manifest::fromCodecRecord(record);
}

// The keys of the engine's own record: the codec's, without the writer's
// bitWidthOverridesHonored, which the engine never reads (so its value cannot refuse a pack).
// The parsed value goes to the codec as it is: written out again, a member nested a million
// levels deep took the writer's recursion past the stack.
static TarnelManifestV1 decodeEngineKeys(const std::string& data) {
  try {
    // With exceptions off, bad JSON gives a discarded value, which is not an object. The raw text
    // then goes to decodeUnchecked, as it does for a manifest without the key, where erase returns
    // 0.
    nlohmann::json root = nlohmann::json::parse(data, nullptr, false);
    if (root.is_object() && root.erase("bitWidthOverridesHonored")) return TarnelManifestCodec::decodeParsed(root);
    return TarnelManifestCodec::decodeUnchecked(data);
  } catch (const TarnelFormatError& e) {
    throw ModelError::indexCorrupt(e.what());
  }
}

// The legacy reading decodes the engine's keys and checks only the tag, the major version and
// the flags.
static Manifest readLegacy(const std::string& data) {
  TarnelManifestV1 record = decodeEngineKeys(data);
  checkHeader(record.magic, record.versionMajor, record.versionMinor, false, record.flags);
  return Manifest::fromCodecRecord(record);
}

Manifest ManifestReader::decode(const std::string& data, const ArchConfig& expecting) {
  Manifest manifest;
  try {
    manifest = readV1(data);
  } catch (const std::exception&) {
    // The V1 error is dropped here: when both readings fail, the caller sees the legacy one's.
    manifest = readLegacy(data);
  }
  // Stands outside the try, so a mismatch with the expected architecture reaches the caller at
  // once and does not start a second reading.
  validate(manifest, expecting);
  return manifest;
}

// A manifest without a family reads as gemma4, the default validateArch also uses; a name that is
// present but unknown throws.
static ModelFamily familyFromManifest(const std::optional<std::string>& name) {
  if (!name) return ModelFamily::gemma4;
  auto family = modelFamilyFromName(*name);
  if (!family) throw ModelError::indexCorrupt("unknown arch.family \"" + *name + "\"");
  return *family;
}

// Checks no tag, version or flag, so getting a family here does not mean that load will accept the
// pack.
ModelFamily ManifestReader::peekFamily(const std::string& directoryURL, uint64_t maxBytes) {
  std::string data = readManifestBytes(directoryURL, maxBytes);
  return familyFromManifest(decodeEngineKeys(data).arch.family);
}

// --- validation against the expected architecture ---

namespace {

// check deduces T from both sides, so they must have the same type, and that type picks the render
// overload. Equality is exact, for doubles too; render only serves the error text.
struct ArchComparison {
  template <class T>
  static void check(const char* field, const T& expected, const T& actual) {
    if (!(expected == actual)) throw ModelError::archMismatch(field, render(expected), render(actual));
  }
  static std::string render(int64_t v) { return std::to_string(v); }
  static std::string render(double v) { return manifestDoubleText(v); }
  static std::string render(bool v) { return v ? "true" : "false"; }
  static std::string render(const std::string& v) { return v; }
  template <class E>
  static std::string renderList(const std::vector<E>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + std::to_string(static_cast<int64_t>(list[i]));
    return s + "]";
  }
};

// Stops at the first field that differs, so the order here decides which one is reported.
// numDenseLayers, maxPositionEmbeddings and sharedExpertIntermediateSize take no part and come
// from the ArchConfig alone.
void validateArch(const ManifestArch& a, const ArchConfig& e) {
  using C = ArchComparison;
  const ArchConfig& base = ArchConfig::gemma4_26B_A4B();
  C::check("hiddenSize", e.hiddenSize, a.hiddenSize);
  C::check("ffnIntermediate", e.intermediateSize, a.ffnIntermediate);
  C::check("moeIntermediateSize", e.moeIntermediateSize, a.moeIntermediateSize);
  C::check("numHeads", e.numHeads, a.numHeads);
  C::check("numKVHeads", e.numKVHeads, a.numKVHeads);
  C::check("numFullKVHeads", e.numFullKVHeads, a.numFullKVHeads);
  C::check("headDim", e.headDim, a.headDim);
  C::check("fullHeadDim", e.fullHeadDim, a.fullHeadDim);
  C::check("vocabSize", e.vocabSize, a.vocabSize);
  C::check("slidingWindow", e.slidingWindow, a.slidingWindow);
  C::check("finalLogitSoftcap", e.finalLogitSoftcap, a.finalLogitSoftcap);
  C::check("ropeTheta", e.ropeTheta, a.ropeTheta);
  C::check("fullRopeTheta", e.fullRopeTheta, a.fullRopeTheta);
  C::check("partialRotaryFactor", e.partialRotaryFactor, a.partialRotaryFactor);
  C::check("numLayers", e.numLayers, a.numLayers);
  C::check("numExperts", e.numExperts, a.numExperts);
  C::check("topKExperts", e.topKExperts, a.topKExperts);
  C::check("tieWordEmbeddings", e.tieWordEmbeddings, a.tieWordEmbeddings);
  C::check("attentionKEqV", e.attentionKEqV, a.attentionKEqV);
  C::check("hiddenActivation", e.hiddenActivation, a.hiddenActivation);
  for (int64_t v : a.fullAttentionLayerMask)
    if (v < 0 || v > 255) throw ModelError::archMismatch("fullAttentionLayerMask", "0...255", std::to_string(v));
  // Comparing the sizes first keeps the index inside both lists.
  bool maskEqual = a.fullAttentionLayerMask.size() == e.fullAttentionLayerMask.size();
  for (size_t i = 0; maskEqual && i < a.fullAttentionLayerMask.size(); ++i)
    maskEqual = a.fullAttentionLayerMask[i] == e.fullAttentionLayerMask[i];
  if (!maskEqual)
    throw ModelError::archMismatch("fullAttentionLayerMask", C::renderList(e.fullAttentionLayerMask),
                                   C::renderList(a.fullAttentionLayerMask));
  C::check("family", std::string(modelFamilyName(e.family)), a.family.value_or("gemma4"));
  // From here to ropeNeoxSubdim an absent field takes the gemma4 baseline's value, whatever family
  // is expected. A qwen36 pack without attentionScale therefore reads as 1.0 and is refused with
  // "manifest.arch.attentionScale = 1.0; expected 0.0625".
  C::check("attnOutputGate", e.attnOutputGate, a.attnOutputGate.value_or(base.attnOutputGate));
  C::check("attentionScale", e.attentionScale, a.attentionScale.value_or(base.attentionScale));
  C::check("embeddingScaledBySqrtHidden", e.embeddingScaledBySqrtHidden,
           a.embeddingScaledBySqrtHidden.value_or(base.embeddingScaledBySqrtHidden));
  C::check("routerScaled", e.routerScaled, a.routerScaled.value_or(base.routerScaled));
  C::check("ffnSandwichNorms", e.ffnSandwichNorms, a.ffnSandwichNorms.value_or(base.ffnSandwichNorms));
  C::check("sharedExpertGated", e.sharedExpertGated, a.sharedExpertGated.value_or(base.sharedExpertGated));
  C::check("ropeNeoxSubdim", e.ropeNeoxSubdim, a.ropeNeoxSubdim.value_or(base.ropeNeoxSubdim));
  // Absent linear fields read as 0, not as the baseline's value. The built-in qwen36 record has no
  // zero among its five, so it refuses a pack that leaves one out.
  C::check("linearNumKHeads", e.linearAttention.numKHeads, a.linearNumKHeads.value_or(0));
  C::check("linearNumVHeads", e.linearAttention.numVHeads, a.linearNumVHeads.value_or(0));
  C::check("linearKeyHeadDim", e.linearAttention.keyHeadDim, a.linearKeyHeadDim.value_or(0));
  C::check("linearValueHeadDim", e.linearAttention.valueHeadDim, a.linearValueHeadDim.value_or(0));
  C::check("linearConvKernelSize", e.linearAttention.convKernelSize, a.linearConvKernelSize.value_or(0));
}

// Rows follow the slot order of validateQuant and columns the enum order of ModelFamily, so these
// must change together. For the router, slot 2, gemma4 and qwen36 take 8 bits, lfm2moe 32 and
// flint 16. The row of zeros is not read, because slot 3 takes 4 or 8 bits in every family.
bool slotAllowed(int slot, int64_t bits, ModelFamily family) {
  int column = static_cast<int>(family);  // gemma4, qwen36, lfm2moe, flint
  static const int64_t single[5][4] = {{4, 4, 6, 8}, {4, 4, 4, 4}, {8, 8, 32, 16}, {0, 0, 0, 0}, {4, 4, 4, 4}};
  if (slot == 3) return bits == 4 || bits == 8;
  return bits == single[slot][column];
}

// names and slots run in parallel, and their index also picks the row in slotAllowed. The error
// names the first slot that fails.
void validateQuant(const ManifestQuant& q, ModelFamily family) {
  const char* names[] = {"embedding", "attention", "router", "sharedExpert", "routedExpert"};
  const ManifestQuantSlot* slots[] = {&q.embedding, &q.attention, &q.router, &q.sharedExpert, &q.routedExpert};
  for (int i = 0; i < 5; ++i) {
    const ManifestQuantSlot& s = *slots[i];
    bool ok = slotAllowed(i, s.weightBits, family) && tarnelLowerASCII(s.scheme) == "affine" &&
              tarnelLowerASCII(s.scaleType) == "bf16" && tarnelLowerASCII(s.biasType) == "bf16" && s.groupSize == 64;
    if (!ok) throw ModelError::indexCorrupt(std::string("unsupported quantization for ") + names[i]);
  }
}

// Compares only hidden size and layer count, and one match is enough: 2048 with 40 layers fits
// both qwen36 and lfm2moe.
bool isProductionArch(const ArchConfig& a) {
  for (const auto& [family, known] : ArchConfig::knownArchitectures()) {
    (void)family;
    if (known.hiddenSize == a.hiddenSize && known.numLayers == a.numLayers) return true;
  }
  return false;
}

}  // namespace

void ManifestReader::validate(const Manifest& m, const ArchConfig& against, const std::optional<std::string>&) {
  auto turbo = m.flags.find("turboQuantKV");
  if (turbo != m.flags.end() && turbo->second)
    throw ModelError::indexCorrupt("manifest requests removed TurboQuant KV runtime support");
  validateArch(m.arch, against);
  // Quantization may be absent only when the expected shape matches none of the built-in ones.
  if (m.quant)
    validateQuant(*m.quant, against.family);
  else if (isProductionArch(against))
    throw ModelError::indexCorrupt("manifest.quant is required for the production architecture");
  // This is the running machine's page size, which need not equal the format's alignmentBytes: a
  // stride of 4096 passes with 4096-byte pages and fails with 16384-byte ones.
  const int64_t page = ::getpagesize();
  if (m.expertStride % static_cast<uint64_t>(page) != 0) throw ModelError::expertStrideNotPageAligned(m.expertStride, page);
  for (const char* name : requiredFiles())
    if (!m.files.count(name)) throw ModelError::missingFile(name);
  // The families with two dense layers need this test: an arch.numLayers of 1 would otherwise
  // agree with -1, as 1 - 2, and the file loop below would check nothing.
  if (m.numLayers < 0) throw ModelError::indexCorrupt("manifest numLayers " + std::to_string(m.numLayers) + " is negative");
  // The format's own rule, applied here again for the legacy reading, which skips it: the runners
  // stream every layer the architecture counts (LFM2-MoE and Flint all but their two dense ones)
  // with the architecture's expert count, and a layer outside the layout stops the process. The
  // architecture's counts are the expected ones by now, so they take no overflow.
  const bool twoDenseLayers = against.family == ModelFamily::lfm2moe || against.family == ModelFamily::flint;
  // lfm2moe with 40 layers may declare 40 or 38 here, and flint with 49 may declare 49 or 47;
  // gemma4 and qwen36 must declare the full count.
  const bool layersAgree = m.numLayers == m.arch.numLayers || (twoDenseLayers && m.numLayers == m.arch.numLayers - 2);
  if (!layersAgree || m.arch.numExperts != m.expertsPerLayer)
    throw ModelError::indexCorrupt("manifest.arch: dimensions disagree with streaming metadata (numLayers " +
                                   std::to_string(m.numLayers) + ", expertsPerLayer " + std::to_string(m.expertsPerLayer) +
                                   "; arch.numLayers " + std::to_string(m.arch.numLayers) + ", arch.numExperts " +
                                   std::to_string(m.arch.numExperts) + ")");
  // Looks in the manifest's file table, not on disk. Numbers start at 0 even when the dense layers
  // are not counted, so 38 layers need 0 to 37. Layer 3 may be listed as layer_03.bin or
  // layer_3.bin; from 10 on the two names are the same. An error gives the padded name.
  for (int64_t i = 0; i < m.numLayers; ++i) {
    char padded[64];
    std::snprintf(padded, sizeof padded, "packed_experts/layer_%02lld.bin", static_cast<long long>(i));
    if (m.files.count(padded)) continue;
    if (m.files.count("packed_experts/layer_" + std::to_string(i) + ".bin")) continue;
    throw ModelError::missingFile(padded);
  }
}

}  // namespace skerrow
