/*
 * Declares the Gemma parser, whose two scanning members differ on purpose: one cuts up the raw
 * call, the other reads nested values.
 */
#pragma once
// "call:name{key:value,...}" between tags, text values fenced by an escape marker.
#include "PellucorCommon/Tool/Parsers/BareKeyJSONParser.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class GemmaFunctionParser : public TaggedToolCallParser {
public:
  // The marker is copied into its field, not moved, because scanner_ is built from the same
  // parameter afterwards.
  GemmaFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag,
                      std::optional<std::string> escapeMarker)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)), escapeMarker_(escapeMarker),
        scanner_("\"", escapeMarker), structuredValues_(StructuredTextScanner("\"")) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;

  static std::string jsonStringLiteral(std::string_view text);

private:
  std::optional<DynamicValue> parseStructured(std::string_view text, const std::string& marker) const;
  static std::string_view unmarked(std::string_view text, const std::string& marker);
  static bool isStructured(std::string_view type);

  std::optional<std::string> escapeMarker_;
  // Knows both the double quote and the marker.
  StructuredTextScanner scanner_;
  // Knows only the double quote, as parseStructured turns marked text into JSON strings before its
  // second attempt.
  BareKeyJSONParser structuredValues_;
};

} // namespace pellucor
