/*
 * Loads the tensor index from the start of the weights file into a name-keyed map. The fixed
 * header is read first, because its indexSize says how much more to read, and that size is checked
 * before memory is reserved for it. The whole region then goes to the format codec, and if that
 * refuses it with a format error, the same bytes are parsed again under the legacy rules. Either
 * way the result carries the header that was read.
 */
#include "Skerrow/Infrastructure/ModelIO/ResidentIndexReader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "SkerrowFormat/TarnelResidentIndex.h"
#include "Tokenizers/Unicode.h"

namespace skerrow {

// Reads up to `count` bytes at `offset`, retrying interrupted calls; returns the bytes read
// (fewer at end of file or on an error).
static uint64_t preadUpTo(int fd, char* out, uint64_t count, uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

// Uses memcpy because p may be unaligned. The bytes are taken in host order, so the value is
// little-endian as stored only on a little-endian host.
static uint32_t le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
static uint16_t le16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
static uint64_t le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Expects region to begin with the header, since the table position and the name offsets count
// from its first byte. Ranges are tested against both regionLen and the real string size, so a
// regionLen larger than the data cannot lead to a read past its end.
ResidentIndex ResidentIndexReader::parseLegacyEntries(const std::string& region, const ResidentIndexHeader& header,
                                                      uint64_t regionLen) {
  const uint64_t count = header.entryCount;
  if (count >= (uint64_t(1) << 63))
    throw ModelError::indexCorrupt("legacy resident index entryCount " + std::to_string(count) + " overflows Int");
  // table becomes the end of the entry table, header included. Each step is overflow-checked, and
  // the comparisons run only when neither step overflowed.
  uint64_t table;
  if (__builtin_mul_overflow(count, entryBytes, &table) || __builtin_add_overflow(table, headerBytes, &table) ||
      table > regionLen || table > region.size())
    throw ModelError::indexCorrupt("legacy resident index entry table overflows region (" + std::to_string(count) +
                                   " entries, regionLen=" + std::to_string(regionLen) + ")");
  ResidentIndex index{header, {}};
  // As in the current form, all names together fit the region they are read from: names one byte
  // apart would otherwise multiply the region's 16 MiB into tens of GB.
  uint64_t nameBytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const char* e = region.data() + headerBytes + entryBytes * i;
    uint64_t nameOffset = le32(e), nameLength = le16(e + 4);
    // A 32-bit offset plus a 16-bit length cannot wrap in 64 bits, so end is exact.
    uint64_t end = nameOffset + nameLength;
    if (nameOffset < headerBytes || end > regionLen || end > region.size())
      throw ModelError::indexCorrupt("entry " + std::to_string(i) + " name range [" + std::to_string(nameOffset) + ", " +
                                     std::to_string(end) + ") out of index region [24, " + std::to_string(regionLen) + ")");
    // Entries may point at the same bytes, and each use counts: 100 entries sharing one 60000-byte
    // name add up to 6000000.
    nameBytes += nameLength;
    if (nameBytes > regionLen)
      throw ModelError::indexCorrupt("legacy resident index names exceed the index region (" + std::to_string(nameBytes) +
                                     " bytes of names, regionLen=" + std::to_string(regionLen) + ")");
    ResidentIndexEntry entry;
    // One U+FFFD per invalid sequence (its maximal subpart), as lossy UTF-8 decoders do.
    entry.name = tokenizers::unicode::fromUtf8Lossy(std::string_view(region).substr(nameOffset, nameLength));
    // Tested on the decoded text, because two names that differ only in invalid bytes can become
    // the same string.
    if (index.entries.count(entry.name)) throw ModelError::indexCorrupt("duplicate tensor name " + entry.name);
    // Layout of one entry: name offset at byte 0, name length at 4, dtype at 6, file offset at 8,
    // size at 16, four 32-bit dimensions from 24, then the scale and bias ranges from 40 up to
    // byte 72. Byte 7 is not read.
    entry.dtype = static_cast<uint8_t>(e[6]);
    entry.fileOffset = le64(e + 8);
    entry.sizeBytes = le64(e + 16);
    for (int d = 0; d < 4; ++d) entry.shape[d] = le32(e + 24 + 4 * d);
    entry.scaleOffset = le64(e + 40);
    entry.scaleSize = le64(e + 48);
    entry.biasOffset = le64(e + 56);
    entry.biasSize = le64(e + 64);
    index.entries.emplace(entry.name, entry);
  }
  return index;
}

ResidentIndex ResidentIndexReader::load(int fd, const std::string& displayPath, uint64_t maxBytes) {
  char head[headerBytes];
  uint64_t got = preadUpTo(fd, head, headerBytes, 0);
  if (got < headerBytes)
    throw ModelError::indexCorrupt("short read for IndexHeader (" + std::to_string(got) + "/24)");
  // Outside the try block below, so a header the codec refuses ends the load without an attempt at
  // the legacy rules.
  TarnelResidentIndexHeaderV1 h = TarnelResidentIndexCodec::decodeHeader(reinterpret_cast<const uint8_t*>(head), headerBytes);
  ResidentIndexHeader header{h.indexSize, h.residentSize, h.entryCount};
  // The size comes from the file, so it is held to the cap, the header size and the file length
  // before the string is allocated.
  if (header.indexSize > maxBytes)
    throw ModelError::indexCorrupt("indexSize " + std::to_string(header.indexSize) + " exceeds metadata cap " +
                                   std::to_string(maxBytes));
  // Without this check the subtraction that gives rest would wrap around to a huge count.
  if (header.indexSize < headerBytes) throw ModelError::indexCorrupt("indexSize is smaller than the header");
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) throw ModelError::posixFailed("fstat(" + displayPath + ")", errno);
  if (header.indexSize > static_cast<uint64_t>(st.st_size)) throw ModelError::indexCorrupt("index region exceeds file size");
  std::string region(header.indexSize, '\0');
  // The header goes back in front, so that offsets within the region equal offsets within the
  // file.
  std::memcpy(region.data(), head, headerBytes);
  uint64_t rest = header.indexSize - headerBytes;
  got = preadUpTo(fd, region.data() + headerBytes, rest, headerBytes);
  if (got < rest)
    throw ModelError::indexCorrupt("short read for index region (" + std::to_string(got) + "/" + std::to_string(rest) + ")");
  // Only TarnelFormatError leads to the legacy rules; any other exception leaves load as it is.
  // Errors from the legacy parse also reach the caller, in place of the codec's own.
  try {
    auto entries = TarnelResidentIndexCodec::decodeRegion(reinterpret_cast<const uint8_t*>(region.data()), region.size(), h);
    ResidentIndex index{header, {}};
    for (const auto& e : entries) {
      ResidentIndexEntry entry{e.name, e.dtype, e.fileOffset, e.sizeBytes, {}, e.scaleOffset, e.scaleSize, e.biasOffset, e.biasSize};
      // Copies at most four dimensions; a shorter shape leaves the rest at 0, so {8, 16} becomes
      // {8, 16, 0, 0}.
      for (size_t d = 0; d < 4 && d < e.shape.size(); ++d) entry.shape[d] = e.shape[d];
      index.entries.emplace(entry.name, entry);
    }
    return index;
  } catch (const TarnelFormatError&) {
    return parseLegacyEntries(region, header, header.indexSize);
  }
}

}  // namespace skerrow
