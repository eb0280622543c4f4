#pragma once
// Integer products of affine 4- and 8-bit weights with a few input rows (decode): each input row
// is quantized once per product to 16 bits per block of 32, as two bytes (with the block's scale
// and the float sum of each weight group), the codes are multiplied with both as bytes into 32-bit
// sums, and each group is finished as s·d·Σq·x + b·Σx. The byte products run on AVX2 (multiply-add
// of unsigned by signed bytes), AVX-VNNI and AVX-512 VNNI (the dot-product instruction), chosen at
// run time.
//
// Why two bytes: with one (x ≈ d·x̂, d = max|x|/127) the rounding of the input moved a real
// model's layer outputs by about 1 % (SmolLM2-135M, 8-bit), twice the weights' own rounding at
// 8 bits, and greedy tokens that the model picks by a clear lead were overturned. The second byte
// holds the first one's remainder at 1/256 of its step, x ≈ d·(256·x̂ + x̌) with d = max|x|/32512,
// so the input is kept to about 15 bits (far below bfloat16's own rounding of the activations).
// Both bytes meet the same codes: each chunk's sums are Σq·x̂·256 + Σq·x̌, exact in 32 bits. A
// decode step takes twice the byte products, beside reading the weights, which bounds it.
#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <cstdint>
#include <vector>

namespace tensor::qk {

/// Input rows as the integer decode kernels read them.
struct Int8Input : PreparedT {
  int64_t m = 0, cols = 0;
  int bits = 4;                // the weight's: 4-bit rows read the input in nibble order
  int groupSize = 64;
  /// Whether the rows carry low bytes: decode-sized inputs (fewer than kGemmRows rows) do. A
  /// prompt's rows keep one byte (low unused, d = max|x|/127), as its byte panels do: its products
  /// are bound by their arithmetic, which a second byte would double (except for weights that ask
  /// for it, QMatrix::twoBytePromptInput).
  bool twoBytes = true;
  /// m × cols bytes, the high bytes x̂. For 4-bit weights each span of 128 holds its even
  /// elements first and its odd ones after, so the low and high nibbles of 64 code bytes line up
  /// with it (a row whose width is an odd multiple of 64 ends with a span of 64 laid out the same
  /// way).
  std::vector<int8_t> q;
  /// m × cols bytes in q's layout, the low bytes x̌: what x̂ leaves of each element, in 256ths of
  /// its step, within ±127 (the AVX2 kernels move a code's sign onto them). Empty without twoBytes.
  std::vector<int8_t> low;
  /// Both bytes as one 16-bit element, 256·x̂ + x̌, for a single row over 4-bit weights where the
  /// kernels have no byte dot product (else empty): each chunk of 64 elements as four runs of 16,
  /// run k holding elements k, k + 4, k + 8, …, which line up with the k-th nibble of each 16-bit
  /// word of the chunk's 32 code bytes. The kernel then takes a chunk in four 16-bit
  /// multiply-adds, where the two bytes took four byte multiply-adds and two widenings.
  std::vector<int16_t> wide;
  /// For 4-bit weights laid out in panel blocks (PanelBlocks): x̂ and x̌ (x̌ with twoBytes) in
  /// element order, m × cols bytes each, so that the four input bytes of a row's low or high
  /// nibbles in a line are four consecutive bytes here. Else empty.
  std::vector<int8_t> inOrder, lowInOrder;
  /// Block scales d of the 16-bit values 256·x̂ + x̌ (of x̂ without twoBytes), 8 floats per chunk
  /// (64 elements for 4-bit: four of the first block's then four of the second's, matching the
  /// lanes of the chunk's sums; 32 elements for 8-bit: eight equal).
  std::vector<float> d;
  std::vector<float> sums;     // m × groups: Σx over each weight group
  /// m × groups: Σx − Σ d·(256·x̂ + x̌) (Σx − Σ d·x̂ without twoBytes) over each weight group,
  /// with which a kernel that sums q·x gives the result of one that sums (q − centre)·x.
  std::vector<float> resid;
  int64_t chunkFloats() const { return cols / (bits == 4 ? 64 : 32) * 8; }
  /// Where the even elements of 4-bit chunk c (elements [64c, 64c + 64)) start in a row's bytes;
  /// its odd ones follow oddOffset(c) bytes later.
  static int64_t evenOffset(int64_t c) { return c * 64 - (c & 1) * 32; }
  int64_t oddOffset(int64_t c) const { return c < cols / 128 * 2 ? 64 : 32; }

  /// Sizes the storage for m rows of q's input (sums and residuals zeroed).
  void reset(int64_t rows, const QMatrix& w, bool lowBytes) {
    m = rows, cols = w.cols, bits = w.bits, groupSize = w.groupSize, twoBytes = lowBytes;
    q.resize(size_t(m * cols));
    low.resize(twoBytes ? size_t(m * cols) : 0);
    wide.clear();
    inOrder.clear();
    lowInOrder.clear();
    d.resize(size_t(m * chunkFloats()));
    sums.assign(size_t(m * w.groups()), 0.f);
    resid.assign(size_t(m * w.groups()), 0.f);
  }
  int64_t groups() const { return cols / groupSize; }
  /// Row j's high and low bytes, block scales, group sums and residuals.
  struct Row {
    int8_t *q, *low;
    float *d, *sums, *resid;
  };
  Row row(int64_t j) {
    return {q.data() + j * cols, twoBytes ? low.data() + j * cols : nullptr, d.data() + j * chunkFloats(), sums.data() + j * groups(),
            resid.data() + j * groups()};
  }
};

/// Whether the integer decode kernels take q's products.
bool int8DecodeKernel(const QMatrix& q);

/// Whether qmmTInt8 takes a variant with the byte dot-product instruction on this CPU and
/// instruction set (AVX-512 VNNI or AVX-VNNI), and not turned off by setByteDotProducts(false)
/// or TENSOR_VNNI=0.
bool int8DotProductKernel();
/// Turns the byte dot-product instructions off or back on: the kernels are then those of a CPU
/// without them (the AVX2 byte multiply-adds), so a newer CPU can run and time those paths.
void setByteDotProducts(bool on);
/// Whether the byte dot-product instructions are allowed (setByteDotProducts, TENSOR_VNNI).
bool byteDotProducts();

/// Whether the 512-bit decode kernels ask for packed 8-bit rows ahead, as they do for 4-bit ones:
/// on CPUs of x86 family 26 (Zen 5) and later. There the hardware prefetchers alone left the
/// 8-bit rows at about a third of the memory's speed: with the requests a Qwen3 0.6B 8-bit model
/// decoded on one core at 31.8-36.7 tokens/s against 21.8-22.4 without, and the 8-bit
/// mixture-of-experts shape at 25.8-29.7 against 13.1-14.3 (alternating runs, 2026-12-30).
bool packedBytesAhead();

/// Whether the decode kernels ask for the weights' lines ahead as non-temporal rather than into
/// the second-level cache: on CPUs of x86 family 26 (Zen 5) and later. A decode step reads every
/// weight once, and each line it asked for into the second-level cache went on into the
/// last-level one as it left, where it pushed out what the step reads again: the keys and values
/// its attention reads, the activations. Asked for as non-temporal, the weights pass by the
/// last-level cache: on one Zen 5 core of plain AVX2 a 0.6B 4-bit model's attention took
/// 0.73-0.84 ms a step against 0.97, and a 1B 4-bit model decoded at 39.6-40.8 tokens/s against
/// 35.8-36.1 (alternating runs, other work beside them; on four cores 132.8 against
/// 116.7-119.0); on AVX-512 with its byte dot products one core decoded the 0.6B at 111.8-113.1
/// against 100.0-101.6 and the 1B at 59.8-60.3 against 50.3-52.1. Elsewhere (not measured) the
/// lines go into the second-level cache as before.
bool weightLinesNonTemporal();

/// Whether the integer kernels on this CPU read q's rows repacked into RowBlocks (the AVX2 and
/// AVX-512 ones; so do the panels that prompts decode the weight into).
bool packsRows(const QMatrix& q);

/// Writes blocks [b0, b1) of q's rows in the RowBlocks layout to `packed` (of
/// RowBlocks(q).totalBytes() bytes; a half-used unit is padded with zeros).
void packRowBlocks(const QMatrix& q, uint8_t* packed, int64_t b0, int64_t b1);

/// Whether q's rows, repacked, go into PanelBlocks rather than RowBlocks: 4-bit rows in groups of a
/// power of two from 32 where the prompts take AVX-512's byte dot products
/// (PromptBytes::avx512Vnni), unless turned off (setPanelBlocks, TENSOR_PANEL_BLOCKS=0). The
/// matrices repacked before keep their layout.
bool packsPanelBlocks(const QMatrix& q);
/// Turns panel blocks on or off for the matrices repacked from then on (for tests and
/// measurements), and whether they are on.
void setPanelBlocks(bool on);
bool panelBlocksAllowed();

/// Quantizes m input rows for q (reusing out's storage), to two bytes or one (Int8Input::twoBytes).
/// Non-finite values give a NaN block scale, so they reach the output as in a float product.
void prepareInt8(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out, bool twoBytes);
/// The same with two bytes for a decode step's few rows (fewer than kGemmRows), one for a prompt's
/// (two where q asks for them, QMatrix::twoBytePromptInput).
inline void prepareInt8(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out) {
  prepareInt8(x, ldx, m, q, out, m < kGemmRows || q.twoBytePromptInput);
}

/// Rows [r0, r1) of y[j, r] = x[j] · W[r] for the prepared rows; the variant fits the CPU.
void qmmTInt8(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1);

/// The byte panel products a prompt (many rows of 16-bit input) takes.
enum class PromptBytes {
  none,        // none: no AVX2, or turned off by setPrefillBytes(false) or TENSOR_PROMPT_BYTES=0
  avx512Vnni,  // AVX-512 VNNI's byte dot products
  avxVnni,     // AVX-VNNI's byte dot products on 256-bit registers (AVX2's panels otherwise)
  avx2,        // AVX2's byte multiply-adds, on CPUs (or with TENSOR_VNNI=0) without a dot product
};
/// The byte panels on a CPU of features f with instruction set isa in force, the byte dot
/// products allowed or not (setByteDotProducts, TENSOR_VNNI): those of the integer decode kernels'
/// choice (int8DotProductKernel), so a prompt and its decode steps take the same instructions.
PromptBytes promptBytesFor(const CpuFeatures& f, Isa isa, bool dotProducts);
/// The byte panels on this CPU with the switches in force.
PromptBytes promptBytes();
/// Turns the byte panel products of prompts off or back on (for tests of the other paths).
void setPrefillBytes(bool on);
/// Whether the byte panel products of prompts are allowed (setPrefillBytes, TENSOR_PROMPT_BYTES).
bool prefillBytesAllowed();

#if defined(__x86_64__)
/// Whether the byte panel products of a prompt take q: affine 4- or 8-bit codes in groups of a
/// multiple of 32, with biases and float scales.
bool prefillBytesTakes(const QMatrix& q);
/// out[M, rows of q] = x[M, K]·qᵀ·q.outScale for each of `count` weights of one K and group size
/// taken by prefillBytesTakes, as one piece of work on the pool (the input rounded to bytes once,
/// within it); done(t, n0, n1), when given, runs on the thread that computed the last of rows
/// [n0, n1) of product t's output; alongside(t, n0, n1), when given, on the thread that computed
/// each panel of them, right after. fill(b, e), when given, writes rows [b, e) of x before they
/// are read (Run::fill).
void prefillBytesAvx512Vnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                            int count, const RunRangeFn* done = nullptr, const RunRangeFn* alongside = nullptr,
                            const RangeFn* fill = nullptr);
/// The panel of rows [n0, n0 + n) of q (n ≤ 32) that those products unpack and multiply (for tests).
std::vector<uint8_t> bytePanelAvx512Vnni(const QMatrix& q, int64_t n0, int n);
/// The same with AVX2's byte multiply-adds, and with AVX-VNNI's byte dot products.
void prefillBytesAvx2(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                      int count, const RunRangeFn* done = nullptr, const RunRangeFn* alongside = nullptr,
                      const RangeFn* fill = nullptr);
void prefillBytesAvxVnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                         int count, const RunRangeFn* done = nullptr, const RunRangeFn* alongside = nullptr,
                         const RangeFn* fill = nullptr);
/// The same for products of inputs of their own, products[t] of inputs[inputOf[t]], as one piece
/// of work; done(t, n0, n1) runs on the thread that computed rows [n0, n1) of product t's output.
void prefillBytesAvx2Many(const PromptInput* inputs, int inputCount, const int* inputOf,
                          const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done);
void prefillBytesAvxVnniMany(const PromptInput* inputs, int inputCount, const int* inputOf,
                             const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done);
// The variants; `scratch` holds 4 × groups floats.
void prepareInt8Avx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out, bool twoBytes);
void qmmTInt8Avx2(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1,
                  float* scratch);
void qmmTInt8AvxVnni(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1,
                     float* scratch);
void qmmTInt8Avx512(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1,
                    float* scratch);
void qmmTInt8Avx512Vnni(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1,
                        float* scratch);
#endif
/// The same in plain C++ (any CPU; the reference of the others).
void qmmTInt8Portable(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1);

} // namespace tensor::qk
