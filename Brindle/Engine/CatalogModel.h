#pragma once

// The catalog entry of a model, as far as the engines read it: its id, name, context window,
// backend and thinking markers. The model catalog owns the full record.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace brindle {

class ThinkTagFilter;

// The markers between which a model writes its reasoning.
struct ThinkingConfig {
    std::string open;          // opens reasoning, e.g. "<think>"
    std::string close;         // closes it, e.g. "</think>"
    bool startsInside = false; // the reply begins inside reasoning without writing `open`
    bool toggleable = false;   // the user may switch thinking off for this model

    // A filter for one reply: thinking from the start when `preopened` or `startsInside`,
    // waiting for the open marker otherwise; with `enabled` false, everything is answer text.
    ThinkTagFilter makeFilter(bool enabled, bool preopened) const;
    bool operator==(const ThinkingConfig&) const = default;
};

struct CatalogModel {
    enum class Backend {
        mlx,         // in memory, over a hub snapshot
        streamedMoE, // the SSD-streamed engine over a .tarnel directory
        mlxStreamed, // in memory, routed experts read from the SSD
    };

    std::string id;
    std::string displayName;
    std::int64_t ctxTokens = 4096;
    Backend backend = Backend::mlx;
    std::set<std::string> extraEOSTokens;
    std::optional<ThinkingConfig> thinking;
    bool supportsVision = false;
    std::optional<std::string> sourceRepoID;

    // What the model catalog and its views show besides (written last so that the records the
    // engines build stay valid).
    enum class Category { general, coding, reasoning, imported };
    double sizeGB = 0;                              // nominal download size
    std::string quantLabel;                         // e.g. "4-bit", "4-bit · SSD"
    Category category = Category::general;
    std::string blurb;                              // one-sentence description
    std::optional<std::string> sourceSubfolder;     // subfolder of the source repository
    std::optional<std::string> installRestriction;  // why this build can't download and run it

    static bool isSSDStreamed(Backend b) { return b == Backend::streamedMoE || b == Backend::mlxStreamed; }
    bool operator==(const CatalogModel&) const = default;
};

} // namespace brindle
