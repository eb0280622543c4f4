#include "PellucorCommon/Generation/LMInput.h"

#include "Tensor/Ops.h"

namespace pellucor {

std::optional<std::vector<std::int64_t>> LMInput::Text::sequenceLengths() const {
    if (mask) {
        auto sums = tensor::asType(tensor::sum(tensor::asType(*mask, tensor::int32), -1), tensor::int64);
        return tensor::reshape(sums, {-1}).toVector<std::int64_t>();
    }
    if (tokens.ndim() == 2) return std::vector<std::int64_t>(std::size_t(tokens.shape()[0]), tokens.shape()[1]);
    return std::nullopt;
}

} // namespace pellucor
