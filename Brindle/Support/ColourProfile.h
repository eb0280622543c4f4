#pragma once

// Colour management of attached images: the ICC profile a JPEG, PNG or WebP file carries, and the
// conversion of decoded pixels from a profile (or from the primaries a HEIF photo declares) to
// sRGB, the space the JPEG a message carries is read in. A wide-gamut photo (Display P3, Adobe
// RGB) would otherwise look washed out or shifted. Profiles come from outside: every length is
// checked, and a profile that can't be read, or isn't an RGB one, leaves the pixels as they are.

#include "Support/DecodedImage.h"

#include <cstdint>
#include <vector>

namespace brindle::ColourProfile {

// Larger embedded profiles are ignored (real ones are a few kilobytes, at most a few hundred).
inline constexpr std::size_t maxProfileBytes = 4u << 20;

// The ICC profile embedded in JPEG (APP2 "ICC_PROFILE" segments, in sequence), PNG ("iCCP") or
// WebP ("ICCP") bytes; empty when there is none or it can't be read.
std::vector<std::uint8_t> embeddedICC(const std::vector<std::uint8_t>& file);

// Converts straight-alpha RGBA pixels from the profile to sRGB in place; false (pixels untouched)
// when the profile can't be used.
bool convertToSRGB(DecodedImage& image, const std::vector<std::uint8_t>& icc);

// The colour space of a HEIF's "nclx" box: chromaticities of the primaries and white point, and
// a transfer curve (ISO/IEC 23091-2 codes).
struct Primaries {
    float redX, redY, greenX, greenY, blueX, blueY, whiteX, whiteY;
    int transfer = 13; // 13: sRGB; 1, 6, 14, 15: BT.709 (shown as sRGB); others are not converted
};
// Converts from those primaries to sRGB in place; false when there is nothing to do (sRGB or
// BT.709 primaries already) or the transfer isn't one we convert (PQ and HLG HDR).
bool convertToSRGB(DecodedImage& image, const Primaries& primaries);

} // namespace brindle::ColourProfile
