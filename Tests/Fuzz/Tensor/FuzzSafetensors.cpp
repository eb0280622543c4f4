// The way every model load starts: a safetensors header and a "model.safetensors.index.json"
// from outside. The first byte picks the reader; the rest is the file.
//  - header (even): the array library's checked parser, over the bytes in memory and over the
//    same bytes read from a file, must agree; every entry it accepts lies inside the data area,
//    in file order, without overlap, and its size matches its shape and dtype. The loader's own
//    span reader of the same file must accept what the parser accepts, with the same spans.
//  - index (odd): the shard list of a model folder; every shard it names is a file inside it.
#include "PellucorCommon/Loading/WeightFiles.h"
#include "Tensor/Error.h"
#include "Tensor/io/SafetensorsHeader.h"
#include "../FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = brindle::fuzz::scratchFolder("safetensors");
  return dir;
}

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void checkHeader(const std::uint8_t* data, std::size_t size) {
  const fs::path file = scratch() / "model.safetensors";
  writeFile(file, data, size);
  std::optional<tensor::SafetensorsHeader> parsed;
  try {
    parsed = tensor::parseSafetensorsHeader(std::span(reinterpret_cast<const std::byte*>(data), size), "f");
  } catch (const tensor::Error&) {
  }
  std::optional<tensor::SafetensorsHeader> read;
  try {
    read = tensor::readSafetensorsHeader(file.string());
  } catch (const tensor::Error&) {
  }
  if (parsed.has_value() != read.has_value()) std::abort();
  if (!parsed) return;
  if (parsed->entries.size() != read->entries.size() || parsed->dataOffset != read->dataOffset) std::abort();
  uint64_t previousEnd = parsed->dataOffset;
  for (const auto& e : parsed->entries) {
    if (e.begin < previousEnd || e.end < e.begin || e.end > size) std::abort();
    previousEnd = e.end;
    unsigned __int128 count = tensor::safetensorsDtypeSize(e.dtype);
    for (int64_t d : e.shape) {
      if (d < 0) std::abort();
      count *= uint64_t(d);
    }
    if (count != e.byteCount()) std::abort();
  }
  // The loader's span reader sees the same tensors in the same order.
  try {
    auto spans = pellucor::safetensorSpansInFileOrder(file.string());
    if (spans.size() != parsed->entries.size()) std::abort();
    for (std::size_t i = 0; i < spans.size(); ++i)
      if (spans[i].name != parsed->entries[i].name ||
          uint64_t(spans[i].byteCount) != parsed->entries[i].byteCount())
        std::abort();
  } catch (const pellucor::MalformedSafetensorsHeader&) {
    std::abort(); // the checked parser took it: so must the loader
  } catch (const std::runtime_error&) {
    std::abort();
  }
}

void checkIndex(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = scratch() / "model";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "sub");
  for (const char* shard : {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                            "sub/x.safetensors"}) {
    std::ofstream(dir / shard) << "x";
  }
  writeFile(dir / "model.safetensors.index.json", data, size);
  const std::string root = fs::weakly_canonical(dir).string() + "/";
  try {
    for (const auto& url : pellucor::safetensorWeightURLs(dir.string())) {
      const std::string full = fs::weakly_canonical(url).string();
      if (full.compare(0, root.size(), root) != 0) std::abort();
      if (!fs::is_regular_file(full)) std::abort();
    }
  } catch (const std::exception&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0)
    checkHeader(data + 1, size - 1);
  else
    checkIndex(data + 1, size - 1);
  return 0;
}
