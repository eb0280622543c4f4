/*
 * Reads fine-tuning samples from disk and reports failures as LoRADataError with the path and, for
 * bad records, the line. A directory and base name are first resolved to a file, whose extension
 * then picks the reader. Both readers load the whole file and cut it with splitLines; the JSON
 * path goes on through forEachRecord, which parses each record and hands its consumer a function
 * that builds errors for that line. The string loaders keep only "text" values, while the sample
 * loaders use recordSample to accept every format. Samples come out in file order.
 */
#include "PellucorLLM/Training/LoRAData.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace pellucor {

// Works on bytes, not characters: a space becomes "%20" and a UTF-8 "é" (C3 A9) becomes "%C3%A9".
std::string percentEncodedPath(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // What a file URL's path keeps as it is: letters, digits, "-._~", the sub-delimiters other
  // than ";", ":", "@" and the "/" separators; every other byte is escaped.
  static const std::string kept = "/-._~!$&'()*+,=:@";
  for (unsigned char c : path.string()) {
    // The range test comes first so that isalnum, which depends on the locale, is asked about
    // ASCII bytes only.
    if ((c < 0x80 && std::isalnum(c)) || kept.find(char(c)) != std::string::npos) {
      out += char(c);
    } else {
      out += '%';
      // High half first, then low: 0x20 gives '2' and '0'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string fileURLString(const std::filesystem::path& path) { return "file://" + percentEncodedPath(path); }

namespace {

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  // For an empty file this sets the fail bit on `s`, not on `in`, so the file passes the check
  // below and reads as empty text.
  if (in) s << in.rdbuf();
  // A directory opens like a file but reads as nothing: it is not a data file.
  std::error_code ec;
  // The overload taking an error code keeps a failed directory query from throwing a filesystem
  // error in place of LoRADataError.
  if (!in || in.bad() || std::filesystem::is_directory(file, ec))
    throw LoRADataError(LoRADataError::Kind::unreadable, file, {}, 0,
                        "Could not read data file '" + percentEncodedPath(file) + "'.");
  return s.str();
}

// Pieces between line breaks (LF, VT, FF, CR, NEL, LS, PS each end a piece), with the one-based
// line number of each piece counting a CR LF pair as one break.
struct Piece {
  std::string text;
  int64_t line;
};

std::vector<Piece> splitLines(const std::string& text) {
  std::vector<Piece> out;
  std::string cur;
  int64_t line = 1;
  auto cut = [&](bool newLine) {
    out.push_back({std::move(cur), line});
    // A moved-from string has an unspecified value, so it is emptied before it collects the next
    // piece.
    cur.clear();
    if (newLine) ++line;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      bool pair = i + 1 < text.size() && text[i + 1] == '\n';
      // In a CR LF pair the CR ends the piece without advancing the number; the LF, handled on the
      // next pass, advances it.
      cut(!pair);
    } else if (c == '\n' || c == 0x0B || c == 0x0C) {
      cut(true);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(true);
      // Skips the second byte of NEL (C2 85), which would otherwise open the next piece.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(true);
      // Skips the last two bytes of LS (E2 80 A8) or PS (E2 80 A9).
      i += 2;
    } else {
      cur += char(c);
    }
  }
  cut(false);
  return out;
}

using Fail = std::function<LoRADataError(const std::string&)>;

// Calls `read` with every record of a JSON-lines file (the lines that start with "{") and the
// maker of that line's error.
void forEachRecord(const std::filesystem::path& file, const std::function<void(const nlohmann::json&, const Fail&)>& read) {
  for (Piece& p : splitLines(readWhole(file))) {
    // The brace must be the very first byte, so an indented record is passed over without an
    // error. A record must also fit on one line: an object spread over several fails at its
    // opening "{".
    if (p.text.empty() || p.text[0] != '{') continue;
    // Captures the piece and the path by reference, so a consumer may use it only during its
    // `read` call and must not keep it.
    Fail fail = [&](const std::string& what) {
      return LoRADataError(LoRADataError::Kind::malformedLine, file, {}, p.line,
                           "Line " + std::to_string(p.line) + " of '" + percentEncodedPath(file) + "': " + what);
    };
    nlohmann::json record;
    try {
      record = nlohmann::json::parse(p.text);
    } catch (const nlohmann::json::exception& e) {
      throw fail(std::string("not valid JSON (") + e.what() + ")");
    }
    read(record, fail);
  }
}

// The record's "text": none when absent or null.
std::optional<std::string> recordText(const nlohmann::json& record, const Fail& fail) {
  auto it = record.find("text");
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw fail(std::string("\"text\" must be a string, not ") + it->type_name());
  return it->get<std::string>();
}

// Checks only what training relies on: objects, a role string each, and at least one assistant
// turn. "content" may be absent, null, a string or an array of parts.
void checkMessages(const nlohmann::json& messages, const Fail& fail) {
  if (!messages.is_array() || messages.empty()) throw fail("\"messages\" must be a non-empty array of messages");
  bool assistant = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const nlohmann::json& m = messages[i];
    // Messages are numbered from one in errors, like the lines.
    std::string which = "message " + std::to_string(i + 1);
    if (!m.is_object()) throw fail(which + " is not an object");
    auto role = m.find("role");
    if (role == m.end() || !role->is_string()) throw fail(which + " has no \"role\" string");
    auto content = m.find("content");
    if (content != m.end() && !content->is_string() && !content->is_null() && !content->is_array())
      throw fail(which + ": \"content\" must be a string, not " + content->type_name());
    assistant = assistant || *role == "assistant";
  }
  if (!assistant) throw fail("no assistant message to learn from");
}

// Null is treated like an absent key here, and both are errors, whereas recordText lets both pass.
std::string stringField(const nlohmann::json& record, const char* key, const Fail& fail) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) throw fail(std::string("\"") + key + "\" is missing");
  if (!it->is_string()) throw fail(std::string("\"") + key + "\" must be a string, not " + it->type_name());
  return it->get<std::string>();
}

// The sample of one record; none for a record without any of the known keys.
std::optional<LoRASample> recordSample(const nlohmann::json& record, const Fail& fail) {
  // A string under "text" wins even if "messages" is present too; {"text": null, "messages":
  // [...]} falls through to the conversation.
  if (auto text = recordText(record, fail)) return LoRASample(std::move(*text));
  LoRASample sample;
  if (auto messages = record.find("messages"); messages != record.end() && !messages->is_null()) {
    checkMessages(*messages, fail);
    sample.format = LoRASample::Format::chat;
    sample.messages = *messages;
    // "tools" is looked at only beside "messages". An empty array passes the check and still makes
    // the format `tools`.
    if (auto tools = record.find("tools"); tools != record.end() && !tools->is_null()) {
      if (!tools->is_array() || !std::all_of(tools->begin(), tools->end(), [](const auto& t) { return t.is_object(); }))
        throw fail("\"tools\" must be an array of objects");
      sample.format = LoRASample::Format::tools;
      sample.tools = *tools;
    }
    return sample;
  }
  // Either key commits the record to this format, so {"prompt": "a"} fails with "completion"
  // missing instead of being skipped; a null value fails the same way.
  if (record.contains("prompt") || record.contains("completion")) {
    sample.format = LoRASample::Format::completions;
    sample.messages = nlohmann::json::array({{{"role", "user"}, {"content", stringField(record, "prompt", fail)}},
                                             {{"role", "assistant"}, {"content", stringField(record, "completion", fail)}}});
    return sample;
  }
  return std::nullopt;
}

enum class DataType { jsonl, txt };

// Takes what follows the last dot, compared exactly: "a.b.txt" is text, "train.JSONL" is an
// unknown type, and a file named just ".jsonl" counts as JSON lines.
DataType dataType(const std::filesystem::path& file) {
  std::string leaf = file.filename().string();
  size_t dot = leaf.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot + 1);
  if (ext == "jsonl") return DataType::jsonl;
  if (ext == "txt") return DataType::txt;
  throw LoRADataError(LoRADataError::Kind::unknownType, file, {}, 0,
                      "Unable to load data file, unknown type: " + fileURLString(file));
}

// "jsonl" is tried first and so hides a "txt" of the same name. Only existence is tested here;
// whether the entry can be read is settled by readWhole.
std::filesystem::path findDataFile(const std::filesystem::path& directory, const std::string& name) {
  for (const char* ext : {"jsonl", "txt"}) {
    std::filesystem::path candidate = directory / (name + "." + ext);
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw LoRADataError(LoRADataError::Kind::fileNotFound, directory, name, 0,
                      "Could not find data file '" + name + "' in directory '" + percentEncodedPath(directory) + "'.");
}

} // namespace

// Conversations and prompt/completion records have no "text" and are left out here;
// loadLoRASamples keeps them.
std::vector<std::string> loadJSONL(const std::filesystem::path& file) {
  std::vector<std::string> samples;
  forEachRecord(file, [&](const nlohmann::json& record, const Fail& fail) {
    if (auto text = recordText(record, fail)) samples.push_back(std::move(*text));
  });
  return samples;
}

// Only zero-length pieces are dropped, which also removes the one inside each CR LF pair; a line
// of blanks remains a sample.
std::vector<std::string> loadLines(const std::filesystem::path& file) {
  std::vector<std::string> samples;
  for (Piece& p : splitLines(readWhole(file)))
    if (!p.text.empty()) samples.push_back(std::move(p.text));
  return samples;
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  return dataType(file) == DataType::jsonl ? loadJSONL(file) : loadLines(file);
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name) {
  return loadLoRAData(findDataFile(directory, name));
}

// Plain text lines become samples of the `text` format, so both file types give the same element
// type.
std::vector<LoRASample> loadLoRASamples(const std::filesystem::path& file) {
  std::vector<LoRASample> samples;
  if (dataType(file) == DataType::txt) {
    for (std::string& line : loadLines(file)) samples.emplace_back(std::move(line));
    return samples;
  }
  forEachRecord(file, [&](const nlohmann::json& record, const Fail& fail) {
    // Skipped records leave no gap, so a sample's index in the result is not its line number.
    if (auto sample = recordSample(record, fail)) samples.push_back(std::move(*sample));
  });
  return samples;
}

std::vector<LoRASample> loadLoRASamples(const std::filesystem::path& directory, const std::string& name) {
  return loadLoRASamples(findDataFile(directory, name));
}

} // namespace pellucor
