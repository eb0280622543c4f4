#pragma once
// The Mamba-2 language model ("mamba2"): an embedding, residual blocks whose only mixer is a
// Mamba-2 mixer (input projection, short depthwise convolution, selective state-space scan,
// gated RMS norm, output projection), a final RMS norm and a linear or tied output head. No
// attention and no positions: every layer keeps a MambaCache (convolution state, scan state).
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/SSM.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <functional>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class ArraysCache;

struct Mamba2Configuration {
  std::string modelType = "mamba2";
  int64_t numHeads = 0;
  int64_t headDim = 0;
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t stateSize = 0;
  int64_t numHiddenLayers = 0;
  float layerNormEpsilon = 1e-5f;
  int64_t convKernel = 0;
  int64_t nGroups = 1;
  bool useBias = false;
  bool useConvBias = true;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the activation after the mixer's convolution (the gate of its norm is always
  /// silu), named as for decoderconfig::gatedActivation. Written back only when not "silu".
  std::string hiddenAct = "silu";
  std::vector<float> timeStepLimit{0.0f, std::numeric_limits<float>::infinity()};
  int64_t ssmStateSize = 0;
  /// The published model's "residual_in_fp32": the residual stream between the blocks is kept
  /// in 32-bit float (absent: true). Written back only when the file had it.
  std::optional<bool> residualInFp32;
  bool keepsResidualInFloat32() const { return residualInFp32.value_or(true); }

  /// DecodingError for a missing or mistyped key; ModelFactoryError::invalidConfiguration for
  /// sizes the model cannot be built with.
  static Mamba2Configuration decode(const nlohmann::json& json);
  /// The keys in the order they are read (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  /// (low, high) from "time_step_limit": missing entries are 0 and +∞.
  SSMTimeStepLimit limits() const;
};

/// RMS norm within each of `groups` equal parts of the last axis, then `weight` over the whole axis.
tensor::Array groupedRMSNorm(const tensor::Array& x, const tensor::Array& weight, float eps, int64_t groups);

/// RMS norm of y · silu(gate) within each of `groups` equal parts of the last axis (one per
/// B/C group of the mixer, as the Mamba 2 reference normalises), then the learned weight.
class Mamba2RMSNormGated : public tensor::nn::Module {
public:
  Mamba2RMSNormGated(int64_t dimensions, float eps, int64_t groups = 1);
  const char* kind() const override { return "Mamba2RMSNormGated"; }
  tensor::Array operator()(const tensor::Array& y, const std::optional<tensor::Array>& gate) const;
  tensor::Array weight;
  float eps;
  int64_t groups;
};

/// The causal depthwise convolution of the mixers over a carried state of K − 1 positions:
/// masked positions zeroed, then `activation` (none: silu); slot 0 of the cache takes the new
/// state.
tensor::Array mambaConvolution(const tensor::nn::Conv1d& conv, const tensor::Array& x, int64_t kernelSize,
                               const std::optional<tensor::Array>& mask, ArraysCache* cache,
                               const std::function<tensor::Array(const tensor::Array&)>& activation = {});

class Mamba2Mixer : public tensor::nn::Module {
public:
  explicit Mamba2Mixer(const Mamba2Configuration& configuration);
  const char* kind() const override { return "Mamba2Mixer"; }
  tensor::Array operator()(const tensor::Array& u, const std::optional<tensor::Array>& mask,
                           ArraysCache* cache) const;

  int64_t numHeads, ssmStateSize, convKernelSize, intermediateSize, numGroups, headDim, convDim;
  SSMTimeStepLimit timeStepLimit;
  /// After the convolution; none is silu.
  std::function<tensor::Array(const tensor::Array&)> activation;
  std::shared_ptr<tensor::nn::Conv1d> conv1d;
  std::shared_ptr<tensor::nn::Linear> inProj, outProj;
  tensor::Array dtBias, aLog, D;
  std::shared_ptr<Mamba2RMSNormGated> norm;
};

class Mamba2ResidualBlock : public tensor::nn::Module {
public:
  explicit Mamba2ResidualBlock(const Mamba2Configuration& configuration);
  const char* kind() const override { return "Mamba2ResidualBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask,
                           ArraysCache* cache) const;
  std::shared_ptr<Mamba2Mixer> mixer;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  bool residualInFloat32;
};

class Mamba2Backbone : public tensor::nn::Module {
public:
  explicit Mamba2Backbone(const Mamba2Configuration& configuration);
  const char* kind() const override { return "Mamba2Backbone"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embeddings;
  std::vector<std::shared_ptr<Mamba2ResidualBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> normF;
};

class Mamba2Model : public LLMModel {
public:
  explicit Mamba2Model(Mamba2Configuration configuration);
  const char* kind() const override { return "Mamba2Model"; }

  /// ids [B, L] → logits [B, L, vocabSize]; `cache` holds one MambaCache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// One fresh MambaCache per block; the parameters are not consulted.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Tied head dropped; convolution weights [C, 1, K] turned into [C, K, 1].
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  Mamba2Configuration configuration;
  std::shared_ptr<Mamba2Backbone> backbone;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

/// The convolution-weight layout step every state-space checkpoint preparation shares: a
/// "conv1d.weight" of three axes whose last is not 1 has axes 1 and 2 swapped.
void transposeConvolutionWeights(tensor::nn::ArrayMap& weights);

} // namespace pellucor
