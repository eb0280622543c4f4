#pragma once

// Bounded decoding of audio and video files through FFmpeg's libraries. Every limit that a file
// could push (duration, frame count, frame size, decoded samples) is checked and reported as a
// UserInputError; malformed files never crash or grow memory without bound.

#include "PellucorCommon/UserInput/Bitmap.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pellucor {

struct AudioDecodingLimits {
    double maximumDurationSeconds = 3 * 60 * 60; // three hours
};

// Decodes the first audio track to interleaved 32-bit float samples at the given rate and channel
// count. Throws noAudioData when the file has no audio track.
std::vector<float> decodeAudioFile(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
                                   const AudioDecodingLimits& limits = {});

struct VideoDecodingLimits {
    double maximumDurationSeconds = 60 * 60; // one hour
    std::int64_t maximumFrames = 4096;       // frames kept
    std::int64_t maximumPixelsPerFrame = 8192LL * 8192;
};

struct DecodedVideoFrame {
    Bitmap image;
    double timeSeconds = 0; // presentation time
};

// Decodes the first video track to RGBA frames, turned as the track's display matrix turns them
// (a portrait phone video comes upright). With a sampling rate, only frames at least
// 1/framesPerSecond apart are kept.
std::vector<DecodedVideoFrame> decodeVideoFile(const std::filesystem::path& path,
                                               std::optional<double> framesPerSecond = std::nullopt,
                                               const VideoDecodingLimits& limits = {});

struct VideoInfo {
    std::int64_t width = 0, height = 0;
    double durationSeconds = 0; // 0 when unknown
    double framesPerSecond = 0; // 0 when unknown
};
VideoInfo probeVideoFile(const std::filesystem::path& path);

} // namespace pellucor
