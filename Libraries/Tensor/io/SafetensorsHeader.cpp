/*
 * Reads and builds the header of a safetensors file. Two entry points, one over bytes in memory
 * and one over a path, check the length prefix and then hand the JSON to a common parser, which
 * turns each field into an entry with absolute file offsets. The layout function goes the other
 * way: it orders the tensors, assigns offsets and produces the prefix and padded JSON. Both
 * directions take element sizes and format names from one table, and errors leave through the two
 * `fail` helpers.
 */
#include "Tensor/io/SafetensorsHeader.h"

#include "Tensor/Error.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace tensor {

namespace {

struct DtypeInfo {
  SafetensorsDtype dtype;
  const char* name;
  size_t size;
};

// A new enum value needs a row here: without one its size reads as 1, its name as "?", and files
// using it are refused. The names are written into files as they stand.
constexpr DtypeInfo dtypeTable[] = {
    {SafetensorsDtype::boolean, "BOOL", 1}, {SafetensorsDtype::u8, "U8", 1},
    {SafetensorsDtype::i8, "I8", 1},        {SafetensorsDtype::u16, "U16", 2},
    {SafetensorsDtype::i16, "I16", 2},      {SafetensorsDtype::u32, "U32", 4},
    {SafetensorsDtype::i32, "I32", 4},      {SafetensorsDtype::u64, "U64", 8},
    {SafetensorsDtype::i64, "I64", 8},      {SafetensorsDtype::f16, "F16", 2},
    {SafetensorsDtype::bf16, "BF16", 2},    {SafetensorsDtype::f32, "F32", 4},
    {SafetensorsDtype::f64, "F64", 8},      {SafetensorsDtype::f8e4m3, "F8_E4M3", 1},
};

[[noreturn]] void fail(const std::string& fileName, const std::string& what) {
  throw Error(fileName + ": " + what);
}

// Builds messages such as: m.safetensors: tensor "w": field "shape": byte count overflows.
[[noreturn]] void failField(const std::string& fileName, std::string_view tensor, const char* field,
                            const std::string& what) {
  std::string text = "tensor \"";
  text.append(tensor);
  text += "\": field \"";
  text += field;
  text += "\": ";
  text += what;
  fail(fileName, text);
}

} // namespace

size_t safetensorsDtypeSize(SafetensorsDtype dtype) {
  for (const DtypeInfo& info : dtypeTable)
    if (info.dtype == dtype) return info.size;
  return 1;
}

const char* safetensorsDtypeName(SafetensorsDtype dtype) {
  for (const DtypeInfo& info : dtypeTable)
    if (info.dtype == dtype) return info.name;
  return "?";
}

// Matches exactly, so "f32" is unknown while "F32" is found.
std::optional<SafetensorsDtype> safetensorsDtypeFromName(std::string_view name) {
  for (const DtypeInfo& info : dtypeTable)
    if (name == info.name) return info.dtype;
  return std::nullopt;
}

namespace detail {

// `8 + length` must not exceed `fileSize`; otherwise the unsigned subtraction for `dataSize` wraps
// and the bounds check on spans means nothing.
SafetensorsHeader parseSafetensorsHeaderJson(const char* json, uint64_t length, uint64_t fileSize,
                                             const std::string& fileName) {
  namespace dom = simdjson::dom;
  SafetensorsHeader header;
  header.dataOffset = 8 + length;
  const uint64_t dataSize = fileSize - header.dataOffset; // caller checked dataOffset <= fileSize

  // Owns the parsed document. The string views below point into it, so it must outlive them; what
  // the result keeps is copied into strings.
  dom::parser parser;
  dom::element root;
  // The `true` lets simdjson copy the input when it lacks the padding the parser reads past the
  // end, as a mapping may.
  if (auto error = parser.parse(json, size_t(length), true).get(root))
    fail(fileName, std::string("header is not valid JSON: ") + simdjson::error_message(error));
  dom::object object;
  if (root.get(object)) fail(fileName, "header is not a JSON object");

  std::unordered_set<std::string_view> seen;
  for (dom::key_value_pair field : object) {
    std::string_view name = field.key;
    // Comes before the metadata branch, so a second "__metadata__" is refused as well.
    if (!seen.insert(name).second) failField(fileName, name, "name", "tensor named twice");
    if (name == "__metadata__") {
      dom::object meta;
      if (field.value.get(meta)) fail(fileName, "field \"__metadata__\": not an object");
      for (dom::key_value_pair item : meta) {
        std::string_view value;
        if (item.value.get(value))
          fail(fileName, "field \"__metadata__\": value of \"" + std::string(item.key) + "\" is not a string");
        // A metadata key that appears twice keeps its last value.
        header.metadata[std::string(item.key)] = std::string(value);
      }
      continue;
    }
    dom::object info;
    if (field.value.get(info)) failField(fileName, name, "value", "not an object");

    SafetensorsEntry entry;
    entry.name = std::string(name);

    std::string_view dtypeName;
    // A missing key and a value of the wrong type both come back as an error from `get`, so one
    // test covers both. The same holds for "shape" and "data_offsets".
    if (info["dtype"].get(dtypeName)) failField(fileName, name, "dtype", "missing or not a string");
    auto dtype = safetensorsDtypeFromName(dtypeName);
    if (!dtype) failField(fileName, name, "dtype", "unknown dtype \"" + std::string(dtypeName) + "\"");
    entry.dtype = *dtype;

    dom::array shape;
    if (info["shape"].get(shape)) failField(fileName, name, "shape", "missing or not an array");
    // Starts at 1 so that a scalar, whose shape is [], counts one element. A zero dimension makes
    // the product 0, and the tensor must then have an empty span.
    uint64_t elements = 1;
    for (dom::element dim : shape) {
      uint64_t d = 0;
      if (dim.get(d)) failField(fileName, name, "shape", "dimension is not a non-negative integer");
      // Dimensions are stored as int64_t, hence the first bound. The product is checked at each
      // step, so [4294967296, 4294967296] fails at its second dimension.
      if (d > uint64_t(INT64_MAX) || __builtin_mul_overflow(elements, d, &elements))
        failField(fileName, name, "shape", "element count overflows");
      entry.shape.push_back(int64_t(d));
    }
    // The element count can fit where the byte count does not: 2^61 elements of F64 need 2^64
    // bytes.
    uint64_t expectedBytes = 0;
    if (__builtin_mul_overflow(elements, uint64_t(safetensorsDtypeSize(entry.dtype)), &expectedBytes))
      failField(fileName, name, "shape", "byte count overflows");

    dom::array offsets;
    if (info["data_offsets"].get(offsets))
      failField(fileName, name, "data_offsets", "missing or not an array");
    uint64_t span[2] = {0, 0};
    size_t count = 0;
    for (dom::element offset : offsets) {
      // Testing `count` first stops a third offset from being written past the end of `span`.
      if (count == 2 || offset.get(span[count]))
        failField(fileName, name, "data_offsets", "must be two non-negative integers");
      ++count;
    }
    if (count != 2) failField(fileName, name, "data_offsets", "must be two non-negative integers");
    // Must precede the subtraction below, which would wrap for a reversed pair.
    if (span[0] > span[1])
      failField(fileName, name, "data_offsets",
                "begin " + std::to_string(span[0]) + " is after end " + std::to_string(span[1]));
    if (span[1] > dataSize)
      failField(fileName, name, "data_offsets",
                "end " + std::to_string(span[1]) + " is beyond the data area (" + std::to_string(dataSize) +
                    " bytes)");
    // An F32 tensor of shape [2, 3] needs 6 * 4 = 24 bytes, so [0, 24] passes and [0, 20] fails.
    if (span[1] - span[0] != expectedBytes)
      failField(fileName, name, "data_offsets",
                "span of " + std::to_string(span[1] - span[0]) + " bytes does not match shape and dtype (" +
                    std::to_string(expectedBytes) + " bytes)");
    // With a JSON length of 120 the data area starts at 128, and offsets [0, 24] become 128 and
    // 152.
    entry.begin = header.dataOffset + span[0]; // cannot overflow: both are at most fileSize
    entry.end = header.dataOffset + span[1];
    header.entries.push_back(std::move(entry));
  }

  // Where two tensors begin at the same byte, the tie on `end` puts an empty one first.
  std::sort(header.entries.begin(), header.entries.end(), [](const SafetensorsEntry& a, const SafetensorsEntry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  for (size_t i = 1; i < header.entries.size(); ++i) {
    const SafetensorsEntry& previous = header.entries[i - 1];
    const SafetensorsEntry& entry = header.entries[i];
    // Empty tensors occupy no bytes and may sit anywhere.
    if (entry.begin < previous.end && entry.begin != entry.end && previous.begin != previous.end)
      failField(fileName, entry.name, "data_offsets", "overlaps tensor \"" + previous.name + "\"");
  }
  return header;
}

} // namespace detail

// `order` lists input indices by position in the file, while `offsets` is indexed by input. For a
// U8 tensor of 3 elements followed by an F32 tensor of 2, `order` is {1, 0}, `offsets` is {8, 0}
// and `dataSize` is 11.
SafetensorsLayout layoutSafetensors(const std::vector<SafetensorsTensorInfo>& tensors,
                                    const std::map<std::string, std::string>& metadata,
                                    const std::string& fileName) {
  SafetensorsLayout layout;
  layout.order.resize(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) layout.order[i] = i;
  // Element sizes are 8, 4, 2 and 1, each a multiple of the next, so in descending order every
  // tensor ends on a boundary that suits the one after it.
  std::sort(layout.order.begin(), layout.order.end(), [&](size_t a, size_t b) {
    const size_t sa = safetensorsDtypeSize(tensors[a].dtype), sb = safetensorsDtypeSize(tensors[b].dtype);
    return sa != sb ? sa > sb : tensors[a].name < tensors[b].name;
  });
  layout.offsets.resize(tensors.size());
  nlohmann::json json = nlohmann::json::object();
  uint64_t offset = 0;
  for (size_t index : layout.order) {
    const SafetensorsTensorInfo& t = tensors[index];
    if (t.name == "__metadata__") fail(fileName, "\"__metadata__\" is reserved and cannot name a tensor");
    // Equal names with different element sizes are not neighbours in `order`, so the test looks at
    // everything added so far.
    if (json.contains(t.name)) failField(fileName, t.name, "name", "tensor named twice");
    // Starting from the element size gives a scalar its one element. A negative dimension is
    // caught before the cast, which would turn it into a huge unsigned number.
    uint64_t bytes = safetensorsDtypeSize(t.dtype);
    for (int64_t d : t.shape)
      if (d < 0 || __builtin_mul_overflow(bytes, uint64_t(d), &bytes))
        failField(fileName, t.name, "shape", "invalid shape");
    layout.offsets[index] = offset;
    json[t.name] = {{"dtype", safetensorsDtypeName(t.dtype)}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  layout.dataSize = offset;
  // Cannot replace a tensor's entry, since the loop above refuses that name.
  if (!metadata.empty()) json["__metadata__"] = metadata;
  std::string text;
  try {
    // `dump` throws on text that is not valid UTF-8; the handler turns that into an error naming
    // the file.
    text = json.dump();
  } catch (const nlohmann::json::exception& e) {
    fail(fileName, std::string("cannot write the header: ") + e.what());
  }
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  // Taken after padding, so the prefix counts the spaces: 61 characters of JSON become 64, and the
  // data area starts at byte 72.
  const uint64_t length = text.size();
  layout.header.resize(8);
  // Lowest byte first, whatever the host's byte order: 264 is stored as 08 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) layout.header[size_t(i)] = char((length >> (8 * i)) & 0xff);
  layout.header += text;
  return layout;
}

// The order of the checks matters: eight bytes must exist before the prefix is read and before
// `file.size() - 8` is computed. The last check establishes what the JSON parser requires of its
// caller.
SafetensorsHeader parseSafetensorsHeader(std::span<const std::byte> file, const std::string& fileName) {
  if (file.size() < 8) fail(fileName, "file is too short for a safetensors header");
  uint64_t length = 0;
  // Going from the last byte down shifts the higher bytes up: 08 01 followed by zeros gives 1 *
  // 256 + 8 = 264.
  for (int i = 7; i >= 0; --i) length = (length << 8) | uint64_t(file[size_t(i)]);
  if (length == 0 || length > maxSafetensorsHeaderLength)
    fail(fileName, "header length " + std::to_string(length) + " is out of range");
  if (length > file.size() - 8)
    fail(fileName, "header length " + std::to_string(length) + " runs past the end of the file");
  return detail::parseSafetensorsHeaderJson(reinterpret_cast<const char*>(file.data()) + 8, length, file.size(),
                                            fileName);
}

SafetensorsHeader readSafetensorsHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  // Closes the descriptor on every way out, including the exceptions thrown by `fail`.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
  const uint64_t fileSize = uint64_t(st.st_size);
  // `pread` may return fewer bytes than asked, so this loops until the range is full and retries
  // when a signal interrupts it. A return of 0 means the file ended early, for instance because it
  // shrank after `fstat`.
  auto readAt = [&](void* into, uint64_t size, uint64_t offset) {
    auto* out = static_cast<char*>(into);
    while (size > 0) {
      ssize_t n = ::pread(fd, out, size, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
      if (n == 0) fail(path, "file ended while reading the header");
      out += n;
      size -= uint64_t(n);
      offset += uint64_t(n);
    }
  };
  if (fileSize < 8) fail(path, "file is too short for a safetensors header");
  unsigned char prefix[8];
  readAt(prefix, 8, 0);
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
  if (length == 0 || length > maxSafetensorsHeaderLength)
    fail(path, "header length " + std::to_string(length) + " is out of range");
  if (length > fileSize - 8) fail(path, "header length " + std::to_string(length) + " runs past the end of the file");
  // Allocated only after the length has passed the cap and the file size check, so a bad prefix
  // cannot ask for a huge buffer.
  std::string json(size_t(length), '\0');
  readAt(json.data(), length, 8);
  // The size from `fstat` lets spans be checked against the data area without reading it.
  return detail::parseSafetensorsHeaderJson(json.data(), length, fileSize, path);
}

} // namespace tensor
