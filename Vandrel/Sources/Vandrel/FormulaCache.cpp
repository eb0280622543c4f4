/*
 * Keeps finished results, lists and parse errors alike, and lets threads that ask for the same key
 * wait for one computation. A request looks first among the entries, then among the flights; if it
 * finds neither, it leads a new flight, computes with no lock held, stores the result and wakes
 * its followers. One mutex guards the maps and counters, each flight has its own, and the two are
 * not held together.
 */
#include "Vandrel/FormulaCache.h"

#include "Vandrel/Types/ParseError.h"
#include "Vandrel/VandrelFacade.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace vandrel {

FormulaCache::FormulaCache(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

FormulaCache& FormulaCache::shared() {
    static FormulaCache cache(1024);
    return cache;
}

size_t FormulaCache::KeyHash::operator()(const Key& k) const {
    return std::hash<std::string>{}(k.latex) ^ (size_t(k.style) * 0x9E3779B97F4A7C15ull) ^ (k.color.hash() << 1);
}

// Hands out a copy of the list, so callers cannot change the cached one. compute sets either the
// list or the error, and the error is tested first.
DisplayList FormulaCache::unwrap(const Result& r) {
    if (r.error) std::rethrow_exception(r.error);
    return *r.list;
}

FormulaCache::Result FormulaCache::compute(const Key& key) {
    Result r;
    try {
        r.list = std::make_shared<const DisplayList>(VandrelEngine::displayList(key.latex, key.style, key.color));
    } catch (...) {
        // Any failure (a parse error, or running out of memory) ends this flight too, so that
        // no follower waits for a result that never comes.
        r.error = std::current_exception();
    }
    return r;
}

FormulaCache::Result FormulaCache::wait(const std::shared_ptr<Flight>& flight) {
    std::unique_lock<std::mutex> lock(flight->mutex);
    flight->done.wait(lock, [&] { return flight->finished; });
    return flight->result;
}

DisplayList FormulaCache::displayList(const std::string& tex, MathStyle style, Color color) {
    Key key{tex, style, color};
    std::shared_ptr<Flight> follow, lead;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tick_;
        if (auto it = entries_.find(key); it != entries_.end()) {
            ++hits_;
            it->second.tick = tick_;
            return unwrap(it->second.value);
        }
        // A follower counts as a miss too, so computes() can stay below the number of misses.
        ++misses_;
        if (auto f = flights_.find(key); f != flights_.end()) {
            follow = f->second;
        } else {
            lead = std::make_shared<Flight>();
            flights_.emplace(key, lead);
        }
    }
    if (follow) return unwrap(wait(follow));

    Result result = compute(key);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++computes_;
        bool isParseFailure = false;
        if (result.error) {
            try { std::rethrow_exception(result.error); }
            catch (const ParseError&) { isParseFailure = true; }
            catch (...) {}
        }
        // The same text fails to parse every time, so that error is worth keeping. Running out of
        // memory or a truncated list may turn out differently on the next call, so neither is
        // stored.
        bool cacheable = result.error ? isParseFailure : !result.list->truncated;
        if (cacheable) {
            if (entries_.size() >= capacity_) {
                std::vector<uint64_t> ticks;
                ticks.reserve(entries_.size());
                for (const auto& [k, e] : entries_) ticks.push_back(e.tick);
                std::sort(ticks.begin(), ticks.end());
                // With 8 entries of ticks 1 to 8 the cut is ticks[2] = 3, so three entries go. The
                // entry at the cut goes as well, which makes room even at capacity 1.
                uint64_t t = ticks[ticks.size() / 4];
                std::erase_if(entries_, [t](const auto& kv) { return kv.second.tick <= t; });
            }
            entries_[key] = Entry{result, tick_};
        }
        // Erased under the same lock that stored the entry, so a new request finds one or the
        // other. Followers share ownership of the flight and can still read it.
        flights_.erase(key);
    }
    {
        std::lock_guard<std::mutex> lock(lead->mutex);
        lead->result = result;
        lead->finished = true;
    }
    lead->done.notify_all();
    return unwrap(result);
}

std::pair<uint64_t, uint64_t> FormulaCache::statistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {hits_, misses_};
}

size_t FormulaCache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

uint64_t FormulaCache::computes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return computes_;
}

// Counters and running flights stay, so a computation under way still stores its entry afterwards.
void FormulaCache::removeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

} // namespace vandrel
