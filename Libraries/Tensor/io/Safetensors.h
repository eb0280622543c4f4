#pragma once
// Reading and writing safetensors files.
//
// Reading maps the file: every tensor becomes an array over the mapping, used in place (no copy;
// the arrays keep the mapping alive), so opening even a large file costs only its header.
// Bytes come from disk when something touches them. With a progress callback, each array
// instead reads its bytes when it is evaluated, reporting the bytes read so far. float8 e4m3
// ("F8_E4M3") tensors become bfloat16 arrays (every e4m3 value is exact in bfloat16), converted
// when evaluated. A malformed file is a tensor::Error naming the file and the field.
//
// Writing evaluates the arrays and writes a temporary file beside the target, flushed to disk
// and renamed over it, so a failed or interrupted write leaves any old file intact.
#include "Tensor/Array.h"

#include <functional>
#include <map>
#include <string>

namespace tensor {

/// Progress of one reader of a file.
struct LoadProgress {
  std::string url;                 // the file's path
  int64_t completedUnitCount = 0;  // bytes read so far through this reader
  int64_t totalUnitCount = 0;      // the file's size
};
using LoadProgressCallback = std::function<void(const LoadProgress&)>;

/// The tensors of a file, by name, and its text metadata.
struct SafetensorsContents {
  std::map<std::string, Array> arrays;
  std::map<std::string, std::string> metadata;
};

/// Reads the file at `path`, whose name must end in ".safetensors". `progress`, when given, is
/// called from the evaluating thread as tensor bytes are read.
SafetensorsContents loadSafetensors(const std::string& path, LoadProgressCallback progress = {});

/// The arrays of a file (loadSafetensors without the metadata).
std::map<std::string, Array> loadArrays(const std::string& path);

/// Writes `arrays` and `metadata` to `path`, whose name must end in ".safetensors", replacing
/// the file atomically. Arrays of every dtype but complex64 are written as they are.
void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata = {});

} // namespace tensor
