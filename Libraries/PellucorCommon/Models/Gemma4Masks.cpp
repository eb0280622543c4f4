/*
 * Builds and reshapes the inputs that mixed text and media prompts need. Token ids become type
 * codes, and neighbouring image or video codes become numbered runs. The overlay functions turn
 * those runs into a boolean mask in which a run's tokens see each other, and the windowed variant
 * calls the plain one first and then narrows its result. The mask functions hand back the mask
 * they were given when its shape or dtype does not fit. The scatter and compaction helpers read
 * their mask into host memory, because their index list or row counts must be known before the
 * array operations are built.
 */
#include "PellucorCommon/Models/Gemma4Masks.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "Tensor/Ops.h"

#include <limits>
#include <stdexcept>

namespace pellucor {

using tensor::Array;

Array gemma4TokenTypeIds(const Array& ids, std::optional<int64_t> image, std::optional<int64_t> video,
                         std::optional<int64_t> audio) {
  Array types = tensor::zeros(ids.shape(), tensor::int32);
  // Ids are compared as int64, so a 64-bit placeholder id is never narrowed before the test. An
  // absent id skips its pass and leaves the codes as they were.
  const Array wide = tensor::asType(ids, tensor::int64);
  auto mark = [&](std::optional<int64_t> id, int32_t value) {
    if (id) types = tensor::where(tensor::equal(wide, Array(*id, tensor::int64)), Array(value, tensor::int32), types);
  };
  mark(image, 1);
  mark(video, 2);
  mark(audio, 3);
  return types;
}

// Only the single-array kind is cut. The newest keys sit at the end, so the front columns go: with
// 10 columns and keyLength 6, columns 4 to 9 stay.
MaskMode gemma4AdjustAttentionMask(const MaskMode& mask, int64_t keyLength) {
  if (mask.kind != MaskMode::Kind::array || mask.arrays.empty()) return mask;
  const int64_t d = mask.arrays.front().shape(-1);
  if (keyLength >= d || keyLength < 0) return mask;
  return MaskMode::array(tensor::slice(mask.arrays.front(), -1, d - keyLength, d));
}

// A run starts where a media token follows a non-media one, and a running count of starts numbers
// the runs. Types [0,1,1,0,2] give starts [0,1,0,0,1], counts [0,1,1,1,2] and ids [-1,0,0,-1,1].
// An image directly followed by a video forms one run, since both codes count as media alike.
Array gemma4BlockSequenceIdsForMask(const Array& t) {
  const int64_t l = t.shape(1);
  // An empty row has no previous token to shift in, so the result is an empty array of the same
  // shape and dtype as the usual one.
  if (l <= 0) return tensor::subtract(tensor::zeros(t.shape(), tensor::int32), Array(1, tensor::int32));
  Array v = tensor::logicalOr(tensor::equal(t, Array(1, t.dtype())), tensor::equal(t, Array(2, t.dtype())));
  // The media flags shifted right by one, with false in front, so a run at position 0 still counts
  // as starting.
  Array previous = l == 1 ? tensor::zeros(v.shape(), tensor::bool_)
                          : tensor::concatenate({tensor::zeros({t.shape(0), 1}, tensor::bool_), tensor::slice(v, 1, 0, l - 1)}, 1);
  Array starts = tensor::asType(tensor::logicalAnd(v, tensor::logicalNot(previous)), tensor::int32);
  Array ids = tensor::subtract(tensor::cumsum(starts, 1), Array(1, tensor::int32));
  return tensor::where(v, ids, Array(-1, tensor::int32));
}

MaskMode gemma4ApplyBlockwiseBidirectionalOverlay(const MaskMode& mask, const Array& t, int64_t n,
                                                  std::optional<int64_t> window) {
  Array base;
  switch (mask.kind) {
  case MaskMode::Kind::array:
    base = mask.arrays.front();
    break;
  case MaskMode::Kind::arrays:
    if (mask.arrays.empty()) return mask;
    base = mask.arrays.front();
    break;
  case MaskMode::Kind::causal:
    base = createCausalMask(n, 0, window);
    break;
  // Without a mask every position already sees every other, so the base is all true and the
  // overlay adds nothing to it.
  case MaskMode::Kind::none:
    base = tensor::ones({n, n}, tensor::bool_);
    break;
  }
  if (base.dtype() != tensor::bool_) return mask; // an additive mask has no Boolean overlay
  // The token types cover the new positions, the mask's rows and its last columns; keys a warm
  // cache holds before them belong to no run of this prompt.
  const int64_t queries = t.ndim() == 2 ? t.shape(1) : -1, keys = base.shape(-1);
  if (queries < 1 || base.ndim() < 2 || base.shape(-2) != queries || keys < queries) return mask;
  const Array b = gemma4BlockSequenceIdsForMask(t);
  // Testing only the query side against -1 is enough, because equality then rules out -1 on the
  // key side too. Without the test all text tokens, sharing -1, would see each other.
  Array same = tensor::logicalAnd(tensor::expandDims(tensor::notEqual(b, Array(-1, tensor::int32)), 2),
                                  tensor::equal(tensor::expandDims(b, 2), tensor::expandDims(b, 1)));
  // Adds the head axis, giving [B, 1, L, L], which broadcasts over the attention heads.
  same = tensor::expandDims(same, 1);
  if (keys > queries)
    same = tensor::concatenate({tensor::zeros({t.shape(0), 1, queries, keys - queries}, tensor::bool_), same}, -1);
  return MaskMode::array(tensor::logicalOr(base, same));
}

// The overlay can reopen keys further back than the window when a media run is longer than it, so
// the reach limit is applied again afterwards.
MaskMode gemma4ApplyWindowedBlockwiseOverlay(const MaskMode& mask, const Array& t, int64_t n, int64_t windowSize) {
  MaskMode overlaid = gemma4ApplyBlockwiseBidirectionalOverlay(mask, t, n, windowSize);
  if (overlaid.kind != MaskMode::Kind::array || overlaid.arrays.empty() || t.ndim() != 2) return overlaid;
  const Array& visible = overlaid.arrays.front();
  const int64_t queries = t.shape(1), keys = visible.shape(-1);
  if (visible.ndim() < 2 || visible.shape(-2) != queries || keys < queries || visible.dtype() != tensor::bool_)
    return overlaid;
  // Among the new positions (the last columns) key j is in reach of query i when j > i − w; the
  // mask already bounds the keys a warm cache holds.
  Array band = tensor::logicalNot(tensor::asType(tensor::tri(queries, queries, -windowSize), tensor::bool_));
  // Older cached keys get true here, which leaves the decision about them to the mask.
  if (keys > queries) band = tensor::concatenate({tensor::ones({queries, keys - queries}, tensor::bool_), band}, -1);
  return MaskMode::array(tensor::logicalAnd(visible, band));
}

// Works on row-major flat positions: for an input [1, 4, 2] whose mask is true for all of token 2,
// positions 4 and 5 receive the first two source elements.
Array gemma4MaskedScatter(const Array& input, const Array& mask, const Array& source) {
  const Array flatMask = tensor::reshape(tensor::broadcastTo(tensor::asType(mask, tensor::bool_), input.shape()), {-1});
  const std::vector<bool> host = [&] {
    std::vector<bool> out;
    for (uint8_t v : tensor::asType(flatMask, tensor::uint8).toVector<uint8_t>()) out.push_back(v != 0);
    return out;
  }();
  std::vector<int32_t> positions;
  for (size_t i = 0; i < host.size(); ++i)
    if (host[i]) {
      if (i > size_t(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Masked scatter position exceeds the 32-bit range");
      positions.push_back(int32_t(i));
    }
  // Returns before the size check, so a source with elements left over is not an error when
  // nothing is masked.
  if (positions.empty()) return input;
  const Array flatSource = tensor::reshape(source, {-1});
  if (flatSource.size() != int64_t(positions.size()))
    throw std::invalid_argument("Masked scatter shape mismatch. source=" + std::to_string(flatSource.size()) +
                                " mask=" + std::to_string(positions.size()));
  const Array index(positions, {int64_t(positions.size())}, tensor::int32);
  Array flat = tensor::reshape(input, {-1});
  flat = tensor::putAlong(flat, index, tensor::asType(flatSource, input.dtype()), 0);
  return tensor::reshape(flat, input.shape());
}

// The mask is only counted, so its true entries must come first in each row: a mask row [1,0,1]
// keeps rows 0 and 1, not 0 and 2. The mask needs one entry per feature row, in row-major order.
Array gemma4CompactPrefixRows(const Array& f, const Array& m) {
  const int64_t rows = f.shape(0), items = f.shape(1), width = f.shape(-1);
  const std::vector<uint8_t> host = tensor::asType(m, tensor::uint8).toVector<uint8_t>();
  std::vector<Array> pieces;
  for (int64_t i = 0; i < rows; ++i) {
    int64_t count = 0;
    for (int64_t j = 0; j < items; ++j) count += host[size_t(i * items + j)] != 0;
    if (count > 0) pieces.push_back(tensor::squeeze(tensor::slice(tensor::slice(f, 0, i, i + 1), 1, 0, count), 0));
  }
  // With nothing valid the result is still two-dimensional, [0, D], so callers can read its width.
  if (pieces.empty()) return tensor::slice(tensor::reshape(f, {-1, width}), 0, 0, 0);
  return pieces.size() == 1 ? pieces.front() : tensor::concatenate(pieces, 0);
}

} // namespace pellucor
