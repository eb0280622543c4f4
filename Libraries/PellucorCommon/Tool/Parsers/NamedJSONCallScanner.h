#pragma once
// Recognises a declared tool's name followed by its JSON arguments object, with no markup.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

class NamedJSONCallScanner {
public:
  enum class Kind { complete, openArguments, prefix, mismatch };
  struct Scan {
    Kind kind = Kind::mismatch;
    std::string_view name{};
    std::string_view arguments{};
    Scan(Kind k = Kind::mismatch, std::string_view n = {}, std::string_view a = {}) : kind(k), name(n), arguments(a) {}
    bool operator==(const Scan& o) const { return kind == o.kind && name == o.name && arguments == o.arguments; }
  };
  struct Split {
    std::string_view name;
    std::string_view arguments;
  };

  /// None when no non-empty name is given.
  static std::optional<NamedJSONCallScanner> make(const std::set<std::string>& names);

  Scan scan(std::string_view text) const;
  /// A name, at most 8 separator bytes, a complete object and only separators after it.
  static std::optional<Split> split(std::string_view text);
  int64_t maximumNameLength() const { return maximumNameLength_; }
  /// Whether a declared name begins with this byte (text beginning with any other is no call).
  bool mayBeginName(char c) const { return firstByte_[static_cast<uint8_t>(c)]; }

private:
  NamedJSONCallScanner() = default;
  enum class ArgumentsKind { complete, open, moreNeeded, mismatch };
  static ArgumentsKind arguments(size_t after, std::string_view text, std::string_view& object);
  void insert(std::string_view name);

  std::vector<std::map<uint8_t, int32_t>> children_{1};
  std::vector<bool> terminal_{false};
  bool firstByte_[256] = {}; // the first bytes of the names: other text cannot begin a call
  int64_t maximumNameLength_ = 0;
};

} // namespace pellucor
