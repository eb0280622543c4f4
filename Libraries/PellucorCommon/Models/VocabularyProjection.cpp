/*
 * Shortens the input of a quantized vocabulary projection when only the last position matters, and
 * counts a module's parameters. The cut is accepted only if quantizedProjectionPartitionCount
 * gives the same result for the tail as for the full length.
 */
#include "PellucorCommon/Models/VocabularyProjection.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pellucor {

namespace tn = tensor::nn;

// Takes the largest j, bounded by width / group and 512 / t, for which width splits into j equal
// parts of whole groups. With 97 rows, 4 tiles, width 4096 and group 64: t = 16, q = 32, and 4096
// is divisible by 64 · 32, so the result is 32.
int64_t quantizedProjectionPartitionCount(int64_t rows, int64_t tiles, int64_t width, int64_t group) {
  int64_t t = tiles * ((rows + 31) / 32);
  int64_t q = std::max<int64_t>(t > 0 ? 512 / t : 512, 1);
  int64_t k = std::min(width / group, q);
  for (int64_t j = k; j >= 2; --j)
    if (width % (group * j) == 0) return j;
  return 1;
}

tensor::Array quantizedVocabularyProjectionInput(const tensor::Array& x, const tn::Module& projection) {
  if (x.ndim() != 3 || x.shape(0) != 1) return x;
  const char* kind = projection.kind();
  bool isEmbedding = std::strcmp(kind, "QuantizedEmbedding") == 0;
  bool isLinear = std::strcmp(kind, "QuantizedLinear") == 0;
  if (!isEmbedding && !isLinear) return x;
  const auto* quantized = dynamic_cast<const tn::Quantized*>(&projection);
  if (!quantized || quantized->mode() != tensor::QuantizationMode::affine) return x;
  int bits = quantized->bits();
  if (bits != 4 && bits != 6 && bits != 8) return x;
  int64_t length = x.shape(1);
  // 97 is the first length that allows a cut of 64 while leaving 33 rows.
  if (length < 97) return x;
  // The kind string decides which class the cast names, since each class holds its own weight
  // member.
  const tensor::Array& weight = isEmbedding
                                    ? static_cast<const tn::Embedding&>(projection).weight
                                    : static_cast<const tn::Linear&>(projection).weight;
  int64_t vocabulary = weight.shape(0);
  if (vocabulary <= 0) throw std::invalid_argument("vocabulary projection has no rows");
  int64_t tiles = (vocabulary + 31) / 32;
  int64_t width = x.shape(-1);
  int64_t group = std::max<int64_t>(quantized->groupSize(), 32);
  int64_t target = quantizedProjectionPartitionCount(length, tiles, width, group);
  // Tries the largest cut first, in multiples of 64. For length 200 the first is 128, leaving 72
  // rows; if no cut keeps the count, x is returned whole.
  for (int64_t cut = (length - 33) / 64 * 64; cut > 0; cut -= 64)
    if (quantizedProjectionPartitionCount(length - cut, tiles, width, group) == target)
      return tensor::slice(x, 1, cut, length);
  return x;
}

int64_t numParameters(tn::Module& module) {
  // Quantized linear and embedding layers, and the layers built on them, count the size of their
  // weight before quantization (scales × group); every other leaf its parameters' elements.
  int64_t total = 0;
  auto add = [&total](int64_t count) {
    if (__builtin_add_overflow(total, count, &total)) fatalError("numParameters: the count overflows");
  };
  // Each scale covers groupSize weights: scales of [1000, 32] with groups of 64 count as
  // 2,048,000.
  auto unpacked = [](const tensor::Array& scales, int64_t groupSize) {
    int64_t count = 0;
    if (__builtin_mul_overflow(scales.size(), groupSize, &count)) fatalError("numParameters: the count overflows");
    return count;
  };
  for (const auto& [path, leaf] : module.leafModules()) {
    (void)path;
    if (const auto* q = dynamic_cast<const tn::QuantizedLinear*>(leaf.get())) {
      add(unpacked(q->scales, q->groupSize()));
    } else if (const auto* e = dynamic_cast<const tn::QuantizedEmbedding*>(leaf.get())) {
      add(unpacked(e->scales, e->groupSize()));
    } else {
      for (const auto& [key, array] : leaf->parameters()) {
        (void)key;
        add(array.size());
      }
    }
  }
  return total;
}

} // namespace pellucor
