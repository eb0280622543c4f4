#pragma once

#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/MathStyle.h"
#include "Vandrel/Types/ParseError.h"

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrel {

class FormulaCache;

/// The math engine's front door: TeX text in, display list out.
namespace VandrelEngine {

/// Strips one pair of outer "$$" or "$", parses, lays out and converts on the calling thread.
/// Throws the parser's `ParseError` unchanged; layout and conversion never throw.
DisplayList displayList(std::string_view tex, MathStyle style = MathStyle::display, Color color = Color::black());
/// Through the cache when one is given.
DisplayList displayList(std::string_view tex, MathStyle style, Color color, FormulaCache* cache);

/// Calls `body` once for every index below `count`, on up to one worker thread per core (the
/// calling thread among them); returns when all calls are done.
void forEachIndexInParallel(size_t count, const std::function<void(size_t)>& body);

using Result = std::variant<DisplayList, ParseError>;
/// Many formulas at once on worker threads; one result per input, in input order.
std::vector<Result> displayLists(const std::vector<std::string>& texts, MathStyle style, Color color,
                                 FormulaCache* cache = nullptr);

} // namespace VandrelEngine
} // namespace vandrel
