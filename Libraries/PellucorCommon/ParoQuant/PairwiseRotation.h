#pragma once
// The learned input transform of rotation-quantized checkpoints: each channel is multiplied by a
// per-channel scale, then the channels of each fixed-size group are mixed by `krot` successive
// rounds of disjoint two-channel (Givens) rotations with learned angles. The layer keeps derived
// state (cosines, sines, packed pairs, flat scales) computed once after its parameters are loaded;
// the transform runs as a named kernel ("paro_rotate_r4_k8_float", ...).
#include "Tensor/nn/Module.h"

#include <optional>

namespace pellucor {

/// Modules whose derived rotation state is recomputed after their parameters are loaded; the
/// arrays returned are evaluated together by the caller.
class RotationStatePreparing {
public:
    virtual ~RotationStatePreparing() = default;
    virtual std::vector<tensor::Array> prepareDerivedRotationState() = 0;
};

/// None when (dims, groupSize, krot) can be rotated, else the reason.
std::optional<std::string> rotationGeometryProblem(int64_t dims, int64_t groupSize, int64_t krot);

struct RotationDerivedState {
    tensor::Array cosTheta, sinTheta, packedPairs, scalesFlat;
    /// The identity: cosines 1, sines 0, every slot the pair (0, 0), scales 1.
    RotationDerivedState(int64_t dims, int64_t krot);
};

/// pairs [krot, dims] → int32 [krot, dims/2]: i in the low 16 bits, j in the high 16 bits.
tensor::Array packPairs(const tensor::Array& pairs, int64_t groupSize);
/// x [rows, dims] (float16, float32 or bfloat16) through the transform; same shape and type.
tensor::Array dispatchPairwiseRotation(const tensor::Array& x, const RotationDerivedState& state, int64_t groupSize,
                                       int64_t krot);
/// The kernel name a dispatch uses (for tests).
std::string pairwiseRotationKernelName(int rowsPerTile, int64_t groupSize, int64_t krot, tensor::Dtype dtype);

class PairwiseRotation : public tensor::nn::Module, public RotationStatePreparing {
public:
    PairwiseRotation(int64_t dims, int64_t groupSize, int64_t krot);
    const char* kind() const override { return "PairwiseRotation"; }

    std::vector<tensor::Array> prepareDerivedRotationState() override;
    /// Any shape whose size is a multiple of dims; same shape and type back.
    tensor::Array rotate(const tensor::Array& x) const;

    tensor::Array theta, pairs, channelScales;
    int64_t groupSize;

private:
    RotationDerivedState rotation_;
};

/// The shared rotation of a layer input: x reshaped to [−1, dims], rotated, reshaped back.
tensor::Array rotateRows(const tensor::Array& x, const RotationDerivedState& state, int64_t groupSize, int64_t krot);

} // namespace pellucor
