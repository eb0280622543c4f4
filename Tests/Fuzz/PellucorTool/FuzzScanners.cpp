// The shared scanners over arbitrary bytes.
#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/Parsers/BareKeyJSONParser.h"
#include "PellucorCommon/Tool/Parsers/JSONPrefixScanner.h"
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/Parsers/PythonLiteralParser.h"
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/Text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace pellucor;

// Hands the same bytes to one scanner after another and drops most results. It aborts only when a
// result covers more text than it was given: a prefix consumed past its cut, a split longer than
// the whole, or a preview longer than the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  JSONPrefixScanner prefix;
  // Cuts run 0, 1, 2, 4, 7, 11, 17, so long inputs need few rescans; the added 1 gets the loop off
  // zero. The full length is tried only if a cut lands on it.
  for (size_t cut = 0; cut <= s.size(); cut += 1 + cut / 2) {
    auto r = prefix.scan(s.substr(0, cut));
    if (r.status != JSONPrefixScanner::Status::incomplete) {
      if (r.status == JSONPrefixScanner::Status::complete && r.consumed > cut) std::abort();
      break;
    }
  }
  JSONLeadingObjectScanner leading;
  if (auto split = leading.splitLeadingObject(s))
    if (split->object.size() + split->trailing.size() > s.size()) std::abort();
  leading.evaluatePrefix(s);
  static const auto named = NamedJSONCallScanner::make({"get_weather", "get", "f"});
  named->scan(s);
  NamedJSONCallScanner::split(s);
  StructuredTextScanner st("'\"", "<escape>");
  st.splitTopLevel(s, ',');
  if (auto i = st.firstTopLevelIndex('(', s)) st.endOfGroup(s, *i);
  PythonLiteralParser::parse(s);
  BareKeyJSONParser(StructuredTextScanner("\"")).parse(s);
  QwenXMLPayloadScanner::scan(s, size % 2 == 0);
  ToolCallFrameScanner::frameEnd(s);
  // The cast comes before the subtraction, so limits run from -2 to 61 and cover negative and
  // zero: size 64 gives -2, not a huge unsigned number.
  auto preview = RejectedToolCall::makePreview(s, static_cast<int64_t>(size % 64) - 2);
  if (preview.text.size() > size) std::abort();
  text::trim(s);
  text::characterCount(s);
  return 0;
}
