#pragma once

// Model construction of the whole process passes one at a time through this gate, in arrival
// order. The caller's SSD-streaming configuration is visible (through `activeConfig()`) only
// while its own construction runs, so a model built outside the gate, or inside it without a
// configuration, never streams its experts.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace brindle {

// How the in-memory engine asks the Zuruvod2 model to read its routed experts from the SSD.
struct Zuruvod2StreamingConfig {
    enum class EvictionPolicy { sharedSLRU };

    std::filesystem::path modelDirectory;
    std::int64_t expertCacheSlots = 16;
    EvictionPolicy evictionPolicy = EvictionPolicy::sharedSLRU;
    std::int64_t prefillChunkSize = 512;
    std::int64_t maxConcurrentReads = 8;
    bool loopWeightedSlots = true;
    bool bypassPageCache = false;
    bool operator==(const Zuruvod2StreamingConfig&) const = default;
};

class Zuruvod2StreamingLoadGate {
public:
    static Zuruvod2StreamingLoadGate& shared();

    // Runs `body` alone, with `config` as the active configuration; gives its result or
    // rethrows its failure. The active configuration is cleared before the next caller enters.
    template <typename Body>
    decltype(auto) withStreamingConfig(const std::optional<Zuruvod2StreamingConfig>& config, Body&& body) {
        Passage passage(*this, config);
        return std::forward<Body>(body)();
    }

    // The configuration of the construction now inside the gate (read by the model's creator).
    static std::optional<Zuruvod2StreamingConfig> activeConfig();

private:
    class Passage {
    public:
        Passage(Zuruvod2StreamingLoadGate& gate, const std::optional<Zuruvod2StreamingConfig>& config);
        ~Passage();
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;

    private:
        Zuruvod2StreamingLoadGate& gate_;
    };

    std::mutex mutex_;
    std::condition_variable turn_;
    bool busy_ = false;
    // Tickets of the suspended callers, first come first served.
    std::deque<std::uint64_t> waiters_;
    std::uint64_t nextTicket_ = 0;
    std::optional<std::uint64_t> handedTo_;
};

} // namespace brindle
