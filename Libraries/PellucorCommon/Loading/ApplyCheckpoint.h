#pragma once
// The quantize-then-update core of every weight load: the layers that the checkpoint stores
// quantized (it holds "<path>.scales") are swapped for quantized layers with the configured
// settings, then every parameter is set from the checkpoint with full verification.
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "Tensor/nn/Module.h"

namespace pellucor {

/// Throws the layer set's ModuleError for a missing parameter, a tensor without a parameter or
/// a shape mismatch; the module is then left as it was (its original layers put back). The
/// module must be owned by a shared_ptr.
void applyCheckpoint(const ModelCheckpoint& checkpoint, tensor::nn::Module& module);

} // namespace pellucor
