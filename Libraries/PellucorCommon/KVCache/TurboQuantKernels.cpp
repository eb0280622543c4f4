/*
 * Encodes vectors into packed codebook codes plus norms and computes softmax attention straight
 * from the packed form, on CPU worker threads. Launching functions look up a kernel by bit widths,
 * size and element types, register its body on first use and run it on named inputs; the bodies
 * split rows over threads and call inner loops picked for the processor. Flash attention takes
 * either one pass, or a pass 1 that leaves a sum, a maximum and a weight total per row and token
 * block, and a pass 2 that merges and normalises them. The kernel registry is process-wide state
 * behind one mutex.
 */
#include "PellucorCommon/KVCache/TurboQuantKernels.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/TurboQuantCodec.h"
#include "PellucorCommon/KVCache/TurboQuantKernelsIsa.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

namespace pellucor::TurboQuantKernelOps {

using namespace tensor;
using fast::CustomKernel;
using fast::KernelContext;
using TurboQuantPacking::readCode;
using TurboQuantPacking::writeCode;

namespace {

// ---- Registry ---------------------------------------------------------------------------------

enum class Dictionary { encode, quantizePack, score, value, flashPass1, flashPass1NR0, flashPass2, flashSinglePass };

// Function-local static, so the mutex exists from the first call on, whoever makes it. It guards
// the maps handed out by dictionary().
std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}
// Call with registryLock() held: all[d] inserts an empty map the first time a dictionary is asked
// for. Keys need to be unique only within one Dictionary, so "4_128" can stand for one kernel in
// the score map and another in the value map.
std::map<std::string, CustomKernel>& dictionary(Dictionary d) {
    static std::map<Dictionary, std::map<std::string, CustomKernel>> all;
    return all[d];
}

/// The kernel object under `key`, built (and its function registered) on a miss. The lock is
/// never held while a kernel is built or run.
CustomKernel lookUp(Dictionary d, const std::string& key, const std::string& name,
                    const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                    const fast::KernelFunction& body) {
    {
        std::lock_guard<std::mutex> guard(registryLock());
        auto& dict = dictionary(d);
        auto it = dict.find(key);
        if (it != dict.end()) return it->second;
    }
    // A body is registered once per name and reused by later lookups, so whatever a body captures
    // has to be part of its name. That is why pass1Kernel puts "causal_" and "nr0_" into the key
    // and dispatchFlashPass2 puts in "fused_"; without them the flags captured first would serve
    // the other variants too.
    if (!fast::hasKernel(name)) fast::registerKernel(name, body);
    CustomKernel kernel = fast::customKernel(name, inputs, outputs);
    std::lock_guard<std::mutex> guard(registryLock());
    // The lock was free during the build, so another thread may have stored this key meanwhile;
    // insert_or_assign then replaces that entry with an equivalent kernel.
    dictionary(d).insert_or_assign(key, kernel);
    return kernel;
}

std::string str(int64_t v) { return std::to_string(v); }
std::string turboName(const std::string& key) {
    std::string name = "turbo_";
    name += key;
    return name;
}
// Spelling of an element type inside registry keys. Two types that need separate kernels must give
// different strings here, or they would share one entry.
std::string typeName(Dtype t) {
    switch (t) {
    case float16: return "float16";
    case bfloat16: return "bfloat16";
    case float32: return "float32";
    default: return dtypeName(t);
    }
}

// Hands back the array itself when it is float32 already. Kernel bodies read their float operands
// through data<float>() without checking the type, so launchers convert here first; raw keys and
// affine scales and biases are the exception, as their types reach the body as template arguments.
Array f32(const Array& a) { return a.dtype() == float32 ? a : asType(a, float32); }

// Used for buffer shapes and sizes, where a wrapped product would describe a buffer far too small
// for the writes that follow; overflow is therefore fatal.
int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) PELLUCOR_KV_FATAL("TurboQuant kernel size overflow");
    return r;
}

// ---- Encoders ---------------------------------------------------------------------------------

int quantizeIndex(float v, const float* boundaries, int count) {
    // The code is the number of boundaries below v. With boundaries {-1, 0, 1}, v = 0.5 gives 2,
    // and v = 0 gives 1 because the comparison is strict and a tie falls into the lower cell. The
    // result runs from 0 to count, so count may be at most 2^bits − 1 for the code to fit its
    // field.
    int index = 0;
    for (int k = 0; k < count; ++k) index += v > boundaries[k];
    return index;
}

/// One pass over the rows: `rotate` fills the rotated (pre-quantization) coordinates of row r
/// and returns the norm that goes with them; `correct` turns the codes into the stored norm.
template <typename Rotate, typename Correct>
void encodeRows(KernelContext& ctx, const char* boundaryInput, Rotate rotate, Correct correct) {
    const int bits = ctx.templateInt("Bits"), D = ctx.templateInt("Dim"), W = ctx.templateInt("PackedWidth");
    const Array& boundaryArray = ctx.input(boundaryInput);
    const float* boundaries = boundaryArray.data<float>();
    const int boundaryCount = int(boundaryArray.size());
    uint32_t* packed = ctx.output("packed_out").mutableData<uint32_t>();
    float* norms = ctx.output("norms_out").mutableData<float>();
    // Launchers put the number of rows (or row groups) in the second grid dimension. The bodies in
    // this file read no other dimension, since one thread handles a row from end to end.
    const int64_t rows = ctx.grid()[1];
    parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
        // Allocated once per range of rows and overwritten row by row, so `rotate` has to fill all
        // D coordinates or values of the previous row would be quantised again.
        std::vector<float> y(static_cast<size_t>(D));
        std::vector<int> codes(static_cast<size_t>(D));
        for (int64_t r = begin; r < end; ++r) {
            const float norm = rotate(r, y.data());
            uint32_t* out = packed + r * W;
            // The output buffer may hold anything; clearing the W words first leaves the bits past
            // the last code at zero.
            std::fill(out, out + W, 0u);
            for (int d = 0; d < D; ++d) {
                // The codes are kept unpacked next to the packed words because `correct` looks
                // them up in the codebook once the whole row is known.
                codes[size_t(d)] = quantizeIndex(y[size_t(d)], boundaries, boundaryCount);
                writeCode(out, d, bits, uint32_t(codes[size_t(d)]));
            }
            norms[r] = correct(r, norm, codes.data());
        }
    });
}

float vectorNorm(const float* x, int D) {
    float s = 0.0f;
    for (int d = 0; d < D; ++d) s += x[d] * x[d];
    return std::sqrt(s);
}

// Rotates by flipping signs and applying a Walsh-Hadamard transform in place, which takes
// D·log2(D) additions where a dense matrix takes D² multiplications. D must be a power of two,
// which fusedEncodeWHT checks before launching: with D = 6 the step h = 4 would reach y[7].
void encodeWHTKernel(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim");
    const float* input = ctx.input("input").data<float>();
    const float* signs = ctx.input("wht_signs").data<float>();
    const float invSqrt = 1.0f / std::sqrt(float(D));
    encodeRows(
        ctx, "boundaries",
        [&](int64_t r, float* y) {
            const float* x = input + r * D;
            const float norm = vectorNorm(x, D);
            // A vector of (nearly) zero length has no direction. Taking inv = 0 turns it into
            // all-zero coordinates, which still quantise to valid codes, where a division would
            // put infinities or NaN into the row.
            const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
            for (int d = 0; d < D; ++d) y[d] = x[d] * (inv * signs[d]);
            // Butterfly passes over pairs h apart, with h doubling. For D = 4, {1, 0, 0, 0}
            // becomes {1, 1, 0, 0} at h = 1 and {1, 1, 1, 1} at h = 2.
            for (int h = 1; h < D; h *= 2)
                for (int i = 0; i < D; i += 2 * h)
                    for (int j = i; j < i + h; ++j) {
                        // Both inputs are read before either is overwritten, since the sum goes
                        // back into the slot of a.
                        const float a = y[j], b = y[j + h];
                        y[j] = a + b;
                        y[j + h] = a - b;
                    }
            // The butterflies stretch lengths by sqrt(D). Scaling back makes the rotation
            // length-preserving, so the boundaries meet coordinates of a unit vector: {1, 1, 1, 1}
            // from the D = 4 example becomes four times 0.5, of length 1.
            for (int d = 0; d < D; ++d) y[d] *= invSqrt;
            return norm;
        },
        [](int64_t, float norm, const int*) { return norm; });
}

// Rotates with a full D × D matrix stored row by row, so D need not be a power of two. Coordinate
// d of the result is row d of the matrix times the normalised vector; finishRow applies the
// transpose of such a matrix to come back.
void encodeDenseKernel(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim");
    const float* input = ctx.input("input").data<float>();
    const float* rotation = ctx.input("rotation").data<float>();
    const float* codebook = ctx.input("codebook").data<float>();
    // A thread_local is not captured by the lambda below: each worker thread sees its own vector,
    // which starts empty there. The resize therefore has to stay inside the lambda that runs on
    // the worker.
    thread_local std::vector<float> unit;
    encodeRows(
        ctx, "boundaries",
        [&](int64_t r, float* y) {
            const float* x = input + r * D;
            const float norm = vectorNorm(x, D);
            const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
            unit.resize(size_t(D));
            for (int d = 0; d < D; ++d) unit[size_t(d)] = x[d] * inv;
            for (int d = 0; d < D; ++d) {
                float s = 0.0f;
                const float* row = rotation + int64_t(d) * D;
                for (int j = 0; j < D; ++j) s += row[j] * unit[size_t(j)];
                y[d] = s;
            }
            return norm;
        },
        [&](int64_t, float norm, const int* codes) {
            // Quantised coordinates no longer form a unit vector. Dividing the norm by their
            // length c makes codes times stored norm come out at the original length: for D = 2
            // with both codebook values 0.6, c is about 0.849, a norm of 2 is stored as about
            // 2.357, and decoding gives 1.414 twice, of length 2 again. A vanishing c leaves the
            // norm as it was.
            float s = 0.0f;
            for (int d = 0; d < D; ++d) s += codebook[codes[d]] * codebook[codes[d]];
            const float c = std::sqrt(s);
            return c > 1e-8f ? norm / c : norm;
        });
}

// Quantises vectors that are rotated already, after dividing each coordinate by its own scale. The
// packed codes carry no trace of the scale, so whoever scores them has to bring it back in, for
// example by multiplying the query coordinates with it: the product of q with c·scale equals that
// of q·scale with c.
void quantizePackScaledKernel(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim");
    const float* rotated = ctx.input("rotated").data<float>();
    const float* rawNorms = ctx.input("norms_in").data<float>();
    const float* scale = ctx.input("scale").data<float>();
    const float* codebook = ctx.input("codebook").data<float>();
    encodeRows(
        ctx, "boundaries",
        [&](int64_t r, float* y) {
            // The scales are divisors, so none of them may be zero.
            for (int d = 0; d < D; ++d) y[d] = rotated[r * D + d] / scale[d];
            return rawNorms[r];
        },
        [&](int64_t, float norm, const int* codes) {
            // The length is measured on codebook value times scale, the vector that the codes
            // stand for once the scale is put back; leaving the scale out here would store a norm
            // that does not restore the original length.
            float s = 0.0f;
            for (int d = 0; d < D; ++d) {
                const float c = codebook[codes[d]] * scale[d];
                s += c * c;
            }
            const float c = std::sqrt(s);
            return c > 1e-8f ? norm / c : norm;
        });
}

// ---- Packed operands -----------------------------------------------------------------------------

/// The positions between one key-value row of a [rows, positions, ...] operand and the next. A
/// cache hands over its whole buffers, spare capacity included, so that nothing is copied per step;
/// only the first `tokens` positions of each row are read.
int64_t rowStride(const Array& a, int64_t tokens, const char* name) {
    // More positions than `tokens` are fine, fewer are an error, since the loops would read past
    // the row. Codes and norms get their strides from separate calls, so their buffers may differ
    // in capacity.
    if (a.ndim() < 2 || a.shape(1) < tokens)
        throw Error("turboQuant", std::string("Kernel operand \"") + name + "\" holds fewer positions than the call reads");
    return a.shape(1);
}

// Unpacks one vector and multiplies it by `scale`; value decoding passes the norm there, scoring
// passes 1. Codes lie from the low bits of a word upwards.
void decodeRowPortable(const uint32_t* words, int bits, int D, const float* codebook, float scale, float* out) {
    // Eight 4-bit codes to a word, so a single load serves eight coordinates: coordinate 10 is in
    // word 1 at k = 2, bits 8 to 11. The test d + k < D stops inside the last word when D is not a
    // multiple of eight.
    if (bits == 4) {
        for (int d = 0; d < D; d += 8) {
            const uint32_t w = words[d >> 3];
            for (int k = 0; k < 8 && d + k < D; ++k) out[d + k] = codebook[(w >> (4 * k)) & 15u] * scale;
        }
        return;
    }
    if (bits == 2) {
        // Sixteen 2-bit codes to a word: coordinate 21 is in word 1 at k = 5, bits 10 and 11.
        for (int d = 0; d < D; d += 16) {
            const uint32_t w = words[d >> 4];
            for (int k = 0; k < 16 && d + k < D; ++k) out[d + k] = codebook[(w >> (2 * k)) & 3u] * scale;
        }
        return;
    }
    // Other widths go code by code through readCode, the counterpart of the writeCode used by
    // encodeRows.
    for (int d = 0; d < D; ++d) out[d] = codebook[readCode(words, d, bits)] * scale;
}

// Four separate running sums do not wait on each other's additions. Float addition is not
// associative, so another grouping can change the last bits of a score. Coordinates left over when
// D is not a multiple of four join s0.
float dotPortable(const float* a, const float* b, int D) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int d = 0;
    for (; d + 4 <= D; d += 4) {
        s0 += a[d] * b[d];
        s1 += a[d + 1] * b[d + 1];
        s2 += a[d + 2] * b[d + 2];
        s3 += a[d + 3] * b[d + 3];
    }
    for (; d < D; ++d) s0 += a[d] * b[d];
    return (s0 + s1) + (s2 + s3);
}

// Computes o = alpha·o + beta·v. The case alpha = 1 is split off because plain weighted sums use
// it for every token and need no first multiplication.
void accumulatePortable(float* o, const float* v, float alpha, float beta, int D) {
    if (alpha != 1.0f)
        for (int d = 0; d < D; ++d) o[d] = o[d] * alpha + beta * v[d];
    else
        for (int d = 0; d < D; ++d) o[d] += beta * v[d];
}

/// A per-thread buffer of at least n floats, reused from call to call.
float* scratch(std::vector<float>& buffer, size_t n) {
    // The buffer grows and does not shrink, and it keeps what the last call left there, so callers
    // overwrite or clear what they read. A pointer from an earlier call on the same buffer is
    // invalid once a larger size has been asked for.
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

// Tokens form the outer loop so that each key is unpacked once and then scored against all rows.
// The norms are left out here: both callers multiply them in afterwards. Row r writes its scores
// at out + r·outStride, one per token.
void scoreCodesPortable(const uint32_t* words, int64_t wordStride, int count, int bits, int D, const float* codebook,
                        const float* q, int64_t qStride, int rows, float* out, int64_t outStride) {
    thread_local std::vector<float> key;
    float* k = scratch(key, size_t(D));
    for (int t = 0; t < count; ++t) {
        decodeRowPortable(words + t * wordStride, bits, D, codebook, 1.0f, k);
        for (int r = 0; r < rows; ++r) out[r * outStride + t] = dotPortable(q + r * qStride, k, D);
    }
}

// Same output layout as scoreCodesPortable, for keys that are in full precision already and D
// floats long.
void scoreFloatsPortable(const float* keys, int64_t keyStride, int count, int D, const float* q, int64_t qStride,
                         int rows, float* out, int64_t outStride) {
    for (int t = 0; t < count; ++t)
        for (int r = 0; r < rows; ++r) out[r * outStride + t] = dotPortable(q + r * qStride, keys + t * keyStride, D);
}

// Mirror image of scoreCodesPortable: each value is unpacked once and added to every row with that
// row's weight. The values are decoded without their norms, so the weights passed in must contain
// them. The sums add onto what o holds.
void accumulateCodesPortable(const uint32_t* words, int64_t wordStride, int count, int bits, int D,
                             const float* codebook, const float* w, int64_t wStride, int rows, float* o,
                             int64_t oStride) {
    thread_local std::vector<float> value;
    float* v = scratch(value, size_t(D));
    for (int t = 0; t < count; ++t) {
        decodeRowPortable(words + t * wordStride, bits, D, codebook, 1.0f, v);
        for (int r = 0; r < rows; ++r) accumulatePortable(o + r * oStride, v, 1.0f, w[r * wStride + t], D);
    }
}

// Replaces the scores by exp(x − m) in place and returns their total. With m the maximum, no
// exponent is above zero and nothing overflows: scores 100 and 98 give 1 and 0.135 with total
// 1.135, whereas exp(100) does not fit a float.
float expSumPortable(float* x, int n, float m) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        s += x[i];
    }
    return s;
}

float maxOfPortable(const float* x, int n) {
    // Four running maxima, so that the comparisons do not wait on each other.
    float m[4] = {x[0], x[0], x[0], x[0]};
    // The four maxima start from x[0], so n must be at least 1; attendRun calls this for rows that
    // see at least one token.
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) m[j] = std::max(m[j], x[i + j]);
    for (; i < n; ++i) m[0] = std::max(m[0], x[i]);
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

void dequantizeBytesPortable(const uint8_t* codes, int n, float scale, float bias, float* out) {
    for (int i = 0; i < n; ++i) out[i] = scale * float(codes[i]) + bias;
}

void halfToFloatPortable(const uint16_t* in, int n, float* out) {
    for (int i = 0; i < n; ++i) out[i] = halfToFloat(in[i]);
}

// The inner loops for this processor, as one table of functions. Kernel bodies fetch it before
// going parallel, so one launch uses the same set of loops throughout. The portable table is used
// on other architectures and for any other instruction-set level.
const FlashLoops& flashLoops() {
#if defined(__x86_64__)
    const auto isa = kernelIsa();
    if (isa == Isa::avx512) return avx512FlashLoops();
    if (isa == Isa::avx2) return avx2FlashLoops();
#endif
    static const FlashLoops portable{decodeRowPortable,   dotPortable,         accumulatePortable,
                                     scoreCodesPortable,  scoreFloatsPortable, accumulateCodesPortable,
                                     expSumPortable,      maxOfPortable,       dequantizeBytesPortable,
                                     halfToFloatPortable};
    return portable;
}

// ---- Score and value kernels -------------------------------------------------------------------

// The packed rows, norms, codebook and shape parameters the score and value kernels share.
struct PackedRowsInput {
    int bits, D, W;
    int64_t tokens, repeat, L, packedStride, normStride;
    const uint32_t* packed;
    const float* norms;
    const float* codebook;

    explicit PackedRowsInput(KernelContext& ctx)
        : bits(ctx.templateInt("Bits")), D(ctx.templateInt("Dim")), W(ctx.templateInt("PackedWidth")) {
        const uint32_t* p = ctx.input("params").data<uint32_t>();
        // Order fixed by the params() call of whoever launches the kernel: tokens, repeat, L.
        tokens = p[0];
        repeat = p[1];
        L = p[2];
        packedStride = rowStride(ctx.input("packed"), tokens, "packed");
        normStride = rowStride(ctx.input("norms"), tokens, "norms");
        packed = ctx.input("packed").data<uint32_t>();
        norms = ctx.input("norms").data<float>();
        codebook = ctx.input("codebook").data<float>();
    }
    // Strides count positions and W counts words per position. With a capacity of 256 positions
    // and W = 16, token 3 of row 1 starts at word (256 + 3)·16 = 4144, however few of the 256
    // positions are in use.
    const uint32_t* codes(int64_t kv, int64_t t) const { return packed + (kv * packedStride + t) * W; }
    float norm(int64_t kv, int64_t t) const { return norms[kv * normStride + t]; }
};

// Writes plain scores without mask or softmax, one row of `tokens` floats per query row. The
// output is dense, so its stride is the number of tokens and not the capacity of the key buffer.
void scoreKernelBody(KernelContext& ctx) {
    const PackedRowsInput in(ctx);
    const float* q = ctx.input("q_rot").data<float>();
    float* scores = ctx.output("scores").mutableData<float>();
    const int64_t rows = ctx.grid()[1];
    const FlashLoops& loops = flashLoops();
    parallelFor(rows, 1, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            // Query rows come as L positions per head, with `repeat` heads sharing one key-value
            // row. For L = 3 and repeat = 2, rows 0 to 5 read row 0, and row 7 gives 7 / 3 = 2,
            // then 2 / 2 = 1.
            const int64_t kv = (row / in.L) / in.repeat;
            for (int64_t t = 0; t < in.tokens; ++t) {
                float s;
                loops.scoreCodes(in.codes(kv, t), in.W, 1, in.bits, in.D, in.codebook, q + row * in.D, in.D, 1, &s, 1);
                scores[row * in.tokens + t] = s * in.norm(kv, t);
            }
        }
    });
}

// Sums the values under weights that are softmaxed already. The result stays in the rotated space
// of the value codec, so the caller still has to un-rotate it.
void valueKernelBody(KernelContext& ctx) {
    const PackedRowsInput in(ctx);
    const float* weights = ctx.input("weights").data<float>();
    float* output = ctx.output("output").mutableData<float>();
    const int64_t rows = ctx.grid()[1];
    const FlashLoops& loops = flashLoops();
    parallelFor(rows, 1, [&](int64_t begin, int64_t end) {
        thread_local std::vector<float> buffer;
        float* v = scratch(buffer, size_t(in.D));
        for (int64_t row = begin; row < end; ++row) {
            const int64_t kv = (row / in.L) / in.repeat;
            float* out = output + row * in.D;
            std::fill(out, out + in.D, 0.0f);
            for (int64_t t = 0; t < in.tokens; ++t) {
                const float w = weights[row * in.tokens + t];
                // Tokens whose weight is negligible, or zero after masking, are skipped before
                // their codes are unpacked; for peaked attention this saves most of the decoding.
                if (w < 1e-6f) continue;
                loops.decode(in.codes(kv, t), in.bits, in.D, in.codebook, in.norm(kv, t), v);
                loops.accumulate(out, v, 1.0f, w, in.D);
            }
        }
    });
}

// ---- Flash attention ---------------------------------------------------------------------------

/// How keys are read. `scoreRun` writes the scores of `rows` consecutive query rows (row r at
/// q + r·D) against tokens t0 … t0 + n − 1 of key-value row kv to s[r·n + i].
struct CodebookKeys {
    // Scores the packed codes directly and needs no full-precision key buffer, hence the unnamed
    // float* in scoreRun.
    const FlashLoops* loops;
    const uint32_t* packed;
    const float* norms;
    const float* codebook;
    int bits, D, W;
    int64_t packedStride, normStride;
    void scoreRun(int64_t kv, int64_t t0, int n, const float* q, int rows, float*, float* s) const {
        loops->scoreCodes(packed + (kv * packedStride + t0) * W, W, n, bits, D, codebook, q, D, rows, s, n);
        // The norm belongs to the token, so the same n factors apply to each of the rows.
        const float* norm = norms + kv * normStride + t0;
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) s[r * n + i] *= norm[i];
    }
};

/// Keys converted to full precision a few tokens at a time, then scored together.
constexpr int keysPerBatch = 16;
template <typename Keys> void scoreRunByToken(const Keys& keys, int64_t kv, int64_t t0, int n, const float* q, int rows,
                                              float* k, float* s) {
    // Converts up to 16 keys into k and scores them together; k must hold keysPerBatch·D floats.
    // For n = 40 the batches are 16, 16 and 8. Each batch writes from column i on, but the row
    // stride stays n, so the pieces join into full score rows.
    for (int i = 0; i < n; i += keysPerBatch) {
        const int count = std::min(keysPerBatch, n - i);
        for (int j = 0; j < count; ++j) keys.load(kv, t0 + i + j, k + j * keys.D);
        keys.loops->scoreFloats(k, keys.D, count, keys.D, q, keys.D, rows, s + i, n);
    }
}

template <typename T> inline float toF(T v) { return float(v); }
template <> inline float toF(Half v) { return halfToFloat(v.bits); }
template <> inline float toF(BFloat16 v) { return bfloat16ToFloat(v.bits); }

template <typename T> struct RawKeys {
    // Keys kept unpacked in their own element type T. `stride` counts positions, and each position
    // takes D elements.
    const FlashLoops* loops;
    const T* keys;
    int D;
    int64_t stride;
    void load(int64_t kv, int64_t t, float* k) const {
        const T* src = keys + (kv * stride + t) * D;
        // Half precision has a conversion loop in the table; the other types are converted one
        // element at a time.
        if constexpr (std::is_same_v<T, Half>) loops->halfToFloat(reinterpret_cast<const uint16_t*>(src), D, k);
        else
            for (int d = 0; d < D; ++d) k[d] = toF(src[d]);
    }
    void scoreRun(int64_t kv, int64_t t0, int n, const float* q, int rows, float* k, float* s) const {
        scoreRunByToken(*this, kv, t0, n, q, rows, k, s);
    }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "8-bit key codes are read as the bytes of their words");

template <typename S, typename B> struct AffineKeys {
    const FlashLoops* loops;
    const uint32_t* weights;
    const S* scales;
    const B* biases;
    int D, group;
    int64_t weightStride, scaleStride, biasStride;
    void scoreRun(int64_t kv, int64_t t0, int n, const float* q, int rows, float* k, float* s) const {
        scoreRunByToken(*this, kv, t0, n, q, rows, k, s);
    }
    void load(int64_t kv, int64_t t, float* k) const {
        // Four 8-bit codes fit a word, so a token takes D / 4 words, and it has one scale and one
        // bias per group. With D = 64 and group = 32 that is 16 words and 2 groups. D must be a
        // multiple of both 4 and the group size.
        const uint32_t* w = weights + (kv * weightStride + t) * (D / 4);
        const int groups = D / group;
        const S* sc = scales + (kv * scaleStride + t) * groups;
        const B* bi = biases + (kv * biasStride + t) * groups;
        // Code of coordinate d in bits 8·(d mod 4) of word d / 4: little-endian bytes in order.
        const uint8_t* codes = reinterpret_cast<const uint8_t*>(w);
        // Coordinate = scale·code + bias, with the pair of its own group: code 200 with scale 0.01
        // and bias −1 gives 1.0.
        for (int g = 0; g < groups; ++g)
            loops->dequantizeBytes(codes + g * group, group, toF(sc[g]), toF(bi[g]), k + g * group);
    }
};

struct PackedValues {
    const uint32_t* packed;
    const float* norms;
    const float* codebook;
    int bits, D, W;
    int64_t packedStride, normStride;
};

// The packed width is worked out again from D and ValueBits and must agree with the width the
// encoder used, since `val_packed` is indexed by plain word offsets.
PackedValues packedValues(KernelContext& ctx, int D, int64_t tokens) {
    const int vb = ctx.templateInt("ValueBits");
    const Array& packed = ctx.input("val_packed");
    const Array& norms = ctx.input("val_norms");
    return {packed.data<uint32_t>(),
            norms.data<float>(),
            ctx.input("val_codebook").data<float>(),
            vb,
            D,
            int(TurboQuantPacking::packedWidth(D, vb)),
            rowStride(packed, tokens, "val_packed"),
            rowStride(norms, tokens, "val_norms")};
}

/// Attention of `rows` query rows that share key-value row kv over tokens t0 … t1 − 1, with a
/// fresh softmax state: scores for the whole run first (each key's codes read once for every
/// row), then one maximum and one vectorised exponential pass per row, then the values summed
/// with those weights (each value's codes read once for every row). Row r sees the tokens up to
/// limit[r]. Writes the unnormalised sums to o (row r at o + r·oStride), the maximum to m[r] and
/// the sum of weights to l[r]; a row that sees none of the run gets o = 0, m = −∞, l = 0.
template <typename Keys>
void attendRun(const FlashLoops& loops, const Keys& keys, const PackedValues& values, const float* q, int rows,
               int64_t kv, int64_t t0, int64_t t1, const int64_t* limit, float* o, int64_t oStride, float* m,
               float* l) {
    const int D = values.D;
    const int n = int(std::max<int64_t>(t1 - t0, 0));
    // Buffers per thread, separate from those of the inner loops and of the callers, so that a
    // nested call cannot resize a vector whose pointer is in use here.
    thread_local std::vector<float> scoreBuffer, keyBuffer;
    float* s = scratch(scoreBuffer, size_t(rows) * size_t(std::max(n, 1)));
    float* k = scratch(keyBuffer, size_t(keysPerBatch) * size_t(D));
    // Cleared even when the run is empty, because o points at caller memory with unknown contents
    // and accumulateCodes adds onto it.
    for (int r = 0; r < rows; ++r) std::fill(o + r * oStride, o + r * oStride + D, 0.0f);
    if (n > 0) keys.scoreRun(kv, t0, n, q, rows, k, s);
    const float* valueNorms = values.norms + kv * values.normStride + t0;
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        float* sr = s + r * n;
        // Number of leading tokens of the run that row r may see. With t0 = 64, n = 64 and a limit
        // of 70, tokens 64 to 70 count, so visible = 7; a limit below 64 gives 0.
        const int visible = int(std::clamp<int64_t>(limit[r] - t0 + 1, 0, n));
        if (visible == 0) {
            m[r] = -std::numeric_limits<float>::infinity();
            l[r] = 0.0f;
            // accumulateCodes runs over all n tokens for all rows, so a row that sees nothing
            // needs weights of zero; otherwise its raw scores would act as weights.
            std::fill(sr, sr + n, 0.0f);
            continue;
        }
        any = true;
        const float mx = loops.maxOf(sr, visible);
        m[r] = mx;
        // The largest score contributes exp(0) = 1, so with finite scores l is at least 1 for a
        // row that sees something. Hence l = 0 can mark a block without visible tokens in
        // pass2Kernel.
        l[r] = loops.expSum(sr, visible, mx);
        // Masked tokens were scored along with the rest of the run. Setting their weights to zero
        // here is what applies the causal mask.
        std::fill(sr + visible, sr + n, 0.0f);
        // The value norms go in after l was summed: l has to total the softmax weights alone,
        // while the sums over the codes need weight times norm.
        for (int i = 0; i < visible; ++i) sr[i] *= valueNorms[i];
    }
    if (any)
        loops.accumulateCodes(values.packed + (kv * values.packedStride + t0) * values.W, values.W, n, values.bits, D,
                              values.codebook, s, n, rows, o, oStride);
}

/// Pass 1: one work item per (group of `per` rows sharing a key-value row, block). `rowLimit(q)`
/// is the last position row q may see; `kvOf(first row)` maps a group to its key-value row.
template <typename Keys, typename KvOf, typename Limit>
void flashPass1(KernelContext& ctx, const Keys& keys, int D, int64_t tokens, int64_t blocks, int blockSize, int per,
                int64_t groups, KvOf kvOf, Limit rowLimit) {
    const float* q = ctx.input("q_rot").data<float>();
    const PackedValues values = packedValues(ctx, D, tokens);
    float* oPart = ctx.output("o_partials").mutableData<float>();
    float* mPart = ctx.output("m_partials").mutableData<float>();
    float* lPart = ctx.output("l_partials").mutableData<float>();
    const FlashLoops& loops = flashLoops();
    parallelFor(groups * blocks, 1, [&](int64_t begin, int64_t end) {
        // One set of buffers per worker thread. They may be longer than `per` after an earlier
        // launch, so the code below touches the first `per` entries and nothing beyond.
        thread_local std::vector<int64_t> limits;
        thread_local std::vector<float> ms, ls;
        if (limits.size() < size_t(per)) limits.resize(size_t(per));
        float* m = scratch(ms, size_t(per));
        float* l = scratch(ls, size_t(per));
        for (int64_t item = begin; item < end; ++item) {
            // Blocks vary fastest. Items of the same rows but different blocks do not depend on
            // each other, as each writes its own slots of the partial results.
            const int64_t g = item / blocks, b = item % blocks;
            const int64_t first = g * per;
            int64_t lastVisible = -1;
            for (int r = 0; r < per; ++r) {
                limits[size_t(r)] = rowLimit(first + r);
                lastVisible = std::max(lastVisible, limits[size_t(r)]);
            }
            const int64_t t0 = b * blockSize;
            // The block ends at the last token that any row of the group may see, so keys masked
            // for the whole group are not scored. When the block starts behind that token, t1 is
            // at or below t0 and attendRun reports an empty run.
            const int64_t t1 = std::min({(b + 1) * int64_t(blockSize), tokens, lastVisible + 1});
            // o_partials is laid out as [row, block, D], so the same block of the next row lies
            // blocks·D floats further on; that is the stride passed along.
            attendRun(loops, keys, values, q + first * D, per, kvOf(first), t0, t1, limits.data(),
                      oPart + (first * blocks + b) * D, blocks * D, m, l);
            for (int r = 0; r < per; ++r) {
                mPart[(first + r) * blocks + b] = m[r];
                lPart[(first + r) * blocks + b] = l[r];
            }
        }
    });
}

CodebookKeys codebookKeys(KernelContext& ctx, int D, int64_t tokens) {
    const int kb = ctx.templateInt("KeyBits");
    const Array& packed = ctx.input("key_packed");
    const Array& norms = ctx.input("key_norms");
    return {&flashLoops(),
            packed.data<uint32_t>(),
            norms.data<float>(),
            ctx.input("key_codebook").data<float>(),
            kb,
            D,
            int(TurboQuantPacking::packedWidth(D, kb)),
            rowStride(packed, tokens, "key_packed"),
            rowStride(norms, tokens, "key_norms")};
}

/// Rows per work item: on the CPU every row that reads one key-value row is served by one work
/// item, so each token's key and value are decoded once for all of them (the result per row is
/// the same as with the launch's own grouping). `span` rows share a key-value row.
int64_t rowsPerItem(int64_t rows, int64_t span, int64_t launchGroup) {
    // Grouping by span needs whole groups: rows = 32, span = 4 and launchGroup = 2 give items of
    // four rows, while rows = 30 falls back to two. The fallback keeps a group inside one
    // key-value row as long as launchGroup divides the span, which the flash planners check before
    // choosing more than one row.
    if (span >= 1 && rows % span == 0 && span % launchGroup == 0) return span;
    return launchGroup;
}

void pass1CodebookKernel(KernelContext& ctx, bool causal, bool multi) {
    const int D = ctx.templateInt("Dim"), blockSize = ctx.templateInt("BlockSize");
    const int nr0 = multi ? ctx.templateInt("NR0") : 1;
    const uint32_t* p = ctx.input("params").data<uint32_t>();
    const int64_t tokens = p[0], repeat = p[1], blocks = p[2];
    // L is used as a divisor below, so zero is raised to 1. Without `causal` both parameters are
    // ignored, and L = 1 with offset 0 means one position per row.
    const int64_t L = causal ? std::max<int64_t>(p[3], 1) : 1, offset = causal ? p[4] : 0;
    // With NR0 the launcher divides the row count by nr0 for the grid, so it is multiplied back
    // here.
    const int64_t rows = ctx.grid()[1] * int64_t(nr0);
    // Causal rows come as L positions per head, so repeat·L consecutive rows share a key-value row
    // instead of just `repeat`.
    const int64_t per = rowsPerItem(rows, causal ? repeat * L : repeat, nr0);
    const CodebookKeys keys = codebookKeys(ctx, D, tokens);
    if (causal)
        flashPass1(
            ctx, keys, D, tokens, blocks, blockSize, int(per), rows / per,
            [&](int64_t row) { return (row / L) / repeat; }, [&](int64_t row) { return offset + row % L; });
    else
        flashPass1(
            ctx, keys, D, tokens, blocks, blockSize, int(per), rows / per, [&](int64_t row) { return row / repeat; },
            [&](int64_t) { return tokens - 1; });
}

// Pass 1 over unpacked keys, without a mask: each row sees all `tokens` positions. The launch has
// no NR0 form, hence the group size of 1 given to rowsPerItem.
template <typename T> void rawPass1(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim"), blockSize = ctx.templateInt("BlockSize");
    const uint32_t* p = ctx.input("params").data<uint32_t>();
    const int64_t tokens = p[0], repeat = p[1], blocks = p[2];
    const int64_t rows = ctx.grid()[1];
    const int64_t per = rowsPerItem(rows, repeat, 1);
    const Array& raw = ctx.input("k_raw");
    RawKeys<T> keys{&flashLoops(), raw.data<T>(), D, rowStride(raw, tokens, "k_raw")};
    flashPass1(
        ctx, keys, D, tokens, blocks, blockSize, int(per), rows / per, [&](int64_t row) { return row / repeat; },
        [&](int64_t) { return tokens - 1; });
}

// Picks the element type at run time from the template argument. Whatever is neither of the two
// 16-bit types is read as 32-bit floats, so KT must match the array that is passed as k_raw.
void rawPass1Kernel(KernelContext& ctx) {
    switch (ctx.templateDtype("KT")) {
    case float16: return rawPass1<Half>(ctx);
    case bfloat16: return rawPass1<BFloat16>(ctx);
    default: return rawPass1<float>(ctx);
    }
}

// Pass 1 over 8-bit affine keys. Codes, scales and biases each have their own stride, because each
// is a buffer of its own.
template <typename S, typename B> void affinePass1(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim"), blockSize = ctx.templateInt("BlockSize"), G = ctx.templateInt("KGroup");
    const uint32_t* p = ctx.input("params").data<uint32_t>();
    const int64_t tokens = p[0], repeat = p[1], blocks = p[2];
    const int64_t rows = ctx.grid()[1];
    const int64_t per = rowsPerItem(rows, repeat, 1);
    const Array &w = ctx.input("k_weights"), &s = ctx.input("k_scales"), &b = ctx.input("k_biases");
    AffineKeys<S, B> keys{&flashLoops(),
                          w.data<uint32_t>(),
                          s.data<S>(),
                          b.data<B>(),
                          D,
                          G,
                          rowStride(w, tokens, "k_weights"),
                          rowStride(s, tokens, "k_scales"),
                          rowStride(b, tokens, "k_biases")};
    flashPass1(
        ctx, keys, D, tokens, blocks, blockSize, int(per), rows / per, [&](int64_t row) { return row / repeat; },
        [&](int64_t) { return tokens - 1; });
}

// Second half of the type choice: the scale type is fixed by affinePass1Kernel, the bias type
// here, so the two may differ.
template <typename S> void affinePass1ByBias(KernelContext& ctx) {
    switch (ctx.templateDtype("KBiasT")) {
    case float16: return affinePass1<S, Half>(ctx);
    case bfloat16: return affinePass1<S, BFloat16>(ctx);
    default: return affinePass1<S, float>(ctx);
    }
}

void affinePass1Kernel(KernelContext& ctx) {
    switch (ctx.templateDtype("KScaleT")) {
    case float16: return affinePass1ByBias<Half>(ctx);
    case bfloat16: return affinePass1ByBias<BFloat16>(ctx);
    default: return affinePass1ByBias<float>(ctx);
    }
}

/// Running softmax state of one query row over several runs of tokens.
struct RowState {
    // With −∞ as the start, the first block merged takes over completely: exp(−∞) gives alpha = 0
    // and beta = 1, so no special case is needed.
    float m = -std::numeric_limits<float>::infinity();
    float l = 0.0f;
};

/// y = o / l (0 when l = 0), then optionally x = y · Π.
void finishRow(const FlashLoops& loops, float* y, float l, int D, const float* rotation, float* out) {
    // l = 0 means the row saw no token at all; it gets a zero vector instead of 0 / 0.
    const float inv = l > 0.0f ? 1.0f / l : 0.0f;
    for (int d = 0; d < D; ++d) y[d] = l > 0.0f ? y[d] * inv : 0.0f;
    if (!rotation) {
        std::copy(y, y + D, out);
        return;
    }
    // y·Π is the sum of the matrix rows weighted by y[j]. This undoes the encoder's product Π·x
    // when the matrix is orthogonal, and it walks the matrix row by row in memory order.
    std::fill(out, out + D, 0.0f);
    for (int j = 0; j < D; ++j) {
        const float yj = y[j];
        if (yj == 0.0f) continue;
        loops.accumulate(out, rotation + int64_t(j) * D, 1.0f, yj, D);
    }
}

// Merges the blocks of each query row into one softmax. Weights of a block are relative to that
// block's own maximum, so both sides are rescaled to the larger maximum before they are added.
// Merging maximum 2 with l = 1.5 and maximum 5 with l = 1.2 gives alpha = exp(−3) ≈ 0.0498, beta =
// 1 and l ≈ 0.0747 + 1.2 = 1.275.
void pass2Kernel(KernelContext& ctx, bool fused) {
    const int D = ctx.templateInt("Dim");
    const float* o = ctx.input("o_partials").data<float>();
    const float* m = ctx.input("m_partials").data<float>();
    const float* l = ctx.input("l_partials").data<float>();
    const float* rotation = fused ? ctx.input("val_rotation").data<float>() : nullptr;
    const int64_t blocks = ctx.input("params").data<uint32_t>()[0];
    float* output = ctx.output("output").mutableData<float>();
    const FlashLoops& loops = flashLoops();
    parallelFor(ctx.grid()[1], 4, [&](int64_t begin, int64_t end) {
        thread_local std::vector<float> buffer;
        float* y = scratch(buffer, size_t(D));
        for (int64_t q = begin; q < end; ++q) {
            RowState st;
            std::fill(y, y + D, 0.0f);
            for (int64_t b = 0; b < blocks; ++b) {
                const float lb = l[q * blocks + b];
                // Blocks without visible tokens carry a maximum of −∞. They have to be skipped: if
                // nothing was merged before, −∞ − (−∞) would be NaN and spoil the whole row.
                if (lb == 0.0f) continue;
                const float mb = m[q * blocks + b];
                const float mNew = std::max(st.m, mb);
                // One of the two factors is 1 and the other at most 1, so neither exponential can
                // overflow.
                const float alpha = std::exp(st.m - mNew), beta = std::exp(mb - mNew);
                loops.accumulate(y, o + (q * blocks + b) * D, alpha, beta, D);
                // The new l must use the same alpha and beta as the sum above, or the final
                // division would not normalise the weights to 1.
                st.l = st.l * alpha + lb * beta;
                st.m = mNew;
            }
            finishRow(loops, y, st.l, D, rotation, output + q * D);
        }
    });
}

// Treats the whole cache as a single run, so there are no partial results to store or merge. There
// is no causal form: each row sees all tokens.
void singlePassKernel(KernelContext& ctx) {
    const int D = ctx.templateInt("Dim");
    const bool rotate = ctx.templateInt("ApplyRotation") != 0;
    const uint32_t* p = ctx.input("params").data<uint32_t>();
    const int64_t tokens = p[0], repeat = p[1];
    const float* q = ctx.input("q_rot").data<float>();
    // Read only when ApplyRotation is set; otherwise the operand is a one-element filler and must
    // not be indexed as a matrix.
    const float* rotation = rotate ? ctx.input("val_rotation").data<float>() : nullptr;
    const CodebookKeys keys = codebookKeys(ctx, D, tokens);
    const PackedValues values = packedValues(ctx, D, tokens);
    float* output = ctx.output("output").mutableData<float>();
    const int64_t rows = ctx.grid()[1];
    const int64_t per = rowsPerItem(rows, repeat, 1);
    const FlashLoops& loops = flashLoops();
    parallelFor(rows / per, 1, [&](int64_t begin, int64_t end) {
        thread_local std::vector<float> os, ms, ls;
        thread_local std::vector<int64_t> limits;
        float* o = scratch(os, size_t(per) * size_t(D));
        float* m = scratch(ms, size_t(per));
        float* l = scratch(ls, size_t(per));
        // The same last position for each row of the group, which makes attendRun treat all tokens
        // as visible.
        limits.assign(size_t(per), tokens - 1);
        for (int64_t g = begin; g < end; ++g) {
            const int64_t first = g * per;
            attendRun(loops, keys, values, q + first * D, int(per), first / repeat, 0, tokens, limits.data(), o, D, m,
                      l);
            // attendRun has taken the maximum out of the weights, but numerator and l share that
            // factor, so dividing by l is enough and m is not needed.
            for (int r = 0; r < per; ++r) finishRow(loops, o + r * D, l[r], D, rotation, output + (first + r) * D);
        }
    });
}

// Names are matched to arrays by position, so the launchers must push their inputs in this order,
// with params last.
const std::vector<std::string> pass1Inputs = {"q_rot",   "key_packed", "key_norms",    "key_codebook",
                                              "val_packed", "val_norms", "val_codebook", "params"};
const std::vector<std::string> pass1Outputs = {"o_partials", "m_partials", "l_partials"};

// Builds the pass 1 kernel for codebook keys. nr0 enters the key from 2 upwards, because the
// single-row form has no NR0 template argument and is shared by all callers with one row per
// group.
CustomKernel pass1Kernel(int kb, int vb, int D, bool causal, int nr0) {
    const bool multi = nr0 >= 2;
    std::string key = "flash_p1_";
    if (multi) key += "nr0_";
    if (causal) key += "causal_";
    key += str(kb) + "_" + str(vb) + "_" + str(D);
    if (multi) {
        key += '_';
        key += str(nr0);
    }
    return lookUp(multi ? Dictionary::flashPass1NR0 : Dictionary::flashPass1, key, turboName(key), pass1Inputs,
                  pass1Outputs, [causal, multi](KernelContext& ctx) { pass1CodebookKernel(ctx, causal, multi); });
}

// The grid counts row groups, while the output shapes count rows: Q rows with `blocks` partial
// results each. The sums are a matrix of Q·blocks vectors, the maxima and weight totals are [Q,
// blocks].
std::vector<Array> runPass1(const CustomKernel& kernel, const std::vector<Array>& inputs, fast::TemplateArgs args,
                            int64_t Q, int64_t groups, int64_t blocks, int D) {
    return kernel(inputs, args, {32, int(groups), int(blocks)}, {32, 1, 1},
                  {{checkedMul(Q, blocks), D}, {Q, blocks}, {Q, blocks}}, {float32, float32, float32});
}

} // namespace

// Packs shape values into the uint32 array that kernels read by index, so the order of the list is
// part of the contract with each body. A negative or too large value ends the process instead of
// wrapping into a wrong count.
Array params(const std::vector<int64_t>& values) {
    std::vector<uint32_t> out;
    for (int64_t v : values) {
        if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
            PELLUCOR_KV_FATAL("TurboQuant kernel parameter outside the unsigned 32-bit range");
        out.push_back(uint32_t(v));
    }
    return Array(out, {int64_t(out.size())}, uint32);
}

std::pair<Array, Array> fusedEncodeWHT(const Array& input, const Array& whtSigns, const Array& boundaries,
                                       const Array&, int bits, int dim) {
    // A power of two shares no bit with its predecessor: 128 & 127 is 0, whereas 96 & 95 is 64 and
    // is refused.
    if (dim <= 0 || (dim & (dim - 1)) != 0) PELLUCOR_KV_FATAL("The Walsh-Hadamard encoder needs a power-of-two size");
    const std::string key = "encode_wht_" + str(bits) + "_" + str(dim);
    auto kernel = lookUp(Dictionary::encode, key, turboName("fused_" + key), {"input", "wht_signs", "boundaries"},
                         {"packed_out", "norms_out"}, encodeWHTKernel);
    // The input is a [rows, dim] matrix; callers with more dimensions have to flatten it first.
    // The results are [rows, W] code words and one norm per row.
    const int64_t rows = input.shape(0);
    const int64_t W = TurboQuantPacking::packedWidth(dim, bits);
    int logDim = 0;
    while ((1 << logDim) < dim) ++logDim;
    auto out = kernel({f32(input), f32(whtSigns), f32(boundaries)},
                      {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", int(W)}, {"LogDim", logDim}},
                      {dim, int(rows), 1}, {dim, 1, 1}, {{rows, W}, {rows}}, {uint32, float32});
    return {out[0], out[1]};
}

std::pair<Array, Array> fusedEncode(const Array& input, const Array& rotation, const Array& boundaries,
                                    const Array& codebook, int bits, int dim) {
    const std::string key = "encode_nc_" + str(bits) + "_" + str(dim);
    auto kernel = lookUp(Dictionary::encode, key, "turbo_fused_encode_" + str(bits) + "_" + str(dim),
                         {"input", "rotation", "boundaries", "codebook"}, {"packed_out", "norms_out"},
                         encodeDenseKernel);
    const int64_t rows = input.shape(0);
    const int64_t W = TurboQuantPacking::packedWidth(dim, bits);
    auto out = kernel({f32(input), f32(rotation), f32(boundaries), f32(codebook)},
                      {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", int(W)}}, {dim, int(rows), 1}, {dim, 1, 1},
                      {{rows, W}, {rows}}, {uint32, float32});
    return {out[0], out[1]};
}

// Takes vectors that are rotated, together with the lengths they had before, and returns codes
// plus norms corrected for codebook and scale. The same scale has to accompany the codes for as
// long as they are scored.
std::pair<Array, Array> fusedQuantizePackScaled(const Array& rotated, const Array& rawNorms, const Array& scale,
                                                const Array& boundaries, const Array& codebook, int bits, int dim) {
    const std::string key = "qpack_scaled_" + str(bits) + "_" + str(dim);
    auto kernel = lookUp(Dictionary::quantizePack, key, turboName(key),
                         {"rotated", "norms_in", "scale", "boundaries", "codebook"}, {"packed_out", "norms_out"},
                         quantizePackScaledKernel);
    const int64_t rows = rotated.shape(0);
    const int64_t W = TurboQuantPacking::packedWidth(dim, bits);
    auto out = kernel({f32(rotated), f32(rawNorms), f32(scale), f32(boundaries), f32(codebook)},
                      {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", int(W)}}, {dim, int(rows), 1}, {dim, 1, 1},
                      {{rows, W}, {rows}}, {uint32, float32});
    return {out[0], out[1]};
}

// Key and registered name hold the same bits and size, while the prefix keeps score and value
// kernels apart in the registry of names. The body itself takes its sizes from the template
// arguments of the launch.
CustomKernel scoreKernel(int bits, int dim) {
    const std::string key = str(bits) + "_" + str(dim);
    return lookUp(Dictionary::score, key, "turbo_score_" + key, {"q_rot", "packed", "norms", "codebook", "params"},
                  {"scores"}, scoreKernelBody);
}

CustomKernel valueKernel(int bits, int dim) {
    const std::string key = str(bits) + "_" + str(dim);
    return lookUp(Dictionary::value, key, "turbo_value_" + key, {"weights", "packed", "norms", "codebook", "params"},
                  {"output"}, valueKernelBody);
}

// Shares the flashPass1 dictionary with the codebook kernels; the "rawk_" part of the key keeps
// the two from colliding. Its outputs have the layout of the other pass 1 kernels, so
// dispatchFlashPass2 can finish either.
CustomKernel rawKeyPass1Kernel(int valueBits, int dim, Dtype keyType) {
    const std::string key = "flash_p1_rawk_" + str(valueBits) + "_" + str(dim) + "_" + typeName(keyType);
    return lookUp(Dictionary::flashPass1, key, turboName(key),
                  {"q_rot", "k_raw", "val_packed", "val_norms", "val_codebook", "params"}, pass1Outputs,
                  rawPass1Kernel);
}

// Group size and both element types are part of the key, so each combination has its own registry
// entry.
CustomKernel affineKeyPass1Kernel(int valueBits, int dim, int groupSize, Dtype scaleType, Dtype biasType) {
    const std::string key = "flash_p1_affk_" + str(valueBits) + "_" + str(dim) + "_" + str(groupSize) + "_" +
                            typeName(scaleType) + "_" + typeName(biasType);
    return lookUp(Dictionary::flashPass1, key, turboName(key),
                  {"q_rot", "k_weights", "k_scales", "k_biases", "val_packed", "val_norms", "val_codebook", "params"},
                  pass1Outputs, affinePass1Kernel);
}

// Accepts an optional sign and decimal digits and nothing else, not even spaces, and then only
// powers of two from 1 up. "+4" gives 4, while "6", "0", "-2" and "4x" give nothing, in which case
// the planners use their own choice.
std::optional<int> parseNR0(const char* text) {
    if (!text || !*text) return std::nullopt;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!*p) return std::nullopt;
    int64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v is at most 2^30 before the next multiplication by ten and
        // cannot overflow 64 bits.
        if (v > (int64_t(1) << 30)) return std::nullopt;
    }
    if (negative || v < 1 || (v & (v - 1)) != 0) return std::nullopt;
    return int(v);
}

// The environment is read on the first call and the result kept, so changing the variable later in
// the process has no effect.
std::optional<int> flashNR0Override() {
    static const std::optional<int> value = parseNR0(std::getenv("TURBO_FLASH_NR0"));
    return value;
}

int defaultBlockSize(int64_t tokenCount) {
    // Blocks of 64 tokens up to 64 blocks a row; longer contexts get longer blocks, so that the
    // partial results pass 2 merges stay small next to the cache while there are still far more
    // blocks than cores.
    constexpr int64_t base = 64, maxBlocks = 64;
    if (tokenCount <= base * maxBlocks) return int(base);
    // Rounded up twice, first to at most 64 blocks and then to a multiple of 64 tokens. 4096
    // tokens still get blocks of 64; 4097 need 65 per block, which becomes 128 and leaves 33
    // blocks.
    const int64_t perBlock = (tokenCount + maxBlocks - 1) / maxBlocks;
    return int((perBlock + base - 1) / base * base);
}

int causalBlockSize(int64_t tokenCount, int64_t rows, int dim) {
    // A chunk of many queries over a long cache would hold rows · blocks · dim partial sums; the
    // blocks grow so that those stay within 64 MiB.
    constexpr int64_t budget = int64_t(64) << 20, base = 64;
    // Raised to at least 1 because it is a divisor below and zero rows would make it zero.
    const int64_t bytesPerBlock = std::max<int64_t>(checkedMul(checkedMul(rows, dim), int64_t(sizeof(float))), 1);
    const int64_t maxBlocks = std::max<int64_t>(budget / bytesPerBlock, 1);
    // For 4096 rows of dim 128 a block costs 2 MiB, so 32 blocks fit the budget; 8192 tokens then
    // need 256 per block, where defaultBlockSize alone would say 128. The larger of the two is
    // taken.
    const int64_t tokensPerBlock = std::max<int64_t>((tokenCount + maxBlocks - 1) / maxBlocks, 1);
    const int64_t size = std::max<int64_t>(defaultBlockSize(tokenCount), (tokensPerBlock + base - 1) / base * base);
    // The size is passed on as an int template argument, so a value beyond that range is refused
    // instead of being cut off by the cast.
    if (size > std::numeric_limits<int>::max()) PELLUCOR_KV_FATAL("TurboQuant kernel size overflow");
    return int(size);
}

// Decides between one pass and two passes, and for two passes how many blocks there are and how
// many rows are launched together.
FlashPlan planFlashAttention(int64_t tokenCount, int64_t rows, int64_t repeatCount, int keyBits, int valueBits,
                             int dim, std::optional<int> blockSize, std::optional<bool> singleDispatch,
                             std::optional<int> nr0) {
    FlashPlan plan;
    // One pass is for short caches, up to 128 tokens unless singleDispatch says otherwise, and for
    // 2- to 4-bit codes with dim up to 256. An explicit blockSize rules it out even when
    // singleDispatch is true, since a single pass has no blocks.
    plan.singlePass = tokenCount >= 1 && keyBits >= 2 && keyBits <= 4 && valueBits >= 2 && valueBits <= 4 &&
                      dim >= 1 && dim <= 256 && !blockSize &&
                      (singleDispatch ? *singleDispatch : tokenCount <= 128);
    // The block fields are not filled in on this path, so callers must test singlePass before they
    // use them.
    if (plan.singlePass) return plan;
    plan.blockSize = blockSize.value_or(defaultBlockSize(tokenCount));
    if (plan.blockSize <= 0) PELLUCOR_KV_FATAL("TurboQuant flash attention needs a positive block size");
    // An empty cache still counts as one block, so the partial results keep a non-empty shape and
    // pass 2 yields zero vectors.
    plan.blocks = std::max<int64_t>((tokenCount + plan.blockSize - 1) / plan.blockSize, 1);
    // The argument wins over the environment variable, which wins over the built-in choice of 2,
    // or of 1 for mid-length caches with 16 to 32 rows of dim 64 or 128.
    if (nr0) plan.nr0 = *nr0;
    else if (auto o = flashNR0Override()) plan.nr0 = *o;
    else if (tokenCount >= 129 && tokenCount <= 256 && rows >= 16 && rows <= 32 && (dim == 64 || dim == 128))
        plan.nr0 = 1;
    else plan.nr0 = 2;
    // A group of nr0 rows is scored against one key-value row, so nr0 must divide repeatCount as
    // well as the number of rows. With repeatCount = 1 and nr0 = 2, rows 0 and 1 belong to
    // different key-value rows and are launched singly.
    plan.multiQuery = plan.nr0 >= 2 && rows >= plan.nr0 && rows % plan.nr0 == 0 && repeatCount % plan.nr0 == 0;
    return plan;
}

// Has no single-pass choice. The fallback of 64 tokens applies to callers that plan without a
// size; turboFlashAttentionCausal passes the one from causalBlockSize. Dividing repeatCount by nr0
// is sufficient here too, because repeatCount·L rows share a key-value row.
FlashPlan planFlashAttentionCausal(int64_t tokenCount, int64_t rows, int64_t repeatCount, std::optional<int> blockSize) {
    FlashPlan plan;
    plan.blockSize = blockSize.value_or(64);
    if (plan.blockSize <= 0) PELLUCOR_KV_FATAL("TurboQuant flash attention needs a positive block size");
    plan.blocks = std::max<int64_t>((tokenCount + plan.blockSize - 1) / plan.blockSize, 1);
    plan.nr0 = flashNR0Override().value_or(2);
    plan.multiQuery = plan.nr0 >= 2 && rows >= plan.nr0 && rows % plan.nr0 == 0 && repeatCount % plan.nr0 == 0;
    return plan;
}

// Unmasked attention over packed keys and values. Queries must be rotated into the key codec's
// space already, one per row, with repeatCount consecutive rows per key-value row. Without
// valRotation the result stays in the value codec's rotated space.
Array turboFlashAttention(const Array& rotatedQueries, const Array& keyPacked, const Array& keyNorms,
                          const Array& keyCodebook, const Array& valPacked, const Array& valNorms,
                          const Array& valCodebook, int64_t tokenCount, int64_t repeatCount, int keyBits,
                          int valueBits, int dim, const std::optional<Array>& valRotation, std::optional<int> blockSize,
                          std::optional<bool> singleDispatch, std::optional<int> nr0) {
    const int64_t Q = rotatedQueries.shape(0);
    const int KW = int(TurboQuantPacking::packedWidth(dim, keyBits));
    const int VW = int(TurboQuantPacking::packedWidth(dim, valueBits));
    std::vector<Array> inputs = {f32(rotatedQueries), keyPacked, f32(keyNorms), f32(keyCodebook),
                                 valPacked,            f32(valNorms), f32(valCodebook)};
    auto plan = planFlashAttention(tokenCount, Q, repeatCount, keyBits, valueBits, dim, blockSize, singleDispatch, nr0);
    if (plan.singlePass) {
        const bool rotate = valRotation.has_value();
        const std::string key = "flash_single_" + str(keyBits) + "_" + str(valueBits) + "_" + str(dim) + "_" +
                                (rotate ? "true" : "false");
        auto names = pass1Inputs;
        // Inserted before the last name, because params has to stay last; the two push_back calls
        // below follow the same order.
        names.insert(names.end() - 1, "val_rotation");
        auto kernel = lookUp(Dictionary::flashSinglePass, key, turboName(key), names, {"output"}, singlePassKernel);
        // The kernel's input list is fixed, so an array must be passed even without a rotation.
        // The body does not read it when ApplyRotation is 0.
        inputs.push_back(rotate ? f32(*valRotation) : zeros({1}, float32));
        inputs.push_back(params({tokenCount, repeatCount}));
        return kernel(inputs,
                      {{"KeyBits", keyBits}, {"ValueBits", valueBits}, {"Dim", dim}, {"KeyPackedWidth", KW},
                       {"ValuePackedWidth", VW}, {"ApplyRotation", rotate ? 1 : 0}},
                      {32, int(Q), 1}, {32, 1, 1}, {{Q, dim}}, {float32})[0];
    }
    const int rowsPerGroup = plan.multiQuery ? plan.nr0 : 1;
    auto kernel = pass1Kernel(keyBits, valueBits, dim, false, rowsPerGroup);
    // The last two values fill the slots for chunk length and offset, which the form without a
    // mask does not use.
    inputs.push_back(params({tokenCount, repeatCount, plan.blocks, 1, 0}));
    fast::TemplateArgs args = {{"KeyBits", keyBits},          {"ValueBits", valueBits}, {"Dim", dim},
                               {"KeyPackedWidth", KW},        {"ValuePackedWidth", VW}, {"BlockSize", plan.blockSize}};
    if (plan.multiQuery) args.push_back({"NR0", plan.nr0});
    auto parts = runPass1(kernel, inputs, args, Q, Q / rowsPerGroup, plan.blocks, dim);
    // The block count has to be the one pass 1 was launched with, as it is the row stride of all
    // three partial results.
    return dispatchFlashPass2(parts[0], parts[1], parts[2], dim, plan.blocks, Q, valRotation);
}

// Attention of a chunk of consecutive positions under a causal mask that pass 1 applies by itself,
// so no mask array is built. Rows are ordered with the chunk position fastest: queryChunkLength
// rows per head, then the next head. queryOffset is the cache position of the first query, and
// each query sees the cache up to and including its own position.
Array turboFlashAttentionCausal(const Array& rotatedQueries, const Array& keyPacked, const Array& keyNorms,
                                const Array& keyCodebook, const Array& valPacked, const Array& valNorms,
                                const Array& valCodebook, int64_t tokenCount, int64_t repeatCount, int keyBits,
                                int valueBits, int dim, int64_t queryChunkLength, int64_t queryOffset,
                                const std::optional<Array>& valRotation, std::optional<int> blockSize) {
    const int64_t Q = rotatedQueries.shape(0);
    const int KW = int(TurboQuantPacking::packedWidth(dim, keyBits));
    const int VW = int(TurboQuantPacking::packedWidth(dim, valueBits));
    // Chosen before planning because the planner's fallback ignores the number of rows, and it is
    // rows times blocks that decides how much memory the partial sums take.
    if (!blockSize) blockSize = causalBlockSize(tokenCount, Q, dim);
    auto plan = planFlashAttentionCausal(tokenCount, Q, repeatCount, blockSize);
    const int rowsPerGroup = plan.multiQuery ? plan.nr0 : 1;
    auto kernel = pass1Kernel(keyBits, valueBits, dim, true, rowsPerGroup);
    std::vector<Array> inputs = {f32(rotatedQueries), keyPacked, f32(keyNorms), f32(keyCodebook),
                                 valPacked,            f32(valNorms), f32(valCodebook),
                                 params({tokenCount, repeatCount, plan.blocks, queryChunkLength, queryOffset})};
    fast::TemplateArgs args = {{"KeyBits", keyBits},          {"ValueBits", valueBits}, {"Dim", dim},
                               {"KeyPackedWidth", KW},        {"ValuePackedWidth", VW}, {"BlockSize", plan.blockSize}};
    if (plan.multiQuery) args.push_back({"NR0", plan.nr0});
    auto parts = runPass1(kernel, inputs, args, Q, Q / rowsPerGroup, plan.blocks, dim);
    return dispatchFlashPass2(parts[0], parts[1], parts[2], dim, plan.blocks, Q, valRotation);
}

// Finishes the partial results of any pass 1 kernel. With valRotation the rows are un-rotated in
// the same launch; without it they are normalised only, and the caller has to un-rotate them.
Array dispatchFlashPass2(const Array& oPartials, const Array& mPartials, const Array& lPartials, int dim,
                         int64_t numBlocks, int64_t totalQ, const std::optional<Array>& valRotation) {
    const bool fused = valRotation.has_value();
    const std::string key = std::string("flash_p2_") + (fused ? "fused_" : "") + str(dim);
    std::vector<std::string> names = {"o_partials", "m_partials", "l_partials"};
    // The rotation goes between the partial results and params both here and in `inputs` below;
    // the two lists must change together.
    if (fused) names.push_back("val_rotation");
    names.push_back("params");
    auto kernel = lookUp(Dictionary::flashPass2, key, turboName(key), names, {"output"},
                         [fused](KernelContext& ctx) { pass2Kernel(ctx, fused); });
    std::vector<Array> inputs = {f32(oPartials), f32(mPartials), f32(lPartials)};
    if (fused) inputs.push_back(f32(*valRotation));
    inputs.push_back(params({numBlocks}));
    return kernel(inputs, {{"Dim", dim}}, {32, int(totalQ), 1}, {32, 1, 1}, {{totalQ, dim}}, {float32})[0];
}

} // namespace pellucor::TurboQuantKernelOps
