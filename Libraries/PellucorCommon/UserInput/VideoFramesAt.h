#pragma once

// Frame-exact video sampling over the bounded FFmpeg decoder of MediaDecoding.cpp.

#include "PellucorCommon/UserInput/MediaDecoding.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace pellucor {

// Decodes the first video track and keeps, for each of the ascending `times` (seconds from the
// start), the frame shown at that time: the last frame whose presentation time is not later (the
// first frame for earlier times, the last frame for later ones). Only those frames are converted;
// memory stays that of the kept frames. Throws like decodeVideoFile.
std::vector<DecodedVideoFrame> decodeVideoFramesAt(const std::filesystem::path& path, const std::vector<double>& times,
                                                   const VideoDecodingLimits& limits = {});
// The same frames handed to `take` one at a time, in order, as they are decoded: only the frame
// being handed over is held. An exception `take` throws ends the decoding and passes on.
void forEachVideoFrameAt(const std::filesystem::path& path, const std::vector<double>& times,
                         const VideoDecodingLimits& limits, const std::function<void(DecodedVideoFrame)>& take);

} // namespace pellucor
