#pragma once

// The per-layer key-value cache of a model (the part read by this library).

#include "Tensor/Array.h"

#include <vector>

namespace pellucor {

class KVCache {
public:
    virtual ~KVCache() = default;
    // The arrays that hold the cache's current contents.
    virtual std::vector<tensor::Array> state() const = 0;
};

} // namespace pellucor
