// Small helpers shared by the parts built on FFmpeg's libraries: owners of
// their handles, error texts, and silencing their log.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

#include "platform/audio/pcm_buffer.h"
#include "platform/file_descriptor.h"

namespace listener::ffmpeg {

// FFmpeg's readable description of an error code.
std::string errorText(int code);

// Switches FFmpeg's own logging off, once; before any other call.
void silence();

// Owners of FFmpeg's handles.
struct FormatClose {
  void operator()(AVFormatContext* c) const noexcept { avformat_close_input(&c); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatClose>;
struct CodecFree {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecFree>;
struct PacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;
// An I/O context of our own making, with the buffer it holds.
struct IOContextFree {
  void operator()(AVIOContext* io) const noexcept {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IOContext = std::unique_ptr<AVIOContext, IOContextFree>;

// Mixes `frames` frames of `channels` channels in `format` (packed or planar,
// any of FFmpeg's sample types) down to mono, each channel weighing the same:
// identical channels give back the one channel exactly. `data` holds one
// plane for packed formats, one per channel for planar ones. Returns false
// for a sample format it does not know.
bool mixToMono(const uint8_t* const* data, AVSampleFormat format, int channels, int frames, float* out);

struct SwrFree {
  void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFree>;

// A resampler between two interleaved formats, with channel layouts as
// FFmpeg's defaults for the channel counts; none when FFmpeg refuses.
Resampler makeResampler(const AVChannelLayout& fromLayout, AVSampleFormat fromFormat, int fromRate,
                        const AVChannelLayout& toLayout, AVSampleFormat toFormat, int toRate);

AVSampleFormat sampleFormat(SampleType type);

}  // namespace listener::ffmpeg
