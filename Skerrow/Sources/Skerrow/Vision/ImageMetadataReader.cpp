/*
 * Identifies an image by its leading bytes, gathers size, depth, orientation and frame count from
 * its headers, and checks them against configured limits. readImageHeaderFacts() matches the
 * signature and hands over to one walker per format. The walkers do not throw on damaged data:
 * they stop and leave the facts they could not find unset. ImageMetadataReader::read() then turns
 * missing or excessive facts into errors and returns the metadata with the orientation applied to
 * the size.
 */
#include "Skerrow/Vision/ImageMetadataReader.h"

#include "Skerrow/Vision/VisionImageCodecs.h"

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Vision/VisionImageError.h"

#include <algorithm>
#include <cstring>

namespace skerrow {

namespace {

// Identifiers this system recognises by their file signatures.
const std::set<std::string>& knownImageTypes() {
  static const std::set<std::string> known = {"public.jpeg",      "public.png",  "com.compuserve.gif",
                                              "public.tiff",      "public.heic", "public.heif",
                                              "public.heics",     "org.webmproject.webp",
                                              "com.microsoft.bmp", "public.avif",
                                              "com.microsoft.ico", "com.microsoft.cur",
                                              "com.adobe.photoshop-image", "public.jpeg-2000",
                                              "com.ilm.openexr-image"};
  return known;
}

// The JPEG and PNG walks stop at this offset, which bounds the work on a file with endless
// segments before its image data. Facts located beyond it stay unset.
constexpr int64_t kHeaderWalkLimit = 8388608;

// A forward reader over the opened file with a small buffer.
class ByteReader {
public:
  // Keeps a reference to the file, so the opened image must outlive the reader.
  explicit ByteReader(const OpenedVisionImage& f, int64_t at = 0) : file_(f), position_(at) {}
  int64_t position() const { return position_; }
  void seek(int64_t at) { position_ = at; }
  bool skip(int64_t n) {
    // Subtracting n from the file size, rather than adding it to the position, avoids overflow for
    // a large n. Landing exactly on the end is allowed, and a refused skip leaves the position
    // where it was.
    if (n < 0 || position_ > file_.encodedBytes - n) return false;
    position_ += n;
    return true;
  }
  bool bytes(void* out, size_t n) {
    if (n == 0) return true;
    // Refills when the buffer does not hold the whole requested range. A seek or skip needs no
    // handling of its own, since the range is compared with the file position each time.
    if (bufferStart_ < 0 || position_ < bufferStart_ || position_ + int64_t(n) > bufferStart_ + int64_t(filled_)) {
      // A request larger than the buffer is read straight into the caller's memory, and the
      // buffered range stays valid.
      if (n > sizeof(buffer_)) {
        if (file_.read(out, position_, n) != n) return false;
        position_ += int64_t(n);
        return true;
      }
      bufferStart_ = position_;
      filled_ = file_.read(buffer_, position_, sizeof(buffer_));
      // Near the end of the file the buffer may hold less than was asked for. The position has not
      // moved, so a smaller read can still succeed.
      if (filled_ < n) return false;
    }
    std::memcpy(out, buffer_ + (position_ - bufferStart_), n);
    position_ += int64_t(n);
    return true;
  }
  bool u8(uint32_t& v) {
    unsigned char b;
    if (!bytes(&b, 1)) return false;
    v = b;
    return true;
  }

private:
  const OpenedVisionImage& file_;
  int64_t position_;
  int64_t bufferStart_ = -1;
  size_t filled_ = 0;
  unsigned char buffer_[65536];
};

uint32_t be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A TIFF structure (a TIFF file, or the EXIF block of a JPEG) starting at `base`.
struct TiffFacts {
  std::optional<int64_t> width, height, depth, orientation, photometric;
  int64_t ifdCount = 0;
};

// Offsets stored in a TIFF count from base, while limit is an absolute file position that reads
// must not cross. Data that is not TIFF, or breaks off early, returns whatever was found so far.
// With countIfds false the walk ends after the first directory, which is enough for an EXIF
// orientation.
TiffFacts readTiff(const OpenedVisionImage& file, int64_t base, int64_t limit, bool countIfds) {
  TiffFacts facts;
  unsigned char header[8];
  if (limit - base < 8 || file.read(header, base, 8) != 8) return facts;
  bool little;
  if (header[0] == 'I' && header[1] == 'I') little = true;
  else if (header[0] == 'M' && header[1] == 'M') little = false;
  else return facts;
  // The byte order mark decides how every later number is read, so the fields go through these two
  // helpers.
  auto u16 = [&](const unsigned char* p) { return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : be16(p); };
  auto u32 = [&](const unsigned char* p) {
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : be32(p);
  };
  if (u16(header + 2) != 42) return facts;
  int64_t ifd = u32(header + 4);
  std::set<int64_t> seen;
  // The chain comes from the file and may point back into itself. The set of visited offsets ends
  // a loop, and the counter caps a long chain without one.
  for (int guard = 0; ifd != 0 && guard < 4096; ++guard) {
    if (!seen.insert(ifd).second) break;  // a loop in the chain
    unsigned char countBytes[2];
    if (base + ifd + 2 > limit || file.read(countBytes, base + ifd, 2) != 2) break;
    uint32_t entries = u16(countBytes);
    // A directory has 12 bytes per entry and then a 4-byte offset to the next one. The 16-bit
    // entry count keeps the table at 786424 bytes or fewer, and the range check comes before the
    // allocation.
    int64_t tableBytes = int64_t(entries) * 12;
    if (base + ifd + 2 + tableBytes + 4 > limit) break;
    std::vector<unsigned char> table(size_t(tableBytes + 4));
    if (file.read(table.data(), base + ifd + 2, table.size()) != table.size()) break;
    ++facts.ifdCount;
    // Fields are taken from the first directory alone; later ones add to the count.
    if (facts.ifdCount == 1) {
      for (uint32_t e = 0; e < entries; ++e) {
        const unsigned char* entry = table.data() + e * 12;
        uint32_t tag = u16(entry), type = u16(entry + 2), count = u32(entry + 4);
        if (count == 0) continue;
        int64_t value = -1;
        if (type == 3) {  // SHORT
          // Up to two SHORTs fit in the entry's 4-byte value field. With more, the field holds an
          // offset instead: three bit depths of 8, 8, 8 are stored elsewhere, and the first 8 is
          // read from there.
          if (count <= 2) {
            value = u16(entry + 8);
          } else {
            unsigned char v[2];
            int64_t at = base + int64_t(u32(entry + 8));
            if (at + 2 <= limit && file.read(v, at, 2) == 2) value = u16(v);
          }
        } else if (type == 4 && count == 1) {  // LONG
          value = u32(entry + 8);
        } else {
          continue;
        }
        if (value < 0) continue;
        // A tag written twice counts with its first entry, the one libtiff decodes with: the
        // limits must be checked against the size the decoder will allocate for.
        auto keepFirst = [&](std::optional<int64_t>& field) {
          if (!field) field = value;
        };
        switch (tag) {
        case 256: keepFirst(facts.width); break;
        case 257: keepFirst(facts.height); break;
        case 258: keepFirst(facts.depth); break;
        case 262: keepFirst(facts.photometric); break;
        case 274: keepFirst(facts.orientation); break;
        default: break;
        }
      }
    }
    if (!countIfds) break;
    // The last four bytes of the table hold the next directory's offset, and zero ends the chain.
    ifd = u32(table.data() + tableBytes);
  }
  return facts;
}

bool isSof(uint32_t k) {
  // Start-of-frame markers fill this range except for C4, C8 and CC, which mark Huffman tables, a
  // reserved extension and arithmetic coding conditions. Reading one of those as a frame header
  // would give a false size.
  return k >= 0xC0 && k <= 0xCF && k != 0xC4 && k != 0xC8 && k != 0xCC;
}

void readJpeg(const OpenedVisionImage& file, ImageHeaderFacts& facts) {
  const int64_t end = std::min(file.encodedBytes, kHeaderWalkLimit);
  // Starts behind the two-byte start-of-image marker that the signature check has already seen.
  int64_t offset = 2;
  while (offset + 4 <= end) {
    unsigned char m[4];
    if (file.read(m, offset, 4) < 4 || m[0] != 0xFF) return;
    uint32_t k = m[1];
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (k == 0xD8 || k == 0x01 || (k >= 0xD0 && k <= 0xD7)) { offset += 2; continue; }
    // Extra FF bytes may pad a marker. One step turns FF FF E1 into FF E1 on the next round.
    if (k == 0xFF) { offset += 1; continue; }
    // At the end of the image or the start of scan data there are no more header segments to read.
    if (k == 0xD9 || k == 0xDA) return;
    // The length includes its own two bytes, so anything below 2 is invalid, and the next marker
    // lies 2 + length bytes on.
    int64_t length = be16(m + 2);
    if (length < 2) return;
    // Sixteen is the smallest useful size: 2 bytes of length, 6 of identifier and 8 of TIFF
    // header. Once an orientation is known, later EXIF segments are not consulted.
    if (k == 0xE1 && length >= 16 && !facts.orientation) {
      unsigned char tag[6];
      if (file.read(tag, offset + 4, 6) == 6 && std::memcmp(tag, "Exif\0\0", 6) == 0) {
        // The TIFF block starts after the marker, the length and the identifier, 2 + 2 + 6 bytes.
        // Its limit is the end of the segment or of the file, whichever comes first, so a false
        // length cannot reach further.
        TiffFacts exif = readTiff(file, offset + 10, std::min(offset + 2 + length, file.encodedBytes), false);
        facts.orientation = exif.orientation;
      }
    } else if (isSof(k) && length >= 8) {
      // Height comes before width in this header. The bytes 08 01 E0 02 80 03 mean 8 bits, 480
      // high, 640 wide and three components. The walk goes on afterwards, as an EXIF segment may
      // still follow.
      unsigned char sof[6];
      if (file.read(sof, offset + 4, 6) != 6) return;
      facts.depth = sof[0];
      facts.height = be16(sof + 1);
      facts.width = be16(sof + 3);
      facts.hasProperties = true;
      if (sof[5] == 1) facts.colorModel = "Gray";
      else if (sof[5] == 3) facts.colorModel = "RGB";
      else if (sof[5] == 4) facts.colorModel = "CMYK";
    }
    offset += 2 + length;
  }
}

void readPng(const OpenedVisionImage& file, ImageHeaderFacts& facts) {
  unsigned char ihdr[25];
  // The 25 bytes after the signature are the whole first chunk: length, type, 13 data bytes and
  // checksum. A PNG has to begin with it, so anything else leaves the facts unset.
  if (file.read(ihdr, 8, 25) != 25 || be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return;
  facts.width = be32(ihdr + 8);
  facts.height = be32(ihdr + 12);
  facts.depth = ihdr[16];
  unsigned colorType = ihdr[17];
  // Types 0 and 4 are gray without and with alpha. Palette images count as RGB, because their
  // palette entries are colours.
  facts.colorModel = (colorType == 0 || colorType == 4) ? "Gray" : "RGB";
  facts.hasProperties = true;
  // Chunks before the image data: an animation control chunk gives the frame count, an EXIF
  // chunk the orientation.
  int64_t offset = 33;
  const int64_t end = std::min(file.encodedBytes, kHeaderWalkLimit);
  while (offset + 8 <= end) {
    unsigned char head[8];
    if (file.read(head, offset, 8) != 8) return;
    int64_t length = be32(head);
    // The walk ends at the first image data, so a control or EXIF chunk placed after it has no
    // effect.
    if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) return;
    if (std::memcmp(head + 4, "acTL", 4) == 0 && length >= 8) {
      unsigned char frames[4];
      // A declared count of zero is raised to one, and a count above one makes read() reject the
      // file as animated.
      if (file.read(frames, offset + 8, 4) == 4) facts.frameCount = std::max<int64_t>(1, be32(frames));
    } else if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      TiffFacts exif = readTiff(file, offset + 8, std::min(offset + 8 + length, file.encodedBytes), false);
      facts.orientation = exif.orientation;
    }
    // Besides its data, a chunk takes 12 bytes: length, type and checksum. The length is held in
    // 64 bits, so even the largest one cannot wrap the offset.
    offset += 12 + length;
  }
}

// GIF data comes as runs of a size byte followed by that many bytes, and a size of zero closes the
// run. False means the file ended first.
bool skipGifSubBlocks(ByteReader& r) {
  for (;;) {
    uint32_t size;
    if (!r.u8(size)) return false;
    if (size == 0) return true;
    if (!r.skip(size)) return false;
  }
}

void readGif(const OpenedVisionImage& file, ImageHeaderFacts& facts) {
  unsigned char screen[13];
  if (file.read(screen, 0, 13) != 13) return;
  // The screen size is stored low byte first, unlike the sizes in JPEG and PNG.
  facts.width = uint32_t(screen[6]) | uint32_t(screen[7]) << 8;
  facts.height = uint32_t(screen[8]) | uint32_t(screen[9]) << 8;
  facts.depth = 8;
  facts.colorModel = "RGB";
  facts.hasProperties = true;
  ByteReader r(file, 13);
  // The low three bits n give a colour table of 2^(n+1) entries of 3 bytes, so n = 7 skips 768
  // bytes.
  if (screen[10] & 0x80) r.skip(3 * (int64_t(1) << ((screen[10] & 7) + 1)));
  int64_t frames = 0;
  for (;;) {
    uint32_t introducer;
    // Stops at the trailer byte or at the end of the file, keeping the frames counted so far.
    if (!r.u8(introducer) || introducer == 0x3B) break;
    if (introducer == 0x21) {
      uint32_t label;
      if (!r.u8(label) || !skipGifSubBlocks(r)) break;
    } else if (introducer == 0x2C) {
      unsigned char descriptor[9];
      if (!r.bytes(descriptor, 9)) break;
      // Counted as soon as the descriptor is read, so a frame whose data is cut off still counts.
      ++frames;
      if (descriptor[8] & 0x80 && !r.skip(3 * (int64_t(1) << ((descriptor[8] & 7) + 1)))) break;
      uint32_t minimumCodeSize;
      // One code-size byte comes before the compressed data, which is skipped without being
      // decoded.
      if (!r.u8(minimumCodeSize) || !skipGifSubBlocks(r)) break;
    } else {
      break;
    }
  }
  facts.frameCount = frames;
}

// An animated WebP holds one ANMF chunk per frame; a still one holds none and is one frame.
void readWebp(const OpenedVisionImage& file, ImageHeaderFacts& facts) {
  // The chunks start after the 12 bytes of "RIFF", size and "WEBP".
  ByteReader r(file, 12);
  int64_t frames = 0;
  for (;;) {
    unsigned char head[8];
    if (!r.bytes(head, 8)) break;
    const int64_t size = int64_t(uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
                                 uint32_t(head[7]) << 24);
    if (std::memcmp(head, "ANMF", 4) == 0) ++frames;
    // Chunks are padded to an even length while the stored size leaves the pad byte out: a size of
    // 5 takes 6 bytes.
    if (!r.skip(size + (size & 1))) break;
  }
  facts.frameCount = std::max<int64_t>(1, frames);
}

void readTiffFile(const OpenedVisionImage& file, ImageHeaderFacts& facts) {
  TiffFacts t = readTiff(file, 0, file.encodedBytes, true);
  // Each directory counts as one frame. A file whose first directory is unreadable has zero
  // frames, which read() refuses.
  facts.frameCount = t.ifdCount;
  if (t.ifdCount == 0) return;
  facts.hasProperties = true;
  facts.width = t.width;
  facts.height = t.height;
  facts.depth = t.depth;
  facts.orientation = t.orientation;
  if (t.photometric) {
    // Photometric values 0 and 1 are the two gray scales, one with white and one with black as
    // zero, and 5 is separated ink. Palette and other values are reported as RGB.
    if (*t.photometric <= 1) facts.colorModel = "Gray";
    else if (*t.photometric == 5) facts.colorModel = "CMYK";
    else facts.colorModel = "RGB";
  }
}

} // namespace

ImageHeaderFacts readImageHeaderFacts(const OpenedVisionImage& opened) {
  ImageHeaderFacts facts;
  unsigned char sig[16] = {};
  // A short file fills only part of sig, so each test first checks that enough bytes arrived for
  // its signature.
  size_t got = opened.read(sig, 0, sizeof(sig));
  if (got >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) {
    facts.typeIdentifier = "public.jpeg";
    readJpeg(opened, facts);
  } else if (got >= 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0) {
    facts.typeIdentifier = "public.png";
    readPng(opened, facts);
  } else if (got >= 6 && (std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0)) {
    facts.typeIdentifier = "com.compuserve.gif";
    readGif(opened, facts);
  } else if (got >= 4 && (std::memcmp(sig, "II*\0", 4) == 0 || std::memcmp(sig, "MM\0*", 4) == 0)) {
    facts.typeIdentifier = "public.tiff";
    readTiffFile(opened, facts);
  } else if (got >= 12 && std::memcmp(sig + 4, "ftyp", 4) == 0) {
    // Only the major brand, right after "ftyp", is examined. A container with another brand gets
    // no type and ends with a frame count of zero.
    std::string brand(reinterpret_cast<const char*>(sig + 8), 4);
    if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") facts.typeIdentifier = "public.heic";
    else if (brand == "hevc" || brand == "hevx") facts.typeIdentifier = "public.heics";
    else if (brand == "mif1" || brand == "msf1") facts.typeIdentifier = "public.heif";
    else if (brand == "avif" || brand == "avis") facts.typeIdentifier = "public.avif";
    // The primary image's properties, through libheif; a container it cannot read stops at the
    // properties check.
    if (facts.typeIdentifier)
      if (auto heif = readHeifFacts(opened)) {
        facts.hasProperties = true;
        facts.width = heif->width;
        facts.height = heif->height;
        facts.depth = heif->depth;
        facts.frameCount = heif->topLevelImages;
        facts.colorModel = "RGB";
      }
  } else if (got >= 12 && std::memcmp(sig, "RIFF", 4) == 0 && std::memcmp(sig + 8, "WEBP", 4) == 0) {
    facts.typeIdentifier = "org.webmproject.webp";
    readWebp(opened, facts);
  } else if (got >= 2 && sig[0] == 'B' && sig[1] == 'M') {
    // For this type, as for the later ones that only set an identifier, no size is read. The name
    // is enough for read() to say which type it refuses.
    facts.typeIdentifier = "com.microsoft.bmp";
  } else if (got >= 6 && sig[0] == 0 && sig[1] == 0 && (sig[2] == 1 || sig[2] == 2) && sig[3] == 0) {
    // An icon or cursor file holds one image per entry of its directory.
    facts.typeIdentifier = sig[2] == 1 ? "com.microsoft.ico" : "com.microsoft.cur";
    // The 16-bit directory count is stored low byte first, so bytes 03 00 mean three images.
    facts.frameCount = int64_t(sig[4]) | int64_t(sig[5]) << 8;
  } else if (got >= 4 && std::memcmp(sig, "8BPS", 4) == 0) {
    facts.typeIdentifier = "com.adobe.photoshop-image";
  } else if ((got >= 12 && std::memcmp(sig, "\0\0\0\x0CjP  \r\n\x87\n", 12) == 0) ||
             (got >= 4 && std::memcmp(sig, "\xFF\x4F\xFF\x51", 4) == 0)) {
    facts.typeIdentifier = "public.jpeg-2000";
  } else if (got >= 4 && std::memcmp(sig, "\x76\x2F\x31\x01", 4) == 0) {
    facts.typeIdentifier = "com.ilm.openexr-image";
  }
  // Bytes of no image type hold no image at all.
  if (!facts.typeIdentifier) facts.frameCount = 0;
  return facts;
}

VisionImageLimits::VisionImageLimits(int64_t maximumEncodedBytes, int64_t maximumSourcePixels,
                                     int64_t maximumSourceDimension, std::set<std::string> allowedTypeIdentifiers,
                                     int64_t maximumDecodedBytes)
    : maximumEncodedBytes(maximumEncodedBytes), maximumSourcePixels(maximumSourcePixels),
      maximumSourceDimension(maximumSourceDimension), allowedTypeIdentifiers(std::move(allowedTypeIdentifiers)),
      maximumDecodedBytes(maximumDecodedBytes) {
  require(maximumEncodedBytes > 0 && maximumSourcePixels > 0 && maximumSourceDimension > 0,
          "vision image limits must be positive");
}

VisionImageLimits VisionImageLimits::standard() {
  // A still WebP or a BMP is recognised by signature but not listed here, so read() refuses it by
  // name. At 8 bits the pixel and decoded-byte limits meet: 50000000 pixels of 4 bytes are
  // 200000000. At 16 bits the byte limit is reached first, at 25000000 pixels.
  return VisionImageLimits(67108864, 50000000, 32768,
                           {"public.jpeg", "public.png", "public.heic", "public.heif", "public.tiff",
                            "com.compuserve.gif", "public.heics"},
                           200000000);
}

std::vector<std::string> VisionImageLimits::allowedContentTypes() const {
  std::vector<std::string> out;
  // Identifiers that knownImageTypes() lacks are left out, so a custom entry in the limits is not
  // offered as a content type.
  for (const auto& id : allowedTypeIdentifiers)
    if (knownImageTypes().count(id)) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int64_t> ImageMetadataReader::decodedByteEstimate(int64_t pixels, int64_t depth) {
  if (pixels < 0 || depth < 0) return std::nullopt;
  // Assumes four components per pixel and rounds each up to whole bytes. 12000000 pixels need
  // 48000000 bytes at depth 8 and 96000000 at depth 10 or 16. Overflow or negative input gives no
  // estimate, which read() treats as too large.
  int64_t perComponent = depth <= 1 ? 1 : (depth + 7) / 8;
  int64_t r = 0;
  if (__builtin_mul_overflow(pixels, int64_t(4), &r) || __builtin_mul_overflow(r, perComponent, &r)) return std::nullopt;
  return r;
}

VisionImageMetadata ImageMetadataReader::read(const OpenedVisionImage& opened, bool verifyStreamCompleteness) const {
  ImageHeaderFacts facts = readImageHeaderFacts(opened);
  // Checked before the type, so unrecognised bytes are reported as having zero frames rather than
  // as an unsupported type.
  if (facts.frameCount != 1) throw VisionImageError::unsupportedFrameCount(facts.frameCount);
  if (!facts.typeIdentifier) throw VisionImageError::invalidMetadata("unsupported image type");
  const std::string& type = *facts.typeIdentifier;
  if (!limits.allowedTypeIdentifiers.count(type))
    throw VisionImageError::invalidMetadata("unsupported image type " + type);
  // Optional, so that a caller wanting only the header checks can leave out the test for a
  // complete stream.
  if (verifyStreamCompleteness) {
    if (type == "public.jpeg" && !opened.hasCompleteJPEGStream())
      throw VisionImageError::invalidMetadata("JPEG scan is not terminated: the file is truncated");
    if (type == "public.png" && !opened.hasCompletePNGStream())
      throw VisionImageError::invalidMetadata("PNG has no IEND chunk: the file is truncated");
  }
  if (!facts.hasProperties) throw VisionImageError::invalidMetadata("missing frame properties");
  if (!facts.width || !facts.height || *facts.width <= 0 || *facts.height <= 0)
    throw VisionImageError::invalidMetadata("missing positive pixel dimensions");
  const int64_t width = *facts.width, height = *facts.height;
  // The sides are tested before the area, so a long thin image gets the error about its side. A
  // value equal to a limit passes.
  if (width > limits.maximumSourceDimension || height > limits.maximumSourceDimension)
    throw VisionImageError::sideTooLarge(width, height, limits.maximumSourceDimension);
  int64_t pixels = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || pixels > limits.maximumSourcePixels)
    throw VisionImageError::dimensionsTooLarge(width, height, limits.maximumSourcePixels);
  // An unknown depth is taken as 8 bits for the estimate only; bitsPerComponent below keeps it
  // unset.
  const int64_t depth = facts.depth.value_or(8);
  if (depth < 0) throw VisionImageError::invalidMetadata("negative bit depth " + std::to_string(depth));
  auto estimate = decodedByteEstimate(pixels, depth);
  if (!estimate || *estimate > limits.maximumDecodedBytes)
    throw VisionImageError::decodedBytesTooLarge(width, height, limits.maximumDecodedBytes);
  // Without an orientation tag the image counts as upright. Values outside 1 to 8 are refused
  // rather than ignored.
  const int64_t orientation = facts.orientation.value_or(1);
  if (orientation < 1 || orientation > 8)
    throw VisionImageError::invalidMetadata("unsupported EXIF orientation " + std::to_string(orientation));
  VisionImageMetadata m;
  m.encodedBytes = opened.encodedBytes;
  m.encodedWidth = width;
  m.encodedHeight = height;
  // Orientations 5 to 8 include a quarter turn, which swaps the sides: 4032 × 3024 with
  // orientation 6 becomes 3024 × 4032. The geometry is computed from these oriented sides.
  const bool quarterTurn = orientation >= 5;
  m.orientedWidth = quarterTurn ? height : width;
  m.orientedHeight = quarterTurn ? width : height;
  m.orientation = orientation;
  m.bitsPerComponent = facts.depth;
  m.colorModel = facts.colorModel;
  m.typeIdentifier = type;
  return m;
}

} // namespace skerrow
