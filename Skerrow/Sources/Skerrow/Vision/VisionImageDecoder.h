#pragma once
// Full-size decoding of a checked image file: the upright image (EXIF orientation applied) as
// 8-bit RGBA composited over opaque white. Only called after the header checks passed.
#include "Skerrow/Vision/ImageMetadataReader.h"

#include <cstdint>

namespace skerrow {

/// Decodes `opened` into `destination` (orientedWidth × orientedHeight × 4 bytes, tight rows);
/// throws VisionImageError::decodeFailed when the decoder fails or its size disagrees with the
/// headers.
void decodeUprightRGBA(const OpenedVisionImage& opened, const VisionImageMetadata& metadata, uint8_t* destination);

} // namespace skerrow
