/*
 * Computes grid sizes, per-row lengths and slices for a model's prepared input.
 */
#include "PellucorCommon/Generation/LMInput.h"

#include <stdexcept>

#include "Tensor/Ops.h"

namespace pellucor {

std::int64_t THW::product() const {
    std::int64_t out = 0;
    // The second product runs only if the first one fits, so an overflowing t * h throws even when
    // w is 0.
    if (__builtin_mul_overflow(t, h, &out) || __builtin_mul_overflow(out, w, &out))
        throw std::overflow_error("THW grid product overflows");
    return out;
}

std::optional<std::vector<std::int64_t>> LMInput::Text::sequenceLengths() const {
    if (mask) {
        // Summing the last axis counts the ones of each row: [[1, 1, 0], [1, 1, 1]] gives 2 and 3.
        // The cast beforehand lets a boolean mask be added up as integers.
        auto sums = tensor::asType(tensor::sum(tensor::asType(*mask, tensor::int32), -1), tensor::int64);
        return tensor::reshape(sums, {-1}).toVector<std::int64_t>();
    }
    if (tokens.ndim() == 2) return std::vector<std::int64_t>(std::size_t(tokens.shape()[0]), tokens.shape()[1]);
    return std::nullopt;
}

LMInput::Text LMInput::Text::operator()(const tensor::Shape& start, const tensor::Shape& stop) const {
    Text out{tensor::slice(tokens, start, stop), std::nullopt};
    if (mask) out.mask = tensor::slice(*mask, start, stop);
    return out;
}

LMInput::Text LMInput::Text::text(const tensor::Shape& start, const tensor::Shape& stop) const {
    return Text{tensor::slice(tokens, start, stop), mask};
}

} // namespace pellucor
