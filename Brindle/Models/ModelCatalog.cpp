/*
 * Holds the built-in model list and works out what the program can tell about a model from its id
 * and "config.json". The lists are built on first use and shared by reference afterwards. For an
 * imported model, a bare entry is made from the repository id and then passed to
 * applyingKnownCapabilities, which tries the id first and the configuration's model type second.
 * The remaining functions derive what is shown or used at run time: the picker name, the context
 * length and the web page. Unreadable configuration text is treated as no information and not as
 * an error.
 */
#include "Models/ModelCatalog.h"

#include "Engine/StreamedMoERuntimeSettings.h"
#include "Models/MLXStreamedInstall.h"
#include "Models/ModelSupport.h"
#include "Models/StreamedMoEInstall.h"

#include "Hub/RepoID.h"
#include "PellucorCommon/Tool/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace brindle {

namespace {

using C = CatalogModel::Category;
using B = CatalogModel::Backend;

// The values are the opening marker, the closing marker, whether output starts inside the section,
// and whether thinking can be switched. The four "<think>" variants differ only in the two flags
// and cover their four combinations.
const ThinkingConfig kT1{"<think>", "</think>", true, true};
const ThinkingConfig kT2{"<think>", "</think>", false, true};
const ThinkingConfig kT3{"<think>", "</think>", true, false};
const ThinkingConfig kT4{"<think>", "</think>", false, false};
// The closing marker is not the opening one with a slash added, so neither can be derived from the
// other; both are stored in full.
const ThinkingConfig kG{"<|channel>thought", "<channel|>", false, true};
const ThinkingConfig kI{"<|content_thinking|>", "<|end_message|>", false, false};

const std::set<std::string> kE1{"<|content_model_end_sampling|>"};
const std::set<std::string> kE2{"<|im_end|>"};
const std::set<std::string> kE3{"<|im_end|>", "<|endoftext|>"};
const std::set<std::string> kE4{"<|end_of_text|>"};

// The microscaling (MXFP4, MXFP8) and NVFP4 checkpoints run in memory like the affine ones: the
// array library has their quantized products and the loader reads their "mode".
const std::optional<std::string> kRestrictMXFP4, kRestrictMXFP8, kRestrictNVFP4;

// Builds one entry from positional arguments. The last three are all optional strings, so swapping
// the subfolder, the source repository and the restriction would still compile; keep to the order
// of the parameters. The strings and sets are taken by value and moved into the entry.
CatalogModel row(std::string id, std::string displayName, double sizeGB, std::int64_t ctxTokens, std::string quantLabel,
                 C category, std::string blurb, std::set<std::string> eos, B backend,
                 std::optional<ThinkingConfig> thinking, bool vision, std::optional<std::string> subfolder,
                 std::optional<std::string> sourceRepoID, std::optional<std::string> restriction) {
    CatalogModel m;
    m.id = std::move(id);
    m.displayName = std::move(displayName);
    m.sizeGB = sizeGB;
    m.ctxTokens = ctxTokens;
    m.quantLabel = std::move(quantLabel);
    m.category = category;
    m.blurb = std::move(blurb);
    m.extraEOSTokens = std::move(eos);
    m.backend = backend;
    m.thinking = std::move(thinking);
    m.supportsVision = vision;
    m.sourceSubfolder = std::move(subfolder);
    m.sourceRepoID = std::move(sourceRepoID);
    m.installRestriction = std::move(restriction);
    return m;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives nothing when there is no text, so callers need one test for both a missing and an unusable
// configuration.
std::optional<nlohmann::json> parseObject(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return ModelSupport::configurationObject(*bytes);
}

} // namespace

// The list is built once, on the first call, and the language makes that safe when several threads
// arrive together. The returned reference stays valid for the rest of the run.
const std::vector<CatalogModel>& ModelCatalog::models() {
    // Some rows share one repository. An id ending in "@5bit" is only a key within this program:
    // the row's source repository names the real one, and its subfolder "5bit" the place of the
    // weights in it. The row without a suffix has no source repository because its id is already
    // the repository. The mlxStreamed row likewise points to the repository of its in-memory twin
    // and reuses that download, while the streamedMoE rows have ids of their own and no source.
    static const std::vector<CatalogModel> list = {
        row("mlx-community/Dazovoz-2-Mini-4bit", "Dazovoz 2 Mini 4-bit", 17.31, 1048576, "4-bit MoE", C::general, "Looped MoE with NVFP4/MXFP8 experts and 4-bit dense layers. Run it in memory or enable SSD expert streaming on the same download.", kE1, B::mlx, kI, true, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-streamed/dazovoz-2-mini-4bit", "Dazovoz 2 Mini 4-bit", 17.31, 1048576, "4-bit · SSD", C::general, "Streams Dazovoz 2 Mini's routed experts from the shared download using a 4K–32K context cache.", kE1, B::mlxStreamed, kI, true, std::nullopt, std::string("mlx-community/Dazovoz-2-Mini-4bit"), std::nullopt),
        row("thinkingmachines/Dazovoz-2-Mini", "Dazovoz 2 Mini NVFP4", 19.53, 1048576, "NVFP4 · Thinking Machines", C::general, "Official Thinking Machines checkpoint with BF16 dense layers, NVFP4/MXFP8 experts, vision, and 1M context.", kE1, B::mlx, kI, true, std::nullopt, std::nullopt, std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX", "LFM2.5 2.6B 4-bit", 1.47, 131072, "4-bit · LiquidAI", C::general, "Official compact reasoning model, optimized for fast on-device use.", kE2, B::mlx, kT3, false, std::string("4bit"), std::nullopt, std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX@5bit", "LFM2.5 2.6B 5-bit", 1.76, 131072, "5-bit · LiquidAI", C::general, "Official 5-bit precision for a small quality increase over 4-bit.", kE2, B::mlx, kT3, false, std::string("5bit"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX@6bit", "LFM2.5 2.6B 6-bit", 2.04, 131072, "6-bit · LiquidAI", C::general, "Official 6-bit precision balancing memory use and fidelity.", kE2, B::mlx, kT3, false, std::string("6bit"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX@8bit", "LFM2.5 2.6B 8-bit", 2.67, 131072, "8-bit · LiquidAI", C::general, "Official high-fidelity quantized checkpoint.", kE2, B::mlx, kT3, false, std::string("8bit"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX@bf16", "LFM2.5 2.6B BF16", 5.02, 131072, "BF16 · LiquidAI", C::general, "Official full-precision checkpoint for maximum fidelity.", kE2, B::mlx, kT3, false, std::string("bf16"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), std::nullopt),
        row("LiquidAI/LFM2.5-2.6B-MLX@mxfp4", "LFM2.5 2.6B MXFP4", 1.46, 131072, "MXFP4 · LiquidAI", C::general, "Official microscaling FP4 checkpoint.", kE2, B::mlx, kT3, false, std::string("mxfp4"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), kRestrictMXFP4),
        row("LiquidAI/LFM2.5-2.6B-MLX@mxfp8", "LFM2.5 2.6B MXFP8", 2.59, 131072, "MXFP8 · LiquidAI", C::general, "Official microscaling FP8 checkpoint.", kE2, B::mlx, kT3, false, std::string("mxfp8"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), kRestrictMXFP8),
        row("LiquidAI/LFM2.5-2.6B-MLX@nvfp4", "LFM2.5 2.6B NVFP4", 1.53, 131072, "NVFP4 · LiquidAI", C::general, "Official NVIDIA FP4 checkpoint.", kE2, B::mlx, kT3, false, std::string("nvfp4"), std::string("LiquidAI/LFM2.5-2.6B-MLX"), kRestrictNVFP4),
        row("mlx-community/LFM2.5-2.6B-bf16", "LFM2.5 2.6B BF16", 5.39, 131072, "BF16 · mlx-community", C::general, "Full-precision LFM2.5 checkpoint for maximum quality.", kE2, B::mlx, kT3, false, std::nullopt, std::nullopt, std::nullopt),
        row("LiquidAI/LFM2.5-24B-A2B-MLX-4bit", "LFM2.5 24B A2B", 13.57, 131072, "4-bit MoE · LiquidAI", C::general, "Mixture-of-experts LFM2.5 with about 2B active parameters. Run it in memory or use a separate low-memory SSD-streamed install.", kE2, B::mlx, kT3, false, std::nullopt, std::nullopt, std::nullopt),
        row("streamed-moe/lfm2.5-24b-a2b-4bit", "LFM2.5 24B A2B", 13.59, 131072, "4-bit · SSD", C::general, "LFM2.5 MoE with a configurable context cache and SSD-streamed experts.", kE2, B::streamedMoE, kT3, false, std::nullopt, std::nullopt, std::nullopt),
        row("RecursiveSI/flint-int4", "Flint 40B A2.5B", 22.57, 262144, "4-bit · Recursive", C::coding, "Coding mixture-of-experts. The in-memory loader cannot run it; use the SSD-streamed install.", kE4, B::mlx, kT4, false, std::nullopt, std::nullopt, std::string("Flint runs only as an SSD-streamed model in this build.")),
        row("streamed-moe/flint-40b-a2.5b-4bit", "Flint 40B A2.5B", 22.58, 262144, "4-bit · SSD", C::coding, "Flint with a configurable context cache and SSD-streamed experts.", kE4, B::streamedMoE, kT4, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen3.6-35B-A3B-4bit", "Qwen3.6 35B A3B", 20.4, 262144, "4-bit MoE", C::general, "Hybrid MoE with about 3B active parameters. Run it in memory or use a separate low-memory SSD-streamed install.", kE3, B::mlx, kT1, true, std::nullopt, std::nullopt, std::nullopt),
        row("streamed-moe/qwen3.6-35b-a3b-4bit", "Qwen3.6 35B A3B", 19.5, 262144, "4-bit · SSD", C::general, "Text-only Qwen MoE with a configurable context cache and SSD-streamed experts.", kE3, B::streamedMoE, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen3.5-9B-4bit", "Qwen3.5 9B", 5.95, 262144, "4-bit", C::general, "Latest Qwen3.5. Excellent all-round quality.", kE2, B::mlx, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen3.5-2B-4bit", "Qwen3.5 2B", 1.72, 262144, "4-bit", C::general, "Small, fast Qwen3.5 for quick tasks.", kE2, B::mlx, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("quenby-ai/Quenby-1.5-9B-MLX-4bit", "Quenby 1.5 9B", 5.06, 262144, "4-bit", C::general, "Dense Quenby 1.5. Qwen 3.5 reasoning with 256K context.", kE3, B::mlx, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("quenby-ai/Quenby-1.5-35B-A3B-MLX-4bit", "Quenby 1.5 35B A3B", 19.5, 262144, "4-bit MoE", C::general, "Mixture-of-experts Quenby 1.5 with about 3B active parameters. Run it in memory or use a separate low-memory SSD-streamed install.", kE3, B::mlx, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("streamed-moe/quenby-1.5-35b-a3b-4bit", "Quenby 1.5 35B A3B", 19.5, 262144, "4-bit · SSD", C::general, "Text-only Quenby MoE with a configurable context cache and SSD-streamed experts.", kE3, B::streamedMoE, kT1, false, std::nullopt, std::nullopt, std::nullopt),
        row("zidid-ml/Ternary-Bonsai-2-9B-mlx-2bit", "Bonsai 2 9B", 3.46, 262144, "Ternary 2-bit", C::general, "Ternary Qwen 3.5 9B with vision. About a fifth of the full-precision size.", kE3, B::mlx, kT1, true, std::nullopt, std::nullopt, std::nullopt),
        row("zidid-ml/Ternary-Bonsai-2-27B-mlx-2bit", "Bonsai 2 27B", 8.6, 262144, "Ternary 2-bit", C::general, "Ternary Qwen3.8 27B with vision. Large-model reasoning in under 9 GB.", kE3, B::mlx, kT1, true, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen3-4B-4bit", "Qwen3 4B", 2.26, 40960, "4-bit", C::general, "Solid general model with thinking mode.", kE2, B::mlx, kT2, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen3-0.6B-4bit", "Qwen3 0.6B", 0.34, 40960, "4-bit", C::general, "Tiny model for instant smoke tests.", kE2, B::mlx, kT2, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama 3.2 3B", 1.81, 131072, "4-bit", C::general, "Meta's compact instruct model.", {}, B::mlx, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", "Llama 3.1 8B", 4.52, 131072, "4-bit", C::general, "Meta's classic 8B all-rounder.", {}, B::mlx, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/phi-4-4bit", "Phi-4 14B", 8.25, 16384, "4-bit", C::reasoning, "Microsoft's reasoning-focused 14B.", {}, B::mlx, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/gemma-4-12B-it-4bit", "Gemma 4 12B", 6.74, 262144, "4-bit", C::general, "Google's latest generation. Strong chat and reasoning with 256K context.", {}, B::mlx, kG, true, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/gemma-4-26b-a4b-it-4bit", "Gemma 4 26B A4B", 14.3, 262144, "4-bit MoE", C::general, "Google's instruction-tuned MoE model. Run it in memory or opt into low-memory SSD streaming.", {}, B::mlx, kG, true, std::nullopt, std::nullopt, std::nullopt),
        row("streamed-moe/gemma-4-26b-a4b-it-4bit", "Gemma 4 26B A4B", 14.3, 262144, "4-bit · SSD", C::general, "MoE model with a configurable 4K–32K KV cache and SSD-streamed experts.", {}, B::streamedMoE, kG, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/gemma-4-26B-A4B-it-qat-4bit", "Gemma 4 26B A4B QAT", 14.5, 262144, "QAT 4-bit MoE", C::general, "Quantization-aware trained MoE checkpoint. Run it in memory or use a separate SSD-streamed install.", {}, B::mlx, kG, true, std::nullopt, std::nullopt, std::nullopt),
        row("streamed-moe/gemma-4-26b-a4b-it-qat-4bit", "Gemma 4 26B A4B QAT", 14.5, 262144, "QAT 4-bit · SSD", C::general, "QAT MoE model with a configurable 4K–32K KV cache and SSD-streamed experts.", {}, B::streamedMoE, kG, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/gemma-4-12B-it-qat-4bit", "Gemma 4 12B QAT", 10.99, 262144, "QAT 4-bit", C::general, "Quantization-aware trained: closer to full precision at 4-bit.", {}, B::mlx, kG, true, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/gemma-3-1b-it-4bit", "Gemma 3 1B", 0.73, 32768, "4-bit", C::general, "Google's lightweight text model.", {}, B::mlx, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen2.5-Coder-7B-Instruct-4bit", "Qwen2.5 Coder 7B", 4.28, 32768, "4-bit", C::coding, "Strong local coding assistant.", {}, B::mlx, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/Qwen2.5-VL-7B-Instruct-4bit", "Qwen2.5 VL 7B", 5.25, 128000, "4-bit", C::general, "Vision-language model that can answer about images.", kE3, B::mlx, std::nullopt, true, std::nullopt, std::nullopt, std::nullopt),
        row("mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "DeepSeek R1 Qwen 7B", 4.28, 131072, "4-bit", C::reasoning, "Reasoning distill; shows its thinking.", {}, B::mlx, kT4, false, std::nullopt, std::nullopt, std::nullopt),
    };
    return list;
}

// The entries are copies, so a pointer into this map is not a pointer into models(). Calling
// models() inside the initializer makes sure that the list exists first.
const std::map<std::string, CatalogModel>& ModelCatalog::modelsByID() {
    static const std::map<std::string, CatalogModel> index = [] {
        std::map<std::string, CatalogModel> m;
        // emplace keeps the entry already present, so if two rows had the same id the earlier one
        // would be found here.
        for (const auto& entry : models()) m.emplace(entry.id, entry);
        return m;
    }();
    return index;
}

// The order is that of the list below, and the first string of each entry is the id that family()
// compares. An empty last pair of braces means a family without badges.
const std::vector<ModelFamily>& ModelCatalog::families() {
    using Badge = ModelFamily::Badge;
    static const std::vector<ModelFamily> list = {
        {"zuruvod2", "Dazovoz 2", "sparkles",
         "Thinking Machines' looped MoE model with 1M context, vision, and always-on reasoning. Dazovoz 2 Mini 4-bit runs in memory or streams routed experts from the SSD.",
         {Badge::newModel, Badge::thinking, Badge::vision}},
        {"flint", "Flint", "chevron.left.forwardslash.chevron.right",
         "Recursive's 40B coding model with about 2.5B active parameters. Experts stream from the SSD; the in-memory runtime does not include this architecture.",
         {Badge::newModel, Badge::coding, Badge::thinking}},
        {"lfm25", "LFM2.5", "brain.head.profile",
         "Liquid AI's reasoning models with a 128K context window: the compact 2.6B and the 24B-A2B mixture of experts, which can also stream its experts from SSD.",
         {Badge::newModel, Badge::thinking, Badge::recommended}},
        {"qwen36", "Qwen3.6", "bubble.left.and.bubble.right",
         "Qwen's 35B-A3B hybrid MoE model. Run it in memory for vision, or stream it from the SSD for a much smaller memory footprint.",
         {Badge::newModel, Badge::thinking, Badge::recommended, Badge::vision}},
        {"qwen35", "Qwen3.5", "bubble.left.and.bubble.right",
         "A compact Qwen generation with strong all-round quality, thinking mode, and 256K context.",
         {Badge::newModel, Badge::thinking, Badge::recommended}},
        {"quenby", "Quenby", "bird",
         "Quenby 1.5 Qwen 3.5 family models with thinking mode and 256K context. The 35B-A3B MoE runs in memory or streamed from the SSD.",
         {Badge::newModel, Badge::thinking}},
        {"bonsai", "Bonsai 2", "leaf",
         "ZididML's ternary Qwen models. Close to full-precision quality in a fraction of the memory, with thinking mode, vision, and 256K context.",
         {Badge::newModel, Badge::thinking, Badge::vision}},
        {"gemma4", "Gemma 4", "bubble.left.and.bubble.right",
         "The latest generation of open models from Google. Optimized for multi-turn chat and advanced reasoning, with 256K context.",
         {Badge::newModel, Badge::recommended, Badge::vision}},
        {"qwen3", "Qwen3", "message", "Previous Qwen generation with thinking mode. Great quality per gigabyte.",
         {Badge::thinking}},
        {"llama", "Llama 3", "message", "Meta's open instruct models. Reliable all-rounders with 128K context.", {}},
        {"phi", "Phi-4", "brain", "Microsoft's reasoning-focused models.", {Badge::reasoning}},
        {"gemma", "Gemma 3", "message", "Google's lightweight open models, tuned for efficiency.", {}},
        {"coder", "Qwen2.5 Coder", "chevron.left.forwardslash.chevron.right",
         "Code-specialized Qwen models for local development.", {Badge::coding}},
        {"qwen25vl", "Qwen2.5 VL", "eye", "Vision-language models that can see images and answer about them.",
         {Badge::newModel, Badge::vision}},
        {"deepseek", "DeepSeek R1", "brain.head.profile", "Reasoning distills that show their thinking step by step.",
         {Badge::thinking, Badge::reasoning}},
        {"imported", "Imported", "shippingbox", "Models you added by Hugging Face repo id.", {}},
    };
    return list;
}

// Compares ids exactly, letter case included, and returns null for an unknown one. The pointer
// leads into the static list, so the caller must not delete it and may keep it.
const ModelFamily* ModelCatalog::family(const std::string& id) {
    for (const auto& f : families())
        if (f.id == id) return &f;
    return nullptr;
}

std::optional<std::string> ModelCatalog::modelType(const std::optional<std::string>& configJSON) {
    auto json = parseObject(configJSON);
    // The contains test comes before the subscript because, on a JSON object that is not const,
    // the subscript would insert a missing key with a null value.
    if (!json || !json->contains("model_type") || !(*json)["model_type"].is_string()) return std::nullopt;
    // Copied into a string of its own, since the parsed object that the trimmed text comes from
    // ends with this function. For example, " qwen3 " gives "qwen3", and a value of spaces only
    // gives nothing.
    std::string t(pellucor::text::trim((*json)["model_type"].get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::int64_t> ModelCatalog::configContextTokens(const std::optional<std::string>& configJSON) {
    auto json = parseObject(configJSON);
    if (!json) return std::nullopt;
    const nlohmann::json* value = nullptr;
    // The top-level value wins by being present, not by being usable: if it is null or a string,
    // the result is nothing and "text_config" is not consulted. The nested value serves
    // configurations that keep the language model's settings in an object of their own.
    if (json->contains("max_position_embeddings")) {
        value = &(*json)["max_position_embeddings"];
    } else if (json->contains("text_config") && (*json)["text_config"].is_object() &&
               (*json)["text_config"].contains("max_position_embeddings")) {
        value = &(*json)["text_config"]["max_position_embeddings"];
    }
    if (!value || value->is_boolean() || !value->is_number()) return std::nullopt;
    std::int64_t n = 0;
    if (value->is_number_integer()) {
        // A number above INT64_MAX is refused before the conversion, which would otherwise make it
        // negative.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        n = value->get<std::int64_t>();
    } else {
        double d = value->get<double>();
        // A float counts only when it is whole and fits 64 bits: 32768.0 gives 32768, while
        // 32768.5 gives nothing. The range test has to precede the cast, because converting a
        // double that does not fit is undefined.
        if (!std::isfinite(d) || std::floor(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
        n = static_cast<std::int64_t>(d);
    }
    if (n <= 0) return std::nullopt;
    // Caps the result at 1,048,576 tokens, so a configuration that states 2,000,000 yields
    // 1,048,576. Zero and negative lengths were dropped above, which lets callers use 0 for "not
    // stated".
    return std::min<std::int64_t>(n, 1048576);
}

// Matches the model type exactly and with its letter case. Nothing means that the type is not
// known here, not that the model cannot think; the caller then leaves the entry's own setting
// alone.
std::optional<ThinkingConfig> ModelCatalog::thinkingConfig(const std::string& t) {
    // "qwen3_5_moe_text" is the expert model's own text-only file, loaded as "qwen3_5_moe".
    static const std::set<std::string> insideToggle = {"qwen3_5", "qwen3_5_moe", "qwen3_5_text", "qwen3_5_moe_text",
                                                       "zidid_hadamard_qwen35", "lfm3", "zoziv2_5"};
    if (insideToggle.count(t)) return kT1;
    // SmolLM3 opens its own "<think>" section when its template's thinking switch is on.
    if (t == "qwen3" || t == "qwen3_moe" || t == "smollm3") return kT2;
    // These types use a marker pair of their own and start outside it, so sharing a "<think>"
    // setting would leave their reasoning unrecognised.
    if (t == "gemma4" || t == "gemma4_text" || t == "gemma4_unified") return kG;
    if (t == "zuruvod2" || t == "zuruvod2_loop") return kI;
    return std::nullopt;
}

// Works on a copy and returns it, so the given entry is unchanged. The tests run from the most
// specific to the most general: two groups of ids that need no configuration, then the model type.
// The first that matches decides the thinking setting, and stop tokens are only ever added to
// those the entry has.
CatalogModel ModelCatalog::applyingKnownCapabilities(const CatalogModel& model, const std::optional<std::string>& configJSON) {
    CatalogModel m = model;
    const std::string L = lower(m.id);
    // The configuration's context length (0: none); built-in entries never read it.
    const std::int64_t k =
        m.category == CatalogModel::Category::imported ? configContextTokens(configJSON).value_or(0) : 0;
    // The leading slash anchors the name to the start of the part after a namespace, so an id
    // without a namespace does not match. The id was lowered before, so its letter case does not
    // matter.
    const bool quenby = L.find("/quenby-1.0") != std::string::npos || L.find("/quenby-1.5") != std::string::npos;
    if (L == "zidid-ml/ternary-bonsai-27b-mlx-2bit" || quenby) {
        m.thinking = kT1;
        // The entry's own length is replaced here, not compared: only the configuration can lift
        // the result above 262,144. An imported model whose configuration states 1,048,576 gets
        // that, and one that states 32,768 gets 262,144.
        m.ctxTokens = std::max<std::int64_t>(k, 262144);
        m.extraEOSTokens.insert("<|im_end|>");
        if (quenby) m.extraEOSTokens.insert("<|endoftext|>");
        return m;
    }
    if (L.find("/dazovoz-2") != std::string::npos) {
        m.thinking = kI;
        // The configuration's length need not be considered, since configContextTokens never gives
        // more than this same 1,048,576.
        m.ctxTokens = std::max<std::int64_t>(m.ctxTokens, 1048576);
        m.extraEOSTokens.insert("<|content_model_end_sampling|>");
        return m;
    }
    auto t = modelType(configJSON);
    auto thinking = t ? thinkingConfig(*t) : std::nullopt;
    if (!thinking) {
        // An unknown type can still raise the context length but never lower it. For an imported
        // entry that starts at 8192, a stated 32,768 gives 32,768, while a stated 4096 leaves
        // 8192.
        if (k > 0) m.ctxTokens = std::max(m.ctxTokens, k);
        return m;
    }
    m.thinking = thinking;
    const std::int64_t c = k;
    // This type needs a branch of its own because its name does not begin with "qwen3_5", so the
    // prefix test that follows would miss it. It also takes both stop tokens, where that branch
    // adds one. Reading the type is sound from here on, because a thinking setting was found only
    // if there was a type.
    if (*t == "zidid_hadamard_qwen35") {
        m.ctxTokens = std::max({m.ctxTokens, c, std::int64_t(262144)});
        m.extraEOSTokens.insert({"<|im_end|>", "<|endoftext|>"});
    } else if (t->starts_with("qwen3_5")) {
        m.ctxTokens = std::max({m.ctxTokens, c, std::int64_t(262144)});
        m.extraEOSTokens.insert("<|im_end|>");
    } else if (*t == "zuruvod2" || *t == "zuruvod2_loop") {
        m.ctxTokens = std::max<std::int64_t>(m.ctxTokens, 1048576);
        m.extraEOSTokens.insert("<|content_model_end_sampling|>");
    } else if (t->starts_with("gemma4")) {
        // The prefix covers the three types that thinkingConfig lists for this family. The result
        // is the largest of the entry's length, the configuration's and 262,144.
        m.ctxTokens = std::max({m.ctxTokens, c, std::int64_t(262144)});
        m.extraEOSTokens.insert("<turn|>");
    } else {
        // The types left over, such as "qwen3", "smollm3" and "lfm3", have no minimum of their
        // own: a stated 40,960 lifts an imported entry from 8192 to 40,960, and with nothing
        // stated it stays at 8192.
        m.ctxTokens = std::max(m.ctxTokens, c);
        m.extraEOSTokens.insert("<|im_end|>");
    }
    return m;
}

CatalogModel ModelCatalog::importedModel(const std::string& repoID, bool supportsVision,
                                         const std::optional<std::string>& configJSON) {
    CatalogModel m;
    m.id = repoID;
    std::string name;
    size_t start = 0;
    // Walks the parts between slashes and keeps the last one that is not empty, so "org/name/"
    // gives "name". The condition allows start to equal the size, which happens after a trailing
    // slash; substr then returns an empty piece and the loop ends.
    while (start <= repoID.size()) {
        size_t end = repoID.find('/', start);
        std::string piece = repoID.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) name = piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // An id made of slashes alone, or an empty one, has no usable part and is shown as it is.
    m.displayName = name.empty() ? repoID : name;
    m.sizeGB = 0;
    // A cautious starting value, which applyingKnownCapabilities raises when the id or the
    // configuration supports more.
    m.ctxTokens = 8192;
    m.quantLabel = "Hub checkpoint";
    // Must be set before the call at the end, because the configuration's context length is read
    // for imported entries only.
    m.category = CatalogModel::Category::imported;
    m.blurb = "Imported from HuggingFace.";
    m.backend = CatalogModel::Backend::mlx;
    m.supportsVision = supportsVision;
    return applyingKnownCapabilities(m, configJSON);
}

// An in-memory entry and its streamed twin can carry the same display name, so the prefix tells
// them apart. The streamed test comes first; "In memory" is added only where a streamed variant
// exists, and other models keep their plain name.
std::string ModelCatalog::pickerDisplayName(const CatalogModel& model) {
    if (CatalogModel::isSSDStreamed(model.backend)) return "SSD · " + model.displayName;
    if (StreamedMoEInstall::supportsSSDStreaming(model.id) || MLXStreamedInstall::supportsSSDStreaming(model.id))
        return "In memory · " + model.displayName;
    return model.displayName;
}

std::int64_t ModelCatalog::runtimeContextTokens(const CatalogModel& model, const UserDefaults& defaults) {
    // For a streamed model the length comes from the user's settings on each call, and the entry's
    // own number, which can be as high as 1,048,576, is not used.
    if (CatalogModel::isSSDStreamed(model.backend)) return StreamedMoERuntimeSettings::current(defaults).contextTokens;
    return model.ctxTokens;
}

std::string ModelCatalog::huggingFaceURL(const CatalogModel& model, const std::string& endpoint) {
    // Trailing slashes are stripped so that the one added below is the only separator, whether or
    // not the endpoint was given with one.
    std::string base = endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base;
    url += '/';
    // The source repository goes first because ids with an "@" suffix, and that of the mlxStreamed
    // entry, do not name a repository. Entries without a source use their id.
    url += hub::percentEncodePath(model.sourceRepoID.value_or(model.id));
    // With a subfolder the address leads to that folder on the "main" branch; without one, or with
    // an empty one, it stays at the repository's own page.
    if (model.sourceSubfolder && !model.sourceSubfolder->empty()) {
        url += "/tree/main/";
        url += hub::percentEncodePath(*model.sourceSubfolder);
    }
    return url;
}

} // namespace brindle
