#pragma once
// Reads JSON whose object keys may be left unquoted (values must already be valid JSON).
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellucor {

class BareKeyJSONParser {
public:
  explicit BareKeyJSONParser(StructuredTextScanner scanner) : scanner_(std::move(scanner)) {}
  std::optional<DynamicValue> parse(std::string_view text) const;

private:
  std::optional<std::string> quotingBareKeys(std::string_view text, int depth) const;
  std::optional<std::string_view> groupBody(std::string_view text) const;
  static std::optional<std::string> quotedKey(std::string_view key);

  StructuredTextScanner scanner_;
};

} // namespace pellucor
