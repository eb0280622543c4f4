#pragma once

#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/MathStyle.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vandrel {

/// Display lists keyed by (TeX text, style, colour); evicts the least recently used quarter when
/// full; concurrent requests for one key share one computation. Thread-safe.
class FormulaCache {
public:
    explicit FormulaCache(size_t capacity = 1024);
    static FormulaCache& shared();

    /// The list of the formula, computed once; rethrows the formula's `ParseError`.
    DisplayList displayList(const std::string& tex, MathStyle style, Color color);
    std::pair<uint64_t, uint64_t> statistics() const;  ///< hits, misses
    size_t count() const;
    uint64_t computes() const;
    void removeAll();

private:
    struct Key {
        std::string latex;
        MathStyle style;
        Color color;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash { size_t operator()(const Key& k) const; };
    struct Result {
        std::shared_ptr<const DisplayList> list;
        std::exception_ptr error;
    };
    struct Flight {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        Result result;
    };
    struct Entry { Result value; uint64_t tick = 0; };

    Result compute(const Key& key);
    Result wait(const std::shared_ptr<Flight>& flight);
    static DisplayList unwrap(const Result& r);

    mutable std::mutex mutex_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::unordered_map<Key, std::shared_ptr<Flight>, KeyHash> flights_;
    uint64_t tick_ = 0, hits_ = 0, misses_ = 0, computes_ = 0;
    size_t capacity_;
};

} // namespace vandrel
