#pragma once
// The contract every dialect's text parser fulfils.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

class ToolCallParser {
public:
  virtual ~ToolCallParser() = default;
  /// The marker that opens a call or a block of calls, if any.
  virtual const std::optional<std::string>& startTag() const = 0;
  /// The marker that closes it, if any.
  virtual const std::optional<std::string>& endTag() const = 0;
  /// A bare JSON object with no start marker may be a call.
  virtual bool supportsBareJSON() const { return false; }
  /// A declared tool's name followed by its JSON arguments may be a call.
  virtual bool supportsMarkerlessNamedJSON() const { return false; }
  /// One call from the text of one call; none when the text cannot be read.
  virtual std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const = 0;
  /// Every call in the text of one call or block; dialects whose blocks can hold several calls
  /// deliver all of them. The default is the one call of `parse`.
  virtual std::vector<ToolCall> parseAll(std::string_view content, const ToolDeclarations* tools) const;
  /// Every call in the text collected at the end of the stream, in order. The default splits
  /// at each start tag and parses every non-empty piece.
  virtual std::vector<ToolCall> parseEOS(std::string_view text, const ToolDeclarations* tools) const;
};

/// Splits at every occurrence of `tag` (dropped), keeping empty pieces out.
std::vector<std::string_view> splitAtTag(std::string_view text, std::string_view tag);

/// A parser that stores its two tags.
class TaggedToolCallParser : public ToolCallParser {
public:
  TaggedToolCallParser(std::optional<std::string> start, std::optional<std::string> end)
      : startTag_(std::move(start)), endTag_(std::move(end)) {}
  const std::optional<std::string>& startTag() const override { return startTag_; }
  const std::optional<std::string>& endTag() const override { return endTag_; }

protected:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

} // namespace pellucor
