/*
 * Maps the expert tensors of each decoder layer to byte ranges in the safetensors shards, so
 * single experts can be read later. `parse` lists the shards, opens one descriptor for each and
 * collects the tensors of all headers in one table; only then does Parser look up the two
 * projections of each layer, as a projection's tensors may lie in different shards. Quantization
 * format and bytes per expert are derived from shapes and lengths, which must agree exactly. Of
 * the tensor data only the global scales are read here. The descriptors close when `parse` ends,
 * by return or by exception.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pellucor {

namespace {

using Error = Zuruvod2StreamingError;
// 512 MiB. The header length comes from the file and sizes an allocation, so it is held to this
// bound first.
constexpr uint64_t kMaxHeaderBytes = 536870912;
// Unit to which raiseAligned rounds block sizes.
constexpr uint64_t kPage = 16384;

// byteOffset counts from the shard's data section, so the position in the file is dataStart +
// byteOffset. dataStart differs between shards because it depends on the header length.
struct RawTensorMeta {
  int64_t shardIndex = 0;
  uint64_t dataStart = 0;
  uint64_t byteOffset = 0;
  uint64_t byteLength = 0;
  std::string dtype;
  std::vector<int64_t> shape;
};

// For error messages: {8, 64} gives "[8, 64]".
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// A descriptor closed when the holder goes away.
struct Fd {
  int fd = -1;
  // The empty state lets `parse` size its vector of holders first and fill each one as its shard
  // is opened.
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, otherwise both destructors would close the same descriptor.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives a bare descriptor; the caller has to put it in an Fd at once, as nothing else closes it.
int openOrThrow(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt the open, which is then tried again. O_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error::ioError(path.string(), errno);
  return fd;
}

// Reads up to `count` bytes at `offset`; gives the number read (less only at end of file).
size_t readAt(int fd, const std::filesystem::path& path, void* out, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    // pread may give fewer bytes than asked, hence the loop. It leaves the descriptor's file
    // position alone, so reads at unrelated offsets can share one descriptor.
    ssize_t n = ::pread(fd, static_cast<char*>(out) + done, count - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::ioError(path.string(), errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Gives the shard names without duplicates and in sorted order; the set does both, since a weight
// map names the same shard for many tensors. The position in this list becomes the shard index.
// When an index file exists only the shards it names count, otherwise all .safetensors files in
// the directory.
std::vector<std::string> shardNames(const std::filesystem::path& dir) {
  std::set<std::string> names;
  auto indexPath = dir / "model.safetensors.index.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(indexPath, ec)) {
    // Bounded as the loader reads an index: one larger than any is (a sparse file of gigabytes), or
    // nested deeper than the two levels an index has, is refused before it becomes a value tree
    // some forty times its size.
    constexpr std::uintmax_t maxIndexBytes = 64u << 20;
    constexpr int maxIndexDepth = 8;
    if (const auto size = std::filesystem::file_size(indexPath, ec); !ec && size > maxIndexBytes)
      throw Error::invalidSafetensorsHeader(indexPath.filename().string() + " is larger than a weights index can be");
    std::ifstream in(indexPath, std::ios::binary);
    // A failed stream need not set errno, so EIO stands in when it is zero.
    if (!in) throw Error::ioError(indexPath.string(), errno ? errno : EIO);
    const std::string fileName = indexPath.filename().string();
    nlohmann::json index = nlohmann::json::parse(in, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
          depth >= maxIndexDepth)
        throw Error::invalidSafetensorsHeader(fileName + " is nested more than " + std::to_string(maxIndexDepth) +
                                              " levels deep");
      return true;
    }); // parser errors pass on unchanged
    if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
      throw Error::invalidSafetensorsHeader("Missing weight_map in " + indexPath.filename().string());
    for (auto& [tensor, file] : index["weight_map"].items()) {
      if (!file.is_string())
        throw Error::invalidSafetensorsHeader("Invalid shard name for " + tensor);
      std::string name = file.get<std::string>();
      // Shard names come from a downloaded file: a plain file name inside the directory only.
      std::filesystem::path p(name);
      // "sub/a.safetensors" is refused for its parent path. "." and ".." have no parent path and
      // must be named separately.
      if (name.empty() || p.has_parent_path() || p.is_absolute() || name == "." || name == "..")
        throw Error::invalidSafetensorsHeader("Invalid shard name " + name);
      names.insert(name);
    }
  } else {
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // The suffix is 12 characters long; the size test comes first because the subtraction would
      // wrap for shorter names.
      if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0)
        names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

// Appends to `out` and may leave it partly filled when it gives false, so the caller must drop it
// then. Negative numbers are not unsigned and fail.
bool readU64Array(const nlohmann::json& v, std::vector<uint64_t>& out) {
  if (!v.is_array()) return false;
  for (auto& e : v) {
    if (!e.is_number_unsigned()) return false;
    out.push_back(e.get<uint64_t>());
  }
  return true;
}

// Lets negative dimensions through; for expert tensors the comparisons in Parser reject them.
bool readShape(const nlohmann::json& v, std::vector<int64_t>& out) {
  if (!v.is_array()) return false;
  for (auto& e : v) {
    if (!e.is_number_integer()) return false;
    out.push_back(e.get<int64_t>());
  }
  return true;
}

// Reads the header through `file`, the descriptor later reads of this shard use as well, and
// gives the identity of the file it came from.
Zuruvod2ShardIdentity readHeader(const Fd& file, const std::filesystem::path& path,
                                 int64_t shardIndex, std::map<std::string, RawTensorMeta>& table) {
  std::string name = path.filename().string();
  unsigned char lengthBytes[8];
  if (readAt(file.fd, path, lengthBytes, 8, 0) < 8)
    throw Error::invalidSafetensorsHeader("Truncated header in " + name);
  uint64_t n = 0;
  // The length is stored little-endian, so the bytes are taken from the last to the first: 02 01
  // 00 00 00 00 00 00 gives 258.
  for (int i = 7; i >= 0; --i) n = (n << 8) | lengthBytes[i];
  if (n < 1 || n > kMaxHeaderBytes)
    throw Error::invalidSafetensorsHeader("Malformed header JSON in " + name);
  std::string text(static_cast<size_t>(n), '\0');
  if (readAt(file.fd, path, text.data(), text.size(), 8) < n)
    throw Error::invalidSafetensorsHeader("Malformed header JSON in " + name);
  nlohmann::json header = nlohmann::json::parse(text); // parser errors pass on unchanged
  if (!header.is_object()) throw Error::invalidSafetensorsHeader("Malformed header JSON in " + name);

  struct stat st {};
  // Asks the open descriptor, not the path, so size and identity belong to the very file the
  // header was read from, even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) throw Error::ioError(path.string(), errno);
  uint64_t dataStart = n + 8;
  // Zero when the file ends before the data section, so the subtraction cannot wrap. A header of
  // 1000 bytes in a file of 5000 gives a start of 1008 and 3992 data bytes.
  uint64_t dataBytes = uint64_t(st.st_size) > dataStart ? uint64_t(st.st_size) - dataStart : 0;

  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> spans;
  for (auto& [key, value] : header.items()) {
    if (key == "__metadata__" || !value.is_object()) continue;
    auto dtype = value.find("dtype");
    auto shape = value.find("shape");
    auto offsets = value.find("data_offsets");
    // Entries that do not describe a tensor are passed over without an error. If an expert tensor
    // is lost this way, a required one is reported as missing by parseProjection.
    if (dtype == value.end() || shape == value.end() || offsets == value.end()) continue;
    if (!dtype->is_string()) continue;
    RawTensorMeta meta;
    std::vector<uint64_t> span;
    if (!readShape(*shape, meta.shape) || !readU64Array(*offsets, span) || span.size() != 2)
      continue;
    // Must come before the length is taken below, where a reversed span would wrap to a huge
    // number.
    if (span[1] < span[0]) throw Error::invalidSafetensorsHeader("Negative offset span for " + key);
    // The data must lie inside the file, and no two tensors may share bytes.
    if (span[1] > dataBytes)
      throw Error::invalidSafetensorsHeader("Data of " + key + " exceeds the size of " + name);
    meta.shardIndex = shardIndex;
    meta.dataStart = dataStart;
    meta.byteOffset = span[0];
    meta.byteLength = span[1] - span[0];
    meta.dtype = dtype->get<std::string>();
    // Empty tensors occupy no bytes and may share an offset with others, so they stay out of the
    // overlap test.
    if (meta.byteLength > 0) spans.push_back({{span[0], span[1]}, key});
    // Names are shared by all shards: a tensor found again in a later shard replaces the earlier
    // entry.
    table[key] = std::move(meta);
  }
  // Once sorted by start, comparing neighbours is enough to find an overlap. [0, 100) and [100,
  // 200) pass, while [0, 100) and [64, 128) fail because 64 < 100.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first.first < spans[i - 1].first.second)
      throw Error::invalidSafetensorsHeader("Overlapping data of " + spans[i - 1].second + " and " +
                                            spans[i].second + " in " + name);
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size)};
}

// Results are also held to INT64_MAX, as sizes and offsets are used as signed values too.
uint64_t checkedMul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || r > uint64_t(INT64_MAX))
    throw Error::invalidSafetensorsHeader("Expert tensor size overflows");
  return r;
}

// Holds references to the locals of `parse` and must not outlive that call. maxAligned grows over
// all parseProjection calls and is read once at the end.
struct Parser {
  const Zuruvod2TextConfiguration& text;
  const std::map<std::string, RawTensorMeta>& table;
  const std::vector<std::filesystem::path>& shards;
  std::vector<Fd>& handles;
  int64_t maxAligned = int64_t(kPage);

  // Tries the name with the leading "model." first, then without. Gives null if neither exists,
  // which parseProjection takes as an error for weight and scales but as a plain absence for
  // biases and global_scale.
  const RawTensorMeta* lookup(int64_t layer, const std::string& proj, const std::string& suffix) const {
    std::string key = "language_model.layers." + std::to_string(layer) + ".mlp.experts." + proj +
                      "." + suffix;
    auto it = table.find("model." + key);
    if (it != table.end()) return &it->second;
    it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
  }

  void raiseAligned(uint64_t n) {
    // Gives the pages for n rounded up plus one more, so whole pages still cover a block that
    // starts in the middle of a page. n = 16384 gives 32768 and n = 16385 gives 49152.
    uint64_t span = ((n + 32767) / kPage) * kPage;
    if (span > uint64_t(INT64_MAX)) throw Error::invalidSafetensorsHeader("Expert block too large");
    maxAligned = std::max<int64_t>(maxAligned, int64_t(span));
  }

  std::vector<float> readFloat32Array(const RawTensorMeta& t, int64_t expected) {
    if (t.dtype != "F32" || t.shape.size() != 1 || t.shape[0] != expected ||
        t.byteLength != checkedMul(uint64_t(expected), 4))
      throw Error::invalidSafetensorsHeader("Unexpected global_scale shape/dtype " + t.dtype + " " +
                                            shapeText(t.shape));
    std::vector<float> values(static_cast<size_t>(expected));
    uint64_t offset = t.dataStart + t.byteOffset;
    auto& path = shards[size_t(t.shardIndex)];
    std::vector<unsigned char> bytes(t.byteLength);
    // The header check already placed the span inside the file, but the file may have been
    // shortened since.
    if (readAt(handles[size_t(t.shardIndex)].fd, path, bytes.data(), bytes.size(), offset) <
        bytes.size())
      throw Error::shortRead("global_scale");
    for (size_t i = 0; i < values.size(); ++i) {
      // Builds the value from little-endian bytes whatever the host's order: 00 00 80 3F gives
      // 0x3F800000, which is 1.0.
      uint32_t bits = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                      uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
      std::memcpy(&values[i], &bits, 4);
    }
    return values;
  }

  // Checks one projection of a layer and describes where its tensors lie. The weight must be [E,
  // O, P] in 32-bit words and the scales [E, O, G]; with the expert axis first, each expert is one
  // contiguous block. A mismatch throws, so no partly filled description is returned.
  Zuruvod2ProjectionFileMeta parseProjection(int64_t layer, const std::string& proj,
                                             int64_t inputDims, int64_t outputDims) {
    const int64_t E = text.experts;
    const int64_t D = inputDims;
    const int64_t O = outputDims;
    std::string prefix = "layers." + std::to_string(layer) + ".mlp.experts." + proj;
    const RawTensorMeta* w = lookup(layer, proj, "weight");
    if (!w) throw Error::missingExpertTensor(prefix + ".weight");
    const RawTensorMeta* s = lookup(layer, proj, "scales");
    if (!s) throw Error::missingExpertTensor(prefix + ".scales");
    const RawTensorMeta* b = lookup(layer, proj, "biases");
    const RawTensorMeta* g = lookup(layer, proj, "global_scale");

    if (w->dtype != "U32" || w->shape.size() != 3 || w->shape[0] != E || w->shape[1] != O ||
        w->byteLength % uint64_t(E) != 0)
      throw Error::nonContiguousExperts(prefix + ".weight (" + w->dtype + " " + shapeText(w->shape) + ")");
    const int64_t P = w->shape[2];
    // The upper bound on P keeps 32 * P from overflowing, and the remainder test makes the
    // division for `bits` exact.
    if (P < 1 || P > (int64_t(1) << 40) ||
        w->byteLength != checkedMul(checkedMul(checkedMul(uint64_t(E), uint64_t(O)), uint64_t(P)), 4) ||
        (32 * P) % D != 0)
      throw Error::nonContiguousExperts(prefix + ".weight byte length mismatch");
    // Each row packs D values into P words of 32 bits. D = 2048 and P = 256 give 8192 / 2048 = 4
    // bits per value.
    const int bits = static_cast<int>(32 * P / D);

    if (s->shape.size() != 3 || s->shape[0] != E || s->shape[1] != O ||
        s->byteLength % uint64_t(E) != 0)
      throw Error::nonContiguousExperts(prefix + ".scales (" + s->dtype + " " + shapeText(s->shape) + ")");
    const int64_t G = s->shape[2];
    if (G < 1 || D % G != 0)
      throw Error::invalidSafetensorsHeader("Invalid group count " + std::to_string(G) +
                                            " for inputDims " + std::to_string(D));
    // Values that share one scale: D = 2048 with G = 64 groups gives 32.
    const int groupSize = static_cast<int>(D / G);

    Zuruvod2ProjectionFileMeta meta;
    uint64_t scaleElement = 1;
    uint64_t groupsTotal = checkedMul(checkedMul(uint64_t(E), uint64_t(O)), uint64_t(G));
    // The presence of biases decides the format. With them it is affine, with 2-byte BF16 scales
    // and biases of equal shape; without them the scales must be single bytes and the mode follows
    // from bits and group size, so 4 bits in groups of 32 is mxfp4.
    if (b) {
      if (s->dtype != "BF16" || b->dtype != "BF16" || b->shape != s->shape ||
          b->byteLength != checkedMul(groupsTotal, 2))
        throw Error::nonContiguousExperts(prefix + ".biases (" + b->dtype + " " + shapeText(b->shape) + ")");
      meta.format = {tensor::QuantizationMode::affine, bits, groupSize, false};
      scaleElement = 2;
    } else {
      if (s->dtype != "U8")
        throw Error::invalidSafetensorsHeader("Unexpected scales dtype " + s->dtype + " at layer " +
                                              std::to_string(layer));
      tensor::QuantizationMode mode;
      if (bits == 4 && groupSize == 32) mode = tensor::QuantizationMode::mxfp4;
      else if (bits == 8 && groupSize == 32) mode = tensor::QuantizationMode::mxfp8;
      else if (bits == 4 && groupSize == 16) mode = tensor::QuantizationMode::nvfp4;
      else
        throw Error::invalidConfiguration("Unsupported expert quant (bits=" + std::to_string(bits) +
                                          ", groupSize=" + std::to_string(groupSize) +
                                          ") at layer " + std::to_string(layer));
      // The last field records whether the layer has a global scale per expert.
      meta.format = {mode, bits, groupSize, g != nullptr};
    }
    if (s->byteLength != checkedMul(groupsTotal, scaleElement))
      throw Error::nonContiguousExperts(prefix + ".scales byte length mismatch");

    meta.outputDims = O;
    meta.packedCols = P;
    meta.groupCols = G;
    auto slice = [&](const RawTensorMeta& t) {
      Zuruvod2TensorSliceMeta m;
      m.shardIndex = t.shardIndex;
      m.baseFileOffset = t.dataStart + t.byteOffset;
      // Exact, because the lengths were checked as multiples of E above. Expert e therefore starts
      // at baseFileOffset + e * perExpertBytes.
      m.perExpertBytes = t.byteLength / uint64_t(E);
      return m;
    };
    if (b) {
      meta.biases = slice(*b);
      raiseAligned(meta.biases->perExpertBytes);
    }
    meta.weight = slice(*w);
    raiseAligned(meta.weight.perExpertBytes);
    meta.scales = slice(*s);
    raiseAligned(meta.scales.perExpertBytes);
    if (g) meta.fullGlobalScale = readFloat32Array(*g, E);
    return meta;
  }
};

} // namespace

Zuruvod2SafetensorsExpertIndex Zuruvod2SafetensorsExpertIndex::parse(
    const std::filesystem::path& modelDirectory, const Zuruvod2TextConfiguration& text) {
  // Checked before any file is opened. The expert count is a divisor later on, and the upper
  // bounds keep 2 * intermediateSize in range. Zero layers is accepted and gives an index without
  // layers.
  if (text.hiddenLayers < 0 || text.experts <= 0 || text.hiddenSize <= 0 ||
      text.intermediateSize <= 0 || text.intermediateSize > (int64_t(1) << 40) ||
      text.hiddenSize > (int64_t(1) << 40))
    throw Error::invalidSafetensorsHeader("Invalid expert dimensions in the configuration");
  auto names = shardNames(modelDirectory);
  if (names.empty())
    throw Error::invalidSafetensorsHeader("No .safetensors files in " + modelDirectory.string());
  Zuruvod2SafetensorsExpertIndex index;
  for (auto& n : names) index.shardURLs.push_back(modelDirectory / n);

  // One descriptor per shard for its header and the global scales alike.
  std::map<std::string, RawTensorMeta> table;
  std::vector<Fd> handles(index.shardURLs.size());
  for (size_t i = 0; i < index.shardURLs.size(); ++i) {
    // Goes straight into its holder, so a throw from this or a later header still closes the
    // shards opened so far.
    handles[i].fd = openOrThrow(index.shardURLs[i]);
    index.shardIdentities.push_back(readHeader(handles[i], index.shardURLs[i], int64_t(i), table));
  }

  Parser parser{text, table, index.shardURLs, handles};
  index.layers.reserve(size_t(text.hiddenLayers));
  for (int64_t layer = 0; layer < text.hiddenLayers; ++layer) {
    Zuruvod2LayerFileMeta meta;
    // The gate and up outputs share one tensor, hence twice the intermediate size as output; the
    // down projection takes the plain intermediate size as input.
    meta.gateUp = parser.parseProjection(layer, "gate_up_proj", text.hiddenSize,
                                         2 * text.intermediateSize);
    meta.down = parser.parseProjection(layer, "down_proj", text.intermediateSize, text.hiddenSize);
    index.layers.push_back(std::move(meta));
  }
  // The largest page-rounded block of one expert over all layers, projections and tensor kinds,
  // and at least one page.
  index.maxAlignedSliceBytes = parser.maxAligned;
  return index;
}

} // namespace pellucor
