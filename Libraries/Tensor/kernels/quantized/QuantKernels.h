#pragma once
// Pointer-level kernels of quantized weights: packing, quantize/dequantize and the quantized
// matrix products. The Array operations (Tensor/Quantized.h) check arguments and call these.
//
// Layout (the one of quantized hub checkpoints): a matrix [rows, cols] is quantized along cols in
// groups of `groupSize`. Each row's codes form one little-endian bit stream (code i occupies bits
// [i·bits, (i+1)·bits)), stored as uint32 words: rows × cols·bits/32. Scales (and, for affine,
// biases) are [rows, cols/groupSize].
//   affine: w ≈ scale·q + bias, q unsigned of `bits` bits; scales/biases in the weight's float type.
//   mxfp4:  4-bit E2M1 codes, groups of 32, one E8M0 byte per group (2^(b−127)).
//   mxfp8:  8-bit E4M3 codes, groups of 32, E8M0 scales.
//   nvfp4:  4-bit E2M1 codes, groups of 16, one E4M3 byte per group.
// An optional global scale g (non-affine modes) multiplies every value by g / 2688 (448·6).
#include "Tensor/Dtype.h"

#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace tensor::qk {

enum class Mode : uint8_t { affine, mxfp4, mxfp8, nvfp4 };
/// Storage of scales and biases: a float type for affine, one byte for the fp modes.
enum class ScaleType : uint8_t { f32, f16, bf16, u8 };
/// Which layout QMatrix::packed holds.
enum class PackedLayout : uint8_t { rowBlocks, panelBlocks };

/// The factor that turns a stored global scale into the one values are multiplied by.
constexpr float kGlobalScaleDivisor = 2688.0f;

/// One quantized matrix [rows, cols], quantized along cols.
struct QMatrix {
  const uint32_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;   // affine only
  ScaleType scaleType = ScaleType::f32;
  Mode mode = Mode::affine;
  int bits = 4;
  int groupSize = 64;
  int64_t rows = 0, cols = 0;
  float outScale = 1.0f;          // global scale / 2688, or 1
  /// The same rows repacked for the integer kernels (see RowBlocks), or null. The codes, scales
  /// and biases above stay valid: a kernel that does not read the packed rows reads those.
  const uint8_t* packed = nullptr;
  /// How `packed` lays the rows out: RowBlocks, or PanelBlocks for the byte panels of prompts.
  PackedLayout layout = PackedLayout::rowBlocks;
  /// Many input rows (a prompt) keep their 16 bits: never one byte an element, but the byte panels
  /// on two bytes an element (as with twoBytePromptInput, the input a decoding step takes), the
  /// bfloat16 panels on AVX-512 without byte dot products, else the float panels. For the keys
  /// and values of attention, which the cache keeps and every later step reads, so that the byte
  /// rounding's error is not read again at every token.
  bool exactPromptInput = false;
  /// Many input rows (a prompt) that the byte products round keep a second byte an element, what
  /// the first leaves in 256ths of its step (about 15 bits a group, as a decoding step's input),
  /// at one more byte product an element: for inputs whose groups a few large values span, which
  /// one byte leaves the rest only a few steps (a gated MLP's down projection, over
  /// silu(gate)·up).
  bool twoBytePromptInput = false;

  int64_t groups() const { return cols / groupSize; }
  int64_t rowBytes() const { return cols * bits / 8; }
  /// Bytes of one group's scale (or bias).
  int64_t scaleBytes() const { return scaleType == ScaleType::f32 ? 4 : scaleType == ScaleType::u8 ? 1 : 2; }
  const uint8_t* rowCodes(int64_t r) const { return reinterpret_cast<const uint8_t*>(w) + r * rowBytes(); }
};

/// Where one row's data lies. Its codes come in units of 64 bytes (128 four-bit or 64 eight-bit
/// codes), `unitStride` bytes apart (the last unit of a row may be half used); its group scales
/// and biases are consecutive from `scales` and `biases`.
struct RowView {
  const uint8_t* codes;
  int64_t unitStride;
  const void* scales;
  const void* biases;
};

/// The packed layout of affine rows: blocks of four rows (the last block may hold fewer), each
/// holding its rows' scales, then their biases (padded to a cache line), then their codes one
/// unit of each row in turn. A kernel that takes four rows together then reads one stream
/// instead of a stream per row plus two of scales, which keeps one core streaming at close to
/// its memory's speed.
struct RowBlocks {
  static constexpr int kRows = 4;
  static constexpr int64_t kUnit = 64;
  int64_t rows, groups, scaleSize, units;
  explicit RowBlocks(const QMatrix& q)
      : rows(q.rows), groups(q.groups()), scaleSize(q.scaleBytes()),
        units((q.rowBytes() + kUnit - 1) / kUnit) {}
  int64_t headerBytes(int64_t n) const { return (2 * n * groups * scaleSize + kUnit - 1) / kUnit * kUnit; }
  int64_t blockBytes(int64_t n) const { return headerBytes(n) + units * n * kUnit; }
  int64_t totalBytes() const {
    return rows / kRows * blockBytes(kRows) + (rows % kRows ? blockBytes(rows % kRows) : 0);
  }
  RowView row(const uint8_t* packed, int64_t r) const {
    RowView v;
    blockRows(packed, r, 1, &v);
    return v;
  }
  /// Rows [r0, r0 + n) into out, all of one block (r0 % kRows + n ≤ kRows), and where the block
  /// starts: the block's place and header are worked out once for them. (Worked out for each
  /// row, GCC turned the four rows' divisions and clamps into some 150 vector instructions a
  /// block, about a tenth of the time of a 768-wide decode product's rows.)
  const uint8_t* blockRows(const uint8_t* packed, int64_t r0, int n, RowView* out) const {
    const int64_t b = r0 / kRows, first = r0 - b * kRows, count = std::min<int64_t>(kRows, rows - b * kRows);
    const uint8_t* base = packed + b * blockBytes(kRows);
    const uint8_t* codes = base + headerBytes(count);
    const int64_t span = groups * scaleSize;
    for (int i = 0; i < n; ++i) {
      const int64_t at = first + i;
      out[i] = {codes + at * kUnit, count * kUnit, base + at * span, base + (count + at) * span};
    }
    return base;
  }
};

/// 4-bit affine rows laid out as the byte panels read them: blocks of kRows = 16 rows (the last
/// block padded with rows of zero codes, scales and biases), each block in spans of kSpan = 16
/// groups (the last span may hold fewer): first each group's head, the 16 rows' scales then their
/// 16 biases in the stored scale type, then each group's groupSize / 8 lines of kLine = 64 bytes.
/// Line t of group g holds row i's four bytes at 4i .. 4i + 3; byte j of them = code(g·gs + 8t +
/// j) | code(g·gs + 8t + 4 + j) << 4 (j = 0..3). Low nibbles are codes 8t..8t+3, high nibbles
/// 8t+4..8t+7: one AND gives a byte-panel line, a shift and an AND the next. The same bytes as the
/// stored codes, scales and biases, but for the padded rows.
/// A decode step takes a span's scale and bias terms before its lines (see qpBlock), so the heads
/// lie ahead of the lines and a block is read as one stream from its start to its end. (With each
/// group's head before its own lines, the heads of 16 groups were read first, up to 9 KiB on, and
/// then the lines back from the first: on one Zen 5 core a 2048-wide product of 8192 rows read from
/// memory in 4 KiB pages ran at 33.9 GB/s against 37.6 over row blocks, now at 36.4 against 35.1;
/// a 1B 4-bit model decoded at 45-47 tokens/s against 49-51 over row blocks, now at 50-51.)
struct PanelBlocks {
  static constexpr int kRows = 16, kSpan = 16;
  static constexpr int64_t kLine = 64;
  int64_t rows, groups, groupSize, scaleSize;
  explicit PanelBlocks(const QMatrix& q)
      : rows(q.rows), groups(q.groups()), groupSize(q.groupSize), scaleSize(q.scaleBytes()) {}
  int64_t headBytes() const { return 2 * kRows * scaleSize; }
  int64_t linesBytes() const { return groupSize / 8 * kLine; }
  int64_t groupBytes() const { return headBytes() + linesBytes(); }
  int64_t blockBytes() const { return groups * groupBytes(); }
  int64_t totalBytes() const { return (rows + kRows - 1) / kRows * blockBytes(); }
  const uint8_t* block(const uint8_t* packed, int64_t b) const { return packed + b * blockBytes(); }
  /// Group g of block b: its head (its rows' scales; their biases kRows·scaleSize on) and its
  /// first line.
  const uint8_t* head(const uint8_t* packed, int64_t b, int64_t g) const {
    const int64_t first = g / kSpan * kSpan;
    return block(packed, b) + first * groupBytes() + (g - first) * headBytes();
  }
  const uint8_t* lines(const uint8_t* packed, int64_t b, int64_t g) const {
    const int64_t first = g / kSpan * kSpan, n = std::min<int64_t>(kSpan, groups - first);
    return block(packed, b) + first * groupBytes() + n * headBytes() + (g - first) * linesBytes();
  }
  /// Code i (counted within its group) of row `row` of the block, `lines` the group's (lines()):
  /// its octet's line, the row's four bytes there, the nibble of its place in the octet.
  static int code(const uint8_t* lines, int64_t row, int64_t i) {
    const uint8_t b = lines[i / 8 * kLine + 4 * row + i % 4];
    return i % 8 < 4 ? b & 15 : b >> 4;
  }
};
/// Writes blocks [b0, b1) of q's rows (4-bit affine, groups a multiple of 8) in the PanelBlocks
/// layout to `out` (of PanelBlocks(q).totalBytes() bytes).
void packPanelBlocks(const QMatrix& q, uint8_t* out, int64_t b0, int64_t b1);
/// Row r of a matrix in panel blocks rebuilt as stored (codes in units of 64 bytes, the last
/// padded with zeros, then its scales and biases) in storage of this thread's, for the kernels
/// that read rows: it stays valid while this thread views fewer than kPanelRowViews more rows.
RowView panelBlockRow(const QMatrix& q, int64_t r);
constexpr int kPanelRowViews = 128;

/// Whether q's packed rows are panel blocks.
inline bool inPanelBlocks(const QMatrix& q) { return q.packed && q.layout == PackedLayout::panelBlocks; }
/// The rows a band of q's output starts at a multiple of: the packed rows' block (16 for panel
/// blocks, else the four of RowBlocks, the integer kernels' unit).
inline int64_t bandRowsOf(const QMatrix& q) { return inPanelBlocks(q) ? PanelBlocks::kRows : RowBlocks::kRows; }

/// Row r of q, from the packed rows when q has them.
inline RowView rowView(const QMatrix& q, int64_t r) {
  if (inPanelBlocks(q)) return panelBlockRow(q, r);
  if (q.packed) return RowBlocks(q).row(q.packed, r);
  const int64_t at = r * q.groups() * q.scaleBytes();
  return {q.rowCodes(r), RowBlocks::kUnit, static_cast<const uint8_t*>(q.scales) + at,
          q.biases ? static_cast<const uint8_t*>(q.biases) + at : nullptr};
}

// ---- scalar conversions -------------------------------------------------------------------

using tensor::bitsToFloat;
using tensor::floatToBits;
using tensor::floatToHalf;
using tensor::halfToFloat;
inline float bf16ToFloat(uint16_t h) { return bfloat16ToFloat(h); }
inline uint16_t floatToBf16(float f) { return floatToBfloat16(f); }

/// E2M1 (4-bit float: sign, 2 exponent bits, 1 mantissa bit): 0, .5, 1, 1.5, 2, 3, 4, 6.
inline float e2m1ToFloat(uint8_t c) {
  static constexpr float mag[8] = {0.f, 0.5f, 1.f, 1.5f, 2.f, 3.f, 4.f, 6.f};
  return (c & 8) ? -mag[c & 7] : mag[c & 7];
}
/// E4M3 (8-bit float, bias 7, no infinities, max 448; 0x7f and 0xff are NaN).
inline float e4m3ToFloat(uint8_t c) {
  if ((c & 0x7f) == 0x7f) return bitsToFloat(0x7fc00000u);
  float m = bitsToFloat(uint32_t(c & 0x7f) << 20) * 0x1p120f;
  return (c & 0x80) ? -m : m;
}
/// E8M0 (power of two 2^(b−127); b = 0 reads as 2^−127, and 255 as 2^128, which is +∞ in float,
/// as the published MXFP4 dequantisation gives it).
inline float e8m0ToFloat(uint8_t b) {
  if (b == 0) return 0x1p-127f;
  return bitsToFloat(uint32_t(b) << 23);
}
uint8_t floatToE2m1(float f);   // nearest, saturating at ±6
uint8_t floatToE4m3(float f);   // nearest, saturating at ±448

inline float loadScale(const void* p, ScaleType t, int64_t i, Mode mode) {
  switch (t) {
  case ScaleType::f32: return static_cast<const float*>(p)[i];
  case ScaleType::f16: return halfToFloat(static_cast<const uint16_t*>(p)[i]);
  case ScaleType::bf16: return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
  case ScaleType::u8: {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    return mode == Mode::nvfp4 ? e4m3ToFloat(b) : e8m0ToFloat(b);
  }
  }
  return 0;
}
void storeScale(void* p, ScaleType t, int64_t i, float v);

/// Reads code `i` of a row's bit stream.
inline uint32_t readCode(const uint8_t* row, int64_t i, int bits) {
  int64_t bit = i * bits;
  const uint8_t* p = row + (bit >> 3);
  int shift = int(bit & 7);
  uint32_t v = p[0];
  if (shift + bits > 8) v |= uint32_t(p[1]) << 8;
  return (v >> shift) & ((1u << bits) - 1);
}

/// The value a code stands for before the group scale (affine: the integer; fp: the float).
inline float codeValue(uint32_t code, Mode mode) {
  switch (mode) {
  case Mode::affine: return float(code);
  case Mode::mxfp4:
  case Mode::nvfp4: return e2m1ToFloat(uint8_t(code));
  case Mode::mxfp8: return e4m3ToFloat(uint8_t(code));
  }
  return 0;
}

// ---- operations ---------------------------------------------------------------------------

/// Quantizes x [rows, cols] (float) into w (rows × cols·bits/32 words), scales and biases
/// (affine only). `globalScale` (> 0) is used by the fp modes when given (else 0).
void quantize(const float* x, int64_t rows, int64_t cols, Mode mode, int bits, int groupSize,
              ScaleType scaleType, float globalScale, uint32_t* w, void* scales, void* biases);

/// Writes rows [r0, r1) of the dequantized matrix to out (row-major, (r1−r0) × cols).
void dequantizeRows(const QMatrix& q, int64_t r0, int64_t r1, float* out);

/// y[m, rows] = x[m, cols] · Wᵀ (the weight's rows are the outputs). x rows are `ldx` apart.
/// `roundInput`: input rows over affine 4- or 8-bit weights may be rounded to 8 bits per block of
/// 32 and multiplied as integers (QuantDecode.h), about twice as fast: fewer than kGemmRows rows
/// always, more (a prompt) on a CPU with the byte dot-product instruction. Meant for inputs that
/// carry no more precision than that (16-bit activations). Otherwise the input keeps float
/// precision.
/// `band`, when given, is called with each range [r0, r1) of output rows once its values are in
/// y: for a few input rows and on the byte panels on the thread that computed them, right after
/// (so that it can finish them while they are in that core's cache); otherwise once for all
/// rows, on this thread.
/// `make`, when given, stands for x: it writes the m input rows (q.cols floats each) to the
/// buffer it is given. A decode step's rows that the integer kernels take are then made on each
/// thread that computes a band (once a product), not on this one before the work is handed out;
/// otherwise they are made here first and x is ignored.
using RowsFn = FunctionRef<void(float* rows)>;
void qmmT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy, bool roundInput = false,
          const RangeFn* band = nullptr, const RowsFn* make = nullptr);

/// y[m, cols] = x[m, rows] · W (the weight's rows are the inputs).
void qmmN(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy);

/// The input of a product as the kernel for q reads it, made once for all the bands of that
/// product; null where the kernel reads the floats themselves.
struct PreparedT {
  virtual ~PreparedT() = default;
};
std::unique_ptr<PreparedT> prepareT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, bool roundInput = false);

/// Single-threaded pieces, used by the above and by the gathered products (which split their
/// own work). Rows [r0, r1) of the output for qmmT; columns [c0, c1) (group aligned) for qmmN.
/// `prepared` (from prepareT on the same x, m and q, or null) spares each band the conversion of
/// the input that the integer kernels make.
void qmmTRange(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t r0, int64_t r1, const PreparedT* prepared = nullptr, bool roundInput = false);
void qmmNRange(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t c0, int64_t c1);

/// One product of a gathered batch: y[m, ·] = x[m, ·] · W(ᵀ), rows `ldx`/`ldy` apart.
struct Run {
  const float* x;
  int64_t ldx;
  int64_t m;
  const QMatrix* w;
  float* y;
  int64_t ldy;
  bool roundInput = false;  // as for qmmT
  const RowsFn* make = nullptr;  // as for qmmT: then x is ignored
  /// When given, x's rows are not written yet: fill(b, e) writes rows [b, e), each once, before
  /// they are read (within the product's own piece of work where its kernels allow, so that a
  /// 16-bit input is widened without a hand-off of its own).
  const RangeFn* fill = nullptr;
};
/// y_a = x · Aᵀ and y_b = x · Bᵀ for two matrices of one shape and format and a few input rows
/// (m < kGemmRows), a band of output rows of both at a time: `band(r0, r1)` is called on the
/// thread that computed rows [r0, r1) of both, right after, so that it can finish them while they
/// are in that core's cache (once for all rows, on this thread, where the panels take them: see
/// takesPromptPanels). The same values as two qmmT calls.
void qmmTPair(const float* x, int64_t ldx, int64_t m, const QMatrix& a, const QMatrix& b, float* ya, float* yb,
              int64_t ldy, bool roundInput, RangeFn band, const RowsFn* make = nullptr);

/// Computes many small products (one per expert run) in one parallel region: short runs are
/// split into bands of output rows (or columns) across threads, long runs use the tiled path.
/// `done`, when given, is called as done(i, c0, c1) for each run i and range [c0, c1) of the last
/// axis of its output once those values are in y, as qmmT's `band` is (on a worker for the
/// streaming runs and the byte panels, on this thread for the other tiled ones).
using RunRangeFn = FunctionRef<void(int64_t run, int64_t c0, int64_t c1)>;
/// The rows of one input of a product of many rows: m rows, ldx apart.
struct PromptInput {
  const float* x;
  int64_t ldx, m;
};
void qmmRuns(const Run* runs, int64_t count, bool transpose, const RunRangeFn* done = nullptr);

/// The products of a decode step's experts as one piece of work, when every run is a product of
/// a few input rows (m < kGemmRows) with its weight's rows as outputs, all the weights of one row
/// count: the output rows of all the runs, taken as one range, go in one contiguous share a thread
/// (threads done early take steps from the ends of the others' shares), so that every thread reads
/// the same bytes of weights whatever the number of runs and threads. The runs come in `sets`
/// blocks of count / sets (set-major: run s · count / sets + g is run g of set s); the runs of one
/// index g in every set read the same rows together, and `done(g, r0, r1)` is then called for rows
/// [r0, r1) of all of them on the thread that computed them. The values are those of qmmRuns.
/// With `bandRows`, the range goes band by band of that many rows (a multiple of four), each band
/// through every group in turn: the rows [r0, r1) of every group come from one share, mostly, so
/// that its thread can finish what needs them all (a sum over the groups) from its own cache.
/// False, with nothing computed, when the runs are not of that kind.
bool qmmTShortRuns(const Run* runs, int64_t count, int sets, const RunRangeFn* done = nullptr,
                   int64_t bandRows = 0);

/// qmmRuns over runs of one count m ≥ 2 of input rows (x given, not made; the weight's rows as
/// outputs), the last input row of each with the values of a product of that row alone (a
/// decoding step's) and the rows before it with those of a product of those rows alone. Where
/// the rows before the last take the byte panels and the last row the integer kernels, the last
/// row's outputs of each panel are computed right after it, by the same thread, in the same
/// piece of work. `done(i, c0, c1)` as for qmmRuns, once all m rows of the range are in.
void qmmRunsLastRowApart(const Run* runs, int64_t count, const RunRangeFn* done = nullptr);

/// y = x · Wᵀ as qmmT, on a path chosen by the weight, the CPU and `roundInput` alone, never by m
/// (nor by whether the caller is inside a parallel region): each row's values are then those it has
/// in a product of any other number of rows, so a prompt read in chunks of any length, or an
/// expert's rows in runs of any length, gives the same bits. Rounded input takes the prompt panels
/// where they take q, else the integer kernels; float input takes the float panels. Few rows cost
/// more than on qmmT's paths for them; meant for prompts.
void qmmTRowwise(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy, bool roundInput);
/// The runs (x given, not made; the weight's rows as outputs), each with the values qmmTRowwise
/// gives it, runs of inputs of their own together where the panels allow (AVX2's byte panels).
void qmmRunsRowwise(const Run* runs, int64_t count);

/// Two products of a decode step's experts one after the other as one piece of work: the `first`
/// runs (`groups` groups in `firstSets` sets, as for qmmTShortRuns, `firstDone` as its done), whose
/// finished rows make the inputs of the `second` runs (one a group, reading what firstDone wrote
/// for that group). The second stage starts once every row of the first is in; each thread then
/// takes a band of rows of every group, group after group, and `secondDone(g, r0, r1)` is called
/// once rows [r0, r1) of group g are in. The values are those of two qmmTShortRuns. False, with
/// nothing computed, when the runs are not of that kind.
bool qmmTShortRunsChained(const Run* first, int64_t firstCount, int firstSets, const RunRangeFn& firstDone,
                          const Run* second, int64_t groups, const RunRangeFn& secondDone);

/// Row count from which the products take the panel products of QuantGemm.h.
constexpr int64_t kGemmRows = 16;
/// Row count from which 16-bit input takes the bfloat16 panels when the CPU has them: below it
/// decoding the weight to bfloat16 costs more than the integer kernels lose.
constexpr int64_t kBf16PromptRows = 32;
/// Row count from which 16-bit input over 4- and 8-bit weights takes the byte panels (where the
/// CPU has them, and qmmT, qmmTPair's callers and qmmRuns are outside a parallel region): below
/// it unpacking a panel costs more than the integer decode kernels lose (with AVX-512 VNNI, 4-bit
/// weights of 8 rows took a quarter longer on the panels; AVX2's panels lead from 8). A chat's
/// later turn reads a few tokens, all but the last in one product.
constexpr int64_t kBytePanelRows = 12;
/// Row count below which those products can take the short-prompt kernels instead on one thread
/// where the CPU has them (AVX-512 VNNI), when they are turned on: the codes read as stored, a
/// block at a time in registers against every input row, with no panel unpacked and the panels'
/// bits. They are off by default: since the panels are unpacked on 512-bit registers the panels
/// lead at every row count on one thread too (a 16-token prompt of a 1B 4-bit model about a
/// sixth faster), and on more threads the kernels' blocks of 16 weight rows cost more than the
/// panels at every row count (Benchmarks/README.md).
constexpr int64_t kShortPromptRows = 16;
/// Whether m rows (from kBytePanelRows) take the short-prompt kernels where the CPU has them, with
/// the pool's thread count in force and the kernels turned on.
bool shortPromptKernels(int64_t m);
/// Turns them on or back off (for tests and measurements; TENSOR_SHORT_PROMPT=1 at start-up).
void setShortPromptKernels(bool on);
/// Whether the byte panels are unpacked on 512-bit registers where the CPU has AVX-512 (the same
/// bytes as the 256-bit unpacking, in about half the instructions).
bool packPanelsWide();
/// Turns that off or back on (for tests and measurements; TENSOR_WIDE_PANELS=0 at start-up).
void setPackPanelsWide(bool on);
/// Whether qmmT takes the panels for m rows of q (then so does qmmTPair, calling `band` once for
/// all rows, on this thread).
bool takesPromptPanels(int64_t m, const QMatrix& q, bool roundInput);

} // namespace tensor::qk
