#pragma once

#include "Vandrel/Parser/Parser.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

/// What an environment handler is given.
struct EnvContext {
    Mode mode;
    std::string envName;
    Parser& parser;
};

using EnvHandler = ParseNode (*)(EnvContext& context, const NodeList& args, const OptArgs& optArgs);

/// One registered environment.
struct EnvSpec {
    int numArgs = 0;
    int numOptionalArgs = 0;
    EnvHandler handler = nullptr;
};

/// Options of the grid reader.
struct ArrayConfig {
    std::optional<bool> hskipBeforeAndAfter;
    std::optional<bool> addJot;
    std::optional<std::vector<AlignSpec>> cols;
    std::optional<double> arraystretch;
    std::optional<std::string> colSeparationType;
    bool singleRow = false;
    bool emptySingleRow = false;
    std::optional<int> maxNumCols;
    std::optional<bool> leqno;
    bool autoNumber = false;
};

namespace Environments {
const std::unordered_map<std::string, EnvSpec>& registry();
} // namespace Environments

/// Reads an environment body into rows and cells; stops at (and leaves) "\end".
ParseNode parseArray(Parser& parser, const ArrayConfig& config, std::optional<StyleStr> style);
/// Reads \hline and \hdashline at a row boundary.
std::vector<bool> getHlines(Parser& parser);
/// Takes a trailing \tag or \nonumber out of a row's last cell.
ArrayTag extractTrailingTagFromLastCell(NodeList& row, bool autoNumber);

ParseNode handleCD(EnvContext& ctx, const NodeList& args, const OptArgs& optArgs);
ParseNode handleProoftree(EnvContext& ctx, const NodeList& args, const OptArgs& optArgs);

} // namespace vandrel
