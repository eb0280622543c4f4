#include "Compute/Kernels/MoE/ExpertMatrices.h"

#include "Tensor/kernels/quantized/QuantDecode.h"

namespace skerrow::kern {

namespace qk = tensor::qk;

namespace {

// An rows × cols 4-bit matrix over no memory, for its layout's sizes.
qk::QMatrix shapeOnly(int64_t rows, int64_t cols) { return affineMatrix(nullptr, nullptr, nullptr, rows, cols, 4); }

uint64_t blockBytes(int64_t rows, int64_t cols) { return uint64_t(qk::RowBlocks(shapeOnly(rows, cols)).totalBytes()); }

} // namespace

uint64_t RowBlockExpert::gateBytes() const { return blockBytes(inter, hidden); }
uint64_t RowBlockExpert::downBytes() const { return blockBytes(hidden, inter); }

MoEExpertOffsets RowBlockExpert::offsets() const {
  const uint64_t g = gateBytes();
  return MoEExpertOffsets::rowBlocks(0, uint32_t(g), uint32_t(2 * g));
}

bool RowBlockExpert::readByKernels() const {
  qk::QMatrix q = shapeOnly(inter, hidden);
  static const uint16_t anything = 0;
  q.biases = &anything;  // the kernels take row blocks of affine rows with biases
  return qk::packsRows(q);
}

void RowBlockExpert::pack(const uint8_t* stored, const MoEExpertOffsets& o, uint8_t* out) const {
  auto one = [&](uint32_t w, uint32_t s, uint32_t b, int64_t rows, int64_t cols, uint8_t* to) {
    const qk::QMatrix q = affineMatrix(stored + w, stored + s, stored + b, rows, cols, 4);
    qk::packRowBlocks(q, to, 0, (rows + qk::RowBlocks::kRows - 1) / qk::RowBlocks::kRows);
  };
  const uint64_t g = gateBytes();
  one(o.gateWOff, o.gateSOff, o.gateBOff, inter, hidden, out);
  one(o.upWOff, o.upSOff, o.upBOff, inter, hidden, out + g);
  one(o.downWOff, o.downSOff, o.downBOff, hidden, inter, out + 2 * g);
}

ExpertMatrices expertMatrices(const Dispatch& d, int argIndex, uint32_t entries, uint32_t entry,
                              const MoEExpertOffsets& o, uint32_t hidden, uint32_t inter) {
  auto at = [&](uint32_t off, uint64_t bytes) { return argumentRange(d, argIndex, entries, entry, off, bytes); };
  ExpertMatrices m;
  if (!o.inRowBlocks()) {
    uint64_t gu = packedBytes(inter, hidden, 4), guS = groupBytes(inter, hidden);
    uint64_t dn = packedBytes(hidden, inter, 4), dnS = groupBytes(hidden, inter);
    m.gate = affineMatrix(at(o.gateWOff, gu), at(o.gateSOff, guS), at(o.gateBOff, guS), inter, hidden, 4);
    m.up = affineMatrix(at(o.upWOff, gu), at(o.upSOff, guS), at(o.upBOff, guS), inter, hidden, 4);
    m.down = affineMatrix(at(o.downWOff, dn), at(o.downSOff, dnS), at(o.downBOff, dnS), hidden, inter, 4);
    return m;
  }
  const RowBlockExpert shape{hidden, inter};
  qk::QMatrix* parts[3] = {&m.gate, &m.up, &m.down};
  const uint32_t offsets[3] = {o.gateWOff, o.upWOff, o.downWOff};
  for (int i = 0; i < 3; ++i) {
    const bool down = i == 2;
    *parts[i] = shapeOnly(down ? hidden : inter, down ? inter : hidden);
    parts[i]->packed = at(offsets[i], down ? shape.downBytes() : shape.gateBytes());
  }
  // The products read the blocks where the integer kernels of an AVX2 or AVX-512 CPU take rounded
  // input; any other product reads the three arrays, unpacked here for this dispatch.
  if (roundsProductInput() && shape.readByKernels()) {
    // The arrays are never read: they point at the blocks (inside the slot) so that no kernel's
    // choice sees a matrix without biases.
    for (qk::QMatrix* q : parts) q->w = reinterpret_cast<const uint32_t*>(q->packed), q->scales = q->biases = q->packed;
    return m;
  }
  const uint64_t gu = storedBytes(m.gate), dn = storedBytes(m.down);
  m.stored.reset(new uint8_t[2 * gu + dn]);
  uint8_t* to[3] = {m.stored.get(), m.stored.get() + gu, m.stored.get() + 2 * gu};
  for (int i = 0; i < 3; ++i) *parts[i] = unpackRowBlocks(*parts[i], to[i]);
  return m;
}

} // namespace skerrow::kern
