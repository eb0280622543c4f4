/*
 * Judges a model by the text of its configuration alone: whether this build can run it, and
 * whether it takes images. Both questions parse the text afresh and look at the resulting JSON
 * through pointers into it, so that object has to outlive each check. The verdict runs from the
 * general to the particular: readable text, known type, vision tower, foreign quantization, then
 * the quantization numbers. The first check that objects supplies the sentence to show, and an
 * empty result means no objection.
 */
#include "Models/ModelSupport.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace brindle {

using json = nlohmann::json;

namespace {

// Overrides nest; deeper than this is not a real model configuration.
constexpr int kMaxOverrideDepth = 16;

// Matched exactly, so both spellings "lfm2_vl" and "lfm2-vl" are needed. The list matters when the
// configuration has no filled vision_config.
const std::set<std::string>& visionOnlyTypes() {
    static const std::set<std::string> s = {"qwen2_vl", "qwen2_5_vl", "qwen3_vl", "paligemma", "idefics3", "smolvlm",
                                            "fastvlm", "llava_qwen2", "pixtral", "lfm2_vl", "lfm2-vl", "glm_ocr"};
    return s;
}

// Reads a whole number however it was written: 4, 4.0, "4" and "+4" all give 4, while 4.5, "4bit",
// true and null give nothing.
std::optional<std::int64_t> intValue(const json* v) {
    if (!v || v->is_boolean()) return std::nullopt;
    if (v->is_number_integer()) {
        // Unsigned values count as integers here too, and one above INT64_MAX would not survive
        // the conversion to a signed type.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return v->get<std::int64_t>();
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // −2⁶³ is exact as a double; 2⁶³ is the first value past the top of the range.
        if (!std::isfinite(d) || std::floor(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
        const std::string_view s = v->get_ref<const std::string&>();
        const bool sign = s.starts_with('+') || s.starts_with('-');
        const std::string_view digits = sign ? s.substr(1) : s;
        // from_chars stops at the first non-digit and still succeeds, so without this test "4bit"
        // would read as 4.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // Every integer of the signed 64-bit range, its 19 digits included; past it, nothing.
        std::int64_t value = 0;
        // from_chars accepts a leading minus but not a plus, so only the plus is dropped.
        const std::string_view number = s.starts_with('+') ? digits : s;
        if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Null means the key is absent; a key holding JSON null still gives a pointer.
const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Checks one quantization object, then calls itself for the overrides inside it. A missing or
// non-object value raises no objection.
std::optional<std::string> quantizationReason(const json* q, const std::string& defaultMode, int depth) {
    if (!q || !q->is_object()) return std::nullopt;
    std::string mode = defaultMode;
    if (auto* m = member(*q, "mode"); m && m->is_string()) mode = m->get<std::string>();
    const json* bitsValue = member(*q, "bits");
    const json* groupValue = member(*q, "group_size");
    // JSON null counts as not given, but a value that is present and unreadable, such as 4.5, is
    // refused rather than ignored.
    if (bitsValue && !bitsValue->is_null() && !intValue(bitsValue)) return "Quantization bit width isn't supported.";
    if (groupValue && !groupValue->is_null() && !intValue(groupValue)) return "Quantization group size isn't supported.";
    auto bits = bitsValue && !bitsValue->is_null() ? intValue(bitsValue) : std::nullopt;
    auto group = groupValue && !groupValue->is_null() ? intValue(groupValue) : std::nullopt;
    // Absent numbers pass, and bits are judged before the group size: affine with 4 bits and group
    // size 48 gives "Group size 48 isn't supported."
    auto check = [&](std::set<std::int64_t> okBits, std::set<std::int64_t> okGroups, const std::string& bitsText,
                     const std::string& groupText) -> std::optional<std::string> {
        if (bits && !okBits.count(*bits)) return std::to_string(*bits) + bitsText;
        if (group && !okGroups.count(*group)) return groupText + std::to_string(*group) + " isn't supported.";
        return std::nullopt;
    };
    std::optional<std::string> reason;
    if (mode == "affine")
        reason = check({2, 3, 4, 5, 6, 8}, {32, 64, 128}, "-bit quantization isn't supported.", "Group size ");
    else if (mode == "nvfp4")
        reason = check({4}, {16}, "-bit NVFP4 quantization isn't supported.", "NVFP4 group size ");
    else if (mode == "mxfp4")
        reason = check({4}, {32}, "-bit MXFP4 quantization isn't supported.", "MXFP4 group size ");
    else if (mode == "mxfp8")
        reason = check({8}, {32}, "-bit MXFP8 quantization isn't supported.", "MXFP8 group size ");
    else
        return "Quantization mode \u201c" + mode + "\u201d isn't supported.";
    if (reason) return reason;
    // The top level is depth 0, so an object at depth 16 is refused even if it holds no override
    // of its own.
    if (depth >= kMaxOverrideDepth) return "Quantization overrides are nested too deeply.";
    // Per-layer overrides, keys in ascending order (json objects iterate sorted).
    for (auto it = q->begin(); it != q->end(); ++it) {
        const json& v = it.value();
        if (!v.is_object() || v.empty()) continue;
        if (!v.contains("bits") && !v.contains("group_size") && !v.contains("mode")) continue;
        // An override inherits the mode around it, not the bits or group size: {"bits": 8} inside
        // an nvfp4 block is refused as 8-bit NVFP4.
        if (auto r = quantizationReason(&v, mode, depth + 1)) return r;
    }
    return std::nullopt;
}


} // namespace

// Built once, on first use. The sorting is required by the binary search in unsupportedReason.
const std::vector<std::string>& ModelSupport::supportedModelTypes() {
    static const std::vector<std::string> types = [] {
        auto all = registeredModelTypes();
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return types;
}

// Text that fails to parse and a root that isn't an object both give nothing; callers decide what
// that means.
std::optional<json> ModelSupport::configurationObject(const std::string& configJSON) {
    // Depth-limited: a hostile configuration must not exhaust the stack.
    auto decoder = pellucor::json5();
    decoder.maxDepth = 256;
    try {
        auto j = decoder.parse(configJSON);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> ModelSupport::unsupportedReason(const std::string& configJSON) {
    auto config = configurationObject(configJSON);
    if (!config) return "Couldn't read the model config.";
    const json* typeValue = member(*config, "model_type");
    if (!typeValue || !typeValue->is_string()) return "Model config is missing a model type.";
    const std::string type = typeValue->get<std::string>();
    // Trimming only detects a blank type; the lookup below uses the text as written.
    if (pellucor::text::trim(type).empty())
        return "Model config is missing a model type.";
    const auto& supported = supportedModelTypes();
    if (!std::binary_search(supported.begin(), supported.end(), type))
        return "Architecture \u201c" + type + "\u201d isn't supported.";
    if (type == "llava")
        if (const std::string tower = pellucor::VLMTypeRegistry::llavaVisionTower(*config); tower != "pixtral")
            return "LLaVA with the \u201c" + tower + "\u201d vision tower isn't supported.";
    const json* textConfig = member(*config, "text_config");
    if (textConfig && !textConfig->is_object()) textConfig = nullptr;
    // The key's presence at either level is enough to skip the quantization_config check, whatever
    // its value.
    bool hasQuantization = member(*config, "quantization") || (textConfig && member(*textConfig, "quantization"));
    if (!hasQuantization) {
        const json* qc = member(*config, "quantization_config");
        // The nested block is consulted only when the top-level one is missing or not an object.
        if (!qc || !qc->is_object()) qc = textConfig ? member(*textConfig, "quantization_config") : nullptr;
        if (qc && qc->is_object()) {
            const json* method = member(*qc, "quant_method");
            if (method && method->is_string()) {
                std::string m = method->get<std::string>();
                // Any named method is refused, "gptq" for example, except modelopt for these two
                // types. A block without a textual quant_method passes.
                if (!(m == "modelopt" && (type == "zuruvod2" || type == "zuruvod2_loop")))
                    return "This is a PyTorch " + m + " build, which Brindle can't run. Look for a 4-bit or 8-bit safetensors version of this model.";
            }
        }
    }
    // Both levels are checked, each starting from affine when it names no mode; the text model's
    // block inherits nothing from the top one.
    if (auto r = quantizationReason(member(*config, "quantization"), "affine", 0)) return r;
    if (textConfig)
        if (auto r = quantizationReason(member(*textConfig, "quantization"), "affine", 0)) return r;
    return std::nullopt;
}

bool ModelSupport::visionCapable(const std::string& configJSON) {
    auto config = configurationObject(configJSON);
    if (!config) return false;
    const json* type = member(*config, "model_type");
    // Has to come before the vision_config test, since these two types answer no even when that
    // section is filled.
    if (type && type->is_string() && (*type == "lfm3" || *type == "lfm3_omni")) return false;
    const json* vision = member(*config, "vision_config");
    // An empty vision_config proves nothing, so the decision falls to the type list.
    if (vision && vision->is_object() && !vision->empty()) return true;
    return type && type->is_string() && visionOnlyTypes().count(type->get<std::string>());
}

} // namespace brindle
