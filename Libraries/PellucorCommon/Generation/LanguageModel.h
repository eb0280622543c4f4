#pragma once

// The model interface of the generation loop. This holds what the controls of this library need
// of a model; the generation layer extends it with the forward pass and caches.

#include <cstdint>
#include <memory>
#include <set>

namespace pellucor {

class LanguageModel : public std::enable_shared_from_this<LanguageModel> {
public:
    virtual ~LanguageModel() = default;
};

// Adopted by model classes that keep their own suppressed token ids.
class SuppressedTokensProviding {
public:
    virtual ~SuppressedTokensProviding() = default;
    virtual std::set<std::int64_t>& suppressedTokenIds() = 0;
};

} // namespace pellucor
