// Many input rows (a prompt) against affine 4- and 8-bit weights with AVX-VNNI's 256-bit byte dot
// products (chosen only on CPUs that have it and no AVX-512 VNNI): the AVX2 byte panels with one
// vpdpbusd a step in place of the byte multiply-adds.
#define QB_VNNI 1
#include "Tensor/kernels/quantized/BytePanelsAvx2.h"

namespace tensor::qk {

void prefillBytesAvxVnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                         int count, const RunRangeFn* done, const RunRangeFn* alongside, const RangeFn* fill) {
  bytepanels::prompt(x, ldx, M, products, count, done, alongside, fill);
}

void prefillBytesAvxVnniMany(const PromptInput* inputs, int inputCount, const int* inputOf,
                             const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done) {
  bytepanels::promptMany(inputs, inputCount, inputOf, products, count, done);
}

} // namespace tensor::qk
