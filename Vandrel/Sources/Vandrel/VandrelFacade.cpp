/*
 * Runs TeX text through parsing, layout and conversion to a display list, for one formula or for
 * many in parallel. The batch call hands out indices to several threads, and each formula takes
 * the same path as a single call, through the cache if there is one. A parse error is thrown to
 * the caller for a single formula but stored as that formula's result in a batch.
 */
#include "Vandrel/VandrelFacade.h"

#include "Vandrel/FormulaCache.h"
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Parser/Parser.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace vandrel::VandrelEngine {

DisplayList displayList(std::string_view tex, MathStyle style, Color color) {
    Parser parser(stripOuterMathDelimiters(tex));
    NodeList nodes = parser.parse();
    LayoutOptions options;
    options.style = style;
    options.color = color;
    options.stackFloor = stackFloorForCurrentThread();
    LayoutBox box = layoutExpression(nodes, options, true, nullptr);
    return toDisplayList(box);
}

DisplayList displayList(std::string_view tex, MathStyle style, Color color, FormulaCache* cache) {
    if (cache) return cache->displayList(std::string(tex), style, color);
    return displayList(tex, style, color);
}

void forEachIndexInParallel(size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    std::mutex errorLock;
    std::exception_ptr error;  // the first failure of any call, raised on the calling thread
    auto work = [&] {
        // The atomic counter gives each index to exactly one thread, and a thread that finishes
        // early simply takes the next. A throwing call does not stop the remaining ones.
        for (size_t i = next++; i < count; i = next++) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorLock);
                if (!error) error = std::current_exception();
            }
        }
    };
    // `hardware_concurrency` may return 0, hence the minimum of 1. With 2 items on 8 cores this is
    // 2: one pool thread plus the caller.
    const size_t threads = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // Must come before `error` is read, which happens without the lock.
    pool.clear();  // joins the workers
    if (error) std::rethrow_exception(error);
}

std::vector<Result> displayLists(const std::vector<std::string>& texts, MathStyle style, Color color, FormulaCache* cache) {
    std::vector<Result> results(texts.size(), Result{DisplayList{}});
    forEachIndexInParallel(texts.size(), [&](size_t i) {
        try {
            // Each call writes only its own, already existing element, so the vector needs no
            // lock.
            results[i] = displayList(texts[i], style, color, cache);
        } catch (const ParseError& e) {
            results[i] = e;
        }
    });
    return results;
}

} // namespace vandrel::VandrelEngine
