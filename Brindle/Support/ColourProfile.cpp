/*
 * Finds the colour profile inside an image file and converts decoded RGBA pixels to sRGB in place.
 * embeddedICC() recognises the container by its first bytes and lets the matching JPEG, PNG or
 * WebP walker pull out the profile, giving empty bytes when there is none it can use. One
 * convertToSRGB() opens such bytes with LittleCMS, the other builds a profile from primaries and a
 * transfer code, and both end in transform(). A false result means the pixels were left as they
 * were, either because nothing needed converting or because a step failed. The library's error
 * handler is the only shared state.
 */
#include "Support/ColourProfile.h"

#include <lcms2.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace brindle::ColourProfile {

namespace {

// The caller must have checked that four bytes are there. Widening before the shift matters: a
// byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// APP2 segments "ICC_PROFILE\0" <sequence> <count> <data>, joined in sequence order once all
// are there.
std::vector<std::uint8_t> jpegICC(const std::vector<std::uint8_t>& b) {
    std::map<int, std::pair<std::size_t, std::size_t>> chunks; // sequence -> offset, length
    int count = 0;
    std::size_t p = 2;
    while (p + 4 <= b.size()) {
        if (b[p] != 0xFF) break;
        const std::uint8_t marker = b[p + 1];
        if (marker == 0xFF) { // fill byte
            ++p;
            continue;
        }
        // These markers stand alone with no length after them, so reading one would take the next
        // marker's bytes for a length.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            p += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break; // the image data: no metadata after it
        const std::size_t length = std::size_t(b[p + 2]) << 8 | b[p + 3];
        // The length counts its own two bytes, so less than 2 is malformed. Past this test the
        // whole segment lies inside the file, which the stored offsets rely on.
        if (length < 2 || p + 2 + length > b.size()) break;
        const std::uint8_t* seg = b.data() + p + 4;
        const std::size_t segLength = length - 2;
        // Twelve bytes of tag and two of numbering come first, so more than 14 means at least one
        // byte of profile.
        if (marker == 0xE2 && segLength > 14 && std::memcmp(seg, "ICC_PROFILE\0", 12) == 0) {
            const int sequence = seg[12], total = seg[13];
            if (sequence == 0 || total == 0 || (count && total != count)) return {};
            count = total;
            chunks[sequence] = {p + 4 + 14, segLength - 14};
        }
        p += 2 + length;
    }
    // Keys in the map are unique and sorted, so the right number of them, starting at 1 and ending
    // at count, leaves no gap. Parts 1, 2 and 4 of 3 fail on the last key, parts 1 and 3 on the
    // number.
    if (!count || int(chunks.size()) != count || chunks.begin()->first != 1 || chunks.rbegin()->first != count) return {};
    std::vector<std::uint8_t> out;
    for (const auto& [sequence, span] : chunks) out.insert(out.end(), b.begin() + long(span.first), b.begin() + long(span.first + span.second));
    return out;
}

// "iCCP": a name of 1-79 bytes, a NUL, compression method 0, then a zlib stream.
std::vector<std::uint8_t> pngICC(const std::vector<std::uint8_t>& b) {
    std::size_t p = 8;
    while (p + 12 <= b.size()) {
        const std::uint32_t length = be32(b.data() + p);
        // The 12 bytes are length, type and checksum. Subtracting from the file size, which the
        // loop condition keeps from wrapping, avoids a sum that could overflow.
        if (length > b.size() - p - 12) return {};
        const std::uint8_t* type = b.data() + p + 4;
        const std::uint8_t* data = type + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return {};
        if (std::memcmp(type, "iCCP", 4) == 0) {
            const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, std::min<std::size_t>(length, 80)));
            if (!nul || nul == data) return {};
            // Steps over the name, its NUL and the method byte: a three-byte name puts the stream
            // at 5. Testing start against length first ensures that nul[1] belongs to the chunk.
            const std::size_t start = std::size_t(nul - data) + 2;
            if (start > length || nul[1] != 0) return {};
            z_stream z{};
            if (inflateInit(&z) != Z_OK) return {};
            z.next_in = const_cast<Bytef*>(data + start);
            z.avail_in = uInt(length - start);
            std::vector<std::uint8_t> out;
            std::uint8_t buffer[16384];
            int rc = Z_OK;
            // All input is supplied at once, so a stream cut short ends in an error code instead
            // of looping. The size test stops a small chunk from unpacking without bound, and only
            // a stream that reached its end within the cap is returned.
            while (rc == Z_OK) {
                z.next_out = buffer;
                z.avail_out = sizeof buffer;
                rc = inflate(&z, Z_NO_FLUSH);
                out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
                if (out.size() > maxProfileBytes) rc = Z_MEM_ERROR;
            }
            inflateEnd(&z);
            return rc == Z_STREAM_END ? out : std::vector<std::uint8_t>{};
        }
        p += 12 + length;
    }
    return {};
}

// RIFF chunks after "WEBP"; an extended file holds its profile in "ICCP".
std::vector<std::uint8_t> webpICC(const std::vector<std::uint8_t>& b) {
    std::size_t p = 12;
    while (p + 8 <= b.size()) {
        const std::uint32_t length = le32(b.data() + p + 4);
        if (length > b.size() - p - 8) return {};
        if (std::memcmp(b.data() + p, "ICCP", 4) == 0)
            return std::vector<std::uint8_t>(b.begin() + long(p + 8), b.begin() + long(p + 8 + length));
        // RIFF pads odd chunks to an even length: a payload of 5 bytes advances by 8 + 5 + 1 = 14.
        p += 8 + length + (length & 1);
    }
    return {};
}

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Borrows the source profile, which the caller closes; a null one is refused here, so callers
// needn't test it. The buffer has three colour channels, so CMYK or grey profiles are turned away.
// The exact size test guards the raw pointer arithmetic below.
bool transform(DecodedImage& image, cmsHPROFILE source) {
    if (!source || cmsGetColorSpace(source) != cmsSigRgbData) return false;
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4) return false;
    Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb) return false;
    cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_RGBA_8, srgb.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                         cmsFLAGS_COPY_ALPHA);
    if (!t) return false;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    const std::size_t step = std::size_t(1) << 20; // cmsDoTransform counts in 32 bits
    // 3,000,000 pixels go through as 1,048,576 twice and then 902,848. Input and output share one
    // layout, which lets each block be overwritten in place.
    for (std::size_t at = 0; at < pixels; at += step) {
        std::uint8_t* p = image.rgba.data() + at * 4;
        cmsDoTransform(t, p, p, cmsUInt32Number(std::min(step, pixels - at)));
    }
    cmsDeleteTransform(t);
    return true;
}

void silenceErrors() {
    // Initialising the static runs the lambda once, even when threads arrive together. With
    // messages discarded, failures show only as the null handles tested here.
    static const bool once = [] {
        cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {});
        return true;
    }();
    (void)once;
}

} // namespace

std::vector<std::uint8_t> embeddedICC(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> icc;
    if (file.size() > 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) icc = jpegICC(file);
    else if (file.size() > 8 && std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0) icc = pngICC(file);
    else if (file.size() > 12 && std::memcmp(file.data(), "RIFF", 4) == 0 && std::memcmp(file.data() + 8, "WEBP", 4) == 0)
        icc = webpICC(file);
    if (icc.size() > maxProfileBytes) icc.clear();
    return icc;
}

bool convertToSRGB(DecodedImage& image, const std::vector<std::uint8_t>& icc) {
    if (icc.empty() || icc.size() > maxProfileBytes) return false;
    silenceErrors();
    Profile source(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
    return transform(image, source.get());
}

bool convertToSRGB(DecodedImage& image, const Primaries& c) {
    const bool bt709Transfer = c.transfer == 1 || c.transfer == 6 || c.transfer == 14 || c.transfer == 15;
    if (c.transfer != 13 && !bt709Transfer) return false;
    // Compares with a tolerance because rounded file values seldom equal the constants. A red x of
    // 0.680 is 0.04 away from 0.64, so such an image goes on to be converted; primaries that all
    // match sRGB need no work.
    auto near = [](float a, double b) { return std::fabs(a - b) < 0.002; };
    if (near(c.redX, 0.64) && near(c.redY, 0.33) && near(c.greenX, 0.30) && near(c.greenY, 0.60) && near(c.blueX, 0.15) &&
        near(c.blueY, 0.06) && near(c.whiteX, 0.3127) && near(c.whiteY, 0.3290))
        return false;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    for (float v : {c.redX, c.redY, c.greenX, c.greenY, c.blueX, c.blueY, c.whiteX, c.whiteY})
        if (!(v > 0 && v < 1)) return false;
    silenceErrors();
    const cmsCIExyY white{c.whiteX, c.whiteY, 1.0};
    const cmsCIExyYTRIPLE primaries{{c.redX, c.redY, 1.0}, {c.greenX, c.greenY, 1.0}, {c.blueX, c.blueY, 1.0}};
    // The sRGB curve (IEC 61966-2-1) for both transfers, as displays show BT.709 material.
    const cmsFloat64Number curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve);
    if (!tone) return false;
    cmsToneCurve* curves[3] = {tone, tone, tone};
    Profile source(cmsCreateRGBProfile(&white, &primaries, curves));
    // The three channels share one curve, so it is freed once, after the profile has been built
    // from it.
    cmsFreeToneCurve(tone);
    return transform(image, source.get());
}

} // namespace brindle::ColourProfile
