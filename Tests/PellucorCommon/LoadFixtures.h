#pragma once
// Scratch model directories for the loading tests.
#include "Tensor/io/Safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace loadfixtures {

/// A fresh empty directory under the build tree, in a folder of the running test's own (tests
/// run as parallel processes and must not share files).
inline std::filesystem::path scratchDirectory(const std::string& name) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string owner = test ? std::string(test->test_suite_name()) + "." + test->name() : "shared";
  auto path = std::filesystem::path(BRINDLE_BINARY_DIR) / "scratch" / "loading" / owner / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

/// A safetensors file with a given header text and `dataSize` zero bytes after it.
inline void writeRawSafetensors(const std::filesystem::path& path, const std::string& header, size_t dataSize) {
  std::string bytes(8, '\0');
  uint64_t length = header.size();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  bytes += header;
  bytes += std::string(dataSize, '\0');
  writeText(path, bytes);
}

/// A small valid safetensors file holding `names`, each a float32 vector of `count` values
/// starting at `base`.
inline void writeTensors(const std::filesystem::path& path, const std::vector<std::string>& names, float base = 0,
                         int count = 4, std::map<std::string, std::string> metadata = {}) {
  std::map<std::string, tensor::Array> arrays;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<float> values(count);
    for (int j = 0; j < count; ++j) values[j] = base + float(i * 100 + j);
    arrays.emplace(names[i], tensor::Array(values, {count}));
  }
  tensor::saveSafetensors(path.string(), arrays, metadata);
}

} // namespace loadfixtures
