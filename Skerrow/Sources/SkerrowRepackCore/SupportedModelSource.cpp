/*
 * Holds the table of installable checkpoints as one process-wide mutable list and answers lookups
 * by name, by alias and by index digest. The functions here all go through that list, so pins
 * replaced by the test setter show up in later lookups, while copies handed out earlier keep their
 * old values. Position matters: the default row, the two aliases and vision support address the
 * first two rows by index.
 */
#include "SkerrowRepackCore/SupportedModelSource.h"

namespace skerrow {

// Built on the first call. The reference is mutable so that the pin setter can edit rows in place.
static std::vector<SupportedModelSource>& catalogue() {
  static std::vector<SupportedModelSource> rows = {
      {"gemma4", "Gemma 4 26B-A4B IT 4-bit", "mlx-community/gemma-4-26b-a4b-it-4bit", "", "",
       "mlx-community/gemma-4-26b-a4b-it-4bit", 14620479420ull, 14291921884ull, 1073741824ull},
      {"gemma4-qat", "Gemma 4 26B-A4B IT QAT 4-bit", "mlx-community/gemma-4-26B-A4B-it-qat-4bit", "", "",
       "mlx-community/gemma-4-26B-A4B-it-qat-4bit", 14952958284ull, 14559575182ull, 1073741824ull},
      {"qwen36", "Qwen3.6 35B-A3B 4-bit", "mlx-community/Qwen3.6-35B-A3B-4bit", "", "", "qwen3.6-35b-a3b-4bit",
       19529025048ull, 19546491213ull, 1073741824ull},
      {"quenby15", "Quenby 1.5 35B-A3B 4-bit", "quenby-ai/Quenby-1.5-35B-A3B-MLX-4bit", "", "",
       "quenby-1.5-35b-a3b-4bit", 19528808680ull, 19546274845ull, 1073741824ull},
      {"lfm25", "LFM2.5 24B-A2B 4-bit", "LiquidAI/LFM2.5-24B-A2B-MLX-4bit", "", "", "LiquidAI/LFM2.5-24B-A2B-MLX-4bit",
       13585182789ull, 13585000000ull, 1073741824ull},
      {"flint", "Flint 40B-A2.5B 4-bit", "RecursiveSI/flint-int4", "", "", "RecursiveSI/flint-int4", 22579791728ull,
       22570000000ull, 1073741824ull},
  };
  return rows;
}

const std::vector<SupportedModelSource>& SupportedModelSource::all() { return catalogue(); }
const SupportedModelSource& SupportedModelSource::defaultRow() { return catalogue()[0]; }

// The two aliases are tried before the row names, so "qat" gives the second row although no row
// has that name. An unknown name gives nullopt.
std::optional<SupportedModelSource> SupportedModelSource::named(const std::string& name) {
  if (name == "standard") return catalogue()[0];
  if (name == "qat") return catalogue()[1];
  for (const auto& row : catalogue())
    if (row.name == name) return row;
  return std::nullopt;
}

// Equality compares every field, pins included, not just the name.
bool SupportedModelSource::supportsVisionCompanion() const { return *this == catalogue()[0] || *this == catalogue()[1]; }

void SupportedModelSource::setPinsForTesting(const std::string& name, const std::string& revision, const std::string& sha) {
  for (auto& row : catalogue())
    if (row.name == name) {
      row.revision = revision;
      row.sourceIndexSHA256 = sha;
    }
}

// Rows with an empty digest are skipped, so an empty argument matches no row.
std::optional<std::string> SourceFingerprint::matchedModelID(const std::string& indexSHA256) {
  for (const auto& row : SupportedModelSource::all())
    if (!row.sourceIndexSHA256.empty() && row.sourceIndexSHA256 == indexSHA256) return row.modelID;
  return std::nullopt;
}

}  // namespace skerrow
