/*
 * Looks up table rows by token id and multiplies hidden states by the transposed table, for float
 * and packed tables. The float class turns itself into the packed one through toQuantized, and the
 * packed class overrides lookup and output so that both use its scales and optional biases
 * directly. An invalid biases array means the mode has none, and this is tested wherever biases
 * are used.
 */
#include "Tensor/nn/Embedding.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Init.h"

#include <cmath>

namespace tensor::nn {
namespace {

std::optional<Array> opt(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

// Bool and complex need their own tests because isFloating is not relied on to cover them.
void checkIds(const Array& ids) {
  if (isFloating(ids.dtype()) || ids.dtype() == Dtype::bool_ || ids.dtype() == Dtype::complex64)
    throw Error("Embedding", "Token ids must be integers, got " + std::string(dtypeName(ids.dtype())));
}

} // namespace

// Registers the name only; the constructors that delegate here fill in the table afterwards.
Embedding::Embedding(Unset) { registerParameter("weight", weight); }

Embedding::Embedding(int64_t count, int64_t dims, Dtype dtype) : Embedding(Unset{}) {
  if (count <= 0 || dims <= 0) throw Error("Embedding", "Dimensions must be positive");
  // For dims = 256 the deviation is 1/16 = 0.0625, which gives a fresh row an expected squared
  // length of about 1.
  weight = init::normal({count, dims}, 1.0f / std::sqrt(static_cast<float>(dims)), dtype);
}

Embedding::Embedding(Array w) : Embedding(Unset{}) {
  if (w.ndim() != 2) throw Error("Embedding", "The table must be 2-D, got " + shapeToString(w.shape()));
  weight = std::move(w);
}

Array Embedding::operator()(const Array& ids) const {
  checkIds(ids);
  return take(weight, ids, 0);
}

Array Embedding::asLinear(const Array& x) const { return matmul(x, transpose(weight)); }

bool Embedding::canQuantize(int groupSize) const {
  // Groups must fill a row exactly: 768 columns work with groups of 64, 100 do not. The positive
  // test comes first, so the remainder never divides by zero.
  return groupSize > 0 && weight.shape(-1) % groupSize == 0;
}

ModulePtr Embedding::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return std::make_shared<QuantizedEmbedding>(weight, groupSize, bits, mode);
}

QuantizedEmbedding::QuantizedEmbedding(const Array& floatWeight, int groupSize, int bits,
                                       QuantizationMode mode)
    : Embedding(Unset{}), Quantized(groupSize, bits, mode) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  if (floatWeight.ndim() != 2)
    throw Error("QuantizedEmbedding", "The table must be 2-D, got " + shapeToString(floatWeight.shape()));
  QuantizedWeight q = quantize(floatWeight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  // Without biases the member stays invalid, which the lookups and products read as none.
  if (q.biases) biases = *q.biases;
}

QuantizedEmbedding::QuantizedEmbedding(Array packedWeight, Array s, Array b, int groupSize, int bits,
                                       QuantizationMode mode)
    : Embedding(Unset{}), Quantized(groupSize, bits, mode) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  weight = std::move(packedWeight);
  scales = std::move(s);
  biases = std::move(b);
  if (weight.ndim() != 2) throw Error("QuantizedEmbedding", "The packed table must be 2-D");
  // Only affine mode insists on biases; other modes may pass an invalid array.
  if (mode == QuantizationMode::affine && !biases.valid())
    throw Error("QuantizedEmbedding", "Affine quantization needs biases");
}

Array QuantizedEmbedding::operator()(const Array& ids) const {
  checkIds(ids);
  // Gather the packed rows first, so only the rows asked for are unpacked.
  Array w = take(weight, ids, 0);
  // Scales and biases are gathered with the same ids as the codes, so each row is unpacked with
  // its own values.
  Array s = take(scales, ids, 0);
  std::optional<Array> b = biases.valid() ? std::optional<Array>(take(biases, ids, 0)) : std::nullopt;
  return dequantize(w, s, b, groupSize_, bits_, mode_);
}

Array Embedding::rows(const Array& ids, Dtype t) const { return asType((*this)(ids), t); }

Array QuantizedEmbedding::rows(const Array& ids, Dtype t) const {
  checkIds(ids);
  std::optional<Array> b = biases.valid() ? std::optional<Array>(take(biases, ids, 0)) : std::nullopt;
  // Passes t to dequantize instead of converting its result, as the base class does, which would
  // round a second time.
  return dequantize(take(weight, ids, 0), take(scales, ids, 0), b, groupSize_, bits_, mode_, std::nullopt, t);
}

std::optional<Dtype> sixteenBitScaleType(const Embedding& e) {
  const auto* q = dynamic_cast<const QuantizedEmbedding*>(&e);
  // The cast gives null for a plain Embedding, so q is tested before it is used.
  if (!q || q->mode() != QuantizationMode::affine || !q->scales.valid()) return std::nullopt;
  if (q->scales.dtype() != bfloat16 && q->scales.dtype() != float16) return std::nullopt;
  return q->scales.dtype();
}

Array QuantizedEmbedding::asLinear(const Array& x) const {
  // The true argument selects the transposed product, matching x·Eᵀ in the base class.
  return quantizedMatmul(x, weight, scales, opt(biases), true, groupSize_, bits_, mode_);
}

Array QuantizedEmbedding::scores(const Array& x) const {
  // Same product as asLinear, but the last argument asks for float32 output whatever type the
  // scales have.
  return quantizedMatmul(x, weight, scales, opt(biases), true, groupSize_, bits_, mode_, std::nullopt, float32);
}

} // namespace tensor::nn
