/*
 * Turns the text of manifest.json into a TarnelManifestV1 record and back, and enforces the rules
 * that such a record must meet. Reading runs in stages: text is parsed into a JSON tree, the tree
 * is copied field by field into the record, and validate then checks the values. The unchecked
 * entry points stop before that last stage. Writing goes the other way and validates before it
 * builds any JSON. JSON decoding errors are caught here and rethrown as TarnelFormatError with the
 * field manifest.json, while validate names the part of the manifest that broke a rule.
 */
#include "SkerrowFormat/TarnelManifest.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "SkerrowFormat/JsonSupport.h"

namespace skerrow {
using json::Json;

// Copies the "arch" object into the record without judging the values; ranges are left to
// validate. Its DecodeErrors are not caught here but travel up to decodeParsed, which translates
// them, so call it only from inside such a try block.
static TarnelManifestArchV1 decodeArch(const Json& o) {
  TarnelManifestArchV1 a;
  a.hiddenSize = json::reqI64(o, "hiddenSize");
  a.ffnIntermediate = json::reqI64(o, "ffnIntermediate");
  a.moeIntermediateSize = json::reqI64(o, "moeIntermediateSize");
  a.numHeads = json::reqI64(o, "numHeads");
  a.numKVHeads = json::reqI64(o, "numKVHeads");
  a.numFullKVHeads = json::reqI64(o, "numFullKVHeads");
  a.headDim = json::reqI64(o, "headDim");
  a.fullHeadDim = json::reqI64(o, "fullHeadDim");
  a.vocabSize = json::reqI64(o, "vocabSize");
  a.slidingWindow = json::reqI64(o, "slidingWindow");
  a.finalLogitSoftcap = json::reqDouble(o, "finalLogitSoftcap");
  a.ropeTheta = json::reqDouble(o, "ropeTheta");
  a.fullRopeTheta = json::reqDouble(o, "fullRopeTheta");
  a.partialRotaryFactor = json::reqDouble(o, "partialRotaryFactor");
  a.numLayers = json::reqI64(o, "numLayers");
  a.numExperts = json::reqI64(o, "numExperts");
  a.topKExperts = json::reqI64(o, "topKExperts");
  a.tieWordEmbeddings = json::reqBool(o, "tieWordEmbeddings");
  a.attentionKEqV = json::reqBool(o, "attentionKEqV");
  a.hiddenActivation = json::reqString(o, "hiddenActivation");
  // The mask is read by hand because it is an array: its type is checked first, then each element
  // is converted on its own, so a single element that is no integer rejects the manifest.
  const Json& mask = json::required(o, "fullAttentionLayerMask");
  if (!mask.is_array()) throw json::DecodeError("\"fullAttentionLayerMask\" is not an array");
  for (const auto& v : mask) a.fullAttentionLayerMask.push_back(json::asI64(v, "fullAttentionLayerMask"));
  // From here on the fields are optionals. They keep "not given" apart from false or 0, and encode
  // relies on that difference when it decides which keys to write.
  a.family = json::optString(o, "family");
  a.attnOutputGate = json::optBool(o, "attnOutputGate");
  a.attentionScale = json::optDouble(o, "attentionScale");
  a.embeddingScaledBySqrtHidden = json::optBool(o, "embeddingScaledBySqrtHidden");
  a.routerScaled = json::optBool(o, "routerScaled");
  a.ffnSandwichNorms = json::optBool(o, "ffnSandwichNorms");
  a.sharedExpertGated = json::optBool(o, "sharedExpertGated");
  a.ropeNeoxSubdim = json::optBool(o, "ropeNeoxSubdim");
  a.linearNumKHeads = json::optI64(o, "linearNumKHeads");
  a.linearNumVHeads = json::optI64(o, "linearNumVHeads");
  a.linearKeyHeadDim = json::optI64(o, "linearKeyHeadDim");
  a.linearValueHeadDim = json::optI64(o, "linearValueHeadDim");
  a.linearConvKernelSize = json::optI64(o, "linearConvKernelSize");
  return a;
}

// Handles only the parsing step and its errors; decodeParsed has its own try block for the rest.
// The result has the right JSON types but may still hold a wrong magic, a zero stride or clashing
// paths, so run validate before relying on it.
TarnelManifestV1 TarnelManifestCodec::decodeUnchecked(const std::string& data) {
  Json root;
  try {
    root = json::parse(data);
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("manifest.json", e.what());
  }
  return decodeParsed(root);
}

// One try block spans the whole walk over the tree, so a DecodeError from any nested read,
// decodeArch included, leaves as the same TarnelFormatError. The record is returned only once
// every read has succeeded, so a caller never sees a half-filled one.
TarnelManifestV1 TarnelManifestCodec::decodeParsed(const Json& root) {
  try {
    if (!root.is_object()) throw json::DecodeError("top level is not an object");
    TarnelManifestV1 m;
    m.magic = json::reqString(root, "magic");
    m.versionMajor = json::reqI64(root, "versionMajor");
    m.versionMinor = json::reqI64(root, "versionMinor");
    // The flags object must be present even when it has no entries. Names are taken as they come;
    // validate compares them with the known set.
    const Json& flags = json::required(root, "flags");
    if (!flags.is_object()) throw json::DecodeError("\"flags\" is not an object");
    for (auto it = flags.begin(); it != flags.end(); ++it) m.flags[it.key()] = json::asBool(it.value(), "flags");
    m.modelID = json::reqString(root, "modelID");
    m.sourceSnapshotHash = json::optString(root, "sourceSnapshotHash");
    const Json& arch = json::required(root, "arch");
    if (!arch.is_object()) throw json::DecodeError("\"arch\" is not an object");
    m.arch = decodeArch(arch);
    // The quant block may be left out as a whole, but once present it needs all five slots, since
    // each is fetched with required.
    if (const Json* q = json::member(root, "quant")) {
      if (!q->is_object()) throw json::DecodeError("\"quant\" is not an object");
      TarnelManifestQuantV1 quant;
      // The two arrays run in parallel: names[i] is the key whose values go into slots[i]. Change
      // both together, as a swapped pair would still decode but would put, say, the router values
      // into the attention slot.
      const char* names[] = {"embedding", "attention", "router", "sharedExpert", "routedExpert"};
      TarnelManifestQuantSlotV1* slots[] = {&quant.embedding, &quant.attention, &quant.router,
                                            &quant.sharedExpert, &quant.routedExpert};
      for (int i = 0; i < 5; ++i) {
        const Json& s = json::required(*q, names[i]);
        if (!s.is_object()) throw json::DecodeError(std::string("\"") + names[i] + "\" is not an object");
        *slots[i] = json::decodeQuantization<TarnelManifestQuantSlotV1>(s);
      }
      m.quant = quant;
    }
    const Json& files = json::required(root, "files");
    if (!files.is_object()) throw json::DecodeError("\"files\" is not an object");
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (!it.value().is_object()) throw json::DecodeError("file entry is not an object");
      m.files[it.key()] = TarnelManifestFileV1{json::reqU64(it.value(), "size"), json::reqString(it.value(), "sha256")};
    }
    m.expertsPerLayer = json::reqI64(root, "expertsPerLayer");
    m.numLayers = json::reqI64(root, "numLayers");
    m.expertStride = json::reqU64(root, "expertStride");
    m.bitWidthOverridesHonored = json::optI64(root, "bitWidthOverridesHonored");
    return m;
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("manifest.json", e.what());
  }
}

static bool finite(double v) { return std::isfinite(v); }

// Throws at the first broken rule, so the order of the checks decides which error a caller sees.
// Later steps also lean on earlier ones: the mask length is compared with a layer count that has
// already been matched against the top-level one.
void TarnelManifestCodec::validate(const TarnelManifestV1& m) {
  if (m.magic != TarnelFormatV1::magic) throw TarnelFormatError::invalid("manifest.magic", "expected TARNEL");
  // The major version must be exactly 1, while any minor version from 0 up is accepted: 1.7 passes
  // this line, 2.0 and 1.-1 do not.
  if (m.versionMajor != 1 || m.versionMinor < 0) throw TarnelFormatError::invalid("manifest.version", "unsupported version");
  for (const auto& [name, value] : m.flags) {
    (void)value;
    // Only the name counts, not the value: an unknown flag is refused even when it is set to
    // false.
    if (!TarnelFormatV1::knownFlags().count(name)) throw TarnelFormatError::invalid("manifest.flags." + name, "unknown v1 flag");
  }
  // The stride must be a non-zero multiple of 16384: 32768 passes, 20000 leaves a remainder of
  // 3616 and fails. Zero needs its own test because 0 % 16384 is 0.
  if (m.modelID.empty() || m.numLayers < 1 || m.expertsPerLayer < 1 || m.expertStride == 0 ||
      m.expertStride % TarnelFormatV1::alignmentBytes != 0)
    throw TarnelFormatError::invalid("manifest", "invalid dimensions or stride");
  const auto& a = m.arch;
  bool countsAgree;
  // For these two families the arch layer count may also be exactly two above the top-level count:
  // with numLayers 38, arch values 38 and 40 pass and 39 fails. The INT64_MAX - 2 test comes first
  // so that the addition cannot overflow a signed integer. A missing family takes the strict
  // branch.
  if (a.family && (*a.family == "lfm2moe" || *a.family == "flint"))
    countsAgree = a.numLayers == m.numLayers || (m.numLayers <= INT64_MAX - 2 && a.numLayers == m.numLayers + 2);
  else
    countsAgree = a.numLayers == m.numLayers;
  if (!countsAgree || a.numExperts != m.expertsPerLayer)
    throw TarnelFormatError::invalid("manifest.arch", "dimensions disagree with streaming metadata");
  // Zero is allowed for slidingWindow and partialRotaryFactor, but not for the sizes and head
  // counts. The finite tests keep out NaN and infinities. The mask needs one entry per arch layer,
  // so when the arch count is two above the top-level count, the mask has the longer length.
  bool archOK = a.hiddenSize >= 1 && a.ffnIntermediate >= 1 && a.moeIntermediateSize >= 1 && a.numHeads >= 1 &&
                a.numKVHeads >= 1 && a.numFullKVHeads >= 1 && a.headDim >= 1 && a.fullHeadDim >= 1 &&
                a.vocabSize >= 1 && a.slidingWindow >= 0 && a.topKExperts >= 1 && a.numExperts >= a.topKExperts &&
                finite(a.finalLogitSoftcap) && finite(a.ropeTheta) && a.ropeTheta > 0 && finite(a.fullRopeTheta) &&
                a.fullRopeTheta > 0 && finite(a.partialRotaryFactor) && a.partialRotaryFactor >= 0 &&
                a.partialRotaryFactor <= 1 && !a.hiddenActivation.empty() &&
                static_cast<int64_t>(a.fullAttentionLayerMask.size()) == a.numLayers;
  // Mask entries are small codes from 0 to 3, not plain booleans; a value outside that range fails
  // the whole arch block.
  if (archOK)
    for (int64_t v : a.fullAttentionLayerMask)
      if (v < 0 || v > 3) archOK = false;
  if (!archOK) throw TarnelFormatError::invalid("manifest.arch", "invalid architecture values");
  if (m.quant) {
    const char* names[] = {"embedding", "attention", "router", "sharedExpert", "routedExpert"};
    const TarnelManifestQuantSlotV1* slots[] = {&m.quant->embedding, &m.quant->attention, &m.quant->router,
                                                &m.quant->sharedExpert, &m.quant->routedExpert};
    // Each slot is judged alone, and the names array supplies the slot for the error field, for
    // example manifest.quant.router. Bit widths from 1 to 32 pass, and the three strings need only
    // be non-empty.
    for (int i = 0; i < 5; ++i) {
      const auto& s = *slots[i];
      if (s.weightBits < 1 || s.weightBits > 32 || s.groupSize < 1 || s.scheme.empty() || s.scaleType.empty() ||
          s.biasType.empty())
        throw TarnelFormatError::invalid(std::string("manifest.quant.") + names[i], "invalid quantization values");
    }
  }
  // File table, in ascending order of the NFC paths. Two paths written in different normal forms of
  // the same name share an NFC form; both stay in the list (the tie is broken by the bytes as written),
  // so each is checked and the second one is reported as a duplicate.
  std::vector<std::pair<std::string, const std::string*>> sorted;
  sorted.reserve(m.files.size());
  // The list holds pointers to the map's own keys instead of copies. They stay valid because m is
  // const here and a std::map does not move its nodes.
  for (const auto& [path, entry] : m.files) {
    (void)entry;
    sorted.emplace_back(tarnelNFC(path), &path);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : *x.second < *y.second;
  });
  std::map<std::string, std::string> keys;  // filesystem key -> path as written
  for (const auto& [nfc, pathPtr] : sorted) {
    (void)nfc;
    const std::string& path = *pathPtr;
    const std::string field = "manifest.files." + path;
    // The rules for the written path come first, so the key is built and compared only for a path
    // that has passed them.
    TarnelPathValidator::validateRelativePath(path, field);
    std::string key = TarnelPathValidator::appleFilesystemKey(path);
    // The lookup has to come before the insert, or each path would collide with itself.
    // "Weights.bin" and "weights.bin" share the key "weights.bin", so the second in sorted order
    // is refused.
    if (keys.count(key)) throw TarnelFormatError::invalid(field, "filesystem-equivalent duplicate path");
    keys.emplace(key, path);
    // The comparison uses the folded key, so "Manifest.JSON" is caught too. rfind with position 0
    // is a starts-with test: "manifest.json/x" is refused as well, because it would need a
    // directory of that reserved name.
    for (const char* reserved : {"manifest.json", "verified-install.json"}) {
      std::string r = reserved;
      if (key == r || key.rfind(r + "/", 0) == 0) throw TarnelFormatError::invalid(field, "reserved artifact filename");
    }
    // Only the bare name is reserved; a file below it, such as "tokenizer/a.txt", does not match
    // this test.
    if (key == "tokenizer") throw TarnelFormatError::invalid(field, "reserved artifact filename");
    if (!tarnelIsHexDigest(m.files.at(path).sha256))
      throw TarnelFormatError::invalid(field + ".sha256", "expected 64 hexadecimal characters");
  }
  // This needs the complete key set, hence a second loop. For "a/b/c" it looks up "a/b" and then
  // "a"; if either is itself a listed file, the same name would have to be both file and
  // directory. The loop ends once no slash is left, so a top-level file needs no lookup.
  for (const auto& [key, path] : keys) {
    std::string prefix = key;
    while (true) {
      size_t slash = prefix.rfind('/');
      if (slash == std::string::npos) break;
      prefix = prefix.substr(0, slash);
      if (keys.count(prefix))
        throw TarnelFormatError::invalid("manifest.files." + path, "file path collides with a directory prefix");
    }
  }
}

TarnelManifestV1 TarnelManifestCodec::decode(const std::string& data) {
  TarnelManifestV1 m = decodeUnchecked(data);
  validate(m);
  return m;
}

// Validates first, so a record that decode would refuse on its values is not written either. The
// caller gets the same field names in the error as when reading.
std::string TarnelManifestCodec::encode(const TarnelManifestV1& m) {
  validate(m);
  Json root = Json::object();
  root["magic"] = m.magic;
  root["versionMajor"] = m.versionMajor;
  root["versionMinor"] = m.versionMinor;
  // Set to an empty object before the loop, so that a record without flags still yields the key,
  // which decodeParsed requires. The files table below is treated the same way.
  root["flags"] = Json::object();
  for (const auto& [k, v] : m.flags) root["flags"][k] = v;
  root["modelID"] = m.modelID;
  if (m.sourceSnapshotHash) root["sourceSnapshotHash"] = *m.sourceSnapshotHash;
  const auto& a = m.arch;
  // A braced list of pairs that each start with a string becomes a JSON object. Keep that form
  // when adding a field, and add the matching read to decodeArch.
  Json arch = {{"hiddenSize", a.hiddenSize}, {"ffnIntermediate", a.ffnIntermediate},
               {"moeIntermediateSize", a.moeIntermediateSize}, {"numHeads", a.numHeads},
               {"numKVHeads", a.numKVHeads}, {"numFullKVHeads", a.numFullKVHeads}, {"headDim", a.headDim},
               {"fullHeadDim", a.fullHeadDim}, {"vocabSize", a.vocabSize}, {"slidingWindow", a.slidingWindow},
               {"finalLogitSoftcap", a.finalLogitSoftcap}, {"ropeTheta", a.ropeTheta},
               {"fullRopeTheta", a.fullRopeTheta}, {"partialRotaryFactor", a.partialRotaryFactor},
               {"numLayers", a.numLayers}, {"numExperts", a.numExperts}, {"topKExperts", a.topKExperts},
               {"tieWordEmbeddings", a.tieWordEmbeddings}, {"attentionKEqV", a.attentionKEqV},
               {"hiddenActivation", a.hiddenActivation}, {"fullAttentionLayerMask", a.fullAttentionLayerMask}};
  // Empty optionals leave their key out instead of writing null or a default, so absence survives
  // a write and a later read.
  if (a.family) arch["family"] = *a.family;
  if (a.attnOutputGate) arch["attnOutputGate"] = *a.attnOutputGate;
  // validate tests the required doubles but not this optional one, so it is checked here, before
  // it enters the tree: JSON has no form for NaN or infinity.
  if (a.attentionScale) {
    if (!std::isfinite(*a.attentionScale))
      throw TarnelFormatError::invalid("manifest.json", "attentionScale is not a finite number");
    arch["attentionScale"] = *a.attentionScale;
  }
  if (a.embeddingScaledBySqrtHidden) arch["embeddingScaledBySqrtHidden"] = *a.embeddingScaledBySqrtHidden;
  if (a.routerScaled) arch["routerScaled"] = *a.routerScaled;
  if (a.ffnSandwichNorms) arch["ffnSandwichNorms"] = *a.ffnSandwichNorms;
  if (a.sharedExpertGated) arch["sharedExpertGated"] = *a.sharedExpertGated;
  if (a.ropeNeoxSubdim) arch["ropeNeoxSubdim"] = *a.ropeNeoxSubdim;
  if (a.linearNumKHeads) arch["linearNumKHeads"] = *a.linearNumKHeads;
  if (a.linearNumVHeads) arch["linearNumVHeads"] = *a.linearNumVHeads;
  if (a.linearKeyHeadDim) arch["linearKeyHeadDim"] = *a.linearKeyHeadDim;
  if (a.linearValueHeadDim) arch["linearValueHeadDim"] = *a.linearValueHeadDim;
  if (a.linearConvKernelSize) arch["linearConvKernelSize"] = *a.linearConvKernelSize;
  root["arch"] = arch;
  if (m.quant)
    root["quant"] = {{"embedding", json::encodeQuantization(m.quant->embedding)},
                     {"attention", json::encodeQuantization(m.quant->attention)},
                     {"router", json::encodeQuantization(m.quant->router)},
                     {"sharedExpert", json::encodeQuantization(m.quant->sharedExpert)},
                     {"routedExpert", json::encodeQuantization(m.quant->routedExpert)}};
  root["files"] = Json::object();
  // Paths are written as they stand in the record; the NFC and folded forms used in validate serve
  // comparison only.
  for (const auto& [p, f] : m.files) root["files"][p] = {{"size", f.size}, {"sha256", f.sha256}};
  root["expertsPerLayer"] = m.expertsPerLayer;
  root["numLayers"] = m.numLayers;
  root["expertStride"] = m.expertStride;
  if (m.bitWidthOverridesHonored) root["bitWidthOverridesHonored"] = *m.bitWidthOverridesHonored;
  try {
    return json::canonical(root);
  } catch (const json::DecodeError& e) {
    throw TarnelFormatError::invalid("manifest.json", e.what());
  }
}

}  // namespace skerrow
