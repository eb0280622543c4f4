#pragma once
// The array library: arrays, dtypes, operations, evaluation and memory. Include this one header.
#include "Tensor/Array.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Dtype.h"
#include "Tensor/Error.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"
// Further parts of the library append their headers below.
#include "Tensor/CustomKernel.h"
#include "Tensor/Fast.h"
#include "Tensor/Quantized.h"
#include "Tensor/Conv.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
