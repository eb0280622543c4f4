// Input: the data-section size in decimal (at most 65535) and a newline, then the header JSON of
// a one-shard checkpoint.
#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

// Builds a one-shard safetensors file from the input and parses the expert index from its folder
// against a small fixed configuration. Each run overwrites the same shard, and any std::exception
// is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0, dataBytes = 0;
  // Five digits at most, so the sum stays within 99999 before the range check. No digits means
  // zero data bytes.
  while (pos < size && pos < 5 && data[pos] >= '0' && data[pos] <= '9')
    dataBytes = dataBytes * 10 + size_t(data[pos++] - '0');
  if (pos == size || data[pos] != '\n' || dataBytes > 65535) return 0;
  ++pos;
  // One scratch folder for the run, removed when the fuzzer exits.
  struct Scratch {
    // The process id keeps parallel fuzzers out of each other's folder.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("fuzz-zuruvod2-index-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(path); }
    ~Scratch() {
      std::error_code ec;
      // The error_code overload reports failure without throwing a filesystem error out of the
      // destructor.
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch scratch;
  const std::filesystem::path& dir = scratch.path;
  std::string header(reinterpret_cast<const char*>(data + pos), size - pos);
  {
    // The enclosing block closes the stream, so the shard is flushed before parse reads it.
    std::ofstream out(dir / "model.safetensors", std::ios::binary | std::ios::trunc);
    uint64_t n = header.size();
    // Header length as eight little-endian bytes: 300 is written as 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i) out.put(char((n >> (8 * i)) & 0xff));
    out << header << std::string(dataBytes, '\x01');
  }
  pellucor::Zuruvod2TextConfiguration text;
  text.hiddenSize = 64;
  text.hiddenLayers = 2;
  text.experts = 2;
  text.expertsPerToken = 1;
  text.intermediateSize = 32;
  try {
    auto index = pellucor::Zuruvod2SafetensorsExpertIndex::parse(dir, text);
    (void)index;
  } catch (const std::exception&) {
  }
  return 0;
}
