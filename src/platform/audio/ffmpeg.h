// Small helpers shared by the parts built on FFmpeg's libraries: owners of
// their handles, error texts, silencing their log, mixing and resampling.
// Included only by the FFmpeg adapter's own .cpp files.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/pcm_buffer.h"

namespace listener::ffmpeg {

// FFmpeg's readable description of an error code.
std::string errorText(int code);

// Switches FFmpeg's own logging off, once; before any other call.
void silence();

// Owners of FFmpeg's handles, each let go by the function FFmpeg gives for
// it (all of them take the handle's address).
template <class T, void (*Free)(T**)>
struct FreeWith {
  void operator()(T* handle) const noexcept { Free(&handle); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FreeWith<AVFormatContext, avformat_close_input>>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeWith<AVCodecContext, avcodec_free_context>>;
using Packet = std::unique_ptr<AVPacket, FreeWith<AVPacket, av_packet_free>>;
using Frame = std::unique_ptr<AVFrame, FreeWith<AVFrame, av_frame_free>>;
using Resampler = std::unique_ptr<SwrContext, FreeWith<SwrContext, swr_free>>;
// An I/O context of our own making, with the buffer it holds.
struct IOContextFree {
  void operator()(AVIOContext* io) const noexcept {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IOContext = std::unique_ptr<AVIOContext, IOContextFree>;

// A read-only I/O context that reads and seeks through `read` and `seek` on
// `opaque`. Fails when memory runs out.
Result<IOContext> makeReader(void* opaque, int (*read)(void* opaque, uint8_t* buffer, int size),
                             int64_t (*seek)(void* opaque, int64_t offset, int whence));

// Mixes `frames` frames of `channels` channels in `format` (packed or planar,
// any of FFmpeg's sample types) down to mono, each channel weighing the same:
// identical channels give back the one channel exactly. `data` holds one
// plane for packed formats, one per channel for planar ones. Returns false
// for a sample format it does not know.
bool mixToMono(const uint8_t* const* data, AVSampleFormat format, int channels, int frames, float* out);

// A resampler between two interleaved formats; fails when FFmpeg refuses them.
Result<Resampler> makeResampler(const AVChannelLayout& fromLayout, AVSampleFormat fromFormat, int fromRate,
                                const AVChannelLayout& toLayout, AVSampleFormat toFormat, int toRate);

// Converts `frames` interleaved frames at `in` into at most `room` frames at
// `out`; with `in` null, gives out what the resampler still holds instead.
// Returns the frames made.
Result<int> resample(SwrContext* resampler, uint8_t* out, int room, const uint8_t* in, int frames);

// Resamples mono float onto the end of `out`, all of it: with `in` null,
// everything the resampler still holds.
Status resampleMono(SwrContext* resampler, const float* in, int frames, std::vector<float>& out);

AVSampleFormat sampleFormat(SampleType type);

}  // namespace listener::ffmpeg
