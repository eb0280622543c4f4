/*
 * Turns safetensors files into named arrays and back. Loading maps the file, has its header
 * checked, then builds one array per entry: a view of the mapping, an aligned copy, or a node that
 * reads or decodes its bytes at evaluation. The nodes of one load share a `Reader`, which holds
 * the mapping, the callback and a running byte count. Saving first collects names, dtypes and
 * shapes, fixes the layout from them, evaluates the arrays, and only then writes the header and
 * the data in layout order.
 */
#include "Tensor/io/Safetensors.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/io/AtomicFileWriter.h"
#include "Tensor/io/MappedFile.h"
#include "Tensor/io/SafetensorsHeader.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <unistd.h>

namespace tensor {

namespace {

// Looks at the last path component alone and needs at least one character before the extension:
// "m.safetensors" passes, "dir/.safetensors" does not. The comparison is case-sensitive.
bool hasSafetensorsExtension(const std::string& path) {
  static const std::string extension = ".safetensors";
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.size() > extension.size() && base.compare(base.size() - extension.size(), extension.size(), extension) == 0;
}

void checkExtension(const char* op, const std::string& path) {
  if (!hasSafetensorsExtension(path))
    throw Error(op, path + ": the file name must end in \".safetensors\"");
}

Dtype arrayDtype(SafetensorsDtype d) {
  switch (d) {
  case SafetensorsDtype::boolean: return bool_;
  case SafetensorsDtype::u8: return uint8;
  case SafetensorsDtype::i8: return int8;
  case SafetensorsDtype::u16: return uint16;
  case SafetensorsDtype::i16: return int16;
  case SafetensorsDtype::u32: return uint32;
  case SafetensorsDtype::i32: return int32;
  case SafetensorsDtype::u64: return uint64;
  case SafetensorsDtype::i64: return int64;
  case SafetensorsDtype::f16: return float16;
  case SafetensorsDtype::bf16: return bfloat16;
  case SafetensorsDtype::f32: return float32;
  case SafetensorsDtype::f64: return float64;
  // The raw bytes load as uint8; `DecodeE4m3` then gives the array its bfloat16 values.
  case SafetensorsDtype::f8e4m3: return uint8;
  }
  return uint8;
}

// No dtype maps to `f8e4m3`, so a tensor loaded from that format is saved as BF16, two bytes per
// element. Dtypes without a case here throw.
SafetensorsDtype fileDtype(Dtype d) {
  switch (d) {
  case Dtype::bool_: return SafetensorsDtype::boolean;
  case Dtype::uint8: return SafetensorsDtype::u8;
  case Dtype::int8: return SafetensorsDtype::i8;
  case Dtype::uint16: return SafetensorsDtype::u16;
  case Dtype::int16: return SafetensorsDtype::i16;
  case Dtype::uint32: return SafetensorsDtype::u32;
  case Dtype::int32: return SafetensorsDtype::i32;
  case Dtype::uint64: return SafetensorsDtype::u64;
  case Dtype::int64: return SafetensorsDtype::i64;
  case Dtype::float16: return SafetensorsDtype::f16;
  case Dtype::bfloat16: return SafetensorsDtype::bf16;
  case Dtype::float32: return SafetensorsDtype::f32;
  case Dtype::float64: return SafetensorsDtype::f64;
  default: break;
  }
  throw Error("saveSafetensors", std::string("Arrays of dtype ") + dtypeName(d) + " cannot be written");
}

// One reader of a file: the mapping and, when progress is wanted, the bytes read so far.
struct Reader {
  std::shared_ptr<MappedFile> file;
  LoadProgressCallback progress;
  // Shared by the arrays of one load, which may be evaluated on different threads, hence atomic.
  std::atomic<int64_t> completed{0};

  // Brings [data, data + size) into memory, reporting progress after each piece of at most 4 MiB.
  void read(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    constexpr size_t piece = size_t(4) << 20;
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(piece, size - done);
      // `willNeed` takes an offset from the start of the mapping, so `data` must point into
      // `file`.
      file->willNeed(size_t(bytes + done - reinterpret_cast<const unsigned char*>(file->data())), n);
      unsigned char sink = 0;
      // One read per page is enough to bring it in; `volatile` keeps the compiler from dropping
      // reads whose result goes unused.
      for (size_t i = 0; i < n; i += page) sink ^= static_cast<const volatile unsigned char*>(bytes)[done + i];
      // Page-sized steps from an unaligned start can miss the last page. With 4096-byte pages, 200
      // bytes starting 4000 into a page are touched once, at their first byte, though they end in
      // the next page.
      sink ^= static_cast<const volatile unsigned char*>(bytes)[done + n - 1];
      (void)sink;
      done += n;
      // `fetch_add` returns the count before this piece, so adding `n` gives the sum including it.
      // The count covers tensor bytes, while the reported total is the size of the whole file.
      const int64_t total = completed.fetch_add(int64_t(n)) + int64_t(n);
      if (progress) progress(LoadProgress{file->path(), total, int64_t(file->size())});
    }
  }
};

// A tensor read in place: evaluating it reads its bytes (with progress) and views the mapping.
class ReadMapped : public Primitive {
public:
  explicit ReadMapped(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}
  const char* name() const override { return "ReadSafetensors"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    reader_->read(in[0].rawData(), in[0].nbytes());
    // The output shares the input's buffer, strides and offset; nothing is copied.
    setView(out[0], in[0], in[0].strides(), in[0].offset());
  }

private:
  std::shared_ptr<Reader> reader_;
};

// float8 e4m3 bytes converted to bfloat16 (exactly) when evaluated.
class DecodeE4m3 : public Primitive {
public:
  explicit DecodeE4m3(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}
  const char* name() const override { return "DecodeFloat8E4M3"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // Filled once, at the first evaluation; after that each byte costs one lookup.
    static const std::array<uint16_t, 256> table = [] {
      std::array<uint16_t, 256> t{};
      for (int v = 0; v < 256; ++v) t[size_t(v)] = floatToBfloat16(fp8e4m3ToFloat(uint8_t(v)));
      return t;
    }();
    // Without a callback this pass is skipped, and the conversion loop below pulls the pages in
    // itself.
    if (reader_->progress) reader_->read(in[0].rawData(), in[0].nbytes());
    allocateOutput(out[0]);
    const auto* src = static_cast<const uint8_t*>(in[0].rawData());
    auto* dst = static_cast<uint16_t*>(out[0].mutableRawData());
    // Each index writes only its own element, so ranges can run in parallel.
    parallelFor(in[0].size(), 1 << 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) dst[i] = table[src[i]];
    });
  }

private:
  std::shared_ptr<Reader> reader_;
};

} // namespace

SafetensorsContents loadSafetensors(const std::string& path, LoadProgressCallback progress) {
  checkExtension("loadSafetensors", path);
  auto reader = std::make_shared<Reader>();
  reader->file = MappedFile::open(path);
  reader->progress = std::move(progress);
  // Checks every span against the file size, which the pointer arithmetic below relies on.
  const SafetensorsHeader header = parseSafetensorsHeader(reader->file->bytes(), path);
  std::shared_ptr<void> owner = reader->file;

  SafetensorsContents contents;
  contents.metadata = header.metadata;
  for (const SafetensorsEntry& entry : header.entries) {
    const std::byte* data = reader->file->data() + entry.begin;
    // Mappings begin on a page boundary, so a tensor's alignment follows from its file offset: an
    // F32 tensor at byte 1002 leaves 1002 % 4 = 2 and is copied. That copy reads the bytes during
    // the load, outside the progress count.
    const Dtype dtype = arrayDtype(entry.dtype);
    Array array;
    if (entry.dtype == SafetensorsDtype::f8e4m3) {
      Array bytes = Array::fromExternal(data, entry.shape, uint8, owner);
      array = makeArray(entry.shape, bfloat16, std::make_shared<DecodeE4m3>(reader), {bytes});
    } else if (reinterpret_cast<uintptr_t>(data) % dtypeSize(dtype) != 0) {
      // A tensor the file did not align to its element size: copied so kernels see aligned data.
      array = Array::fromHost(data, dtype, entry.shape, dtype, size_t(entry.byteCount() / dtypeSize(dtype)));
    } else {
      array = Array::fromExternal(data, entry.shape, dtype, owner);
      // Must be set before the next line, after which `array` may be the `ReadMapped` node instead
      // of the view that owns this buffer.
      array.node()->buffer->mappedFile = true;
      if (reader->progress) array = makeArray(entry.shape, dtype, std::make_shared<ReadMapped>(reader), {array});
    }
    // `emplace` would keep the first of two equal names, but the header parser has already refused
    // duplicates.
    contents.arrays.emplace(entry.name, std::move(array));
  }
  return contents;
}

std::map<std::string, Array> loadArrays(const std::string& path) { return loadSafetensors(path).arrays; }

void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata) {
  checkExtension("saveSafetensors", path);
  std::vector<SafetensorsTensorInfo> infos;
  std::vector<Array> dense;
  for (const auto& [name, array] : arrays) {
    if (!array.valid()) throw Error("saveSafetensors", "Array \"" + name + "\" is empty");
    infos.push_back({name, fileDtype(array.dtype()), array.shape()});
    // `infos` and `dense` grow together, so an index in `layout.order` is valid for both.
    dense.push_back(contiguous(array));
  }
  // Runs before evaluation and before the writer exists, so a bad name or shape fails without
  // computing or writing anything.
  const SafetensorsLayout layout = layoutSafetensors(infos, metadata, path);
  eval(dense);
  AtomicFileWriter writer(path);
  writer.write(layout.header.data(), layout.header.size());
  // The layout has no gaps, so writing the arrays back to back in this order puts each at its
  // recorded offset.
  for (size_t index : layout.order)
    if (dense[index].nbytes() > 0) writer.write(dense[index].rawData(), dense[index].nbytes());
  writer.commit();
}

} // namespace tensor
