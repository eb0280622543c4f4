#pragma once
// Training and validation data for LoRA fine-tuning: lists of text samples read from a JSON-lines
// file (the sample under "text") or a plain text file (one sample per line), found in a data
// directory by base name ("train", "valid", ...). Beside the plain text samples, JSON lines may
// hold conversations ("messages", with "tools" or without) and prompt/completion pairs; those
// are read as LoRASamples and tokenized through the model's chat template, the prompt masked
// out of the loss.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class LoRADataError : public std::runtime_error {
public:
  enum class Kind {
    fileNotFound,  // neither "<name>.jsonl" nor "<name>.txt" in the directory
    unknownType,   // a data file whose extension is neither "jsonl" nor "txt"
    unreadable,    // the file cannot be read
    malformedLine, // a JSON-lines record that does not decode
  };
  LoRADataError(Kind kind, std::filesystem::path path, std::string name, int64_t line, const std::string& message)
      : std::runtime_error(message), kind(kind), path(std::move(path)), name(std::move(name)), line(line) {}
  Kind kind;
  std::filesystem::path path; // the directory searched, or the file at fault
  std::string name;           // the base name sought (fileNotFound)
  int64_t line = 0;           // one-based line of a malformed record
};

/// One training sample. Text is learnt whole; a conversation teaches its assistant turns only.
struct LoRASample {
  enum class Format {
    text,        // {"text": "..."} or a plain line
    chat,        // {"messages": [{"role": ..., "content": ...}, ...]}
    completions, // {"prompt": "...", "completion": "..."}: a user turn and an assistant turn
    tools,       // {"messages": [...], "tools": [...]}: the tool declarations go to the template
  };
  Format format = Format::text;
  std::string text;                         // text
  nlohmann::json messages = nlohmann::json::array(); // chat, tools, completions (as two messages)
  nlohmann::json tools;                     // tools; null otherwise

  LoRASample() = default;
  explicit LoRASample(std::string text) : text(std::move(text)) {}
};

/// The data set "<name>.jsonl" or, when that does not exist, "<name>.txt" in `directory`.
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name);
/// One data file, its reader chosen by the extension ("jsonl" or "txt", case included).
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);
/// The "text" values of the lines that start with "{", in order; records without "text" (or
/// with null) are skipped, anything else that does not decode fails the whole load.
std::vector<std::string> loadJSONL(const std::filesystem::path& file);
/// Every non-empty line.
std::vector<std::string> loadLines(const std::filesystem::path& file);

/// As loadLoRAData, with every record format. A JSON line is read, by the first of these keys
/// it holds: "text" (a string; null counts as absent), "messages" (with "tools" when present),
/// "prompt" and "completion" (both strings). A line with none of them is skipped; a malformed
/// one ends the load with LoRADataError::malformedLine, its line number and what was wrong.
std::vector<LoRASample> loadLoRASamples(const std::filesystem::path& directory, const std::string& name);
std::vector<LoRASample> loadLoRASamples(const std::filesystem::path& file);

/// `path` as written in a file URL: "file://" and the percent-encoded path.
std::string fileURLString(const std::filesystem::path& path);
/// The path alone, percent-encoded.
std::string percentEncodedPath(const std::filesystem::path& path);

} // namespace pellucor
