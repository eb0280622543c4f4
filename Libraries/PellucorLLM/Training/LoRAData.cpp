#include "PellucorLLM/Training/LoRAData.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace pellucor {

std::string percentEncodedPath(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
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
  if (in) s << in.rdbuf();
  if (!in || in.bad())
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
    cur.clear();
    if (newLine) ++line;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      bool pair = i + 1 < text.size() && text[i + 1] == '\n';
      cut(!pair);
    } else if (c == '\n' || c == 0x0B || c == 0x0C) {
      cut(true);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(true);
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(true);
      i += 2;
    } else {
      cur += char(c);
    }
  }
  cut(false);
  return out;
}

} // namespace

std::vector<std::string> loadJSONL(const std::filesystem::path& file) {
  std::vector<std::string> samples;
  for (Piece& p : splitLines(readWhole(file))) {
    if (p.text.empty() || p.text[0] != '{') continue;
    auto fail = [&](const std::string& what) {
      return LoRADataError(LoRADataError::Kind::malformedLine, file, {}, p.line,
                           "Line " + std::to_string(p.line) + " of '" + percentEncodedPath(file) + "': " + what);
    };
    nlohmann::json record;
    try {
      record = nlohmann::json::parse(p.text);
    } catch (const nlohmann::json::exception& e) {
      throw fail(std::string("not valid JSON (") + e.what() + ")");
    }
    auto it = record.find("text");
    if (it == record.end() || it->is_null()) continue;
    if (!it->is_string()) throw fail(std::string("\"text\" must be a string, not ") + it->type_name());
    samples.push_back(it->get<std::string>());
  }
  return samples;
}

std::vector<std::string> loadLines(const std::filesystem::path& file) {
  std::vector<std::string> samples;
  for (Piece& p : splitLines(readWhole(file)))
    if (!p.text.empty()) samples.push_back(std::move(p.text));
  return samples;
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  std::string leaf = file.filename().string();
  size_t dot = leaf.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot + 1);
  if (ext == "jsonl") return loadJSONL(file);
  if (ext == "txt") return loadLines(file);
  throw LoRADataError(LoRADataError::Kind::unknownType, file, {}, 0,
                      "Unable to load data file, unknown type: " + fileURLString(file));
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name) {
  for (const char* ext : {"jsonl", "txt"}) {
    std::filesystem::path candidate = directory / (name + "." + ext);
    if (std::filesystem::exists(candidate)) return loadLoRAData(candidate);
  }
  throw LoRADataError(LoRADataError::Kind::fileNotFound, directory, name, 0,
                      "Could not find data file '" + name + "' in directory '" + percentEncodedPath(directory) + "'.");
}

} // namespace pellucor
