#pragma once
// What the engine is doing, kept in a small file while a model loads or answers and removed once it
// is done. A file left at launch means the last run ended in the middle of that work: most often
// the system ended it for memory, which leaves no other trace a person would see.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brindle {

class UnfinishedWork {
public:
    explicit UnfinishedWork(std::filesystem::path file);

    // The sentence for a last run that ended during a load or an answer (the file is removed),
    // or nothing when it ended cleanly. `memoryBytes`: this computer's memory (0: unknown).
    std::optional<std::string> takeLeftover(std::uint64_t memoryBytes);

    void loading(const std::string& model) { record("loading", model); }
    void answering(const std::string& model) { record("answering", model); }
    void idle();

private:
    void record(const std::string& kind, const std::string& model);

    std::filesystem::path file_;
    std::string recorded_; // what the file holds now ("" when there is none)
};

} // namespace brindle
