// Trimming the hidden states before a quantized vocabulary projection, and parameter counts.
#include "PellucorCommon/HadamardQuantizedLayers.h"
#include "PellucorCommon/Models/VocabularyProjection.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
namespace tn = tensor::nn;

TEST(VocabularyProjection, PartitionCount) {
  // V = 151936 → 4748 tiles: one partition for any row count.
  EXPECT_EQ(quantizedProjectionPartitionCount(100, 4748, 2048, 64), 1);
  EXPECT_EQ(quantizedProjectionPartitionCount(36, 4748, 2048, 64), 1);
  // A tiny vocabulary: q grows, limited by D / G and the divisibility of D.
  EXPECT_EQ(quantizedProjectionPartitionCount(32, 1, 2048, 64), 32);
  EXPECT_EQ(quantizedProjectionPartitionCount(32, 1, 192, 64), 3);
  EXPECT_EQ(quantizedProjectionPartitionCount(32, 1, 64, 64), 1);
}

TEST(VocabularyProjection, TrimsOnlyQualifyingHeads) {
  Array table = tensor::zeros({64, 64});
  auto q4 = std::make_shared<tn::QuantizedEmbedding>(table, 64, 4);
  auto q3 = std::make_shared<tn::QuantizedEmbedding>(table, 64, 3);
  auto plain = std::make_shared<tn::Embedding>(table);
  auto mx = std::make_shared<tn::QuantizedLinear>(64, 64, false, 32, 4, tensor::QuantizationMode::mxfp4);
  auto linear8 = std::make_shared<tn::QuantizedLinear>(64, 64, false, 64, 8);

  Array x = tensor::zeros({1, 100, 64});
  // 2 tiles; 100 rows: t = 8, q = 64, k = min(1, 64) = 1, count 1. The cut 64 leaves 36 rows.
  EXPECT_EQ(quantizedVocabularyProjectionInput(x, *q4).shape(), (tensor::Shape{1, 36, 64}));
  EXPECT_EQ(quantizedVocabularyProjectionInput(x, *linear8).shape(), (tensor::Shape{1, 36, 64}));
  for (const tn::Module* head : {static_cast<const tn::Module*>(q3.get()), static_cast<const tn::Module*>(plain.get()),
                                 static_cast<const tn::Module*>(mx.get())})
    EXPECT_EQ(quantizedVocabularyProjectionInput(x, *head).shape(), x.shape()) << head->kind();
  EXPECT_EQ(quantizedVocabularyProjectionInput(tensor::zeros({2, 100, 64}), *q4).shape(), (tensor::Shape{2, 100, 64}));
  EXPECT_EQ(quantizedVocabularyProjectionInput(tensor::zeros({1, 96, 64}), *q4).shape(), (tensor::Shape{1, 96, 64}));
}

TEST(VocabularyProjection, KeepsTheLargestCutWithTheSamePartitioning) {
  // Width 2048, group 64, 1 tile: count = min(32, 512 / ⌈r/32⌉) rounded down to a divisor of 32.
  auto head = std::make_shared<tn::QuantizedEmbedding>(tensor::zeros({32, 2048}), 64, 4);
  Array x = tensor::zeros({1, 300, 2048});
  // 300 rows: t = 10, q = 51 → 32; any tail keeps 32, so the largest cut (256) wins.
  EXPECT_EQ(quantizedVocabularyProjectionInput(x, *head).shape(1), 44);
  // 1100 rows: t = 35, q = 14 → 8 (the largest j ≤ 14 with 2048 % (64·j) = 0). The cut 1024
  // leaves 76 rows (count 32); cuts go down by 64 until the count is 8 again.
  int64_t kept = quantizedVocabularyProjectionInput(tensor::zeros({1, 1100, 2048}), *head).shape(1);
  EXPECT_EQ(quantizedProjectionPartitionCount(kept, 1, 2048, 64), 8);
  EXPECT_EQ(quantizedProjectionPartitionCount(kept - 64, 1, 2048, 64), 16);
}

TEST(VocabularyProjection, HeadWithoutRowsIsRefused) {
  auto head = std::make_shared<tn::QuantizedLinear>(tensor::zeros({0, 8}, tensor::uint32), tensor::zeros({0, 1}),
                                                   tensor::zeros({0, 1}), Array(), 64, 4);
  EXPECT_THROW(quantizedVocabularyProjectionInput(tensor::zeros({1, 100, 64}), *head), std::invalid_argument);
}

class Tree : public tn::Module {
public:
  Tree() {
    big = std::make_shared<tn::Linear>(4096, 4096, true);
    small = std::make_shared<tn::Linear>(8, 4, true);
    registerModule("big", big);
    registerModule("small", small);
  }
  std::shared_ptr<tn::Linear> big, small;
};

TEST(VocabularyProjection, NumParametersCountsQuantizedLayersUnpacked) {
  Tree tree;
  EXPECT_EQ(numParameters(tree), 4096 * 4096 + 4096 + 8 * 4 + 4);
  tn::quantize(tree, 64, 4, tensor::QuantizationMode::affine,
               [](const std::string& path, const tn::Module&) -> std::optional<tn::QuantizationSpec> {
                 if (path == "big") return tn::QuantizationSpec{64, 4};
                 return std::nullopt;
               });
  ASSERT_STREQ(tree.big->kind(), "QuantizedLinear");
  EXPECT_EQ(numParameters(tree), int64_t(16777216) + 8 * 4 + 4);
}

// Layers built on the quantized linear and embedding layers (Hadamard-rotated ones here) are
// quantized layers too: counted by their unquantized size, not by their packed words, scales and
// signs.
class RotatedTree : public tn::Module {
public:
  RotatedTree() {
    head = HadamardQuantizedLinear::replacing(tn::Linear(256, 128, false), 64, 4, tensor::QuantizationMode::affine,
                                              SignedBlockHadamard(64));
    embed = std::make_shared<HadamardQuantizedEmbedding>(tn::Embedding(32, 128), 64, 8,
                                                         tensor::QuantizationMode::affine, SignedBlockHadamard(64));
    registerModule("head", head);
    registerModule("embed", embed);
  }
  std::shared_ptr<HadamardQuantizedLinear> head;
  std::shared_ptr<HadamardQuantizedEmbedding> embed;
};

TEST(VocabularyProjection, NumParametersCountsQuantizedSubclassesUnpacked) {
  RotatedTree tree;
  EXPECT_EQ(numParameters(tree), 256 * 128 + 32 * 128);
}

} // namespace
} // namespace pellucor
