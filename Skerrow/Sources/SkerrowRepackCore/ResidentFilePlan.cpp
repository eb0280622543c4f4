/*
 * Places a list of tensors in one output file, index region first and payloads after it, then
 * encodes and writes that index. build does all the arithmetic in memory: it collects the names,
 * sizes the index from them, and then moves a cursor through the file to give out offsets in the
 * order of the names. encodeIndexRegion turns the finished plan into bytes, and createFile puts
 * them at the start of a new file, copying no payload. Entries and string table offsets are paired
 * by position, so neither list may be reordered alone.
 */
#include "SkerrowRepackCore/ResidentFilePlan.h"

#include "SkerrowFormat/TarnelResidentIndex.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackAudit.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {

static std::string shapeText(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Unused slots hold 0, so {5, 7} becomes {5, 7, 0, 0} and looks the same as a shape whose last two
// dimensions really are 0.
std::vector<uint32_t> fourDimensionalShape(const std::string& name, const std::vector<uint64_t>& shape) {
  // The index has room for four dimensions: later ones are not recorded (the size still is).
  std::vector<uint32_t> out(4, 0);
  for (size_t i = 0; i < shape.size() && i < 4; ++i) {
    if (shape[i] > 0xFFFFFFFFull) throw RepackError::shapeMismatch(name, "dimension exceeds 32 bits: " + shapeText(shape));
    out[i] = static_cast<uint32_t>(shape[i]);
  }
  return out;
}

// Ten rows of 64 words at 4 bits give 64 * 32 / 4 = 512 elements, so {10, 64} becomes {10, 512}.
// The division rounds down, and bits must not be 0: build checks its range before calling.
std::vector<uint64_t> unpackedShape(const std::string& name, std::vector<uint64_t> shape, int64_t bits) {
  if (shape.empty()) return shape;
  if (shape.back() >= (1ull << 59)) throw RepackError::shapeMismatch(name, "dimension too large");
  shape.back() = shape.back() * 32 / static_cast<uint64_t>(bits);
  return shape;
}

// Cursor steps go through here, so a huge size throws instead of wrapping to an offset that
// overlaps earlier data.
static uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw RepackError::configurationInvalid("resident payload size overflows UInt64");
  return r;
}

ResidentFilePlan ResidentFilePlan::build(const std::string& path, const std::vector<std::string>& names,
                                         const std::map<std::string, SourceTensor>& tensors,
                                         const IndexLoader::SourceMetadata& metadata) {
  ResidentFilePlan plan;
  plan.path = path;
  // Names are stored back to back without separators. This pass has to finish before any offset is
  // given out, because the table's length decides where the payloads start.
  for (const auto& n : names) {
    if (plan.stringTable.size() > 0xFFFFFFFFull || n.size() > 65535)
      throw RepackError::configurationInvalid("resident name table too large at " + n);
    plan.stringTableOffsets.push_back(static_cast<uint32_t>(plan.stringTable.size()));
    plan.stringTable += n;
  }
  // 24 header bytes, 72 per entry, then the names, rounded up to a multiple of 16384. Three names
  // of 50 bytes in total need 24 + 216 + 50 = 290, so the region takes 16384; an empty list takes
  // the same.
  uint64_t raw = 24 + 72 * static_cast<uint64_t>(names.size()) + plan.stringTable.size();
  plan.indexSize = (raw + 16383) / 16384 * 16384;
  uint64_t cursor = plan.indexSize;
  for (const auto& N : names) {
    auto it = tensors.find(N);
    if (it == tensors.end()) throw RepackError::missingTensor(N);
    const SourceTensor& t = it->second;
    ResidentEntry e;
    e.name = N;
    e.sourceWeight = t;
    // Tensors that are not packed weights keep their source dtype and shape, and their scale and
    // bias fields stay 0.
    if (t.dtype != SourceTensor::Dtype::u32 || !N.ends_with(".weight")) {
      e.dtype = static_cast<uint8_t>(t.dtype);
      e.fileOffset = cursor;
      e.sizeBytes = t.sizeBytes;
      e.logicalShape4 = fourDimensionalShape(N, t.shape);
      cursor = add(cursor, t.sizeBytes);
    } else {
      // Seven is the length of ".weight": "a.weight" gives "a", which finds "a.scales" and
      // "a.biases" and is also the key for bit overrides.
      std::string base = N.substr(0, N.size() - 7);
      auto s = tensors.find(base + ".scales");
      if (s == tensors.end()) throw RepackError::missingScalesCompanion(N);
      auto b = tensors.find(base + ".biases");
      if (b == tensors.end()) throw RepackError::missingBiasesCompanion(N);
      if (s->second.dtype != SourceTensor::Dtype::bf16 || b->second.dtype != SourceTensor::Dtype::bf16)
        throw RepackError::dtypeMismatch(N, std::string("expected BF16 scales/biases, got ") +
                                                SourceTensor::dtypeName(s->second.dtype) + "/" +
                                                SourceTensor::dtypeName(b->second.dtype));
      auto ov = metadata.bitsOverrides.find(base);
      int64_t bits = ov != metadata.bitsOverrides.end() ? ov->second.bits : metadata.baseBits;
      if (bits <= 0 || bits > 32) throw RepackError::configurationInvalid("invalid bit width " + std::to_string(bits) + " for " + N);
      e.dtype = 0;
      e.quantSpec = QuantSpec{bits};
      // Weight, scales and biases lie next to each other without padding. From cursor 16384, sizes
      // 4096, 256 and 256 give offsets 16384, 20480 and 20736, and the next tensor starts at
      // 20992.
      e.fileOffset = cursor;
      e.sizeBytes = t.sizeBytes;
      cursor = add(cursor, t.sizeBytes);
      e.scaleOffset = cursor;
      e.scaleSize = s->second.sizeBytes;
      cursor = add(cursor, e.scaleSize);
      e.biasOffset = cursor;
      e.biasSize = b->second.sizeBytes;
      cursor = add(cursor, e.biasSize);
      e.sourceScales = s->second;
      e.sourceBiases = b->second;
      e.logicalShape4 = fourDimensionalShape(N, unpackedShape(N, t.shape, bits));
    }
    plan.entries.push_back(std::move(e));
  }
  // Payload bytes only; the file's full length is indexSize + residentSize.
  plan.residentSize = cursor - plan.indexSize;
  return plan;
}

std::string ResidentFilePlan::encodeIndexRegion() const {
  // Checked before the allocation below, which is as large as the whole region.
  if (indexSize > maxIndexBytes)
    throw RepackError::scratchExceeded(static_cast<int64_t>(indexSize), static_cast<int64_t>(maxIndexBytes));
  std::string region(static_cast<size_t>(indexSize), '\0');
  auto* d = reinterpret_cast<uint8_t*>(region.data());
  TarnelResidentIndexCodec::writeHeader(d, {indexSize, residentSize, entries.size()});
  const uint64_t tableStart = 24 + 72 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    TarnelResidentIndexEntryV1 entry{e.name, e.dtype, e.fileOffset, e.sizeBytes, e.logicalShape4,
                                     e.scaleOffset, e.scaleSize, e.biasOffset, e.biasSize};
    // Name positions count from the start of the region, not of the string table. For a plan from
    // build the cast loses nothing, since the size check above keeps the whole region far below 4
    // GiB.
    TarnelResidentIndexCodec::writeEntry(d + 24 + 72 * i, entry, static_cast<uint32_t>(tableStart + stringTableOffsets[i]));
  }
  std::copy(stringTable.begin(), stringTable.end(), region.begin() + static_cast<ptrdiff_t>(tableStart));
  return region;
}

void ResidentFilePlan::writeIndexRegion(int fd, RepackAudit& audit) const {
  std::string region = encodeIndexRegion();
  audit.raiseScratch(static_cast<int64_t>(region.size()));
  Posix::pwriteFully(fd, path, region.data(), static_cast<int64_t>(region.size()), 0);
  audit.addOutputBytes(static_cast<int64_t>(region.size()));
}

// The caller owns the returned descriptor and has to fill the payload ranges and close it.
int ResidentFilePlan::createFile(RepackAudit& audit) const {
  Posix::createDirectory(parentPath(path));
  FdGuard fd(Posix::createTruncating(path));
  Posix::ftruncate(fd.get(), path, static_cast<int64_t>(indexSize + residentSize));
  writeIndexRegion(fd.get(), audit);
  return fd.release();
}

}  // namespace skerrow
