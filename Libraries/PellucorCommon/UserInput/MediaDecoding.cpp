/*
 * Decodes audio files to interleaved float samples and video files to timed RGBA frames through
 * FFmpeg, whose functions are called by pointers looked up at run time. The public functions all
 * go through openStream, which checks that the libraries loaded and returns the container and
 * decoder owned together. decodeFrames then pumps packets through that pair and lends each decoded
 * frame to a callback, which resamples it, converts it or ends the loop. Limits are tested on what
 * the headers claim and again on what is really decoded. Failures found on the way are thrown as
 * UserInputError, and the owning pointers release the FFmpeg objects.
 */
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
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <dlfcn.h>

namespace pellucor {

namespace {

// FFmpeg's libraries bring about 130 shared libraries with them (codecs, network and crypto
// libraries); linked in, every program with this library paid for loading and relocating them at
// start, though most never decode a media file. They are opened when the first file is decoded.
struct FFmpeg {
// One list drives both the pointer members and their lookup, so the two cannot drift apart. A
// function called through ff() has to be listed here with the library that exports it. Inline
// header helpers such as av_q2d need no entry.
#define PELLUCOR_FFMPEG_FUNCTIONS(X) \
    X(avutil, av_strerror) \
    X(avutil, av_frame_alloc) \
    X(avutil, av_frame_free) \
    X(avutil, av_frame_unref) \
    X(avutil, av_frame_clone) \
    X(avutil, av_channel_layout_default) \
    X(avutil, av_channel_layout_copy) \
    X(avutil, av_channel_layout_uninit) \
    X(swresample, swr_alloc_set_opts2) \
    X(swresample, swr_init) \
    X(swresample, swr_free) \
    X(swresample, swr_get_out_samples) \
    X(swresample, swr_convert) \
    X(swscale, sws_getCachedContext) \
    X(swscale, sws_freeContext) \
    X(swscale, sws_scale) \
    X(avcodec, avcodec_alloc_context3) \
    X(avcodec, avcodec_parameters_to_context) \
    X(avcodec, avcodec_open2) \
    X(avcodec, avcodec_free_context) \
    X(avcodec, avcodec_send_packet) \
    X(avcodec, avcodec_receive_frame) \
    X(avcodec, av_packet_alloc) \
    X(avcodec, av_packet_free) \
    X(avcodec, av_packet_unref) \
    X(avformat, avformat_open_input) \
    X(avformat, avformat_find_stream_info) \
    X(avformat, av_find_best_stream) \
    X(avformat, av_stream_get_side_data) \
    X(avformat, avformat_close_input) \
    X(avformat, av_read_frame)
// The type comes from the declaration in the FFmpeg header, so calls are type-checked as usual.
// decltype does not evaluate its operand, so naming the function here creates no link dependency
// on the library.
#define PELLUCOR_FFMPEG_MEMBER(lib, name) decltype(&::name) name = nullptr;
    PELLUCOR_FFMPEG_FUNCTIONS(PELLUCOR_FFMPEG_MEMBER)
#undef PELLUCOR_FFMPEG_MEMBER
    std::string error; // why the libraries could not be opened; empty when they were
};

// Opens each library by the major version of the headers built against (so its interface is
// the one compiled for), dependencies first; the handles stay open for the life of the process.
FFmpeg loadFFmpeg() {
    // Failure is reported through `error`, not thrown. After an early return some or all of the
    // pointers are still null, so nothing but `error` may be used then.
    FFmpeg f;
    struct Library {
        const char* key;
        const char* soname;
        void* handle;
    } libraries[] = {
        {"avutil", "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), nullptr},
        {"swresample", "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR), nullptr},
        {"swscale", "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR), nullptr},
        {"avcodec", "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), nullptr},
        {"avformat", "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), nullptr},
    };
    for (auto& l : libraries) {
        // RTLD_NOW resolves the library's symbols at once, so an unusable library fails here with
        // a message and not in the middle of decoding. RTLD_LOCAL keeps its symbols out of the
        // lookup of libraries loaded later.
        l.handle = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            const char* why = dlerror();
            f.error = std::string("cannot open ") + l.soname + (why ? std::string(": ") + why : std::string());
            return f;
        }
    }
    // The keys in the table above have to match the first column of the function list. A name
    // listed under a new library needs a row there too.
    auto handle = [&](std::string_view key) {
        for (auto& l : libraries)
            if (key == l.key) return l.handle;
        return static_cast<void*>(nullptr);
    };
// For (avutil, av_strerror) this looks up "av_strerror" in the handle of "avutil", and on failure
// sets the text "libavutil has no av_strerror". The first missing function ends the load.
#define PELLUCOR_FFMPEG_LOOKUP(lib, name)                                                        \
    f.name = reinterpret_cast<decltype(f.name)>(dlsym(handle(#lib), #name));                 \
    if (!f.name) {                                                                              \
        f.error = "lib" #lib " has no " #name;                                                  \
        return f;                                                                               \
    }
    PELLUCOR_FFMPEG_FUNCTIONS(PELLUCOR_FFMPEG_LOOKUP)
#undef PELLUCOR_FFMPEG_LOOKUP
#undef PELLUCOR_FFMPEG_FUNCTIONS
    return f;
}

// The functions, loaded on first use; openStream checks `error` before anything else calls them.
const FFmpeg& ff() {
    // The language runs this initialisation once, even when several threads arrive together. A
    // failed load is kept as well: later calls see the same `error` and do not try again.
    static const FFmpeg f = loadFFmpeg();
    return f;
}

// FFmpeg's closing functions mostly take the address of the pointer so that they can null it. The
// closers pass the address of their own parameter, since unique_ptr has already given the pointer
// up.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { ff().avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { ff().swr_free(&s); }
};
// Unlike the others, this function takes the pointer itself.
struct SwsCloser {
    void operator()(SwsContext* s) const { ff().sws_freeContext(s); }
};

// The frame as tightly packed RGBA. The converter writes whole vector blocks, past the end of a
// row and of the last one: it gets rows of a 64-byte aligned stride, from a 64-byte aligned start,
// with a spare row below, and the pixels are then copied out row by row.
Bitmap toRGBA(SwsContext* sws, const AVFrame* frame) {
    constexpr std::size_t align = 64;
    const std::size_t row = static_cast<std::size_t>(frame->width) * 4;
    // Rounds the row up to a multiple of 64: a width of 10 gives a row of 40 bytes and a stride of
    // 64, a width of 17 gives 68 and 128.
    const std::size_t stride = (row + align - 1) / align * align;
    const std::size_t rows = static_cast<std::size_t>(frame->height);
    std::vector<std::uint8_t> scratch(stride * (rows + 1) + align);
    const auto start = reinterpret_cast<std::uintptr_t>(scratch.data());
    // Moves the start up to the next 64-byte boundary; the extra `align` bytes in scratch pay for
    // the shift. An address 16 past a boundary moves by 48. The outer remainder turns a shift of
    // 64 into 0 when the address is aligned already.
    std::uint8_t* base = scratch.data() + ((align - start % align) % align);
    // RGBA is a packed format, so only the first of the four planes is used.
    uint8_t* dst[4] = {base, nullptr, nullptr, nullptr};
    int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    ff().sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    Bitmap image;
    image.width = frame->width;
    image.height = frame->height;
    image.rgba.resize(row * rows);
    for (std::size_t y = 0; y < rows; ++y) std::memcpy(image.rgba.data() + y * row, base + y * stride, row);
    return image;
}

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Owns the container and the decoder for one stream. AVStream pointers taken from `format` are
// valid only while this object lives. `index` stays -1 and `codec` null when no stream of the
// wanted type was found, so callers test `found` before they touch the codec.
struct OpenStream {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    int index = -1;
};

// Opens the file and the decoder of its best stream of the given type; `found` is false when the
// file has no such stream.
OpenStream openStream(const std::filesystem::path& path, AVMediaType type, bool& found) {
    found = false;
    // This has to come before the first FFmpeg call, because the function pointers may be null
    // when the load failed. Even errorText would call through one of them.
    if (!ff().error.empty()) throw UserInputError::decodingFailed(path, ff().error);
    AVFormatContext* raw = nullptr;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw UserInputError::unableToLoad(path);
    if (int rc = ff().avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    OpenStream s;
    // Ownership passes to `s` before the next call that can fail, so the throws below close the
    // file. When avformat_open_input itself fails there is no context left to release.
    s.format.reset(raw);
    if (int rc = ff().avformat_find_stream_info(raw, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    const AVCodec* decoder = nullptr;
    int index = ff().av_find_best_stream(raw, type, -1, -1, &decoder, 0);
    // A missing stream is an ordinary answer, left to the caller to word as an error. A stream
    // that exists without a usable decoder throws on the next line.
    if (index == AVERROR_STREAM_NOT_FOUND) return s;
    if (index < 0 || !decoder) throw UserInputError::decodingFailed(path, index < 0 ? errorText(index) : "no decoder");
    found = true;
    s.index = index;
    s.codec.reset(ff().avcodec_alloc_context3(decoder));
    if (!s.codec) throw UserInputError::decodingFailed(path, "out of memory");
    if (int rc = ff().avcodec_parameters_to_context(s.codec.get(), raw->streams[index]->codecpar); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    // Decoding stays on a single decoder thread. The setting has to be made before avcodec_open2,
    // which sets up the threading.
    s.codec->thread_count = 1;
    if (int rc = ff().avcodec_open2(s.codec.get(), decoder, nullptr); rc < 0)
        throw UserInputError::decodingFailed(path, errorText(rc));
    return s;
}

// How many quarter turns counterclockwise the track's display matrix turns its frames (0 to 3),
// as FFmpeg's own player turns them. Matrices that are not a quarter turn (shears, mirrors, odd
// angles) leave the frames as decoded.
int displayQuarterTurns(AVStream* stream) {
    size_t size = 0;
    const auto* m = reinterpret_cast<const int32_t*>(ff().av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    // The matrix is nine 32-bit integers. Without one, or with a shorter block, the frames stay as
    // decoded.
    if (!m || size < 9 * sizeof(int32_t)) return 0;
    // Rows (a b u) (c d v) (x y w); a point (p, q) goes to (a p + c q, b p + d q).
    const double a = m[0], b = m[1], c = m[3], d = m[4];
    // The determinant is negative for a mirrored matrix and zero for one that collapses the
    // picture. The entries were widened to double, so the products cannot overflow 32 bits.
    if (a * d - b * c <= 0) return 0;
    // The common scale of a and b cancels in atan2, so the fixed-point entries need no conversion.
    // For a = 0, b = 65536, c = -65536, d = 0 the angle is -90 degrees, turns is -1 and the result
    // is 3: three turns counterclockwise, which equals one clockwise.
    const double degrees = -std::atan2(b, a) * 180.0 / M_PI;
    const double turns = std::round(degrees / 90.0);
    // Up to one degree of deviation from a quarter turn is accepted as rounding in the matrix.
    if (std::abs(degrees - turns * 90.0) > 1.0) return 0;
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder: -1 becomes 3, and both -2 and 2 become 2.
    return static_cast<int>(((static_cast<long>(turns) % 4) + 4) % 4);
}

// The frame as RGBA, turned counterclockwise by `quarterTurns` quarter turns.
Bitmap rgbaFrame(const std::filesystem::path& path, const AVFrame* frame, std::unique_ptr<SwsContext, SwsCloser>& sws,
                 int quarterTurns) {
    // The cached context is reused while the size and pixel format stay the same, and otherwise
    // freed and replaced by FFmpeg. Ownership is therefore released first; keeping it in `sws`
    // would free the old context twice. Source and target sizes are equal, so just the pixel
    // format changes.
    sws.reset(ff().sws_getCachedContext(sws.release(), frame->width, frame->height,
                                        static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                                        AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) throw UserInputError::decodingFailed(path, "cannot convert its frames");
    Bitmap image = toRGBA(sws.get(), frame);
    if (quarterTurns == 0) return image;
    const std::int64_t w = image.width, h = image.height;
    Bitmap turned;
    turned.width = quarterTurns == 2 ? w : h;
    turned.height = quarterTurns == 2 ? h : w;
    turned.rgba.resize(image.rgba.size());
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // Here each source pixel computes its target. For one turn of a 4 x 2 frame the result
            // is 2 x 4, and the top right pixel (3, 0) lands at (0, 0).
            std::int64_t tx = 0, ty = 0;
            switch (quarterTurns) {
            case 1: tx = y, ty = w - 1 - x; break;
            case 2: tx = w - 1 - x, ty = h - 1 - y; break;
            default: tx = h - 1 - y, ty = x; break;
            }
            std::memcpy(&turned.rgba[static_cast<std::size_t>((ty * turned.width + tx) * 4)],
                        &image.rgba[static_cast<std::size_t>((y * w + x) * 4)], 4);
        }
    return turned;
}

// Feeds packets of the stream to the decoder and calls onFrame for each decoded frame (also
// while draining at the end). onFrame returns false to stop early.
template <typename OnFrame>
void decodeFrames(const std::filesystem::path& path, OpenStream& s, OnFrame&& onFrame) {
    std::unique_ptr<AVPacket, PacketCloser> packet(ff().av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(ff().av_frame_alloc());
    if (!packet || !frame) throw UserInputError::decodingFailed(path, "out of memory");
    // Hands over the frames that the decoder has ready. True means that it wants more input or is
    // fully drained; false means that onFrame asked to stop.
    auto receiveAll = [&]() -> bool {
        while (true) {
            int rc = ff().avcodec_receive_frame(s.codec.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) throw UserInputError::decodingFailed(path, errorText(rc));
            bool go = onFrame(frame.get());
            // The frame is only lent to the callback: its buffers are given back here and the same
            // AVFrame is filled again. A callback that wants to keep one has to take its own
            // reference, as forEachVideoFrameAt does with av_frame_clone.
            ff().av_frame_unref(frame.get());
            if (!go) return false;
        }
    };
    while (true) {
        int rc = ff().av_read_frame(s.format.get(), packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) throw UserInputError::decodingFailed(path, errorText(rc));
        if (packet->stream_index == s.index) {
            int sent = ff().avcodec_send_packet(s.codec.get(), packet.get());
            // Sending leaves the packet with the caller, so it is released on success and failure
            // alike, before the throw below.
            ff().av_packet_unref(packet.get());
            // A damaged packet is skipped; the decoder resynchronises on the next one.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                throw UserInputError::decodingFailed(path, errorText(sent));
            // One packet may yield no frame or several. Emptying the decoder after each one makes
            // room for the next.
            if (!receiveAll()) return;
        } else {
            // Packets of other streams hold data too, and the reference has to be dropped before
            // the packet is reused.
            ff().av_packet_unref(packet.get());
        }
    }
    // A null packet tells the decoder that the input has ended, so it gives out the frames it was
    // holding back for reordering or delay. Without it the last frames of many files would be
    // lost. An early stop returns above and skips this.
    ff().avcodec_send_packet(s.codec.get(), nullptr);
    receiveAll();
}

} // namespace

std::vector<float> decodeAudioFile(const std::filesystem::path& path, double sampleRate, std::int64_t channels,
                                   const AudioDecodingLimits& limits) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. This
    // runs before the file is opened.
    if (!(sampleRate >= 1 && sampleRate <= 768000) || channels < 1 || channels > 64)
        throw UserInputError::decodingFailed(path, "unsupported output sample rate or channel count");
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_AUDIO, found);
    if (!found) throw UserInputError::noAudioData(path);
    AVCodecContext* codec = s.codec.get();
    // The resampler's filter grows with the ratio of the rates: a header claiming hundreds of
    // millions of samples a second made it ask for gigabytes before one sample was decoded.
    if (codec->sample_rate > 768000)
        throw UserInputError::decodingFailed(path, "unsupported sample rate");

    AVChannelLayout outLayout;
    ff().av_channel_layout_default(&outLayout, static_cast<int>(channels));
    AVChannelLayout inLayout;
    if (codec->ch_layout.nb_channels > 0) {
        ff().av_channel_layout_copy(&inLayout, &codec->ch_layout);
    } else {
        // A stream that states no channel count is treated as mono.
        ff().av_channel_layout_default(&inLayout, 1);
    }
    const int outRate = static_cast<int>(std::lround(sampleRate));
    SwrContext* rawSwr = nullptr;
    // One context does the sample format, channel and rate conversion together. AV_SAMPLE_FMT_FLT
    // is the interleaved float format, so the output is a single plane. A stream without a stated
    // rate is taken to have the output rate already, which means no rate change.
    int rc = ff().swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout, codec->sample_fmt,
                                 codec->sample_rate > 0 ? codec->sample_rate : outRate, 0, nullptr);
    // The resampler holds its own copies of the layouts, so these can go before the result is
    // checked.
    ff().av_channel_layout_uninit(&inLayout);
    ff().av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, SwrCloser> swr(rawSwr);
    if (rc < 0 || !swr || ff().swr_init(swr.get()) < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");

    const double maxFrames = limits.maximumDurationSeconds * outRate;
    std::vector<float> samples;
    auto append = [&](const uint8_t** input, int inputCount) {
        int capacity = ff().swr_get_out_samples(swr.get(), inputCount);
        if (capacity < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");
        if (capacity == 0) return;
        std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
        // The capacity is an upper bound, not the real count, so one second of slack is granted
        // here and the exact test follows at the end. With a limit of 60 seconds at 16000 Hz,
        // maxFrames is 960000 and this throws above 976000. Testing for each frame stops a long
        // file before it fills memory.
        if (static_cast<double>(frames) + capacity > maxFrames + outRate)
            throw UserInputError::mediaLimitExceeded(path, "audio duration");
        std::size_t old = samples.size();
        // Grows to the upper bound, converts in place behind the existing samples, then shrinks to
        // what was really written. The output pointer is taken after the resize because that may
        // move the buffer.
        samples.resize(old + static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
        uint8_t* out = reinterpret_cast<uint8_t*>(samples.data() + old);
        int got = ff().swr_convert(swr.get(), &out, capacity, input, inputCount);
        if (got < 0) throw UserInputError::decodingFailed(path, "cannot convert its audio");
        samples.resize(old + static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
    };
    decodeFrames(path, s, [&](AVFrame* frame) {
        if (frame->sample_rate != codec->sample_rate && frame->sample_rate > 0 && codec->sample_rate > 0)
            throw UserInputError::decodingFailed(path, "the sample rate changes within the stream");
        // extended_data is used because planar audio with more than 8 channels does not fit in the
        // frame's fixed `data` array.
        append(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        return true;
    });
    // Null input flushes the samples that the resampler's filter still holds; without it the end
    // of the audio would be cut off.
    append(nullptr, 0);
    // The exact check, without the slack allowed during decoding.
    if (static_cast<double>(samples.size() / static_cast<std::size_t>(channels)) > maxFrames)
        throw UserInputError::mediaLimitExceeded(path, "audio duration");
    return samples;
}

// Answers from the headers that openStream has read and decodes no frames itself. The size is the
// one shown after rotation: a 1920 x 1080 track with a quarter turn is reported as 1080 x 1920.
VideoInfo probeVideoFile(const std::filesystem::path& path) {
    bool found = false;
    auto s = openStream(path, AVMEDIA_TYPE_VIDEO, found);
    if (!found) throw UserInputError::decodingFailed(path, "no video track");
    VideoInfo info;
    AVStream* stream = s.format->streams[s.index];
    const bool sideways = displayQuarterTurns(stream) % 2 == 1;
    info.width = sideways ? s.codec->height : s.codec->width;
    info.height = sideways ? s.codec->width : s.codec->height;
    // The stream counts its duration in its own time base: 90000 units of 1/30000 are 3 seconds.
    // The container's duration, in AV_TIME_BASE units, is the fallback. When neither is positive,
    // the field keeps its default.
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
    // Refuses a long video before decoding. An unknown duration is 0 and passes, so each frame's
    // time is tested again below.
    if (duration > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
    auto checkSize = [&](std::int64_t w, std::int64_t h) {
        if (w <= 0 || h <= 0) throw UserInputError::decodingFailed(path, "invalid frame size");
        if (w * h > limits.maximumPixelsPerFrame) throw UserInputError::mediaLimitExceeded(path, "frame size");
    };
    // An early test when the headers give a size. The frames are tested as well, because the size
    // may be unknown here or change within the stream.
    if (s.codec->width > 0 && s.codec->height > 0) checkSize(s.codec->width, s.codec->height);

    // Zero means that no rate was asked for, and then every decoded frame is kept.
    const double interval = framesPerSecond && *framesPerSecond > 0 ? 1.0 / *framesPerSecond : 0.0;
    std::vector<DecodedVideoFrame> frames;
    std::unique_ptr<SwsContext, SwsCloser> sws(nullptr);
    double nextTime = 0;
    std::int64_t decodedCount = 0;
    const double timeBase = av_q2d(stream->time_base);
    const int turns = displayQuarterTurns(stream);
    decodeFrames(path, s, [&](AVFrame* frame) {
        checkSize(frame->width, frame->height);
        std::int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Times count from the stream's start: pts 93600 with start 90000 and a time base of
        // 1/90000 is 0.04 s. A frame without a timestamp gets its time from its place in decoding
        // order, which is why decodedCount also counts the frames dropped below.
        double t = pts != AV_NOPTS_VALUE ? static_cast<double>(pts - (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0)) * timeBase
                                         : static_cast<double>(decodedCount) * (interval > 0 ? interval : 0.04);
        ++decodedCount;
        if (t > limits.maximumDurationSeconds) throw UserInputError::mediaLimitExceeded(path, "video duration");
        // The tiny tolerance keeps a frame whose time falls just short of nextTime through
        // rounding.
        if (interval > 0 && t + 1e-9 < nextTime) return true;
        if (static_cast<std::int64_t>(frames.size()) >= limits.maximumFrames)
            throw UserInputError::mediaLimitExceeded(path, "frame count");
        frames.push_back(DecodedVideoFrame{rgbaFrame(path, frame, sws, turns), t});
        // The next time counts from the frame kept, not from a fixed grid. For 10 frames a second
        // from a 25 fps video, 0 is kept, 0.04 and 0.08 are dropped, 0.12 is kept and the next is
        // due at 0.22.
        if (interval > 0) nextTime = t + interval;
        return true;
    });
    return frames;
}


std::vector<DecodedVideoFrame> decodeVideoFramesAt(const std::filesystem::path& path, const std::vector<double>& times,
                                                   const VideoDecodingLimits& limits) {
    std::vector<DecodedVideoFrame> frames;
    // Holds all the pictures in memory at once, where forEachVideoFrameAt passes them on one at a
    // time. They arrive in the order of `times`, and a repeated time gives a repeated frame.
    forEachVideoFrameAt(path, times, limits, [&](DecodedVideoFrame frame) { frames.push_back(std::move(frame)); });
    return frames;
}

// Gives `take` the frame on screen at each requested time: the last one that starts at or before
// it. `times` has to be ascending, because the video is read once and `next` only moves forward.
// The time handed over is the frame's own, not the requested one. With frames at 0, 0.04 and 0.08,
// a request for 0.05 gets the frame at 0.04, delivered when the one at 0.08 arrives.
void forEachVideoFrameAt(const std::filesystem::path& path, const std::vector<double>& times,
                         const VideoDecodingLimits& limits, const std::function<void(DecodedVideoFrame)>& take) {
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

    std::unique_ptr<SwsContext, SwsCloser> sws(nullptr);
    std::unique_ptr<AVFrame, FrameCloser> previous;
    double previousTime = 0;
    std::size_t next = 0;
    std::int64_t decodedCount = 0;
    const double timeBase = av_q2d(stream->time_base);
    const int turns = displayQuarterTurns(stream);
    // Conversion to RGBA happens only for frames that answer a request; the others are decoded and
    // dropped.
    auto keep = [&](const AVFrame* frame, double t) { take(DecodedVideoFrame{rgbaFrame(path, frame, sws, turns), t}); };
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
        // Once the requests are answered, the rest of the file is not decoded.
        if (next >= times.size()) return false;
        // The clone is a new reference to the same pixel buffers, not a copy of them. It is needed
        // because decodeFrames drops its own reference after this callback. Replacing `previous`
        // frees the older frame, so one frame at most is held back.
        previous.reset(ff().av_frame_clone(frame));
        if (!previous) throw UserInputError::decodingFailed(path, "out of memory");
        previousTime = t;
        return true;
    });
    // Requests at or after the last frame's time get that last frame. If nothing was decoded,
    // `previous` is null and `take` is not called.
    for (; next < times.size() && previous; ++next) keep(previous.get(), previousTime);
}

} // namespace pellucor
