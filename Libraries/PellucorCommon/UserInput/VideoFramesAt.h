#pragma once

// Frame-exact video sampling over the bounded FFmpeg decoder of MediaDecoding.cpp.

#include "PellucorCommon/UserInput/MediaDecoding.h"

#include <filesystem>
#include <vector>

namespace pellucor {

// Decodes the first video track and keeps, for each of the ascending `times` (seconds from the
// start), the frame shown at that time: the last frame whose presentation time is not later (the
// first frame for earlier times, the last frame for later ones). Only those frames are converted;
// memory stays that of the kept frames. Throws like decodeVideoFile.
std::vector<DecodedVideoFrame> decodeVideoFramesAt(const std::filesystem::path& path, const std::vector<double>& times,
                                                   const VideoDecodingLimits& limits = {});

} // namespace pellucor
