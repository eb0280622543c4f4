/*
 * Finds the layers to replace from the names of theta tensors, checks the tensors against the
 * existing modules, and swaps the replacements in with a single updateModules call. Run
 * patchMoESwitchGLULayers before patchRotationLayers: the latter also meets the shared rotations'
 * theta names and skips them once they are PairwiseRotation modules, but would report them as not
 * found in a model without them. After each swap the module tree is read again to confirm the new
 * types, so a rotationLayerPatchFailed error, unlike the earlier checks, arrives when the model
 * has already been changed.
 */
#include "PellucorCommon/ParoQuant/RotationLayerPatching.h"

#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorCommon/ParoQuant/ParoQuantError.h"
#include "PellucorCommon/ParoQuant/RotateQuantizedLayers.h"
#include "Tensor/nn/Linear.h"

#include <algorithm>

namespace pellucor {

using namespace tensor;
using tensor::nn::ArrayMap;
using tensor::nn::ModulePtr;

namespace {

std::vector<std::string> prefixesEndingWith(const ArrayMap& weights, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& [name, a] : weights)
        if (name.ends_with(suffix)) out.push_back(name.substr(0, name.size() - suffix.size()));
    // Sorting makes the replacement order, and which of several bad layers is reported first,
    // independent of the table's iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

// Covers inner modules as well as leaves, which is needed to find expert blocks, since those
// contain submodules.
std::map<std::string, ModulePtr> namedModuleMap(nn::Module& model) {
    std::map<std::string, ModulePtr> out;
    for (auto& [path, m] : model.namedModules()) out[path] = m;
    return out;
}

} // namespace

std::map<std::string, ModulePtr> rotationLeafModules(nn::Module& model) {
    std::map<std::string, ModulePtr> out;
    for (auto& [path, m] : model.leafModules()) out[path] = m;
    return out;
}

// Sizes come from the module already in the model, and krot from the first axis of theta; the
// checkpoint's tensors must then agree with both. Missing tensors are reported before wrong
// shapes, so the later lookups with weights.at cannot fail.
RotationModuleSpec rotationModuleSpec(const std::string& prefix, const std::map<std::string, ModulePtr>& leafModules,
                                      const ArrayMap& weights, int bits, int groupSize) {
    auto it = leafModules.find(prefix);
    if (it == leafModules.end() || !it->second) throw ParoQuantError::rotationLayerNotFound(prefix);
    auto* linear = dynamic_cast<nn::Linear*>(it->second.get());
    if (!linear) throw ParoQuantError::rotationLayerTypeMismatch(prefix, it->second->kind());
    const int64_t outputDims = linear->outputDims(), inputDims = linear->inputDims();
    const bool hasBias = linear->bias.valid();
    for (const char* leaf : {".theta", ".pairs", ".channel_scales", ".weight", ".scales", ".biases"})
        if (!weights.count(prefix + leaf)) throw ParoQuantError::missingTensor(prefix + leaf);
    const Array& theta = weights.at(prefix + ".theta");
    // A zero-dimensional theta yields krot 0 rather than a read of an axis it does not have.
    const int64_t krot = theta.ndim() >= 1 ? theta.shape(0) : 0;
    if (auto problem = rotationGeometryProblem(inputDims, groupSize, krot))
        throw ParoQuantError::unsupportedRotationGeometry(prefix, *problem);
    // With 4096 inputs, 1024 outputs, 4 bits, groups of 128 and krot 8, theta must be [8, 2048],
    // pairs [8, 4096], weight [1024, 512], and scales and biases [1024, 32].
    const std::vector<std::pair<std::string, Shape>> expected = {
        {".theta", {krot, inputDims / 2}},
        {".pairs", {krot, inputDims}},
        {".channel_scales", {1, inputDims}},
        {".weight", {outputDims, inputDims * bits / 32}},
        {".scales", {outputDims, inputDims / groupSize}},
        {".biases", {outputDims, inputDims / groupSize}},
    };
    for (const auto& [leaf, shape] : expected) {
        const Shape& actual = weights.at(prefix + leaf).shape();
        if (actual != shape) throw ParoQuantError::invalidTensorShape(prefix + leaf, shape, actual);
    }
    // The existing module decides whether the layer has a bias; when it has one, the checkpoint
    // must supply it.
    if (hasBias && !weights.count(prefix + ".bias")) throw ParoQuantError::missingTensor(prefix + ".bias");
    return {inputDims, outputDims, hasBias, krot};
}

// Expects the names written by remapSharedMoERotations. A single theta, gate_up_rot's, marks a
// block for replacement, after which all six rotation tensors must be present.
void patchMoESwitchGLULayers(nn::Module& model, const ArrayMap& weights, int groupSize) {
    const auto paths = prefixesEndingWith(weights, ".gate_up_rot.theta");
    if (paths.empty()) return;
    auto modules = namedModuleMap(model);
    nn::NamedModules replacements;
    for (const auto& path : paths) {
        auto it = modules.find(path);
        if (it == modules.end() || !it->second) throw ParoQuantError::rotationLayerNotFound(path);
        auto* block = dynamic_cast<SwitchGLU*>(it->second.get());
        if (!block) throw ParoQuantError::rotationLayerTypeMismatch(path, it->second->kind());
        if (!weights.count(path + ".gate_up_rot.theta")) throw ParoQuantError::missingTensor(path + ".gate_up_rot.theta");
        for (const char* rotation : {"gate_up_rot", "down_rot"})
            for (const char* parameter : {"theta", "pairs", "channel_scales"}) {
                const std::string name = path + "." + rotation + "." + parameter;
                if (!weights.count(name)) throw ParoQuantError::missingTensor(name);
            }
        // krot is read from the gate_up_rot theta and used for both rotations of the block.
        const Array& theta = weights.at(path + ".gate_up_rot.theta");
        const int64_t krot = theta.ndim() >= 1 ? theta.shape(0) : 0;
        if (auto problem = rotationGeometryProblem(block->inputDims, groupSize, krot))
            throw ParoQuantError::unsupportedRotationGeometry(path + ".gate_up_rot", *problem);
        if (auto problem = rotationGeometryProblem(block->hiddenDims, groupSize, krot))
            throw ParoQuantError::unsupportedRotationGeometry(path + ".down_rot", *problem);
        // The new block copies the old one's sizes and is created without bias. Its weights are
        // fresh, so the checkpoint's tensors have to be loaded after patching.
        replacements.push_back({path, std::make_shared<RotateSwitchGLU>(block->inputDims, block->hiddenDims,
                                                                        block->numExperts, groupSize, krot, false)});
    }
    model.updateModules(replacements);
    // The earlier map still points to the replaced modules, so it must be rebuilt before the
    // check.
    modules = namedModuleMap(model);
    for (const auto& path : paths) {
        auto it = modules.find(path);
        if (it == modules.end() || !dynamic_cast<RotateSwitchGLU*>(it->second.get()))
            throw ParoQuantError::rotationLayerPatchFailed(path);
    }
}

// Handles projections that own their rotation tensors. Specs for every prefix are computed before
// the swap, so a bad tensor in the last layer stops the replacement of the first one too.
void patchRotationLayers(nn::Module& model, const ArrayMap& weights, int bits, int groupSize) {
    const auto prefixes = prefixesEndingWith(weights, ".theta");
    if (prefixes.empty()) return;
    auto leaves = rotationLeafModules(model);
    nn::NamedModules replacements;
    std::vector<std::string> patched;
    for (const auto& prefix : prefixes) {
        auto it = leaves.find(prefix);
        // A shared rotation inside an expert block has a theta of its own but is already the right
        // module. Treating it as a projection would fail the Linear test in rotationModuleSpec.
        if (it != leaves.end() && dynamic_cast<PairwiseRotation*>(it->second.get())) continue;
        auto spec = rotationModuleSpec(prefix, leaves, weights, bits, groupSize);
        replacements.push_back({prefix, std::make_shared<RotateQuantizedLinear>(spec.inputDims, spec.outputDims,
                                                                                spec.hasBias, groupSize, bits, spec.krot)});
        patched.push_back(prefix);
    }
    if (replacements.empty()) return;
    model.updateModules(replacements);
    // Traces compiled earlier were made with the old modules and would not reflect the
    // replacements.
    invalidateCompiledTraces(model);
    leaves = rotationLeafModules(model);
    for (const auto& prefix : patched) {
        auto it = leaves.find(prefix);
        if (it == leaves.end() || !dynamic_cast<RotateQuantizedLinear*>(it->second.get()))
            throw ParoQuantError::rotationLayerPatchFailed(prefix);
    }
}

// Rotated projections carry scales as well, so the absence of theta is what tells an ordinary
// quantized layer apart.
bool isCheckpointQuantizedLayer(const std::string& path, const ArrayMap& weights) {
    return weights.count(path + ".scales") && !weights.count(path + ".theta");
}

} // namespace pellucor
