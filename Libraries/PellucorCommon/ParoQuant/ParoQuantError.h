#pragma once
// The error of the rotation-quantized (ParoQuant) checkpoint loader: missing or mis-shaped
// tensors, layers that cannot be found or replaced, unsupported rotation geometry, and model
// directories the loader does not take. what() is the user-readable description.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class ParoQuantError : public std::runtime_error {
public:
    enum class Case {
        missingTensor,
        invalidTensorShape,
        rotationLayerNotFound,
        rotationLayerTypeMismatch,
        rotationLayerPatchFailed,
        unsupportedRotationGeometry,
        missingConfig,
        unsupportedModel
    };

    static ParoQuantError missingTensor(const std::string& name);
    static ParoQuantError invalidTensorShape(const std::string& name, const std::vector<int64_t>& expected,
                                             const std::vector<int64_t>& actual);
    static ParoQuantError rotationLayerNotFound(const std::string& path);
    static ParoQuantError rotationLayerTypeMismatch(const std::string& path, const std::string& description);
    static ParoQuantError rotationLayerPatchFailed(const std::string& path);
    static ParoQuantError unsupportedRotationGeometry(const std::string& location, const std::string& detail);
    static ParoQuantError missingConfig();
    static ParoQuantError unsupportedModel();

    Case errorCase() const { return case_; }

private:
    ParoQuantError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
    Case case_;
};

/// "[4096, 512]".
std::string paroQuantShapeText(const std::vector<int64_t>& shape);

} // namespace pellucor
