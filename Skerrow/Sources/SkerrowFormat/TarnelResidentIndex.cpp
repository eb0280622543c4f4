/*
 * Reads and writes a little-endian table of named weights: a 24-byte header, 72-byte entries right
 * behind it, then a string table up to indexSize, with the payload following. A reader calls
 * decodeHeader first and hands the result to decodeRegion, which checks each entry against the
 * index and payload bounds and then the payload ranges against one another. Nothing is returned
 * unless the whole region passes; the first breach throws a TarnelFormatError. The two write
 * methods use the same byte positions but leave the placing of names and payload to the caller.
 */
#include "SkerrowFormat/TarnelResidentIndex.h"

#include <algorithm>
#include <unordered_set>

namespace skerrow {

// Starts at the highest byte, so p[0] ends up lowest whatever the host's byte order: 01 02
// followed by six zero bytes gives 0x0201, or 513.
static uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
static uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
static void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only the length is checked here; the three values are taken as they stand and judged by
// decodeRegion.
TarnelResidentIndexHeaderV1 TarnelResidentIndexCodec::decodeHeader(const uint8_t* data, size_t size) {
  if (!data || size < 24) throw TarnelFormatError::truncated("resident.header");
  return {le64(data), le64(data + 8), le64(data + 16)};
}

std::vector<TarnelResidentIndexEntryV1> TarnelResidentIndexCodec::decodeRegion(
    const uint8_t* data, size_t size, const TarnelResidentIndexHeaderV1& h) {
  if (h.indexSize > TarnelFormatV1::residentIndexMaxBytes)
    throw TarnelFormatError::invalid("resident.indexSize", "exceeds v1 metadata cap");
  // size may exceed indexSize, and the surplus is ignored.
  if (!data || size == 0 || size < h.indexSize || h.indexSize < 24 || h.indexSize % TarnelFormatV1::alignmentBytes != 0)
    throw TarnelFormatError::truncated("resident.index");
  uint64_t table;
  // entryCount comes from the data, so a wrapped product could pass for a small table. Two entries
  // give 2 * 72 + 24 = 168, the lowest offset a name may then use.
  if (__builtin_mul_overflow(h.entryCount, uint64_t(72), &table) || __builtin_add_overflow(table, uint64_t(24), &table))
    throw TarnelFormatError::overflow("resident.entryTable");
  if (h.indexSize < table) throw TarnelFormatError::invalid("resident.entryTable", "outside index");
  uint64_t payloadEnd;
  if (__builtin_add_overflow(h.indexSize, h.residentSize, &payloadEnd)) throw TarnelFormatError::overflow("resident.payload");
  const uint64_t tableEnd = table;

  struct Range {
    uint64_t start, end;
    std::string label;
  };
  std::vector<TarnelResidentIndexEntryV1> entries;
  // The table is known to fit the capped index by now, which bounds entryCount before memory is
  // reserved for it.
  entries.reserve(h.entryCount);
  std::vector<Range> ranges;
  ranges.reserve(h.entryCount * 3);
  std::unordered_set<std::string> names;
  // Names may share bytes, but all of them together fit the string table: else a 16 MiB region of
  // 65,535-byte names one byte apart decoded into some 30 GB of names.
  uint64_t nameBytes = 0;
  for (uint64_t i = 0; i < h.entryCount; ++i) {
    const uint8_t* e = data + 24 + 72 * i;
    const std::string prefix = "resident.entries[" + std::to_string(i) + "].";
    uint32_t nameOffset = le32(e);
    uint16_t nameLength = static_cast<uint16_t>(e[4] | (e[5] << 8));
    uint8_t dtype = e[6];
    if (e[7] != 0) throw TarnelFormatError::invalid(prefix + "reserved", "must be zero");
    // Widened to 64 bits so that a large offset plus the length cannot wrap below the bound.
    if (nameOffset < tableEnd || uint64_t(nameOffset) + nameLength > h.indexSize)
      throw TarnelFormatError::invalid(prefix + "name", "range outside string table");
    nameBytes += nameLength;
    if (nameBytes > h.indexSize - tableEnd)
      throw TarnelFormatError::invalid(prefix + "name", "names together exceed string table");
    std::string name(reinterpret_cast<const char*>(data + nameOffset), nameLength);
    // The set holds the tarnelNFC form, so names that differ only before that conversion count as
    // duplicates; the entry keeps the bytes as read.
    if (name.empty() || !tarnelIsValidUTF8(name) || !names.insert(tarnelNFC(name)).second)
      throw TarnelFormatError::invalid(prefix + "name", "invalid UTF-8 or duplicate");
    if (dtype > 3) throw TarnelFormatError::invalid(prefix + "dtype", "unknown dtype");
    std::vector<uint32_t> shape{le32(e + 24), le32(e + 28), le32(e + 32), le32(e + 36)};
    if (shape[0] == 0) throw TarnelFormatError::invalid(prefix + "shape", "first dimension must be positive");
    // Zero marks an unused dimension and may be followed only by zeros: {8, 4, 0, 0} passes, {8,
    // 4, 0, 2} and {8, 0, 4, 0} do not.
    if ((shape[2] == 0 && shape[3] != 0) || (shape[2] != 0 && shape[1] == 0))
      throw TarnelFormatError::invalid(prefix + "shape", "zero dimensions must be trailing");
    TarnelResidentIndexEntryV1 entry{name, dtype, le64(e + 8), le64(e + 16), shape,
                                     le64(e + 40), le64(e + 48), le64(e + 56), le64(e + 64)};
    if (entry.sizeBytes == 0) throw TarnelFormatError::invalid(prefix + "weight", "primary payload is empty");
    uint64_t end;
    if (__builtin_add_overflow(entry.fileOffset, entry.sizeBytes, &end)) throw TarnelFormatError::overflow(prefix + "weight");
    // Offsets count from the start of the index, so payload bytes lie in [indexSize, payloadEnd).
    if (entry.fileOffset < h.indexSize || end > payloadEnd)
      throw TarnelFormatError::invalid(prefix + "weight", "range outside resident payload");
    ranges.push_back({entry.fileOffset, end, prefix + "weight"});
    // Scales and biases may be absent, written as size 0 with offset 0. Absent parts add no range,
    // so every range in the overlap check is non-empty.
    auto checkOptional = [&](uint64_t offset, uint64_t sz, const char* part) {
      if (sz == 0) {
        if (offset != 0) throw TarnelFormatError::invalid(prefix + part, "absent payload offset must be zero");
        return;
      }
      uint64_t stop;
      if (__builtin_add_overflow(offset, sz, &stop)) throw TarnelFormatError::overflow(prefix + part);
      if (offset < h.indexSize || stop > payloadEnd)
        throw TarnelFormatError::invalid(prefix + part, "range outside resident payload");
      ranges.push_back({offset, stop, prefix + part});
    };
    checkOptional(entry.scaleOffset, entry.scaleSize, "scales");
    checkOptional(entry.biasOffset, entry.biasSize, "biases");
    entries.push_back(std::move(entry));
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Once sorted by start, any overlap shows up between neighbours. Ends are exclusive: [100, 200)
  // and [200, 300) may touch, [100, 201) and [200, 300) may not.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start < ranges[i - 1].end)
      throw TarnelFormatError::invalid(ranges[i].label, "overlaps " + ranges[i - 1].label);
  return entries;
}

void TarnelResidentIndexCodec::writeHeader(uint8_t* d, const TarnelResidentIndexHeaderV1& h) {
  put64(d, h.indexSize);
  put64(d + 8, h.residentSize);
  put64(d + 16, h.entryCount);
}

// Fills 72 bytes at d. Only the name's length is stored; the caller puts its bytes at nameOffset.
// The length has 16 bits, hence the 65535 limit: 300 bytes are stored as 44 and 1.
void TarnelResidentIndexCodec::writeEntry(uint8_t* d, const TarnelResidentIndexEntryV1& e, uint32_t nameOffset) {
  if (e.shape.size() != 4) throw TarnelFormatError::invalid("resident.entry", "shape must have four dimensions");
  if (e.name.size() > 65535) throw TarnelFormatError::invalid("resident.entry", "name longer than 65535 bytes");
  put32(d, nameOffset);
  d[4] = static_cast<uint8_t>(e.name.size());
  d[5] = static_cast<uint8_t>(e.name.size() >> 8);
  d[6] = e.dtype;
  d[7] = 0;
  put64(d + 8, e.fileOffset);
  put64(d + 16, e.sizeBytes);
  for (int i = 0; i < 4; ++i) put32(d + 24 + 4 * i, e.shape[i]);
  put64(d + 40, e.scaleOffset);
  put64(d + 48, e.scaleSize);
  put64(d + 56, e.biasOffset);
  put64(d + 64, e.biasSize);
}

}  // namespace skerrow
