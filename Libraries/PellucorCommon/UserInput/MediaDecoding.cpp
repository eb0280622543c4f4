#include "PellucorCommon/UserInput/MediaDecoding.h"

#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>

namespace pellucor {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsCloser {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

struct OpenStream {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    int index = -1;
};

// Opens the file and the decoder of its best stream of the given type; `found` is false when the
// file has no such stream.
OpenStream openStream(const std::filesystem::path& path, AVMediaType type, bool& found) {
    found = false;
    AVFormatContext* raw = nullptr;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw UserInputError::unableToLoad(path);
    if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    OpenStream s;
    s.format.reset(raw);
    if (int rc = avformat_find_stream_info(raw, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    const AVCodec* decoder = nullptr;
    int index = av_find_best_stream(raw, type, -1, -1, &decoder, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) return s;
    if (index < 0 || !decoder) throw UserInputError::decodingFailed(path, index < 0 ? errorText(index) : "no decoder");
    found = true;
    s.index = index;
    s.codec.reset(avcodec_alloc_context3(decoder));
    if (!s.codec) throw UserInputError::decodingFailed(path, "out of memory");
    if (int rc = avcodec_parameters_to_context(s.codec.get(), raw->streams[index]->codecpar); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    s.codec->thread_count = 1;
    if (int rc = avcodec_open2(s.codec.get(), decoder, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    return s;
}

// Feeds packets of the stream to the decoder and calls onFrame for each decoded frame (also
// while draining at the end). onFrame returns false to stop early.
template <typename OnFrame>
void decodeFrames(const std::filesystem::path& path, OpenStream& s, OnFrame&& onFrame) {
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) throw UserInputError::decodingFailed(path, "out of memory");
    auto receiveAll = [&]() -> bool {
        while (true) {
            int rc = avcodec_receive_frame(s.codec.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) throw UserInputError::decodingFailed(path, errorText(rc));
            bool go = onFrame(frame.get());
            av_frame_unref(frame.get());
            if (!go) return false;
        }
    };
    while (true) {
        int rc = av_read_frame(s.format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) throw UserInputError::decodingFailed(path, errorText(rc));
        if (packet->stream_index == s.index) {
            int sent = avcodec_send_packet(s.codec.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet is skipped; the decoder resynchronises on the next one.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                throw UserInputError::decodingFailed(path, errorText(sent));
            if (!receiveAll()) return;
        } else {
            av_packet_unref(packet.get());
        }
    }
    avcodec_send_packet(s.codec.get(), nullptr);
    receiveAll();
}

} // namespace

std::vector<float> decodeAudioFile(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
                                   const AudioDecodingLimits& limits) {
    if (!(sampleRate >= 1 && sampleRate <= 768000) || channels < 1 || channels > 64)
        throw UserInputError::decodingFailed(path, "unsupported output sample rate or channel count");
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_AUDIO, found);
    if (!found) throw UserInputError::noAudioData(path);
    AVCodecContext* codec = s.codec.get();

    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, static_cast<int>(channels));
    AVChannelLayout inLayout;
    if (codec->ch_layout.nb_channels > 0) {
        av_channel_layout_copy(&inLayout, &codec->ch_layout);
    } else {
        av_channel_layout_default(&inLayout, 1);
    }
    const int outRate = static_cast<int>(std::lround(sampleRate));
    SwrContext* rawSwr = nullptr;
    int rc = swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout, codec->sample_fmt,
                                 codec->sample_rate > 0 ? codec->sample_rate : outRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, SwrCloser> swr(rawSwr);
    if (rc < 0 || !swr || swr_init(swr.get()) < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");

    const double maxFrames = limits.maximumDurationSeconds * outRate;
    std::vector<float> samples;
    auto append = [&](const uint8_t** input, int inputCount) {
        int capacity = swr_get_out_samples(swr.get(), inputCount);
        if (capacity < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");
        if (capacity == 0) return;
        std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
        if (static_cast<double>(frames) + capacity > maxFrames + outRate)
            throw UserInputError::mediaLimitExceeded(path, "audio duration");
        std::size_t old = samples.size();
        samples.resize(old + static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
        uint8_t* out = reinterpret_cast<uint8_t*>(samples.data() + old);
        int got = swr_convert(swr.get(), &out, capacity, input, inputCount);
        if (got < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");
        samples.resize(old + static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
    };
    decodeFrames(path, s, [&](AVFrame* frame) {
        if (frame->sample_rate != codec->sample_rate && frame->sample_rate > 0 && codec->sample_rate > 0)
            throw UserInputError::decodingFailed(path, "the sample rate changes within the stream");
        append(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        return true;
    });
    append(nullptr, 0);
    if (static_cast<double>(samples.size() / static_cast<std::size_t>(channels)) > maxFrames)
        throw UserInputError::mediaLimitExceeded(path, "audio duration");
    return samples;
}

VideoInfo probeVideoFile(const std::filesystem::path& path) {
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_VIDEO, found);
    if (!found) throw UserInputError::decodingFailed(path, "no video track");
    VideoInfo info;
    info.width = s.codec->width;
    info.height = s.codec->height;
    AVStream* stream = s.format->streams[s.index];
    if (stream->duration > 0) info.durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (s.format->duration > 0) info.durationSeconds = static_cast<double>(s.format->duration) / AV_TIME_BASE;
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) info.framesPerSecond = av_q2d(stream->avg_frame_rate);
    return info;
}

std::vector<DecodedVideoFrame> decodeVideoFile(const std::filesystem::path& path, std::optional<double> framesPerSecond,
                                               const VideoDecodingLimits& limits) {
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_VIDEO, found);
    if (!found) throw UserInputError::decodingFailed(path, "no video track");
    AVStream* stream = s.format->streams[s.index];
    double duration = 0;
    if (stream->duration > 0) duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (s.format->duration > 0) duration = static_cast<double>(s.format->duration) / AV_TIME_BASE;
    if (duration > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
    auto checkSize = [&](std::int64_t w, std::int64_t h) {
        if (w <= 0 || h <= 0) throw UserInputError::decodingFailed(path, "invalid frame size");
        if (w * h > limits.maximumPixelsPerFrame) throw UserInputError::mediaLimitExceeded(path, "frame size");
    };
    if (s.codec->width > 0 && s.codec->height > 0) checkSize(s.codec->width, s.codec->height);

    const double interval = framesPerSecond && *framesPerSecond > 0 ? 1.0 / *framesPerSecond : 0.0;
    std::vector<DecodedVideoFrame> frames;
    std::unique_ptr<SwsContext, SwsCloser> sws(nullptr);
    double nextTime = 0;
    std::int64_t decodedCount = 0;
    const double timeBase = av_q2d(stream->time_base);
    decodeFrames(path, s, [&](AVFrame* frame) {
        checkSize(frame->width, frame->height);
        std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        double t = pts != AV_NOPTS_VALUE ? static_cast<double>(pts - (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0)) * timeBase
                                         : static_cast<double>(decodedCount) * (interval > 0 ? interval : 0.04);
        ++decodedCount;
        if (t > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
        if (interval > 0 && t + 1e-9 < nextTime) return true;
        if (static_cast<std::int64_t>(frames.size()) >= limits.maximumFrames)
            throw UserInputError::mediaLimitExceeded(path, "frame count");
        sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws) throw UserInputError::decodingFailed(path, "cannot convert its frames");
        DecodedVideoFrame out;
        out.image.width = frame->width;
        out.image.height = frame->height;
        out.image.rgba.resize(static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 4);
        uint8_t* dst[4] = {out.image.rgba.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        out.timeSeconds = t;
        frames.push_back(std::move(out));
        if (interval > 0) nextTime = t + interval;
        return true;
    });
    return frames;
}


std::vector<DecodedVideoFrame> decodeVideoFramesAt(const std::filesystem::path& path, const std::vector<double>& times,
                                                   const VideoDecodingLimits& limits) {
    if (static_cast<std::int64_t>(times.size()) > limits.maximumFrames)
        throw UserInputError::mediaLimitExceeded(path, "frame count");
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_VIDEO, found);
    if (!found) throw UserInputError::decodingFailed(path, "no video track");
    AVStream* stream = s.format->streams[s.index];
    double duration = 0;
    if (stream->duration > 0) duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (s.format->duration > 0) duration = static_cast<double>(s.format->duration) / AV_TIME_BASE;
    if (duration > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
    auto checkSize = [&](std::int64_t w, std::int64_t h) {
        if (w <= 0 || h <= 0) throw UserInputError::decodingFailed(path, "invalid frame size");
        if (w * h > limits.maximumPixelsPerFrame) throw UserInputError::mediaLimitExceeded(path, "frame size");
    };
    if (s.codec->width > 0 && s.codec->height > 0) checkSize(s.codec->width, s.codec->height);

    std::vector<DecodedVideoFrame> frames;
    std::unique_ptr<SwsContext, SwsCloser> sws(nullptr);
    std::unique_ptr<AVFrame, FrameCloser> previous;
    double previousTime = 0;
    std::size_t next = 0;
    std::int64_t decodedCount = 0;
    const double timeBase = av_q2d(stream->time_base);
    auto keep = [&](const AVFrame* frame, double t) {
        sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws) throw UserInputError::decodingFailed(path, "cannot convert its frames");
        DecodedVideoFrame out;
        out.image.width = frame->width;
        out.image.height = frame->height;
        out.image.rgba.resize(static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(frame->height) * 4);
        uint8_t* dst[4] = {out.image.rgba.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {frame->width * 4, 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        out.timeSeconds = t;
        frames.push_back(std::move(out));
    };
    decodeFrames(path, s, [&](AVFrame* frame) {
        checkSize(frame->width, frame->height);
        std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        double t = pts != AV_NOPTS_VALUE ? static_cast<double>(pts - (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0)) * timeBase
                                         : static_cast<double>(decodedCount) * 0.04;
        ++decodedCount;
        if (t > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
        // Every time before this frame is answered by the frame before it (or, before the first
        // frame, by this one).
        while (next < times.size() && times[next] + 1e-9 < t) {
            if (previous) keep(previous.get(), previousTime);
            else keep(frame, t);
            ++next;
        }
        if (next >= times.size()) return false;
        previous.reset(av_frame_clone(frame));
        if (!previous) throw UserInputError::decodingFailed(path, "out of memory");
        previousTime = t;
        return true;
    });
    for (; next < times.size() && previous; ++next) keep(previous.get(), previousTime);
    return frames;
}

} // namespace pellucor
