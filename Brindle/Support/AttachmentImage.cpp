#include "PellucorCommon/UserInput/Bitmap.h"
#include "Support/AttachmentImage.h"
#include "Support/ColourProfile.h"
#include "Support/HeifColourProfile.h"
#include "Tensor/io/JpegHuffmanCheck.h"

#include <jpeglib.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace brindle {

namespace {

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegErrorManager*>(info->err);
    std::longjmp(err->jump, 1);
}
void jpegSilent(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > AttachmentImage::maxFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return bytes;
}

bool isWebP(const std::vector<std::uint8_t>& b) {
    return b.size() > 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

bool isJpeg(const std::vector<std::uint8_t>& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool isPng(const std::vector<std::uint8_t>& b) { return b.size() > 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }

struct Chunk {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The first chunk of a type in a WebP file (RIFF: type, little-endian size, payload padded to an
// even length) or a PNG file (big-endian length, type, payload, CRC).
std::optional<Chunk> findChunk(const std::vector<std::uint8_t>& b, const char* type) {
    const bool png = isPng(b);
    const std::size_t end = b.size();
    for (std::size_t pos = png ? 8 : 12; end - pos >= 8;) {
        const std::uint8_t* h = b.data() + pos;
        const std::size_t size = png ? std::size_t(h[0]) << 24 | std::size_t(h[1]) << 16 | std::size_t(h[2]) << 8 | h[3]
                                     : std::size_t(h[4]) | std::size_t(h[5]) << 8 | std::size_t(h[6]) << 16 |
                                           std::size_t(h[7]) << 24;
        const char* name = reinterpret_cast<const char*>(png ? h + 4 : h);
        if (size > end - pos - 8) return std::nullopt;
        if (std::memcmp(name, type, 4) == 0) return Chunk{h + 8, size};
        if (png && std::memcmp(name, "IEND", 4) == 0) return std::nullopt;
        const std::size_t next = 8 + size + (png ? 4 : size % 2);
        if (next > end - pos) return std::nullopt;
        pos += next;
    }
    return std::nullopt;
}

// The EXIF orientation (1-8) a JPEG, PNG ("eXIf") or WebP ("EXIF") file states; 1 for none. A HEIF
// photo is turned by its own transformations when decoded, and its EXIF tag only repeats them.
int orientationOf(const std::vector<std::uint8_t>& b) {
    if (isJpeg(b)) return pellucor::Bitmap::jpegOrientation(b.data(), b.size());
    if (!isPng(b) && !isWebP(b)) return 1;
    const auto exif = findChunk(b, isPng(b) ? "eXIf" : "EXIF");
    if (!exif) return 1;
    // Some writers keep the "Exif\0\0" lead of a JPEG segment.
    const std::size_t lead = exif->size >= 6 && std::memcmp(exif->data, "Exif\0\0", 6) == 0 ? 6 : 0;
    return pellucor::Bitmap::exifOrientation(exif->data + lead, exif->size - lead);
}

// The first frame of an animated WebP as shown: drawn on the canvas, which starts transparent.
std::optional<DecodedImage> decodeAnimatedWebP(const std::vector<std::uint8_t>& bytes) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                               WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width == 0 ||
        info.canvas_height == 0 || std::uint64_t(info.canvas_width) * info.canvas_height > AttachmentImage::maxPixels)
        return std::nullopt;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame) return std::nullopt;
    DecodedImage image;
    image.width = int(info.canvas_width);
    image.height = int(info.canvas_height);
    image.rgba.assign(frame, frame + std::size_t(image.width) * image.height * 4);
    return image;
}

// A HEIF container ("ftyp" of heic, heix, mif1 and the other brands libheif decodes).
bool isHeif(const std::vector<std::uint8_t>& b) {
    return b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0 &&
           heif_check_filetype(b.data(), int(std::min<std::size_t>(b.size(), 1 << 20))) == heif_filetype_yes_supported;
}

// A photo of the pixel limit stored as tiles of 256 x 256 has some 1800 items.
constexpr std::size_t maxHeifItems = 4096;

// What libheif would make of a HEIF file's primary image, read from the file's boxes before it
// decodes anything. The size libheif reports is the "ispe" box, while the decoder allocates what
// the coded data declares: a grid's or overlay's output size in its own data, a coded image's
// HEVC parameter sets or AV1 sequence header; and it decodes every tile a grid lists. A file of a
// few hundred bytes can so ask for gigabytes. This reads the items (iinf), their places (iloc,
// idat), their references (iref: tiles, alpha planes) and properties (iprp: sizes, decoder
// configurations), and says whether decoding the primary image stays within the pixel limit.
class HeifLayout {
public:
    explicit HeifLayout(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {
        for (const Box& box : children({0, bytes.size()}))
            if (box.type == "meta" && box.end - box.begin >= 4) readMeta({box.begin + 4, box.end});
    }

    // The "infe" entries the file declares: libheif's reading takes time that grows with their
    // square (16384 of them, 720 KB, took 14 s), and a photo has a few dozen.
    std::size_t itemCount() const { return itemCount_; }

    // Whether the image `id` and everything decoded with it (its tiles or inputs, its alpha
    // plane) declare at most `maxPixels` each, its tiles together at most twice that.
    bool decodeFits(std::uint32_t id, std::uint64_t maxPixels) const {
        std::set<std::uint32_t> seen;
        return fits(id, maxPixels, seen, 0);
    }

private:
    struct Range {
        std::size_t begin = 0, end = 0;
    };
    struct Box {
        std::string type;
        std::size_t begin = 0, end = 0; // the payload
    };
    struct Item {
        std::string type;
        bool located = false, inIdat = false;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents; // offset, length
        std::vector<std::uint32_t> properties;                       // indices into the property list
        std::vector<std::uint32_t> derivedFrom;                      // "dimg": tiles or inputs in order
    };

    // Big-endian fields inside a range; reading past its end sets `ok` to false and gives 0.
    struct Reader {
        const std::vector<std::uint8_t>& bytes;
        std::size_t pos, end;
        bool ok = true;
        std::uint64_t read(int n) {
            if (n < 0 || n > 8 || end - pos < std::size_t(n)) {
                ok = false;
                pos = end;
                return 0;
            }
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i) v = (v << 8) | bytes[pos++];
            return v;
        }
        void skip(std::size_t n) {
            if (end - pos < n) ok = false;
            pos = end - pos < n ? end : pos + n;
        }
        std::string fourcc() {
            if (end - pos < 4) {
                ok = false;
                pos = end;
                return {};
            }
            std::string s(reinterpret_cast<const char*>(&bytes[pos]), 4);
            pos += 4;
            return s;
        }
    };

    std::vector<Box> children(Range r) const {
        std::vector<Box> out;
        std::size_t pos = r.begin;
        while (r.end - pos >= 8) {
            Reader in{bytes_, pos, r.end};
            std::uint64_t size = in.read(4);
            Box box;
            box.type = in.fourcc();
            if (size == 1) size = in.read(8);
            else if (size == 0) size = r.end - pos;
            if (!in.ok || size < in.pos - pos || size > r.end - pos) break;
            box.begin = in.pos;
            box.end = pos + std::size_t(size);
            out.push_back(box);
            pos = box.end;
        }
        return out;
    }

    Item& item(std::uint32_t id) { return items_[id]; }

    void readMeta(Range meta) {
        for (const Box& box : children(meta)) {
            Reader in{bytes_, box.begin, box.end};
            if (box.type == "iinf") {
                const int version = int(in.read(1));
                in.read(3);
                in.read(version == 0 ? 2 : 4);
                if (!in.ok) continue;
                for (const Box& infe : children({in.pos, box.end})) {
                    if (infe.type != "infe") continue;
                    ++itemCount_;
                    Reader e{bytes_, infe.begin, infe.end};
                    const int v = int(e.read(1));
                    e.read(3);
                    if (v < 2) continue; // no item type: no image
                    const auto id = std::uint32_t(e.read(v == 2 ? 2 : 4));
                    e.read(2);
                    const std::string type = e.fourcc();
                    if (e.ok) item(id).type = type;
                }
            } else if (box.type == "iloc") {
                readLocations(in);
            } else if (box.type == "idat") {
                idat_ = {box.begin, box.end};
            } else if (box.type == "iref") {
                const int version = int(in.read(1));
                in.read(3);
                if (!in.ok) continue;
                const int idSize = version == 0 ? 2 : 4;
                for (const Box& ref : children({in.pos, box.end})) {
                    if (ref.type != "dimg" && ref.type != "auxl") continue;
                    Reader r{bytes_, ref.begin, ref.end};
                    const auto from = std::uint32_t(r.read(idSize));
                    const auto count = r.read(2);
                    std::vector<std::uint32_t> to;
                    for (std::uint64_t i = 0; i < count && r.ok; ++i) to.push_back(std::uint32_t(r.read(idSize)));
                    if (!r.ok) continue;
                    if (ref.type == "dimg") {
                        auto& list = item(from).derivedFrom;
                        list.insert(list.end(), to.begin(), to.end());
                    } else {
                        for (std::uint32_t master : to) auxiliaries_[master].push_back(from);
                    }
                }
            } else if (box.type == "iprp") {
                for (const Box& part : children({box.begin, box.end})) {
                    if (part.type == "ipco") properties_ = children({part.begin, part.end});
                    else if (part.type == "ipma") readAssociations({part.begin, part.end});
                }
            }
        }
    }

    void readLocations(Reader& in) {
        const int version = int(in.read(1));
        in.read(3);
        const auto sizes = in.read(2);
        const int offsetSize = int(sizes >> 12) & 15, lengthSize = int(sizes >> 8) & 15;
        const int baseSize = int(sizes >> 4) & 15, indexSize = version >= 1 ? int(sizes & 15) : 0;
        const auto count = in.read(version < 2 ? 2 : 4);
        for (std::uint64_t i = 0; i < count && in.ok; ++i) {
            const auto id = std::uint32_t(in.read(version < 2 ? 2 : 4));
            const int method = version >= 1 ? int(in.read(2) & 15) : 0;
            const auto reference = in.read(2);
            const auto base = in.read(baseSize);
            const auto extents = in.read(2);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
            for (std::uint64_t e = 0; e < extents && in.ok; ++e) {
                in.read(indexSize);
                const auto offset = in.read(offsetSize);
                const auto length = in.read(lengthSize);
                list.emplace_back(base + offset, length);
            }
            if (!in.ok) break;
            Item& it = item(id);
            // Only data in this file or its "idat" box can be read; anything else is unknown.
            it.located = reference == 0 && (method == 0 || method == 1);
            it.inIdat = method == 1;
            it.extents = std::move(list);
        }
    }

    void readAssociations(Range r) {
        Reader in{bytes_, r.begin, r.end};
        const int version = int(in.read(1));
        const auto flags = in.read(3);
        const auto count = in.read(4);
        for (std::uint64_t i = 0; i < count && in.ok; ++i) {
            const auto id = std::uint32_t(in.read(version < 1 ? 2 : 4));
            const auto n = in.read(1);
            for (std::uint64_t a = 0; a < n && in.ok; ++a) {
                const auto v = in.read(flags & 1 ? 2 : 1);
                const auto index = std::uint32_t(v & (flags & 1 ? 0x7FFF : 0x7F));
                if (in.ok && index > 0) item(id).properties.push_back(index);
            }
        }
    }

    // The item's data (at most `limit` bytes: a descriptor is a few), or nothing when unreadable.
    std::optional<std::vector<std::uint8_t>> data(const Item& it, std::size_t limit) const {
        if (!it.located) return std::nullopt;
        const Range within = it.inIdat ? idat_ : Range{0, bytes_.size()};
        std::vector<std::uint8_t> out;
        for (const auto& [offset, length] : it.extents) {
            if (offset > within.end - within.begin || length > within.end - within.begin - offset) return std::nullopt;
            const std::size_t take = std::size_t(std::min<std::uint64_t>(length, limit - out.size()));
            const auto* p = bytes_.data() + within.begin + offset;
            out.insert(out.end(), p, p + take);
            if (out.size() == limit) break;
        }
        return out;
    }

    // The size of an item in pixels: its "ispe" box, or the largest picture its HEVC parameter
    // sets declare (in its "hvcC" box or among its coded data) when that is larger, since the
    // decoder allocates what they say; nothing when it has neither.
    std::optional<std::uint64_t> declaredSize(std::uint32_t id, const Item& it) const {
        if (const auto known = sizes_.find(id); known != sizes_.end()) return known->second;
        std::optional<std::uint64_t> size;
        auto take = [&size](std::uint64_t pixels) { size = std::max(size.value_or(0), pixels); };
        for (std::uint32_t index : it.properties) {
            if (index > properties_.size()) continue;
            const Box& property = properties_[index - 1];
            Reader in{bytes_, property.begin, property.end};
            if (property.type == "ispe") {
                in.read(4);
                const auto w = in.read(4), h = in.read(4);
                if (in.ok) take(w * h);
            } else if (property.type == "av1C") {
                if (property.end - property.begin > 4)
                    take(av1PictureSize(bytes_.data() + property.begin + 4, property.end - property.begin - 4));
            } else if (property.type == "hvcC") {
                in.skip(22);
                const auto arrays = in.read(1);
                for (std::uint64_t i = 0; i < arrays && in.ok; ++i) {
                    in.read(1);
                    const auto units = in.read(2);
                    for (std::uint64_t u = 0; u < units && in.ok; ++u) {
                        const auto length = std::size_t(in.read(2));
                        if (!in.ok || length > in.end - in.pos) break;
                        if (auto pixels = hevcPictureSize(bytes_.data() + in.pos, length)) take(*pixels);
                        in.pos += length;
                    }
                }
            }
        }
        // Parameter sets among the coded data (for HEVC each unit led by its length in 4 bytes)
        // replace those of the box.
        if (it.type == "av01")
            if (const auto coded = data(it, bytes_.size())) take(av1PictureSize(coded->data(), coded->size()));
        if (it.type == "hvc1")
            if (const auto coded = data(it, bytes_.size())) {
                for (std::size_t pos = 0; coded->size() - pos >= 4;) {
                    const std::size_t length = std::size_t(coded->at(pos)) << 24 | std::size_t(coded->at(pos + 1)) << 16 |
                                               std::size_t(coded->at(pos + 2)) << 8 | coded->at(pos + 3);
                    pos += 4;
                    if (length > coded->size() - pos) break;
                    if (auto pixels = hevcPictureSize(coded->data() + pos, length)) take(*pixels);
                    pos += length;
                }
            }
        sizes_.emplace(id, size);
        return size;
    }

    // Big-endian bits of a byte range; reading past its end sets `ok` to false and gives 0.
    struct Bits {
        const std::uint8_t* data;
        std::size_t size, bit = 0;
        bool ok = true;
        std::uint64_t operator()(int n) {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i, ++bit) {
                if (bit / 8 >= size) {
                    ok = false;
                    return 0;
                }
                v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
            }
            return v;
        }
        // Leading zeros, a one and as many bits again: 2^zeros - 1 + those bits.
        std::uint64_t golomb() {
            int zeros = 0;
            while (ok && (*this)(1) == 0)
                if (++zeros > 31) ok = false;
            return ok ? (std::uint64_t(1) << zeros) - 1 + (*this)(zeros) : 0;
        }
    };

    // The largest frame (in pixels) the AV1 sequence headers among `size` bytes of open bitstream
    // units declare, 0 when there is none.
    static std::uint64_t av1PictureSize(const std::uint8_t* data, std::size_t size) {
        std::uint64_t largest = 0;
        for (std::size_t pos = 0; pos < size;) {
            const std::uint8_t header = data[pos++];
            const int type = (header >> 3) & 15;
            if (header & 4) ++pos; // the extension byte
            std::uint64_t length = size - std::min(pos, size);
            if (header & 2) { // its size, 7 bits a byte, low bits first
                length = 0;
                for (int i = 0; i < 8 && pos < size; ++i) {
                    const std::uint8_t b = data[pos++];
                    length |= std::uint64_t(b & 0x7F) << (7 * i);
                    if (!(b & 0x80)) break;
                }
            }
            if (pos > size || length > size - pos) break;
            if (type == 1) { // a sequence header
                Bits bits{data + pos, std::size_t(length)};
                bits(3);
                bits(1);
                if (bits(1)) { // reduced: still pictures
                    bits(5);
                } else {
                    bool decoderModel = false;
                    int delayLength = 0;
                    if (bits(1)) { // timing information
                        bits(64);
                        if (bits(1)) { // ticks per picture
                            std::uint64_t zeros = 0;
                            while (bits.ok && bits(1) == 0) ++zeros;
                            if (zeros < 32) bits(int(zeros));
                        }
                        decoderModel = bits(1) != 0;
                        if (decoderModel) {
                            delayLength = int(bits(5)) + 1;
                            bits(32 + 5 + 5);
                        }
                    }
                    const bool initialDelay = bits(1) != 0;
                    const int points = int(bits(5)) + 1;
                    for (int i = 0; i < points && bits.ok; ++i) {
                        bits(12);
                        if (bits(5) > 7) bits(1);
                        if (decoderModel && bits(1)) bits(2 * delayLength + 1);
                        if (initialDelay && bits(1)) bits(4);
                    }
                }
                const int widthBits = int(bits(4)) + 1, heightBits = int(bits(4)) + 1;
                const std::uint64_t width = bits(widthBits) + 1, height = bits(heightBits) + 1;
                if (bits.ok) largest = std::max(largest, width * height);
            }
            pos += std::size_t(length);
        }
        return largest;
    }

    // The picture size (width x height in luma samples) of an HEVC sequence parameter set, or
    // nothing when the unit is no such set or is cut short.
    static std::optional<std::uint64_t> hevcPictureSize(const std::uint8_t* unit, std::size_t length) {
        if (length < 3 || ((unit[0] >> 1) & 0x3F) != 33) return std::nullopt;
        // The payload without its emulation prevention bytes (0x03 after two zero bytes); the
        // size comes within its first few dozen bytes.
        std::vector<std::uint8_t> rbsp;
        for (std::size_t i = 2, zeros = 0; i < length && rbsp.size() < 256; ++i) {
            if (zeros >= 2 && unit[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = unit[i] == 0 ? zeros + 1 : 0;
            rbsp.push_back(unit[i]);
        }
        Bits bits{rbsp.data(), rbsp.size()};
        bits(4);
        const int subLayers = int(bits(3));
        bits(1);
        bits(96); // the general profile, tier and level
        std::vector<std::pair<bool, bool>> present;
        for (int i = 0; i < subLayers; ++i) {
            const bool profile = bits(1) != 0;
            present.emplace_back(profile, bits(1) != 0);
        }
        if (subLayers > 0) bits(2 * (8 - subLayers));
        for (const auto& [profile, level] : present) bits((profile ? 88 : 0) + (level ? 8 : 0));
        bits.golomb(); // the set's id
        if (bits.golomb() == 3) bits(1);
        const auto width = bits.golomb();
        const auto height = bits.golomb();
        if (!bits.ok) return std::nullopt;
        return width * height;
    }

    // The output size a grid or overlay declares in its data, in pixels, or nothing when unreadable.
    std::optional<std::uint64_t> outputSize(const Item& it) const {
        const auto d = data(it, 32);
        if (!d) return std::nullopt;
        Reader in{*d, 0, d->size()};
        in.read(1);
        const auto flags = in.read(1);
        if (it.type == "grid") in.read(2); // rows and columns, less one
        else in.read(8);                   // the canvas's fill colour
        const int fieldSize = flags & 1 ? 4 : 2;
        const auto w = in.read(fieldSize), h = in.read(fieldSize);
        if (!in.ok) return std::nullopt;
        return w * h;
    }

    bool fits(std::uint32_t id, std::uint64_t maxPixels, std::set<std::uint32_t>& seen, int depth) const {
        if (depth > 8) return false;              // no real image nests so deep
        if (!seen.insert(id).second) return true; // counted once
        const auto found = items_.find(id);
        if (found == items_.end()) return true; // libheif found the image, its layout says nothing more
        const Item& it = found->second;
        if (auto pixels = declaredSize(id, it); pixels && *pixels > maxPixels) return false;
        if (it.type == "grid" || it.type == "iovl") {
            const auto pixels = outputSize(it);
            if (!pixels || *pixels > maxPixels) return false;
            // Each tile or input is decoded, so many of them cost as much as one huge one.
            std::uint64_t total = 0;
            for (std::uint32_t part : it.derivedFrom) {
                const auto p = items_.find(part);
                const auto size = p == items_.end() ? std::nullopt : declaredSize(part, p->second);
                total += size ? *size : 0;
                if (total > 2 * maxPixels) return false;
            }
        }
        for (std::uint32_t part : it.derivedFrom)
            if (!fits(part, maxPixels, seen, depth + 1)) return false;
        if (const auto aux = auxiliaries_.find(id); aux != auxiliaries_.end())
            for (std::uint32_t part : aux->second)
                if (!fits(part, maxPixels, seen, depth + 1)) return false;
        return true;
    }

    const std::vector<std::uint8_t>& bytes_;
    std::map<std::uint32_t, Item> items_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> auxiliaries_; // "auxl": alpha and depth planes of an image
    std::vector<Box> properties_;
    Range idat_;
    std::size_t itemCount_ = 0;
    mutable std::map<std::uint32_t, std::optional<std::uint64_t>> sizes_; // declaredSize, once an item
};

// The primary image of a HEIF file, turned as its transformations say (libheif applies them),
// at 8 bits per channel, in sRGB.
std::optional<DecodedImage> decodeHeif(const std::vector<std::uint8_t>& bytes) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return std::nullopt;
    const HeifLayout layout(bytes);
    if (layout.itemCount() > maxHeifItems) return std::nullopt;
    heif_context_set_maximum_image_size_limit(context.get(), 32768);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle, heif_image_handle_release);
    const int w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > AttachmentImage::maxPixels) return std::nullopt;
    heif_item_id primary = 0;
    if (heif_context_get_primary_image_ID(context.get(), &primary).code != heif_error_Ok ||
        !layout.decodeFits(primary, AttachmentImage::maxPixels))
        return std::nullopt;
    std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                    heif_decoding_options_free);
    if (!options) return std::nullopt;
    options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get()).code !=
            heif_error_Ok ||
        !rawImage)
        return std::nullopt;
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || iw <= 0 || ih <= 0 || stride < iw * 4 || std::uint64_t(iw) * std::uint64_t(ih) > AttachmentImage::maxPixels)
        return std::nullopt;
    DecodedImage out;
    out.width = iw;
    out.height = ih;
    out.rgba.resize(std::size_t(iw) * ih * 4);
    for (int y = 0; y < ih; ++y) std::memcpy(&out.rgba[std::size_t(y) * iw * 4], plane + std::size_t(y) * stride, std::size_t(iw) * 4);

    // Its colours: an ICC profile when there is one, else the primaries of its "nclx" box.
    ColourProfile::convertHeifToSRGB(out, handle.get());
    return out;
}

// Decodes a JPEG, letting the decoder reduce by 1/2, 1/4 or 1/8 while the longer side stays at
// least `minimumSide`: a large photo never costs its full size in memory.
std::optional<DecodedImage> decodeJpeg(const std::vector<std::uint8_t>& bytes, int minimumSide) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    DecodedImage image;
    std::vector<std::uint8_t> row;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpegErrorExit;
    err.base.emit_message = jpegSilent;
    err.base.output_message = jpegNoOutput;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    // A JPEG of one scan is decoded a few rows at a time, straight to the reduced size: only the
    // reduced picture takes memory, so a phone's 200-megapixel photo opens like any other. One of
    // several scans (progressive) holds the whole picture's coefficients until its last scan, so
    // it is held to the limit of a picture decoded at full size.
    const std::uint64_t pixels = std::uint64_t(cinfo.image_width) * cinfo.image_height;
    if (pixels == 0 || (jpeg_has_multiple_scans(&cinfo) && pixels > AttachmentImage::maxPixels)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const unsigned side = std::max(cinfo.image_width, cinfo.image_height);
    unsigned denom = 1;
    while (denom < 8 && (side + denom * 2 - 1) / (denom * 2) >= static_cast<unsigned>(std::max(1, minimumSide))) denom *= 2;
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo);
    if (std::uint64_t(cinfo.output_width) * cinfo.output_height > AttachmentImage::maxPixels) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_start_decompress(&cinfo);
    const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    const int channels = cinfo.output_components;
    image.width = w;
    image.height = h;
    image.rgba.resize(std::size_t(w) * h * 4);
    row.resize(std::size_t(w) * channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        const int y = static_cast<int>(cinfo.output_scanline);
        jpeg_read_scanlines(&cinfo, rows, 1);
        std::uint8_t* out = image.rgba.data() + std::size_t(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row.data() + std::size_t(x) * channels;
            if (cmyk) { // Adobe writes inverted CMYK
                const int k = p[3];
                out[x * 4 + 0] = static_cast<std::uint8_t>(p[0] * k / 255);
                out[x * 4 + 1] = static_cast<std::uint8_t>(p[1] * k / 255);
                out[x * 4 + 2] = static_cast<std::uint8_t>(p[2] * k / 255);
            } else if (channels == 1) {
                out[x * 4 + 0] = out[x * 4 + 1] = out[x * 4 + 2] = p[0];
            } else {
                out[x * 4 + 0] = p[0];
                out[x * 4 + 1] = p[1];
                out[x * 4 + 2] = p[2];
            }
            out[x * 4 + 3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const std::vector<std::uint8_t>& rgb, int w, int h, int quality) {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpegErrorExit;
    err.base.output_message = jpegNoOutput;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.write_JFIF_header = TRUE; // JFIF: the pixels are sRGB
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(rgb.data() + std::size_t(cinfo.next_scanline) * w * 3)};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// One axis of an area-averaging resample: for each output index, the source indices it covers
// and their weights.
struct Tap {
    int index;
    float weight;
};
std::vector<std::vector<Tap>> areaTaps(int source, int target) {
    std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(target));
    const double scale = double(source) / target;
    for (int o = 0; o < target; ++o) {
        const double a = o * scale, b = std::min<double>(source, (o + 1) * scale);
        auto& list = taps[static_cast<std::size_t>(o)];
        for (int i = static_cast<int>(std::floor(a)); i < static_cast<int>(std::ceil(b)) && i < source; ++i) {
            const double cover = std::min<double>(i + 1, b) - std::max<double>(i, a);
            if (cover > 0) list.push_back({i, static_cast<float>(cover)});
        }
        if (list.empty()) list.push_back({std::min(source - 1, static_cast<int>(a)), 1.0f});
    }
    return taps;
}

} // namespace

int AttachmentImage::jpegOrientation(const std::uint8_t* d, std::size_t size) {
    return pellucor::Bitmap::jpegOrientation(d, size);
}

DecodedImage AttachmentImage::oriented(const DecodedImage& src, int orientation) {
    if (orientation < 2 || orientation > 8) return src;
    pellucor::Bitmap image{src.width, src.height, src.rgba};
    pellucor::Bitmap upright = image.oriented(orientation);
    return DecodedImage{int(upright.width), int(upright.height), std::move(upright.rgba)};
}

DecodedImage AttachmentImage::resized(const DecodedImage& src, int width, int height) {
    if (width == src.width && height == src.height) return src;
    const auto tx = areaTaps(src.width, width), ty = areaTaps(src.height, height);
    // horizontal pass into premultiplied floats, then vertical pass
    std::vector<float> mid(std::size_t(width) * src.height * 4);
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.rgba.data() + std::size_t(y) * src.width * 4;
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0}, total = 0;
            for (const Tap& t : tx[static_cast<std::size_t>(x)]) {
                const std::uint8_t* p = row + std::size_t(t.index) * 4;
                const float a = p[3] / 255.0f * t.weight;
                acc[0] += p[0] * a, acc[1] += p[1] * a, acc[2] += p[2] * a, acc[3] += a;
                total += t.weight;
            }
            float* o = &mid[(std::size_t(y) * width + x) * 4];
            for (int c = 0; c < 4; ++c) o[c] = acc[c] / total;
        }
    }
    DecodedImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0}, total = 0;
            for (const Tap& t : ty[static_cast<std::size_t>(y)]) {
                const float* p = &mid[(std::size_t(t.index) * width + x) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weight;
                total += t.weight;
            }
            std::uint8_t* o = &out.rgba[(std::size_t(y) * width + x) * 4];
            const float alpha = acc[3] / total;
            for (int c = 0; c < 3; ++c)
                o[c] = alpha > 0 ? static_cast<std::uint8_t>(std::clamp(acc[c] / total / alpha + 0.5f, 0.0f, 255.0f)) : 0;
            o[3] = static_cast<std::uint8_t>(std::clamp(alpha * 255.0f + 0.5f, 0.0f, 255.0f));
        }
    }
    return out;
}

std::optional<DecodedImage> AttachmentImage::decodeFull(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() > maxFileBytes) return std::nullopt;
    if (isHeif(bytes)) return decodeHeif(bytes);
    int w = 0, h = 0, n = 0;
    if (isWebP(bytes)) {
        if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0 ||
            std::uint64_t(w) * std::uint64_t(h) > maxPixels)
            return std::nullopt;
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
        if (features.has_animation) return decodeAnimatedWebP(bytes);
        std::uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
        if (!pixels) return std::nullopt;
        DecodedImage image;
        image.width = w;
        image.height = h;
        image.rgba.assign(pixels, pixels + std::size_t(w) * h * 4);
        WebPFree(pixels);
        return image;
    }
    const int len = static_cast<int>(bytes.size());
    if (!tensor::imageDecoderInputFits(bytes.data(), bytes.size())) return std::nullopt;
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n)) return std::nullopt;
    if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > maxPixels) return std::nullopt;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), len, &w, &h, &n, 4);
    if (!pixels) return std::nullopt;
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rgba.assign(pixels, pixels + std::size_t(w) * h * 4);
    stbi_image_free(pixels);
    return image;
}

std::optional<std::pair<int, int>> AttachmentImage::declaredSize(const std::vector<std::uint8_t>& bytes) {
    int w = 0, h = 0, n = 0;
    if (bytes.empty() || bytes.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
    // A PNG's header is read here: stb_image refuses to describe one of more than a gigabyte.
    static constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= 24 && std::equal(pngSignature, pngSignature + 8, bytes.begin()) &&
        std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) {
        auto be32 = [&](std::size_t at) {
            return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
                   std::uint32_t(bytes[at + 3]);
        };
        const std::uint32_t width = be32(16), height = be32(20);
        if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
        return std::make_pair(int(width), int(height));
    }
    const bool known = isWebP(bytes) ? WebPGetInfo(bytes.data(), bytes.size(), &w, &h) != 0
                                     : stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n) != 0;
    if (!known || w <= 0 || h <= 0) return std::nullopt;
    return std::make_pair(w, h);
}

std::optional<DecodedImage> AttachmentImage::loadOrientedImage(const std::filesystem::path& url, double maxDimension) {
    const auto bytes = readFile(url);
    if (!bytes) return std::nullopt;
    return loadOrientedImage(*bytes, maxDimension);
}

std::optional<DecodedImage> AttachmentImage::loadOrientedImage(const std::vector<std::uint8_t>& bytes, double maxDimension) {
    int w = 0, h = 0, n = 0;
    if (isHeif(bytes)) {
        auto image = decodeHeif(bytes);
        if (!image) return std::nullopt;
        const double side = std::max(image->width, image->height);
        const double limit = std::isnan(maxDimension) || maxDimension < 1 ? 1 : std::min(maxDimension, side);
        if (side > limit) {
            const double scale = std::floor(limit) / side;
            image = resized(*image, std::max(1, static_cast<int>(std::lround(image->width * scale))),
                            std::max(1, static_cast<int>(std::lround(image->height * scale))));
        }
        return image;
    }
    const int orientation = orientationOf(bytes);
    if (!tensor::imageDecoderInputFits(bytes.data(), bytes.size())) return std::nullopt;
    const bool known = isWebP(bytes) ? WebPGetInfo(bytes.data(), bytes.size(), &w, &h) != 0
                                      : stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n) != 0;
    if (!known) return std::nullopt;
    const double m = std::max(w, h);
    double limit = maxDimension;
    if (m > 0 && m < maxDimension) limit = m;
    if (!(limit >= 1)) limit = 1; // also catches NaN
    const int maxSize = static_cast<int>(std::min(std::floor(limit), 1e9));
    std::optional<DecodedImage> image = isJpeg(bytes) ? decodeJpeg(bytes, maxSize) : decodeFull(bytes);
    if (!image) return std::nullopt;
    const int side = std::max(image->width, image->height);
    if (side > maxSize) {
        const double scale = double(maxSize) / side;
        image = resized(*image, std::max(1, static_cast<int>(std::lround(image->width * scale))),
                        std::max(1, static_cast<int>(std::lround(image->height * scale))));
    }
    // Colours to sRGB after the reduction: the same result for a fraction of the pixels.
    ColourProfile::convertToSRGB(*image, ColourProfile::embeddedICC(bytes));
    return oriented(*image, orientation);
}

std::optional<std::vector<std::uint8_t>> AttachmentImage::jpegData(const DecodedImage& image, double maxDimension,
                                                                   double quality) {
    const int w = image.width, h = image.height;
    if (w <= 0 || h <= 0 || image.rgba.size() != std::size_t(w) * h * 4) return std::nullopt;
    const double side = std::max(w, h);
    const double scale = maxDimension < side ? maxDimension / side : 1.0;
    if (!(scale > 0)) return std::nullopt; // a zero, negative or NaN limit gives no image
    const int W = std::max(1, static_cast<int>(std::floor(scale * w)));
    const int H = std::max(1, static_cast<int>(std::floor(scale * h)));
    const DecodedImage scaled = resized(image, W, H);
    std::vector<std::uint8_t> rgb(std::size_t(W) * H * 3);
    for (std::size_t i = 0, n = std::size_t(W) * H; i < n; ++i) {
        const std::uint8_t* p = &scaled.rgba[i * 4];
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = static_cast<std::uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
    const int q = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.8 : quality, 0.0, 1.0) * 100));
    return encodeJpeg(rgb, W, H, std::max(1, q));
}

std::optional<std::vector<std::uint8_t>> AttachmentImage::jpegData(const std::filesystem::path& url,
                                                                   double maxDimension, double quality) {
    const auto bytes = readFile(url);
    if (!bytes) return std::nullopt;
    return jpegData(*bytes, maxDimension, quality);
}

std::optional<std::vector<std::uint8_t>> AttachmentImage::jpegData(const std::vector<std::uint8_t>& bytes,
                                                                   double maxDimension, double quality) {
    if (auto image = loadOrientedImage(bytes, maxDimension)) return jpegData(*image, maxDimension, quality);
    // the general loader: the whole file at its natural size, no orientation (a HEIF file has
    // already had it: loadOrientedImage decodes HEIF as decodeFull does)
    if (!isHeif(bytes))
        if (auto image = decodeFull(bytes)) {
            ColourProfile::convertToSRGB(*image, ColourProfile::embeddedICC(bytes));
            return jpegData(*image, maxDimension, quality);
        }
    return std::nullopt;
}

} // namespace brindle
