// Image files from outside through the vision tower's image path: header reading, truncation
// checks, geometry, decoding, resizing and patching. Every input must end in a result or a
// VisionImageError, never a crash or an out-of-bounds access.
#include "Compute/Buffer.h"
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"
#include "Skerrow/Vision/VisionImageError.h"

#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz-skerrow-vision-" + std::to_string(::getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  using namespace skerrow;
  // Small caps keep each run quick; the checks are the same as with the standard limits.
  VisionImageLimits limits(1 << 20, 262144, 2048,
                           {"public.jpeg", "public.png", "public.heic", "public.heif", "public.tiff",
                            "com.compuserve.gif", "public.heics"},
                           4 << 20);
  Gemma4ImagePreprocessor preprocessor(Device::systemDefault(), VisionConfig(), limits);
  try {
    preprocessor.admissionGeometry(path);
  } catch (const VisionImageError&) {
  }
  try {
    VisionPixelBuffer pixels = preprocessor.preprocess(path);
    if (!pixels.patchesBF16 || !pixels.positionsInt32x2) __builtin_trap();
  } catch (const VisionImageError&) {
  }
  return 0;
}
