#pragma once
// Pointer-level fused kernels behind tensor::fast: attention, norms, rotary embedding, Hadamard
// transform and the gated delta-rule update. The Array operations (Tensor/Fast.h) check
// arguments and call these.
#include "Tensor/ThreadPool.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tensor::fk {

/// Element types that attention reads keys and values in, without converting the cache first.
/// u8: 8-bit affine codes (a row's element j is byte j), value = scale · code + bias with one
/// scale and bias per group of elements (see AttentionArgs::Groups).
enum class ElemType : uint8_t { f32, f16, bf16, u8 };

inline int elemSize(ElemType t) { return t == ElemType::f32 ? 4 : t == ElemType::u8 ? 1 : 2; }

struct AttentionArgs {
  int64_t B = 1, H = 1, Hkv = 1, L = 1, S = 0, D = 0, Dv = 0;
  const float* q = nullptr;  // [B, H, L, D], contiguous
  /// 16-bit queries (qType f16 or bf16) in place of q, in q's layout: each item widens its own rows.
  const void* q16 = nullptr;
  ElemType qType = ElemType::f32;
  const void* k = nullptr;   // [B, Hkv, S, D], last axis contiguous
  ElemType kType = ElemType::f32;
  int64_t kStrideB = 0, kStrideH = 0, kStrideS = 0;  // in elements
  const void* v = nullptr;   // [B, Hkv, S, Dv], last axis contiguous
  ElemType vType = ElemType::f32;
  int64_t vStrideB = 0, vStrideH = 0, vStrideS = 0;
  /// The scales and biases of u8 keys or values: [B, Hkv, S, width / group] each, of one type
  /// (f32, f16 or bf16) and the same strides (in elements).
  struct Groups {
    const void* scales = nullptr;
    const void* biases = nullptr;
    ElemType type = ElemType::f32;
    int64_t group = 0, strideB = 0, strideH = 0, strideS = 0;
  };
  Groups kGroups, vGroups;
  float scale = 1.f;
  bool causal = false;       // row i sees key j when j <= i + (S − L)
  const float* mask = nullptr;        // additive, broadcast to [B, H, L, S] by its strides
  int64_t maskStride[4] = {0, 0, 0, 0};
  const float* sinks = nullptr;       // [H] logits that join every row's softmax, or null
  float* out = nullptr;      // [B, H, L, Dv], contiguous
  /// Where q's and out's rows lie when the L rows are some of theirs: `layoutRows` rows a head
  /// (0: L), the L rows from `firstRow`.
  int64_t layoutRows = 0, firstRow = 0;
  /// A 16-bit output in place of `out` (outType f16 or bf16): each row is rounded into it by the
  /// thread that computed it.
  void* out16 = nullptr;
  ElemType outType = ElemType::f32;
  /// Called once for each (batch entry, key-value head) before anything reads that head's
  /// queries or its keys and values at positions [S − L, S), or null when all are in place. A
  /// decode step makes its rows there, on the threads that then attend over them.
  const FunctionRef<void(int64_t b, int64_t kvh)>* prepare = nullptr;
  /// A second attention run in the same piece of work, over the same queries, keys and values
  /// (the same B, H, Hkv, D and Dv; its own rows, positions and mask; no prepare, no `then`): its
  /// items read a head once this one's prepare has made it. The values are those of the two run
  /// one after the other.
  const AttentionArgs* then = nullptr;
};

/// Softmax(q·kᵀ·scale + mask)·v with online softmax over key blocks: memory beyond the output
/// is a block of scores per row, whatever L and S. Rows whose every key is masked give zeros.
void attention(const AttentionArgs& a);

/// y = x / sqrt(mean(x²) + eps) (· w) over rows of n.
void rmsNorm(const float* x, const float* w, float eps, int64_t rows, int64_t n, float* y);
/// rmsNorm over rows of a 16-bit x (t is f16 or bf16) into y of the same type; w (of type wt,
/// may be null) as in rmsNorm. y may be x.
void rmsNorm16(const void* x, ElemType t, const void* w, ElemType wt, float eps, int64_t rows, int64_t n, void* y);
/// y = (x − mean) / sqrt(var + eps) (· w) (+ b) over rows of n.
void layerNorm(const float* x, const float* w, const float* b, float eps, int64_t rows, int64_t n, float* y);

struct RopeArgs {
  int64_t batch = 1, heads = 1, L = 1, D = 0;  // x [batch, heads, L, D] (heads may be 1)
  int64_t dims = 0;             // rotated width (even, <= D); the rest passes through
  bool traditional = false;     // pairs (2i, 2i+1) instead of (i, i + dims/2)
  float base = 10000.f;
  float scale = 1.f;
  const int64_t* offsets = nullptr;  // one per batch entry (or one for all when offsetCount = 1)
  int64_t offsetCount = 1;
  const float* freqs = nullptr;      // dims/2 wavelengths replacing base^(2i/dims), or null
  /// The angles of positions offsets[0] + l for l < L as promptAngles gives them, or null (then
  /// the call finds or makes them itself).
  const float* angles = nullptr;
};
void rope(const float* x, const RopeArgs& a, float* y);
/// The angle table (cos, sin pairs, dims / 2 of them a position) of positions offsets[0] + l for
/// l < a.L, kept for the next call that asks for the same; null when batch entries have positions
/// of their own. An operation that rotates a few heads on each of many threads takes it once and
/// hands it to them in RopeArgs::angles: the table's lock, taken by every thread at once, cost
/// each 13 µs on 15 threads.
std::shared_ptr<const std::vector<float>> promptAngles(const RopeArgs& a);
/// rope over a 16-bit x (t is f16 or bf16) into y of the same type, which may be x.
void rope16(const void* x, ElemType t, const RopeArgs& a, void* y);

/// In-place Walsh–Hadamard transform of rows of n (a power of two), times scale.
void hadamard(float* x, int64_t rows, int64_t n, float scale);

struct GatedDeltaArgs {
  int64_t B = 1, T = 1, Hk = 1, Hv = 1, Dk = 0, Dv = 0;
  const float* q = nullptr;     // [B, T, Hk, Dk]
  const float* k = nullptr;     // [B, T, Hk, Dk]
  const float* v = nullptr;     // [B, T, Hv, Dv]
  const float* g = nullptr;     // [B, T, Hv] or [B, T, Hv, Dk] (per-key decay)
  bool gPerKey = false;
  const float* beta = nullptr;  // [B, T, Hv]
  const uint8_t* mask = nullptr;  // [B, T], nonzero where the token is real; null for all
  float* state = nullptr;       // [B, Hv, Dv, Dk], updated in place
  float* y = nullptr;           // [B, T, Hv, Dv]
};
/// The gated delta rule, token by token: masked tokens leave the state untouched (not decayed)
/// and give y = 0.
void gatedDelta(const GatedDeltaArgs& a);

} // namespace tensor::fk
