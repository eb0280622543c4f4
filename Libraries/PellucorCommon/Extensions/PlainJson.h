#pragma once
// A strict JSON reader for files whose format is plain JSON: the JSON5 extensions that json5()
// accepts are syntax errors here. Input comes from outside, so nesting is bounded as in json5()
// and errors (Json5Error) name the line and column.
#include "PellucorCommon/Extensions/Json5.h"

namespace pellucor {

/// Parses `text` as strict JSON; throws Json5Error on a syntax error or nesting deeper than
/// `maxDepth` arrays and objects.
nlohmann::json parsePlainJSON(std::string_view text, int maxDepth = 512);
/// Reads and parses the file at `path` the same way; throws std::runtime_error when the file
/// cannot be read.
nlohmann::json parsePlainJSONFile(const std::string& path, int maxDepth = 512);

} // namespace pellucor
