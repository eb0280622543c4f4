/*
 * Builds the loader's exceptions by pairing a Case with a finished message, so a caller can branch
 * on errorCase() and show what() unchanged. The constructor is private, so new error kinds need an
 * enumerator and a factory here.
 */
#include "PellucorCommon/ParoQuant/ParoQuantError.h"

namespace pellucor {

// The separator goes in front of each element except the first, so {8} gives "[8]" and an empty
// shape gives "[]".
std::string paroQuantShapeText(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    out += "]";
    return out;
}

ParoQuantError ParoQuantError::missingTensor(const std::string& name) {
    // The braces call the private two-argument constructor; this compiles because that constructor
    // is not explicit and the factory is a member.
    return {Case::missingTensor, "Missing required ParoQuant tensor: " + name};
}

// Both shapes have the same type, so swapped arguments would still compile and reverse the
// message: expected comes first, then actual.
ParoQuantError ParoQuantError::invalidTensorShape(const std::string& name, const std::vector<int64_t>& expected,
                                                  const std::vector<int64_t>& actual) {
    return {Case::invalidTensorShape, "Invalid ParoQuant tensor shape for " + name + ": expected " +
                                          paroQuantShapeText(expected) + ", got " + paroQuantShapeText(actual)};
}

ParoQuantError ParoQuantError::rotationLayerNotFound(const std::string& path) {
    return {Case::rotationLayerNotFound, "Unable to find ParoQuant rotation layer in model: " + path};
}

ParoQuantError ParoQuantError::rotationLayerTypeMismatch(const std::string& path, const std::string& description) {
    return {Case::rotationLayerTypeMismatch,
            "ParoQuant rotation layer " + path + " is not a Linear-compatible module: " + description};
}

ParoQuantError ParoQuantError::rotationLayerPatchFailed(const std::string& path) {
    return {Case::rotationLayerPatchFailed, "Failed to replace ParoQuant layer with RotateQuantizedLinear: " + path};
}

ParoQuantError ParoQuantError::unsupportedRotationGeometry(const std::string& location, const std::string& detail) {
    return {Case::unsupportedRotationGeometry, "Unsupported ParoQuant rotation geometry at " + location + ": " + detail};
}

ParoQuantError ParoQuantError::missingConfig() {
    return {Case::missingConfig, "Missing quantization_config in config.json for ParoQuant model"};
}

ParoQuantError ParoQuantError::unsupportedModel() {
    return {Case::unsupportedModel, "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO"};
}

} // namespace pellucor
