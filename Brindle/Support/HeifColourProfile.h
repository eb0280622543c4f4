#pragma once

// The colours a HEIF image declares, matched into sRGB: its ICC profile when it has one, else the
// primaries of its "nclx" box. Header-only, for the code that already decodes through libheif
// (the attachment intake and the engine's vision preprocessor).

#include "Support/ColourProfile.h"

#include <libheif/heif.h>

#include <vector>

namespace brindle::ColourProfile {

// Converts `image`, decoded from `handle`, to sRGB in place; false (pixels untouched) when the
// image declares nothing that needs converting or can be used.
inline bool convertHeifToSRGB(DecodedImage& image, const heif_image_handle* handle) {
    const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
    if (iccSize > 0 && iccSize <= maxProfileBytes) {
        std::vector<std::uint8_t> icc(iccSize);
        if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok &&
            convertToSRGB(image, icc))
            return true;
    }
    heif_color_profile_nclx* nclx = nullptr;
    bool converted = false;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
        const Primaries primaries{nclx->color_primary_red_x,   nclx->color_primary_red_y,
                                  nclx->color_primary_green_x, nclx->color_primary_green_y,
                                  nclx->color_primary_blue_x,  nclx->color_primary_blue_y,
                                  nclx->color_primary_white_x, nclx->color_primary_white_y,
                                  int(nclx->transfer_characteristics)};
        converted = convertToSRGB(image, primaries);
    }
    heif_nclx_color_profile_free(nclx);
    return converted;
}

} // namespace brindle::ColourProfile
