/*
 * Reads the manifest of a rotated checkpoint from JSON, writes it back and checks it against the
 * model it is meant for. decode looks at the presence and JSON type of what it reads and throws
 * DecodingError with the path of the offending value. validate then judges the values and throws
 * an error built by the factories at the top, so a decoded manifest is not yet a usable one. It
 * runs activationDType last, so a manifest left unchanged after passing validate can be asked for
 * its dtype without a throw.
 */
#include "PellucorCommon/HadamardQuantizedManifest.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"

#include <nlohmann/json.hpp>

#include <set>

namespace pellucor {

using E = HadamardQuantizedCheckpointError;

// The number enters the payload as decimal text because the payload holds strings; two errors
// compare equal by kind and payload, not by message.
E E::unsupportedSchemaVersion(int64_t v) {
  return E(Case::unsupportedSchemaVersion, {std::to_string(v)},
           "Rotated checkpoint schema_version " + std::to_string(v) + " is not supported (expected 2).");
}
// An absent value becomes "nil" in both payload and message, so the payload has its two entries
// whether or not the key was there.
E E::unsupportedBaseModelType(const std::optional<std::string>& found, const std::string& expected) {
  std::string f = found.value_or("nil");
  return E(Case::unsupportedBaseModelType, {f, expected},
           "Rotated checkpoint base_model_type " + f + " is not " + expected + ".");
}
E E::unsupportedTensorNamespace(const std::optional<std::string>& found, const std::string& expected) {
  std::string f = found.value_or("nil");
  return E(Case::unsupportedTensorNamespace, {f, expected},
           "Rotated checkpoint tensor_namespace " + f + " is not " + expected + ".");
}
E E::unsupportedActivationLayout(const std::string& layout) {
  return E(Case::unsupportedActivationLayout, {layout},
           "Rotated checkpoint gdn_activation_layout " + layout + " needs a permutation this loader does not apply.");
}
E E::duplicateModule(const std::string& path) {
  return E(Case::duplicateModule, {path}, "Rotated checkpoint lists module " + path + " more than once.");
}
E E::mixedActivationDTypes(const std::vector<std::string>& dtypes) {
  std::string joined;
  for (const auto& d : dtypes) joined += (joined.empty() ? "" : ", ") + d;
  return E(Case::mixedActivationDTypes, dtypes,
           "Rotated checkpoint modules disagree on their activation dtype: " + joined + ".");
}
E E::unsupportedActivationDType(const std::string& dtype) {
  return E(Case::unsupportedActivationDType, {dtype},
           "Rotated checkpoint activation dtype " + dtype + " is not supported (expected float16 or bfloat16).");
}
E E::moduleNotFound(const std::string& path) {
  return E(Case::moduleNotFound, {path}, "Rotated checkpoint names a module the model does not have: " + path + ".");
}
E E::moduleNotSubstitutable(const std::string& path, const std::string& typeName) {
  return E(Case::moduleNotSubstitutable, {path, typeName},
           "Rotated checkpoint module " + path + " is a " + typeName + ", not a plain Linear or Embedding.");
}
E E::unsupportedBlockSize(const std::string& path, int64_t block, int64_t width) {
  return E(Case::unsupportedBlockSize, {path, std::to_string(block), std::to_string(width)},
           "Rotated checkpoint module " + path + " declares block " + std::to_string(block) + " for input width " +
               std::to_string(width) + "; a block must be a power of two that divides the width.");
}
E E::invalidSigns(const std::string& path) {
  return E(Case::invalidSigns, {path}, "Rotated checkpoint module " + path + " has signs other than -1 and +1.");
}
E E::emptyManifest() { return E(Case::emptyManifest, {}, "Rotated checkpoint declares no modules."); }

namespace {

// Treats an explicit null like a missing key. With required set it throws instead of returning
// nullptr, which is why decode dereferences those results unchecked. The pointer refers into
// object and lives no longer than that JSON value. path is used for the error alone: "modules.2"
// with "block" gives "modules.2.block", and an empty path gives just the key.
const nlohmann::json* field(const nlohmann::json& object, const std::string& path, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required)
      throw DecodingError(DecodingError::Kind::keyNotFound, path.empty() ? key : path + "." + key,
                          std::string("No value associated with key \"") + key + "\".");
    return nullptr;
  }
  return &*it;
}

std::string text(const nlohmann::json& v, const std::string& path) {
  if (!v.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected to decode a string.");
  return v.get<std::string>();
}

// A whole number written with a zero fraction (2.0) is that integer, as for the other configuration
// readers; a fraction is not.
int64_t integer(const nlohmann::json& v, const std::string& path) {
  if (auto whole = wholeInteger(v)) return *whole;
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected to decode an integer.");
}

// For top-level keys, hence the empty parent path. Absent or null gives nullopt, but a present
// value of another type still throws.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  if (const auto* v = field(object, "", key, false)) return text(*v, key);
  return std::nullopt;
}

} // namespace

HadamardQuantizedManifest HadamardQuantizedManifest::decode(const nlohmann::json& json) {
  if (!json.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected to decode a dictionary.");
  HadamardQuantizedManifest m;
  m.schemaVersion = integer(*field(json, "", "schema_version", true), "schema_version");
  m.baseModelType = optionalText(json, "base_model_type");
  m.tensorNamespace = optionalText(json, "tensor_namespace");
  m.gdnActivationLayout = optionalText(json, "gdn_activation_layout");
  const nlohmann::json& modules = *field(json, "", "modules", true);
  if (!modules.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "modules", "Expected to decode an array.");
  // The first bad entry ends the decoding. Indices in the reported path count from zero, so a
  // mistyped block in the third entry is reported at "modules.2.block".
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string at = "modules." + std::to_string(i);
    const nlohmann::json& e = modules[i];
    if (!e.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected to decode a dictionary.");
    HadamardQuantizedModule module;
    module.path = text(*field(e, at, "path", true), at + ".path");
    module.block = integer(*field(e, at, "block", true), at + ".block");
    // Stays false when absent; a 0 or 1 in place of a boolean is a type mismatch.
    if (const auto* v = field(e, at, "embedding", false)) {
      if (!v->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, at + ".embedding", "Expected to decode a boolean.");
      module.embedding = v->get<bool>();
    }
    if (const auto* v = field(e, at, "dtype", false)) module.dtype = text(*v, at + ".dtype");
    m.modules.push_back(std::move(module));
  }
  m.quantization = BaseConfiguration::Quantization::decode(*field(json, "", "quantization", true));
  return m;
}

// Absent optionals are left out rather than written as null; decode reads both forms as absent.
// embedding is written even when false.
nlohmann::json HadamardQuantizedManifest::encode() const {
  nlohmann::ordered_json j;
  j["schema_version"] = schemaVersion;
  if (baseModelType) j["base_model_type"] = *baseModelType;
  if (tensorNamespace) j["tensor_namespace"] = *tensorNamespace;
  if (gdnActivationLayout) j["gdn_activation_layout"] = *gdnActivationLayout;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : modules) {
    nlohmann::ordered_json e;
    e["path"] = m.path;
    e["block"] = m.block;
    e["embedding"] = m.embedding;
    if (m.dtype) e["dtype"] = *m.dtype;
    list.push_back(std::move(e));
  }
  j["modules"] = std::move(list);
  j["quantization"] = nlohmann::ordered_json::parse(quantization.encode().dump());
  return nlohmann::json::parse(j.dump());
}

void HadamardQuantizedManifest::validate(const std::string& expectedType, const std::string& expectedNamespace) const {
  if (schemaVersion != supportedSchemaVersion) throw E::unsupportedSchemaVersion(schemaVersion);
  // An empty optional is unequal to any string, so this comparison, like the next one, also
  // rejects a manifest that lacks the key.
  if (baseModelType != expectedType) throw E::unsupportedBaseModelType(baseModelType, expectedType);
  if (tensorNamespace != expectedNamespace) throw E::unsupportedTensorNamespace(tensorNamespace, expectedNamespace);
  // Unlike the two checks above, absence passes here; a layout is refused only when it is given
  // and differs from "grouped".
  if (gdnActivationLayout && *gdnActivationLayout != "grouped")
    throw E::unsupportedActivationLayout(*gdnActivationLayout);
  if (modules.empty()) throw E::emptyManifest();
  // insert reports false for a path already in the set, so the error names the first path to
  // repeat: the list a, b, b, a fails on b.
  std::set<std::string> seen;
  for (const auto& m : modules)
    if (!seen.insert(m.path).second) throw E::duplicateModule(m.path);
  (void)activationDType();
}

// Collects the distinct dtype names; modules without one take no part. The set also sorts them,
// which gives the mixed error its ascending order: float16 and bfloat16 together throw with
// "bfloat16, float16". A single float32 gets past that check and throws the unsupported error at
// the end.
std::optional<tensor::Dtype> HadamardQuantizedManifest::activationDType() const {
  std::set<std::string> dtypes;
  for (const auto& m : modules)
    if (m.dtype) dtypes.insert(*m.dtype);
  if (dtypes.empty()) return std::nullopt;
  if (dtypes.size() > 1) throw E::mixedActivationDTypes({dtypes.begin(), dtypes.end()});
  const std::string& d = *dtypes.begin();
  if (d == "float16") return tensor::float16;
  if (d == "bfloat16") return tensor::bfloat16;
  throw E::unsupportedActivationDType(d);
}

} // namespace pellucor
