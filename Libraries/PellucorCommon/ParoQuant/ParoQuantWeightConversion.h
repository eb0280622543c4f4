#pragma once
// Rewrites of a rotation-quantized checkpoint's tensor table into the names, layouts and element
// types the runtime's layers expect: AutoAWQ 4-bit packing to the affine layout, fused
// linear-attention projections split, per-expert tensors stacked into switch-layer tensors, and
// shared expert rotations moved under their switch-layer names. Everything is lazy; nothing here
// fails: names that match no rule are left alone.
#include "Tensor/nn/Module.h"

namespace pellucor {

/// The floating type of the checkpoint: the first "theta" tensor's, else the first
/// "channel_scales" tensor's, else float16.
tensor::Dtype checkpointFloatDType(const tensor::nn::ArrayMap& weights);
/// AutoAWQ int32 [rows, words] → uint8 [rows, words·8] in column order.
tensor::Array unpackAndReorder(const tensor::Array& packed);
/// 4-bit values [rows, n] (n a multiple of 8) → uint32 [rows, n/8], value i in bits 4i … 4i+3.
tensor::Array packMLX(const tensor::Array& values);
void convertAutoAWQ(tensor::nn::ArrayMap& weights, int groupSize);
void splitFusedMambaProjections(tensor::nn::ArrayMap& weights);
void stackMoEExpertWeights(tensor::nn::ArrayMap& weights);
void remapSharedMoERotations(tensor::nn::ArrayMap& weights);

} // namespace pellucor
