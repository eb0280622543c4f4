#pragma once
// Layers that carry the learned pairwise rotation into a model: an affine-quantized projection
// whose input is rotated first, and a mixture-of-experts GLU block with one shared rotation in
// front of the gate and up projections and one in front of the down projection.
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorCommon/ParoQuant/PairwiseRotation.h"
#include "Tensor/nn/Linear.h"

namespace pellucor {

/// y = Q(R(s ⊙ x)) + b. Parameters: weight [out, in·bits/32], scales and biases
/// [out, in/groupSize], optional bias, theta [krot, in/2], pairs [krot, in], channel_scales [1, in].
class RotateQuantizedLinear : public tensor::nn::QuantizedLinear, public RotationStatePreparing {
public:
    RotateQuantizedLinear(int64_t inputDims, int64_t outputDims, bool hasBias, int groupSize, int bits, int64_t krot);
    const char* kind() const override { return "RotateQuantizedLinear"; }

    tensor::Array operator()(const tensor::Array& x) const override;
    std::vector<tensor::Array> prepareDerivedRotationState() override;

    tensor::Array theta, pairs, channelScales;

private:
    RotationDerivedState rotation_;
};

/// SwitchGLU with the shared rotations "gate_up_rot" (input channels) and "down_rot" (hidden).
class RotateSwitchGLU : public SwitchGLU {
public:
    RotateSwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, int64_t groupSize, int64_t krot,
                    bool bias = false);
    const char* kind() const override { return "RotateSwitchGLU"; }

    tensor::Array transformInput(const tensor::Array& x) const override { return gateUpRot->rotate(x); }
    tensor::Array transformHidden(const tensor::Array& h) const override { return downRot->rotate(h); }

    std::shared_ptr<PairwiseRotation> gateUpRot, downRot;
};

} // namespace pellucor
