/*
 * Builds layers whose placeholder tensors already have the checkpoint's shapes, and applies the
 * learned rotation ahead of the quantized product. After theta, pairs or channelScales change,
 * prepareDerivedRotationState has to run before the next forward call, which reads the derived
 * state and does not refresh it. Bad geometry aborts the process here, so callers that want a
 * catchable error must check it first, as the patching functions do.
 */
#include "PellucorCommon/ParoQuant/RotateQuantizedLayers.h"

#include "Tensor/Ops.h"

#include <cstdio>
#include <cstdlib>

namespace pellucor {

using namespace tensor;

namespace {

// Number of 32-bit words in one packed row: 4096 inputs at 4 bits give 16384 / 32 = 512.
int64_t packedColumns(int64_t inputDims, int bits) {
    int64_t product;
    if (__builtin_mul_overflow(inputDims, int64_t(bits), &product)) {
        std::fprintf(stderr, "Fatal error in PellucorCommon/RotateQuantizedLinear: input size overflow\n");
        std::abort();
    }
    return product / 32;
}

void checkGeometry(int64_t dims, int64_t groupSize, int64_t krot) {
    if (auto problem = rotationGeometryProblem(dims, groupSize, krot)) {
        std::fprintf(stderr, "Fatal error in PellucorCommon/RotateQuantizedLayers: %s\n", problem->c_str());
        std::abort();
    }
}

// Carries the geometry check inside a constructor argument, because the QuantizedLinear base is
// built before the constructor body could run a check.
int64_t checkedGroups(int64_t dims, int64_t groupSize, int64_t krot) {
    checkGeometry(dims, groupSize, krot);
    return dims / groupSize;
}

} // namespace

// Channel scales start at one, so they leave the input unscaled until real values arrive. Without
// a bias the base receives an empty Array, the state that bias.valid() tests for elsewhere. The
// registered names are the tensor names in the checkpoint, hence channel_scales rather than the
// member's spelling.
RotateQuantizedLinear::RotateQuantizedLinear(int64_t inputDims, int64_t outputDims, bool hasBias, int groupSize,
                                             int bits, int64_t krot)
    : QuantizedLinear(zeros({outputDims, packedColumns(inputDims, bits)}, uint32),
                      zeros({outputDims, checkedGroups(inputDims, groupSize, krot)}, float32),
                      zeros({outputDims, inputDims / groupSize}, float32),
                      hasBias ? zeros({outputDims}, float32) : Array(), groupSize, bits, QuantizationMode::affine),
      theta(zeros({krot, inputDims / 2}, float32)), pairs(zeros({krot, inputDims}, int16)),
      channelScales(ones({1, inputDims}, float32)), rotation_(inputDims, krot) {
    registerParameter("theta", theta);
    registerParameter("pairs", pairs);
    registerParameter("channel_scales", channelScales);
}

Array RotateQuantizedLinear::operator()(const Array& x) const {
    // Here theta supplies just the number of rotation steps; the angles themselves come from the
    // cached cosines and sines.
    return QuantizedLinear::operator()(rotateRows(x, rotation_, groupSize_, theta.shape(0)));
}

std::vector<Array> RotateQuantizedLinear::prepareDerivedRotationState() {
    rotation_.cosTheta = cos(theta);
    rotation_.sinTheta = sin(theta);
    rotation_.packedPairs = packPairs(pairs, groupSize_);
    // Flattens [1, inputDims] to one scale per input channel.
    rotation_.scalesFlat = reshape(channelScales, {-1});
    return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

// The gate and up projections read input channels and the down projection reads hidden channels,
// so the two rotations have different widths and each width is checked. Both share one krot.
RotateSwitchGLU::RotateSwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, int64_t groupSize,
                                 int64_t krot, bool bias)
    : SwitchGLU(inputDims, hiddenDims, numExperts, bias) {
    checkGeometry(inputDims, groupSize, krot);
    checkGeometry(hiddenDims, groupSize, krot);
    gateUpRot = std::make_shared<PairwiseRotation>(inputDims, groupSize, krot);
    downRot = std::make_shared<PairwiseRotation>(hiddenDims, groupSize, krot);
    registerModule("gate_up_rot", gateUpRot);
    registerModule("down_rot", downRot);
}

} // namespace pellucor
